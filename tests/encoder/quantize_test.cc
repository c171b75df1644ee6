/*
 * Checks the path from a quantizer index to quantized coefficients: step tables, segment and block
 * index offsets, derived constants, the three quantizers and the weight matrices. The constants
 * have to be derived for a bit depth before a plane or block quantizer is taken from them, and
 * deriving again replaces the tables for another depth. Most expectations are recomputed with
 * plain division or worked by hand, so they do not repeat the multiply-and-shift arithmetic under
 * test. Levels are signed, eob is one past the last nonzero scan position, and matrix weights are
 * in units of 1/32.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/codec_common.h"
#include "common/quant/quant_matrix.h"
#include "common/quant/quant_tables.h"
#include "encoder/quantize.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// The order is relied on: the step table test picks the depth of a row with kDepths[t % 3].
const int kDepths[] = {8, 10, 12};

TEST(StepTables, PassThroughTheListedEntries) {
  const int idx[] = {0, 1, 2, 32, 64, 96, 128, 160, 192, 224, 255};
  const int want[6][11] = {
      {4, 8, 8, 34, 61, 87, 140, 223, 349, 559, 1336},             // DC 8
      {4, 9, 10, 109, 230, 343, 559, 891, 1398, 2236, 5347},       // DC 10
      {4, 12, 18, 405, 904, 1368, 2233, 3565, 5591, 8945, 21387},  // DC 12
      {4, 8, 9, 39, 71, 104, 176, 305, 550, 1007, 1828},           // AC 8
      {4, 9, 11, 122, 267, 409, 700, 1218, 2199, 4028, 7312},      // AC 10
      {4, 13, 19, 456, 1049, 1627, 2798, 4871, 8795, 16110, 29247} // AC 12
  };
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 11; ++i) {
      // Rows 0 to 2 are DC and 3 to 5 are AC, each in depth order. Row 4, for example, gives 4 % 3
      // = 1, so it is AC at 10 bits.
      const int bd = kDepths[t % 3];
      const int got = t < 3 ? dc_step(idx[i], 0, bd) : ac_step(idx[i], 0, bd);
      EXPECT_EQ(got, want[t][i]) << "table " << t << " index " << idx[i];
    }
}

TEST(StepTables, NeverDecreaseAndOnlyTheEightBitDcRepeats) {
  for (int bd : kDepths)
    for (bool dc : {true, false}) {
      for (int q = 1; q < QINDEX_COUNT; ++q) {
        const int prev = dc ? dc_step(q - 1, 0, bd) : ac_step(q - 1, 0, bd);
        const int cur = dc ? dc_step(q, 0, bd) : ac_step(q, 0, bd);
        // At 8 bits the DC step is 8 at both index 1 and index 2, so only a non-decreasing order
        // can be required there. The other five tables must rise strictly.
        if (dc && bd == 8) {
          EXPECT_LE(prev, cur) << q;
        } else {
          EXPECT_LT(prev, cur) << "bd " << bd << (dc ? " dc " : " ac ") << q;
        }
      }
    }
}

// The 8-bit AC table is defined by the differences between its entries.
TEST(StepTables, EightBitAcFollowsItsDifferences) {
  // Each pair is a difference and how many entries in a row it applies to. From 4, one difference
  // of 4 gives 8 at index 1, then 94 differences of 1 give 102 at index 95, and the first
  // difference of 2 gives 104 at index 96.
  const int diffs[][2] = {{4, 1},  {1, 94}, {2, 25}, {3, 17}, {4, 13}, {5, 10}, {6, 9},  {7, 7},  {8, 6},
                          {9, 6},  {10, 5}, {11, 5}, {12, 4}, {13, 4}, {14, 4}, {15, 3}, {16, 3}, {17, 3},
                          {18, 3}, {19, 3}, {20, 2}, {21, 3}, {22, 2}, {23, 2}, {24, 2}, {25, 2}, {26, 2},
                          {27, 2}, {28, 2}, {29, 2}, {30, 2}, {31, 1}, {32, 2}, {33, 1}, {34, 2}, {35, 1}};
  int q = 0, v = 4;
  EXPECT_EQ(ac_step(0, 0, 8), 4);
  for (const auto& d : diffs)
    for (int i = 0; i < d[1]; ++i) {
      v += d[0];
      EXPECT_EQ(ac_step(++q, 0, 8), v) << q;
    }
  // The run lengths have to add up to 255, or part of the table would have gone unchecked.
  EXPECT_EQ(q, 255);
}

TEST(StepTables, LookupClampsTheIndexAndRejectsOtherDepths) {
  // The sum of index and delta is clamped to 0..255 before the lookup: 3 - 10 reads entry 0, and
  // 250 + 20 reads entry 255. A depth without a table gives -1 instead of a step.
  EXPECT_EQ(dc_step(3, -10, 8), 4);
  EXPECT_EQ(ac_step(250, 20, 10), 7312);
  EXPECT_EQ(dc_step(100, 28, 12), dc_step(128, 0, 12));
  EXPECT_EQ(dc_step(10, 0, 9), -1);
  EXPECT_EQ(ac_step(10, 0, 16), -1);
}

TEST(SegmentQindex, FeatureReplacesOrOffsetsTheFrameIndex) {
  segmentation_params seg{};
  EXPECT_EQ(segment_qindex(seg, 2, 100), 100);  // segmentation off
  seg.enabled = 1;
  EXPECT_EQ(segment_qindex(seg, 2, 100), 100);  // no quantizer feature
  // The feature is set for segment 2 only, so segment 0 keeps the plain frame index in the last
  // check below.
  seg.feature_enabled[2][SEG_ALT_Q] = 1;
  struct row {
    uint8_t abs_mode;
    int16_t value;
    int frame_q, want;
  } rows[] = {{0, -30, 100, 70}, {0, 60, 220, 255}, {0, -120, 100, 0}, {1, 40, 100, 40}, {1, 255, 3, 255}};
  for (const row& r : rows) {
    seg.abs_delta = r.abs_mode;
    seg.feature_data[2][SEG_ALT_Q] = r.value;
    EXPECT_EQ(segment_qindex(seg, 2, r.frame_q), r.want) << int(r.abs_mode) << " " << r.value;
  }
  // The superblock delta is clamped before the segment offset applies.
  seg.abs_delta = 0;
  seg.feature_data[2][SEG_ALT_Q] = -10;
  // 250 + 20 is clamped to 255 first, and then -10 gives 245. Clamping only at the end would give
  // 255. With the last argument false the delta of 20 is ignored, leaving 250 - 10 = 240.
  EXPECT_EQ(block_qindex(seg, 2, 250, 20, true), 245);
  EXPECT_EQ(block_qindex(seg, 2, 250, 20, false), 240);
  EXPECT_EQ(block_qindex(seg, 0, 5, -20, true), 0);
}

TEST(Dequantizers, PerQuantizerIndexFromTheFrameHeader) {
  auto cm = std::make_unique<codec_common>();
  cm->hdr.bit_depth = 10;
  cm->hdr.quant.base_q = 128;
  cm->hdr.quant.dc_y_delta = -4;
  cm->hdr.quant.dc_uv_delta = 3;
  cm->hdr.quant.ac_uv_delta = -2;
  cm->hdr.seg.enabled = 1;
  cm->hdr.seg.feature_enabled[1][SEG_ALT_Q] = 1;
  cm->hdr.seg.feature_data[1][SEG_ALT_Q] = 20;
  // The header fields must be filled in before this call, since the tables are built from them.
  // Segment 1 adds 20 to the base of 128, so its blocks read row 148.
  set_dequantizers(cm.get());
  // Blocks look their dequantizers up by their own index (segment and
  // block deltas applied).
  for (int s : {0, 1}) {
    const int q = segment_qindex(cm->hdr.seg, s, 128);
    EXPECT_EQ(q, s == 1 ? 148 : 128);
    // Entry 0 of a row is the DC step and entry 1 the AC step. Luma AC takes no delta, while the
    // other three steps each use their own header delta.
    EXPECT_EQ(cm->y_dequant[q][0], dc_step(q, -4, 10));
    EXPECT_EQ(cm->y_dequant[q][1], ac_step(q, 0, 10));
    EXPECT_EQ(cm->uv_dequant[q][0], dc_step(q, 3, 10));
    EXPECT_EQ(cm->uv_dequant[q][1], ac_step(q, -2, 10));
  }
}

class QuantConstants : public ::testing::Test {
 protected:
  std::unique_ptr<quant_tables> t = std::make_unique<quant_tables>();
};

// Index 0 has a step of 4 at every depth and its own factors. The dead zone and rounding factors
// of the other indices (84 and 48 over 128) would give 3 and 1 here instead of 2. The fast
// multiplier is 65536 / 4 = 16384.
TEST_F(QuantConstants, IndexZeroUsesUnitSteps) {
  for (int bd : kDepths) {
    ASSERT_TRUE(derive_quant_constants(t.get(), bd, 0, 0, 0));
    for (int p = 0; p < 2; ++p)
      for (int lane = 0; lane < QUANT_LANES; ++lane) {
        EXPECT_EQ(t->step_size[p][0][lane], 4);
        EXPECT_EQ(t->dead_zone[p][0][lane], 2);
        EXPECT_EQ(t->zb_round[p][0][lane], 2);
        EXPECT_EQ(t->fast_round[p][0][lane], 2);
        EXPECT_EQ(t->fast_mult[p][0][lane], 16384);
      }
  }
  // An unsupported depth is reported through the return value.
  EXPECT_FALSE(derive_quant_constants(t.get(), 9, 0, 0, 0));
}

TEST_F(QuantConstants, LanesDeltasAndDeadZoneFactor) {
  for (int bd : kDepths) {
    ASSERT_TRUE(derive_quant_constants(t.get(), bd, 5, -3, 7));
    // Starts at 1 because index 0 follows other factors. Lane 0 holds the DC constants, lane 1 the
    // AC ones, and the remaining lanes repeat lane 1.
    for (int q = 1; q < QINDEX_COUNT; ++q) {
      EXPECT_EQ(t->step_size[0][q][0], dc_step(q, 5, bd));
      EXPECT_EQ(t->step_size[0][q][1], ac_step(q, 0, bd));
      EXPECT_EQ(t->step_size[1][q][0], dc_step(q, -3, bd));
      EXPECT_EQ(t->step_size[1][q][1], ac_step(q, 7, bd));
      for (int lane = 2; lane < QUANT_LANES; ++lane) {
        EXPECT_EQ(t->zb_mult[1][q][lane], t->zb_mult[1][q][1]);
        EXPECT_EQ(t->dead_zone[0][q][lane], t->dead_zone[0][q][1]);
      }
      // The factor switches on the index's own DC step, without the delta.
      const int z = dc_step(q, 0, bd) < (148 << (bd - 8)) ? 84 : 80;
      const int s = t->step_size[0][q][1];
      // At 8 bits and index 32 the DC step is 34, below 148, so the factor is 84. With the AC step
      // of 39 the dead zone is (84 * 39 + 64) >> 7 = 26 and the rounding is (48 * 39) >> 7 = 14.
      EXPECT_EQ(t->dead_zone[0][q][1], (z * s + 64) >> 7) << bd << " " << q;
      EXPECT_EQ(t->zb_round[0][q][1], (48 * s) >> 7);
    }
  }
}

// zb_mult and zb_post together divide by the step: within one unit over the
// 16-bit magnitudes, and within 2^-14 beyond them.
TEST_F(QuantConstants, ZeroBinMultiplierDividesByTheStep) {
  for (int bd : kDepths) {
    ASSERT_TRUE(derive_quant_constants(t.get(), bd, 0, 0, 0));
    for (int q = 0; q < QINDEX_COUNT; ++q)
      for (int lane : {0, 1}) {
        const int64_t s = t->step_size[0][q][lane], m = t->zb_mult[0][q][lane], post = t->zb_post[0][q][lane];
        // The magnitude a already includes a flat weight of 32, hence the division by 32 * s.
        // Growing by a quarter samples the range up to 2^26 in few steps, and the added 13 is
        // needed because 1 * 5 / 4 would stay at 1. The products need 64 bits.
        for (int64_t a = 1; a < (int64_t(32) << 21); a = a * 5 / 4 + 13) {
          const int64_t got = (post * (a + ((a * m) >> 16))) >> 21, exact = a / (32 * s);
          const int64_t bound = a < (int64_t(32) << 15) ? 1 : exact / 16384 + 1;
          ASSERT_LE(std::abs(got - exact), bound) << bd << " q " << q << " a " << a;
        }
      }
  }
}

// Default 4x4 scan.
const int16_t kScan4x4[16] = {0, 4, 1, 5, 8, 2, 12, 9, 3, 6, 13, 10, 7, 14, 11, 15};

// Identity scan, for tests where the visiting order does not matter. Coefficient i is then also
// scan position i.
std::vector<int16_t> raster_scan(int n) {
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i);
  return s;
}

class Quantizers : public ::testing::Test {
 protected:
  // Each test starts with 8-bit constants and no deltas. A test for another depth derives them
  // again and must do so before it calls plane_quantizer_of.
  void SetUp() override { ASSERT_TRUE(derive_quant_constants(t.get(), 8, 0, 0, 0)); }
  std::unique_ptr<quant_tables> t = std::make_unique<quant_tables>();
  struct out {
    int32_t q[1024], dq[1024];
    uint16_t eob;
  };
  // Both outputs are filled with 7 first, so a position the quantizer fails to clear shows up as a
  // wrong value instead of passing as zero. The arrays hold 1024 entries, which is the limit for
  // n.
  out run(quantize_fn f, const int32_t* c, int n, const plane_quantizer& pq, const int16_t* scan,
          const quant_options& o) {
    out r;
    std::fill(r.q, r.q + 1024, 7);
    std::fill(r.dq, r.dq + 1024, 7);
    f(c, n, pq, r.q, r.dq, &r.eob, scan, o);
    return r;
  }
};

// Index 32 at 8 bits: DC step 34, AC step 39. Worked by hand from the
// constants (fast: round 17/19, mult 1927/1680; zero bin: 22/26, round 12/14).
TEST_F(Quantizers, HandWorkedFourByFour) {
  int32_t c[16] = {};
  c[0] = 100, c[4] = -60, c[1] = 25, c[5] = 21;  // scan positions 0..3
  const plane_quantizer pq = plane_quantizer_of(*t, 0, 32);
  const quant_options o{0, 8, nullptr, nullptr};
  // Fast path: (100 + 17) * 1927 >> 16 = 3 and (60 + 19) * 1680 >> 16 = 2, with the sign put back
  // afterwards. Even 21 reaches level 1, as (21 + 19) * 1680 = 67200 is just above 65536.
  // Dequantizing multiplies by the step: 3 * 34 = 102 and 2 * 39 = 78.
  const out f = run(quantize_fast, c, 16, pq, kScan4x4, o);
  EXPECT_EQ(f.eob, 4);
  EXPECT_EQ(std::vector<int32_t>({f.q[0], f.q[4], f.q[1], f.q[5]}), std::vector<int32_t>({3, -2, 1, 1}));
  EXPECT_EQ(std::vector<int32_t>({f.dq[0], f.dq[4], f.dq[1], f.dq[5]}), std::vector<int32_t>({102, -78, 39, 39}));
  // 25 and 21 pass the fast path's half-step threshold but lie inside the
  // zero bin (26): the pre-scan trims them and the eob ends after -60.
  const out z = run(quantize_dead_zone, c, 16, pq, kScan4x4, o);
  EXPECT_EQ(z.eob, 2);
  EXPECT_EQ(std::vector<int32_t>({z.q[0], z.q[4], z.q[1], z.q[5]}), std::vector<int32_t>({3, -1, 0, 0}));
  EXPECT_EQ(std::vector<int32_t>({z.dq[0], z.dq[4], z.dq[1], z.dq[5]}), std::vector<int32_t>({102, -39, 0, 0}));
  for (int i = 0; i < 16; ++i)
    if (i != 0 && i != 4 && i != 1 && i != 5) {
      ASSERT_TRUE(f.q[i] == 0 && f.dq[i] == 0 && z.q[i] == 0 && z.dq[i] == 0) << i;
    }
  const out d = run(quantize_dc_only, c, 16, pq, kScan4x4, o);  // (100 + 12) * 32 * 1927 >> 21
  EXPECT_EQ(d.eob, 1);
  EXPECT_EQ(d.q[0], 3);
  EXPECT_EQ(d.dq[0], 102);
  EXPECT_EQ(d.q[4], 0);
}

TEST_F(Quantizers, ZeroBinEdgeDoesNotExtendTheEob) {
  const plane_quantizer pq = plane_quantizer_of(*t, 0, 32);
  const quant_options o{0, 8, nullptr, nullptr};
  int32_t c[16] = {};
  // The DC coefficient survives at scan position 0, so an eob of 1 means that the last coefficient
  // was ignored.
  c[0] = 100;
  for (int v : {25, -25}) {  // just inside the AC zero bin of 26
    c[15] = v;
    const out z = run(quantize_dead_zone, c, 16, pq, kScan4x4, o);
    EXPECT_EQ(z.eob, 1) << v;
    EXPECT_EQ(z.q[15], 0);
  }
  // Coefficient 15 is also last in the scan, so keeping it moves the eob to 16. Its level is (26 +
  // 14) / 39 = 1 with the sign restored.
  c[15] = -26;  // on the edge: quantized
  const out z = run(quantize_dead_zone, c, 16, pq, kScan4x4, o);
  EXPECT_EQ(z.eob, 16);
  EXPECT_EQ(z.q[15], -1);
  std::fill(c, c + 16, 0);
  const out empty = run(quantize_dead_zone, c, 16, pq, kScan4x4, o);
  EXPECT_EQ(empty.eob, 0);
}

TEST_F(Quantizers, IndexZeroReconstructsMultiplesOfFour) {
  test::rng rng(2);
  for (int bd : kDepths) {
    ASSERT_TRUE(derive_quant_constants(t.get(), bd, 0, 0, 0));
    const plane_quantizer pq = plane_quantizer_of(*t, 1, 0);
    for (int s : {tsize_4x4, tsize_16x16, tsize_32x32, tsize_16x32}) {
      const int n = tsize_coeffs[s];
      const std::vector<int16_t> scan = raster_scan(n);
      const quant_options o{dequant_shift(static_cast<transform_size>(s)), bd, nullptr, nullptr};
      std::vector<int32_t> c(n);
      // Multiples of 4 are whole numbers of steps at index 0, so nothing may be lost. In the sizes
      // with an extra shift the step is effectively 2: a coefficient of 12 becomes level 6, and 6
      // * 4 / 2 = 12 again. The largest magnitude, 16000, stays clear of the 16-bit clamp at 8
      // bits.
      for (auto& v : c) v = 4 * rng.range(-4000, 4000);
      for (quantize_fn f : {quantize_fast, quantize_dead_zone, quantize_dc_only}) {
        const out r = run(f, c.data(), n, pq, scan.data(), o);
        // The DC-only quantizer codes just the first coefficient, so the others cannot be compared
        // with the input.
        const int checked = f == quantize_dc_only ? 1 : n;
        for (int i = 0; i < checked; ++i) ASSERT_EQ(r.dq[i], c[i]) << bd << " size " << s << " at " << i;
      }
    }
  }
}

TEST_F(Quantizers, ExtraShiftHalvesTheStepAndTruncatesTowardZero) {
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const bool big = s == tsize_32x32 || s == tsize_16x32 || s == tsize_32x16;
    EXPECT_EQ(dequant_shift(static_cast<transform_size>(s)), big ? 1 : 0) << s;
  }
  // Index 2: AC step 9. A coefficient of -14 quantizes to -3 at half the
  // step; -3 * 9 / 2 = -13.5 dequantizes to -13, not -14.
  const plane_quantizer pq = plane_quantizer_of(*t, 0, 2);
  ASSERT_EQ(pq.step_size[1], 9);
  const std::vector<int16_t> scan = raster_scan(1024);
  std::vector<int32_t> c(1024, 0);
  c[1] = -14, c[2] = 14;
  const quant_options half{1, 8, nullptr, nullptr};
  for (quantize_fn f : {quantize_fast, quantize_dead_zone}) {
    // The level is 14 / 4.5 rounded down to 3. The halving has to be done on the magnitude,
    // because shifting -27 right by one would give -14, and 14 and -14 would no longer be
    // symmetric.
    const out r = run(f, c.data(), 1024, pq, scan.data(), half);
    EXPECT_EQ(r.q[1], -3);
    EXPECT_EQ(r.dq[1], -13);
    EXPECT_EQ(r.dq[2], 13);
    // At the full step the same coefficient is a single step.
    const out full = run(f, c.data(), 1024, pq, scan.data(), quant_options{0, 8, nullptr, nullptr});
    // In the fast path (14 + 4) / 9 is exactly 2, but the multiplier 65536 / 9 is rounded down to
    // 7281, and 18 * 7281 = 131058 falls just short of 2 * 65536. The level is therefore 1.
    EXPECT_EQ(full.q[1], -1);
    EXPECT_EQ(full.dq[1], -9);
  }
}

TEST_F(Quantizers, RoundedMagnitudesAreClamped) {
  const std::vector<int16_t> scan = raster_scan(16);
  const quant_options o8{0, 8, nullptr, nullptr};
  const plane_quantizer pq = plane_quantizer_of(*t, 0, 10);
  for (quantize_fn f : {quantize_fast, quantize_dead_zone, quantize_dc_only}) {
    // Values past the 16-bit range have to give the same levels as values at its limit, for both
    // signs. The check against 1000 further down rules out that both runs merely returned zero.
    int32_t at_limit[16] = {32767, -32767}, huge[16] = {1000000, -40000};
    const out a = run(f, at_limit, 16, pq, scan.data(), o8), b = run(f, huge, 16, pq, scan.data(), o8);
    EXPECT_EQ(a.q[0], b.q[0]);
    EXPECT_EQ(a.q[1], b.q[1]);
    EXPECT_GT(a.q[0], 1000);
  }
  // At 12 bits the coefficients exceed 16 bits and keep their level: at
  // the coarsest index the zero-bin quantizer gives (c + round) / step.
  ASSERT_TRUE(derive_quant_constants(t.get(), 12, 0, 0, 0));
  const plane_quantizer p12 = plane_quantizer_of(*t, 0, 255);
  const quant_options o12{0, 12, nullptr, nullptr};
  int32_t c[16] = {};
  c[1] = -500000;
  const out z = run(quantize_dead_zone, c, 16, p12, scan.data(), o12);
  // The rounding is (48 * 29247) >> 7 = 10967, so the level is 510967 / 29247 = 17. Had the
  // magnitude been clamped to 32767, the level would be 1.
  EXPECT_EQ(z.q[1], -(500000 + p12.zb_round[1]) / p12.step_size[1]);
  EXPECT_EQ(z.q[1], -17);
}

TEST_F(Quantizers, FlatMatricesMatchTheFlatPathBitForBit) {
  test::rng rng(6);
  // A weight of 32 stands for 1.0, so passing this matrix both ways must change nothing, rounding
  // included. It has 1024 entries to cover the largest size used.
  const std::vector<uint16_t> flat(1024, 32);
  block_quantizer level15;
  set_block_quantizer(&level15, *t, 0, 120, QM_FLAT_LEVEL, false);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    // The flat level is represented by null pointers, which select the path without weights.
    EXPECT_EQ(level15.qm[s], nullptr);
    EXPECT_EQ(level15.inverse_qm[s], nullptr);
  }
  for (int s : {tsize_4x4, tsize_8x16, tsize_32x32}) {
    const int n = tsize_coeffs[s];
    const std::vector<int16_t> scan = raster_scan(n);
    std::vector<int32_t> c(n);
    for (auto& v : c) v = rng.range(-3000, 3000);
    const int es = dequant_shift(static_cast<transform_size>(s));
    const plane_quantizer pq = plane_quantizer_of(*t, 0, 120);
    for (quantize_fn f : {quantize_fast, quantize_dead_zone, quantize_dc_only}) {
      const out a = run(f, c.data(), n, pq, scan.data(), quant_options{es, 8, nullptr, nullptr});
      const out b = run(f, c.data(), n, pq, scan.data(), quant_options{es, 8, flat.data(), flat.data()});
      EXPECT_EQ(a.eob, b.eob);
      EXPECT_TRUE(std::equal(a.q, a.q + n, b.q) && std::equal(a.dq, a.dq + n, b.dq)) << s;
    }
  }
}

TEST_F(Quantizers, MatricesWeightTheStepPerCoefficient) {
  block_quantizer bq;
  set_block_quantizer(&bq, *t, 0, 100, 0, false);
  const quant_options o = quant_options_of(bq, tsize_4x4, vadst_hdct, 8);
  ASSERT_NE(o.qm, nullptr);
  // The matrix depends on the transform type as well as the level: the same block quantizer yields
  // weights for one type and none for the other.
  EXPECT_EQ(quant_options_of(bq, tsize_4x4, vidt_hdct, 8).qm, nullptr);  // identity types stay flat
  const int ac = bq.q.step_size[1];
  int32_t c[16] = {};
  c[15] = 20 * ac;  // highest frequency: weight 5/32, dequantizer 200/32
  const out r = run(quantize_fast, c, 16, bq.q, kScan4x4, o);
  // The AC step at index 100 is 112, so the coefficient is 2240 and the weighted level is (2296 *
  // 5 * 585) >> 21 = 3, against 20 with flat weights. The weighted dequantizer is (200 * 112 + 16)
  // >> 5 = 700, which gives 2100. The shift is 21 because the weight adds 5 bits to the usual 16.
  EXPECT_EQ(r.q[15], ((20 * ac + ac / 2) * 5 * bq.q.fast_mult[1]) >> 21);
  EXPECT_EQ(r.dq[15], r.q[15] * ((200 * ac + 16) >> 5));
}

TEST_F(Quantizers, SkipBlockGivesEobZero) {
  test::rng rng(12);
  block_quantizer bq;
  set_block_quantizer(&bq, *t, 1, 60, QM_FLAT_LEVEL, true);
  std::vector<int32_t> c(256), q(256, 5), dq(256, 5);
  for (auto& v : c) v = rng.range(-30000, 30000);
  const std::vector<int16_t> scan = raster_scan(256);
  for (quant_mode m : {QUANT_FAST, QUANT_DEAD_ZONE, QUANT_DC_ONLY}) {
    uint16_t eob = 0;
    // The first call leaves nonzero levels in the shared outputs. The second call therefore has to
    // write zeros itself, not just set the eob.
    bq.skip_block = 0;
    quantize_block(m, bq, tsize_16x16, vdct_hdct, 8, c.data(), q.data(), dq.data(), &eob, scan.data());
    EXPECT_GT(eob, 0);  // the same block quantizes to something without the feature
    bq.skip_block = 1;
    quantize_block(m, bq, tsize_16x16, vdct_hdct, 8, c.data(), q.data(), dq.data(), &eob, scan.data());
    EXPECT_EQ(eob, 0);
    EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](int32_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(dq.begin(), dq.end(), [](int32_t v) { return v == 0; }));
  }
}

TEST(QuantMatrix, QuotedRowsOfTheSteepestLevel) {
  const uint16_t* qm = quant_weights(0, 0, tsize_4x4);
  const uint16_t* iqm = dequant_weights(0, 0, tsize_4x4);
  ASSERT_TRUE(qm && iqm);
  EXPECT_EQ(std::vector<int>(qm, qm + 4), std::vector<int>({32, 24, 14, 11}));
  EXPECT_EQ(std::vector<int>(iqm, iqm + 4), std::vector<int>({32, 43, 73, 97}));
  EXPECT_EQ(iqm[15], 200);
  EXPECT_EQ(quant_weights(QM_FLAT_LEVEL, 0, tsize_4x4), nullptr);
  EXPECT_EQ(dequant_weights(QM_FLAT_LEVEL, 1, tsize_8x8), nullptr);
  // The 32x8 matrix is the last one stored for a plane, so its end must coincide with the end of
  // the plane's entries.
  EXPECT_EQ(qm_offset_of(tsize_32x8) + tsize_coeffs[tsize_32x8], QM_PLANE_ENTRIES);
}

// Every level, plane type and size: DC weight 1, weights that grow with
// frequency (shrink in qm), qm the rounded reciprocal of inverse qm, each
// level flatter than the one before, level 14 within 31..33.
TEST(QuantMatrix, WeightsFollowFrequencyAndFlattenWithLevel) {
  for (int p = 0; p < 2; ++p)
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      const transform_size size = static_cast<transform_size>(s);
      const int w = tsize_width[s], h = tsize_height[s];
      for (int l = 0; l < QM_FLAT_LEVEL; ++l) {
        const uint16_t* qm = quant_weights(l, p, size);
        const uint16_t* iqm = dequant_weights(l, p, size);
        ASSERT_EQ(qm[0], 32);
        ASSERT_EQ(iqm[0], 32);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) {
            const int i = r * w + c;
            // Matrices are stored row by row, so i - 1 is the left neighbour and i - w the one
            // above. The first column and row have no such neighbour and pass without a
            // comparison.
            const bool rising_c = c == 0 || (iqm[i] >= iqm[i - 1] && qm[i] <= qm[i - 1]);
            const bool rising_r = r == 0 || (iqm[i] >= iqm[i - w] && qm[i] <= qm[i - w]);
            ASSERT_TRUE(rising_c && rising_r) << l << " " << s << " " << i;
            // The two weights multiply to about 32 * 32 = 1024. As qm is rounded to an integer,
            // the product may be off by half of iqm: 5 * 200 = 1000 misses by 24, within the 100
            // allowed.
            ASSERT_LE(std::abs(qm[i] * iqm[i] - 1024), iqm[i] / 2) << l << " " << s << " " << i;
            // Level 0 has no steeper level to compare with, and the short circuit keeps l - 1 from
            // becoming negative.
            ASSERT_TRUE(l == 0 || iqm[i] <= dequant_weights(l - 1, p, size)[i]) << l << " " << s << " " << i;
            ASSERT_TRUE(l != 14 || (qm[i] >= 31 && qm[i] <= 33 && iqm[i] >= 31 && iqm[i] <= 33)) << s << " " << i;
          }
      }
    }
}

TEST(QuantMatrix, LevelOfASegment) {
  // Either a true first argument or a false second one forces the flat level, whatever the range
  // and index are.
  EXPECT_EQ(qm_level_of(true, true, 0, 15, 100), QM_FLAT_LEVEL);
  EXPECT_EQ(qm_level_of(false, false, 0, 15, 100), QM_FLAT_LEVEL);
  EXPECT_EQ(qm_level_of(false, true, 0, 15, 0), 0);
  // The results agree with first + q * (last - first + 1) / 256, rounded down: 128 * 16 / 256 = 8,
  // and 4 + 255 * 6 / 256 = 9. The top index reaches the last level without passing it, and a
  // range of one level gives that level for every index.
  EXPECT_EQ(qm_level_of(false, true, 0, 15, 128), 8);
  EXPECT_EQ(qm_level_of(false, true, 4, 9, 255), 9);
  for (int q = 0; q < QINDEX_COUNT; ++q) ASSERT_EQ(qm_level_of(false, true, 6, 6, q), 6);
}

}  // namespace
}  // namespace zeb
