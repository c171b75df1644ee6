// The XR1 decoder on streams built with the bitstream writers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"
#include "support/synthetic_stream.h"

namespace zeb {
namespace {

using test::frame_options;
using test::plain_picture;
using test::synthetic_encoder;

// Each instance owns one open handle for its lifetime, so a test that makes a new instance per
// stream carries no decoder state from one case to the next. ASSERT macros need a function
// returning void, so the constructor and output() use EXPECT: a failure is recorded and the test
// runs on.
struct decoder {
  codec_handle h{};
  decoder() {
    const dec_config cfg{1, 0, 0, 1};
    EXPECT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  }
  ~decoder() { codec_close(&h); }
  int decode(const std::vector<uint8_t>& p) { return decode_data(&h, p.data(), p.size(), nullptr, 0); }
  // The one picture the last decode produced (fails the test otherwise).
  plain_picture output() {
    frame_cursor c = nullptr;
    image_desc* img = take_frame(&h, &c);
    EXPECT_NE(img, nullptr);
    if (!img) return {};
    // The same cursor is advanced a second time and must come back null, which proves that the
    // packet gave exactly one picture.
    EXPECT_EQ(take_frame(&h, &c), nullptr);
    return test::picture_of(*img);
  }
  bool has_output() {
    frame_cursor c = nullptr;
    return take_frame(&h, &c) != nullptr;
  }
  std::string detail() {
    const char* d = status_detail(&h);
    return d ? d : "";
  }
};

struct format_case {
  const char* name;
  int width, height, ss_x, ss_y, bit_depth;
  // Tile counts are given as log2 but groups as a plain count: 2 and 1 mean 4 columns by 2 rows,
  // or 8 tiles. With 1 and 1 there are 4 tiles, so 3 groups cannot share them evenly, while 4
  // groups hold one tile each.
  int tile_col_log2, tile_row_log2, tile_groups;
};

const format_case format_cases[] = {
    {"420 8-bit", 64, 64, 1, 1, 8, 0, 0, 1},
    {"420 odd size", 99, 71, 1, 1, 8, 0, 0, 1},
    {"422", 96, 80, 1, 0, 8, 0, 0, 1},
    {"444", 72, 70, 0, 0, 8, 0, 0, 1},
    {"440", 70, 72, 0, 1, 8, 0, 0, 1},
    {"420 10-bit", 130, 66, 1, 1, 10, 0, 0, 1},
    {"444 12-bit", 80, 64, 0, 0, 12, 0, 0, 1},
    {"4 tile columns, 2 rows", 520, 140, 1, 1, 8, 2, 1, 1},
    {"tiles in 3 groups", 300, 200, 1, 1, 8, 1, 1, 3},
    {"one tile per group, 422 10-bit", 270, 130, 1, 0, 10, 1, 1, 4},
};

// Lossless frames reconstruct the source exactly: any slip in prediction
// edges, transform order, coefficient contexts or tile handling shows.
TEST(DecodeKeyFrame, LosslessFramesReproduceTheSource) {
  for (const format_case& c : format_cases) {
    SCOPED_TRACE(c.name);
    synthetic_encoder enc;
    const plain_picture src = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 11);
    frame_options opt;
    // A skipped block carries no residual and would keep its bare prediction, so none are allowed
    // here. The quantizer stays at the default of frame_options, and this test relies on that
    // default being lossless.
    opt.skip_percent = 0;
    opt.tile_col_log2 = c.tile_col_log2;
    opt.tile_row_log2 = c.tile_row_log2;
    opt.tile_groups = c.tile_groups;
    const auto pkt = enc.encode(src, opt);
    ASSERT_FALSE(pkt.empty()) << enc.error();
    // Checking the builder's own reconstruction first separates the two sides: a mismatch here
    // lies in the builder, one after decoding in the decoder. ASSERT leaves the whole test, so
    // later formats do not run.
    ASSERT_EQ(test::first_difference(enc.last_recon(), src), "");
    decoder d;
    ASSERT_EQ(d.decode(pkt), STATUS_OK) << d.detail();
    EXPECT_EQ(test::first_difference(d.output(), src), "");
  }
}

// Lossy frames: every transform size and type the block syntax allows, with
// and without quantizer matrices, against the builder's reconstruction.
TEST(DecodeKeyFrame, LossyFramesMatchTheReconstruction) {
  const struct {
    const char* name;
    int base_q;
    bool qm, small_tx_set;
    int tx_mode, skip_percent;
  } modes[] = {
      {"q 40, chosen sizes", 40, false, false, 4, 15},
      {"q 120, matrices", 120, true, false, 4, 10},
      {"q 200, small set, 32x32 only", 200, false, true, 3, 30},
      {"q 1, 8x8 max", 1, false, false, 1, 0},
  };
  for (const format_case& c : format_cases) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      synthetic_encoder enc;
      const plain_picture src = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 5);
      frame_options opt;
      opt.base_q = m.base_q;
      opt.qm = m.qm;
      opt.small_tx_set = m.small_tx_set;
      opt.tx_mode = m.tx_mode;
      opt.skip_percent = m.skip_percent;
      opt.tile_col_log2 = c.tile_col_log2;
      opt.tile_row_log2 = c.tile_row_log2;
      opt.tile_groups = c.tile_groups;
      // The seed follows the quantizer (40, 120, 200 or 1), so it differs between modes yet stays
      // the same on every run, and a failure can be repeated.
      opt.seed = (uint32_t)m.base_q;
      const auto pkt = enc.encode(src, opt);
      ASSERT_FALSE(pkt.empty()) << enc.error();
      decoder d;
      ASSERT_EQ(d.decode(pkt), STATUS_OK) << d.detail();
      // Quantization loses detail, so the reference is what the builder reconstructed, not the
      // source picture.
      EXPECT_EQ(test::first_difference(d.output(), enc.last_recon()), "");
    }
  }
}

}  // namespace
}  // namespace zeb
