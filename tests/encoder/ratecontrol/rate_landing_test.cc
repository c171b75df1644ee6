// One-pass rate control with real inter coding, on a synthetic textured
// picture panning by a few samples per frame: the frames land on their
// targets once the size model has learned the content, the whole stream
// lands near the bandwidth, and the rate log the encoder reports (read by
// scripts/rc_report.py) follows the buffer model frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_api/encoder_iface.h"
#include "codec_api/picture_buffer.h"

namespace zeb {
namespace {

constexpr unsigned W = 128, H = 96;

// A large texture of smooth blobs and fine detail; frame i is a window of it
// moved by (2i, i) samples.
struct panning_source {
  static constexpr int TW = 512, TH = 384;
  std::vector<uint8_t> luma;
  panning_source() : luma((size_t)TW * TH) {
    auto hash = [](uint32_t x, uint32_t y) {
      uint32_t h = x * 374761393u + y * 668265263u;
      h = (h ^ (h >> 13)) * 1274126177u;
      return (h ^ (h >> 16)) & 0xFF;
    };
    for (int y = 0; y < TH; ++y)
      for (int x = 0; x < TW; ++x) {
        const double blobs = 60 * std::sin(x * 0.07) * std::cos(y * 0.05) + 40 * std::sin((x + y) * 0.021);
        luma[(size_t)y * TW + x] = (uint8_t)std::lround(128 + blobs * 0.9 + ((int)hash(x, y) - 128) * 0.12);
      }
  }
  void fill(image_desc* img, int i) const {
    const int ox = 2 * i, oy = i;
    for (unsigned y = 0; y < H; ++y)
      for (unsigned x = 0; x < W; ++x) img->planes[0][y * img->stride[0] + x] = luma[(size_t)(y + oy) * TW + x + ox];
    for (int p = 1; p < 3; ++p)
      for (unsigned y = 0; y < H / 2; ++y)
        for (unsigned x = 0; x < W / 2; ++x)
          img->planes[p][y * img->stride[p] + x] = (uint8_t)(128 + (p == 1 ? 1 : -1) * (int)((x + ox / 2 + y) % 32));
  }
};

struct landing_case {
  const char* name;
  int end_usage;
  unsigned lag;
  unsigned bitrate;
  unsigned drop;
  // Frames at the start left out of the landing figures: the key frame and
  // the frames while the size model learns the content.
  int warm_up;
};

struct run_result {
  std::vector<frame_rate_record> frames;
  std::vector<int64_t> packet_bits;  // per packet, without the frame index
  int64_t total_bits = 0;
};

run_result encode_stream(const landing_case& c, int pictures) {
  run_result r;
  enc_config cfg{};
  EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = W;
  cfg.g_h = H;
  cfg.g_lag_in_frames = c.lag;
  cfg.rc_end_usage = c.end_usage;
  cfg.rc_target_bitrate = c.bitrate;
  cfg.rc_dropframe_thresh = c.drop;
  codec_handle enc{};
  if (encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION) != STATUS_OK) {
    ADD_FAILURE() << status_detail(&enc);
    return r;
  }
  EXPECT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 8), STATUS_OK);
  const panning_source src;
  image_desc img{};
  picture_alloc(&img, I420, W, H, 32);
  auto collect = [&] {
    frame_rate_log log{};
    ASSERT_EQ(control_call(&enc, CTRL_GET_FRAME_RATE_LOG, &log), STATUS_OK);
    int64_t logged = 0;
    for (int i = 0; i < log.count; ++i) {
      r.frames.push_back(log.frames[i]);
      logged += log.frames[i].size_bits;
    }
    packet_cursor cur = nullptr;
    int64_t packets = 0;
    while (const codec_packet* p = take_packet(&enc, &cur))
      if (p->kind == PACKET_FRAME) packets += (int64_t)p->frame.size * 8;
    // The log's sizes are the coded frames: a packet adds only its index.
    EXPECT_LE(logged, packets);
    EXPECT_LE(packets - logged, 8 * (2 + 4 * log.count));
    r.total_bits += packets;
  };
  for (int i = 0; i < pictures; ++i) {
    src.fill(&img, i);
    EXPECT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    collect();
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(encode_picture(&enc, nullptr, 0, 0, 0, 0), STATUS_OK);
    collect();
  }
  picture_free(&img);
  codec_close(&enc);
  return r;
}

class RealInterLanding : public ::testing::TestWithParam<landing_case> {};

TEST_P(RealInterLanding, FramesLandOnTargetsAndTheBufferFollowsEveryFrame) {
  const landing_case& c = GetParam();
  const int pictures = 72;
  const run_result r = encode_stream(c, pictures);
  ASSERT_FALSE(r.frames.empty());
  const double fps = 30;
  const int64_t bandwidth = (int64_t)c.bitrate * 1000;
  const int mean = r.frames[0].mean_frame_bits;
  EXPECT_NEAR(mean, bandwidth / fps, 1);

  int shown = 0, dropped = 0, hidden = 0;
  int64_t level = -1;
  int64_t late_bits = 0, late_targets = 0;
  int late_shown = 0;
  for (size_t i = 0; i < r.frames.size(); ++i) {
    const frame_rate_record& f = r.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    if (!f.dropped) {
      EXPECT_GE(f.q_floor, 0);
      EXPECT_LE(f.q_floor, f.q_ceiling);
      EXPECT_LE(f.q_ceiling, 255);
      EXPECT_GE(f.qindex, f.q_floor);
      EXPECT_LE(f.qindex, f.q_ceiling);
      EXPECT_GT(f.size_bits, 0);
    }
    // The buffer: shown frames (dropped ones too) earn a frame's bandwidth,
    // hidden alt-refs earn nothing, every frame pays its size.
    if (level >= 0) {
      // (The frame rate comes from time stamps in whole ticks, so the
      // bandwidth of a frame may move by a bit.)
      const int64_t earned = f.shown ? f.mean_frame_bits : 0;
      int64_t expect = std::min(level + earned - f.size_bits, f.buffer_max);
      EXPECT_EQ(f.buffer_level, expect);
    }
    level = f.buffer_level;
    shown += f.shown;
    dropped += f.dropped;
    hidden += !f.shown;
    if ((int)i >= c.warm_up && !f.dropped && !(f.flags & 1)) {
      late_bits += f.size_bits;
      late_targets += f.target_bits;
    }
    if ((int)i >= c.warm_up) late_shown += f.shown;
  }
  EXPECT_EQ(shown, pictures);
  if (c.lag) {
    EXPECT_GT(hidden, 0) << "no alt-ref was coded";
  }
  // After the warm-up the size model holds the frames near their targets...
  ASSERT_GT(late_targets, 0);
  const double on_target = (double)late_bits / (double)late_targets;
  EXPECT_GT(on_target, 0.8);
  EXPECT_LT(on_target, 1.25);
  // ... and what they spend near the bandwidth they are given.
  const double rate = (double)late_bits / ((double)late_shown * mean);
  // (Dropped frames spend nothing, and a CBR buffer below its optimal level
  // lowers the targets by up to an eighth.)
  EXPECT_GT(rate, 0.65);
  EXPECT_LT(rate, 1.2);
  if (c.drop) {
    EXPECT_GT(dropped, 0);
  } else {
    EXPECT_EQ(dropped, 0);
  }
}

// 72 pictures at 30 per second. The low CBR target empties the buffer on the
// key frame, so the drop threshold drops frames until it refills.
const landing_case landing_cases[] = {
    {"vbr_lag0", ZEB_VBR, 0, 80, 0, 12},
    {"vbr_lag16", ZEB_VBR, 16, 80, 0, 12},
    {"cbr", ZEB_CBR, 0, 80, 0, 12},
    {"cbr_drop", ZEB_CBR, 0, 20, 40, 12},
};
INSTANTIATE_TEST_SUITE_P(OnePass, RealInterLanding, ::testing::ValuesIn(landing_cases),
                         [](const ::testing::TestParamInfo<landing_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zeb
