// Rate multiplier, mode thresholds and their adaptation, the rate and
// distortion models, the dist-8x8 metrics, transform-kind pruning and the
// speed-feature table.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "common/quant/quant_tables.h"
#include "encoder/encoder.h"
#include "encoder/search/rd_model.h"
#include "encoder/search/speed_features.h"
#include "support/encoder_fakes.h"

namespace zeb {
namespace {

TEST(RdMultiplier, FromTheDcStepAndNeverBelowOne) {
  // q = 4 at index 0 in 8 bits: 4 * 4 * 88 / 24 = 58.
  EXPECT_EQ(multiplier_from_dc_step(dc_step(0, 0, 8), 8), 58);
  // 10 and 12 bits round the 8-bit scale back down.
  for (int bd : {8, 10, 12}) {
    EXPECT_GE(multiplier_from_dc_step(dc_step(0, 0, bd), bd), 1) << bd;
    EXPECT_GE(multiplier_from_dc_step(1, bd), 1) << bd;
  }
  const int q10 = dc_step(100, 0, 10);
  EXPECT_EQ(multiplier_from_dc_step(q10, 10), (int)((((int64_t)q10 * q10 * 88 / 24) + 8) >> 4));
  // Rising with the quantizer.
  int last = 0;
  for (int q = 0; q < 256; q += 15) {
    const int m = multiplier_from_dc_step(dc_step(q, 0, 8), 8);
    EXPECT_GE(m, last);
    last = m;
  }
}

TEST(RdMultiplier, IntraPenaltyByDepth) {
  const int q8 = dc_step(60, 0, 8), q10 = dc_step(60, 0, 10), q12 = dc_step(60, 0, 12);
  EXPECT_EQ(intra_rate_penalty(60, 0, 8), q8 * 20);
  EXPECT_EQ(intra_rate_penalty(60, 0, 10), q10 * 5);
  EXPECT_EQ(intra_rate_penalty(60, 0, 12), (5 * q12 + 2) >> 2);
}

TEST(ModeOrder, TableLayout) {
  EXPECT_EQ(candidate_order[0].mode, inter_nearest);
  EXPECT_EQ(candidate_order[0].ref0, ref_last);
  EXPECT_EQ(candidate_order[6].ref0, ref_golden);
  EXPECT_EQ(candidate_order[7].mode, intra_dc);
  EXPECT_EQ(candidate_order[22].mode, inter_global);
  EXPECT_EQ(candidate_order[27].ref0, ref_golden);  // global: ..., alt2, golden, alt
  EXPECT_EQ(candidate_order[29].mode, comp_nearest_nearest);
  EXPECT_EQ(candidate_order[44].ref0, ref_bwd);
  EXPECT_EQ(candidate_order[44].ref1, ref_alt);
  EXPECT_EQ(candidate_order[45].mode, intra_paeth);
  EXPECT_EQ(candidate_order[48].mode, intra_smooth_h);
  EXPECT_EQ(candidate_order[49].mode, comp_near_near);
  EXPECT_EQ(candidate_order[55].mode, comp_global_global);
  EXPECT_EQ(candidate_order[160].mode, comp_global_global);
  EXPECT_EQ(candidate_order[160].ref0, ref_bwd);
  EXPECT_EQ(candidate_order[161].mode, intra_h);
  EXPECT_EQ(candidate_order[168].mode, intra_d45);
  EXPECT_EQ(candidate_order[169].mode, inter_global);
  EXPECT_EQ(candidate_order[169].ref1, ref_intra);
  EXPECT_EQ(candidate_order[196].mode, inter_new);
  EXPECT_EQ(candidate_order[196].ref0, ref_alt);
}

TEST(Thresholds, ScaleAddends) {
  int scale[MODE_ORDER_ENTRIES];
  fill_threshold_scale(scale, true, true);
  EXPECT_EQ(scale[0], 301);   // nearest, adaptive thresholds on
  EXPECT_EQ(scale[7], 1001);  // intra_dc
  EXPECT_EQ(scale[12], 1000);  // inter_new with alt2: the addend alone
  EXPECT_EQ(scale[8], 1001);
  EXPECT_EQ(scale[26], 2000);  // inter_global with alt2
  EXPECT_EQ(scale[46], 1);     // intra_smooth
  EXPECT_EQ(scale[161], 2001);  // intra_h
  EXPECT_EQ(scale[163], 2501);  // intra_d135
  EXPECT_EQ(scale[169], 1501);  // inter-intra global
  EXPECT_EQ(scale[172], 2001);  // inter-intra new
  fill_threshold_scale(scale, false, false);
  EXPECT_EQ(scale[0], 0);
  EXPECT_EQ(scale[7], 1000);
}

TEST(Thresholds, OverflowGivesIntMaxAndIsNeverTried) {
  int scale[MODE_ORDER_ENTRIES];
  fill_threshold_scale(scale, false, true);
  scale[7] = INT_MAX / 2;  // overflows f * b * scale
  static int thr[SHAPE_COUNT][MODE_ORDER_ENTRIES];
  fill_rd_thresholds(thr, scale, dc_step(200, 0, 8), 8);
  EXPECT_EQ(thr[shape_64x64][7], INT_MAX);
  EXPECT_FALSE(threshold_allows(INT64_MAX, thr[shape_64x64][7], THRESHOLD_FACTOR_START));
  // A low quantizer gives the factor 8: 8 * 2 * 1001 / 4 for 4x4.
  fill_rd_thresholds(thr, scale, dc_step(0, 0, 8), 8);
  EXPECT_EQ(thr[shape_4x4][0], 8 * 2 * scale[0] / 4);
  EXPECT_EQ(thr[shape_64x64][8], 8 * 32 * scale[8] / 4);
  // At the starting factor a budget equal to the threshold is enough.
  EXPECT_TRUE(threshold_allows(thr[shape_4x4][8], thr[shape_4x4][8], THRESHOLD_FACTOR_START));
  EXPECT_FALSE(threshold_allows(thr[shape_4x4][8] - 1, thr[shape_4x4][8], THRESHOLD_FACTOR_START));
}

TEST(Thresholds, AdaptationByStrength) {
  static int f[SHAPE_COUNT][MODE_ORDER_ENTRIES];
  for (auto& row : f)
    for (int& v : row) v = THRESHOLD_FACTOR_START;
  adapt_thresholds(f, 0, shape_16x16, 5, shape_64x64);
  for (auto& row : f)
    for (int v : row) ASSERT_EQ(v, THRESHOLD_FACTOR_START);  // strength 0 changes nothing
  adapt_thresholds(f, 1, shape_16x16, 5, shape_64x64);
  // Sizes 16x8 .. 32x16 (shape - 1 .. shape + 2) adapt, the others not.
  for (int s = shape_16x8; s <= shape_32x16; ++s) {
    EXPECT_EQ(f[s][5], 32 - 2) << s;
    EXPECT_EQ(f[s][6], 33) << s;
  }
  EXPECT_EQ(f[shape_8x16][6], 32);
  EXPECT_EQ(f[shape_32x32][6], 32);
  // Others grow to at most strength * 64.
  for (int k = 0; k < 100; ++k) adapt_thresholds(f, 1, shape_16x16, 5, shape_64x64);
  EXPECT_EQ(f[shape_16x16][6], 64);
  EXPECT_EQ(f[shape_16x16][5], 15);  // fact - fact / 16 stops at 15
  // The largest size bounds the range.
  adapt_thresholds(f, 2, shape_32x32, 0, shape_32x32);
  EXPECT_EQ(f[shape_32x16][1], 65);
  EXPECT_EQ(f[shape_32x64][1], 32);
  // The last entries adapt like the first, the best one among them too.
  const int last = MODE_ORDER_ENTRIES - 1;
  const int before = f[shape_32x32][last], neighbour = f[shape_32x32][last - 1];
  adapt_thresholds(f, 2, shape_32x32, last, shape_32x32);
  EXPECT_EQ(f[shape_32x32][last], before - (before >> 4));
  EXPECT_EQ(f[shape_32x32][last - 1], neighbour + 1);
}

TEST(Model, BaseTableAndZeroError) {
  EXPECT_EQ(model_base(0), 0);
  EXPECT_EQ(model_base(7), 28);
  EXPECT_EQ(model_base(8), 32);
  EXPECT_EQ(model_base(9), 40);
  EXPECT_EQ(model_base(103), 245728);
  const model_result z = model_laplacian(0, 8, 40);
  EXPECT_EQ(z.rate, 0);
  EXPECT_EQ(z.dist, 0);
}

TEST(Model, LaplacianRateFallsWithTheStep) {
  int64_t last_rate = INT64_MAX, last_dist = -1;
  for (int q = 4; q < 1000; q = q * 3 / 2) {
    const model_result m = model_laplacian(64 * 64 * 100, 12, q);
    EXPECT_LE(m.rate, last_rate) << q;
    EXPECT_GE(m.dist, last_dist) << q;
    EXPECT_LE(m.dist, (int64_t)64 * 64 * 100 * 16) << q;  // never more than dropping everything
    last_rate = m.rate;
    last_dist = m.dist;
  }
  // Either side of the first change of table octave (x = 31, 32): the
  // index and its interpolation weight come from the exponent of e.
  EXPECT_EQ(model_laplacian(33, 0, 1).rate, 2289);  // i = 7, w = 768
  EXPECT_EQ(model_laplacian(32, 0, 1).rate, 2277);  // i = 8, w = 0
  // Huge step relative to the error: nothing is coded, all error stays.
  const model_result m = model_laplacian(16, 4, 1000);
  EXPECT_EQ(m.rate, 0);
  EXPECT_EQ(m.dist, 16 * 16);
}

TEST(Model, SimpleModelCoarseQuantizerCostsNoRate) {
  EXPECT_EQ(model_simple(100000, 120 << 3).rate, 0);
  EXPECT_EQ(model_simple(100000, 200 << 3).rate, 0);
  const model_result m = model_simple(1000, 100 << 3);
  EXPECT_EQ(m.rate, ((280 - 100) * 1000) >> 7);
  EXPECT_EQ(m.dist, ((1000 * 100) >> 8) * 16);
}

TEST(Metrics, PsnrIsSquaredErrorAndEqualBlocksCostNothing) {
  std::vector<uint16_t> a(16 * 16), b(16 * 16);
  for (int i = 0; i < 256; ++i) {
    a[i] = (uint16_t)(i * 7 % 251 + 2);
    b[i] = (uint16_t)(a[i] + (i % 3) - 1);
  }
  int64_t sq = 0;
  for (int i = 0; i < 256; ++i) sq += (int64_t)(a[i] - b[i]) * (a[i] - b[i]);
  EXPECT_EQ(metric_distortion(a.data(), 16, b.data(), 16, 16, 16, 8, TUNE_PSNR, 100), sq);
  for (int tune : {TUNE_CDEF_DIST, TUNE_DAALA_DIST}) {
    EXPECT_EQ(metric_distortion(a.data(), 16, a.data(), 16, 16, 16, 8, tune, 100), 0) << tune;
    EXPECT_GT(metric_distortion(a.data(), 16, b.data(), 16, 16, 16, 8, tune, 100), 0) << tune;
  }
  // 10-bit values four times larger measure like the 8-bit ones.
  std::vector<uint16_t> a10(256), b10(256);
  for (int i = 0; i < 256; ++i) {
    a10[i] = (uint16_t)(a[i] * 4);
    b10[i] = (uint16_t)(b[i] * 4);
  }
  EXPECT_EQ(metric_distortion(a10.data(), 16, b10.data(), 16, 16, 16, 10, TUNE_PSNR, 100), sq);
}

TEST(Pruning, ErrorBandsPickTheFlippedOrPlainAdst) {
  constexpr int n = 16;
  std::vector<uint16_t> src(n * n, 100), pred(n * n, 100);
  std::vector<int16_t> res(n * n, 0);
  // Error in the bottom rows only: a vertical flipped ADST cannot fit it.
  for (int c = 0; c < n; ++c) src[(n - 1) * n + c] = 140;
  int mask = prune_tx_kinds(1, res.data(), n, src.data(), n, pred.data(), n, n, n);
  EXPECT_TRUE(mask & (1 << 2));
  EXPECT_FALSE(mask & (1 << 1));
  // Error in the top rows: the plain ADST goes.
  std::fill(src.begin(), src.end(), 100);
  for (int c = 0; c < n; ++c) src[c] = 140;
  mask = prune_tx_kinds(1, res.data(), n, src.data(), n, pred.data(), n, n, n);
  EXPECT_TRUE(mask & (1 << 1));
  EXPECT_FALSE(mask & (1 << 2));
  // Method 2: a smooth vertical residual prunes the vertical identity.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) res[r * n + c] = (int16_t)(r * 4 + (c & 1));
  mask = prune_tx_kinds(2, res.data(), n, src.data(), n, pred.data(), n, n, n);
  EXPECT_TRUE(mask & (1 << 3));
  EXPECT_EQ(prune_tx_kinds(0, res.data(), n, src.data(), n, pred.data(), n, n, n), 0);
}

// ---- speed features ----

struct speed_case {
  int speed;
  int width, height;
  int64_t breakout_dist;
  int breakout_rate;
  int lowest_min;
  bool tx_domain, simple_model;
  uint16_t mask_32;  // intra luma mode mask for 32x32 transforms
  uint16_t mask_8;
  int tx_search;     // on key frames
};

class SpeedTable : public ::testing::TestWithParam<speed_case> {};

TEST_P(SpeedTable, FrameSettings) {
  const speed_case& c = GetParam();
  test::test_compressor t(64, 64);
  compressor* cpi = t.cpi;
  cpi->oxcf.speed = c.speed;
  cpi->common.hdr.width = c.width;
  cpi->common.hdr.height = c.height;
  cpi->frame_is_key = 1;
  apply_speed_settings(cpi);
  apply_size_speed_settings(cpi);
  const speed_features& sf = cpi->sf;
  EXPECT_EQ(sf.partition_breakout_dist, c.breakout_dist);
  EXPECT_EQ(sf.partition_breakout_rate, c.breakout_rate);
  EXPECT_EQ(sf.lowest_auto_min_partition, c.lowest_min);
  EXPECT_EQ(sf.transform_domain_distortion != 0, c.tx_domain);
  EXPECT_EQ(sf.simple_model_rd != 0, c.simple_model);
  EXPECT_EQ(sf.intra_y_mode_mask[2], c.mask_32);
  EXPECT_EQ(sf.intra_uv_mode_mask[2], c.mask_32);
  EXPECT_EQ(sf.intra_y_mode_mask[0], c.mask_8);
  EXPECT_EQ(sf.tx_size_search, c.tx_search);
  // Key frames are boosted: no square-only partitions before speed 5.
  EXPECT_EQ(sf.square_only != 0, c.speed >= 5);
}

INSTANTIATE_TEST_SUITE_P(
    BySpeedAndSize, SpeedTable,
    ::testing::Values(
        speed_case{0, 352, 288, 0, 0, 3, false, false, INTRA_ALL_MODES, INTRA_ALL_MODES, TX_SEARCH_FULL_RD},
        speed_case{1, 352, 288, 1 << 21, 0, 3, false, false, INTRA_ALL_MODES, INTRA_ALL_MODES, TX_SEARCH_FULL_RD},
        speed_case{1, 1280, 720, 1 << 23, 0, 3, false, false, INTRA_ALL_MODES, INTRA_ALL_MODES,
                   TX_SEARCH_FULL_RD},
        speed_case{2, 352, 288, 1 << 22, 100, 3, true, false, INTRA_DC_H_V, INTRA_ALL_MODES, TX_SEARCH_FULL_RD},
        speed_case{2, 1280, 720, 1 << 24, 120, 6, true, false, INTRA_DC_H_V, INTRA_ALL_MODES,
                   TX_SEARCH_FULL_RD},
        speed_case{3, 1920, 1080, 1 << 25, 200, 9, true, false, INTRA_DC_H_V, INTRA_ALL_MODES,
                   TX_SEARCH_FULL_RD},
        speed_case{4, 352, 288, 1 << 24, 120, 3, true, false, INTRA_DC_ONLY, INTRA_ALL_MODES, TX_SEARCH_FULL_RD},
        speed_case{5, 352, 288, 1 << 24, 120, 3, true, false, INTRA_DC_ONLY, INTRA_ALL_MODES, TX_SEARCH_LARGEST},
        speed_case{6, 352, 288, 1 << 24, 120, 3, true, true, INTRA_DC_ONLY, INTRA_DC_ONLY, TX_SEARCH_LARGEST},
        speed_case{8, 1280, 720, 1 << 26, 200, 6, true, true, INTRA_DC_ONLY, INTRA_DC_ONLY, TX_SEARCH_LARGEST}));

TEST(SpeedFeatures, CumulativeChangesOfTheTable) {
  test::test_compressor t(64, 64);
  compressor* cpi = t.cpi;
  const auto at = [&](int speed) {
    cpi->oxcf.speed = speed;
    apply_speed_settings(cpi);
    return cpi->sf;
  };
  EXPECT_EQ(at(0).recode_loop, RECODE_ALL);
  EXPECT_EQ(at(2).recode_loop, RECODE_KEY_GOLDEN_ALT);
  EXPECT_EQ(at(4).recode_loop, RECODE_AT_MAX_SIZE);
  EXPECT_EQ(at(0).default_intra_tx_first, 0);
  EXPECT_EQ(at(1).default_intra_tx_first, 1);
  const int strength[9] = {0, 0, 1, 2, 3, 4, 4, 4, 4};
  for (int s = 0; s <= 8; ++s) EXPECT_EQ(at(s).threshold_adapt_strength, strength[s]) << s;
  EXPECT_EQ(at(2).late_cutoff, 10);
  EXPECT_EQ(at(4).late_cutoff, 6);
  EXPECT_EQ(at(2).adaptive_filter_prediction, 1);
  EXPECT_EQ(at(4).adaptive_filter_prediction, 0);
  EXPECT_EQ(at(6).default_min_partition, shape_4x4);
  EXPECT_EQ(at(7).default_min_partition, shape_8x8);
  EXPECT_EQ(at(7).default_max_partition, shape_32x32);
  EXPECT_EQ(at(7).frame_parameter_update, 0);
  EXPECT_EQ(at(8).subpel_force_stop, 2);
  EXPECT_EQ(at(0).exhaustive_searches_thresh, 1 << 25);
  EXPECT_EQ(at(1).exhaustive_searches_thresh, 1 << 26);
  cpi->oxcf.content = 1;
  EXPECT_EQ(at(0).exhaustive_searches_thresh, 1 << 24);
}

}  // namespace
}  // namespace zeb
