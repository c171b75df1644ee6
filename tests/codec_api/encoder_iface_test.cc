/*
 * Checks the encoder interface at three levels: the configuration rules, the small conversion
 * helpers, and an open encoder that is fed pictures and drained of packets. Rule checks start from
 * the default settings, change as little as one rule needs and compare the exact message. The
 * stream tests share a fixture that installs a fake frame coder before the encoder opens and
 * removes it after the close. That installation takes no handle, so it is state outside the
 * encoder, and a test that needs inter frames must switch to the other fake before opening.
 * Packets are read after each call and checked for times, flags and layout.
 */
#include "codec_api/encoder_iface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/encoder_fakes.h"

namespace zeb {
namespace {

// Returns a fresh copy, so a test can change its configuration without touching another. The usage
// argument is 0, the one with a table of defaults.
enc_config defaults() {
  enc_config cfg{};
  EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  return cfg;
}

// The change receives both structures because the settings are split between them and some rules
// join the two, such as profile with colour space.
struct validation_case {
  const char* message;
  std::function<void(enc_config&, extra_config&)> change;
};

TEST(EncoderValidation, EveryRuleReportsItsMessage) {
  // A statistics record takes 184 bytes: one record is too few, 3 x 184 = 552 bytes are whole
  // records, and 185 bytes leave one over. They are static so that the lambdas below can name them
  // without capturing.
  static std::vector<uint8_t> stats_one(184), stats_bad_eos(3 * 184), stats_odd(185);
  // Only one message comes back, so a row must satisfy the rules checked ahead of its own. A
  // height of 65536 breaks the stream's range, while 65535 passes that and meets the encoder's
  // 16384. A size of 8192x8192 fits both sides but has 67108864 samples, above 33177600. Likewise
  // a max_gf_interval of 1 is within the first range and fails the one that starts at 2.
  const std::vector<validation_case> cases = {
      {"g_w out of range [1..65535]", [](enc_config& c, extra_config&) { c.g_w = 0; }},
      {"g_h out of range [1..65535]", [](enc_config& c, extra_config&) { c.g_h = 65536; }},
      // Sizes the stream could carry but the encoder's frame state cannot.
      {"g_w out of range [1..16384]", [](enc_config& c, extra_config&) { c.g_w = 16385; }},
      {"g_h out of range [1..16384]", [](enc_config& c, extra_config&) { c.g_h = 65535; }},
      {"g_w * g_h out of range [..33177600]", [](enc_config& c, extra_config&) { c.g_w = c.g_h = 8192; }},
      {"g_timebase.den out of range [1..1000000000]", [](enc_config& c, extra_config&) { c.g_timebase.den = 0; }},
      {"g_timebase.num out of range [1..cfg->g_timebase.den]",
       [](enc_config& c, extra_config&) { c.g_timebase = {31, 30}; }},
      {"g_profile out of range [..3]", [](enc_config& c, extra_config&) { c.g_profile = 4; }},
      {"rc_max_quantizer out of range [..63]", [](enc_config& c, extra_config&) { c.rc_max_quantizer = 64; }},
      {"rc_min_quantizer out of range [..cfg->rc_max_quantizer]",
       [](enc_config& c, extra_config&) { c.rc_max_quantizer = 20, c.rc_min_quantizer = 21; }},
      {"lossless expected boolean", [](enc_config&, extra_config& e) { e.lossless = 2; }},
      {"aq_mode out of range [..AQ_MODE_COUNT - 1]", [](enc_config&, extra_config& e) { e.aq_mode = 4; }},
      {"deltaq_mode out of range [..DELTAQ_MODE_COUNT - 1]", [](enc_config&, extra_config& e) { e.deltaq_mode = 3; }},
      {"frame_periodic_boost out of range [..1]", [](enc_config&, extra_config& e) { e.frame_periodic_boost = 2; }},
      {"g_threads out of range [..64]", [](enc_config& c, extra_config&) { c.g_threads = 65; }},
      {"g_lag_in_frames out of range [..MAX_LAG_BUFFERS]", [](enc_config& c, extra_config&) { c.g_lag_in_frames = 26; }},
      {"rc_end_usage out of range [ZEB_VBR..ZEB_Q]", [](enc_config& c, extra_config&) { c.rc_end_usage = 4; }},
      {"rc_undershoot_pct out of range [..100]", [](enc_config& c, extra_config&) { c.rc_undershoot_pct = 101; }},
      {"rc_overshoot_pct out of range [..100]", [](enc_config& c, extra_config&) { c.rc_overshoot_pct = 101; }},
      {"rc_2pass_vbr_bias_pct out of range [..100]", [](enc_config& c, extra_config&) { c.rc_2pass_vbr_bias_pct = 101; }},
      {"kf_mode out of range [ZEB_KF_DISABLED..ZEB_KF_AUTO]", [](enc_config& c, extra_config&) { c.kf_mode = 2; }},
      {"rc_dropframe_thresh out of range [..100]", [](enc_config& c, extra_config&) { c.rc_dropframe_thresh = 101; }},
      {"g_pass out of range [ZEB_RC_ONE_PASS..ZEB_RC_LAST_PASS]", [](enc_config& c, extra_config&) { c.g_pass = 3; }},
      {"min_gf_interval out of range [..MAX_LAG_BUFFERS - 1]", [](enc_config&, extra_config& e) { e.min_gf_interval = 25; }},
      {"max_gf_interval out of range [..MAX_LAG_BUFFERS - 1]", [](enc_config&, extra_config& e) { e.max_gf_interval = 25; }},
      {"max_gf_interval out of range [2..(MAX_LAG_BUFFERS - 1)]", [](enc_config&, extra_config& e) { e.max_gf_interval = 1; }},
      {"max_gf_interval out of range [extra_cfg->min_gf_interval..(MAX_LAG_BUFFERS - 1)]",
       [](enc_config&, extra_config& e) { e.min_gf_interval = 10, e.max_gf_interval = 8; }},
      {"rc_resize_mode out of range [..RESIZE_MODES - 1]", [](enc_config& c, extra_config&) { c.rc_resize_mode = 3; }},
      {"rc_resize_denominator out of range [SCALE_NUMERATOR..SCALE_NUMERATOR << 1]",
       [](enc_config& c, extra_config&) { c.rc_resize_denominator = 7; }},
      {"rc_resize_kf_denominator out of range [SCALE_NUMERATOR..SCALE_NUMERATOR << 1]",
       [](enc_config& c, extra_config&) { c.rc_resize_kf_denominator = 17; }},
      {"kf_min_dist not supported in auto mode, use 0 or kf_max_dist instead.",
       [](enc_config& c, extra_config&) { c.kf_min_dist = 5, c.kf_max_dist = 30; }},
      {"motion_vector_unit_test out of range [..2]", [](enc_config&, extra_config& e) { e.motion_vector_unit_test = 3; }},
      {"enable_auto_alt_ref out of range [..2]", [](enc_config&, extra_config& e) { e.enable_auto_alt_ref = 3; }},
      {"enable_auto_bwd_ref out of range [..2]", [](enc_config&, extra_config& e) { e.enable_auto_bwd_ref = 3; }},
      {"cpu_used out of range [0..8]", [](enc_config&, extra_config& e) { e.cpu_used = -1; }},
      {"cpu_used out of range [0..8]", [](enc_config&, extra_config& e) { e.cpu_used = 9; }},
      {"noise_sensitivity out of range [..6]", [](enc_config&, extra_config& e) { e.noise_sensitivity = 7; }},
      {"superblock_size out of range [ZEB_SUPERBLOCK_SIZE_64X64..ZEB_SUPERBLOCK_SIZE_DYNAMIC]",
       [](enc_config&, extra_config& e) { e.superblock_size = 3; }},
      {"tile_columns out of range [..6]", [](enc_config&, extra_config& e) { e.tile_columns = 7; }},
      {"tile_rows out of range [..2]", [](enc_config&, extra_config& e) { e.tile_rows = 3; }},
      {"loop_filter_across_tiles_enabled out of range [..1]",
       [](enc_config&, extra_config& e) { e.loop_filter_across_tiles_enabled = 2; }},
      {"sharpness out of range [..7]", [](enc_config&, extra_config& e) { e.sharpness = 8; }},
      {"arnr_max_frames out of range [..15]", [](enc_config&, extra_config& e) { e.arnr_max_frames = 16; }},
      {"arnr_strength out of range [..6]", [](enc_config&, extra_config& e) { e.arnr_strength = 7; }},
      {"cq_level out of range [..63]", [](enc_config&, extra_config& e) { e.cq_level = 64; }},
      {"g_bit_depth out of range [ZEB_BITS_8..ZEB_BITS_12]", [](enc_config& c, extra_config&) { c.g_bit_depth = 16; }},
      {"g_input_bit_depth out of range [8..12]", [](enc_config& c, extra_config&) { c.g_input_bit_depth = 7; }},
      {"content out of range [ZEB_CONTENT_DEFAULT..ZEB_CONTENT_INVALID - 1]",
       [](enc_config&, extra_config& e) { e.content = 2; }},
      {"Option --tune=ssim is not currently supported in XR1.", [](enc_config&, extra_config& e) { e.tune = 1; }},
      {"rc_twopass_stats_in.buf not set.", [](enc_config& c, extra_config&) { c.g_pass = ZEB_RC_LAST_PASS; }},
      {"rc_twopass_stats_in.sz indicates truncated packet.",
       [](enc_config& c, extra_config&) { c.g_pass = 2, c.rc_twopass_stats_in = {stats_odd.data(), stats_odd.size()}; }},
      {"rc_twopass_stats_in requires at least two packets.",
       [](enc_config& c, extra_config&) { c.g_pass = 2, c.rc_twopass_stats_in = {stats_one.data(), stats_one.size()}; }},
      {"rc_twopass_stats_in missing EOS stats packet",
       [](enc_config& c, extra_config&) {
         // The last record counts 1 frame: a summary of 3 records would say 2.
         const double one = 1.0;
         // Two records are skipped to reach the last, and its count lies 168 bytes in: 2 x 184 +
         // 168 = 536. The bytes are copied because a byte vector need not be aligned for a double.
         std::memcpy(stats_bad_eos.data() + 2 * 184 + 168, &one, sizeof one);
         c.g_pass = 2, c.rc_twopass_stats_in = {stats_bad_eos.data(), stats_bad_eos.size()};
       }},
      {"Codec high bit-depth not supported in profile < 2", [](enc_config& c, extra_config&) { c.g_bit_depth = 10; }},
      {"Source high bit-depth not supported in profile < 2",
       [](enc_config& c, extra_config&) { c.g_input_bit_depth = 10; }},
      {"Codec bit-depth 8 not supported in profile > 1", [](enc_config& c, extra_config&) { c.g_profile = 2; }},
      {"color_space out of range [ZEB_CS_UNKNOWN..ZEB_CS_SRGB]",
       [](enc_config&, extra_config& e) { e.color_space = ZEB_CS_ICTCP; }},
      {"color_range out of range [0..1]", [](enc_config&, extra_config& e) { e.color_range = 2; }},
      {"color_space ZEB_CS_SRGB not supported in profile 0 or 2",
       [](enc_config&, extra_config& e) { e.color_space = ZEB_CS_SRGB; }},
      {"color_space ZEB_CS_SRGB not supported in profile 0 or 2",
       [](enc_config& c, extra_config& e) { c.g_profile = 2, c.g_bit_depth = 10, e.color_space = ZEB_CS_SRGB; }},
  };
  // The defaults themselves have to pass, or the messages below could come from them and not from
  // the change in the row.
  EXPECT_EQ(validate_config(defaults(), default_extra_config()), nullptr);
  // The largest sizes still accepted.
  enc_config widest = defaults(), largest = defaults();
  // Both sizes meet the area limit exactly: 16384 x 2025 and 7680 x 4320 are each 33177600. The
  // first also sits on the width limit, so an off-by-one in either rule would show.
  widest.g_w = 16384, widest.g_h = 2025;
  largest.g_w = 7680, largest.g_h = 4320;
  EXPECT_EQ(validate_config(widest, default_extra_config()), nullptr);
  EXPECT_EQ(validate_config(largest, default_extra_config()), nullptr);
  for (const auto& c : cases) {
    // Each row works on new copies, so a change cannot leak into the next row.
    enc_config cfg = defaults();
    extra_config extra = default_extra_config();
    c.change(cfg, extra);
    const char* msg = validate_config(cfg, extra);
    // Null means the configuration was accepted. The row's message is printed because the loop
    // leaves no other trace of which rule failed to fire.
    ASSERT_NE(msg, nullptr) << c.message;
    EXPECT_STREQ(msg, c.message);
  }
}

// Sizes beyond the encoder's limit fail at open with the limit named, not
// as an allocation failure.
TEST(EncoderValidation, OversizedOpenNamesTheLimit) {
  const struct {
    unsigned w, h;
    const char* message;
  } cases[] = {{16385, 64, "g_w out of range [1..16384]"},
               {64, 65535, "g_h out of range [1..16384]"},
               {8192, 8192, "g_w * g_h out of range [..33177600]"}};
  for (const auto& c : cases) {
    enc_config cfg = defaults();
    cfg.g_w = c.w, cfg.g_h = c.h;
    codec_handle h{};
    EXPECT_EQ(encoder_open(&h, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_BAD_PARAM);
    EXPECT_STREQ(status_detail(&h), c.message);
  }
}

// The counterpart of the missing-EOS row: the last of 3 records counts 3 - 1 = 2 frames, so it is
// taken as the summary of the two before it.
TEST(EncoderValidation, SummaryRecordMatchingTheCountPasses) {
  std::vector<uint8_t> stats(3 * 184);
  const double two = 2.0;
  std::memcpy(stats.data() + 2 * 184 + 168, &two, sizeof two);
  enc_config cfg = defaults();
  cfg.g_pass = ZEB_RC_LAST_PASS;
  cfg.rc_twopass_stats_in = {stats.data(), stats.size()};
  EXPECT_EQ(validate_config(cfg, default_extra_config()), nullptr);
}

// The open fails, yet the message must still be readable through the handle, which is all a caller
// has left to explain the failure.
TEST(EncoderValidation, FailedOpenKeepsTheDetail) {
  enc_config cfg = defaults();
  cfg.rc_end_usage = 7;
  codec_handle h{};
  EXPECT_EQ(encoder_open(&h, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h), "rc_end_usage out of range [ZEB_VBR..ZEB_Q]");
}

TEST(EncoderValidation, TwoPassEncodingIsRefusedCleanly) {
  for (int pass : {ZEB_RC_FIRST_PASS, ZEB_RC_LAST_PASS}) {
    // Two records with a summary of 2 - 1 = 1 frame satisfy the statistics rules. The refusal
    // therefore comes from two-pass coding itself, with its own status, and not from validation.
    std::vector<uint8_t> stats(2 * 184);
    const double one = 1.0;
    std::memcpy(stats.data() + 184 + 168, &one, sizeof one);
    enc_config cfg = defaults();
    cfg.g_pass = pass;
    cfg.rc_twopass_stats_in = {stats.data(), stats.size()};
    codec_handle h{};
    EXPECT_EQ(encoder_open(&h, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_FEATURE_UNSUPPORTED);
    EXPECT_STREQ(status_detail(&h), "Two-pass encoding is not available yet; use --passes=1");
  }
}

TEST(EncoderDefaults, UsageZeroTableAndInterfaceFacts) {
  const enc_config c = defaults();
  EXPECT_EQ(c.g_threads, 8u);
  EXPECT_EQ(c.g_w, 320u);
  EXPECT_EQ(c.g_h, 240u);
  EXPECT_EQ(c.g_timebase.num, 1);
  EXPECT_EQ(c.g_timebase.den, 30);
  EXPECT_EQ(c.g_lag_in_frames, 17u);
  EXPECT_EQ(c.rc_target_bitrate, 256u);
  EXPECT_EQ(c.rc_max_quantizer, 63u);
  EXPECT_EQ(c.rc_buf_sz, 6000u);
  EXPECT_EQ(c.rc_2pass_vbr_maxsection_pct, 2000u);
  EXPECT_EQ(c.kf_mode, ZEB_KF_AUTO);
  EXPECT_EQ(c.kf_max_dist, 9999u);
  enc_config other{};
  // Only usage 0 has defaults; another number is refused, not mapped to the nearest table.
  EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &other, 1), STATUS_BAD_PARAM);
  EXPECT_EQ(xr1_encoder_interface.capabilities, 0x50002u);
  EXPECT_EQ(std::string(xr1_encoder_interface.name).rfind("Zebvision Project XR1 Encoder 0.1.0", 0), 0u);
  const extra_config e = default_extra_config();
  EXPECT_EQ(e.cq_level, 10u);
  EXPECT_EQ(e.qm_min, 5u);
  EXPECT_EQ(e.qm_max, 9u);
  EXPECT_EQ(e.arnr_max_frames, 7u);
  EXPECT_EQ(e.superblock_size, ZEB_SUPERBLOCK_SIZE_DYNAMIC);
}

TEST(EncoderQuantizerScale, MapsBothWays) {
  EXPECT_EQ(quantizer_to_qindex(0), 0);
  EXPECT_EQ(quantizer_to_qindex(63), 255);
  // The way back is exact only from this side: 64 quantizers spread over the indexes 0 to 255, so
  // several indexes must share a quantizer. The strict rise checked next ensures that no two
  // quantizers share an index.
  for (int q = 0; q < 64; ++q) EXPECT_EQ(qindex_to_quantizer(quantizer_to_qindex(q)), q);
  for (int q = 1; q < 64; ++q) EXPECT_LT(quantizer_to_qindex(q - 1), quantizer_to_qindex(q));
}

TEST(SuperframeIndex, MarkerSizesAndWidth) {
  struct index_case {
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> bytes;
  };
  // The marker is 0xC0 with the bytes per size less one in bits 3 and 4 and the frame count less
  // one in the low three bits: 0xD2 is 0xC0 + (2 << 3) + 2, three bytes and three frames. Sizes
  // are little-endian, so 70000 = 0x11170 becomes 70 11 01. The width follows the largest size
  // written; the final 1 << 30 does not count.
  const std::vector<index_case> cases = {
      // Two frames, first of 10 bytes: one byte per size.
      {{10, 5000}, {0xC1, 9, 0xC1}},
      // Sizes are stored less one: 256 still fits one byte, 257 does not.
      {{256, 7}, {0xC1, 255, 0xC1}},
      {{257, 7}, {0xC9, 0x00, 0x01, 0xC9}},
      // Three frames, largest 70000: three bytes each; the last size is not written.
      {{70001, 3, 1 << 30}, {0xD2, 0x70, 0x11, 0x01, 0x02, 0x00, 0x00, 0xD2}},
      {{(1u << 24) + 1, 1}, {0xD9, 0x00, 0x00, 0x00, 0x01, 0xD9}},
  };
  for (const auto& c : cases) {
    // Ample room: three count bits allow eight frames, so the longest index is two markers and
    // seven sizes of four bytes, 30 bytes.
    uint8_t out[64];
    const size_t n = write_superframe_index(c.sizes.data(), (int)c.sizes.size(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
  }
}

// An open encoder with the fake coder, and helpers to feed it.
class EncoderFixture : public ::testing::Test {
 protected:
  // Runs before the test body, so the fake is in place when the encoder opens. A body may replace
  // it with the inter version, as long as it does so before open().
  void SetUp() override { use_frame_coding_ops(test::fake_coding::ops()); }
  // The encoder is closed while the coder it was opened with is still installed; only then is the
  // fake removed.
  void TearDown() override {
    if (open_) codec_close(&h_);
    use_frame_coding_ops(nullptr);
  }
  // Records success so that TearDown closes only an encoder that really opened.
  int open(const enc_config& cfg, long flags = 0) {
    const int res = encoder_open(&h_, &xr1_encoder_interface, &cfg, flags, ENCODER_ABI_VERSION);
    open_ = res == STATUS_OK;
    return res;
  }
  // The picture is freed as soon as the call returns, so an encoder with lag must keep its own
  // copy. The size and format are parameters, separate from the configuration, so that tests can
  // pass a mismatch.
  int encode(unsigned w, unsigned h, int64_t pts, unsigned long duration, int seed, long flags = 0,
             int format = I420) {
    image_desc img{};
    test::make_picture(&img, w, h, seed, format);
    const int res = encode_picture(&h_, &img, pts, duration, flags, 0);
    picture_free(&img);
    return res;
  }
  // Drains the queue. The packet records are copied but their data pointers still lead into the
  // encoder's memory, so read the bytes before the next encode call or the close.
  std::vector<codec_packet> packets() {
    std::vector<codec_packet> out;
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&h_, &cur)) out.push_back(*p);
    return out;
  }
  codec_handle h_{};
  bool open_ = false;
};

TEST_F(EncoderFixture, ControlsReturnTheirStatus) {
  enc_config cfg = defaults();
  cfg.g_w = 64, cfg.g_h = 48;
  ASSERT_EQ(open(cfg), STATUS_OK);
  // The codes tell the cases apart: a known id that is refused, a bad argument, a feature that is
  // not supported, and an id that is unknown.
  EXPECT_EQ(control_call(&h_, 3, 0), STATUS_NOT_CAPABLE);
  EXPECT_EQ(control_call(&h_, 8, 0), STATUS_BAD_PARAM);
  EXPECT_EQ(control_call(&h_, 40, 1), STATUS_FEATURE_UNSUPPORTED);
  EXPECT_STREQ(status_detail(&h_), "Bitstream required feature not supported by this decoder");
  EXPECT_EQ(control_call(&h_, 41, 1), STATUS_FEATURE_UNSUPPORTED);
  EXPECT_EQ(control_call(&h_, 7, 127), STATUS_OK);
  // 127 is the highest value this control takes, so the pair pins the limit from both sides.
  EXPECT_EQ(control_call(&h_, 7, 128), STATUS_BAD_PARAM);
  EXPECT_EQ(control_call(&h_, 9999, 1), STATUS_ERROR);
  // A setting control revalidates: a refused value leaves the old one.
  EXPECT_EQ(control_call(&h_, CTRL_SET_CQ_LEVEL, 64), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_), "cq_level out of range [..63]");
  EXPECT_EQ(control_call(&h_, CTRL_SET_COLOR_SPACE, ZEB_CS_ICTCP), STATUS_BAD_PARAM);
  EXPECT_EQ(control_call(&h_, CTRL_SET_TUNING, 1), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_), "Option --tune=ssim is not currently supported in XR1.");
  // This passes although refused values came before it. Had the cq_level of 64 stayed in the
  // settings, the check of the whole configuration would fail here too.
  EXPECT_EQ(control_call(&h_, CTRL_SET_CPUUSED, 4), STATUS_OK);
  EXPECT_EQ(control_call(&h_, CTRL_SET_TILE_COLUMNS, 7), STATUS_BAD_PARAM);
  // Pointer controls refuse a missing argument.
  EXPECT_EQ(control_call(&h_, 19, (int*)nullptr), STATUS_BAD_PARAM);
  image_desc img{};
  EXPECT_EQ(control_call(&h_, CTRL_GET_NEW_FRAME_IMAGE, &img), STATUS_ERROR);  // nothing coded yet
  ref_index_arg ref{};
  // The slots run from 0 to 7, so this is the first index out of range.
  ref.index = 8;
  EXPECT_EQ(control_call(&h_, CTRL_GET_REFERENCE, &ref), STATUS_ERROR);
  ref_copy_arg sel{};
  sel.selector = 8;
  EXPECT_EQ(control_call(&h_, CTRL_COPY_REFERENCE, &sel), STATUS_ERROR);
  scaling_mode_arg scale{4, 0};
  EXPECT_EQ(control_call(&h_, CTRL_SET_SCALEMODE, &scale), STATUS_BAD_PARAM);
  // The size for display is independent of the coded 64x48, and setting a smaller one needs no
  // reconfigure.
  render_size_arg rs{32, 24};
  EXPECT_EQ(control_call(&h_, CTRL_SET_RENDER_SIZE, &rs), STATUS_OK);
}

TEST_F(EncoderFixture, ActiveMapRoundTrip) {
  enc_config cfg = defaults();
  cfg.g_w = 64, cfg.g_h = 48;  // 4 x 3 blocks of 16x16
  cfg.g_lag_in_frames = 0;
  ASSERT_EQ(open(cfg), STATUS_OK);
  uint8_t out[12];
  // Rows come before columns: 48 / 16 = 3 rows of 64 / 16 = 4 blocks, which gives the 12 bytes of
  // the array.
  active_map_arg get{out, 3, 4};
  ASSERT_EQ(control_call(&h_, CTRL_GET_ACTIVEMAP, &get), STATUS_OK);
  for (uint8_t v : out) EXPECT_EQ(v, 1);  // disabled: all active
  // The three rows differ from one another, so swapped rows and columns would not survive the
  // comparison.
  uint8_t in[12] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0};
  active_map_arg set{in, 3, 4};
  ASSERT_EQ(control_call(&h_, CTRL_SET_ACTIVEMAP, &set), STATUS_OK);
  ASSERT_EQ(control_call(&h_, CTRL_GET_ACTIVEMAP, &get), STATUS_OK);
  EXPECT_EQ(0, std::memcmp(in, out, sizeof in));
  // A 4 x 4 map would have 16 entries and the array has 12, so the refusal has to come from the
  // dimensions, before the map is read.
  active_map_arg wrong{in, 4, 4};
  EXPECT_EQ(control_call(&h_, CTRL_SET_ACTIVEMAP, &wrong), STATUS_BAD_PARAM);
  // A key frame switches the map off.
  ASSERT_EQ(encode(64, 48, 0, 1, 0), STATUS_OK);
  ASSERT_EQ(control_call(&h_, CTRL_GET_ACTIVEMAP, &get), STATUS_OK);
  for (uint8_t v : out) EXPECT_EQ(v, 1);
  ASSERT_EQ(control_call(&h_, CTRL_SET_ACTIVEMAP, &set), STATUS_OK);
  // The map was set again just before, so there is something to switch off. A null map with the
  // right dimensions means off and is not an error.
  active_map_arg off{nullptr, 3, 4};
  ASSERT_EQ(control_call(&h_, CTRL_SET_ACTIVEMAP, &off), STATUS_OK);
  ASSERT_EQ(control_call(&h_, CTRL_GET_ACTIVEMAP, &get), STATUS_OK);
  for (uint8_t v : out) EXPECT_EQ(v, 1);
}

TEST_F(EncoderFixture, PictureChecks) {
  enc_config cfg = defaults();
  cfg.g_w = 64, cfg.g_h = 48;
  // The refusals below share one encoder: a refused picture must not damage it or change which
  // error the next one gets.
  ASSERT_EQ(open(cfg), STATUS_OK);
  EXPECT_EQ(encode(64, 48, 0, 1, 0, 0, I422), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_), "Invalid image format. I422, I444, I440 images are not supported in profile.");
  EXPECT_EQ(encode(64, 48, 0, 1, 0, 0, I44416), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_),
               "Invalid image format. 16-bit I422, I444, I440 images are not supported in profile.");
  // Only the height is off, by two lines, and the format is right, so the size rule alone can
  // fire.
  EXPECT_EQ(encode(64, 46, 0, 1, 0), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_), "Image size must match encoder init configuration size");
  // From here the size and format are correct, so the combination of flags is the sole reason for
  // the refusal.
  EXPECT_EQ(encode(64, 48, 0, 1, 0, 0x80000 | 0x400000), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_), "Conflicting flags.");
  EXPECT_EQ(encode(64, 48, 0, 1, 0, 0x800000 | 0x1000000), STATUS_BAD_PARAM);
}

TEST_F(EncoderFixture, ProfileOneRefusesFourTwoZeroSampling) {
  enc_config cfg = defaults();
  cfg.g_w = 64, cfg.g_h = 48, cfg.g_profile = 1;
  // The open succeeds because the configuration does not state the sampling. The clash with the
  // profile can be seen only when the first picture arrives.
  ASSERT_EQ(open(cfg), STATUS_OK);
  EXPECT_EQ(encode(64, 48, 0, 1, 0), STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h_), "4:2:0 color format requires profile 0 or 2");
}

TEST_F(EncoderFixture, ReconfigureRules) {
  enc_config cfg = defaults();
  cfg.g_w = 64, cfg.g_h = 48;
  ASSERT_EQ(open(cfg), STATUS_OK);
  // Each refused change starts again from the accepted configuration, so one mistake is tested at
  // a time.
  enc_config next = cfg;
  next.g_w = 96;
  EXPECT_EQ(xr1_encoder_interface.enc.reconfigure(h_.instance, &next), STATUS_BAD_PARAM);
  // The call went to the interface and not through the handle, so the message is read from the
  // instance.
  EXPECT_STREQ(h_.instance->error_detail, "Cannot change width or height after initialization");
  next = cfg;
  // The default lag is 17, so 20 would need a longer queue than the one made at open.
  next.g_lag_in_frames = 20;
  EXPECT_EQ(xr1_encoder_interface.enc.reconfigure(h_.instance, &next), STATUS_BAD_PARAM);
  EXPECT_STREQ(h_.instance->error_detail, "Cannot increase lag_in_frames");
  next = cfg;
  next.rc_target_bitrate = 500;
  // Lowering the lag is allowed, unlike raising it. Once accepted, this is the configuration in
  // force, which is what lets the width change below succeed where the earlier one failed.
  next.g_lag_in_frames = 0;
  EXPECT_EQ(xr1_encoder_interface.enc.reconfigure(h_.instance, &next), STATUS_OK);
  // With no lag a size change is allowed.
  next.g_w = 48;
  EXPECT_EQ(xr1_encoder_interface.enc.reconfigure(h_.instance, &next), STATUS_OK);
}

TEST_F(EncoderFixture, FramePacketsCarryTimesAndFlags) {
  enc_config cfg = defaults();
  cfg.g_w = 64, cfg.g_h = 48;
  cfg.g_lag_in_frames = 0;
  // One unit is 1/25 s. The pictures last two units each, so times of 0, 2, 4, 6 and 8 must come
  // back unchanged, and a mix-up with the frame number would show.
  cfg.g_timebase = {1, 25};
  cfg.kf_min_dist = cfg.kf_max_dist = 3;  // fixed interval through the frame counter
  ASSERT_EQ(open(cfg, OPEN_PSNR), STATUS_OK);
  std::vector<int64_t> pts;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(encode(64, 48, 2 * i, 2, i), STATUS_OK) << status_detail(&h_);
    int frames = 0, psnr = 0;
    for (const codec_packet& p : packets()) {
      if (p.kind == PACKET_PSNR) {
        ++psnr;
        // Entry 1 is luma, 64 x 48 = 3072 samples, and entry 2 is a chroma plane of 32 x 24 = 768.
        // Entry 0 is the total: 3072 + 2 x 768 = 4608.
        EXPECT_EQ(p.psnr.samples[1], 64u * 48u);
        EXPECT_EQ(p.psnr.samples[2], 32u * 24u);
        EXPECT_EQ(p.psnr.samples[0], 64u * 48u + 2u * 32u * 24u);
        EXPECT_EQ(p.psnr.psnr[0], 100.0);  // the fake coder reconstructs exactly
        continue;
      }
      ASSERT_EQ(p.kind, PACKET_FRAME);
      ++frames;
      EXPECT_EQ(p.frame.pts, 2 * i);
      EXPECT_EQ(p.frame.duration, 2u);
      EXPECT_EQ(p.frame.partition, -1);
      // Every frame is a key frame for now: key bit, and the compressor's
      // key and golden/alt-ref refresh bits shifted up.
      EXPECT_EQ(p.frame.flags & PKT_FLAG_KEY, PKT_FLAG_KEY);
      EXPECT_EQ(p.frame.flags >> 16, 0x1u | 0x2u | 0x4u | 0x8u);
      // A key frame refreshes references that later frames may use, so it must not be marked as
      // droppable.
      EXPECT_EQ(p.frame.flags & PKT_FLAG_DROPPABLE, 0u);
      EXPECT_GT(p.frame.size, 0u);
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(psnr, 1);
  }
  // Starts outside the range, so a control that returned success without writing a value would
  // fail the check.
  int q64 = -1;
  EXPECT_EQ(control_call(&h_, CTRL_GET_LAST_QUANTIZER_64, &q64), STATUS_OK);
  EXPECT_GE(q64, 0);
  EXPECT_LE(q64, 63);
  image_desc rec{};
  EXPECT_EQ(control_call(&h_, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
  EXPECT_EQ(rec.show_w, 64u);
  EXPECT_EQ(rec.show_h, 48u);
  // The last frame sits in every slot: slot 0 describes it, and copying the
  // last reference out gives its samples.
  ref_index_arg slot{};
  slot.index = 0;
  ASSERT_EQ(control_call(&h_, CTRL_GET_REFERENCE, &slot), STATUS_OK);
  // The plane addresses are equal, so this control hands out a view of the encoder's buffer. The
  // copy control below writes into memory that the test allocates and frees.
  EXPECT_EQ(slot.img.planes[0], rec.planes[0]);
  ref_copy_arg copy{};
  copy.selector = 1;
  ASSERT_NE(picture_alloc(&copy.img, I420, 64, 48, 16), nullptr);
  ASSERT_EQ(control_call(&h_, CTRL_COPY_REFERENCE, &copy), STATUS_OK);
  // Compared row by row over the 64 visible samples, because the two pictures may have different
  // strides and the padding is of no interest.
  for (unsigned y = 0; y < 48; ++y)
    ASSERT_EQ(0, std::memcmp(copy.img.planes[0] + y * copy.img.stride[0], rec.planes[0] + y * rec.stride[0], 64));
  picture_free(&copy.img);
  const image_desc* preview = xr1_encoder_interface.enc.preview(h_.instance);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->planes[0], rec.planes[0]);
}

TEST_F(EncoderFixture, LagHoldsPicturesUntilTheFlush) {
  enc_config cfg = defaults();
  cfg.g_w = 32, cfg.g_h = 32;
  cfg.g_lag_in_frames = 3;
  ASSERT_EQ(open(cfg), STATUS_OK);
  std::vector<int64_t> seen;
  auto collect = [&] {
    for (const codec_packet& p : packets())
      if (p.kind == PACKET_FRAME) seen.push_back(p.frame.pts);
  };
  // With a lag of 3, pictures 0 and 1 give nothing. Picture 2 is the third to wait and releases
  // frame 0, picture 3 releases 1 and picture 4 releases 2, so two pictures are left for the
  // flush.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(encode(32, 32, i, 1, i), STATUS_OK);
    collect();
  }
  // A queue of lag + 1 slots keeps one back: the first frame leaves once
  // three pictures wait.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  // Two flush calls would be enough for the remaining pictures. The other two check that flushing
  // an empty queue succeeds and adds no packet.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(encode_picture(&h_, nullptr, 0, 0, 0, 0), STATUS_OK);
    collect();
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(EncoderFixture, HiddenFramesTravelInASuperframe) {
  // The default fake yields key frames only; a hidden alt-ref needs the inter version, installed
  // before the encoder opens.
  use_frame_coding_ops(test::fake_coding::inter_ops());
  test::scoped_scale scale(20000);  // frames well inside the output buffer
  enc_config cfg = defaults();
  cfg.g_w = 32, cfg.g_h = 32;
  cfg.g_lag_in_frames = 16;
  ASSERT_EQ(open(cfg), STATUS_OK);
  std::vector<codec_packet> frames;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(encode(32, 32, i, 1, i), STATUS_OK);
    for (const codec_packet& p : packets())
      if (p.kind == PACKET_FRAME) frames.push_back(p);
    // Stops before another picture is encoded, because the bytes of the second packet are examined
    // below and still belong to the encoder.
    if (frames.size() >= 2) break;
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame.pts, 0);
  EXPECT_EQ(frames[0].frame.flags & PKT_FLAG_KEY, PKT_FLAG_KEY);
  // The second packet carries the hidden alt-ref and the shown picture 1:
  // an index of two sizes in front of both frames.
  const codec_packet& p = frames[1];
  EXPECT_EQ(p.frame.pts, 1);
  const uint8_t* d = static_cast<const uint8_t*>(p.frame.data);
  // With two frames the index takes at least three bytes, a marker, one size and the marker again,
  // and some frame data must follow.
  ASSERT_GE(p.frame.size, 4u);
  const uint8_t marker = d[0];
  EXPECT_EQ(marker & 0xE0, 0xC0);
  EXPECT_EQ(marker & 7, 1);  // two frames
  // Bits 3 and 4 hold the number of bytes per size, less one. The fake's frame sizes may change,
  // so the width is read from the marker and not assumed.
  const int width = ((marker >> 3) & 3) + 1;
  uint32_t first = 0;
  // Puts the one stored size together from its lowest byte upwards. The size of the second frame
  // is not in the index; it is whatever the packet has left.
  for (int b = 0; b < width; ++b) first |= (uint32_t)d[1 + b] << (8 * b);
  const size_t index_len = 2 + (size_t)width;
  EXPECT_EQ(d[index_len - 1], marker);
  // The fake packer's bytes follow the index: first frame, then the second.
  EXPECT_EQ(d[index_len], 1);
  // The stored value is the size less one, so the second frame starts one byte further on. With a
  // stored 9, the first frame takes 10 bytes.
  EXPECT_EQ(d[index_len + first + 1], 1);
  // Strictly greater, so the second frame has at least one byte.
  EXPECT_GT(p.frame.size, index_len + first + 1);
  EXPECT_EQ(p.frame.flags & PKT_FLAG_KEY, 0u);
}

TEST_F(EncoderFixture, FixedKeyFrameIntervalThroughTheCounter) {
  use_frame_coding_ops(test::fake_coding::inter_ops());
  test::scoped_scale scale(2000);
  struct interval_case {
    unsigned min_dist, max_dist;
    std::vector<int64_t> keys;
  };
  // The two huge maximum distances expect no key after the first. 4294967295 is the top of the
  // unsigned range, where adding one for a comparison would wrap to 0. With 7, the last key is at
  // 56, as 63 lies beyond the pictures sent.
  const interval_case cases[] = {{30, 30, {0, 30, 60}}, {0, 9999, {0}}, {0, 4294967295u, {0}}, {7, 7, {0, 7, 14, 21, 28, 35, 42, 49, 56}}};
  for (const auto& c : cases) {
    enc_config cfg = defaults();
    cfg.g_w = 16, cfg.g_h = 16;
    cfg.g_lag_in_frames = 0;
    cfg.kf_min_dist = c.min_dist;
    cfg.kf_max_dist = c.max_dist;
    ASSERT_EQ(open(cfg), STATUS_OK);
    std::vector<int64_t> keys;
    // 61 pictures have the times 0 to 60, just enough for the third key at a distance of 30.
    for (int i = 0; i < 61; ++i) {
      ASSERT_EQ(encode(16, 16, i, 1, i), STATUS_OK);
      for (const codec_packet& p : packets())
        if (p.kind == PACKET_FRAME && (p.frame.flags & PKT_FLAG_KEY)) keys.push_back(p.frame.pts);
    }
    EXPECT_EQ(keys, c.keys) << c.max_dist;
    // Each row opens its own encoder on the shared handle. Clearing the flag after the close stops
    // TearDown from closing it again, while an assertion that leaves the loop early still gets its
    // cleanup.
    codec_close(&h_);
    open_ = false;
  }
}

TEST_F(EncoderFixture, TimebaseRoundsToNearestUnit) {
  enc_config cfg = defaults();
  cfg.g_w = 32, cfg.g_h = 32;
  cfg.g_lag_in_frames = 0;
  // A unit is no whole number of microseconds: 7 units are 7007/30000 s, about 233566.67. A time
  // held in such a unit and cut down on the way back would return as 6, so the conversion has to
  // round.
  cfg.g_timebase = {1001, 30000};
  ASSERT_EQ(open(cfg), STATUS_OK);
  for (int64_t pts : {0, 1, 7, 1000}) {
    ASSERT_EQ(encode(32, 32, pts, 1, 0), STATUS_OK);
    const auto ps = packets();
    ASSERT_FALSE(ps.empty());
    EXPECT_EQ(ps.back().frame.pts, pts);
    EXPECT_EQ(ps.back().frame.duration, 1u);
  }
}

TEST_F(EncoderFixture, RequestedAndDisabledKeyFrames) {
  use_frame_coding_ops(test::fake_coding::inter_ops());
  test::scoped_scale scale(2000);
  struct key_case {
    unsigned lag;
    int kf_mode;
    unsigned kf_max;
    std::vector<int64_t> requested, keys;
  };
  // The keys are the first picture plus the requested ones. With key frames disabled, the maximum
  // distance of 6 must add none, yet the request at 11 in the last row is still honoured.
  const key_case cases[] = {
      {0, ZEB_KF_AUTO, 9999, {9, 17}, {0, 9, 17}},
      // A request inside an alt-ref's distance: the alt-ref gives way.
      {25, ZEB_KF_AUTO, 9999, {9, 17}, {0, 9, 17}},
      {0, ZEB_KF_DISABLED, 6, {}, {0}},
      {25, ZEB_KF_DISABLED, 6, {11}, {0, 11}},
  };
  for (const auto& c : cases) {
    enc_config cfg = defaults();
    cfg.g_w = 16, cfg.g_h = 16;
    cfg.g_lag_in_frames = c.lag;
    cfg.kf_mode = c.kf_mode;
    cfg.kf_max_dist = c.kf_max;
    ASSERT_EQ(open(cfg), STATUS_OK);
    std::vector<int64_t> keys, shown;
    // Collects the order of the pictures as well as the keys, so one run checks both that keys
    // land where asked and that no picture is lost.
    auto collect = [&] {
      for (const codec_packet& p : packets()) {
        if (p.kind != PACKET_FRAME) continue;
        shown.push_back(p.frame.pts);
        if (p.frame.flags & PKT_FLAG_KEY) keys.push_back(p.frame.pts);
      }
    };
    for (int64_t i = 0; i < 30; ++i) {
      const bool request = std::find(c.requested.begin(), c.requested.end(), i) != c.requested.end();
      ASSERT_EQ(encode(16, 16, i, 1, (int)i, request ? (long)EFLAG_FORCE_KF : 0L), STATUS_OK);
      collect();
    }
    // 30 flush calls exceed the longest lag of 25, so the queue is empty afterwards whatever the
    // row. Calls with nothing left must still succeed.
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(encode_picture(&h_, nullptr, 0, 0, 0, 0), STATUS_OK);
      collect();
    }
    EXPECT_EQ(keys, c.keys) << "lag " << c.lag << " mode " << c.kf_mode;
    // One frame packet for each picture sent: a hidden frame must not appear as a packet of its
    // own, and a forced key must not drop or reorder the pictures around it.
    ASSERT_EQ(shown.size(), 30u);
    for (int64_t i = 0; i < 30; ++i) EXPECT_EQ(shown[(size_t)i], i);
    codec_close(&h_);
    open_ = false;
  }
}

TEST_F(EncoderFixture, RefreshFlagsReachTheFrame) {
  use_frame_coding_ops(test::fake_coding::inter_ops());
  test::scoped_scale scale(2000);
  // The upper half of the packet flags carries the compressor's own frame flags, shifted by 16, so
  // its golden bit 0x2 becomes 0x20000.
  const uint32_t golden = 0x2u << 16, altref = 0x8u << 16;
  struct refresh_case {
    unsigned error_resilient;
    long flags;
    uint32_t refreshed;  // golden and alt-ref bits of the packet
    bool droppable;
  };
  // Naming one switch counts as a full decision: forcing golden also refreshes alt-ref, and
  // holding back alt-ref leaves golden on. The last two rows have the same flags and differ only
  // in error resilience, which alone decides whether the frame may be dropped.
  const refresh_case cases[] = {
      {0, 0, 0, false},
      // An explicit decision: every switch on but those named off.
      {0, EFLAG_FORCE_GF, golden | altref, false},
      {0, EFLAG_NO_UPD_ARF, golden, false},
      // Refreshing nothing with error resilience: nothing depends on it.
      {1, EFLAG_NO_UPD_LAST | EFLAG_NO_UPD_GF | EFLAG_NO_UPD_ARF, 0, true},
      {0, EFLAG_NO_UPD_LAST | EFLAG_NO_UPD_GF | EFLAG_NO_UPD_ARF, 0, false},
  };
  for (const auto& c : cases) {
    enc_config cfg = defaults();
    cfg.g_w = 16, cfg.g_h = 16;
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = c.error_resilient;
    ASSERT_EQ(open(cfg), STATUS_OK);
    // A key frame and two inter frames come first, so the flags act on an inter frame. Their
    // packets are not read: the single packet expected below relies on an encode call starting a
    // new list.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(16, 16, i, 1, i), STATUS_OK);
    ASSERT_EQ(encode(16, 16, 3, 1, 3, c.flags), STATUS_OK);
    const auto ps = packets();
    ASSERT_EQ(ps.size(), 1u);
    const uint32_t f = ps[0].frame.flags;
    EXPECT_EQ(f & (golden | altref), c.refreshed) << std::hex << c.flags;
    EXPECT_EQ((f & PKT_FLAG_DROPPABLE) != 0, c.droppable) << std::hex << c.flags;
    // A key frame has refresh bits of its own, which would hide the effect of the flags.
    EXPECT_EQ(f & PKT_FLAG_KEY, 0u);
    // The decision holds for one frame only.
    ASSERT_EQ(encode(16, 16, 4, 1, 4), STATUS_OK);
    EXPECT_EQ(packets()[0].frame.flags & (golden | altref | PKT_FLAG_DROPPABLE), 0u) << std::hex << c.flags;
    codec_close(&h_);
    open_ = false;
  }
}

}  // namespace
}  // namespace zeb
