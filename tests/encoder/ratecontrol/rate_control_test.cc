#include "encoder/ratecontrol/rate_control.h"

#include <gtest/gtest.h>

#include <climits>

#include "codec_api/encoder_iface.h"
#include "encoder/compressor.h"
#include "support/encoder_fakes.h"

namespace zeb {
namespace {

TEST(RateModel, TablesAndSizeModelAreMonotonic) {
  for (int bd : {8, 10, 12}) {
    for (int t = 0; t < MINQ_TABLES; ++t) {
      const int* m = minq_of(static_cast<minq_table>(t), bd);
      for (int i = 1; i < QINDEX_RANGE; ++i) {
        EXPECT_GE(m[i], m[i - 1]) << bd << " " << t << " " << i;
        EXPECT_LE(m[i], i) << bd << " " << t << " " << i;
      }
    }
    for (int q = 1; q < QINDEX_RANGE; ++q) {
      EXPECT_LE(bits_per_unit(true, q, 1.0, bd), bits_per_unit(true, q - 1, 1.0, bd));
      EXPECT_LT(bits_per_unit(false, q, 1.0, bd), bits_per_unit(true, q, 1.0, bd));
    }
  }
  // The small-step end of the key table needs no quantizer at all.
  EXPECT_EQ(minq_of(MINQ_KEY_LOW, 8)[0], 0);
  EXPECT_EQ(estimate_frame_bits(true, 255, 1, 1.0, 8), 200);
}

TEST(RateFactors, SmallExpectedSizeAndOverlaysLeaveThemAlone) {
  // One 16x16 unit: the expected size stays below 200 bits at any q.
  test::test_compressor tc(16, 16);
  compressor* cpi = tc.cpi;
  cpi->frame_is_key = 0;
  cpi->base_qindex = 200;
  cpi->rc.coded_frame_bits = 100000;
  cpi->rc.miss_dir_1 = -1;
  update_rate_factors(cpi, 16, 16);
  EXPECT_EQ(cpi->rc.rate_factors[LEVEL_INTER], 1.0);
  EXPECT_EQ(cpi->rc.miss_dir_1, 0);  // correction 100 counts as on target
  EXPECT_EQ(cpi->rc.miss_dir_2, -1);

  test::test_compressor big(640, 480);
  compressor* c2 = big.cpi;
  c2->frame_is_key = 0;
  c2->base_qindex = 100;
  c2->rc.coded_frame_bits = 10000000;
  c2->rc.is_overlay = 1;
  update_rate_factors(c2, 640, 480);
  for (double f : c2->rc.rate_factors) EXPECT_EQ(f, 1.0);
  c2->rc.is_overlay = 0;
  update_rate_factors(c2, 640, 480);
  // Damped: three quarters of a large miss is corrected at once.
  const double expected = (double)((40 * 30 * (int64_t)bits_per_unit(false, 100, 1.0, 8)) >> 9);
  const double raw = 10000000 / expected;
  EXPECT_LT(c2->rc.rate_factors[LEVEL_INTER], raw);
  EXPECT_NEAR(c2->rc.rate_factors[LEVEL_INTER], 1 + (raw - 1) * 0.75, 0.02);
}

TEST(RateRegulation, CbrStaysBetweenAlternatingMisses) {
  test::test_compressor tc(320, 240, ZEB_CBR);
  compressor* cpi = tc.cpi;
  cpi->frame_is_key = 0;
  const int free_q = q_for_target(cpi, 2000000, 0, 255, 320, 240);
  cpi->rc.miss_dir_1 = -1, cpi->rc.miss_dir_2 = 1;
  cpi->rc.q_prev_1 = 120, cpi->rc.q_prev_2 = 100;
  ASSERT_LT(free_q, 100);
  EXPECT_EQ(q_for_target(cpi, 2000000, 0, 255, 320, 240), 100);
  EXPECT_EQ(q_for_target(cpi, 1, 0, 255, 320, 240), 120);
  // Misses of frames coded in another range (a key frame's, a golden
  // refresh's) do not pull the q-index out of this frame's range.
  EXPECT_EQ(q_for_target(cpi, 2000000, 150, 255, 320, 240), 150);
  EXPECT_EQ(q_for_target(cpi, 1, 0, 90, 320, 240), 90);
  // The same misses in one direction do not clamp.
  cpi->rc.miss_dir_2 = -1;
  EXPECT_EQ(q_for_target(cpi, 2000000, 0, 255, 320, 240), free_q);
}

TEST(RateRegulation, PicksTheIndexNearestTheTarget) {
  test::test_compressor tc(320, 240);
  compressor* cpi = tc.cpi;
  cpi->frame_is_key = 0;
  const int units = 20 * 15;
  for (int q : {30, 90, 160}) {
    const int bits = (int)(((int64_t)units * bits_per_unit(false, q, 1.0, 8)) >> 9);
    const int got = q_for_target(cpi, bits, 0, 255, 320, 240);
    EXPECT_NEAR(got, q, 1);
  }
  EXPECT_EQ(q_for_target(cpi, 1, 10, 40, 320, 240), 40);
}

TEST(SizeBounds, FixedQualityNeverRecodesForSize) {
  test::test_compressor q(64, 64, ZEB_Q);
  int under = -1, over = -1;
  frame_size_bounds(q.cpi, 50000, &under, &over);
  EXPECT_EQ(under, 0);
  EXPECT_EQ(over, INT_MAX);
  test::test_compressor v(64, 64, ZEB_VBR);
  frame_size_bounds(v.cpi, 50000, &under, &over);
  EXPECT_EQ(under, 50000 - 12500 - 200);
  EXPECT_EQ(over, 50000 + 12500 + 200);
  frame_size_bounds(v.cpi, 100, &under, &over);
  EXPECT_EQ(under, 0);
}

TEST(BufferModel, HiddenFramesEarnNothingAndEmptyBuffersDrop) {
  test::test_compressor tc(64, 64, ZEB_CBR);
  compressor* cpi = tc.cpi;
  rate_state& rc = cpi->rc;
  cpi->frame_is_key = 0;
  cpi->coded_width = cpi->coded_height = 64;
  const int64_t start = rc.buffer_surplus;
  cpi->common.hdr.is_shown = 0;
  rc.is_backward_ref = 0;
  post_encode_update(cpi, 100);
  EXPECT_EQ(rc.buffer_surplus, start - 800);
  rc.is_backward_ref = 1;  // a hidden backward reference is paid for like a shown frame
  post_encode_update(cpi, 100);
  EXPECT_EQ(rc.buffer_surplus, start - 800 + rc.mean_frame_bits - 800);
  EXPECT_EQ(rc.buffer_fullness, rc.buffer_surplus);

  cpi->oxcf.drop_frames_water_mark = 0;
  rc.buffer_fullness = -1;
  EXPECT_EQ(drop_decision(cpi), 0);  // no threshold, no dropping
  cpi->oxcf.drop_frames_water_mark = 30;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(drop_decision(cpi), 1);
  const int after_key = rc.frames_after_key;
  cpi->common.hdr.is_shown = 1;
  rc.is_backward_ref = 0;
  rc.buffer_surplus = -1;
  post_drop_update(cpi);
  EXPECT_EQ(rc.buffer_surplus, -1 + rc.mean_frame_bits);
  EXPECT_EQ(rc.frames_after_key, after_key + 1);
  EXPECT_EQ(rc.miss_dir_1, 0);
}

TEST(BufferModel, FullBufferKeepsFramesAndLowBufferDropsEveryOther) {
  test::test_compressor tc(64, 64, ZEB_CBR);
  compressor* cpi = tc.cpi;
  rate_state& rc = cpi->rc;
  cpi->oxcf.drop_frames_water_mark = 50;
  rc.buffer_fullness = rc.buffer_optimal_bits;
  EXPECT_EQ(drop_decision(cpi), 0);
  rc.buffer_fullness = rc.buffer_optimal_bits / 4;
  // Interval 1: keep, drop, keep, drop.
  EXPECT_EQ(drop_decision(cpi), 0);
  EXPECT_EQ(drop_decision(cpi), 1);
  EXPECT_EQ(drop_decision(cpi), 0);
  EXPECT_EQ(drop_decision(cpi), 1);
}

// A CBR stream past its key frame, ready for the next inter frame.
struct cbr_stream {
  test::test_compressor tc{320, 240, ZEB_CBR, 0, true};
  compressor* cpi = tc.cpi;
  rate_state& rc = cpi->rc;
  cbr_stream() {
    tc.encode(1, 0, 333333);
    tc.encode(2, 333333, 666666);
    cpi->source = nullptr;
    cpi->refresh = refresh_flags{};
    rc.frames_to_golden_update = 5;  // no golden refresh in the way
  }
  int target_at(int64_t fullness) {
    rc.buffer_fullness = fullness;
    one_pass_cbr_params(cpi);
    EXPECT_FALSE(cpi->frame_is_key);
    return rc.base_frame_target;
  }
};

TEST(BufferModel, CbrTargetsFollowTheBufferLevel) {
  cbr_stream s;
  const int64_t mean = s.rc.mean_frame_bits;
  const int64_t opt = s.rc.buffer_optimal_bits, pct = 1 + opt / 100;
  s.cpi->oxcf.overshoot_pct = 10;
  // At the optimal level a frame gets its bandwidth; each percent of the
  // optimal level below it takes half a percent off, each above it adds
  // half a percent, up to the undershoot and overshoot percentages.
  struct level_case {
    int64_t fullness;
    int64_t target;
  } cases[] = {
      {opt, mean},
      {opt - 10 * pct, mean - mean * 10 / 200},
      {0, mean - mean * 25 / 200},
      {-opt, mean - mean * 25 / 200},
      {opt + 5 * pct, mean + mean * 5 / 200},
      {s.rc.buffer_max_bits, mean + mean * 10 / 200},
  };
  for (const level_case& c : cases) EXPECT_EQ(s.target_at(c.fullness), c.target) << c.fullness;
  s.cpi->oxcf.undershoot_pct = 100;
  EXPECT_EQ(s.target_at(-opt), mean - mean * 100 / 200);
  // A bandwidth this low meets the floor of 200 bits a frame.
  s.rc.mean_frame_bits = 300;
  EXPECT_EQ(s.target_at(-opt), 200);
}

TEST(BufferModel, CbrWorstQualityFollowsTheBufferLevel) {
  cbr_stream s;
  const int64_t opt = s.rc.buffer_optimal_bits, critical = opt >> 3;
  const int ambient = 120;
  s.rc.mean_q_inter = ambient;
  auto ceiling_at = [&](int64_t level) {
    s.target_at(level);
    int lo, hi;
    choose_frame_q(s.cpi, 320, 240, &lo, &hi);
    return hi;
  };
  // Above the optimal level the ceiling comes down from 5/4 of the ambient
  // q-index by up to a third as the buffer fills; below it, it climbs from
  // the ambient q-index to the configured worst at the critical level.
  int last = ambient * 5 / 4;
  for (int64_t level = opt + 1; level <= s.rc.buffer_max_bits; level += opt / 32) {
    const int hi = ceiling_at(level);
    EXPECT_LE(hi, last) << level;
    EXPECT_GE(hi, ambient * 5 / 4 - ambient * 5 / 4 / 3 * 2) << level;
    last = hi;
  }
  EXPECT_LT(last, ambient * 5 / 4);
  last = ambient;
  for (int64_t level = opt; level > critical; level -= opt / 32) {
    const int hi = ceiling_at(level);
    EXPECT_GE(hi, last) << level;
    last = hi;
  }
  EXPECT_GT(last, ambient + (s.rc.q_worst - ambient) / 2);
  for (int64_t level : {critical, int64_t{0}, -opt}) EXPECT_EQ(ceiling_at(level), s.rc.q_worst) << level;
}

TEST(BufferModel, LevelsStopAtTheBufferSizeAndDroppingEndsWhenItRefills) {
  cbr_stream s;
  rate_state& rc = s.rc;
  s.cpi->common.hdr.is_shown = 1;
  s.cpi->frame_is_key = 0;
  // Frames far below their bandwidth fill the buffer up to its size only.
  for (int i = 0; i < 200; ++i) post_encode_update(s.cpi, 1);
  EXPECT_EQ(rc.buffer_fullness, rc.buffer_max_bits);
  EXPECT_EQ(rc.buffer_surplus, rc.buffer_max_bits);

  s.cpi->oxcf.drop_frames_water_mark = 40;
  const int64_t mark = 40 * rc.buffer_optimal_bits / 100;
  rc.buffer_fullness = mark;  // at the mark: every other frame goes
  EXPECT_EQ(drop_decision(s.cpi), 0);
  EXPECT_EQ(drop_decision(s.cpi), 1);
  EXPECT_EQ(drop_decision(s.cpi), 0);
  rc.buffer_fullness = mark + 1;  // refilled: no more drops, the pending one included
  for (int i = 0; i < 4; ++i) EXPECT_EQ(drop_decision(s.cpi), 0) << i;
  EXPECT_EQ(rc.drop_interval, 0);
  EXPECT_EQ(rc.drop_countdown, 0);
}

TEST(FrameRate, BandwidthsAndGoldenIntervals) {
  struct rate_case {
    unsigned w, h;
    int end_usage;
    double fps;
    int min_gf, max_gf;
  };
  const rate_case cases[] = {
      {3840, 2160, ZEB_VBR, 60, 12, 16},  // large pixel rates raise the minimum
      {352, 288, ZEB_VBR, 30, 4, 16},
      {352, 288, ZEB_VBR, 10, 4, 8},
      {352, 288, ZEB_Q, 30, 8, 8},        // fixed quality: 8 whatever the options say
  };
  for (const auto& c : cases) {
    test::test_compressor tc(c.w, c.h, c.end_usage, 25);
    tc.cpi->oxcf.min_gf_interval = 0;
    tc.cpi->oxcf.max_gf_interval = 0;
    update_frame_rate(tc.cpi, c.fps);
    EXPECT_EQ(tc.cpi->rc.min_golden_interval, c.min_gf) << c.w << " " << c.fps;
    EXPECT_EQ(tc.cpi->rc.max_golden_interval, c.max_gf) << c.w << " " << c.fps;
  }
  test::test_compressor tc(64, 64);
  update_frame_rate(tc.cpi, 0.05);
  EXPECT_EQ(tc.cpi->frame_rate, 30.0);
  EXPECT_EQ(tc.cpi->rc.mean_frame_bits, 256000 / 30);
  EXPECT_EQ(tc.cpi->rc.min_frame_bits, 200);
  EXPECT_EQ(tc.cpi->rc.max_frame_bits, 2025000);
}

TEST(FrameRate, BufferSizesOfZeroMeanAnEighthOfASecond) {
  enc_config cfg{};
  default_enc_config(&xr1_encoder_interface, &cfg, 0);
  cfg.g_w = cfg.g_h = 64;
  cfg.rc_end_usage = ZEB_CBR;
  cfg.rc_buf_sz = 0;
  cfg.rc_buf_optimal_sz = 0;
  cfg.rc_target_bitrate = 800;
  compressor_config oxcf{};
  ASSERT_EQ(map_encoder_config(cfg, default_extra_config(), 0, &oxcf), STATUS_OK);
  buffer_pool pool;
  compressor* cpi = compressor_create(&oxcf, &pool, test::fake_coding::ops());
  ASSERT_NE(cpi, nullptr);
  EXPECT_EQ(cpi->rc.buffer_max_bits, 800000 / 8);
  EXPECT_EQ(cpi->rc.buffer_optimal_bits, 800000 / 8);
  EXPECT_EQ(cpi->rc.buffer_start_bits, 4000 * 800000LL / 1000);
  compressor_destroy(cpi);
  pool_destroy(&pool);
}

TEST(KeyFrames, ForcedKeyAtTheIntervalReusesTheBoostedQ) {
  test::test_compressor tc(64, 64, ZEB_VBR, 0);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  rate_state& rc = cpi->rc;
  rc.frames_to_next_key = 0;
  rc.last_boosted_q = 77;
  one_pass_vbr_params(cpi);
  EXPECT_TRUE(cpi->frame_is_key);
  EXPECT_EQ(rc.key_forced_now, 1);
  EXPECT_EQ(rc.frames_to_next_key, (int)cpi->oxcf.key_freq);
  int lo, hi;
  EXPECT_EQ(choose_frame_q(cpi, 64, 64, &lo, &hi), 77);
}

TEST(KeyFrames, WithAnIntervalOfZeroEveryKeyFrameFollowsItsTarget) {
  for (int mode : {ZEB_CBR, ZEB_VBR}) {
    test::test_compressor tc(64, 64, mode, 0);
    compressor* cpi = tc.cpi;
    cpi->oxcf.key_freq = 0;
    ASSERT_GT(tc.encode(1, 0, 333333), 0u);
    rate_state& rc = cpi->rc;
    rc.last_boosted_q = 3;
    mode == ZEB_CBR ? one_pass_cbr_params(cpi) : one_pass_vbr_params(cpi);
    EXPECT_TRUE(cpi->frame_is_key) << mode;
    EXPECT_EQ(rc.key_forced_now, 0) << mode;
    // Aimed at a few frames' bandwidth, not at the first frame's quality.
    int lo, hi;
    EXPECT_GT(choose_frame_q(cpi, 64, 64, &lo, &hi), 3) << mode;
  }
}

}  // namespace
}  // namespace zeb
