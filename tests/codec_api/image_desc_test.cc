/*
 * Checks how picture descriptors are laid out in memory and how samples are converted between
 * 8-bit and 16-bit storage. The layout tests compare plane pointers and strides with offsets
 * worked out by hand, then write through them or move them with a window. The conversion tests
 * fill a source with seeded random samples, widen it, widen the result again, narrow it back, and
 * compare sample by sample. Strides count bytes even for 16-bit formats, so the helpers step down
 * rows in bytes and scale just the column.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_api/image_desc.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// One expected layout. Strides and offsets are in bytes. A width of 321 at alignment 1 is first
// rounded up to an even 322, so chroma gets 161. At alignment 32 with 16-bit samples, 322 becomes
// 352 samples and hence 704 bytes.
struct layout_case {
  int format;
  unsigned w, h, align;
  int stride_y, stride_uv;
  // Plane offsets from the buffer start; -1 for a plane the format lacks.
  long off_y, off_u, off_v, off_alpha;
};

// Plane placement and strides, and the whole of every plane writable (ASan
// checks the buffer bound).
TEST(ImageDesc, PlaneLayout) {
  // The YV12 row is the I420 row with U and V swapped. I422 keeps the odd height of 3, while I440
  // rounds it to 4 because its chroma is halved vertically. Alignment 0 gives the tight stride
  // that 1 would, and I444A puts alpha ahead of luma.
  const layout_case cases[] = {
      {I420, 321, 241, 1, 322, 161, 0, 322 * 242, 322 * 242 + 161 * 121, -1},
      {YV12, 321, 241, 1, 322, 161, 0, 322 * 242 + 161 * 121, 322 * 242, -1},
      {I42016, 321, 241, 32, 704, 352, 0, 704 * 242, 704 * 242 + 352 * 121, -1},
      {I422, 7, 3, 16, 16, 8, 0, 16 * 3, 16 * 3 + 8 * 3, -1},
      {I440, 7, 3, 1, 7, 7, 0, 7 * 4, 7 * 4 + 7 * 2, -1},
      {I44416, 5, 3, 0, 10, 10, 0, 30, 60, -1},
      {I444A, 5, 3, 1, 5, 5, 15, 30, 45, 0},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.format);
    image_desc* img = picture_alloc(nullptr, c.format, c.w, c.h, c.align);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->stride[PLANE_Y], c.stride_y);
    EXPECT_EQ(img->stride[PLANE_U], c.stride_uv);
    EXPECT_EQ(img->stride[PLANE_V], c.stride_uv);
    EXPECT_EQ(img->planes[PLANE_Y] - img->buffer, c.off_y);
    EXPECT_EQ(img->planes[PLANE_U] - img->buffer, c.off_u);
    EXPECT_EQ(img->planes[PLANE_V] - img->buffer, c.off_v);
    if (c.off_alpha >= 0) {
      EXPECT_EQ(img->planes[PLANE_ALPHA] - img->buffer, c.off_alpha);
    }
    const int planes = c.off_alpha >= 0 ? 4 : 3;
    for (int p = 0; p < planes; ++p) {
      // Luma and alpha have full height. The allocated height is already rounded for the chroma
      // shift, so nothing is lost here: 241 rows become 242, and 242 >> 1 is 121.
      const unsigned rows = p == 0 || p == 3 ? img->alloc_h : img->alloc_h >> img->chroma_shift_y;
      std::memset(img->planes[p], 0x5A, (size_t)rows * img->stride[p]);
    }
    picture_free(img);
  }
}

TEST(ImageDesc, WindowMovesEveryPlane) {
  image_desc img;
  ASSERT_EQ(picture_alloc(&img, I42016, 64, 32, 16), &img);
  // The window call moves the plane pointers, so the starting ones are kept to measure against.
  uint8_t* y0 = img.planes[PLANE_Y];
  uint8_t* u0 = img.planes[PLANE_U];
  uint8_t* v0 = img.planes[PLANE_V];
  ASSERT_EQ(picture_set_window(&img, 6, 4, 20, 10), 0);
  EXPECT_EQ(img.show_w, 20u);
  // Column 6 is 12 bytes in at two bytes a sample. In 4:2:0 chroma the same window starts at
  // column 3, row 2.
  EXPECT_EQ(img.planes[PLANE_Y], y0 + 6 * 2 + 4 * img.stride[PLANE_Y]);
  EXPECT_EQ(img.planes[PLANE_U], u0 + 3 * 2 + 2 * img.stride[PLANE_U]);
  EXPECT_EQ(img.planes[PLANE_V], v0 + 3 * 2 + 2 * img.stride[PLANE_V]);
  // Both refused windows overrun by one: 60 + 5 is 65 against a width of 64, and 30 + 3 is 33
  // against a height of 32.
  EXPECT_EQ(picture_set_window(&img, 60, 0, 5, 10), -1);
  EXPECT_EQ(picture_set_window(&img, 0, 30, 64, 3), -1);
  picture_free(&img);
  picture_free(&img);  // a caller-held descriptor does not free its buffer twice
}

// Copying the two bytes out avoids reading a byte buffer through a uint16_t pointer.
uint16_t sample16(const image_desc* img, int p, unsigned x, unsigned y) {
  uint16_t v;
  std::memcpy(&v, img->planes[p] + (size_t)y * img->stride[p] + 2 * x, 2);
  return v;
}

// Fills the three colour planes byte by byte, so 16-bit samples would take any 16-bit value. Row
// padding is left alone.
void fill_random(image_desc* img, test::rng& g) {
  const unsigned bytes = (img->format & FMT_FLAG_16BIT) ? 2 : 1;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(img, p); ++y)
      for (unsigned x = 0; x < plane_width_of(img, p) * bytes; ++x)
        img->planes[p][(size_t)y * img->stride[p] + x] = (uint8_t)g.bits(8);
}

// Odd sizes: the last chroma column and row take part too.
TEST(SampleConversion, WidenAndNarrow) {
  test::rng g(3);
  for (int base : {I420, I422, I444, I440}) {
    SCOPED_TRACE(base);
    image_desc* src = picture_alloc(nullptr, base, 321, 241, 16);
    // The four pictures use different alignments, so a conversion that reused one stride for both
    // sides would misplace rows.
    image_desc* wide = picture_alloc(nullptr, base | FMT_FLAG_16BIT, 321, 241, 32);
    image_desc* wider = picture_alloc(nullptr, base | FMT_FLAG_16BIT, 321, 241, 32);
    image_desc* back = picture_alloc(nullptr, base, 321, 241, 1);
    ASSERT_TRUE(src && wide && wider && back);
    fill_random(src, g);
    ASSERT_EQ(widen_samples(wide, src, 2), 0);
    ASSERT_EQ(widen_samples(wider, wide, 3), 0);
    ASSERT_EQ(narrow_samples(back, wide), 0);
    for (int p = 0; p < 3; ++p) {
      const unsigned w = plane_width_of(src, p), h = plane_height_of(src, p);
      for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
          const unsigned s = src->planes[p][(size_t)y * src->stride[p] + x];
          // Widening adds (1 << (shift - 1)) - 1 after the shift: 1 for a shift of 2, 3 for a
          // shift of 3. A sample of 200 becomes 801, then 6411.
          ASSERT_EQ(sample16(wide, p, x, y), (s << 2) + 1) << p << " " << x << "," << y;
          ASSERT_EQ(sample16(wider, p, x, y), (uint16_t)((((s << 2) + 1) << 3) + 3));
          // Narrowing keeps the low byte and does not undo the shift, so 801 comes back as 33.
          ASSERT_EQ(back->planes[p][(size_t)y * back->stride[p] + x], (uint8_t)((s << 2) + 1));
        }
    }
    // A shift of 0 adds no bias, so the samples must come through unchanged.
    ASSERT_EQ(widen_samples(wide, src, 0), 0);
    EXPECT_EQ(sample16(wide, 1, 160, 120), src->planes[1][120 * src->stride[1] + 160]);
    picture_free(src);
    picture_free(wide);
    picture_free(wider);
    picture_free(back);
  }
}

TEST(SampleConversion, RefusesMismatchedDescriptors) {
  image_desc* i420 = picture_alloc(nullptr, I420, 16, 8, 16);
  image_desc* i420_16 = picture_alloc(nullptr, I42016, 16, 8, 16);
  image_desc* i420_16_small = picture_alloc(nullptr, I42016, 16, 6, 16);
  image_desc* i422_16 = picture_alloc(nullptr, I42216, 16, 8, 16);
  image_desc* yv12 = picture_alloc(nullptr, YV12, 16, 8, 16);
  image_desc* yv12_16 = picture_alloc(nullptr, (int)YV12 | FMT_FLAG_16BIT, 16, 8, 16);
  image_desc* i420_b = picture_alloc(nullptr, I420, 16, 8, 16);
  struct {
    image_desc *dst, *src;
    int shift;
  } widen_cases[] = {
      {i420_16, i420, -1},          {i420_16, i420, 16},        {i420_16_small, i420, 0},
      {i422_16, i420, 0},           {i420_b, i420, 0},          {yv12_16, yv12, 0},
      {i422_16, i420_16, 0},        {i420_16, i420_16_small, 0},
  };
  for (auto& c : widen_cases) {
    // The marker shows that a refused call returns before writing the first sample.
    std::memset(c.dst->buffer, 0x33, 16);
    EXPECT_EQ(widen_samples(c.dst, c.src, c.shift), -1);
    EXPECT_EQ(c.dst->buffer[0], 0x33);
  }
  EXPECT_EQ(narrow_samples(i420_b, i420), -1);
  EXPECT_EQ(narrow_samples(yv12, yv12_16), -1);
  EXPECT_EQ(narrow_samples(i420, i422_16), -1);
  EXPECT_EQ(narrow_samples(i420, i420_16_small), -1);
  // A matching pair succeeds, which ties the refusals above to the mismatches and not to these
  // pictures.
  EXPECT_EQ(narrow_samples(i420, i420_16), 0);
  EXPECT_STREQ(UNSUPPORTED_CONVERSION_TEXT, "Unsupported image conversion");
  for (image_desc* p : {i420, i420_16, i420_16_small, i422_16, yv12, yv12_16, i420_b}) picture_free(p);
}

}  // namespace
}  // namespace zeb
