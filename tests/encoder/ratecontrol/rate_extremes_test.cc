// Rate targets far beyond what a frame can use, and the largest values the
// options accept: the encoder must still code every frame inside the
// configured q-index range and produce a stream the decoder reproduces
// exactly. The sanitizer build runs this too, which is where an overflowing
// bit product shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "io/y4m_reader.h"
#include "support/synthetic_stream.h"
#include "support/test_util.h"

namespace zeb {
namespace {

struct extreme_case {
  const char* name;
  int end_usage;
  unsigned bitrate;
  unsigned min_q = 0, max_q = 63;
  unsigned buf_ms = 0;  // 0: the defaults, else all three buffer sizes
};

class RateExtremes : public ::testing::TestWithParam<extreme_case> {};

TEST_P(RateExtremes, EveryFrameInRangeAndDecodedExactly) {
  const extreme_case& c = GetParam();
  FILE* in = std::fopen(test::data_path("odd_161x97_8.y4m").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  y4m_reader y4m{};
  ASSERT_EQ(y4m_start(&y4m, in, nullptr, 0, 0), 0);

  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = (unsigned)y4m.pic_w;
  cfg.g_h = (unsigned)y4m.pic_h;
  cfg.g_timebase = {y4m.fps_d, y4m.fps_n};
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = c.end_usage;
  cfg.rc_target_bitrate = c.bitrate;
  cfg.rc_min_quantizer = c.min_q;
  cfg.rc_max_quantizer = c.max_q;
  if (c.buf_ms) cfg.rc_buf_sz = cfg.rc_buf_initial_sz = cfg.rc_buf_optimal_sz = c.buf_ms;
  codec_handle enc{}, dec{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK)
      << status_detail(&enc);
  const dec_config dcfg{1, 0, 0, 1};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  const int q_lo = quantizer_to_qindex((int)c.min_q), q_hi = quantizer_to_qindex((int)c.max_q);

  int frames = 0;
  for (int pts = 0; pts < 3; ++pts) {
    image_desc img{};
    ASSERT_EQ(y4m_next_picture(&y4m, in, &img), 1);
    ASSERT_EQ(encode_picture(&enc, &img, pts, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      SCOPED_TRACE("frame " + std::to_string(frames));
      int q = -1;
      ASSERT_EQ(control_call(&enc, CTRL_GET_LAST_QUANTIZER, &q), STATUS_OK);
      EXPECT_GE(q, q_lo);
      EXPECT_LE(q, q_hi);
      ASSERT_EQ(decode_data(&dec, static_cast<const uint8_t*>(p->frame.data), p->frame.size, nullptr, 0), STATUS_OK)
          << status_detail(&dec);
      image_desc rec{}, out{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      ASSERT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out), STATUS_OK);
      EXPECT_EQ(test::first_difference(test::picture_of(rec), test::picture_of(out)), "");
      ++frames;
    }
  }
  EXPECT_EQ(frames, 3);
  codec_close(&enc);
  codec_close(&dec);
  y4m_stop(&y4m);
  std::fclose(in);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RateExtremes,
    ::testing::Values(extreme_case{"cbr_500000", ZEB_CBR, 500000},
                      // The floor of a narrowed range holds too, not only q-index 0.
                      extreme_case{"cbr_500000_q20_40", ZEB_CBR, 500000, 20, 40},
                      extreme_case{"cbr_max_buffers", ZEB_CBR, 4294967295u, 0, 63, 4294967295u},
                      extreme_case{"vbr_100000000", ZEB_VBR, 100000000},
                      extreme_case{"vbr_4294967295", ZEB_VBR, 4294967295u},
                      extreme_case{"cq_100000000", ZEB_CQ, 100000000},
                      extreme_case{"cq_4294967295", ZEB_CQ, 4294967295u}),
    [](const ::testing::TestParamInfo<extreme_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeb
