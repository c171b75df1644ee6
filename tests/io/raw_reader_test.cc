#include <gtest/gtest.h>

#include <cstdio>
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
// descriptor's strides, the detection bytes first; a missing or partial
// frame is the end of input.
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
    EXPECT_NE(read_raw_frame(&in, pic), 0);
    EXPECT_NE(read_raw_frame(&in, pic), 0);  // and again after the end
    std::fclose(fp);
    picture_free(pic);
  }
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
