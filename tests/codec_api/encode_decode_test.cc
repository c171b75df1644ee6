// Pictures through the XR1 encoder interface and its packets through the
// decoder: the decoder's pictures must equal the encoder's reconstruction
// (control 192 on both sides) sample for sample.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "support/encoder_fakes.h"
#include "support/synthetic_stream.h"

namespace zeb {
namespace {

using test::first_difference;

struct round_trip_case {
  // Becomes the suffix of the test name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  unsigned w, h;
  int end_usage;
  int cq_level;
  // Besides setting the control, this turns on the comparison of the reconstruction with the
  // source picture.
  int lossless;
  int tile_columns;
};

class EncodeDecode : public ::testing::TestWithParam<round_trip_case> {};

// Each picture is encoded, its packet is decoded at once, and then both sides are asked for their
// newest frame. The order matters: the two image controls describe the latest frame, so encoding
// ahead of the decoder would compare different pictures.
TEST_P(EncodeDecode, DecoderMatchesReconstruction) {
  const round_trip_case& c = GetParam();
  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = c.w;
  cfg.g_h = c.h;
  // Without lag a picture leaves in the call that brought it, so no flush is needed and the
  // lossless check compares a frame with its own source.
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = c.end_usage;
  codec_handle enc{}, dec{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, c.cq_level), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_LOSSLESS, c.lossless), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_TILE_COLUMNS, c.tile_columns), STATUS_OK);
  dec_config dcfg{0, 0, 0, 1};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  int frames = 0;
  size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    image_desc img{};
    // The last argument varies the content, 0, 13 and 26, so a decoder that repeated an old frame
    // would be noticed. The source is freed only after the packet loop, which still compares with
    // it.
    ASSERT_NE(test::make_picture(&img, c.w, c.h, i * 13), nullptr);
    ASSERT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      bytes += p->frame.size;
      ASSERT_EQ(decode_data(&dec, static_cast<const uint8_t*>(p->frame.data), p->frame.size, nullptr, 0), STATUS_OK)
          << status_detail(&dec);
      // These two are filled in by the controls and are not freed here, unlike the source picture.
      image_desc rec{}, out{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      ASSERT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out), STATUS_OK);
      EXPECT_EQ(first_difference(rec, out), "") << "frame " << frames;
      if (c.lossless) {
        EXPECT_EQ(first_difference(img, rec), "") << "lossless frame " << frames;
      }
      ++frames;
    }
    picture_free(&img);
  }
  EXPECT_EQ(frames, 3);
  EXPECT_GT(bytes, 0u);
  codec_close(&enc);
  codec_close(&dec);
}

TEST(EncodeDecodeResize, SizeChangesThroughReconfigure) {
  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = 64;
  cfg.g_h = 64;
  // A size change through reconfigure is accepted only while the encoder holds no lagged pictures.
  cfg.g_lag_in_frames = 0;
  codec_handle enc{}, dec{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  // The decoder is opened once and never told about a new size; it has to learn each one from the
  // stream.
  dec_config dcfg{0, 0, 0, 1};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  // Sizes are repeated so that pictures are coded both right after a change and in a steady state.
  // The last one is larger than the size at open, so buffers must be able to grow as well as
  // shrink.
  const unsigned sizes[][2] = {{64, 64}, {64, 64}, {40, 24}, {40, 24}, {96, 80}};
  int pts = 0;
  for (const auto& s : sizes) {
    // The configuration keeps the size in force, so reconfigure runs twice: before the third
    // picture (40x24) and before the fifth (96x80).
    if (s[0] != cfg.g_w || s[1] != cfg.g_h) {
      cfg.g_w = s[0];
      cfg.g_h = s[1];
      ASSERT_EQ(xr1_encoder_interface.enc.reconfigure(enc.instance, &cfg), STATUS_OK);
    }
    image_desc img{};
    ASSERT_NE(test::make_picture(&img, s[0], s[1], pts), nullptr);
    ASSERT_EQ(encode_picture(&enc, &img, pts, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    ++pts;
    // The source can go before the packets are read, because only the two reconstructions are
    // compared.
    picture_free(&img);
    packet_cursor cur = nullptr;
    int frames = 0;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      ++frames;
      ASSERT_EQ(decode_data(&dec, static_cast<const uint8_t*>(p->frame.data), p->frame.size, nullptr, 0), STATUS_OK)
          << status_detail(&dec);
      image_desc rec{}, out{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      ASSERT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out), STATUS_OK);
      // If the encoder had stayed at the old size, both sides would still agree with each other,
      // so the width is checked against the request.
      EXPECT_EQ(rec.show_w, s[0]);
      EXPECT_EQ(first_difference(rec, out), "") << s[0] << "x" << s[1];
    }
    EXPECT_EQ(frames, 1);
  }
  codec_close(&enc);
  codec_close(&dec);
}

// RGB is coded as 4:4:4: refused by the configuration in profiles that
// carry 4:2:0 only, refused per picture for other samplings, and coded and
// decoded like any 4:4:4 stream otherwise.
TEST(EncodeDecodeColorSpace, RgbNeedsFourFourFourPictures) {
  // A row has at most one of the two errors, and the loop stops at that point. With both null the
  // picture goes through the whole round trip. In rows refused by the control the format is not
  // used.
  const struct {
    const char* name;
    unsigned profile;
    int bit_depth;
    int format;
    const char* control_error;  // refusal of the colour-space control
    const char* encode_error;   // refusal of the picture
  } cases[] = {
      {"4:2:0 profile 0", 0, 8, I420, "color_space ZEB_CS_SRGB not supported in profile 0 or 2", nullptr},
      {"4:2:0 profile 2", 2, 10, I42016, "color_space ZEB_CS_SRGB not supported in profile 0 or 2", nullptr},
      {"4:2:2 profile 1", 1, 8, I422, nullptr, "Invalid image format. Only I444 images are supported with ZEB_CS_SRGB."},
      {"4:4:0 profile 3", 3, 10, I44016, nullptr,
       "Invalid image format. Only I444 images are supported with ZEB_CS_SRGB."},
      {"4:4:4 profile 1", 1, 8, I444, nullptr, nullptr},
      {"4:4:4 profile 3", 3, 10, I44416, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enc_config cfg{};
    ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
    cfg.g_w = 40;
    cfg.g_h = 24;
    cfg.g_lag_in_frames = 0;
    cfg.g_profile = c.profile;
    cfg.g_bit_depth = c.bit_depth;
    // The source depth follows the coded depth, because either one above 8 is refused in profiles
    // below 2.
    cfg.g_input_bit_depth = (unsigned)c.bit_depth;
    cfg.rc_end_usage = ZEB_Q;
    codec_handle enc{};
    ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, c.bit_depth > 8 ? (long)OPEN_16BIT : 0L,
                           ENCODER_ABI_VERSION),
              STATUS_OK)
        << status_detail(&enc);
    // The result is kept and not asserted, as a refusal is the expected outcome for some rows. The
    // encoder opens in either case: the colour space is not part of the configuration passed at
    // open.
    const int res = control_call(&enc, CTRL_SET_COLOR_SPACE, (int)ZEB_CS_SRGB);
    if (c.control_error) {
      EXPECT_EQ(res, STATUS_BAD_PARAM);
      EXPECT_STREQ(status_detail(&enc), c.control_error);
      codec_close(&enc);
      continue;
    }
    ASSERT_EQ(res, STATUS_OK) << status_detail(&enc);
    image_desc img{};
    ASSERT_NE(test::make_picture(&img, cfg.g_w, cfg.g_h, 5, c.format), nullptr);
    const int enc_res = encode_picture(&enc, &img, 0, 1, 0, 0);
    // Freed before the result is examined, so that the refused and the accepted path both release
    // it.
    picture_free(&img);
    if (c.encode_error) {
      EXPECT_EQ(enc_res, STATUS_BAD_PARAM);
      EXPECT_STREQ(status_detail(&enc), c.encode_error);
      codec_close(&enc);
      continue;
    }
    ASSERT_EQ(enc_res, STATUS_OK) << status_detail(&enc);
    codec_handle dec{};
    const dec_config dcfg{1, 0, 0, 1};
    ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
    packet_cursor cur = nullptr;
    int frames = 0;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      ++frames;
      ASSERT_EQ(decode_data(&dec, static_cast<const uint8_t*>(p->frame.data), p->frame.size, nullptr, 0), STATUS_OK)
          << status_detail(&dec);
      image_desc rec{}, out{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      ASSERT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out), STATUS_OK);
      EXPECT_EQ(out.format, c.format);
      // The decoder configuration says nothing about colour, so this value must have travelled in
      // the packet.
      EXPECT_EQ(out.color_space, (int)ZEB_CS_SRGB);
      EXPECT_EQ(first_difference(rec, out), "");
    }
    EXPECT_EQ(frames, 1);
    codec_close(&enc);
    codec_close(&dec);
  }
}

// The sizes aim at edges: 161x97 cannot be halved evenly for 4:2:0 chroma, and 40x24 is no
// multiple of 16. The tile case is the widest, to leave room for several columns.
INSTANTIATE_TEST_SUITE_P(
    Intra, EncodeDecode,
    ::testing::Values(round_trip_case{"small_q", 64, 64, ZEB_Q, 20, 0, 0},
                      round_trip_case{"odd_vbr", 161, 97, ZEB_VBR, 10, 0, 0},
                      round_trip_case{"cbr_tiles", 272, 64, ZEB_CBR, 10, 0, 2},
                      round_trip_case{"lossless", 40, 24, ZEB_Q, 0, 1, 0}),
    [](const ::testing::TestParamInfo<round_trip_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeb
