// Loop-restoration kernels: the Wiener convolution with every width 1..80
// and heights around the stripe sizes, filters from the coded ranges, their
// extremes, the folded stripe rows and wider taps; the self-guided box sums
// of both radii, the coefficients at every e (every step of the A table, in
// place and not), the weighting with its edges and corners, and the
// projection over the weight ranges. Every slot at each bit depth it takes,
// on random samples, all-max, all-zero, alternating and large steps, with
// unaligned starts and guard values around every output. The search's row
// correlations at every offset count, on rows of every length to 200 and
// rows long enough to need the wide sums, at the extremes of their range;
// the projection's sums and error over blocks of every width to 70, with
// box outputs near the samples and at the range's ends.
#include <algorithm>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/filter/restoration.h"
#include "encoder/filter/restoration_search_kernels.h"

namespace zeb::checkasm {
namespace {

// Runs two implementations of a kernel slot, one from the portable table and one from the form
// table, on the same inputs, and reports the first difference. A check function fetches both
// pointers by slot and hands them to a shared template, which loops over depths, sizes and rounds,
// calls want before got on separate outputs and returns after storing the failing parameters in
// the mismatch. The inputs come from one random generator passed through the loops, so adding or
// moving a draw changes the cases after it. The benchmarks build their own fixed input outside the
// timed call. Two tables at the end tie a slot to its check and its benchmark.
const int kDepth8[] = {8};
// The 16-bit slots also run at 8 bits, where their samples use only the low byte of each element.
const int kDepths[] = {8, 10, 12};
// Must match the cases of sample(), 0 to 5 plus the default. Two higher numbers are used on top of
// it: kPatterns for made-up sums and kPatterns + 1 for extreme coefficients.
constexpr int kPatterns = 7;

// Gives one sample in 0..max. x and y count from the corner of the stored array, border included,
// not from the block. Only patterns 0, 5 and 6 draw random numbers.
int sample(test::rng& rng, int pattern, int max, int x, int y) {
  switch (pattern) {
    case 0: return rng.range(0, max);
    case 1: return max;
    case 2: return 0;
    case 3: return ((x + y) & 1) ? max : 0;
    // Cells of 5 x 3 samples: in row 0, x = 4 gives 0 and x = 5 gives max. The odd cell sizes keep
    // the steps from lining up with power-of-two vector widths.
    case 4: return ((x / 5 + y / 3) & 1) ? max : 0;  // large steps
    case 5: return std::clamp(max / 2 + rng.range(-4, 4), 0, max);  // near flat: the middle of the A table
    // A coin picks the end, then a value within 3 of it: at 8 bits, 252..255 or 0..3.
    default: return rng.range(0, 1) ? rng.range(max - 3, max) : rng.range(0, 3);
  }
}

// A picture of w x h samples with `border` samples on every side, all of
// them filled, so a kernel may read its reach around the block.
template <class T>
struct picture {
  // Counted in samples, not bytes. The stride has to be declared ahead of the vector, because
  // members are initialised in declaration order and the vector's size is computed from it.
  int stride, border;
  std::vector<T> v;
  // Up to 5 random columns are added to the stride, so a kernel that takes the stride to be the
  // width plus the borders reads the wrong rows.
  picture(int w, int h, int border_, int pattern, int bd, test::rng& rng)
      : stride(w + 2 * border_ + rng.range(0, 5)), border(border_), v(size_t(stride) * (h + 2 * border_)) {
    const int rows = h + 2 * border;
    // Runs to the stride rather than the width, so the extra columns hold pattern samples too and
    // not zeros.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < stride; ++x) v[size_t(y) * stride + x] = T(sample(rng, pattern, (1 << bd) - 1, x, y));
  }
  // First sample of the block itself. Offsets down to -border in either direction stay inside the
  // array.
  const T* at0() const { return v.data() + size_t(border) * stride + border; }
};

// An output array with guard values around the w x h block.
template <class T>
struct guarded {
  // Guard columns and rows on each side. A stray write is noticed up to this distance; one further
  // out may land in another row or outside the vector.
  static constexpr int pad = 8;
  int stride;
  std::vector<T> v;
  // The cast cuts the guard to the element size: 0x5A for 8-bit samples, 0x5A5A for 16-bit ones,
  // the whole value for 32-bit sums. The extra columns vary the output stride and are guards as
  // well.
  guarded(int w, int h, int extra) : stride(w + 2 * pad + extra), v(size_t(stride) * (h + 2 * pad), T(0x5A5A5A5A)) {}
  T* at0() { return v.data() + size_t(pad) * stride + pad; }
  // Compares block and guards together, so a write outside the block shows up as a difference
  // between the two outputs. The stride is not compared, so both sides must be built with the same
  // w, h and extra.
  bool operator==(const guarded& o) const { return v == o.v; }
};

// ---------------------------------------------------------------- Wiener

// One direction's 8 taps: coded taps (random, extremes, chroma), folded as
// the stripe rows fold them, or wider taps up to the kernels' reach.
void make_filter(test::rng& rng, int kind, int16_t f[WIENER_TAPS]) {
  // Kind 0 keeps these random taps and kinds 1 to 3 replace some or all of them. They are drawn
  // for the other kinds as well, which keeps the number of draws here the same.
  int taps[3];
  for (int k = 0; k < 3; ++k) taps[k] = rng.range(wiener_tap_min[k], wiener_tap_max[k]);
  if (kind == 1)
    for (int k = 0; k < 3; ++k) taps[k] = wiener_tap_max[k];
  if (kind == 2)
    for (int k = 0; k < 3; ++k) taps[k] = wiener_tap_min[k];
  if (kind == 3) taps[0] = 0;
  wiener_filter_from_taps(taps, f);
  // A fold adds the outer taps on one side to the nearest tap that stays, so the sum of the taps
  // is unchanged. With f[0..2] = 3, -7, 15, case 0 leaves 0, 0, 11. Two of the six draws leave the
  // filter unfolded.
  switch (rng.range(0, 5)) {  // the folds of the first two and last two stripe rows
    case 0: f[2] = int16_t(f[2] + f[1] + f[0]); f[0] = f[1] = 0; break;
    case 1: f[1] = int16_t(f[1] + f[0]); f[0] = 0; break;
    case 2: f[5] = int16_t(f[5] + f[6]); f[6] = 0; break;
    case 3: f[4] = int16_t(f[4] + f[5] + f[6]); f[5] = f[6] = 0; break;
    default: break;
  }
  // Comes after the fold because it overwrites all the taps. The centre is stored without its 128,
  // so the range is shifted down: -4224 + 128 = -4096 and 3968 + 128 = 4096.
  if (kind == 4) {  // wide taps, the centre with its 128 kept within reach
    for (int k = 0; k < WIENER_TAPS; ++k) f[k] = int16_t(rng.range(-4096, 4096));
    f[3] = int16_t(rng.range(-4096 - 128, 4096 - 128));
  }
  if (kind == 5) {  // the largest sums of one sign
    // With the 128 added back to the centre, all eight taps weigh 4096 and add up to 32768, so no
    // product cancels another.
    for (int k = 0; k < WIENER_TAPS; ++k) f[k] = 4096;
    f[3] = 4096 - 128;
  }
}
// Kinds 0 to 5 of make_filter(); kind 0 has no branch of its own there.
constexpr int kFilterKinds = 6;

// F is one type for both functions, so they must share a signature. The callers arrange for bd to
// be the last argument even where the kernel itself takes none.
template <class T, class F>
void compare_wiener(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  const int heights[] = {1, 2, 3, 5, 14, 16, 31, 60, 64, 65};
  for (int bd : depths)
    for (int w = 1; w <= 80; ++w)
      for (int round = 0; round < 4; ++round) {
        // Steps of 3 through ten heights give four different heights per width: w = 1 takes
        // entries 1, 4, 7 and 0, that is 2, 5, 60 and 1. Ten successive widths bring each round
        // through the whole list.
        const int h = heights[(w + round * 3) % 10];
        // The factor 3 makes odd widths start at kind 3 and even ones at kind 0: w = 1 runs kinds
        // 3, 4, 5, 0 and w = 2 runs 0, 1, 2, 3.
        const int pattern = (w + round) % kPatterns, kind = (w * 3 + round) % kFilterKinds;
        int16_t hf[WIENER_TAPS], vf[WIENER_TAPS];
        make_filter(rng, kind, hf);
        // The vertical kind moves away from the horizontal one as round grows, so the two
        // directions are also tested with unlike filters.
        make_filter(rng, (kind + round) % kFilterKinds, vf);
        // Eight taps centred on index 3 reach 3 samples back and 4 ahead. With a start moved right
        // by up to 2, the right side needs 4 + 2 = 6.
        const picture<T> src(w, h, 6, pattern, bd, rng);  // the reach and the start offset
        guarded<T> a(w, h, round), b(w, h, round);
        const T* s = src.at0() + round % 3;  // unaligned starts
        want(s, src.stride, a.at0(), a.stride, hf, vf, w, h, bd);
        got(s, src.stride, b.at0(), b.stride, hf, vf, w, h, bd);
        // The kind reported is the horizontal one; the vertical kind follows from it and the
        // round.
        if (!(a == b)) return m->set("bd ", bd, " ", w, "x", h, " pattern ", pattern, " filter ", kind);
      }
  // Blocks beyond one 64x64 step of the kernels.
  for (int bd : depths)
    for (const auto& [w, h] : {std::pair{130, 70}, std::pair{200, 9}, std::pair{65, 129}}) {
      // The sizes leave a remainder after whole steps of 64: 130 = 2 * 64 + 2, 200 = 3 * 64 + 8,
      // 129 = 2 * 64 + 1. A wrong offset at the start of a later step then shows up in the output.
      int16_t hf[WIENER_TAPS], vf[WIENER_TAPS];
      make_filter(rng, 0, hf);
      make_filter(rng, 0, vf);
      // A border of 4 is enough here, since the start is not moved.
      const picture<T> src(w, h, 4, 0, bd, rng);
      guarded<T> a(w, h, 0), b(w, h, 0);
      want(src.at0(), src.stride, a.at0(), a.stride, hf, vf, w, h, bd);
      got(src.at0(), src.stride, b.at0(), b.stride, hf, vf, w, h, bd);
      if (!(a == b)) return m->set("bd ", bd, " ", w, "x", h);
    }
}

void check_wiener(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  // Adapts the 8-bit kernel to the template's call by dropping the bit depth. Both pointers go
  // through this one lambda, so the two results have the same closure type, which the single F of
  // the template requires.
  auto call = [](wiener_convolve_fn f) {
    return [f](const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, const int16_t* hf, const int16_t* vf, int w,
               int h, int) { f(s, ss, d, ds, hf, vf, w, h); };
  };
  compare_wiener<uint8_t>(call(slot_fn<wiener_convolve_fn>(portable, slot)),
                          call(slot_fn<wiener_convolve_fn>(form, slot)), kDepth8, rng, m);
}

void check_wiener_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                      mismatch* m) {
  // No wrapper is needed: the 16-bit kernel takes the bit depth as its last argument already.
  compare_wiener<uint16_t>(slot_fn<wiener_convolve_hbd_fn>(portable, slot),
                           slot_fn<wiener_convolve_hbd_fn>(form, slot), kDepths, rng, m);
}

// ---------------------------------------------------------------- box sums

template <class T, class F>
void compare_box_sums(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  for (int bd : depths)
    for (int r = 1; r <= 2; ++r)
      for (int w = 1; w <= 72; ++w)
        for (int round = 0; round < 3; ++round) {
          // Gives heights 1 to 66: w = 10 in round 2 gives 92 % 66 = 26, so h = 27.
          const int h = 1 + (w * 7 + round * 11) % 66;
          const int pattern = (w + round) % kPatterns;
          // Radius 2 plus a start moved by up to 1 sample.
          const picture<T> src(w, h, 3, pattern, bd, rng);
          // The sums and the sums of squares share one stride argument, so each pair must have the
          // same shape. 32 bits hold the largest sum of squares: 25 * 4095 * 4095 = 419225625.
          guarded<int32_t> sa(w, h, round), qa(w, h, round), sb(w, h, round), qb(w, h, round);
          const T* s = src.at0() + round % 2;
          want(s, src.stride, w, h, r, sa.at0(), qa.at0(), sa.stride);
          got(s, src.stride, w, h, r, sb.at0(), qb.at0(), sb.stride);
          if (!(sa == sb) || !(qa == qb)) return m->set("bd ", bd, " r ", r, " ", w, "x", h, " pattern ", pattern);
        }
  // A whole unit at once, as the search asks for.
  for (int bd : depths)
    for (int r = 1; r <= 2; ++r) {
      const int w = 191, h = 150;
      const picture<T> src(w, h, 3, 0, bd, rng);
      guarded<int32_t> sa(w, h, 0), qa(w, h, 0), sb(w, h, 0), qb(w, h, 0);
      want(src.at0(), src.stride, w, h, r, sa.at0(), qa.at0(), sa.stride);
      got(src.at0(), src.stride, w, h, r, sb.at0(), qb.at0(), sb.stride);
      if (!(sa == sb) || !(qa == qb)) return m->set("bd ", bd, " r ", r, " unit ", w, "x", h);
    }
}

void check_box_sums(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_box_sums<uint8_t>(slot_fn<sgr_box_sums_fn>(portable, slot), slot_fn<sgr_box_sums_fn>(form, slot), kDepth8,
                            rng, m);
}

void check_box_sums_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                        mismatch* m) {
  compare_box_sums<uint16_t>(slot_fn<sgr_box_sums_hbd_fn>(portable, slot), slot_fn<sgr_box_sums_hbd_fn>(form, slot),
                             kDepths, rng, m);
}

// ---------------------------------------------------------------- coefficients

// Box sums of a block in one of the sample patterns; for pattern kPatterns
// the sums are made up so that the variance sweeps every step of the A
// table: n equal samples m and one of them moved by d.
void make_sums(test::rng& rng, int pattern, int w, int h, int r, int bd, std::vector<int32_t>& S,
               std::vector<int32_t>& Q, int stride) {
  // Samples in the box: 9 for radius 1, 25 for radius 2.
  const int n = (2 * r + 1) * (2 * r + 1), max = (1 << bd) - 1;
  if (pattern < kPatterns) {
    // The samples are 16-bit at each depth, 8 included, so one portable function can make the
    // sums. The border of 2 covers both radii.
    const picture<uint16_t> src(w, h, 2, pattern, bd, rng);
    sgr_box_sums_hbd_c(src.at0(), src.stride, w, h, r, S.data(), Q.data(), stride);
    return;
  }
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // The range of d keeps the moved sample m + d within 0..max. The random shift then makes
      // small differences common, and as it rounds downwards a negative d can end at -1 but never
      // below -m.
      const int64_t mval = rng.range(0, max), d = rng.range(-(int)mval, max - (int)mval) >> rng.range(0, bd);
      S[i * stride + j] = int32_t(n * mval + d);
      // This is (n - 1) * m * m + (m + d) * (m + d) multiplied out. With n = 9, m = 100, d = 10: S
      // = 910 and Q = 92100, so n * Q - S * S = 828900 - 828100 = 800, which is (n - 1) * d * d.
      // The variance therefore depends on d alone.
      Q[i * stride + j] = int32_t(n * mval * mval + 2 * mval * d + d * d);
    }
}

void check_coefficients(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                        mismatch* m) {
  const auto want = slot_fn<sgr_coefficients_fn>(portable, slot), got = slot_fn<sgr_coefficients_fn>(form, slot);
  for (int bd : kDepths)
    for (int r = 1; r <= 2; ++r)
      for (int e = 1; e <= 80; ++e) {
        // Runs over 0..7, so each eighth e, from 7 on, gets the made-up sums.
        const int pattern = e % (kPatterns + 1);
        const int w = 1 + (e * 5 + r) % 70, h = 1 + (e * 3) % 9, stride = w + e % 4;
        // The 8 spare entries at the end, and the gap between w and the stride, lie outside the
        // block and serve as guards in the comparisons below.
        std::vector<int32_t> S(size_t(stride) * h + 8), Q(S.size());
        make_sums(rng, pattern, w, h, r, bd, S, Q, stride);
        // Into other arrays (with guards), then in place.
        std::vector<int32_t> a1(S.size(), -7), b1(S.size(), -7), a2 = a1, b2 = b1;
        // Both calls read the same S and Q, so this round has to come before the in-place one,
        // which overwrites them.
        want(S.data(), Q.data(), w, h, stride, r, e, bd, a1.data(), b1.data());
        got(S.data(), Q.data(), w, h, stride, r, e, bd, a2.data(), b2.data());
        if (a1 != a2 || b1 != b2) return m->set("bd ", bd, " r ", r, " e ", e, " ", w, "x", h, " pattern ", pattern);
        // The copies must be taken before want replaces S and Q with its results; otherwise got
        // would start from coefficients instead of sums.
        std::vector<int32_t> s2 = S, q2 = Q;
        want(S.data(), Q.data(), w, h, stride, r, e, bd, S.data(), Q.data());
        got(s2.data(), q2.data(), w, h, stride, r, e, bd, s2.data(), q2.data());
        if (S != s2 || Q != q2) return m->set("in place: bd ", bd, " r ", r, " e ", e, " ", w, "x", h);
      }
  // Every step of the A table: S = 0 and Q rising one at a time until z
  // passes 255.
  for (int r = 1; r <= 2; ++r)
    for (int e : {1, 2, 30, 80}) {
      // With S = 0 the variance term n * Q - S * S is just n * Q, so it grows by n for each entry.
      const int n = (2 * r + 1) * (2 * r + 1);
      // Solves i * n * e_table / 2^20 = 256 for i. The 16 more entries make up for the division
      // rounding down and carry the sweep past the last step. The 64-bit type keeps the product in
      // the divisor from overflowing.
      const int count = int((int64_t(256) << 20) / (int64_t(n) * e_table[e - 1][n - 1])) + 16;
      std::vector<int32_t> S(count, 0), Q(count), a1(count), b1(count), a2(count), b2(count);
      for (int i = 0; i < count; ++i) Q[i] = i;
      // The sweep is one row: width and stride are both count and the height is 1.
      want(S.data(), Q.data(), count, 1, count, r, e, 8, a1.data(), b1.data());
      got(S.data(), Q.data(), count, 1, count, r, e, 8, a2.data(), b2.data());
      if (a1 != a2 || b1 != b2) return m->set("A table sweep: r ", r, " e ", e);
    }
}

// ---------------------------------------------------------------- weighting

// Coefficients as the kernels make them, or their extremes: A all 0 or all
// 256, B at its largest.
void make_coefficients(test::rng& rng, int pattern, int w, int h, int bd, std::vector<int32_t>& A,
                       std::vector<int32_t>& B, int stride) {
  // One radius for both calls below, as the coefficients have to be made with the radius of their
  // sums.
  const int r = rng.range(1, 2);
  // The modulo turns the extreme pattern, kPatterns + 1, into pattern 0. Its values are replaced
  // further down, but the arrays are filled in the same way first.
  make_sums(rng, pattern % (kPatterns + 1), w, h, r, bd, A, B, stride);
  // Works in place: A and B hold the sums and the sums of squares going in, and the coefficients
  // coming out.
  sgr_coefficients_c(A.data(), B.data(), w, h, stride, r, rng.range(1, 80), bd, A.data(), B.data());
  if (pattern == kPatterns + 1)
    for (size_t i = 0; i < A.size(); ++i) {
      // Each entry is chosen on its own, so neighbours often sit at opposite ends. B is 0 where A
      // is 256, and otherwise the largest sample times 256: 255 << 8 = 65280 at 8 bits.
      A[i] = rng.range(0, 1) ? 256 : 0;
      B[i] = A[i] ? 0 : ((1 << bd) - 1) << 8;
    }
}

template <class T, class F>
void compare_weigh(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  for (int bd : depths)
    for (int w = 2; w <= 70; ++w)
      for (int round = 0; round < 4; ++round) {
        // Heights run from 2 to 65. The pattern covers 0 to 8: the sample patterns, the made-up
        // sums and the extreme coefficients.
        const int h = 2 + (w * 5 + round * 13) % 64, pattern = (w + round) % (kPatterns + 2);
        // Grows with round, so the coefficient rows are sometimes packed and sometimes have a gap
        // of up to 3.
        const int ab_stride = w + round;
        // Only the block is allocated, with no border, so the kernel has to manage edges and
        // corners without coefficients from outside it.
        std::vector<int32_t> A(size_t(ab_stride) * h), B(A.size());
        make_coefficients(rng, pattern, w, h, bd, A, B, ab_stride);
        // The two patterns beyond the sample patterns wrap round here: 7 uses random samples and 8
        // uses all-max ones.
        const picture<T> src(w, h, 0, pattern % kPatterns, bd, rng);
        guarded<int32_t> a(w, h, round), b(w, h, round);
        want(src.at0(), src.stride, w, h, A.data(), B.data(), ab_stride, a.at0(), a.stride);
        got(src.at0(), src.stride, w, h, A.data(), B.data(), ab_stride, b.at0(), b.stride);
        if (!(a == b)) return m->set("bd ", bd, " ", w, "x", h, " pattern ", pattern);
      }
}

void check_weigh(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_weigh<uint8_t>(slot_fn<sgr_weigh_fn>(portable, slot), slot_fn<sgr_weigh_fn>(form, slot), kDepth8, rng, m);
}

void check_weigh_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_weigh<uint16_t>(slot_fn<sgr_weigh_hbd_fn>(portable, slot), slot_fn<sgr_weigh_hbd_fn>(form, slot), kDepths,
                          rng, m);
}

// ---------------------------------------------------------------- projection

template <class T, class F>
void compare_project(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  for (int bd : depths)
    for (int w = 1; w <= 70; ++w)
      for (int round = 0; round < 6; ++round) {
        const int h = 1 + (w * 3 + round * 7) % 64, pattern = (w + round) % kPatterns, max = (1 << bd) - 1;
        const picture<T> src(w, h, 0, pattern, bd, rng);
        const int fs = w + round;
        std::vector<int32_t> f1(size_t(fs) * h), f2(f1.size());
        // Box outputs stay within the sample range with 4 fractional bits;
        // far from the sample for the clamps, near it otherwise.
        for (int i = 0; i < h; ++i)
          for (int j = 0; j < w; ++j) {
            // The sample on the scale of the box outputs. The offset of up to 64 is 4 sample
            // steps: sample 100 becomes 1600 and its outputs fall in 1536..1664, or 96 to 104.
            const int u = int(src.at0()[i * src.stride + j]) << SGR_FLT_BITS;
            const bool far = pattern == 0 || pattern == 3;
            f1[i * fs + j] = far ? rng.range(0, max << SGR_FLT_BITS) : std::clamp(u + rng.range(-64, 64), 0, max << 4);
            f2[i * fs + j] = far ? rng.range(0, max << SGR_FLT_BITS) : std::clamp(u + rng.range(-64, 64), 0, max << 4);
          }
        // Weights from projection values across and at the ends of their ranges.
        const int q0 = round == 1 ? sgr_proj_min[0] : round == 2 ? sgr_proj_max[0] : rng.range(sgr_proj_min[0], sgr_proj_max[0]);
        const int q1 = round == 1 ? sgr_proj_min[1] : round == 2 ? sgr_proj_max[1] : rng.range(sgr_proj_min[1], sgr_proj_max[1]);
        const int xqd[2] = {q0, q1};
        int w0, w1;
        // The kernels take the derived weights, not the coded pair, so the conversion is done once
        // here and shared by both calls.
        sgr_weights(xqd, &w0, &w1);
        guarded<T> a(w, h, round), b(w, h, round);
        want(src.at0(), src.stride, w, h, f1.data(), f2.data(), fs, w0, w1, bd, a.at0(), a.stride);
        got(src.at0(), src.stride, w, h, f1.data(), f2.data(), fs, w0, w1, bd, b.at0(), b.stride);
        // The coded pair is reported rather than the weights, which can be worked out from it
        // again.
        if (!(a == b)) return m->set("bd ", bd, " ", w, "x", h, " pattern ", pattern, " q ", q0, ",", q1);
      }
}

void check_project(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  // As for the Wiener check, the lambda takes the bit depth the template passes and drops it,
  // since the 8-bit kernel has no such argument.
  auto call = [](sgr_project_fn f) {
    return [f](const uint8_t* s, ptrdiff_t ss, int w, int h, const int32_t* f1, const int32_t* f2, int fs, int w0,
               int w1, int, uint8_t* d, ptrdiff_t ds) { f(s, ss, w, h, f1, f2, fs, w0, w1, d, ds); };
  };
  compare_project<uint8_t>(call(slot_fn<sgr_project_fn>(portable, slot)), call(slot_fn<sgr_project_fn>(form, slot)),
                           kDepth8, rng, m);
}

void check_project_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                       mismatch* m) {
  compare_project<uint16_t>(slot_fn<sgr_project_hbd_fn>(portable, slot), slot_fn<sgr_project_hbd_fn>(form, slot),
                            kDepths, rng, m);
}

// ---------------------------------------------------------------- benchmarks

// One 64x64 processing unit of random samples (10 bits for the 16-bit
// slots), the filters of the reference taps, e 20.
struct bench_block {
  // Also the stride of the arrays below, whose rows are packed. The benchmark functions write it
  // out as 64, so a change here needs one there.
  static constexpr int N = 64;
  picture<uint8_t> p8;
  picture<uint16_t> p16;
  std::vector<uint8_t> d8;
  std::vector<uint16_t> d16;
  std::vector<int32_t> S, Q, f1, f2;
  int16_t filter[WIENER_TAPS];
  // The fixed seed gives each benchmark the same samples, so timings of different tables can be
  // compared. The border of 4 covers the reach of the Wiener taps.
  explicit bench_block(test::rng rng = test::rng(3))
      : p8(N, N, 4, 0, 8, rng), p16(N, N, 4, 0, 10, rng), d8(N * N), d16(N * N), S(N * N), Q(N * N), f1(N * N),
        f2(N * N) {
    wiener_filter_from_taps(wiener_tap_ref, filter);
    sgr_box_sums_c(p8.at0(), p8.stride, N, N, 2, S.data(), Q.data(), N);
    std::vector<int32_t> scratch(2 * N * N);
    // The box outputs are made with this local table whatever table is being timed, so the
    // projection benchmarks start from the same values for each form.
    restoration_dsp portable;
    restoration_dsp_init(0, &portable);
    sgr_box_filter(portable, p8.at0(), p8.stride, N, N, 2, 20, f1.data(), N, scratch.data());
    // The second output uses radius 1 and e 10. The scratch array can be reused because the first
    // result has already gone to f1.
    sgr_box_filter(portable, p8.at0(), p8.stride, N, N, 1, 10, f2.data(), N, scratch.data());
  }
};

double bench_wiener(const kernel_slot& slot, const void* table) {
  bench_block b;
  const auto f = slot_fn<wiener_convolve_fn>(table, slot);
  // Only the kernel call is inside the lambda; building the block and looking up the slot stay out
  // of the timing.
  return ns_per_call([&] { f(b.p8.at0(), b.p8.stride, b.d8.data(), 64, b.filter, b.filter, 64, 64); });
}
double bench_wiener_hbd(const kernel_slot& slot, const void* table) {
  bench_block b;
  const auto f = slot_fn<wiener_convolve_hbd_fn>(table, slot);
  return ns_per_call([&] { f(b.p16.at0(), b.p16.stride, b.d16.data(), 64, b.filter, b.filter, 64, 64, 10); });
}
double bench_box_sums(const kernel_slot& slot, const void* table) {
  bench_block b;
  const auto f = slot_fn<sgr_box_sums_fn>(table, slot);
  // Overwrites the sums made by the constructor, which is harmless here because the kernel reads
  // only the samples.
  return ns_per_call([&] { f(b.p8.at0(), b.p8.stride, 64, 64, 2, b.S.data(), b.Q.data(), 64); });
}
double bench_box_sums_hbd(const kernel_slot& slot, const void* table) {
  bench_block b;
  const auto f = slot_fn<sgr_box_sums_hbd_fn>(table, slot);
  return ns_per_call([&] { f(b.p16.at0(), b.p16.stride, 64, 64, 2, b.S.data(), b.Q.data(), 64); });
}
double bench_coefficients(const kernel_slot& slot, const void* table) {
  bench_block b;
  // Separate outputs keep S and Q unchanged from one timed call to the next. Working in place
  // would feed the coefficients of one call into the following one.
  std::vector<int32_t> A(64 * 64), B(64 * 64);
  const auto f = slot_fn<sgr_coefficients_fn>(table, slot);
  return ns_per_call([&] { f(b.S.data(), b.Q.data(), 64, 64, 64, 2, 20, 8, A.data(), B.data()); });
}
double bench_weigh(const kernel_slot& slot, const void* table) {
  bench_block b;
  std::vector<int32_t> A(64 * 64), B(64 * 64);
  // Made once by the portable function before timing, so the input does not depend on the table
  // being measured.
  sgr_coefficients_c(b.S.data(), b.Q.data(), 64, 64, 64, 2, 20, 8, A.data(), B.data());
  const auto f = slot_fn<sgr_weigh_fn>(table, slot);
  return ns_per_call([&] { f(b.p8.at0(), b.p8.stride, 64, 64, A.data(), B.data(), 64, b.f1.data(), 64); });
}
double bench_weigh_hbd(const kernel_slot& slot, const void* table) {
  bench_block b;
  std::vector<int32_t> A(64 * 64), B(64 * 64);
  // These coefficients come from the 8-bit block although the samples timed are 10-bit. Only the
  // speed is measured, and the result is not compared with anything.
  sgr_coefficients_c(b.S.data(), b.Q.data(), 64, 64, 64, 2, 20, 8, A.data(), B.data());
  const auto f = slot_fn<sgr_weigh_hbd_fn>(table, slot);
  return ns_per_call([&] { f(b.p16.at0(), b.p16.stride, 64, 64, A.data(), B.data(), 64, b.f1.data(), 64); });
}
double bench_project(const kernel_slot& slot, const void* table) {
  bench_block b;
  const auto f = slot_fn<sgr_project_fn>(table, slot);
  // The weights are constants, so runs do not differ in them; the 16-bit benchmark uses the same
  // pair.
  return ns_per_call(
      [&] { f(b.p8.at0(), b.p8.stride, 64, 64, b.f1.data(), b.f2.data(), 64, -32, 129, b.d8.data(), 64); });
}
double bench_project_hbd(const kernel_slot& slot, const void* table) {
  bench_block b;
  const auto f = slot_fn<sgr_project_hbd_fn>(table, slot);
  return ns_per_call(
      [&] { f(b.p16.at0(), b.p16.stride, 64, 64, b.f1.data(), b.f2.data(), 64, -32, 129, 10, b.d16.data(), 64); });
}

// The text of a row describes what its benchmark runs, so the two must be changed together. The
// coefficients have a single row because they work on 32-bit sums and take the bit depth as an
// argument.
const checker kCheckers[] = {
    {RESTORATION_SLOT_WIENER, check_wiener, bench_wiener, "64x64, reference taps"},
    {RESTORATION_SLOT_WIENER_HBD, check_wiener_hbd, bench_wiener_hbd, "64x64 at 10 bits, reference taps"},
    {RESTORATION_SLOT_BOX_SUMS, check_box_sums, bench_box_sums, "64x64, radius 2"},
    {RESTORATION_SLOT_BOX_SUMS_HBD, check_box_sums_hbd, bench_box_sums_hbd, "64x64 at 10 bits, radius 2"},
    {RESTORATION_SLOT_COEFFICIENTS, check_coefficients, bench_coefficients, "64x64, radius 2, e 20"},
    {RESTORATION_SLOT_WEIGH, check_weigh, bench_weigh, "64x64"},
    {RESTORATION_SLOT_WEIGH_HBD, check_weigh_hbd, bench_weigh_hbd, "64x64 at 10 bits"},
    {RESTORATION_SLOT_PROJECT, check_project, bench_project, "64x64"},
    {RESTORATION_SLOT_PROJECT_HBD, check_project_hbd, bench_project_hbd, "64x64 at 10 bits"},
};

// ---------------------------------------------------------------- search

// Keeps a result alive across the timed calls.
volatile int64_t bench_result;
// A store to a volatile cannot be removed, so the compiler has to compute the value passed in.
void benchmark_sink(int64_t v) { bench_result = v; }

// Fills a row for the correlation kernel. The break statements leave the switch, not the loop
// around it.
void make_row(test::rng& rng, int pattern, std::vector<int16_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) switch (pattern) {
      case 0: v[i] = int16_t(rng.range(-4096, 4096)); break;
      case 1: v[i] = 4096; break;
      case 2: v[i] = -4096; break;
      case 3: v[i] = int16_t(i & 1 ? 4096 : -4096); break;
      default: v[i] = int16_t(rng.range(-255, 255)); break;
    }
}

void check_dots(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const auto want = slot_fn<row_dots_fn>(portable, slot), got = slot_fn<row_dots_fn>(form, slot);
  // Each length up to 200 covers the possible remainders after a vector step. The longer ones are
  // for the sums: 4096 * 4096 is 2^24, so 128 such products reach 2^31, one more than a signed
  // 32-bit sum can hold.
  std::vector<int> lengths;
  for (int n = 1; n <= 200; ++n) lengths.push_back(n);
  for (int n : {511, 512, 513, 1024, 1100, 4099}) lengths.push_back(n);
  for (int n : lengths)
    for (int count = 1; count <= RESTORATION_DOTS_MAX; ++count) {
      const int pattern = (n + count) % 5;
      // The second row is longer by count, because the last offset starts count - 1 entries
      // further on. The 3 spare entries leave room for the moved start.
      std::vector<int16_t> a(n + 3), b(n + count + 3);
      make_row(rng, pattern, a);
      make_row(rng, pattern == 3 ? 1 : pattern, b);  // alternating against constant: every pair the same sign
      // One entry more than the largest count, prefilled like the rest, so that a write past the
      // end is caught even at that count.
      int64_t o1[RESTORATION_DOTS_MAX + 1], o2[RESTORATION_DOTS_MAX + 1];
      std::fill(o1, o1 + RESTORATION_DOTS_MAX + 1, -3);
      std::fill(o2, o2 + RESTORATION_DOTS_MAX + 1, -3);
      const int off = n % 3;  // unaligned starts
      want(a.data() + off, b.data() + off, n, count, o1);
      got(a.data() + off, b.data() + off, n, count, o2);
      // Compares the whole array, so the entries from count upwards must still hold their -3.
      if (!std::equal(o1, o1 + RESTORATION_DOTS_MAX + 1, o2)) return m->set("n ", n, " count ", count, " pattern ", pattern);
    }
}

double bench_dots(const kernel_slot& slot, const void* table) {
  test::rng rng(4);
  // The last of 7 offsets reads up to entry 134 of the second row, within its 136.
  std::vector<int16_t> a(128), b(136);
  make_row(rng, 4, a);
  make_row(rng, 4, b);
  int64_t out[RESTORATION_DOTS_MAX];
  const auto f = slot_fn<row_dots_fn>(table, slot);
  return ns_per_call([&] { f(a.data(), b.data(), 128, 7, out); });
}

// Degraded and source blocks with box outputs near the degraded samples
// (random patterns) or anywhere in the range (the extremes: the largest
// differences), so that the projection reaches both clamps.
template <class T>
struct projection_case {
  picture<T> dgd, src;
  // Declared after the pictures and before the box outputs: its initialiser draws from the
  // generator after theirs, and the size of f1 is computed from it.
  int fs;
  std::vector<int32_t> f1, f2;
  // The source uses the pattern three further on, so the two pictures differ in kind: pattern 0
  // sets random degraded samples against alternating source samples.
  projection_case(int w, int h, int pattern, int bd, test::rng& rng)
      : dgd(w, h, 0, pattern, bd, rng), src(w, h, 0, (pattern + 3) % kPatterns, bd, rng), fs(w + rng.range(0, 3)),
        f1(size_t(fs) * h), f2(f1.size()) {
    // The largest sample on the scale of the box outputs, 255 << 4 = 4080 at 8 bits.
    const int top = ((1 << bd) - 1) << SGR_FLT_BITS;
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) {
        const int u = int(dgd.at0()[i * dgd.stride + j]) << SGR_FLT_BITS;
        const bool far = pattern == 1 || pattern == 3 || pattern == 4;
        // The far case takes only the two ends, so a difference from the degraded sample can span
        // the whole range. The near case strays by up to 300, a little under 19 sample steps.
        f1[i * fs + j] = far ? (rng.range(0, 1) ? top : 0) : std::clamp(u + rng.range(-300, 300), 0, top);
        f2[i * fs + j] = far ? (rng.range(0, 1) ? top : 0) : std::clamp(u + rng.range(-300, 300), 0, top);
      }
  }
};

template <class T, class F>
void compare_proj_sums(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  for (int bd : depths)
    for (int w = 1; w <= 70; ++w)
      for (int round = 0; round < 3; ++round) {
        const int h = 1 + (w * 7 + round * 5) % 40, pattern = (w + round) % kPatterns;
        const projection_case<T> c(w, h, pattern, bd, rng);
        // Five sums per call. They are not prefilled, so the kernel has to write all five.
        int64_t a[5], b[5];
        want(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, w, h, c.f1.data(), c.f2.data(), c.fs, a);
        got(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, w, h, c.f1.data(), c.f2.data(), c.fs, b);
        if (!std::equal(a, a + 5, b)) return m->set("bd ", bd, " ", w, "x", h, " pattern ", pattern);
      }
  // A large unit at full contrast.
  for (int bd : depths) {
    // A full-range difference at 8 bits is 4080 and its square 16646400, so 130 of them pass the
    // signed 32-bit range. The block has 36481 samples, enough to show a sum that is widened too
    // late.
    const projection_case<T> c(191, 191, 3, bd, rng);
    int64_t a[5], b[5];
    want(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, 191, 191, c.f1.data(), c.f2.data(), c.fs, a);
    got(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, 191, 191, c.f1.data(), c.f2.data(), c.fs, b);
    if (!std::equal(a, a + 5, b)) return m->set("bd ", bd, " 191x191 full contrast");
  }
}

void check_proj_sums(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_proj_sums<uint8_t>(slot_fn<sgr_proj_sums_fn>(portable, slot), slot_fn<sgr_proj_sums_fn>(form, slot),
                             kDepth8, rng, m);
}
void check_proj_sums_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                         mismatch* m) {
  compare_proj_sums<uint16_t>(slot_fn<sgr_proj_sums_hbd_fn>(portable, slot),
                              slot_fn<sgr_proj_sums_hbd_fn>(form, slot), kDepths, rng, m);
}

template <class T, class F>
void compare_proj_error(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  // Draws from the shared generator by reference, so the call order matters. Rounds 1 and 2 pin
  // both values to their minimums or maximums; rounds 0 and 3 are random.
  auto weights = [&](int round, int* w0, int* w1) {
    const int q0 = round == 1 ? sgr_proj_min[0] : round == 2 ? sgr_proj_max[0] : rng.range(sgr_proj_min[0], sgr_proj_max[0]);
    const int q1 = round == 1 ? sgr_proj_min[1] : round == 2 ? sgr_proj_max[1] : rng.range(sgr_proj_min[1], sgr_proj_max[1]);
    const int xqd[2] = {q0, q1};
    sgr_weights(xqd, w0, w1);
  };
  for (int bd : depths)
    for (int w = 1; w <= 70; ++w)
      for (int round = 0; round < 4; ++round) {
        const int h = 1 + (w * 3 + round * 11) % 40, pattern = (w + round) % kPatterns;
        const projection_case<T> c(w, h, pattern, bd, rng);
        int w0, w1;
        weights(round, &w0, &w1);
        const int64_t a = want(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, w, h, c.f1.data(), c.f2.data(),
                               c.fs, w0, w1, bd);
        const int64_t b = got(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, w, h, c.f1.data(), c.f2.data(),
                              c.fs, w0, w1, bd);
        // The result is a single number and the inputs are const, so there are no guards to
        // compare here.
        if (a != b) return m->set("bd ", bd, " ", w, "x", h, " pattern ", pattern, " w ", w0, ",", w1);
      }
  // Rows long enough for the 32-bit sums to be emptied within a row, every
  // error at its largest: projected samples at the top, the source at 0.
  for (int bd : depths) {
    // Not const, because the source and the box outputs are replaced below. Pattern 1 makes the
    // degraded samples all max.
    projection_case<T> c(1100, 3, 1, bd, rng);
    std::fill(c.src.v.begin(), c.src.v.end(), T(0));
    // Equal to the degraded samples on the box output scale, so neither box output differs from
    // them. At 12 bits the gap to the source is 4095, whose square is 16769025: 257 of those
    // exceed 2^32, well within a row of 1100.
    std::fill(c.f1.begin(), c.f1.end(), ((1 << bd) - 1) << SGR_FLT_BITS);
    c.f2 = c.f1;
    const int64_t a = want(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, 1100, 3, c.f1.data(), c.f2.data(),
                           c.fs, 31, 2, bd);
    const int64_t b = got(c.dgd.at0(), c.dgd.stride, c.src.at0(), c.src.stride, 1100, 3, c.f1.data(), c.f2.data(),
                          c.fs, 31, 2, bd);
    if (a != b) return m->set("bd ", bd, " 1100x3 full contrast");
  }
}

void check_proj_error(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  // Drops the bit depth for the 8-bit kernel and, unlike the other wrappers, passes on a return
  // value, the error that the template compares.
  auto call = [](sgr_proj_error_fn f) {
    return [f](const uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int w, int h, const int32_t* f1,
               const int32_t* f2, int fs, int w0, int w1, int) { return f(d, ds, s, ss, w, h, f1, f2, fs, w0, w1); };
  };
  compare_proj_error<uint8_t>(call(slot_fn<sgr_proj_error_fn>(portable, slot)),
                              call(slot_fn<sgr_proj_error_fn>(form, slot)), kDepth8, rng, m);
}
void check_proj_error_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                          mismatch* m) {
  compare_proj_error<uint16_t>(slot_fn<sgr_proj_error_hbd_fn>(portable, slot),
                               slot_fn<sgr_proj_error_hbd_fn>(form, slot), kDepths, rng, m);
}

// A 128x128 unit, 8 bits (10 for the 16-bit slots).
template <class T>
struct bench_unit {
  // Has to be declared before the case, whose constructor draws from it. The fixed seed makes
  // repeated runs use the same unit.
  test::rng rng{6};
  projection_case<T> c;
  // Pattern 0 gives random degraded samples with box outputs near them, against an alternating
  // source.
  explicit bench_unit(int bd) : c(128, 128, 0, bd, rng) {}
};

double bench_proj_sums(const kernel_slot& slot, const void* table) {
  bench_unit<uint8_t> b(8);
  int64_t sums[5];
  const auto f = slot_fn<sgr_proj_sums_fn>(table, slot);
  return ns_per_call([&] {
    // The result goes to an array outside the lambda through a function pointer, so no sink is
    // used here.
    f(b.c.dgd.at0(), b.c.dgd.stride, b.c.src.at0(), b.c.src.stride, 128, 128, b.c.f1.data(), b.c.f2.data(), b.c.fs,
      sums);
  });
}
double bench_proj_sums_hbd(const kernel_slot& slot, const void* table) {
  bench_unit<uint16_t> b(10);
  int64_t sums[5];
  const auto f = slot_fn<sgr_proj_sums_hbd_fn>(table, slot);
  return ns_per_call([&] {
    f(b.c.dgd.at0(), b.c.dgd.stride, b.c.src.at0(), b.c.src.stride, 128, 128, b.c.f1.data(), b.c.f2.data(), b.c.fs,
      sums);
  });
}
double bench_proj_error(const kernel_slot& slot, const void* table) {
  bench_unit<uint8_t> b(8);
  const auto f = slot_fn<sgr_proj_error_fn>(table, slot);
  return ns_per_call([&] {
    // The error comes back only as a return value, so it is stored through the sink; otherwise
    // nothing would use it.
    benchmark_sink(f(b.c.dgd.at0(), b.c.dgd.stride, b.c.src.at0(), b.c.src.stride, 128, 128, b.c.f1.data(),
                     b.c.f2.data(), b.c.fs, -32, 129));
  });
}
double bench_proj_error_hbd(const kernel_slot& slot, const void* table) {
  bench_unit<uint16_t> b(10);
  const auto f = slot_fn<sgr_proj_error_hbd_fn>(table, slot);
  return ns_per_call([&] {
    benchmark_sink(f(b.c.dgd.at0(), b.c.dgd.stride, b.c.src.at0(), b.c.src.stride, 128, 128, b.c.f1.data(),
                     b.c.f2.data(), b.c.fs, -32, 129, 10));
  });
}

// A table of its own, because these slots index the search kernels' table rather than the
// filter's. Again the text must follow what the benchmark runs.
const checker kSearchCheckers[] = {
    {RESTORATION_SEARCH_SLOT_DOTS, check_dots, bench_dots, "rows of 128 at 7 offsets"},
    {RESTORATION_SEARCH_SLOT_PROJ_SUMS, check_proj_sums, bench_proj_sums, "128x128 unit"},
    {RESTORATION_SEARCH_SLOT_PROJ_SUMS_HBD, check_proj_sums_hbd, bench_proj_sums_hbd, "128x128 unit at 10 bits"},
    {RESTORATION_SEARCH_SLOT_PROJ_ERROR, check_proj_error, bench_proj_error, "128x128 unit"},
    {RESTORATION_SEARCH_SLOT_PROJ_ERROR_HBD, check_proj_error_hbd, bench_proj_error_hbd, "128x128 unit at 10 bits"},
};

}  // namespace

// Outside the unnamed namespace so that other files can refer to them. A const at namespace scope
// is local to its file unless an extern declaration comes before it, so that declaration has to be
// among the included headers.
const family_checks restoration_checks = {"restoration", kCheckers};
const family_checks restoration_search_checks = {"restoration_search", kSearchCheckers};

}  // namespace zeb::checkasm
