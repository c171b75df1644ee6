#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec_api/image_desc.h"
#include "io/input_source.h"

namespace zeb {
namespace {

// Sample value written for frame f, file plane i, position (x, y), byte b.
uint8_t pattern(int f, int i, unsigned x, unsigned y, unsigned b) {
  return (uint8_t)(f * 101 + i * 67 + x * 3 + y * 7 + b * 29);
}

struct raw_case {
  int format;
  unsigned w, h;
};

// Planes are read in file order Y, U, V (Y, V, U for YV12), rows into the
// descriptor's strides, the detection bytes first; a partial frame is an
// error (not the end of input), and reading stays failed after it.
TEST(RawReader, FileOrderAndEndOfInput) {
  const raw_case cases[] = {{I420, 321, 241}, {YV12, 321, 241}, {I42016, 9, 7}, {I444, 5, 3}, {I440, 5, 3}};
  for (const raw_case& c : cases) {
    SCOPED_TRACE(c.format);
    image_desc* pic = picture_alloc(nullptr, c.format, c.w, c.h, 32);
    ASSERT_NE(pic, nullptr);
    const unsigned bytes = (c.format & FMT_FLAG_16BIT) ? 2 : 1;
    // File plane i lands in descriptor plane order[i].
    const int order[3] = {PLANE_Y, c.format == YV12 ? PLANE_V : PLANE_U, c.format == YV12 ? PLANE_U : PLANE_V};
    std::string file;
    for (int f = 0; f < 2; ++f)
      for (int i = 0; i < 3; ++i)
        for (unsigned y = 0; y < plane_height_of(pic, order[i]); ++y)
          for (unsigned x = 0; x < plane_width_of(pic, order[i]); ++x)
            for (unsigned b = 0; b < bytes; ++b) file.push_back((char)pattern(f, i, x, y, b));
    file += "partial";  // a third frame cut short
    FILE* fp = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(fp, nullptr);
    input_source in{};
    in.file = fp;
    in.detect_count = std::fread(in.detect, 1, 4, fp);
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(read_raw_frame(&in, pic), 0);
      for (int i = 0; i < 3; ++i) {
        const int p = order[i];
        for (unsigned y = 0; y < plane_height_of(pic, p); ++y)
          for (unsigned x = 0; x < plane_width_of(pic, p); ++x)
            for (unsigned b = 0; b < bytes; ++b)
              ASSERT_EQ(pic->planes[p][(size_t)y * pic->stride[p] + x * bytes + b], pattern(f, i, x, y, b))
                  << "frame " << f << " file plane " << i << " at " << x << "," << y;
      }
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_raw_frame(&in, pic), RAW_READ_ERROR);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error reading raw frame data: 7 of ", 0), 0u) << err;
    EXPECT_NE(read_raw_frame(&in, pic), RAW_READ_OK);
    std::fclose(fp);
    picture_free(pic);
  }
}

// Only a file that ends between pictures ends the input quietly: that
// includes one shorter than the type-detection bytes, and an empty one.
TEST(RawReader, CleanEndOfInput) {
  image_desc* pic = picture_alloc(nullptr, I420, 4, 2, 32);
  ASSERT_NE(pic, nullptr);
  const struct {
    std::string file;
    std::vector<int> results;
  } cases[] = {
      {std::string(12, 'x'), {RAW_READ_OK, RAW_READ_END, RAW_READ_END}},
      {"", {RAW_READ_END}},
      {"xy", {RAW_READ_ERROR}},
      {std::string(12 + 5, 'x'), {RAW_READ_OK, RAW_READ_ERROR}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.size());
    std::string data = c.file;
    FILE* fp = data.empty() ? std::tmpfile() : fmemopen(data.data(), data.size(), "rb");
    ASSERT_NE(fp, nullptr);
    input_source in{};
    in.file = fp;
    in.detect_count = std::fread(in.detect, 1, 4, fp);
    testing::internal::CaptureStderr();
    std::vector<int> got;
    for (size_t i = 0; i < c.results.size(); ++i) got.push_back(read_raw_frame(&in, pic));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.results);
    std::fclose(fp);
  }
  picture_free(pic);
}

// A YV12 file read into an I420 picture: the input's format decides the
// file order, so the second plane in the file lands in V.
TEST(RawReader, Yv12FileIntoI420Picture) {
  image_desc* pic = picture_alloc(nullptr, I420, 4, 2, 32);
  ASSERT_NE(pic, nullptr);
  std::string file = std::string(8, 'y') + "vv" + "uu";
  FILE* fp = fmemopen(file.data(), file.size(), "rb");
  input_source in{};
  in.file = fp;
  in.format = YV12;
  ASSERT_EQ(read_raw_frame(&in, pic), RAW_READ_OK);
  EXPECT_EQ(pic->planes[PLANE_U][0], 'u');
  EXPECT_EQ(pic->planes[PLANE_U][1], 'u');
  EXPECT_EQ(pic->planes[PLANE_V][0], 'v');
  std::fclose(fp);
  picture_free(pic);
}

// The depth check looks at every visible sample of every plane and at
// nothing else (the row padding of the allocation may hold anything).
TEST(SampleRange, AboveTheDepthsMaximum) {
  const struct {
    int format;
    unsigned depth;
    int plane;
    unsigned x, y;
    uint16_t value;
    bool above;
  } cases[] = {
      {I42016, 10, PLANE_Y, 0, 0, 1023, false}, {I42016, 10, PLANE_Y, 0, 0, 1024, true},
      {I42016, 10, PLANE_V, 4, 2, 1024, true},  {I42016, 12, PLANE_U, 1, 1, 4095, false},
      {I42016, 12, PLANE_U, 1, 1, 4096, true},  {I42016, 12, PLANE_Y, 8, 4, 0xFFFF, true},
      {I44416, 10, PLANE_V, 8, 4, 2000, true},  {I42016, 16, PLANE_Y, 0, 0, 0xFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.depth << "-bit plane " << c.plane << " value " << c.value);
    image_desc* pic = picture_alloc(nullptr, c.format, 9, 5, 32);  // odd sizes: partial chroma
    ASSERT_NE(pic, nullptr);
    for (int p = 0; p < 3; ++p)
      for (unsigned y = 0; y < plane_height_of(pic, p); ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(pic->planes[p] + (size_t)y * pic->stride[p]);
        const unsigned padded = (unsigned)pic->stride[p] / 2;
        for (unsigned x = 0; x < padded; ++x) row[x] = x < plane_width_of(pic, p) ? 5 : 0xFFFF;
      }
    reinterpret_cast<uint16_t*>(pic->planes[c.plane] + (size_t)c.y * pic->stride[c.plane])[c.x] = c.value;
    EXPECT_EQ(samples_above_depth(pic, c.depth), c.above);
    picture_free(pic);
  }
  // 8-bit pictures have nothing to check.
  image_desc* pic = picture_alloc(nullptr, I420, 4, 2, 32);
  std::memset(pic->planes[PLANE_Y], 0xFF, 4);
  EXPECT_FALSE(samples_above_depth(pic, 8));
  picture_free(pic);
}

TEST(ReadWithRetry, EndOfFileIsQuietErrorsAreReported) {
  std::string data = "abcdef";
  FILE* fp = fmemopen(data.data(), data.size(), "rb");
  char buf[8];
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_with_retry(buf, 4, fp), 1);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(read_with_retry(buf, 4, fp), 0);  // only 2 left
  EXPECT_EQ(read_with_retry(buf, 0, fp), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::fclose(fp);

  // Reading from a stream opened for writing fails with EBADF.
  const std::string path = testing::TempDir() + "read_with_retry_out";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_with_retry(buf, 4, out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading file: 0 of 4 bytes read, 9: Bad file descriptor\n");
  std::fclose(out);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zeb
