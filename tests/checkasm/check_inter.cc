// Inter convolutions: every pair of filter families and every phase pair
// (phase 0 on either axis included) at every block width and height from 2
// to 64, one prediction and the accumulation of a second, 8-bit and 10/12
// bits. Samples random, all 0, all at the maximum, checkerboards, wide
// stripes, random extremes and the pattern that drives the kernels' sums
// to their largest and smallest values. Kernel rows from the families,
// copies of them, other rows that fit the 8-bit vector arithmetic at its
// limit and rows that do not, other rounding parameters, and widths and
// depths the vector kernels leave to the portable form. Sources are
// allocated to exactly what the portable form reads, destinations carry
// guard values around the block.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/inter/convolve.h"
#include "common/inter/convolve_simd.h"
#include "common/inter/interp_filters.h"

namespace zeb::checkasm {
namespace {

struct block_size {
  int w, h;
};

// Every width and height block prediction forms (chroma of 4:2:2 and 4:4:0
// pictures reaches 2x16 and 64x8), then sizes the vector kernels do not
// take or take with heights off the powers of two.
std::vector<block_size> all_sizes() {
  std::vector<block_size> s;
  for (int w : {2, 4, 8, 16, 32, 64})
    for (int h : {2, 4, 8, 16, 32, 64}) s.push_back({w, h});
  for (block_size o : {block_size{6, 4}, {12, 3}, {24, 10}, {1, 1}, {8, 1}, {16, 5}, {64, 7}, {2, 3}}) s.push_back(o);
  return s;
}
const std::vector<block_size> kSizes = all_sizes();

constexpr int kPatterns = 8;

// Sample (x, y) of a source pattern; pattern 6 puts the maximum where both
// kernels' taps agree in sign (relative to outputs at multiples of 8), so
// that some outputs reach the largest sums the kernels can give; 7 is its
// complement.
int sample_of(test::rng& rng, int pattern, int x, int y, int max, const int16_t* kx, const int16_t* ky) {
  switch (pattern) {
    case 0: return rng.range(0, max);
    case 1: return 0;
    case 2: return max;
    case 3: return ((x + y) & 1) * max;
    case 4: return (((x + 64) / 3 + (y + 64) / 5) & 1) * max;  // steps of full scale every few samples
    case 5: return rng.range(0, 1) * max;
    default: {
      const bool agree = (kx[(x + 3) & 7] > 0) == (ky[(y + 3) & 7] > 0);
      return agree == (pattern == 6) ? max : 0;
    }
  }
}

// A source holding exactly the samples a case reads around a w x h block:
// the first sample read is the first of the allocation and the last one
// read is its last, so that a sanitizer build catches any read beyond.
template <class T>
struct source {
  std::vector<T> buf;
  int stride;
  const T* origin;
  source(test::rng& rng, int c, int w, int h, int bd, int pattern, const int16_t* kx, const int16_t* ky) {
    const int l = c & CONV_X ? 3 : 0, r = c & CONV_X ? 4 : 0, t = c & CONV_Y ? 3 : 0, b = c & CONV_Y ? 4 : 0;
    stride = l + w + r + rng.range(0, 1) * rng.range(1, 9);
    const int rows = t + h + b;
    buf.resize(static_cast<size_t>(rows - 1) * stride + l + w + r);
    const int max = (1 << bd) - 1;
    for (size_t i = 0; i < buf.size(); ++i) {
      const int x = static_cast<int>(i % stride) - l, y = static_cast<int>(i / stride) - t;
      buf[i] = static_cast<T>(sample_of(rng, pattern, x, y, max, kx, ky));
    }
    origin = buf.data() + static_cast<ptrdiff_t>(t) * stride + l;
  }
};

// The kernel rows of one trial.
struct kernels {
  int16_t own[2][8];
  const int16_t* kx;
  const int16_t* ky;
};

// A row of even taps whose positive halves sum to 90 .. 100 and negative
// halves to 0 .. 100: around 96, the largest side sum the 8-bit vector
// kernels take, so that both the rows they take and those they hand on
// reach their extremes.
void boundary_row(test::rng& rng, int16_t* k) {
  int half[8] = {};
  std::vector<int> pos, neg;
  for (int i = 0; i < 8; ++i) (rng.range(0, 1) ? pos : neg).push_back(i);
  if (pos.empty()) pos.push_back(neg.back()), neg.pop_back();
  for (int u = rng.range(90, 100); u > 0; --u) ++half[pos[rng.range(0, static_cast<int>(pos.size()) - 1)]];
  if (!neg.empty())
    for (int u = rng.range(0, 100); u > 0; --u) --half[neg[rng.range(0, static_cast<int>(neg.size()) - 1)]];
  for (int i = 0; i < 8; ++i) k[i] = static_cast<int16_t>(2 * half[i]);
}

// Family rows as they are (pointers into the tables), copies of them, rows
// around the limit of the 8-bit vector arithmetic, or rows that the 8-bit
// vector forms must hand on: arbitrary ones (large, sums other than 128)
// and copies with one odd tap.
void pick_kernels(test::rng& rng, int fx, int fy, int px, int py, kernels* k) {
  k->kx = interp_kernels[fx][px];
  k->ky = interp_kernels[fy][py];
  const int mode = rng.range(0, 15);
  if (mode == 0) {
    for (auto& row : k->own)
      for (auto& t : row) t = static_cast<int16_t>(rng.range(-200, 200));
  } else if (mode <= 2) {
    boundary_row(rng, k->own[0]);
    boundary_row(rng, k->own[1]);
  } else if (mode <= 4) {
    std::copy_n(k->kx, 8, k->own[0]);
    std::copy_n(k->ky, 8, k->own[1]);
    if (mode == 4) {  // one odd tap: small enough, but halving is no longer exact
      k->own[0][rng.range(0, 7)] += 1;
      k->own[1][rng.range(0, 7)] -= 1;
    }
  } else {
    return;
  }
  k->kx = k->own[0];
  k->ky = k->own[1];
}

// One trial's choices: the families and phases come from the trial number,
// so that a run over 4096 trials meets every combination.
struct trial {
  block_size size;
  int fx, fy, px, py, pattern, average;
};

template <class F>
void for_trials(test::rng& rng, F&& f) {
  for (int i = 0; i < INTERP_FAMILIES * INTERP_FAMILIES * SUBPEL_PHASES * SUBPEL_PHASES; ++i) {
    const trial t{kSizes[rng.range(0, static_cast<int>(kSizes.size()) - 1)], i % 4, i / 4 % 4, i / 16 % 16,
                  i / 256 % 16, rng.range(0, kPatterns - 1), rng.range(0, 1)};
    if (!f(t, i)) return;
  }
  // Every size with every pattern.
  int i = 0;
  for (const block_size& s : kSizes)
    for (int p = 0; p < kPatterns; ++p, ++i)
      if (!f(trial{s, rng.range(0, 3), rng.range(0, 3), rng.range(0, 15), rng.range(0, 15), p, i & 1}, i)) return;
}

const int kDepths8[] = {8};
const int kDepthsHbd[] = {8, 10, 12};

// Raised-precision convolution into the 32-bit buffer.
template <class T, class F, class Call>
void compare_convolve(const kernel_slot& slot, F want, F got, std::span<const int> depths, test::rng& rng,
                      mismatch* m, Call call) {
  const int c = slot.arg[0];
  for (int bd : depths)
    for_trials(rng, [&](const trial& t, int i) {
      kernels k;
      pick_kernels(rng, t.fx, t.fy, t.px, t.py, &k);
      const source<T> src(rng, c, t.size.w, t.size.h, bd, t.pattern, k.kx, k.ky);
      conv_params cp;
      if (i % 97 == 0) cp.round_0 = rng.range(3, 7), cp.round_1 = rng.range(0, 2);
      cp.do_average = t.average;
      cp.dst_stride = rng.range(0, 1) ? CONV_BUF_STRIDE : t.size.w + rng.range(0, 8);
      std::vector<int32_t> a(static_cast<size_t>(t.size.h + 1) * cp.dst_stride + 8);
      for (auto& v : a) v = rng.range(-(1 << 22), 1 << 22);  // a first prediction, or guard values
      std::vector<int32_t> b = a;
      cp.dst = a.data();
      call(want, src, t.size.w, t.size.h, k.kx, k.ky, &cp, bd);
      cp.dst = b.data();
      call(got, src, t.size.w, t.size.h, k.kx, k.ky, &cp, bd);
      if (a == b) return true;
      m->set("bd ", bd, " ", t.size.w, "x", t.size.h, " families ", t.fx, "/", t.fy, " phases ", t.px, "/", t.py,
             " pattern ", t.pattern, " average ", t.average, " rounding ", cp.round_0, "/", cp.round_1,
             k.kx == interp_kernels[t.fx][t.px] ? "" : " own kernels");
      return false;
    });
}

void check_convolve(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_convolve<uint8_t>(slot, slot_fn<convolve_fn>(portable, slot), slot_fn<convolve_fn>(form, slot), kDepths8,
                            rng, m,
                            [](convolve_fn f, const source<uint8_t>& s, int w, int h, const int16_t* kx,
                               const int16_t* ky, const conv_params* cp, int) { f(s.origin, s.stride, w, h, kx, ky, cp); });
}

void check_convolve_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                        mismatch* m) {
  compare_convolve<uint16_t>(
      slot, slot_fn<convolve_hbd_fn>(portable, slot), slot_fn<convolve_hbd_fn>(form, slot), kDepthsHbd, rng, m,
      [](convolve_hbd_fn f, const source<uint16_t>& s, int w, int h, const int16_t* kx, const int16_t* ky,
         const conv_params* cp, int bd) { f(s.origin, s.stride, w, h, kx, ky, cp, bd); });
}

// The two-pass form with direct samples, storing or averaging into a
// destination of samples.
template <class T, class F, class Call>
void compare_direct(const kernel_slot& slot, F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m,
                    Call call) {
  const int c = slot.arg[0];
  for (int bd : depths)
    for_trials(rng, [&](const trial& t, int) {
      kernels k;
      pick_kernels(rng, t.fx, t.fy, t.px, t.py, &k);
      const source<T> src(rng, c, t.size.w, t.size.h, bd, t.pattern, k.kx, k.ky);
      const int ds = t.size.w + rng.range(0, 8);
      std::vector<T> a(static_cast<size_t>(t.size.h + 1) * ds + 8);
      for (auto& v : a) v = static_cast<T>(rng.range(0, (1 << bd) - 1));
      std::vector<T> b = a;
      call(want, src, a.data(), ds, t.size.w, t.size.h, k.kx, k.ky, t.average, bd);
      call(got, src, b.data(), ds, t.size.w, t.size.h, k.kx, k.ky, t.average, bd);
      if (a == b) return true;
      m->set("bd ", bd, " ", t.size.w, "x", t.size.h, " families ", t.fx, "/", t.fy, " phases ", t.px, "/", t.py,
             " pattern ", t.pattern, " average ", t.average, k.kx == interp_kernels[t.fx][t.px] ? "" : " own kernels");
      return false;
    });
}

void check_direct(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_direct<uint8_t>(slot, slot_fn<convolve_direct_fn>(portable, slot), slot_fn<convolve_direct_fn>(form, slot),
                          kDepths8, rng, m,
                          [](convolve_direct_fn f, const source<uint8_t>& s, uint8_t* d, int ds, int w, int h,
                             const int16_t* kx, const int16_t* ky, int avg,
                             int) { f(s.origin, s.stride, d, ds, w, h, kx, ky, avg); });
}

void check_direct_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_direct<uint16_t>(slot, slot_fn<convolve_direct_hbd_fn>(portable, slot),
                           slot_fn<convolve_direct_hbd_fn>(form, slot), kDepthsHbd, rng, m,
                           [](convolve_direct_hbd_fn f, const source<uint16_t>& s, uint16_t* d, int ds, int w, int h,
                              const int16_t* kx, const int16_t* ky, int avg,
                              int bd) { f(s.origin, s.stride, d, ds, w, h, kx, ky, avg, bd); });
}

// Final rounding: sums of one or two predictions, values just inside and
// outside both ends of the sample range, values far beyond it, and every
// shift the rounding can be asked for.
template <class T, class F, class Call>
void compare_round(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m, Call call) {
  for (int bd : depths)
    for (int bits = 0; bits <= 16; ++bits)
      for (int pattern = 0; pattern < 4; ++pattern)
        for (const block_size& s : kSizes) {
          const int ss = s.w + rng.range(0, 1) * rng.range(1, 64 - std::min(s.w, 63));
          std::vector<int32_t> src(static_cast<size_t>(s.h - 1) * ss + s.w);
          const int64_t top = int64_t{1} << (bd + bits);  // the first value that rounds above the maximum
          for (auto& v : src) {
            int64_t x;
            switch (pattern) {
              case 0: x = rng.range(-(1 << 20), 1 << 24) >> (bits < 9 ? 9 - bits : 0); break;
              case 1: x = rng.range(0, 1) ? top + rng.range(-3, 2) : rng.range(-3, 2); break;
              case 2: x = rng.range(0, 1) ? INT32_MIN : INT32_MAX - (1 << 16); break;
              default: x = rng.range(0, 1) ? rng.range(-(1 << 30), 1 << 30) : top / 2 + rng.range(-9, 9); break;
            }
            v = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX - (1 << 16)));
          }
          const int ds = s.w + rng.range(0, 8);
          std::vector<T> a(static_cast<size_t>(s.h + 1) * ds + 8, static_cast<T>(0xA5A5)), b = a;
          call(want, src.data(), ss, a.data(), ds, s.w, s.h, bits, bd);
          call(got, src.data(), ss, b.data(), ds, s.w, s.h, bits, bd);
          if (a != b) return m->set("bd ", bd, " bits ", bits, " pattern ", pattern, " ", s.w, "x", s.h);
        }
}

void check_round(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_round<uint8_t>(slot_fn<conv_round_fn>(portable, slot), slot_fn<conv_round_fn>(form, slot), kDepths8, rng, m,
                         [](conv_round_fn f, const int32_t* s, int ss, uint8_t* d, int ds, int w, int h, int bits,
                            int) { f(s, ss, d, ds, w, h, bits); });
}

void check_round_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_round<uint16_t>(slot_fn<conv_round_hbd_fn>(portable, slot), slot_fn<conv_round_hbd_fn>(form, slot),
                          kDepthsHbd, rng, m,
                          [](conv_round_hbd_fn f, const int32_t* s, int ss, uint16_t* d, int ds, int w, int h,
                             int bits, int bd) { f(s, ss, d, ds, w, h, bits, bd); });
}

// Benchmarks: a 16x16 block at phases 5 (sharp, horizontal) and 11
// (regular, vertical) on random samples.
constexpr int kBenchSide = 16, kBenchStride = 96;

template <class T>
std::vector<T> bench_source(int bd) {
  test::rng rng(7);
  std::vector<T> s(kBenchStride * kBenchStride);
  for (auto& v : s) v = static_cast<T>(rng.range(0, (1 << bd) - 1));
  return s;
}

const int16_t* bench_kx() { return interp_kernels[interp_sharp][5]; }
const int16_t* bench_ky() { return interp_kernels[interp_regular][11]; }

double bench_convolve(const kernel_slot& slot, const void* table) {
  const std::vector<uint8_t> s = bench_source<uint8_t>(8);
  std::vector<int32_t> buf(CONV_BUF_STRIDE * 64);
  const conv_params cp = block_conv_params(0, buf.data(), CONV_BUF_STRIDE);
  const convolve_fn f = slot_fn<convolve_fn>(table, slot);
  const uint8_t* o = s.data() + 8 * kBenchStride + 8;
  return ns_per_call([&] { f(o, kBenchStride, kBenchSide, kBenchSide, bench_kx(), bench_ky(), &cp); });
}

double bench_convolve_hbd(const kernel_slot& slot, const void* table) {
  const std::vector<uint16_t> s = bench_source<uint16_t>(10);
  std::vector<int32_t> buf(CONV_BUF_STRIDE * 64);
  const conv_params cp = block_conv_params(0, buf.data(), CONV_BUF_STRIDE);
  const convolve_hbd_fn f = slot_fn<convolve_hbd_fn>(table, slot);
  const uint16_t* o = s.data() + 8 * kBenchStride + 8;
  return ns_per_call([&] { f(o, kBenchStride, kBenchSide, kBenchSide, bench_kx(), bench_ky(), &cp, 10); });
}

double bench_direct(const kernel_slot& slot, const void* table) {
  const std::vector<uint8_t> s = bench_source<uint8_t>(8);
  std::vector<uint8_t> d(64 * 64);
  const convolve_direct_fn f = slot_fn<convolve_direct_fn>(table, slot);
  const uint8_t* o = s.data() + 8 * kBenchStride + 8;
  return ns_per_call([&] { f(o, kBenchStride, d.data(), 64, kBenchSide, kBenchSide, bench_kx(), bench_ky(), 0); });
}

double bench_direct_hbd(const kernel_slot& slot, const void* table) {
  const std::vector<uint16_t> s = bench_source<uint16_t>(10);
  std::vector<uint16_t> d(64 * 64);
  const convolve_direct_hbd_fn f = slot_fn<convolve_direct_hbd_fn>(table, slot);
  const uint16_t* o = s.data() + 8 * kBenchStride + 8;
  return ns_per_call(
      [&] { f(o, kBenchStride, d.data(), 64, kBenchSide, kBenchSide, bench_kx(), bench_ky(), 0, 10); });
}

std::vector<int32_t> bench_sums() {
  test::rng rng(9);
  std::vector<int32_t> s(CONV_BUF_STRIDE * 64);
  for (auto& v : s) v = rng.range(-(1 << 12), 1 << 19);
  return s;
}

double bench_round(const kernel_slot& slot, const void* table) {
  const std::vector<int32_t> s = bench_sums();
  std::vector<uint8_t> d(64 * 64);
  const conv_round_fn f = slot_fn<conv_round_fn>(table, slot);
  return ns_per_call([&] { f(s.data(), CONV_BUF_STRIDE, d.data(), 64, kBenchSide, kBenchSide, 10); });
}

double bench_round_hbd(const kernel_slot& slot, const void* table) {
  const std::vector<int32_t> s = bench_sums();
  std::vector<uint16_t> d(64 * 64);
  const conv_round_hbd_fn f = slot_fn<conv_round_hbd_fn>(table, slot);
  return ns_per_call([&] { f(s.data(), CONV_BUF_STRIDE, d.data(), 64, kBenchSide, kBenchSide, 10, 10); });
}

const checker kCheckers[] = {
    {INTER_SLOT_CONVOLVE, check_convolve, bench_convolve, "16x16, sharp/regular phases 5/11, 8-bit"},
    {INTER_SLOT_CONVOLVE_HBD, check_convolve_hbd, bench_convolve_hbd, "16x16, sharp/regular phases 5/11, 10-bit"},
    {INTER_SLOT_DIRECT, check_direct, bench_direct, "16x16, sharp/regular phases 5/11, 8-bit"},
    {INTER_SLOT_DIRECT_HBD, check_direct_hbd, bench_direct_hbd, "16x16, sharp/regular phases 5/11, 10-bit"},
    {INTER_SLOT_ROUND, check_round, bench_round, "16x16 sums of two predictions"},
    {INTER_SLOT_ROUND_HBD, check_round_hbd, bench_round_hbd, "16x16 sums of two 10-bit predictions"},
};

}  // namespace

const family_checks inter_checks = {"inter", kCheckers};

}  // namespace zeb::checkasm
