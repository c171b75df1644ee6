/*
 * Tests the directional filter from three sides: decoding and adjusting strengths, the portable
 * block kernels, and filtering whole frames. The kernels are compared with plain_direction and
 * plain_filtered, slow versions written straight from the formulas, and the frame test for plane
 * output reuses both on a copy taken before filtering. Frame tests build a filter_frame, lay out
 * blocks, fill the planes with seeded noise, set strengths and per-block indices, and then call
 * cdef_filter_frame. That call works in place, so expected results depend on copies made before
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/filter/cdef.h"
#include "common/filter/deblock_cdef_fixture.h"

namespace zeb {
namespace {

using test::block_setup;
using test::filter_frame;

// ---------------------------------------------------------------- strengths

TEST(CdefStrength, DecodedFromPresetValues) {
  struct scase {
    int value, bd, primary, secondary;
    bool skipped;
  };
  // The low two bits of a value select the secondary strength, with 3 meaning 4. The bits above
  // form an index whose half is the primary strength and whose lowest bit says that skipped blocks
  // are filtered too. Index 1 would halve to primary 0, and with secondary 0 it stands for the
  // pair 19 and 7 instead. Strengths scale by 1 << (bd - 8), so 19 becomes 76 at 10 bits.
  const scase cases[] = {
      {0, 8, 0, 0, false},
      {(1 << 2) | 0, 8, 19, 7, true},   // primary index 1, secondary 0: the strong pair
      {(1 << 2) | 0, 10, 76, 28, true},
      {(1 << 2) | 1, 8, 0, 1, true},    // primary index 1 with a secondary strength
      {(2 << 2) | 0, 8, 1, 0, false},
      {(3 << 2) | 3, 8, 1, 4, true},
      {(31 << 2) | 2, 8, 15, 2, true},
      {(30 << 2) | 3, 12, 15 << 4, 4 << 4, false},
      {(0 << 2) | 2, 10, 0, 8, false},
  };
  for (const scase& c : cases) {
    const cdef_strength s = cdef_decode_strength(c.value, c.bd);
    EXPECT_EQ(s.primary, c.primary) << "value " << c.value << " bd " << c.bd;
    EXPECT_EQ(s.secondary, c.secondary) << "value " << c.value << " bd " << c.bd;
    EXPECT_EQ(s.filter_skipped, c.skipped) << "value " << c.value;
  }
}

TEST(CdefStrength, LumaAdjustmentByVariance) {
  struct acase {
    int primary, variance, adjusted;
  };
  // The factor runs from 4 to 16 sixteenths, so the adjustment can weaken the primary strength to
  // about a quarter but never raise it. At the cap the strength comes back unchanged: (19 * 16 +
  // 8) >> 4 = 19.
  const acase cases[] = {
      {8, 0, 0},          // no variance: no primary filtering
      {8, 63, 2},         // variance >> 6 = 0: factor 4
      {8, 64, 2},         // highest bit 0
      {8, 128, 3},        // highest bit 1: (8 * 5 + 8) >> 4
      {15, 4096, 9},      // highest bit 6: (15 * 10 + 8) >> 4
      {8, 1 << 20, 8},    // highest bit 14 capped at 12: (8 * 16 + 8) >> 4
      {19, 1 << 30, 19},
      {0, 5000, 0},
  };
  for (const acase& c : cases)
    EXPECT_EQ(cdef_adjust_luma_strength(c.primary, c.variance), c.adjusted)
        << "primary " << c.primary << " variance " << c.variance;
}

TEST(CdefStrength, Constrain) {
  struct ccase {
    int d, strength, damping, out;
  };
  // The magnitude is min(|d|, max(0, strength - (|d| >> shift))), where shift is the damping less
  // the strength's highest bit, at least 0. Small differences pass whole and large ones fade to
  // nothing. The last row has a difference far larger than 8-bit samples can produce, which must
  // also give 0.
  const ccase cases[] = {
      {10, 0, 3, 0},   // strength 0 contributes nothing
      {3, 4, 3, 3},    // 4 - (3 >> 1) = 3
      {-3, 4, 3, -3},  //
      {5, 4, 3, 2},    // 4 - (5 >> 1) = 2
      {10, 4, 3, 0},   // a real edge: 4 - (10 >> 1) < 0
      {2, 4, 6, 2},    // shift 4: min(2, 4)
      {9, 4, 6, 4},    // min(9, 4 - 0)
      {5, 1, 2, 0},    // 1 - (5 >> 2)
      {7, 16, 1, 7},   // damping below the strength's bit: shift 0, 16 - 7 = 9
      {30000 - 255, 19, 6, 0},
  };
  for (const ccase& c : cases)
    EXPECT_EQ(cdef_constrain(c.d, c.strength, c.damping), c.out)
        << "d " << c.d << " strength " << c.strength << " damping " << c.damping;
}

// ---------------------------------------------------------------- kernels

// The direction search written out: line index of sample (i, j) along each
// direction, and the normalised costs.
int plain_direction(const uint16_t* in, int stride, int* var, int shift) {
  // Samples with the same line index lie on one line of the direction. The constants 3 and 7 keep
  // indices from going negative: for direction 4, i - j starts at -7. The two diagonals need 15
  // lines, the slopes in between 11, and rows and columns 8.
  auto line = [](int d, int i, int j) {
    switch (d) {
      case 0: return i + j;
      case 1: return i + j / 2;
      case 2: return i;
      case 3: return 3 + i - j / 2;
      case 4: return 7 + i - j;
      case 5: return 3 - i / 2 + j;
      case 6: return j;
      default: return i / 2 + j;
    }
  };
  // Weights are 840 / n for a line of n samples, and 840 divides evenly by 1 to 8, so the squared
  // sums are averaged without rounding. Entry 0 is never used.
  static const int div[9] = {0, 840, 420, 280, 210, 168, 140, 120, 105};
  long long cost[8];
  for (int d = 0; d < 8; ++d) {
    long long part[15] = {};
    // The shift brings deeper samples back to the 8-bit range, and subtracting 128 centres them so
    // the squared sums stay small.
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) part[line(d, i, j)] += (in[i * stride + j] >> shift) - 128;
    long long c = 0;
    if (d == 2 || d == 6) {
      // Rows and columns always hold 8 samples, hence the single weight 840 / 8 = 105.
      for (int k = 0; k < 8; ++k) c += 105 * part[k] * part[k];
    } else if (d == 0 || d == 4) {
      // Diagonals k and 14 - k both have k + 1 samples; only the middle one, 7, has the full 8.
      for (int k = 0; k < 7; ++k) c += (part[k] * part[k] + part[14 - k] * part[14 - k]) * div[k + 1];
      c += part[7] * part[7] * 105;
    } else {
      for (int k = 3; k < 8; ++k) c += part[k] * part[k] * 105;
      for (int k = 0; k < 3; ++k) c += (part[k] * part[k] + part[10 - k] * part[10 - k]) * div[2 * k + 2];
    }
    cost[d] = c;
  }
  // The strict comparison lets the lowest direction win a tie, which the kernel has to match. The
  // variance is the cost gap between the winner and the direction at right angles to it, four
  // steps on, scaled down by 1024.
  int best = 0;
  for (int d = 0; d < 8; ++d)
    if (cost[d] > cost[best]) best = d;
  *var = int((cost[best] - cost[(best + 4) % 8]) >> 10);
  return best;
}

TEST(CdefKernels, DirectionOfStripes) {
  // Stripes constant along rows are direction 2, along columns 6, along
  // the two diagonals 0 and 4.
  struct pcase {
    int dir;
    int (*key)(int i, int j);
  };
  // Diagonal stripes are two lines wide on purpose: with one-line stripes the parity of i + j
  // gives a checkerboard, which is constant along both diagonals and would tie directions 0 and 4.
  // The + 7 keeps i - j from going negative, where division would round the other way.
  const pcase cases[] = {
      {2, [](int i, int) { return i; }},
      {6, [](int, int j) { return j; }},
      {0, [](int i, int j) { return (i + j) / 2; }},
      {4, [](int i, int j) { return (i - j + 7) / 2; }},
  };
  for (int shift : {0, 2}) {
    for (const pcase& c : cases) {
      uint16_t blk[8 * 8];
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) blk[i * 8 + j] = uint16_t(((c.key(i, j) % 2) ? 200 : 40) << shift);
      // Starts at -1 so that a kernel that never writes the variance fails the check below.
      int var = -1;
      EXPECT_EQ(cdef_dsp_portable().direction(blk, 8, &var, shift), c.dir) << "shift " << shift;
      EXPECT_GT(var, 0);
    }
    uint16_t flat[64];
    // With 77 the centred sample is -51. A line of n samples then costs (51 * n)^2 * 840 / n,
    // which is proportional to n, and every direction covers the same 64 samples: 51 * 51 * 840 *
    // 64 in total.
    std::fill(flat, flat + 64, uint16_t(77 << shift));
    int var = -1;
    // Lines of every length are normalised alike, so a flat block costs the
    // same in every direction and the first, 0, wins the tie.
    EXPECT_EQ(cdef_dsp_portable().direction(flat, 8, &var, shift), 0);
    EXPECT_EQ(var, 0);
  }
}

TEST(CdefKernels, DirectionMatchesFormulas) {
  test::rng rng(11);
  for (int shift : {0, 2, 4}) {
    for (int iter = 0; iter < 2000; ++iter) {
      // Rows are 12 samples apart though only 8 are searched, so a kernel that ignores the stride
      // reads the wrong samples.
      uint16_t blk[8 * 12];
      const int maxv = (256 << shift) - 1;
      const int a = rng.range(0, 3), b = rng.range(0, 3);
      // A random slope plus noise gives blocks with a clear direction as well as near ties; when a
      // and b are both 0 only noise is left.
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 12; ++j)
          blk[i * 12 + j] = uint16_t(std::clamp((a * i + b * j) * 8 * (1 << shift) + rng.range(0, maxv / 4), 0, maxv));
      int var = 0, want_var = 0;
      const int dir = cdef_dsp_portable().direction(blk, 12, &var, shift);
      ASSERT_EQ(dir, plain_direction(blk, 12, &want_var, shift)) << "iter " << iter;
      ASSERT_EQ(var, want_var) << "iter " << iter;
    }
  }
}

// The block filter written out from the formulas: sample c of a buffer of
// the given stride.
int plain_filtered(const uint16_t* c, int primary, int secondary, int dir, int pd, int sd, int shift,
                   int stride = CDEF_BSTRIDE) {
  // Row and column offsets of the near and far tap for each direction. Negating both gives the
  // taps on the opposite side, so only half of them are listed.
  static const int taps[8][2][2] = {{{-1, 1}, {-2, 2}}, {{0, 1}, {-1, 2}}, {{0, 1}, {0, 2}},  {{0, 1}, {1, 2}},
                                    {{1, 1}, {2, 2}},   {{1, 0}, {2, 1}},  {{1, 0}, {2, 0}}, {{1, 0}, {2, -1}}};
  // Restates the constraint locally, so that a mistake in cdef_constrain cannot cancel out in the
  // comparison.
  auto constrain = [](int d, int s, int damping) {
    if (s == 0) return 0;
    // Finds the highest set bit of the strength: 19 gives 4, because 16 fits and 32 does not.
    int log2s = 0;
    while ((2 << log2s) <= s) ++log2s;
    // Limiting the result to |d| keeps one tap from pulling the sample past its neighbour. For d =
    // 12, strength 19 and damping 6 the shift is 2, so min(12, 19 - 3) = 12.
    const int m = std::min(std::abs(d), std::max(0, s - (std::abs(d) >> std::max(0, damping - log2s))));
    return d < 0 ? -m : m;
  };
  auto at = [&](int d, int k, int sign) { return c[sign * (taps[d][k][0] * stride + taps[d][k][1])]; };
  const int x = c[0];
  // The parity is taken from the strength at 8-bit scale, so a deeper picture picks the same taps.
  // Odd strengths weigh near and far equally, 3 and 3, even ones 4 and 2; both sum to 6 on each
  // side.
  const int pt[2] = {((primary >> shift) & 1) ? 3 : 4, ((primary >> shift) & 1) ? 3 : 2};
  const int st[2] = {2, 1};
  int sum = 0, lo = x, hi = x;
  std::vector<int> seen;
  for (int k = 0; k < 2; ++k)
    for (int sign : {1, -1}) {
      const int p = at(dir, k, sign);
      sum += pt[k] * constrain(p - x, primary, pd);
      seen.push_back(p);
      // The secondary taps lie two steps, or 45 degrees, to either side of the primary direction.
      for (int d2 : {(dir + 2) % 8, (dir + 6) % 8}) {
        const int s = at(d2, k, sign);
        sum += st[k] * constrain(s - x, secondary, sd);
        seen.push_back(s);
      }
    }
  // A marker lies above the sample range, so it cannot lower the minimum and needs excluding only
  // from the maximum.
  for (int v : seen) {
    lo = std::min(lo, v);
    if (v != CDEF_MARKER) hi = std::max(hi, v);
  }
  // Taking 1 off negative sums makes halves round away from zero on both sides: a sum of 8 adds 1
  // and a sum of -8 subtracts 1. Without it, -8 would round to 0. The weights can total 24
  // sixteenths, so the result can overshoot its neighbours and has to be clamped.
  const int y = x + ((8 + sum - (sum < 0 ? 1 : 0)) >> 4);
  return std::clamp(y, lo, hi);
}

TEST(CdefKernels, BlockFilterMatchesFormulas) {
  test::rng rng(5);
  const cdef_dsp& k = cdef_dsp_portable();
  const int sizes[4][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}};
  for (int shift : {0, 2}) {
    const int maxv = (256 << shift) - 1;
    for (int iter = 0; iter < 1500; ++iter) {
      const int w = sizes[iter % 4][0], h = sizes[iter % 4][1];
      std::vector<uint16_t> work(CDEF_BUF_SIZE);
      // Samples stay within a limited spread of one base value, so that many differences are small
      // enough for the constraint to let them through.
      const int base = rng.range(0, maxv), spread = rng.range(1, 60) << shift;
      for (auto& v : work) v = uint16_t(std::clamp(base + rng.range(-spread, spread), 0, maxv));
      // Mark one side as outside the frame.
      const int side = rng.range(0, 4);
      // The marker area starts right at the block's edge, so edge samples have taps that fall into
      // it. A side of 4 matches none of the conditions and leaves the block fully surrounded by
      // samples.
      for (int r = 0; r < CDEF_BROWS; ++r)
        for (int c = 0; c < CDEF_BSTRIDE; ++c) {
          const bool out = (side == 0 && r < CDEF_VBORDER) || (side == 1 && c < CDEF_HBORDER) ||
                           (side == 2 && r >= CDEF_VBORDER + h) || (side == 3 && c >= CDEF_HBORDER + w);
          if (out) work[r * CDEF_BSTRIDE + c] = CDEF_MARKER;
        }
      const uint16_t* in = work.data() + CDEF_VBORDER * CDEF_BSTRIDE + CDEF_HBORDER;
      const int primary = rng.range(0, 19) << shift;
      // Yields 0, 2 or 4, and now and then 7, the secondary strength of the strong pair.
      const int secondary = (rng.range(0, 4) == 3 ? 7 : rng.range(0, 2) * 2) << shift;
      // Damping grows by one for each extra bit of depth, matching the strengths, which are
      // shifted by the same amount.
      const int dir = rng.range(0, 7), pd = rng.range(3, 6) + shift, sd = rng.range(2, 6) + shift;
      uint16_t out16[8 * 8] = {};
      uint8_t out8[8 * 8] = {};
      const cdef_block_size s = cdef_size_of(w, h);
      k.filter16[s](out16, 8, in, primary, secondary, dir, pd, sd, shift);
      // The 8-bit output form is compared only at shift 0, where samples fit in a byte.
      if (shift == 0) k.filter8[s](out8, 8, in, primary, secondary, dir, pd, sd, shift);
      for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
          const int want = plain_filtered(in + i * CDEF_BSTRIDE + j, primary, secondary, dir, pd, sd, shift);
          ASSERT_EQ(out16[i * 8 + j], want) << "iter " << iter << " " << w << "x" << h << " at " << i << "," << j;
          if (shift == 0) {
            ASSERT_EQ(out8[i * 8 + j], want) << "8-bit output, iter " << iter;
          }
        }
    }
  }
}

TEST(CdefKernels, ClampIgnoresMarkers) {
  // Every neighbour 10 above the sample pushes the sum past the largest
  // neighbour; a marker among the taps must not lift that limit.
  std::vector<uint16_t> work(CDEF_BUF_SIZE, 110);
  const int at = CDEF_VBORDER * CDEF_BSTRIDE + CDEF_HBORDER;
  work[at] = 100;
  // Primary taps add 12 * 10 = 120. Strength 7 limits each secondary tap to 7, and without the
  // marker's tap their weights sum to 11, adding 77. The sample becomes 100 + ((8 + 197) >> 4) =
  // 112, so only a clamp at 110 gives the expected value.
  work[at - 2 * CDEF_BSTRIDE - 2] = CDEF_MARKER;  // a second secondary tap of direction 2
  uint16_t out16[16];
  uint8_t out8[16];
  cdef_dsp_portable().filter16[CDEF_4X4](out16, 4, &work[at], 19, 7, 2, 6, 6, 0);
  cdef_dsp_portable().filter8[CDEF_4X4](out8, 4, &work[at], 19, 7, 2, 6, 6, 0);
  EXPECT_EQ(out16[0], 110);
  EXPECT_EQ(out8[0], 110);
  EXPECT_EQ(plain_filtered(&work[at], 19, 7, 2, 6, 6, 0), 110);
}

// ---------------------------------------------------------------- frames

// Noise around a slow ramp, in every plane.
void noisy(filter_frame& f, uint32_t seed) {
  test::rng rng(seed);
  const int maxv = (1 << f.cm->hdr.bit_depth) - 1, s = f.cm->hdr.bit_depth - 8;
  for (int p = 0; p < 3; ++p)
    f.fill(p, [&](int x, int y) {
      return std::clamp(((60 + x / 3 + y / 5) << s) + (rng.range(-12, 12) << s), 0, maxv);
    });
}

// There is one index for each 64x64 filter block: -1 turns the block off, other values choose a
// strength pair from the header.
void set_all_indices(filter_frame& f, int index) {
  for (int i = 0; i < f.cm->sb_rows * f.cm->sb_cols; ++i) f.cm->cdef_index[i] = int8_t(index);
}

TEST(CdefFrame, IndexMinusOneLeavesFrameAlone) {
  filter_frame f(96, 80);
  ASSERT_TRUE(f.ok);
  f.tile({shape_16x16, tsize_16x16, true});
  noisy(f, 1);
  f.cm->hdr.cdef.luma_strength[0] = (6 << 2) | 2;
  f.cm->hdr.cdef.chroma_strength[0] = (6 << 2) | 2;
  set_all_indices(f, -1);
  std::vector<int> before[3];
  for (int p = 0; p < 3; ++p) before[p] = f.plane_copy(p);
  ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 3));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(f.plane_copy(p), before[p]) << "plane " << p;
}

// Which 8x8 luma units of the frame changed.
std::vector<int> changed_units(const filter_frame& f, const std::vector<int>& before) {
  std::vector<int> units;
  const int w = f.plane_w(0);
  for (int u = 0; u < (w / 8) * (f.plane_h(0) / 8); ++u) {
    // Units are numbered row by row, so in a frame 64 wide unit 9 is the one at sample (8, 8).
    const int ux = (u % (w / 8)) * 8, uy = (u / (w / 8)) * 8;
    bool changed = false;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) changed |= f.get(0, ux + x, uy + y) != before[(uy + y) * w + ux + x];
    if (changed) units.push_back(u);
  }
  return units;
}

TEST(CdefFrame, SkippedUnitsOnlyWithPrimaryBitZero) {
  // One 64x64 filter block: one coded 8x8 (unit 9), the rest skipped.
  for (int value : {(4 << 2) | 2, (1 << 2) | 0, (5 << 2) | 2}) {
    filter_frame f(64, 64);
    ASSERT_TRUE(f.ok);
    f.tile({shape_8x8, tsize_8x8, true});
    // The position is in 4-sample cells, so (2, 2) is sample (8, 8), unit 9.
    f.place(2, 2, {shape_8x8, tsize_8x8, false});
    noisy(f, 2);
    f.cm->hdr.cdef.damping = 5;
    f.cm->hdr.cdef.luma_strength[0] = value;
    set_all_indices(f, 0);
    const std::vector<int> before = f.plane_copy(0);
    ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 1));
    const std::vector<int> units = changed_units(f, before);
    if ((value >> 2) & 1) {
      // Asks for more than half of the 64 units rather than all, since filtering may leave a
      // unit's samples as they were.
      EXPECT_GT(units.size(), 32u) << "value " << value << ": skipped units must be filtered";
    } else {
      EXPECT_EQ(units, std::vector<int>{9}) << "value " << value;
    }
  }
}

// A plane with CDEF_MARKER around it, for the written-out filter.
struct padded_plane {
  int w, h, stride;
  std::vector<uint16_t> v;
  // Leaves 3 marker rows above and below and 8 marker columns on each side. The taps of
  // plain_filtered reach 2 samples, so pointers from at() may be used for samples on the plane's
  // edge.
  padded_plane(const std::vector<int>& plane, int w_, int h_) : w(w_), h(h_), stride(w_ + 16) {
    v.assign((size_t)stride * (h + 6), uint16_t(CDEF_MARKER));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) v[(size_t)(y + 3) * stride + x + 8] = uint16_t(plane[(size_t)y * w + x]);
  }
  const uint16_t* at(int x, int y) const { return &v[(size_t)(y + 3) * stride + x + 8]; }
};

TEST(CdefFrame, PlanesFilterAsWritten) {
  // One filter block of coded 8x8 blocks: luma with its strength adjusted
  // by each unit's variance, chroma with the luma direction, the
  // unadjusted strength and one less damping; a plane whose strengths are
  // both 0 stays as it was, and chroma still takes the luma directions.
  struct pcase {
    int ss, luma_value, chroma_value;
  };
  const pcase cases[] = {
      {1, (10 << 2) | 1, (6 << 2) | 3},  // primary 5, secondary 1; primary 3, secondary 4
      {0, (10 << 2) | 1, (6 << 2) | 3},
      {1, 0, (6 << 2) | 3},
      {0, (10 << 2) | 1, 0},
  };
  for (const pcase& pc : cases) {
    const int ss = pc.ss;
    filter_frame f(64, 64, ss, ss);
    ASSERT_TRUE(f.ok);
    f.tile({shape_8x8, tsize_8x8});
    noisy(f, 9);
    frame_header& hd = f.cm->hdr;
    hd.cdef.damping = 5;
    hd.cdef.luma_strength[0] = pc.luma_value;
    hd.cdef.chroma_strength[0] = pc.chroma_value;
    set_all_indices(f, 0);
    std::vector<padded_plane> orig;
    // The copies must be taken before the call, which overwrites the planes; directions, variances
    // and taps are all worked out from unfiltered samples.
    for (int p = 0; p < 3; ++p) orig.emplace_back(f.plane_copy(p), f.plane_w(p), f.plane_h(p));
    ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 3));
    const cdef_strength ls = cdef_decode_strength(pc.luma_value, 8), cs = cdef_decode_strength(pc.chroma_value, 8);
    for (int uy = 0; uy < 8; ++uy)
      for (int ux = 0; ux < 8; ++ux) {
        int var = 0;
        const int dir = plain_direction(orig[0].at(ux * 8, uy * 8), orig[0].stride, &var, 0);
        // Repeats the luma adjustment by hand. For a variance of 128, var >> 6 is 2 and its
        // highest bit is 1, so primary 5 becomes (5 * 5 + 8) >> 4 = 2. A variance of 0 turns the
        // primary filter off.
        int bit = 0;
        while ((var >> 6) >> (bit + 1)) ++bit;
        const int pri = var > 0 ? (ls.primary * (4 + std::min(var >> 6 ? bit : 0, 12)) + 8) >> 4 : 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            const int X = ux * 8 + x, Y = uy * 8 + y;
            ASSERT_EQ(f.get(0, X, Y),
                      plain_filtered(orig[0].at(X, Y), pri, ls.secondary, dir, 5, 5, 0, orig[0].stride))
                << "luma " << X << "," << Y << " value " << pc.luma_value;
          }
        // The chroma area belonging to an 8x8 luma unit is 4x4 when subsampled and 8x8 otherwise,
        // and it uses the direction found for that luma unit.
        const int cw = 8 >> ss;
        for (int p = 1; p < 3; ++p)
          for (int y = 0; y < cw; ++y)
            for (int x = 0; x < cw; ++x) {
              const int X = ux * cw + x, Y = uy * cw + y;
              ASSERT_EQ(f.get(p, X, Y),
                        plain_filtered(orig[p].at(X, Y), cs.primary, cs.secondary, dir, 4, 4, 0, orig[p].stride))
                  << "plane " << p << " " << X << "," << Y << " ss " << ss << " value " << pc.chroma_value;
            }
      }
  }
}

TEST(CdefFrame, UnequalChromaSubsamplingFiltersLumaOnly) {
  filter_frame f(64, 64, 1, 0);  // 4:2:2
  ASSERT_TRUE(f.ok);
  f.tile({shape_16x16, tsize_16x16});
  noisy(f, 3);
  f.cm->hdr.cdef.luma_strength[0] = (8 << 2) | 2;
  f.cm->hdr.cdef.chroma_strength[0] = (8 << 2) | 2;
  set_all_indices(f, 0);
  std::vector<int> before[3];
  for (int p = 0; p < 3; ++p) before[p] = f.plane_copy(p);
  ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 3));
  // Shows that the filter did run, so the unchanged chroma planes mean something.
  EXPECT_NE(f.plane_copy(0), before[0]);
  EXPECT_EQ(f.plane_copy(1), before[1]);
  EXPECT_EQ(f.plane_copy(2), before[2]);
}

// Filtering all filter blocks in one pass must equal filtering each block
// alone on the unfiltered frame: no sample may see a filtered neighbour.
void check_unfiltered_neighbours(int w, int h, int ss, int bd) {
  filter_frame f(w, h, ss, ss, bd);
  ASSERT_TRUE(f.ok);
  f.tile({shape_16x16, tsize_16x16});
  noisy(f, 4);
  frame_header& hd = f.cm->hdr;
  hd.cdef.damping = 4;
  // Two strength sets are in use, and blocks alternate between them through b % 2, so neighbouring
  // blocks are filtered differently.
  hd.cdef.index_bits = 1;
  hd.cdef.luma_strength[0] = (12 << 2) | 3;
  hd.cdef.chroma_strength[0] = (10 << 2) | 2;
  hd.cdef.luma_strength[1] = (1 << 2) | 0;
  hd.cdef.chroma_strength[1] = (6 << 2) | 1;
  const int blocks = f.cm->sb_rows * f.cm->sb_cols;
  std::vector<int> original[3], assembled[3];
  for (int p = 0; p < 3; ++p) original[p] = assembled[p] = f.plane_copy(p);
  auto restore = [&] {
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < f.plane_h(p); ++y)
        for (int x = 0; x < f.plane_w(p); ++x) f.set(p, x, y, original[p][(size_t)y * f.plane_w(p) + x]);
  };
  // Each round starts from the original frame with only block b switched on, and keeps just that
  // block's samples. Pieced together, they show what each block gives when its neighbours are
  // unfiltered.
  for (int b = 0; b < blocks; ++b) {
    restore();
    set_all_indices(f, -1);
    f.cm->cdef_index[b] = int8_t(b % 2);
    ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 3));
    for (int p = 0; p < 3; ++p) {
      const int sx = p ? ss : 0;
      const int x0 = ((b % f.cm->sb_cols) * 64) >> sx, y0 = ((b / f.cm->sb_cols) * 64) >> sx;
      // The last blocks may be cut off by the frame edge: at a width of 200 the fourth column
      // starts at 192 and has 8 luma samples.
      for (int y = y0; y < std::min(y0 + (64 >> sx), f.plane_h(p)); ++y)
        for (int x = x0; x < std::min(x0 + (64 >> sx), f.plane_w(p)); ++x)
          assembled[p][(size_t)y * f.plane_w(p) + x] = f.get(p, x, y);
    }
  }
  // The last round left one block filtered, so the frame is restored before the single pass over
  // all blocks.
  restore();
  for (int b = 0; b < blocks; ++b) f.cm->cdef_index[b] = int8_t(b % 2);
  ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 3));
  for (int p = 0; p < 3; ++p) {
    // Guards against a pass in which both results agree only because nothing was filtered.
    EXPECT_NE(f.plane_copy(p), original[p]) << "plane " << p << " was not filtered";
    EXPECT_EQ(f.plane_copy(p), assembled[p]) << "plane " << p << " " << w << "x" << h << " bd " << bd;
  }
}

TEST(CdefFrame, FilteredSamplesSeeUnfilteredNeighbours) {
  check_unfiltered_neighbours(200, 136, 1, 8);
  check_unfiltered_neighbours(136, 200, 0, 10);
}

TEST(CdefFrame, NothingBeyondThePlaneIsRead) {
  // Two copies that differ only outside the block-info extent (in the
  // border and alignment margin) must filter alike.
  std::vector<int> result[2];
  for (int variant = 0; variant < 2; ++variant) {
    filter_frame f(100, 60, 0, 0);
    ASSERT_TRUE(f.ok);
    f.tile({shape_8x8, tsize_8x8});
    // Both variants use seed 6, so their pictures are identical; only the generator for the
    // surrounding samples depends on the variant.
    noisy(f, 6);
    test::rng rng(variant + 100);
    for (int p = 0; p < 3; ++p)
      for (int y = -8; y < f.plane_h(p) + 8; ++y)
        for (int x = -8; x < f.plane_w(p) + 8; ++x)
          if (x < 0 || y < 0 || x >= f.plane_w(p) || y >= f.plane_h(p)) f.set(p, x, y, rng.range(0, 255));
    f.cm->hdr.cdef.luma_strength[0] = (1 << 2) | 0;
    f.cm->hdr.cdef.chroma_strength[0] = (15 << 2) | 3;
    set_all_indices(f, 0);
    ASSERT_TRUE(cdef_filter_frame(&f.pic.fb, *f.cm, 3));
    for (int p = 0; p < 3; ++p) {
      const std::vector<int> v = f.plane_copy(p);
      // The planes are joined into one vector per variant, so a single comparison covers all
      // three.
      result[variant].insert(result[variant].end(), v.begin(), v.end());
    }
  }
  EXPECT_EQ(result[0], result[1]);
}

}  // namespace
}  // namespace zeb
