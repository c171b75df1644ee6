// CDEF kernels. Direction search: 8x8 blocks at two strides, at 8, 10 and
// 12 bits, on noise, on lines in each direction, on flat and full-scale
// blocks, checkerboards and large steps. Block filters: every size at every
// direction, strength (0 and the largest included) and damping, on noise of
// every spread, the extremes and steps, with the marker on one side, in
// scattered border samples or everywhere around the block; the block lies
// anywhere in the working buffer and writes into a guarded destination.
// 16-bit output at 8, 10 and 12 bits.
#include <algorithm>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/filter/cdef.h"

namespace zeb::checkasm {
namespace {

int sample(test::rng& rng, int round, int max, int i, int j, int base, int spread) {
  switch (round % 10) {
    case 0: return max;
    case 1: return 0;
    case 2: return ((i + j) & 1) * max;                       // checkerboard
    case 3: return (j < 4) ? 0 : max;                         // one large step
    case 4: return ((i + j * (round % 3)) / 2 & 1) ? max : 0;  // lines of a direction
    case 5: return std::clamp(base + (i - j) * spread / 4, 0, max);
    // Flat with dips: a dip's neighbours all lie above it, so the filtered
    // value meets the largest of them.
    case 6: {
      const int shift = __builtin_ctz(unsigned(max) + 1) - 8;
      return std::clamp(base - (rng.range(0, 3) == 0 ? rng.range(1, 4) << shift : 0), 0, max);
    }
    default: return std::clamp(base + rng.range(-spread, spread), 0, max);
  }
}

void check_direction(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const auto want = slot_fn<cdef_direction_fn>(portable, slot), got = slot_fn<cdef_direction_fn>(form, slot);
  for (int shift : {0, 2, 4}) {
    const int max = (256 << shift) - 1;
    for (int round = 0; round < 400; ++round) {
      const int stride = round & 1 ? CDEF_BSTRIDE : 8;
      std::vector<uint16_t> blk(8 * stride);
      const int base = rng.range(0, max), spread = rng.range(0, max / 2);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) blk[i * stride + j] = uint16_t(sample(rng, round, max, i, j, base, spread));
      int var_a = -1, var_b = -2;
      const int dir_a = want(blk.data(), stride, &var_a, shift), dir_b = got(blk.data(), stride, &var_b, shift);
      if (dir_a != dir_b || var_a != var_b)
        return m->set("shift ", shift, " round ", round, ": direction ", dir_b, " variance ", var_b, ", want ",
                      dir_a, " and ", var_a);
    }
  }
}

const int kStrengths2[] = {0, 1, 2, 4, 7};

template <class T, class F, class Call>
void compare_filter(const kernel_slot& slot, F want, F got, std::initializer_list<int> shifts, test::rng& rng,
                    mismatch* m, Call call) {
  const int bw = slot.arg[0] == CDEF_8X8 || slot.arg[0] == CDEF_8X4 ? 8 : 4;
  const int bh = slot.arg[0] == CDEF_8X8 || slot.arg[0] == CDEF_4X8 ? 8 : 4;
  constexpr int dst_stride = 24, guard = 4;
  for (int shift : shifts) {
    const int max = (256 << shift) - 1;
    for (int round = 0; round < 600; ++round) {
      std::vector<uint16_t> work(CDEF_BUF_SIZE);
      const int base = rng.range(0, max), spread = rng.range(1, 1 << rng.range(1, 8 + shift));
      for (int r = 0; r < CDEF_BROWS; ++r)
        for (int c = 0; c < CDEF_BSTRIDE; ++c) work[r * CDEF_BSTRIDE + c] = uint16_t(sample(rng, round, max, r, c, base, spread));
      // The block somewhere in the 64x64 area.
      const int y = rng.range(0, (64 - bh) / bh) * bh, x = rng.range(0, (64 - bw) / bw) * bw;
      const int at = (CDEF_VBORDER + y) * CDEF_BSTRIDE + CDEF_HBORDER + x;
      // Markers: none, one side of the block, scattered, or all around it,
      // with every pattern.
      const int marks = (round / 10) % 4, side = (round / 40) % 4;
      for (int r = -2; r < bh + 2; ++r)
        for (int c = -2; c < bw + 2; ++c) {
          const bool border = r < 0 || c < 0 || r >= bh || c >= bw;
          const bool one_side = (side == 0 && r < 0) || (side == 1 && c < 0) || (side == 2 && r >= bh) ||
                                (side == 3 && c >= bw);
          const bool mark =
              border && ((marks == 1 && one_side) || (marks == 2 && rng.range(0, 3) == 0) || marks == 3);
          if (mark) work[at + r * CDEF_BSTRIDE + c] = CDEF_MARKER;
        }
      const int pick = rng.range(0, 7);
      const int primary = pick == 0 ? 0 : pick == 1 ? 19 << shift : rng.range(1, 19 << shift);
      const int secondary = kStrengths2[rng.range(0, 4)] << shift;
      const int dir = round % 8;
      const int pd = rng.range(2, 6) + shift, sd = rng.range(2, 6) + shift;
      std::vector<T> a((bh + 2 * guard) * dst_stride, T(0xA5)), b = a;
      const int d0 = guard * dst_stride + guard;
      call(want, &a[d0], dst_stride, &work[at], primary, secondary, dir, pd, sd, shift);
      call(got, &b[d0], dst_stride, &work[at], primary, secondary, dir, pd, sd, shift);
      if (a != b)
        return m->set("shift ", shift, " round ", round, " primary ", primary, " secondary ", secondary, " dir ", dir,
                      " damping ", pd, "/", sd);
    }
  }
}

void check_filter8(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_filter<uint8_t>(slot, slot_fn<cdef_filter8_fn>(portable, slot), slot_fn<cdef_filter8_fn>(form, slot), {0},
                          rng, m,
                          [](cdef_filter8_fn f, uint8_t* d, int ds, const uint16_t* in, int p, int s, int dir, int pd,
                             int sd, int shift) { f(d, ds, in, p, s, dir, pd, sd, shift); });
}

void check_filter16(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_filter<uint16_t>(slot, slot_fn<cdef_filter16_fn>(portable, slot), slot_fn<cdef_filter16_fn>(form, slot),
                           {0, 2, 4}, rng, m,
                           [](cdef_filter16_fn f, uint16_t* d, int ds, const uint16_t* in, int p, int s, int dir,
                              int pd, int sd, int shift) { f(d, ds, in, p, s, dir, pd, sd, shift); });
}

// Benchmarks: 8-bit noise (spread 16) around a mid value, strengths 6 and
// 2, direction 3, damping 5.
struct bench_work {
  std::vector<uint16_t> v = std::vector<uint16_t>(CDEF_BUF_SIZE);
  bench_work() {
    test::rng rng(3);
    for (auto& s : v) s = uint16_t(100 + rng.range(0, 15));
  }
  const uint16_t* block() const { return v.data() + CDEF_VBORDER * CDEF_BSTRIDE + CDEF_HBORDER; }
};

double bench_direction(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<cdef_direction_fn>(table, slot);
  bench_work w;
  int var = 0;
  return ns_per_call([&] { f(w.block(), CDEF_BSTRIDE, &var, 0); });
}

double bench_filter8(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<cdef_filter8_fn>(table, slot);
  bench_work w;
  uint8_t dst[64];
  return ns_per_call([&] { f(dst, 8, w.block(), 6, 2, 3, 5, 5, 0); });
}

double bench_filter16(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<cdef_filter16_fn>(table, slot);
  bench_work w;
  uint16_t dst[64];
  return ns_per_call([&] { f(dst, 8, w.block(), 6, 2, 3, 5, 5, 0); });
}

const checker kCheckers[] = {
    {CDEF_SLOT_DIRECTION, check_direction, bench_direction, "8x8 8-bit noise"},
    {CDEF_SLOT_FILTER8, check_filter8, bench_filter8, "8-bit noise, strengths 6/2"},
    {CDEF_SLOT_FILTER16, check_filter16, bench_filter16, "8-bit noise, strengths 6/2"},
};

}  // namespace

const family_checks cdef_checks = {"cdef", kCheckers};

}  // namespace zeb::checkasm
