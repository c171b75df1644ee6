// Encode/decode exactness of the block search through the generic
// interface, over rate-control modes, speeds, bit depths, subsamplings,
// tiles with threads, lossless, quantizer matrices, palettes, block deltas
// and the dist-8x8 metrics: the decoder's pictures must equal the
// encoder's reconstruction, and lossless pictures the source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "support/encoder_fakes.h"
#include "support/synthetic_stream.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// The row offset is added while the pointer is still to bytes, since the stride counts bytes. The
// cast comes after it, so x then counts samples.
int sample_of(const image_desc& img, int p, unsigned x, unsigned y) {
  if (img.format & FMT_FLAG_16BIT) return reinterpret_cast<const uint16_t*>(img.planes[p] + (size_t)y * img.stride[p])[x];
  return img.planes[p][(size_t)y * img.stride[p] + x];
}

// The support library's sample-by-sample comparison, on interface pictures.
std::string first_difference(const image_desc& a, const image_desc& b) {
  return test::first_difference(test::picture_of(a), test::picture_of(b));
}

// Settings for one round trip. The members with initializers keep those values unless a case
// overrides them, so a case names just what it varies.
struct config_case {
  const char* name;
  unsigned w, h;
  int format;
  int bit_depth;
  int end_usage;
  int speed;
  int cq_level;
  int lossless = 0;
  int qm = 0;
  int tile_columns = 0, tile_rows = 0, threads = 1;
  int content = 0;
  int deltaq = 0;
  int tune = 0;
  int dist_8x8 = 0;
  bool two_colours = false;  // screen-like picture
};

// Pictures with edges, noise and (optionally) two-valued text strokes.
void fill_picture(image_desc* img, int seed, bool two_colours, int bit_depth) {
  // The noise depends on the seed alone, so a picture can be made again exactly. The multiplier
  // and the 1 give neighbouring seeds different generator states and keep seed 0 from starting at
  // zero.
  test::rng rng((uint32_t)seed * 7 + 1);
  const bool hbd = (img->format & FMT_FLAG_16BIT) != 0;
  const int max = (1 << bit_depth) - 1;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(img, p); ++y)
      for (unsigned x = 0; x < plane_width_of(img, p); ++x) {
        int v;
        // Chroma stays flat and luma takes two values. With seed 0 on row 0, columns 0, 1 and 2
        // give remainders 0, 7 and 1, hence 220, 25 and 220.
        if (two_colours)
          v = p ? 128 : (((x * 7 + y * 3 + (unsigned)seed) % 13) < 4 ? 220 : 25);
        else
          v = (int)((x * 3 + y * 5 + (unsigned)seed * 11 + (unsigned)p * 40) & 0xFF) + rng.range(-3, 3);
        // Values are made on the 8-bit scale and then raised to the coded depth. Noise can push
        // 255 to 258, which at 10 bits is 1032 and is clamped to 1023.
        v = std::min(std::max(v << (bit_depth - 8), 0), max);
        if (hbd)
          reinterpret_cast<uint16_t*>(img->planes[p] + (size_t)y * img->stride[p])[x] = (uint16_t)v;
        else
          img->planes[p][(size_t)y * img->stride[p] + x] = (uint8_t)v;
      }
}

struct encoded_stream {
  std::vector<std::vector<uint8_t>> packets;
};

// Codes three pictures, decoding and comparing as it goes.
void run_case(const config_case& c, encoded_stream* stream) {
  enc_config cfg{};
  // The defaults have to be loaded first, as this call fills the structure that the lines below
  // adjust.
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  const bool hbd = c.bit_depth > 8;
  const bool is_420 = c.format == I420 || c.format == I42016;
  cfg.g_w = c.w;
  cfg.g_h = c.h;
  // With no lag a picture's packet can be taken right after it is encoded, so the loop needs no
  // flush at the end.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = (unsigned)c.threads;
  // High bit depth adds 2 and any subsampling other than 4:2:0 adds 1: 8-bit I420 gives 0, 8-bit
  // I444 gives 1, 10-bit I42016 gives 2 and 12-bit I44416 gives 3.
  cfg.g_profile = (hbd ? 2 : 0) + (is_420 ? 0 : 1);
  cfg.g_bit_depth = c.bit_depth;
  cfg.g_input_bit_depth = (unsigned)c.bit_depth;
  cfg.rc_end_usage = c.end_usage;
  cfg.rc_target_bitrate = 300;
  codec_handle enc{}, dec{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, hbd ? (long)OPEN_16BIT : 0L, ENCODER_ABI_VERSION), STATUS_OK)
      << status_detail(&enc);
  // The controls need an open encoder and are set before the first picture, so all three frames
  // are coded under the same settings.
  ASSERT_EQ(control_call(&enc, CTRL_SET_CPUUSED, c.speed), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, c.cq_level), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_LOSSLESS, c.lossless), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_ENABLE_QM, c.qm), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_TILE_COLUMNS, c.tile_columns), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_TILE_ROWS, c.tile_rows), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_TUNE_CONTENT, c.content), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_DELTAQ_MODE, c.deltaq), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_TUNING, c.tune), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_ENABLE_DIST_8X8, c.dist_8x8), STATUS_OK);
  dec_config dcfg{0, 0, 0, 1};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  int frames = 0;
  for (int i = 0; i < 3; ++i) {
    image_desc img{};
    ASSERT_NE(picture_alloc(&img, c.format, c.w, c.h, 16), nullptr);
    // The 16-bit formats tell the storage size, not whether 10 or 12 bits are in use, so the depth
    // is set separately.
    img.bit_depth = (unsigned)c.bit_depth;
    fill_picture(&img, i, c.two_colours, c.bit_depth);
    ASSERT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    // The cursor starts again from null for each picture, because every encode call yields a new
    // list of packets.
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      const uint8_t* data = static_cast<const uint8_t*>(p->frame.data);
      // The bytes are copied since the caller compares them after this encoder has been closed.
      if (stream) stream->packets.emplace_back(data, data + p->frame.size);
      ASSERT_EQ(decode_data(&dec, data, p->frame.size, nullptr, 0), STATUS_OK) << status_detail(&dec);
      image_desc rec{}, out{};
      // Both controls return the newest frame, so the comparison must happen before another
      // picture is encoded or packet decoded.
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      ASSERT_EQ(control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out), STATUS_OK);
      EXPECT_EQ(first_difference(rec, out), "") << "frame " << frames;
      if (c.lossless) {
        // Comparing the reconstruction with the source is enough here, as the check above already
        // ties the decoder's output to that reconstruction.
        EXPECT_EQ(first_difference(img, rec), "") << "lossless frame " << frames;
      }
      ++frames;
    }
    picture_free(&img);
  }
  // One frame per picture is required under every rate-control mode used, so a dropped frame fails
  // the case.
  EXPECT_EQ(frames, 3);
  codec_close(&enc);
  codec_close(&dec);
}

class SearchRoundTrip : public ::testing::TestWithParam<config_case> {};

TEST_P(SearchRoundTrip, DecoderMatchesReconstruction) { run_case(GetParam(), nullptr); }

// Takes the settings that all cases state. The rest come from the member initializers, and callers
// change them on the returned copy.
config_case make(const char* name, unsigned w, unsigned h, int format, int bd, int usage, int speed, int cq) {
  config_case c{};
  c.name = name;
  c.w = w;
  c.h = h;
  c.format = format;
  c.bit_depth = bd;
  c.end_usage = usage;
  c.speed = speed;
  c.cq_level = cq;
  c.threads = 1;
  return c;
}

std::vector<config_case> cases() {
  std::vector<config_case> v;
  v.push_back(make("q_speed0", 64, 48, I420, 8, ZEB_Q, 0, 30));
  // Odd in both directions, so 4:2:0 chroma rounds up to 81 by 49 and blocks at the right and
  // bottom edges are cut short.
  v.push_back(make("vbr_speed4_odd", 161, 97, I420, 8, ZEB_VBR, 4, 10));
  v.push_back(make("cbr_speed8", 96, 80, I420, 8, ZEB_CBR, 8, 10));
  v.push_back(make("cq_speed2", 72, 40, I420, 8, ZEB_CQ, 2, 20));
  // The variable is reused below. Each assignment from make replaces the whole structure, so an
  // option set for one case does not carry into the next.
  config_case c = make("qm_speed3", 80, 64, I420, 8, ZEB_Q, 3, 25);
  c.qm = 1;
  v.push_back(c);
  v.push_back(make("hbd10_420", 96, 64, I42016, 10, ZEB_Q, 4, 30));
  v.push_back(make("hbd12_444", 64, 40, I44416, 12, ZEB_Q, 5, 40));
  v.push_back(make("hbd10_422", 72, 64, I42216, 10, ZEB_VBR, 6, 10));
  v.push_back(make("s440_8", 64, 72, I440, 8, ZEB_Q, 3, 35));
  v.push_back(make("s444_8_speed1", 48, 48, I444, 8, ZEB_Q, 1, 45));
  // The width leaves room to split into columns, and the extra threads give the tiles workers. The
  // tile_rows case is tall for the same reason but stays on one thread.
  c = make("tiles_threads", 1024, 64, I420, 8, ZEB_Q, 6, 40);
  c.tile_columns = 2;
  c.threads = 4;
  v.push_back(c);
  c = make("tile_rows", 64, 200, I420, 8, ZEB_Q, 7, 40);
  c.tile_rows = 2;
  v.push_back(c);
  c = make("lossless_420", 40, 24, I420, 8, ZEB_Q, 4, 0);
  c.lossless = 1;
  v.push_back(c);
  c = make("lossless_444_10", 40, 32, I44416, 10, ZEB_Q, 2, 0);
  c.lossless = 1;
  v.push_back(c);
  // The two-valued picture goes with the content setting, so that palette coding has blocks with
  // few colours to work on.
  c = make("screen_palette", 64, 64, I420, 8, ZEB_Q, 2, 30);
  c.content = 1;
  c.two_colours = true;
  v.push_back(c);
  c = make("screen_palette_10", 64, 48, I42016, 10, ZEB_Q, 4, 30);
  c.content = 1;
  c.two_colours = true;
  v.push_back(c);
  c = make("deltaq", 136, 72, I420, 8, ZEB_Q, 5, 30);
  c.deltaq = 1;
  v.push_back(c);
  c = make("deltaq_lf", 136, 72, I420, 8, ZEB_Q, 5, 30);
  c.deltaq = 2;
  v.push_back(c);
  c = make("daala_dist", 64, 64, I420, 8, ZEB_Q, 3, 30);
  c.tune = 3;
  v.push_back(c);
  c = make("cdef_dist_10", 64, 48, I42016, 10, ZEB_Q, 4, 30);
  c.tune = 2;
  v.push_back(c);
  // This case turns the metric on through its own control, while the two before it go through the
  // tuning control.
  c = make("dist_8x8", 48, 40, I420, 8, ZEB_Q, 1, 30);
  c.dist_8x8 = 1;
  v.push_back(c);
  return v;
}

// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Configs, SearchRoundTrip, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<config_case>& info) { return std::string(info.param.name); });

// Tile workers give the stream the calling thread alone gives.
TEST(SearchThreads, WorkersCodeTheSameStream) {
  // Both runs share the tile split, because changing it would change the stream itself. The thread
  // count is the one difference.
  config_case c = make("threads", 1024, 64, I420, 8, ZEB_Q, 5, 35);
  c.tile_columns = 2;
  encoded_stream one, four;
  run_case(c, &one);
  c.threads = 4;
  run_case(c, &four);
  // Checked first because two runs that failed early could leave equal but incomplete packet
  // lists.
  ASSERT_EQ(one.packets.size(), 3u);
  EXPECT_EQ(one.packets, four.packets);
}

// Quality in Q mode: a higher cq-level gives a smaller stream and a
// reconstruction further from the source.
TEST(SearchQuality, QModeIsMonotonic) {
  // These starting values let the first level pass both comparisons, even with an error of zero.
  int64_t last_bytes = INT64_MAX;
  double last_err = -1;
  // The levels must rise, since each result is compared with the one before. Both comparisons are
  // strict, so two levels with equal size or equal error fail.
  for (int cq : {10, 25, 40, 55}) {
    enc_config cfg{};
    ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
    cfg.g_w = 96;
    cfg.g_h = 64;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = ZEB_Q;
    // A new encoder for each level keeps rate control and reference frames from carrying over.
    codec_handle enc{};
    ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
    ASSERT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 4), STATUS_OK);
    ASSERT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, cq), STATUS_OK);
    image_desc img{};
    ASSERT_NE(picture_alloc(&img, I420, 96, 64, 16), nullptr);
    img.bit_depth = 8;
    // The same seed gives all four levels the same source, so size and error differ through the
    // level alone.
    fill_picture(&img, 1, false, 8);
    ASSERT_EQ(encode_picture(&enc, &img, 0, 1, 0, 0), STATUS_OK);
    int64_t bytes = 0;
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur))
      if (p->kind == PACKET_FRAME) bytes += (int64_t)p->frame.size;
    image_desc rec{};
    ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
    double err = 0;
    // Sums squared differences over luma. The picture size is fixed, so the sums compare directly
    // without being averaged.
    for (unsigned y = 0; y < 64; ++y)
      for (unsigned x = 0; x < 96; ++x) {
        const double d = sample_of(img, 0, x, y) - sample_of(rec, 0, x, y);
        err += d * d;
      }
    EXPECT_LT(bytes, last_bytes) << "cq " << cq;
    EXPECT_GT(err, last_err) << "cq " << cq;
    last_bytes = bytes;
    last_err = err;
    picture_free(&img);
    codec_close(&enc);
  }
}

}  // namespace
}  // namespace zeb
