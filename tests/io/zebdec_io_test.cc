// Input and output pieces of the decoder program: MD5, the IVF and WebM
// readers (every size checked), Y4M tags and the visible-sample walk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/ivf_reader.h"
#include "io/ivf_writer.h"
#include "io/md5.h"
#include "io/webm_reader.h"
#include "io/webm_writer.h"
#include "io/zebdec_output.h"
#include "support/test_util.h"

namespace zeb {
namespace {

std::string md5_of(const void* data, size_t size) {
  md5_state s;
  md5_init(&s);
  md5_update(&s, data, size);
  uint8_t d[16];
  char hex[33];
  md5_final(&s, d);
  md5_hex(d, hex);
  return hex;
}

// The empty text hashes nothing but padding, and the 80 digits fill one 64-byte block and part of
// a second.
TEST(Md5, KnownDigests) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_of(c.text, std::strlen(c.text)), c.digest) << c.text;
}

TEST(Md5, PiecewiseUpdatesEqualOneShot) {
  // Lengths around the 56- and 64-byte block boundaries exercise the padding.
  test::rng rng(7);
  // With 55 bytes the 0x80 marker and the 8-byte length just fill one block (55 + 1 + 8 = 64); 56
  // bytes push the padding into a second. 119 and 120 repeat this one block later.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = (uint8_t)rng.bits(8);
    md5_state s;
    md5_init(&s);
    size_t pos = 0;
    while (pos < len) {
      // A piece can be shorter or longer than the 64-byte block, so updates start and end at odd
      // places inside it. The minimum keeps the last piece within the data.
      const size_t n = std::min<size_t>(len - pos, (size_t)rng.range(1, 70));
      md5_update(&s, data.data() + pos, n);
      pos += n;
    }
    uint8_t d[16];
    char hex[33];
    md5_final(&s, d);
    md5_hex(d, hex);
    EXPECT_EQ(std::string(hex), md5_of(data.data(), len)) << len;
  }
}

// An IVF file in memory, written with the project's writer.
std::vector<uint8_t> ivf_file(const std::vector<std::string>& frames) {
  FILE* f = std::tmpfile();
  container_config cfg{64, 48, 1, 30};
  ivf_put_file_header(f, cfg, 0x31305258, (uint32_t)frames.size());
  int64_t pts = 0;
  for (const auto& fr : frames) {
    // The frame number serves as pts, counting from 0, and the size in the header has to match the
    // bytes written right after it.
    ivf_put_frame_header(f, pts++, fr.size());
    std::fwrite(fr.data(), 1, fr.size(), f);
  }
  std::vector<uint8_t> bytes((size_t)std::ftell(f));
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// The caller closes the file, and a tmpfile vanishes on close. The rewind is needed because the
// write leaves the position at the end.
FILE* file_of(const std::vector<uint8_t>& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(IvfReader, ReadsHeaderAndFrames) {
  FILE* f = file_of(ivf_file({"abc", std::string(5000, 'x')}));
  ivf_file_info info;
  ASSERT_EQ(ivf_read_file_header(f, nullptr, 0, &info), nullptr);
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.height, 48u);
  EXPECT_EQ(info.timebase_num, 1);
  EXPECT_EQ(info.timebase_den, 30);
  EXPECT_EQ(info.frame_count, 2u);
  frame_bytes fb;
  // Starts at -1 so that the 0 expected for the first frame proves that the reader stored it.
  int64_t pts = -1;
  const char* err = nullptr;
  ASSERT_EQ(ivf_read_frame(f, &fb, &pts, &err), 1);
  EXPECT_EQ(std::string((const char*)fb.data.get(), fb.size), "abc");
  EXPECT_EQ(pts, 0);
  ASSERT_EQ(ivf_read_frame(f, &fb, &pts, &err), 1);
  EXPECT_EQ(fb.size, 5000u);
  EXPECT_EQ(pts, 1);
  EXPECT_EQ(ivf_read_frame(f, &fb, &pts, &err), 0);
  std::fclose(f);
}

TEST(IvfReader, RefusesDamagedFiles) {
  const std::vector<uint8_t> good = ivf_file({"abcdef"});
  // A case changes one thing in a good file of 50 bytes: a 32-byte file header, a 12-byte frame
  // header and 6 bytes of data. Offset 0 means no patch, so the signature case alters byte 1.
  struct damage {
    const char* name;
    size_t keep;        // bytes kept (0 = all)
    size_t offset;      // byte patched (0 = none)
    uint8_t value;
    bool header_error;  // refused at the file header, else at the frame
  };
  // The frame size is stored low byte first from offset 32. Patching byte 32 turns 6 into 0, and
  // setting byte 35 to 0x7F claims 0x7F000006 bytes, about 2 GB. The cuts at 39 and 47 leave 7 of
  // the 12 header bytes and 3 of the 6 data bytes.
  const damage cases[] = {
      {"short file header", 20, 0, 0, true},
      {"bad signature", 0, 1, 'X', true},
      {"bad header size", 0, 6, 40, true},
      {"truncated frame header", 32 + 7, 0, 0, false},
      {"truncated frame data", 32 + 12 + 3, 0, 0, false},
      {"zero frame size", 0, 32, 0, false},
      {"oversized frame", 0, 35, 0x7F, false},
  };
  for (const damage& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (c.keep) bytes.resize(c.keep);
    if (c.offset) bytes[c.offset] = c.value;
    FILE* f = file_of(bytes);
    ivf_file_info info;
    const char* herr = ivf_read_file_header(f, nullptr, 0, &info);
    if (c.header_error) {
      EXPECT_NE(herr, nullptr) << c.name;
    } else {
      ASSERT_EQ(herr, nullptr) << c.name;
      frame_bytes fb;
      int64_t pts;
      const char* err = nullptr;
      EXPECT_EQ(ivf_read_frame(f, &fb, &pts, &err), -1) << c.name;
      EXPECT_NE(err, nullptr) << c.name;
      // An oversized or truncated size never makes the reader allocate the claimed size.
      EXPECT_LE(fb.capacity, size_t(2) << 20) << c.name;
    }
    std::fclose(f);
  }
}

TEST(WebmReader, ReadsFramesWrittenByTheMuxer) {
  const char* path = "zebdec_io_test.webm";
  container_config cfg{96, 64, 1, 25};
  webm_state st;
  st.debug = 1;
  st.file = std::fopen(path, "wb");
  ASSERT_NE(st.file, nullptr);
  ASSERT_EQ(webm_begin(&st, cfg, 0, 0, 0, 0, "t"), 0);
  const std::vector<std::string> frames = {"first", "second frame", std::string(3000, 'z')};
  for (size_t i = 0; i < frames.size(); ++i)
    webm_add_frame(&st, cfg, frames[i].data(), frames[i].size(), (int64_t)i, i == 0);
  webm_finish(&st);
  std::fclose(st.file);

  FILE* f = std::fopen(path, "rb");
  webm_stream_info info{};
  const char* err = nullptr;
  webm_reader* r = webm_open(f, nullptr, 0, &info, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(info.width, 96u);
  EXPECT_EQ(info.height, 64u);
  frame_bytes fb;
  int64_t t = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(webm_read_frame(r, &fb, &t, &err), 1) << i;
    EXPECT_EQ(std::string((const char*)fb.data.get(), fb.size), frames[i]);
    // Times come in nanoseconds: at 1/25 s per step, frame 2 is due at 80000000.
    EXPECT_EQ(t, (int64_t)i * 40000000) << i;
  }
  EXPECT_EQ(webm_read_frame(r, &fb, &t, &err), 0);
  // The reader is closed before the FILE it reads from. webm_open does not take the FILE over, so
  // the test closes it.
  webm_close(r);
  std::fclose(f);

  // Cut files are refused or end in an error after the frames before the
  // cut, never in a clean end; the index alone cut off counts too.
  std::vector<uint8_t> whole;
  {
    FILE* w = std::fopen(path, "rb");
    int ch;
    while ((ch = std::fgetc(w)) != EOF) whole.push_back((uint8_t)ch);
    std::fclose(w);
  }
  // The first cut loses a single byte at the end. The others start at 4 bytes and move on by about
  // 1/23 of the file; the + 1 keeps the step above zero.
  std::vector<size_t> keeps = {whole.size() - 1};
  for (size_t keep = 4; keep < whole.size(); keep += whole.size() / 23 + 1) keeps.push_back(keep);
  for (size_t keep : keeps) {
    FILE* g = file_of(std::vector<uint8_t>(whole.begin(), whole.begin() + (ptrdiff_t)keep));
    webm_reader* cut = webm_open(g, nullptr, 0, &info, &err);
    // last starts at -1 so that a file refused by webm_open counts as the expected error without a
    // read.
    int frames_read = 0, last = -1;
    while (cut && (last = webm_read_frame(cut, &fb, &t, &err)) == 1) ++frames_read;
    EXPECT_EQ(last, -1) << "kept " << keep << " of " << whole.size() << " bytes";
    // Equality is allowed, because a cut in the index leaves the three frames readable before the
    // error.
    EXPECT_LE(frames_read, (int)frames.size()) << keep;
    if (cut) webm_close(cut);
    std::fclose(g);
  }
  // Bytes after a whole segment are not a cut.
  {
    std::vector<uint8_t> padded = whole;
    // The 16 extra zero bytes must neither add a frame nor turn the clean end into an error.
    padded.resize(whole.size() + 16, 0);
    FILE* g = file_of(padded);
    webm_reader* r2 = webm_open(g, nullptr, 0, &info, &err);
    ASSERT_NE(r2, nullptr) << err;
    int frames_read = 0, last = -1;
    while ((last = webm_read_frame(r2, &fb, &t, &err)) == 1) ++frames_read;
    EXPECT_EQ(last, 0) << err;
    EXPECT_EQ(frames_read, (int)frames.size());
    webm_close(r2);
    std::fclose(g);
  }

  // Not WebM at all.
  FILE* g = file_of(std::vector<uint8_t>(64, 0x55));
  EXPECT_EQ(webm_open(g, nullptr, 0, &info, &err), nullptr);
  std::fclose(g);
  std::remove(path);
}

// 8-bit 4:2:0 is tagged 420jpeg, while the deeper formats add p and the depth. A depth without a
// tag, such as 9, gives a null pointer.
TEST(Y4mOutput, ColorTags) {
  const struct {
    int ss_x, ss_y;
    unsigned depth;
    const char* tag;
  } cases[] = {
      {1, 1, 8, "420jpeg"}, {1, 0, 8, "422"},     {0, 0, 8, "444"},    {0, 1, 8, "440"},
      {1, 1, 10, "420p10"}, {1, 0, 12, "422p12"}, {0, 0, 10, "444p10"},
  };
  for (const auto& c : cases) EXPECT_STREQ(y4m_color_tag(c.ss_x, c.ss_y, c.depth), c.tag);
  EXPECT_EQ(y4m_color_tag(1, 1, 9), nullptr);
}

// Row callback for for_each_row, with ctx as the vector to fill. The bytes are copied, so the row
// buffer may be reused after the call. Appending has no failure to report, hence true.
bool append_bytes(void* ctx, const uint8_t* b, size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  v->insert(v->end(), b, b + n);
  return true;
}

TEST(PictureRows, VisibleSamplesOnlyAndNarrowedEightBitContent) {
  // A 5x3 4:2:0 picture in 16-bit buffers holding 8-bit content: rows are
  // written as single bytes, chroma rounds up to 3x2, padding is left out.
  image_desc* img = picture_alloc(nullptr, I42016, 5, 3, 16);
  ASSERT_NE(img, nullptr);
  img->bit_depth = 8;
  // The value tells plane, row and column: column 2 of row 1 in plane 2 holds 212, the largest one
  // and still within a byte, so narrowing loses nothing.
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(img, p); ++y) {
      uint16_t* row = reinterpret_cast<uint16_t*>(img->planes[p] + y * img->stride[p]);
      for (unsigned x = 0; x < plane_width_of(img, p); ++x) row[x] = uint16_t(p * 100 + y * 10 + x);
    }
  std::vector<uint8_t> bytes;
  picture_rows pr;
  ASSERT_TRUE(for_each_row(&pr, img, append_bytes, &bytes));
  // Built from the visible sizes alone: 15 luma bytes and 6 for each chroma plane, 27 in total.
  std::vector<uint8_t> expect;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < (p ? 2u : 3u); ++y)
      for (unsigned x = 0; x < (p ? 3u : 5u); ++x) expect.push_back(uint8_t(p * 100 + y * 10 + x));
  EXPECT_EQ(bytes, expect);

  // The same picture at 10 bits is written with two bytes per sample.
  img->bit_depth = 10;
  // append_bytes adds at the end, so the first result has to go before the second walk.
  bytes.clear();
  ASSERT_TRUE(for_each_row(&pr, img, append_bytes, &bytes));
  EXPECT_EQ(bytes.size(), expect.size() * 2);
  EXPECT_EQ(bytes[2], 1);  // second luma sample, low byte first
  EXPECT_EQ(bytes[3], 0);
  picture_free(img);
}

}  // namespace
}  // namespace zeb
