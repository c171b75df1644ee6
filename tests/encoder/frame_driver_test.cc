#include "encoder/frame_driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "codec_api/encoder_iface.h"
#include "encoder/compressor.h"
#include "support/encoder_fakes.h"
#include "codec_api/picture_buffer.h"

namespace zeb {
namespace {

TEST(RecodeLoop, ConvergesIntoTheSizeBounds) {
  // The packer's size falls with q; the first frame, a key frame, is aimed
  // at 25 frames' worth of bandwidth.
  test::scoped_scale scale(2880000);
  test::test_compressor tc(64, 64);
  const size_t bytes = tc.encode(1, 0, 333333);
  const recode_stats& st = last_recode_stats(tc.cpi);
  EXPECT_GT(st.loops, 0);
  EXPECT_LT(st.loops, 16);
  EXPECT_EQ(bytes, test::fake_coding::bytes_at(st.q_final));
  int under, over;
  frame_size_bounds(tc.cpi, tc.cpi->rc.frame_target_bits, &under, &over);
  EXPECT_GE((int)bytes * 8, under);
  EXPECT_LE((int)bytes * 8, over);
}

TEST(RecodeLoop, StopsAtTheCeilingWhenNothingFits) {
  test::scoped_scale scale(INT32_MAX);
  test::test_compressor tc(64, 64);
  tc.encode(1, 0, 333333);
  const recode_stats& st = last_recode_stats(tc.cpi);
  EXPECT_EQ(st.q_final, tc.cpi->rc.q_worst);
  EXPECT_LT(st.loops, 16);
  // And when everything is far too small, at the floor.
  test::fake_coding::scale = 8;
  test::test_compressor small(64, 64);
  small.encode(1, 0, 333333);
  EXPECT_LT(last_recode_stats(small.cpi).loops, 16);
  EXPECT_LE(last_recode_stats(small.cpi).q_final, last_recode_stats(small.cpi).q_first);
}

TEST(RecodeLoop, FixedQualityAndFastSpeedsDoNotRecode) {
  test::scoped_scale scale(INT32_MAX);
  test::test_compressor q(64, 64, ZEB_Q);
  const int before = test::fake_coding::code_calls;
  q.encode(1, 0, 333333);
  EXPECT_EQ(last_recode_stats(q.cpi).loops, 0);
  EXPECT_EQ(test::fake_coding::code_calls, before + 1);

  test::test_compressor fast(64, 64);
  fast.cpi->oxcf.speed = 8;  // no recoding below the maximum frame size
  const int calls = test::fake_coding::code_calls;
  test::fake_coding::scale = 400000;
  fast.encode(1, 0, 333333);
  EXPECT_EQ(last_recode_stats(fast.cpi).loops, 0);
  EXPECT_EQ(test::fake_coding::code_calls, calls + 1);
}

TEST(FrameRateFromStamps, StepsAndSmoothing) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  cpi->ts.first_time_stamp_ever = 0;
  frame_rate_from_stamps(cpi, 0, 400000);  // first frame: 25 fps at once
  EXPECT_DOUBLE_EQ(cpi->frame_rate, 25.0);
  frame_rate_from_stamps(cpi, 400000, 800000);
  EXPECT_DOUBLE_EQ(cpi->frame_rate, 25.0);
  frame_rate_from_stamps(cpi, 800000, 1000000);  // duration halves: a step
  EXPECT_DOUBLE_EQ(cpi->frame_rate, 50.0);
  // A small change is blended over the elapsed time (at most a second).
  frame_rate_from_stamps(cpi, 1000000, 1210000);
  EXPECT_GT(cpi->frame_rate, 47.0);
  EXPECT_LT(cpi->frame_rate, 50.0);
  EXPECT_EQ(cpi->rc.mean_frame_bits, (int)(256000 / cpi->frame_rate));
}

TEST(Lookahead, CompressorWaitsForTheLagUnlessFlushing) {
  test::test_compressor tc(32, 32, ZEB_VBR, 2);
  image_desc img{};
  test::make_picture(&img, 32, 32, 3);
  frame_buffer fb{};
  picture_as_frame_buffer(&img, &fb);
  coded_frame frame;
  auto next = [&](int flush) {
    return run_armed(&tc.cpi->err, [&] { return compressor_encode_next(tc.cpi, tc.out.get(), tc.out_size, flush, &frame); });
  };
  run_armed(&tc.cpi->err, [&] { return compressor_push_picture(tc.cpi, 0, &fb, 0, 10); });
  EXPECT_EQ(next(0), -1);
  run_armed(&tc.cpi->err, [&] { return compressor_push_picture(tc.cpi, 0, &fb, 10, 20); });
  EXPECT_EQ(next(0), 0);  // two pictures fill a lag of two
  EXPECT_EQ(frame.ts_start, 0);
  EXPECT_EQ(frame.ts_end, 10);
  EXPECT_GT(frame.size, 0u);
  EXPECT_EQ(next(0), -1);
  EXPECT_EQ(next(1), 0);
  EXPECT_EQ(frame.ts_start, 10);
  EXPECT_EQ(next(1), -1);
  picture_free(&img);
}

TEST(AltRef, OnePassCodesAHiddenAltRefAndItsOverlay) {
  // A coder that claims inter frames lets the one-pass group structure run.
  test::test_compressor tc(32, 32, ZEB_VBR, 16, true);
  compressor* cpi = tc.cpi;
  struct event {
    int64_t ts;
    bool shown, key, alt, golden, overlay;
  };
  std::vector<event> events;
  image_desc img{};
  test::make_picture(&img, 32, 32, 5);
  frame_buffer fb{};
  picture_as_frame_buffer(&img, &fb);
  const int64_t tick = 333333;
  auto drain = [&](int flush) {
    coded_frame frame;
    for (;;) {
      const int res = run_armed(&cpi->err, [&] {
        return compressor_encode_next(cpi, tc.out.get(), tc.out_size, flush, &frame);
      });
      if (res != 0) break;
      events.push_back({frame.ts_start / tick, frame.shown != 0, cpi->frame_is_key != 0, cpi->refresh.alt != 0,
                        cpi->refresh.golden != 0, cpi->rc.is_overlay != 0});
    }
  };
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(run_armed(&cpi->err, [&] { return compressor_push_picture(cpi, 0, &fb, i * tick, (i + 1) * tick); }),
              0);
    drain(0);
  }
  drain(1);
  picture_free(&img);
  ASSERT_GE(events.size(), 12u);
  const int n = cpi->rc.golden_interval;  // (4 + 15) / 2 at 30 fps with a lag of 16
  ASSERT_EQ(n, 9);
  EXPECT_TRUE(events[0].key && events[0].shown && events[0].ts == 0);
  // The alt-ref of the first group is picture n, coded hidden right after
  // the key frame.
  EXPECT_FALSE(events[1].shown);
  EXPECT_TRUE(events[1].alt);
  EXPECT_EQ(events[1].ts, n);
  for (int i = 1; i < n; ++i) {
    EXPECT_TRUE(events[1 + i].shown);
    EXPECT_EQ(events[1 + i].ts, i);
    EXPECT_FALSE(events[1 + i].overlay);
  }
  // Its picture comes back as the overlay, which refreshes golden, and the
  // next group's alt-ref follows.
  EXPECT_TRUE(events[n + 1].shown);
  EXPECT_EQ(events[n + 1].ts, n);
  EXPECT_TRUE(events[n + 1].overlay);
  EXPECT_TRUE(events[n + 1].golden);
  EXPECT_FALSE(events[n + 2].shown);
  EXPECT_EQ(events[n + 2].ts, 2 * n);
}

// A stand-in for the block coder with global motion: it estimates a
// translation for last and golden once per frame, then "codes" the frame
// with a number of cells using each.
struct motion_coder {
  static inline int estimations = 0, codings = 0;
  static void code(compressor* cpi) {
    frame_header& h = cpi->common.hdr;
    if (!cpi->global_motion_searched && !frame_is_intra(h)) {
      ++estimations;
      for (int r : {1, 4}) {
        h.global_motion[r] = identity_warp();
        h.global_motion[r].type = WARP_TRANSLATION;
        h.global_motion[r].p[0] = 64;
      }
      cpi->global_motion_cost[1] = 1000;  // more than 4 cells can pay for
      cpi->global_motion_cost[4] = 100;
      cpi->global_motion_searched = 1;
    }
    ++codings;
    cpi->global_motion_uses[1] = 4;
    cpi->global_motion_uses[4] = 1;
    test::fake_coding::inter_ops()->code_frame(cpi);
  }
};

TEST(RecodeLoop, DropsGlobalMotionTooFewBlocksPayFor) {
  const frame_coding_ops ops = {motion_coder::code, test::fake_coding::inter_ops()->pack_frame, nullptr, nullptr, 1};
  enc_config cfg{};
  default_enc_config(&xr1_encoder_interface, &cfg, 0);
  cfg.g_w = cfg.g_h = 32;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = ZEB_Q;  // no recoding for size: only the models decide
  compressor_config oxcf{};
  ASSERT_EQ(map_encoder_config(cfg, default_extra_config(), 0, &oxcf), STATUS_OK);
  buffer_pool pool;
  compressor* cpi = compressor_create(&oxcf, &pool, &ops);
  ASSERT_NE(cpi, nullptr);
  const size_t room = 1 << 16;
  block_ptr<uint8_t[]> out(static_cast<uint8_t*>(block_alloc(room)));
  for (int i = 0; i < 2; ++i) {
    image_desc img{};
    test::make_picture(&img, 32, 32, i);
    frame_buffer fb{};
    picture_as_frame_buffer(&img, &fb);
    coded_frame f;
    EXPECT_EQ(run_armed(&cpi->err, [&] {
      compressor_push_picture(cpi, 0, &fb, i * 333333, (i + 1) * 333333);
      return compressor_encode_next(cpi, out.get(), room, 1, &f);
    }), 0);
    picture_free(&img);
  }
  // The inter frame was estimated once and coded twice: last's model was
  // dropped, golden's paid for itself.
  EXPECT_EQ(motion_coder::estimations, 1);
  EXPECT_EQ(motion_coder::codings, 3);
  EXPECT_EQ(last_recode_stats(cpi).loops, 1);
  const frame_header& h = cpi->common.hdr;
  EXPECT_EQ(h.global_motion[1].type, WARP_IDENTITY);
  EXPECT_EQ(h.global_motion[4].type, WARP_TRANSLATION);
  compressor_destroy(cpi);
  pool_destroy(&pool);
}

}  // namespace
}  // namespace zeb
