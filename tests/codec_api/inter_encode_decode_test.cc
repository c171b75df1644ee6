// Inter streams of the real encoder through the real decoder: hidden
// alt-refs in superframes, overlays, golden refreshes, key frames inside
// groups, error resilience, frame-parallel decoding, frame dropping. Every
// shown picture the decoder gives must equal the encoder's reconstruction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "codec_api/picture_buffer.h"
#include "encoder/compressor.h"
#include "entropy/frame_packing.h"
#include "support/encoder_fakes.h"
#include "support/synthetic_stream.h"

namespace zeb {
namespace {

using test::first_difference;

// The first bits of a frame: key or inter, shown or hidden, or a shown
// stored frame.
struct frame_kind {
  bool stored, inter, shown;
};
frame_kind kind_of(const uint8_t* f) {
  // frame marker (2), profile (2 bits, and a third for profile 3)
  int pos = 2;
  auto bit = [&] { const int b = (f[pos >> 3] >> (7 - (pos & 7))) & 1; ++pos; return b; };
  const int profile = bit() + 2 * bit();
  if (profile == 3) bit();
  frame_kind k{};
  k.stored = bit();
  if (k.stored) return k;
  k.inter = bit();
  k.shown = bit();
  return k;
}

struct inter_case {
  const char* name;
  int end_usage;
  unsigned lag;
  unsigned kf_max;
  unsigned error_resilient, frame_parallel, disable_tempmv;
  unsigned drop;
  unsigned bitrate;
  int format;  // I420, I42016 (coded at 10 bits), I444
  unsigned tile_columns;
  int frames;
  int hidden;  // alt-refs the stream must carry
};

class InterEncodeDecode : public ::testing::TestWithParam<inter_case> {};

TEST_P(InterEncodeDecode, DecoderMatchesReconstruction) {
  const inter_case& c = GetParam();
  const unsigned w = 96, h = 64;
  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_lag_in_frames = c.lag;
  cfg.rc_end_usage = c.end_usage;
  cfg.rc_target_bitrate = c.bitrate;
  cfg.kf_max_dist = c.kf_max;
  cfg.g_error_resilient = c.error_resilient;
  cfg.rc_dropframe_thresh = c.drop;
  long flags = 0;
  if (c.format == I42016) {
    cfg.g_profile = 2;
    cfg.g_bit_depth = ZEB_BITS_10;
    cfg.g_input_bit_depth = 10;
    flags = OPEN_16BIT;
  } else if (c.format == I444) {
    cfg.g_profile = 1;
  }
  codec_handle enc{}, dec{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, flags, ENCODER_ABI_VERSION), STATUS_OK)
      << status_detail(&enc);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 8), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, 40), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_FRAME_PARALLEL_DECODING, c.frame_parallel), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_DISABLE_TEMPMV, c.disable_tempmv), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_TILE_COLUMNS, c.tile_columns), STATUS_OK);
  dec_config dcfg{0, 0, 0, 1};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);

  int shown = 0, hidden = 0, keys = 0, inter = 0;
  std::vector<int64_t> pts;
  auto drain = [&] {
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      const auto* data = static_cast<const uint8_t*>(p->frame.data);
      tile_span frames[MAX_FRAMES_PER_PACKET];
      const int n = parse_frame_index(data, (uint32_t)p->frame.size, frames);
      ASSERT_GE(n, 1);
      for (int i = 0; i < n; ++i) {
        const frame_kind k = kind_of(frames[i].data);
        EXPECT_EQ(k.shown || k.stored, i == n - 1) << "only the last frame of a packet is shown";
        hidden += !k.shown && !k.stored;
        keys += !k.inter && !k.stored;
        inter += k.inter && k.shown;
      }
      ASSERT_EQ(decode_data(&dec, data, p->frame.size, nullptr, 0), STATUS_OK)
          << status_detail(&dec) << " at pts " << p->frame.pts;
      image_desc rec{}, out{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      ASSERT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out), STATUS_OK);
      EXPECT_EQ(first_difference(rec, out), "") << "pts " << p->frame.pts;
      pts.push_back(p->frame.pts);
      ++shown;
    }
  };
  for (int i = 0; i < c.frames; ++i) {
    image_desc img{};
    // A gradient that moves by a few samples per frame.
    ASSERT_NE(test::make_picture(&img, w, h, i * 3, c.format), nullptr);
    ASSERT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    picture_free(&img);
    drain();
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(encode_picture(&enc, nullptr, 0, 0, 0, 0), STATUS_OK) << status_detail(&enc);
    drain();
  }
  EXPECT_EQ(hidden, c.hidden);
  EXPECT_GT(inter, 0);
  if (c.drop) {
    EXPECT_LT(shown, c.frames) << "no frame was dropped";
  } else {
    EXPECT_EQ(shown, c.frames);
  }
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]);
  codec_close(&enc);
  codec_close(&dec);
}

// 24 pictures at 30 frames per second: golden groups of 10 (8 in Q mode)
// with a lag of 25, the last group's alt-ref out of reach.
const inter_case inter_cases[] = {
    {"vbr_lag25", ZEB_VBR, 25, 9999, 0, 1, 0, 0, 200, I420, 0, 24, 2},
    {"q_lag25", ZEB_Q, 25, 9999, 0, 1, 0, 0, 200, I420, 0, 24, 2},
    {"vbr_lag0", ZEB_VBR, 0, 9999, 0, 1, 0, 0, 200, I420, 0, 24, 0},
    {"cbr_lag0", ZEB_CBR, 0, 9999, 0, 1, 0, 0, 200, I420, 0, 24, 0},
    // Key frames at 0, 7, 14, 21: no alt-ref reaches past one.
    {"key_interval_7", ZEB_VBR, 25, 7, 0, 1, 0, 0, 200, I420, 0, 24, 0},
    {"error_resilient", ZEB_VBR, 25, 9999, 1, 1, 0, 0, 200, I420, 0, 24, 2},
    {"backward_adaptation", ZEB_VBR, 25, 9999, 0, 0, 0, 0, 200, I420, 0, 24, 2},
    {"no_temporal_vectors", ZEB_VBR, 25, 9999, 0, 0, 1, 0, 200, I420, 0, 24, 2},
    {"tiles", ZEB_Q, 25, 9999, 0, 0, 0, 0, 200, I420, 1, 24, 2},
    {"bd10", ZEB_Q, 25, 9999, 0, 0, 0, 0, 200, I42016, 0, 24, 2},
    {"s444", ZEB_Q, 25, 9999, 0, 0, 0, 0, 200, I444, 0, 24, 2},
    {"cbr_drop", ZEB_CBR, 0, 9999, 0, 1, 0, 30, 5, I420, 0, 24, 0},
};
INSTANTIATE_TEST_SUITE_P(Streams, InterEncodeDecode, ::testing::ValuesIn(inter_cases),
                         [](const ::testing::TestParamInfo<inter_case>& i) { return std::string(i.param.name); });

// A shown stored frame (the re-display two-pass coding sends for an
// alt-ref coded without filtering) between one-pass inter frames: the
// decoder shows the alt-ref's reconstruction again, and the frames after it
// predict from the slots as the encoder renamed them.
TEST(StoredFrames, RedisplayOfTheAltRefDecodes) {
  const unsigned w = 64, h = 48;
  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_lag_in_frames = 25;
  cfg.rc_end_usage = ZEB_Q;  // golden groups of 8: the alt-ref is picture 8
  extra_config extra = default_extra_config();
  extra.cpu_used = 8;
  compressor_config oxcf{};
  ASSERT_EQ(map_encoder_config(cfg, extra, 0, &oxcf), STATUS_OK);
  buffer_pool pool;
  compressor* cpi = compressor_create(&oxcf, &pool);
  ASSERT_NE(cpi, nullptr);
  codec_handle dec{};
  dec_config dcfg{0, 0, 0, 1};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  const size_t room = 1 << 20;
  block_ptr<uint8_t[]> out(static_cast<uint8_t*>(block_alloc(room)));

  std::vector<uint8_t> alt_ref_picture;  // the alt-ref's reconstruction, luma
  auto luma_of = [](const image_desc& img) {
    std::vector<uint8_t> v;
    for (unsigned y = 0; y < img.show_h; ++y) v.insert(v.end(), img.planes[0] + (size_t)y * img.stride[0],
                                                        img.planes[0] + (size_t)y * img.stride[0] + img.show_w);
    return v;
  };
  int shown = 0, stored = 0;
  auto code_next = [&](bool flush) {
    coded_frame f;
    const int res = run_armed(&cpi->err, [&] { return compressor_encode_next(cpi, out.get(), room, flush, &f); });
    if (res != 0) return false;
    EXPECT_EQ(cpi->err.error_code, STATUS_OK) << cpi->err.detail;
    if (f.size == 0) return true;
    const bool redisplay = kind_of(out.get()).stored;
    EXPECT_EQ(decode_data(&dec, out.get(), f.size, nullptr, 0), STATUS_OK) << status_detail(&dec);
    image_desc rec{};
    frame_buffer_as_picture(&rec, last_coded_frame(cpi), nullptr);
    if (!f.shown) {
      alt_ref_picture = luma_of(rec);
      return true;
    }
    image_desc got{};
    EXPECT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &got), STATUS_OK);
    EXPECT_EQ(first_difference(rec, got), "") << "shown frame " << shown;
    if (redisplay) {
      ++stored;
      EXPECT_EQ(luma_of(got), alt_ref_picture);
    }
    ++shown;
    return true;
  };
  // Pictures 0..7 out, picture 8 the alt-ref's: show the alt-ref's slot
  // instead of coding the overlay.
  auto redisplay_alt_ref = [&] {
    ASSERT_FALSE(alt_ref_picture.empty());
    cpi->oxcf.pass = ZEB_RC_LAST_PASS;
    cpi->common.hdr.show_stored_frame = 1;
    cpi->common.hdr.stored_frame_index = cpi->refs.alt_slot;
    cpi->rc.is_overlay = 1;
    ASSERT_TRUE(code_next(true));
    cpi->oxcf.pass = ZEB_RC_ONE_PASS;
    cpi->rc.is_overlay = 0;
    cpi->alt_ref_source = nullptr;
    // The re-display made the alt-ref golden.
    EXPECT_EQ(cpi->common.slots[cpi->refs.golden_slot].buffer, cpi->common.cur_buffer);
  };
  for (int i = 0; i < 14; ++i) {
    image_desc img{};
    ASSERT_NE(test::make_picture(&img, w, h, i * 3), nullptr);
    frame_buffer fb{};
    picture_as_frame_buffer(&img, &fb);
    ASSERT_EQ(run_armed(&cpi->err, [&] { return compressor_push_picture(cpi, 0, &fb, i * 333333, (i + 1) * 333333); }),
              0);
    picture_free(&img);
  }
  while (code_next(true)) {
    if (shown == 8 && !stored) redisplay_alt_ref();
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(shown, 14);
  codec_close(&dec);
  compressor_destroy(cpi);
  pool_destroy(&pool);
}

}  // namespace
}  // namespace zeb
