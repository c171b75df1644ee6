/*
 * Feeds YUV4MPEG2 streams built in memory to the Y4M reader and checks header fields, pictures,
 * results and the exact text on standard error. The tests wrap their bytes in mem_file, start the
 * reader through start_reader, may then ask for pictures, and call y4m_stop on a reader that
 * started. Where the reader converts chroma, the expected planes come from plain reference filters
 * that work on one sample at a time and clamp positions at the plane edge. Tables of headers and
 * frame bodies pin the limits and messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec_api/image_desc.h"
#include "io/y4m_reader.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// A read-only FILE over bytes held by the test.
struct mem_file {
  // The FILE reads straight from this string, so the string has to stay in place while f is open.
  // The destructor body closes f before the members go. One object owns the FILE, so it must not
  // be copied.
  std::string bytes;
  FILE* f = nullptr;
  explicit mem_file(std::string b) : bytes(std::move(b)) {
    if (bytes.empty()) bytes.push_back('\0');  // fmemopen needs a non-empty buffer
    f = fmemopen(bytes.data(), bytes.size(), "rb");
  }
  ~mem_file() {
    if (f) std::fclose(f);
  }
};

// Opens like the front end: the first four bytes are read for type detection
// and handed over.
struct opened {
  int start_result = 0;
  std::string err;
};
// The capture covers y4m_start alone, so o.err holds just its messages. n falls below 4 for a very
// short input and is passed on as it is.
opened start_reader(y4m_reader* r, FILE* f, int want_420) {
  uint8_t detect[4];
  const size_t n = std::fread(detect, 1, 4, f);
  testing::internal::CaptureStderr();
  opened o;
  o.start_result = y4m_start(r, f, detect, n, want_420);
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// Rows are packed without padding, so sample (x, y) sits at y * w + x. For 16-bit video w counts
// bytes, not samples.
struct plane8 {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
  plane8() = default;
  plane8(int w_, int h_) : w(w_), h(h_), v((size_t)w_ * h_) {}
  uint8_t at(int x, int y) const { return v[(size_t)y * w + x]; }
};

plane8 random_plane(test::rng& g, int w, int h) {
  plane8 p(w, h);
  for (auto& s : p.v) s = (uint8_t)g.bits(8);
  return p;
}

// Reference 1-D filters written from the definition: out[i] uses taps over
// in[origin(i) + k], positions clamped to the plane, (sum + 64) >> 7 clamped.
using tap_choice = std::function<std::pair<const int*, int>(int)>;  // taps, origin
// The taps used here sum to 128, so >> 7 keeps a flat area flat: 100 gives (12800 + 64) >> 7 =
// 100. Negative taps can push the result below 0 or above 255, hence the final clamp.
uint8_t apply(const std::function<int(int)>& in, int last, const int* taps, int n, int origin) {
  int sum = 64;
  for (int k = 0; k < n; ++k) sum += taps[k] * in(std::clamp(origin + k, 0, last));
  return (uint8_t)std::clamp(sum >> 7, 0, 255);
}
plane8 filter_rows(const plane8& in, int out_w, int ntaps, const tap_choice& choose) {
  plane8 out(out_w, in.h);
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < out_w; ++x) {
      auto [taps, origin] = choose(x);
      out.v[(size_t)y * out_w + x] = apply([&](int i) { return in.at(i, y); }, in.w - 1, taps, ntaps, origin);
    }
  return out;
}
plane8 filter_cols(const plane8& in, int out_h, const int* taps, const std::function<int(int)>& origin) {
  plane8 out(in.w, out_h);
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < in.w; ++x)
      out.v[(size_t)y * in.w + x] = apply([&](int i) { return in.at(x, i); }, in.h - 1, taps, 6, origin(y));
  return out;
}

// With origin x - 2 the 114 tap falls on sample x, 35 on x + 1 and -17 on x - 1, which shifts the
// plane by a fraction of a sample.
const int RESITE[6] = {4, -17, 114, 35, -9, 1};
// RESITE mirrored. With origin y - 3 the 114 tap again falls on y, but 35 falls on y - 1, so the
// shift goes the other way.
const int PALDV_U[6] = {1, -9, 35, 114, -17, 4};
// With origin 2 * y - 2 the two 78 taps fall on samples 2 * y and 2 * y + 1, the pair that becomes
// one.
const int DECIMATE[6] = {3, -17, 78, 78, -17, 3};
// With origin x / 2 - 1 the 110 tap falls on sample x / 2 for even x. For odd x, the 50 and 86
// taps fall on x / 2 and x / 2 + 1.
const int UP_EVEN[4] = {1, 110, 18, -1};
const int UP_ODD[4] = {-3, 50, 86, -5};

plane8 resite_h(const plane8& p) {
  return filter_rows(p, p.w, 6, [](int x) { return std::pair{RESITE, x - 2}; });
}
// An odd height rounds up: 7 rows give 4. The last one starts at row 4 and reads rows 4, 5, 6, 6,
// 6, 6 after clamping.
plane8 halve_v(const plane8& p) {
  return filter_cols(p, (p.h + 1) / 2, DECIMATE, [](int y) { return 2 * y - 2; });
}

enum kind { DIRECT, MPEG2, PALDV, JPEG422, RESITE422, K411, K444, MONO };

struct chroma_case {
  const char* tag;  // text after "C", or nullptr for no C tag
  int want_420;
  int format, bpp;
  unsigned depth;
  // Subsampling of the picture handed out, as shifts, while src_dec_h and src_dec_v are the
  // divisors of the planes in the file. They disagree when the reader converts: 411 has divisors 4
  // and 1 but shifts 1 and 1.
  unsigned shift_x, shift_y;
  int src_dec_h, src_dec_v;  // file chroma subsampling (0 = no chroma planes)
  kind k;
  bool alpha;
};

// bpp counts significant bits, not storage: 4:2:0 at 10 bits has 1.5 samples per pixel and so 15,
// although a sample takes two bytes. want_420 changes the outcome for 422 and 444 but leaves
// 420jpeg alone, and 444alpha loses its alpha plane when converted.
const chroma_case CHROMA_CASES[] = {
    {nullptr, 0, I420, 12, 8, 1, 1, 2, 2, DIRECT, false},
    {"420", 0, I420, 12, 8, 1, 1, 2, 2, DIRECT, false},
    {"420jpeg", 1, I420, 12, 8, 1, 1, 2, 2, DIRECT, false},
    {"420p10", 0, I42016, 15, 10, 1, 1, 2, 2, DIRECT, false},
    {"420p12", 0, I42016, 18, 12, 1, 1, 2, 2, DIRECT, false},
    {"420mpeg2", 0, I420, 12, 8, 1, 1, 2, 2, MPEG2, false},
    {"420paldv", 0, I420, 12, 8, 1, 1, 2, 2, PALDV, false},
    {"422jpeg", 0, I420, 12, 8, 1, 1, 2, 1, JPEG422, false},
    {"422", 0, I422, 16, 8, 1, 0, 2, 1, DIRECT, false},
    {"422", 1, I420, 12, 8, 1, 1, 2, 1, RESITE422, false},
    {"422p10", 0, I42216, 20, 10, 1, 0, 2, 1, DIRECT, false},
    {"422p12", 0, I42216, 24, 12, 1, 0, 2, 1, DIRECT, false},
    {"411", 0, I420, 12, 8, 1, 1, 4, 1, K411, false},
    {"444", 0, I444, 24, 8, 0, 0, 1, 1, DIRECT, false},
    {"444", 1, I420, 12, 8, 1, 1, 1, 1, K444, false},
    {"444p10", 0, I44416, 30, 10, 0, 0, 1, 1, DIRECT, false},
    {"444p12", 0, I44416, 36, 12, 0, 0, 1, 1, DIRECT, false},
    {"444alpha", 0, 0x506, 32, 8, 0, 0, 1, 1, DIRECT, true},
    {"444alpha", 1, I420, 12, 8, 1, 1, 1, 1, K444, true},
    {"mono", 0, I420, 12, 8, 1, 1, 0, 0, MONO, false},
};

std::string header_for(const char* tag, int w, int h) {
  std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1";
  if (tag) s += std::string(" C") + tag;
  return s + "\n";
}

// Every chroma type on an odd size, two frames: direct types hand out the file
// bytes unchanged, converted types match the reference filters.
TEST(Y4mReader, EveryChromaType) {
  // Odd sizes force the rounding up: half of 9 by 7 is 5 by 4, and a quarter of 9 is 3.
  const int W = 9, H = 7;
  for (const chroma_case& c : CHROMA_CASES) {
    SCOPED_TRACE(std::string(c.tag ? c.tag : "(none)") + (c.want_420 ? " want_420" : ""));
    // Reseeding gives a case the same data whatever runs before it.
    test::rng g(7);
    const size_t bytes = c.depth > 8 ? 2 : 1;
    std::string file = header_for(c.tag, W, H);
    struct frame_planes {
      std::vector<plane8> p;  // Y, U, V, alpha as stored (16-bit as byte rows twice as wide)
    };
    std::vector<frame_planes> frames(2);
    for (auto& fr : frames) {
      file += "FRAME\n";
      fr.p.push_back(random_plane(g, W * (int)bytes, H));
      // Mono has divisor 0 and no chroma in the file; the test also keeps 0 out of the divisions
      // below.
      if (c.src_dec_h) {
        const int cw = (W + c.src_dec_h - 1) / c.src_dec_h, ch = (H + c.src_dec_v - 1) / c.src_dec_v;
        fr.p.push_back(random_plane(g, cw * (int)bytes, ch));
        fr.p.push_back(random_plane(g, cw * (int)bytes, ch));
      }
      if (c.alpha) fr.p.push_back(random_plane(g, W, H));
      for (auto& pl : fr.p) file.append(pl.v.begin(), pl.v.end());
    }
    mem_file mf(file);
    y4m_reader r;
    opened o = start_reader(&r, mf.f, c.want_420);
    ASSERT_EQ(o.start_result, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(r.bit_depth, c.depth);
    for (auto& fr : frames) {
      image_desc pic;
      ASSERT_EQ(y4m_next_picture(&r, mf.f, &pic), 1);
      EXPECT_EQ(pic.format, c.format);
      EXPECT_EQ(pic.bpp, c.bpp);
      // The depth is reported by the reader, not by the picture, where this field stays 0.
      EXPECT_EQ(pic.bit_depth, 0u);
      EXPECT_EQ(pic.show_w, (unsigned)W);
      EXPECT_EQ(pic.show_h, (unsigned)H);
      EXPECT_EQ(pic.alloc_w, (unsigned)W);
      EXPECT_EQ(pic.chroma_shift_x, c.shift_x);
      EXPECT_EQ(pic.chroma_shift_y, c.shift_y);
      const int cw = (W + (1 << c.shift_x) - 1) >> c.shift_x;
      const int ch = (H + (1 << c.shift_y) - 1) >> c.shift_y;
      EXPECT_EQ(pic.stride[PLANE_Y], W * (int)bytes);
      EXPECT_EQ(pic.stride[PLANE_U], cw * (int)bytes);
      EXPECT_EQ(pic.stride[PLANE_V], cw * (int)bytes);
      std::vector<plane8> want;
      want.push_back(fr.p[0]);
      switch (c.k) {
        case DIRECT:
          for (size_t i = 1; i < fr.p.size(); ++i) want.push_back(fr.p[i]);
          break;
        case MPEG2:
          for (int i = 1; i <= 2; ++i) want.push_back(resite_h(fr.p[i]));
          break;
        case PALDV:
          // U and V share the horizontal step but are shifted in opposite vertical directions.
          want.push_back(filter_cols(resite_h(fr.p[1]), ch, PALDV_U, [](int y) { return y - 3; }));
          want.push_back(filter_cols(resite_h(fr.p[2]), ch, RESITE, [](int y) { return y - 2; }));
          break;
        case JPEG422:
          for (int i = 1; i <= 2; ++i) want.push_back(halve_v(fr.p[i]));
          break;
        case RESITE422:
          // The horizontal step has to come first: each pass rounds and clamps to 8 bits, so
          // swapping them could change the result.
          for (int i = 1; i <= 2; ++i) want.push_back(halve_v(resite_h(fr.p[i])));
          break;
        case K411:
          for (int i = 1; i <= 2; ++i)
            want.push_back(halve_v(filter_rows(fr.p[i], cw, 4, [](int x) {
              // For x = 4 the origin is 1, so the taps cover samples 1, 2, 3 and 4, and the last
              // two clamp to 2 in a plane 3 wide.
              return std::pair{(x & 1) ? UP_ODD : UP_EVEN, x / 2 - 1};
            })));
          break;
        case K444:
          for (int i = 1; i <= 2; ++i)
            want.push_back(halve_v(
                filter_rows(fr.p[i], cw, 6, [](int x) { return std::pair{DECIMATE, 2 * x - 2}; })));
          break;
        case MONO:
          for (int i = 1; i <= 2; ++i) {
            // The file holds no chroma, so the reader has to supply planes of neutral 128.
            plane8 grey(cw, ch);
            std::fill(grey.v.begin(), grey.v.end(), 128);
            want.push_back(grey);
          }
          break;
      }
      ASSERT_EQ(want.size(), c.format == 0x506 ? 4u : 3u);
      for (size_t p = 0; p < want.size(); ++p) {
        SCOPED_TRACE("plane " + std::to_string(p));
        ASSERT_NE(pic.planes[p], nullptr);
        for (int y = 0; y < want[p].h; ++y)
          ASSERT_EQ(std::memcmp(pic.planes[p] + (size_t)y * pic.stride[p], &want[p].v[(size_t)y * want[p].w],
                                want[p].w),
                    0)
              << "row " << y;
      }
    }
    // Both frames are used up, so a third call must report 0, not an error.
    image_desc pic;
    EXPECT_EQ(y4m_next_picture(&r, mf.f, &pic), 0);  // clean end of input
    y4m_stop(&r);
  }
}

struct header_case {
  std::string header;  // whole header line including its newline (or not, when truncated)
  int want_420;
  bool opens;
  std::string err;  // exact standard error text
};

TEST(Y4mReader, HeaderChecksAndMessages) {
  const std::string ok = " W8 H6 F30:1 Ip\n";
  // The prefix is 26 characters, so 52 more make 78, the longest header accepted, not counting its
  // newline. One more x is refused.
  const std::string longest = "YUV4MPEG2 W8 H6 F30:1 Ip X" + std::string(78 - 26, 'x');
  ASSERT_EQ(longest.size(), 78u);
  const std::string bad_tags = "Error parsing YUV4MPEG2 header.\n";
  // The table pins limits from both sides: width 65535 opens and height 65536 does not, a
  // 15-character chroma tag is reported by name and a 16-character one is a parse error. A wrong
  // version digit gives a message but still opens, while a header cut before its newline fails
  // without one.
  const header_case cases[] = {
      {"YUV4MPEG2" + ok, 0, true, ""},
      {"YUV4MPEG2 W8 H6 F30:1\n", 0, true,
       "Warning: Input video interlacing format unknown; assuming progressive scan.\n"},
      {"YUV4MPEG2 W8 H6 F30:1 It\n", 0, false, "Input video is interlaced; Only progressive scan handled.\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Im\n", 0, false, "Input video is interlaced; Only progressive scan handled.\n"},
      {longest + "\n", 0, true, ""},
      {longest + "x\n", 0, false, "Error parsing header; not a YUV2MPEG2 file?\n"},
      {"YUV4MPEG3" + ok, 0, true, "Incorrect YUV input file version; YUV4MPEG2 required.\n"},
      {"YUV4MPEX2" + ok, 0, false, "Incomplete magic for YUV4MPEG file.\n"},
      {"YUV4MP\n", 0, false, "Incomplete magic for YUV4MPEG file.\n"},
      {"YUV4MPEG2 H6 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H6 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H6 F30 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 Wx H6 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H6 F30:1 Ip Ax\n", 0, false, bad_tags},
      {"YUV4MPEG2 W0 H6 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W-8 H6 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H65536 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W99999999999 H6 F30:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H6 F0:1 Ip\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H6 F30:1 Ip A-4:3\n", 0, false, bad_tags},
      {"YUV4MPEG2 W65535 H2 F30:1 Ip\n", 0, true, ""},
      {"YUV4MPEG2 W8 H6 F30:1 Ip XYZ Q\n", 0, true, ""},  // unknown tags are skipped
      {"YUV4MPEG2 W8 H6 F30:1 Ip C0123456789abcde\n", 0, false,
       "Unknown chroma sampling type: 0123456789abcde\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C0123456789abcdef\n", 0, false, bad_tags},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C420p10\n", 1, false, "Unsupported conversion from 420p10 to 420jpeg\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C420p12\n", 1, false, "Unsupported conversion from 420p12 to 420jpeg\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C422p10\n", 1, false, "Unsupported conversion from 422p10 to 420jpeg\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C422p12\n", 1, false, "Unsupported conversion from 422p12 to 420jpeg\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C444p10\n", 1, false, "Unsupported conversion from 444p10 to 420jpeg\n"},
      {"YUV4MPEG2 W8 H6 F30:1 Ip C444p12\n", 1, false, "Unsupported conversion from 444p12 to 420jpeg\n"},
      {"YUV4MPEG2 W8 H6", 0, false, ""},  // truncated before the newline
      {"YUV4", 0, false, ""},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.header);
    mem_file mf(c.header);
    y4m_reader r;
    opened o = start_reader(&r, mf.f, c.want_420);
    EXPECT_EQ(o.start_result == 0, c.opens);
    EXPECT_EQ(o.err, c.err);
    if (o.start_result == 0) {
      y4m_stop(&r);
    } else {
      // A failed start must leave no buffers behind, since y4m_stop is not called on this path.
      EXPECT_TRUE(r.pic_buf == nullptr && r.aux_buf == nullptr);
    }
  }
}

TEST(Y4mReader, HeaderFieldsAndDefaults) {
  {
    mem_file mf("YUV4MPEG2 W720 H576 F30000:1001 A4:3 Ip C422\n");
    y4m_reader r;
    ASSERT_EQ(start_reader(&r, mf.f, 0).start_result, 0);
    EXPECT_EQ(r.pic_w, 720);
    EXPECT_EQ(r.pic_h, 576);
    EXPECT_EQ(r.fps_n, 30000);
    EXPECT_EQ(r.fps_d, 1001);
    EXPECT_EQ(r.par_n, 4);
    EXPECT_EQ(r.par_d, 3);
    EXPECT_STREQ(r.chroma_type, "422");
    y4m_stop(&r);
  }
  {
    mem_file mf("YUV4MPEG2 W8 H6 F30:1 Ip\n");
    y4m_reader r;
    ASSERT_EQ(start_reader(&r, mf.f, 0).start_result, 0);
    // A missing A tag leaves par_n at 0 rather than giving 1:1, and a missing C tag means 420.
    EXPECT_EQ(r.par_n, 0);
    EXPECT_STREQ(r.chroma_type, "420");
    EXPECT_EQ(r.format, I420);
    y4m_stop(&r);
  }
}

struct frame_case {
  const char* name;
  std::string body;  // what follows the stream header
  std::vector<int> results;  // y4m_next_picture results in order
  std::string err;
};

TEST(Y4mReader, MalformedFrames) {
  const std::string data(4 * 2 + 2 * 2 * 1, 'd');  // 4x2 4:2:0 frame: 8 + 2 + 2 bytes
  // A picture gives 1, a clean end 0 and an error -1; after the end, a further call still gives 0.
  // Parameters of 78 bytes are skipped and 79 are refused, the same limit as for the stream
  // header. GARBAGE is long enough to be compared with the marker and counts as lost framing,
  // while FRA is too short and counts as a read error.
  const frame_case cases[] = {
      {"two frames", "FRAME\n" + data + "FRAME\n" + data, {1, 1, 0, 0}, ""},
      {"frame parameters skipped", "FRAME Ixyz Xabc\n" + data, {1, 0}, ""},
      {"parameters without newline", "FRAME " + std::string(79, 'x') + "\n" + data, {-1},
       "Error parsing Y4M frame header\n"},
      {"78 parameter bytes", "FRAME " + std::string(78, 'x') + "\n" + data, {1, 0}, ""},
      {"data cut short", "FRAME\n" + data.substr(0, 9), {-1}, "Error reading Y4M frame data.\n"},
      {"no data", "FRAME\n", {-1}, "Error reading Y4M frame data.\n"},
      {"parameters end at end of file", "FRAME abc", {-1}, "Error reading Y4M frame data.\n"},
      {"garbage after a frame", "FRAME\n" + data + "GARBAGE\n", {1, -1}, "Loss of framing in Y4M input data\n"},
      {"FRAME without separator", "FRAMES\n" + data, {-1}, "Loss of framing in Y4M input data\n"},
      {"truncated marker", "FRAME\n" + data + "FRA", {1, -1}, "Error reading Y4M frame data.\n"},
      {"empty body", "", {0}, ""},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "YUV4MPEG2 W4 H2 F30:1 Ip\n" + c.body;
    mem_file mf(file);
    y4m_reader r;
    ASSERT_EQ(start_reader(&r, mf.f, 0).start_result, 0);
    testing::internal::CaptureStderr();
    std::vector<int> got;
    for (size_t i = 0; i < c.results.size(); ++i) {
      image_desc pic;
      got.push_back(y4m_next_picture(&r, mf.f, &pic));
      // pic is looked at just after a result of 1. Its first byte must be d, which shows that
      // skipped parameters were not taken as picture data.
      if (got.back() == 1) {
        EXPECT_EQ(pic.planes[PLANE_Y][0], 'd');
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(got, c.results);
    y4m_stop(&r);
  }
}

}  // namespace
}  // namespace zeb
