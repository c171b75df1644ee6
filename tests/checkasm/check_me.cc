// Block-matching kernels: every kind at its slot's shape, on random
// samples, on the extremes (all at the maximum against all zero,
// alternating, long runs of both, and nearly equal blocks), from unaligned
// starts with distinct strides, in buffers that end where the portable
// form's reads end; sub-sample kinds at every offset pair; 16-bit kinds at
// 8, 10 and 12 bits.
#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "checkasm/checkasm.h"
#include "encoder/search/me_kernels.h"

namespace zeb::checkasm {
namespace {

// Compares two forms of the block-matching kernels on generated blocks and times one form. Each
// check template takes the same slot from the portable table and from the form under test, and
// each_input feeds both the same inputs object, so a difference can only come from the kernels.
// The round number alone picks the patterns, strides and offsets, while the rng supplies the
// random samples. sample() has one case per pattern, so this count has to follow its switch.
constexpr int kPatterns = 5;

// Makes one sample of a buffer from its index i. Runs are seven long, so they drift against blocks
// of even width: indices 0 to 6 give 0, 7 to 13 give max. The near-equal case needs the clamp,
// because a base of 0 minus 2 would wrap to a huge value in the unsigned sample type.
int sample(test::rng& rng, int pattern, int max, int i, int base) {
  switch (pattern) {
    case 0:
      return rng.range(0, max);
    case 1:
      return (i & 1) ? max : 0;
    case 2:
      return ((i / 7) & 1) ? max : 0;
    case 3:
      return std::clamp(base + rng.range(-2, 2), 0, max);
    default:
      return max;
  }
}

// One source, reference and second prediction for a shape; the reference
// covers w + 1 columns and h + 1 rows from `ref()` (what the sub-sample
// kinds read), and four positions for the four-site kind.
template <class T>
struct inputs {
  // ss and rs are the strides of src and ref, counted in samples; the offsets are indices into the
  // vectors.
  int w, h, ss, rs;
  std::vector<T> src, ref, second;
  int src_off, ref_off;
  static constexpr int kSites = 4;
  int site_off[kSites];

  // The order matters: strides come before the offsets and sizes built on them, and src is filled
  // before ref, which takes its near-equal values from it.
  inputs(test::rng& rng, int shape, int round, int bd) : w(shape_width[shape]), h(shape_height[shape]) {
    const int max = (1 << bd) - 1;
    // The strides can never be equal: rs exceeds ss by 2 to 8, so a kernel that uses one for both
    // reads the wrong rows.
    ss = w + 3 + round % 5;
    rs = w + 9 + round % 3;
    src_off = round % 3;
    ref_off = 2 * rs + 3 + round % 4;  // room for the four sites around it
    // The two patterns count like digits in base 5, so 25 rounds cover every pairing. Round 7, for
    // example, gives source pattern 2 and reference pattern 1.
    const int src_pattern = round % kPatterns, ref_pattern = (round / kPatterns) % kPatterns;
    // The last row gets w samples rather than a full stride, so nothing follows the final sample
    // of the block.
    src.resize(src_off + (h - 1) * ss + w);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<T>(sample(rng, src_pattern, max, int(i), max / 2));
    // The last site is two rows and columns below the block: the buffer
    // ends at its last sample (+1 row and column for the sub-sample read).
    ref.resize(ref_off + (h + 1) * rs + w + 2);
    // With w = h = 16 in round 0, rs is 25 and ref_off 53, so ref holds 53 + 17 * 25 + 18 = 496
    // samples. The last site starts at 105 and its final sample is 105 + 15 * 25 + 15 = 495, the
    // last index.
    for (size_t i = 0; i < ref.size(); ++i) {
      const int base = i >= size_t(ref_off) && i - ref_off < src.size() ? src[i - ref_off] : max / 2;
      // Pattern 4 is zero here but full scale in src, so round 24 sets the largest possible
      // difference at every sample. The index is moved by one so that the alternating pattern
      // starts at the other extreme than in src.
      ref[i] = static_cast<T>(ref_pattern == 4 ? 0 : sample(rng, ref_pattern, max, int(i) + 1, base));
    }
    // Packed with no gap between rows; the kernels get no stride for it.
    second.resize(w * h);
    for (size_t i = 0; i < second.size(); ++i)
      second[i] = static_cast<T>(sample(rng, (round + 2) % kPatterns, max, int(i) + 3, max / 3));
    // The first site lands at index 1 + round % 4, so it stays inside the buffer. The sites differ
    // in alignment and are not evenly spaced, so each pointer must be honoured by itself.
    const int offs[kSites] = {-2 * rs - 2, -1, rs + 1, 2 * rs + 2};
    for (int k = 0; k < kSites; ++k) site_off[k] = ref_off + offs[k];
  }
  const T* s() const { return src.data() + src_off; }
  const T* r() const { return ref.data() + ref_off; }
};

// Static arrays, because depths_of returns a span that only points at them.
const int kDepth8[] = {8};
const int kDepths[] = {8, 10, 12};
// Every pattern pairing comes twice. Rounds 25 apart share ss but differ in rs and in both
// offsets, so the second pass tries other alignments.
constexpr int kRounds = 2 * kPatterns * kPatterns;

template <class T>
std::span<const int> depths_of() {
  if constexpr (sizeof(T) == 1)
    return kDepth8;
  else
    return kDepths;
}

// Runs `cmp(in, bd)` over every round and depth; cmp returns false on a
// difference and names it in m.
template <class T, class C>
void each_input(const kernel_slot& slot, test::rng& rng, mismatch* m, C&& cmp) {
  for (int bd : depths_of<T>())
    for (int round = 0; round < kRounds; ++round) {
      // slot.arg[0] is the index into the shape tables.
      const inputs<T> in(rng, slot.arg[0], round, bd);
      if (!cmp(in, bd)) {
        // Copied first, since set is then called on the same object to put the slot, depth and
        // round in front of the site or offset that cmp recorded.
        const std::string what = m->where;
        return m->set(slot.name, " bd ", bd, " round ", round, what.empty() ? "" : " ", what);
      }
    }
}

template <class T, class F>
void check_sad_t(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const F want = slot_fn<F>(portable, slot), got = slot_fn<F>(form, slot);
  each_input<T>(slot, rng, m, [&](const inputs<T>& in, int) {
    return want(in.s(), in.ss, in.r(), in.rs) == got(in.s(), in.ss, in.r(), in.rs);
  });
}

template <class T, class F>
void check_sad_avg_t(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const F want = slot_fn<F>(portable, slot), got = slot_fn<F>(form, slot);
  each_input<T>(slot, rng, m, [&](const inputs<T>& in, int) {
    return want(in.s(), in.ss, in.r(), in.rs, in.second.data()) == got(in.s(), in.ss, in.r(), in.rs, in.second.data());
  });
}

template <class T, class F>
void check_sad_x4_t(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const F want = slot_fn<F>(portable, slot), got = slot_fn<F>(form, slot);
  each_input<T>(slot, rng, m, [&](const inputs<T>& in, int) {
    const T* refs[4];
    for (int k = 0; k < 4; ++k) refs[k] = in.ref.data() + in.site_off[k];
    // The results start out different, so a site that neither form writes is reported too.
    uint32_t a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2};
    want(in.s(), in.ss, refs, in.rs, a);
    got(in.s(), in.ss, refs, in.rs, b);
    for (int k = 0; k < 4; ++k)
      if (a[k] != b[k]) {
        m->set("site ", k);
        return false;
      }
    return true;
  });
}

// Calls a variance kind of either sample size with or without the bit depth.
template <class F, class T>
uint32_t call_variance(F f, const inputs<T>& in, int bd, uint32_t* sse) {
  if constexpr (sizeof(T) == 1)
    return f(in.s(), in.ss, in.r(), in.rs, sse);
  else
    return f(in.s(), in.ss, in.r(), in.rs, bd, sse);
}

template <class T, class F>
void check_variance_t(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const F want = slot_fn<F>(portable, slot), got = slot_fn<F>(form, slot);
  each_input<T>(slot, rng, m, [&](const inputs<T>& in, int bd) {
    // Unequal starting values again, to expose an sse left unwritten by both.
    uint32_t sa = 1, sb = 2;
    const uint32_t va = call_variance(want, in, bd, &sa), vb = call_variance(got, in, bd, &sb);
    return va == vb && sa == sb;
  });
}

template <class F, class T>
uint32_t call_subpel(F f, const inputs<T>& in, int x, int y, const T* second, int bd, uint32_t* sse) {
  if constexpr (sizeof(T) == 1) {
    // Tells the plain kind from the averaging kind by whether F can be called without a second
    // prediction. The branch not taken is discarded at compile time, which is needed because its
    // argument list does not fit F.
    if constexpr (std::is_invocable_v<F, const T*, int, const T*, int, int, int, uint32_t*>)
      return f(in.s(), in.ss, in.r(), in.rs, x, y, sse);
    else
      return f(in.s(), in.ss, in.r(), in.rs, x, y, second, sse);
  } else {
    if constexpr (std::is_invocable_v<F, const T*, int, const T*, int, int, int, int, uint32_t*>)
      return f(in.s(), in.ss, in.r(), in.rs, x, y, bd, sse);
    else
      return f(in.s(), in.ss, in.r(), in.rs, x, y, second, bd, sse);
  }
}

template <class T, class F>
void check_subpel_t(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const F want = slot_fn<F>(portable, slot), got = slot_fn<F>(form, slot);
  each_input<T>(slot, rng, m, [&](const inputs<T>& in, int bd) {
    // All 64 pairs are tried, zero included, as a form may treat a whole-sample offset in either
    // direction separately.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        uint32_t sa = 1, sb = 2;
        const uint32_t va = call_subpel(want, in, x, y, in.second.data(), bd, &sa);
        const uint32_t vb = call_subpel(got, in, x, y, in.second.data(), bd, &sb);
        if (va != vb || sa != sb) {
          m->set("offset ", x, ",", y);
          return false;
        }
      }
    return true;
  });
}

// Time per call at the slot's shape on random samples (10-bit for the
// 16-bit kinds, offsets 3, 5 for the sub-sample kinds).
template <class T>
struct bench_data {
  inputs<T> in;
  // Round 0 makes src and ref random, while second gets the runs pattern. The fixed seed gives
  // every form of a slot the same samples to be timed on.
  explicit bench_data(const kernel_slot& slot, test::rng&& rng = test::rng(7))
      : in(rng, slot.arg[0], 0, sizeof(T) == 1 ? 8 : 10) {}
};

template <class T, class F>
double bench_sad_t(const kernel_slot& slot, const void* table) {
  const bench_data<T> d(slot);
  const F f = slot_fn<F>(table, slot);
  return ns_per_call([&] { f(d.in.s(), d.in.ss, d.in.r(), d.in.rs); });
}

template <class T, class F>
double bench_sad_avg_t(const kernel_slot& slot, const void* table) {
  const bench_data<T> d(slot);
  const F f = slot_fn<F>(table, slot);
  return ns_per_call([&] { f(d.in.s(), d.in.ss, d.in.r(), d.in.rs, d.in.second.data()); });
}

template <class T, class F>
double bench_sad_x4_t(const kernel_slot& slot, const void* table) {
  const bench_data<T> d(slot);
  const F f = slot_fn<F>(table, slot);
  const T* refs[4];
  for (int k = 0; k < 4; ++k) refs[k] = d.in.ref.data() + d.in.site_off[k];
  uint32_t out[4];
  return ns_per_call([&] { f(d.in.s(), d.in.ss, refs, d.in.rs, out); });
}

template <class T, class F>
double bench_variance_t(const kernel_slot& slot, const void* table) {
  const bench_data<T> d(slot);
  const F f = slot_fn<F>(table, slot);
  uint32_t sse;
  // The depth of 10 matches the data of the 16-bit kinds; call_variance drops it for 8-bit ones.
  return ns_per_call([&] { call_variance(f, d.in, 10, &sse); });
}

template <class T, class F>
double bench_subpel_t(const kernel_slot& slot, const void* table) {
  const bench_data<T> d(slot);
  const F f = slot_fn<F>(table, slot);
  uint32_t sse;
  return ns_per_call([&] { call_subpel(f, d.in, 3, 5, d.in.second.data(), 10, &sse); });
}

// The sample type and function type in a row must agree with its slot, since the tables arrive as
// untyped pointers. Both sub-sample kinds share one template, and call_subpel sorts them out.
const checker kCheckers[] = {
    {ME_SLOT_SAD, check_sad_t<uint8_t, me_sad_fn>, bench_sad_t<uint8_t, me_sad_fn>, "its shape, 8-bit"},
    {ME_SLOT_SAD_AVG, check_sad_avg_t<uint8_t, me_sad_avg_fn>, bench_sad_avg_t<uint8_t, me_sad_avg_fn>,
     "its shape, 8-bit"},
    {ME_SLOT_SAD_X4, check_sad_x4_t<uint8_t, me_sad_x4_fn>, bench_sad_x4_t<uint8_t, me_sad_x4_fn>,
     "its shape, 8-bit, four sites"},
    {ME_SLOT_VARIANCE, check_variance_t<uint8_t, me_variance_fn>, bench_variance_t<uint8_t, me_variance_fn>,
     "its shape, 8-bit"},
    {ME_SLOT_SUBPEL_VARIANCE, check_subpel_t<uint8_t, me_subpel_variance_fn>,
     bench_subpel_t<uint8_t, me_subpel_variance_fn>, "its shape, 8-bit, offset 3,5"},
    {ME_SLOT_SUBPEL_AVG_VARIANCE, check_subpel_t<uint8_t, me_subpel_avg_variance_fn>,
     bench_subpel_t<uint8_t, me_subpel_avg_variance_fn>, "its shape, 8-bit, offset 3,5"},
    {ME_SLOT_SAD16, check_sad_t<uint16_t, me_sad16_fn>, bench_sad_t<uint16_t, me_sad16_fn>, "its shape, 10-bit"},
    {ME_SLOT_SAD_AVG16, check_sad_avg_t<uint16_t, me_sad_avg16_fn>, bench_sad_avg_t<uint16_t, me_sad_avg16_fn>,
     "its shape, 10-bit"},
    {ME_SLOT_SAD_X4_16, check_sad_x4_t<uint16_t, me_sad_x4_16_fn>, bench_sad_x4_t<uint16_t, me_sad_x4_16_fn>,
     "its shape, 10-bit, four sites"},
    {ME_SLOT_VARIANCE16, check_variance_t<uint16_t, me_variance16_fn>, bench_variance_t<uint16_t, me_variance16_fn>,
     "its shape, 10-bit"},
    {ME_SLOT_SUBPEL_VARIANCE16, check_subpel_t<uint16_t, me_subpel_variance16_fn>,
     bench_subpel_t<uint16_t, me_subpel_variance16_fn>, "its shape, 10-bit, offset 3,5"},
    {ME_SLOT_SUBPEL_AVG_VARIANCE16, check_subpel_t<uint16_t, me_subpel_avg_variance16_fn>,
     bench_subpel_t<uint16_t, me_subpel_avg_variance16_fn>, "its shape, 10-bit, offset 3,5"},
};

}  // namespace

const family_checks me_checks = {"me", kCheckers};

}  // namespace zeb::checkasm
