// The in-loop filters end to end: pictures through the encoder interface,
// every packet through a decoder with its filters and one that skips them.
// The filtered decode must equal the encoder's reconstruction, the filters
// must have changed the picture, and the headers must carry the filter
// fields by their rules (sharpness, damping, tile boundaries, lossless).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "codec_api/picture_buffer.h"
#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "support/codec_pair.h"
#include "support/synthetic_stream.h"
#include "support/test_util.h"

namespace zeb {
namespace {

struct filter_case {
  const char* name;
  unsigned w, h;
  int format;
  int bit_depth;
  int speed;
  int cq_level;
  int lossless = 0;
  int tile_columns = 0, tile_rows = 0;
  int tile_loopfilter = 1;
  int sharpness = 0;
  unsigned filters_off = 0;
};

// A picture with edges and noise, different for every seed.
void fill_picture(image_desc* img, int seed, int bit_depth) {
  test::rng rng((uint32_t)seed * 31 + 7);
  const bool hbd = (img->format & FMT_FLAG_16BIT) != 0;
  const int max = (1 << bit_depth) - 1;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(img, p); ++y)
      for (unsigned x = 0; x < plane_width_of(img, p); ++x) {
        const int edge = ((x + (unsigned)seed) / 11 + y / 7) % 3 == 0 ? 60 : 0;
        int v = (int)((x * 2 + y * 3 + (unsigned)p * 50) & 0x7F) + 40 + edge + rng.range(-6, 6);
        v = std::min(std::max(v << (bit_depth - 8), 0), max);
        if (hbd)
          reinterpret_cast<uint16_t*>(img->planes[p] + (size_t)y * img->stride[p])[x] = (uint16_t)v;
        else
          img->planes[p][(size_t)y * img->stride[p] + x] = (uint8_t)v;
      }
}

using test::first_difference;

// What one coded frame showed.
struct frame_result {
  frame_header hdr;
  bool filters_changed_picture;
};

// Codes three pictures of case c; every frame's decode is checked against
// the reconstruction as it goes.
std::vector<frame_result> run_case(const filter_case& c) {
  std::vector<frame_result> out;
  enc_config cfg{};
  EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  const bool hbd = c.bit_depth > 8;
  const bool is_420 = c.format == I420 || c.format == I42016;
  cfg.g_w = c.w;
  cfg.g_h = c.h;
  cfg.g_lag_in_frames = 0;
  cfg.g_profile = (hbd ? 2 : 0) + (is_420 ? 0 : 1);
  cfg.g_bit_depth = c.bit_depth;
  cfg.g_input_bit_depth = (unsigned)c.bit_depth;
  cfg.rc_end_usage = ZEB_Q;
  cfg.kf_max_dist = 0;  // key frames, whose headers read on their own
  codec_handle enc{}, dec{}, raw{};
  EXPECT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, hbd ? (long)OPEN_16BIT : 0L, ENCODER_ABI_VERSION),
            STATUS_OK);
  const int controls[][2] = {{CTRL_SET_CPUUSED, c.speed},
                             {CTRL_SET_CQ_LEVEL, c.cq_level},
                             {CTRL_SET_LOSSLESS, c.lossless},
                             {CTRL_SET_TILE_COLUMNS, c.tile_columns},
                             {CTRL_SET_TILE_ROWS, c.tile_rows},
                             {CTRL_SET_TILE_LOOPFILTER, c.tile_loopfilter},
                             {CTRL_SET_SHARPNESS, c.sharpness},
                             {CTRL_SET_LOOP_FILTERS_OFF, (int)c.filters_off}};
  for (const auto& ctl : controls) EXPECT_EQ(control_call(&enc, ctl[0], ctl[1]), STATUS_OK) << ctl[0];
  const dec_config dcfg{0, 0, 0, 1};
  EXPECT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  EXPECT_EQ(decoder_open(&raw, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  EXPECT_EQ(control_call(&raw, CTRL_DEC_SET_SKIP_LOOP_FILTER, 1), STATUS_OK);
  for (int i = 0; i < 3; ++i) {
    image_desc img{};
    EXPECT_NE(picture_alloc(&img, c.format, c.w, c.h, 16), nullptr);
    img.bit_depth = (unsigned)c.bit_depth;
    fill_picture(&img, i, c.bit_depth);
    EXPECT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      const auto* data = static_cast<const uint8_t*>(p->frame.data);
      const int frame = (int)out.size();
      frame_result r{};
      EXPECT_TRUE(test::read_intra_frame_header(data, p->frame.size, &r.hdr)) << "frame " << frame;
      EXPECT_EQ(decode_data(&dec, data, p->frame.size, nullptr, 0), STATUS_OK) << status_detail(&dec);
      EXPECT_EQ(decode_data(&raw, data, p->frame.size, nullptr, 0), STATUS_OK) << status_detail(&raw);
      image_desc rec{}, filtered{}, unfiltered{};
      EXPECT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      EXPECT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &filtered), STATUS_OK);
      EXPECT_EQ(control_call(&raw, CTRL_DEC_GET_NEW_FRAME_IMAGE, &unfiltered), STATUS_OK);
      EXPECT_EQ(first_difference(rec, filtered), "") << "frame " << frame;
      r.filters_changed_picture = first_difference(filtered, unfiltered) != "";
      if (c.lossless) {
        EXPECT_EQ(first_difference(img, rec), "") << "lossless frame " << frame;
      }
      out.push_back(r);
    }
    picture_free(&img);
  }
  EXPECT_EQ(out.size(), 3u);
  codec_close(&enc);
  codec_close(&dec);
  codec_close(&raw);
  return out;
}

class FilterRoundTrip : public ::testing::TestWithParam<filter_case> {};

TEST_P(FilterRoundTrip, DecoderMatchesTheFilteredReconstruction) {
  const filter_case& c = GetParam();
  const std::vector<frame_result> frames = run_case(c);
  bool changed = false;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const frame_header& h = frames[f].hdr;
    changed |= frames[f].filters_changed_picture;
    EXPECT_EQ(h.tiles.lf_across_tiles, c.tile_loopfilter);
    // The tiled cases must have the tiles they are named for.
    EXPECT_EQ(h.tiles.cols, 1 << c.tile_columns);
    EXPECT_EQ(h.tiles.rows, 1 << c.tile_rows);
    if (c.lossless) {
      EXPECT_TRUE(h.all_lossless);
      EXPECT_FALSE(test::filters_of(h).any());
      EXPECT_FALSE(frames[f].filters_changed_picture);
      continue;
    }
    EXPECT_EQ(h.cdef.damping, 3 + (h.quant.base_q >> 6));
    // Key frames filter with sharpness 0, inter frames with the configured one.
    EXPECT_EQ(h.lf.sharpness, h.is_inter ? c.sharpness : 0);
  }
  if (!c.lossless) {
    EXPECT_TRUE(changed) << "no frame was changed by its filters";
  }
}

filter_case make(const char* name, unsigned w, unsigned h, int format, int bd, int speed, int cq) {
  filter_case c{};
  c.name = name;
  c.w = w;
  c.h = h;
  c.format = format;
  c.bit_depth = bd;
  c.speed = speed;
  c.cq_level = cq;
  return c;
}

std::vector<filter_case> cases() {
  std::vector<filter_case> v;
  v.push_back(make("s420_8_speed0", 64, 48, I420, 8, 0, 40));
  v.push_back(make("s420_8_odd_speed4", 161, 97, I420, 8, 4, 36));
  filter_case c = make("s420_10_sharp", 96, 80, I42016, 10, 2, 44);
  c.sharpness = 5;
  v.push_back(c);
  v.push_back(make("s422_10", 72, 64, I42216, 10, 4, 40));
  v.push_back(make("s444_8", 64, 40, I444, 8, 3, 45));
  v.push_back(make("s444_12", 48, 48, I44416, 12, 5, 40));
  v.push_back(make("s440_8", 64, 72, I440, 8, 6, 38));
  // 8 superblock columns and 3 rows: 2 x 2 tiles.
  c = make("tiles_across", 512, 136, I420, 8, 5, 40);
  c.tile_columns = 1;
  c.tile_rows = 1;
  v.push_back(c);
  c.name = "tiles_not_across";
  c.tile_loopfilter = 0;
  c.sharpness = 3;
  v.push_back(c);
  c = make("lossless_420", 40, 24, I420, 8, 4, 0);
  c.lossless = 1;
  v.push_back(c);
  c = make("lossless_444_10", 40, 32, I44416, 10, 2, 0);
  c.lossless = 1;
  v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Configs, FilterRoundTrip, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<filter_case>& info) { return std::string(info.param.name); });

// The testing switch codes the filters it names as off and leaves the
// others to their searches; with all three off the stream is unfiltered.
TEST(FilterSwitch, EachBitCodesItsFilterAsOff) {
  const struct {
    unsigned off;
    bool deblock, cdef, restoration;
  } settings[] = {
      {0, true, true, true},
      {FILTER_OFF_DEBLOCK, false, true, true},
      {FILTER_OFF_CDEF, true, false, true},
      {FILTER_OFF_RESTORATION, true, true, false},
      {7, false, false, false},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE("off " + std::to_string(s.off));
    filter_case c = make("switch", 128, 96, I420, 8, 1, 48);
    c.filters_off = s.off;
    bool deblock = false, cdef = false, restoration = false, changed = false;
    for (const frame_result& f : run_case(c)) {
      const test::coded_filters used = test::filters_of(f.hdr);
      deblock |= used.deblock;
      cdef |= used.cdef;
      restoration |= used.restoration;
      changed |= f.filters_changed_picture;
    }
    EXPECT_EQ(deblock, s.deblock);
    EXPECT_EQ(cdef, s.cdef);
    EXPECT_EQ(restoration, s.restoration);
    EXPECT_EQ(changed, s.off != 7);
  }
}

// Every frame the library's packer writes, in order.
std::vector<std::vector<uint8_t>>& packed_frames() {
  static std::vector<std::vector<uint8_t>> frames;
  return frames;
}

size_t recording_pack(compressor* cpi, uint8_t* dest, size_t room) {
  const size_t n = default_frame_coding_ops()->pack_frame(cpi, dest, room);
  packed_frames().emplace_back(dest, dest + n);
  return n;
}

// Where a recode loop measures the frame (every frame at speed 0), the
// trial pack is the frame as it is finally written, filter fields and
// symbols included: the projected size is the real one.
TEST(RecodeLoop, TrialPackIsTheFrameAsWritten) {
  frame_coding_ops ops = *default_frame_coding_ops();
  ops.pack_frame = recording_pack;
  packed_frames().clear();
  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = 96;
  cfg.g_h = 64;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = ZEB_Q;  // the trial never moves q: one trial per frame
  cfg.kf_max_dist = 0;       // key frames, whose headers read on their own
  codec_handle enc{};
  use_frame_coding_ops(&ops);
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  use_frame_coding_ops(nullptr);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 0), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, 44), STATUS_OK);
  std::vector<std::vector<uint8_t>> written;
  for (int i = 0; i < 2; ++i) {
    image_desc img{};
    ASSERT_NE(picture_alloc(&img, I420, cfg.g_w, cfg.g_h, 16), nullptr);
    img.bit_depth = 8;
    fill_picture(&img, i, 8);
    ASSERT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    picture_free(&img);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      const auto* data = static_cast<const uint8_t*>(p->frame.data);
      written.emplace_back(data, data + p->frame.size);
      frame_header h{};
      ASSERT_TRUE(test::read_intra_frame_header(data, p->frame.size, &h));
      EXPECT_TRUE(test::filters_of(h).any()) << "frame " << written.size() - 1;
    }
  }
  codec_close(&enc);
  ASSERT_EQ(written.size(), 2u);
  ASSERT_EQ(packed_frames().size(), 4u);
  for (size_t f = 0; f < written.size(); ++f) {
    EXPECT_EQ(packed_frames()[2 * f], written[f]) << "trial of frame " << f;
    EXPECT_EQ(packed_frames()[2 * f + 1], written[f]) << "frame " << f;
  }
}

}  // namespace
}  // namespace zeb
