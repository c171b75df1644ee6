// Reports of the front end: histograms, time estimate, configuration
// warnings, PSNR and the reconstruction comparison.
#include "app/reports.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "app/histograms.h"
#include "support/run_capture.h"

namespace zeb {
namespace {

using test::capture_stderr;

// Builds the 40-column bar field that the expected texts share: n marks, then blanks up to the
// fixed width. n must stay within 0 to 40, because a larger value turns the padding count into a
// huge unsigned length.
std::string bar(int n) { return std::string((size_t)n, '=') + std::string((size_t)(40 - n), ' '); }

// Bars are scaled to the largest count and percentages to the sum. With 5, 1 and 2 hits the sum is
// 8: 5 fills all 40 columns and is 62.50%, 1 gets 1 * 40 / 5 = 8 columns, and 2 gets 16. Values
// without hits print no line, although 10 buckets were allowed.
TEST(QuantizerHistogram, OneLinePerValueWhenFewerThanBuckets) {
  int counts[64] = {};
  counts[3] = 5;
  counts[10] = 1;
  counts[20] = 2;
  const std::string out = capture_stderr([&] { print_quantizer_histogram(counts, 10); });
  EXPECT_EQ(out,
            "\nQuantizer Selection:\n"
            "   3   : " +
                bar(40) +
                "\t    5 ( 62.50%)\n"
                "  10   : " +
                bar(8) +
                "\t    1 ( 12.50%)\n"
                "  20   : " +
                bar(16) + "\t    2 ( 25.00%)\n");
}

// One hit against a largest count of 100 would scale to 0.4 columns and vanish, so a value that
// was used gets at least one mark. Its share is 1 of 101, or 0.99%.
TEST(QuantizerHistogram, SmallBucketStillShowsOneBar) {
  int counts[64] = {};
  counts[0] = 100;
  counts[1] = 1;
  const std::string out = capture_stderr([&] { print_quantizer_histogram(counts, 5); });
  EXPECT_EQ(out,
            "\nQuantizer Selection:\n"
            "   0   : " +
                bar(40) +
                "\t  100 ( 99.01%)\n"
                "   1   : " +
                bar(1) + "\t    1 (  0.99%)\n");
}

TEST(QuantizerHistogram, MergesTheEmptiestBucketWithItsSmallerNeighbour) {
  // Hits 4,1,3,2,6 at q 1..5 into 3 buckets: q2 (1) joins q3 (3 < 4 on its
  // left), then q4 (2) joins the lower neighbour 2-3 (4 < 6).
  int counts[64] = {};
  const int hits[] = {4, 1, 3, 2, 6};
  // Index 0 stays empty, so the labels start at 1. After the merges the buckets hold 4, 6 and 6 of
  // 16 hits, and the bars are scaled to the merged maximum of 6, not to a count before merging: 4
  // * 40 / 6 = 26.7, cut to 26.
  for (int i = 0; i < 5; ++i) counts[i + 1] = hits[i];
  const std::string out = capture_stderr([&] { print_quantizer_histogram(counts, 3); });
  EXPECT_EQ(out,
            "\nQuantizer Selection:\n"
            "   1   : " +
                bar(26) +
                "\t    4 ( 25.00%)\n"
                "   2- 4: " +
                bar(40) +
                "\t    6 ( 37.50%)\n"
                "   5   : " +
                bar(40) + "\t    6 ( 37.50%)\n");
}

// Checks the bucket merging and the printing directly, without a quantizer or rate histogram
// around them.
TEST(Histogram, MergeEdgesAndLabelWidths) {
  // The emptiest bucket at either end merges inward.
  hist_bucket b[4] = {{0, 0, 1}, {5, 5, 9}, {7, 7, 9}, {9, 9, 2}};
  int n = 4;
  // The first merge takes the bucket with 1 hit into its right neighbour, giving 0-5 with 10. The
  // next takes the one with 2 hits into its left neighbour, giving 7-9 with 11. The buckets and n
  // are changed in place, and the result is the largest count left, which callers need as the
  // scale of the bars.
  EXPECT_EQ(merge_buckets(b, 2, &n), 11);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(b[0].from, 0);
  EXPECT_EQ(b[0].to, 5);
  EXPECT_EQ(b[0].hits, 10);
  EXPECT_EQ(b[1].from, 7);
  EXPECT_EQ(b[1].to, 9);
  EXPECT_EQ(b[1].hits, 11);

  // The label columns widen with the number of digits in the upper bound, for single values and
  // ranges alike. These rows take one bound from each width that is checked, and the spaces are
  // part of the expected output.
  const struct {
    int to;
    const char* single;
    const char* range;
  } rows[] = {
      {0, "   0   : ", "   0- 0: "},
      {99, "  99   : ", "   1-99: "},
      {100, "  100    : ", "    1-100: "},
      {5000, "  5000     : ", "     1-5000: "},
      {123456, "  123456       : ", "       1-123456: "},
      {2000000, "  2000000        : ", "        1-2000000: "},
  };
  for (const auto& r : rows) {
    const hist_bucket single[1] = {{r.to, r.to, 1}};
    const hist_bucket range[1] = {{1, r.to, 1}};
    // One bucket with one hit, and 1 for the remaining arguments, gives a full bar and 100%, so
    // the label is all that varies between rows.
    EXPECT_EQ(capture_stderr([&] { print_buckets(single, 1, 1, 1); }),
              std::string(r.single) + bar(40) + "\t    1 (100.00%)\n")
        << r.to;
    // A range starting at 1 needs a larger upper bound, so the range text of the row for 0 is not
    // compared.
    if (r.to > 1) {
      EXPECT_EQ(capture_stderr([&] { print_buckets(range, 1, 1, 1); }),
                std::string(r.range) + bar(40) + "\t    1 (100.00%)\n")
          << r.to;
    }
  }
  // No buckets and a zero total must print nothing, and must not divide by that total.
  EXPECT_EQ(capture_stderr([&] { print_buckets(b, 0, 0, 0); }), "");
}

// Shared settings for the rate tests: a buffer of 1000 ms that starts with 500 ms, and a target of
// 100 kbit/s. With a timebase of 1/1000, a pts can be compared with those times directly.
enc_config rate_config() {
  enc_config c{};
  c.g_timebase = {1, 1000};  // pts in ms
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_target_bitrate = 100;
  return c;
}

// The packet carries a time and a size but no data pointer, so the rate histogram can be fed
// without encoding anything.
codec_packet frame_at(int64_t pts, size_t size) {
  codec_packet p{};
  p.kind = PACKET_FRAME;
  p.frame.pts = pts;
  p.frame.size = size;
  return p;
}

TEST(RateHistogram, WindowFromBufferAndRate) {
  const enc_config c = rate_config();
  bitrate_histogram* h = rate_hist_create(&c, {10, 1});
  // 1250 ms at 10 frames per second is 12.5 frames, cut to 12. The 10 ms buffer below comes to an
  // eighth of a frame and is raised to 1, since a window needs room for at least one packet.
  EXPECT_EQ(h->window, 12) << "1000 ms x 5/4 at 10 fps";
  rate_hist_destroy(h);
  enc_config tiny = c;
  tiny.rc_buf_sz = 10;
  h = rate_hist_create(&tiny, {10, 1});
  EXPECT_EQ(h->window, 1);
  rate_hist_destroy(h);
  h = rate_hist_create(&c, {10, 0});
  EXPECT_EQ(h->window, 1) << "a rate without denominator gives the minimum";
  rate_hist_destroy(h);
}

TEST(RateHistogram, EarlyFramesAreNotCountedThenAveragesOverTheBuffer) {
  const enc_config c = rate_config();
  bitrate_histogram* h = rate_hist_create(&c, {10, 1});
  for (int i = 0; i < 5; ++i) {
    // The pts run from 0 to 400 ms, all below the initial buffer level of 500 ms. The packets are
    // still remembered in count, because the first average that is taken must include them.
    const codec_packet p = frame_at(100 * i, 1250);
    rate_hist_update(h, &c, &p);
  }
  EXPECT_EQ(h->total, 0) << "before rc_buf_initial_sz";
  EXPECT_EQ(h->count, 5);
  // At 500 ms: six packets of 10 kbit over 500 ms.
  const codec_packet p = frame_at(500, 1250);
  // Six times 1250 bytes is 60000 bits, and over half a second that makes 120000 bit/s. A bucket
  // with one sample has that exact rate as both its ends, so the printed label is a single value
  // and not a range.
  rate_hist_update(h, &c, &p);
  EXPECT_EQ(h->total, 1);
  EXPECT_EQ(h->buckets[60].hits, 1);
  EXPECT_EQ(h->buckets[60].from, 120000);
  EXPECT_EQ(h->buckets[60].to, 120000);
  const std::string out = capture_stderr([&] { rate_hist_print(h, &c, 10); });
  EXPECT_EQ(out,
            "\nRate (over 1000ms window):\n  120000       : " + bar(40) + "\t    1 (100.00%)\n");
  rate_hist_destroy(h);

  // A packet whose whole window is itself adds nothing; without a target
  // nothing is counted either.
  bitrate_histogram* h2 = rate_hist_create(&c, {10, 1});
  const codec_packet late = frame_at(800, 100);
  // At 800 ms the initial level is passed, but a single packet spans no time, so there is no rate
  // to compute.
  rate_hist_update(h2, &c, &late);
  EXPECT_EQ(h2->total, 0);
  enc_config no_target = c;
  no_target.rc_target_bitrate = 0;
  const codec_packet later = frame_at(900, 100);
  // The histogram now holds two packets 100 ms apart, so the missing target alone keeps this one
  // from being counted.
  rate_hist_update(h2, &no_target, &later);
  EXPECT_EQ(h2->total, 0);
  rate_hist_destroy(h2);
}

// The limit is a distance of 8: 10 to 18 gives no warning, 10 to 17 does. The pair 0, 0 is exempt
// although its values are equal, and the reversed pair 30, 22 gives no warning because it is still
// 8 apart.
TEST(ConfigWarnings, QuantizerRange) {
  const std::string warning =
      "Warning: Bad quantizer values. Quantizer values should not be equal, and should differ by "
      "at least 8.\n";
  const struct {
    unsigned min_q, max_q;
    bool warns;
  } rows[] = {{4, 10, true},  {0, 0, false},   {10, 18, false}, {10, 17, true},
              {20, 20, true}, {30, 22, false}, {23, 30, true},  {0, 63, false}};
  for (const auto& r : rows) {
    enc_config c{};
    c.rc_min_quantizer = r.min_q;
    c.rc_max_quantizer = r.max_q;
    EXPECT_EQ(capture_stderr([&] { check_config_warnings(1, nullptr, &c); }),
              r.warns ? warning : "")
        << r.min_q << " " << r.max_q;
  }
}

// The value is 10 * log10(samples * peak * peak / squared error), capped at 100 dB, which also
// stands for a zero error. In the third case the ratio is 10000, hence 40 dB.
TEST(Psnr, FormulaAndSummary) {
  EXPECT_DOUBLE_EQ(psnr_of(100, 255, 0), 100.0) << "identical pictures";
  EXPECT_DOUBLE_EQ(psnr_of(100, 255, 1e-30), 100.0) << "capped";
  EXPECT_NEAR(psnr_of(1000, 255, 1000 * 255.0 * 255.0 / 1e4), 40.0, 1e-9);
  output_stream s{};
  EXPECT_EQ(capture_stderr([&] { print_psnr_summary(&s, 255); }), "") << "no packet counted";
  s.index = 2;
  s.psnr_frames = 2;
  s.psnr_sample_sum = 2000;
  s.psnr_sse_sum = 0;
  s.psnr_sums[0] = 200;
  s.psnr_sums[1] = 150;
  s.psnr_sums[2] = 120.5;
  s.psnr_sums[3] = 101;
  // The first figure comes from the summed squared error, here zero and so 100. The other four are
  // the sums divided by the 2 frames: 200, 150, 120.5 and 101 become 100, 75, 60.25 and 50.5.
  EXPECT_EQ(capture_stderr([&] { print_psnr_summary(&s, 255); }),
            "Stream 2 PSNR (Overall/Avg/Y/U/V) 100.000 100.000 75.000 60.250 50.500\n");
}

// A codec whose control 192 describes a picture chosen by the test.
image_desc* g_enc_picture = nullptr;
image_desc* g_dec_picture = nullptr;
struct picture_instance : codec_instance {
  // Points at the global pointer and not at a picture, because the codecs are opened in SetUp
  // before a test has chosen its pictures.
  image_desc** source;
};
int describe(codec_instance* in, control_arg a) {
  image_desc* out = a.as<image_desc>();
  image_desc* src = *static_cast<picture_instance*>(in)->source;
  // With no picture set the control fails, which is how a test plays a codec that has no
  // reconstruction to give.
  if (!out || !src) return STATUS_ERROR;
  *out = *src;
  // The copy shares its planes with the test's picture. Without clearing both flags, freeing the
  // copy would free memory that TearDown frees again.
  out->owns_buffer = out->owns_descriptor = 0;
  return STATUS_OK;
}
const control_entry kDescribe[] = {{CTRL_GET_NEW_FRAME_IMAGE, describe}, {0, nullptr}};
int create_enc(codec_handle* ctx, void*) {
  auto* p = new picture_instance();
  p->source = &g_enc_picture;
  ctx->instance = p;
  return STATUS_OK;
}
int create_dec(codec_handle* ctx, void*) {
  auto* p = new picture_instance();
  p->source = &g_dec_picture;
  ctx->instance = p;
  return STATUS_OK;
}
int release(codec_instance* in) {
  // Cast back to the type the create functions allocated, so that delete runs on the right type.
  delete static_cast<picture_instance*>(in);
  return STATUS_OK;
}
// Encoder and decoder differ in capability and create function alone. The other entries stay zero,
// since these tests just open, query and close the codecs.
codec_interface picture_iface(unsigned caps, int (*create)(codec_handle*, void*)) {
  codec_interface i{};
  i.name = "Pictures";
  i.interface_version = CODEC_INTERFACE_VERSION;
  i.capabilities = caps;
  i.create = create;
  i.release = release;
  i.controls = kDescribe;
  return i;
}

// Opens one fake codec per side on an output stream, so a comparison fetches its two pictures
// through the ordinary control call. The interfaces are members so that they outlive the codecs
// opened on them.
struct compare_fixture : ::testing::Test {
  codec_interface enc_iface = picture_iface(CAP_ENCODER, create_enc);
  codec_interface dec_iface = picture_iface(CAP_DECODER, create_dec);
  output_stream s{};
  enc_config cfg{};
  void SetUp() override {
    ASSERT_EQ(encoder_open(&s.encoder, &enc_iface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
    ASSERT_EQ(decoder_open(&s.decoder, &dec_iface, nullptr, 0, DECODER_ABI_VERSION), STATUS_OK);
    // These two numbers come back in the expected messages as "Stream 1" and "frame 7".
    s.index = 1;
    s.frames_written = 7;
  }
  void TearDown() override {
    codec_close(&s.encoder);
    codec_close(&s.decoder);
    picture_free(g_enc_picture);
    picture_free(g_dec_picture);
    // The pointers are global and would otherwise leave the next test with freed pictures.
    g_enc_picture = g_dec_picture = nullptr;
  }
  // Sets the visible samples of all planes to one value. Padding beyond the visible width is not
  // written, so a comparison must not depend on it. Strides count bytes, which is why the column
  // is multiplied by the sample size.
  static image_desc* filled(int format, unsigned w, unsigned h, int value) {
    image_desc* p = picture_alloc(nullptr, format, w, h, 16);
    const int bytes = (format & FMT_FLAG_16BIT) ? 2 : 1;
    for (int pl = 0; pl < 3; ++pl)
      for (unsigned r = 0; r < plane_height_of(p, pl); ++r)
        for (unsigned c = 0; c < plane_width_of(p, pl); ++c) {
          uint8_t* at = p->planes[pl] + (size_t)r * p->stride[pl] + (size_t)c * bytes;
          if (bytes == 2) {
            const uint16_t v = (uint16_t)value;
            std::memcpy(at, &v, 2);
          } else {
            *at = (uint8_t)value;
          }
        }
    return p;
  }
};

TEST_F(compare_fixture, FirstDifferenceInBlockOrderPerPlane) {
  g_enc_picture = filled(I420, 130, 70, 50);
  g_dec_picture = filled(I420, 130, 70, 50);
  // Raster order would find (10, 100) first; block order visits the first
  // 64x64 block before the second.
  g_dec_picture->planes[0][10 * g_dec_picture->stride[0] + 100] = 51;
  g_dec_picture->planes[0][20 * g_dec_picture->stride[0] + 5] = 52;
  // Chroma (65x35) blocks are 32x32: (33, 1) lies in the second block row,
  // (2, 40) in the first row's second block.
  g_dec_picture->planes[2][33 * g_dec_picture->stride[2] + 1] = 9;
  g_dec_picture->planes[2][2 * g_dec_picture->stride[2] + 40] = 8;
  const std::string out = capture_stderr([&] { compare_reconstruction(&s, 2); });
  // Positions read [row, column] and values {encoder/decoder}. A plane without a difference
  // reports -1 throughout, as U does here.
  EXPECT_EQ(out,
            "Stream 1: Encode/decode mismatch on frame 7 at Y[20, 5] {50/52}, U[-1, -1] {-1/-1}, "
            "V[2, 40] {50/8}: Unspecified internal error\n");
  EXPECT_EQ(s.mismatch_frame, 7);
  // Once found, the stream is not compared again.
  EXPECT_EQ(capture_stderr([&] { compare_reconstruction(&s, 2); }), "");
}

TEST_F(compare_fixture, EqualPicturesAndDepthConversion) {
  g_enc_picture = filled(I42016, 33, 17, 0x1234);
  g_dec_picture = filled(I420, 33, 17, 0x34);
  // 0x1234 cut to 8 bits is 0x34, so the two sides count as equal.
  EXPECT_EQ(capture_stderr([&] { compare_reconstruction(&s, 1); }), "")
      << "the 16-bit side is narrowed to its low bits";
  EXPECT_EQ(s.mismatch_frame, 0);

  picture_free(g_dec_picture);
  g_dec_picture = filled(I42016, 33, 17, 0x1234);
  uint16_t v = 0x1235;
  // The chroma planes of a 33x17 picture are 17x9, so row 8, column 16 is the very last sample.
  // Finding it shows that the clipped blocks at the right and bottom edges are compared too.
  std::memcpy(g_dec_picture->planes[1] + 8 * g_dec_picture->stride[1] + 2 * 16, &v, 2);
  EXPECT_EQ(capture_stderr([&] { compare_reconstruction(&s, 2); }),
            "Stream 1: Encode/decode mismatch on frame 7 at Y[-1, -1] {-1/-1}, U[8, 16] "
            "{4660/4661}, V[-1, -1] {-1/-1}: Unspecified internal error\n")
      << "16-bit samples compared whole";
}

TEST_F(compare_fixture, DifferentSizesReportWithoutReadingPastEither) {
  g_enc_picture = filled(I420, 64, 64, 1);
  g_dec_picture = filled(I420, 16, 16, 1);
  // Both pictures hold the value 1 everywhere, so the report comes from the sizes and has no
  // position to name.
  const std::string out = capture_stderr([&] { compare_reconstruction(&s, 2); });
  EXPECT_EQ(out,
            "Stream 1: Encode/decode mismatch on frame 7 at Y[-1, -1] {-1/-1}, U[-1, -1] {-1/-1}, "
            "V[-1, -1] {-1/-1}: Unspecified internal error\n");
}

TEST_F(compare_fixture, MissingReconstructionIsFatal) {
  g_enc_picture = filled(I420, 16, 16, 1);
  // The comparison ends the process on this error, so it runs captured. Had it returned, the exit
  // code would be 0.
  const test::run_result r = test::run_captured([&] {
    compare_reconstruction(&s, 2);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to get decoder reference frame: Unspecified internal error\n");
}

}  // namespace
}  // namespace zeb
