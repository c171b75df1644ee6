/*
 * Checks the memory layer under the pictures, from raw aligned blocks up to frame buffers, pools
 * and picture descriptors. A typical test sizes a frame buffer, then compares its geometry or
 * samples with values worked out by hand. High bit depth buffers keep their plane pointers at half
 * the real address, so samples go through samples16. Storage belongs either to the frame buffer or
 * to a callback's context, and the tests check both.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "codec_api/image_desc.h"
#include "platform/fb_pool.h"
#include "codec_api/picture_buffer.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"

namespace zeb {
namespace {

// block_free gets only the aligned pointer, so the start of the real allocation has to be found
// from the block itself. Alignment 3, not a power of two, yields null.
TEST(BlockAlloc, AlignsAndStoresBaseBelowTheBlock) {
  for (size_t align : {16u, 32u, 64u}) {
    for (size_t n : {1u, 7u, 100u, 4096u}) {
      void* p = block_alloc_aligned(align, n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      std::memset(p, 0xAB, n);  // whole block writable (ASan checks the bound)
      block_free(p);
    }
  }
  EXPECT_EQ(block_alloc_aligned(3, 10), nullptr);
  block_free(nullptr);
  auto* z = static_cast<uint8_t*>(block_alloc_zeroed(10, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0);
  block_free(z);
  EXPECT_EQ(block_alloc_zeroed(SIZE_MAX / 2, 4), nullptr);
}

// Width 100 rounds up to 104, and 104 + 2 * 32 = 168 rounds up to a pitch of 192. Height 50
// becomes 56. Chroma halves these aligned sizes to 52x28, while its crop size halves the visible
// 100x50 to 50x25.
TEST(FrameBuffer, GeometryOf100x50With32Border) {
  owned_frame_buffer o;
  ASSERT_EQ(fb_resize(&o.fb, 100, 50, 1, 1, 0, 32, 0, nullptr, nullptr, nullptr), 0);
  const frame_buffer& fb = o.fb;
  EXPECT_EQ(fb.luma_pitch, 192);
  EXPECT_EQ(fb.chroma_pitch, 96);
  EXPECT_EQ(fb.luma_w, 104);
  EXPECT_EQ(fb.luma_h, 56);
  EXPECT_EQ(fb.chroma_crop_w, 50);
  EXPECT_EQ(fb.chroma_crop_h, 25);
  EXPECT_EQ(fb.chroma_w, 52);
  EXPECT_EQ(fb.chroma_h, 28);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fb.plane_y) - reinterpret_cast<uintptr_t>(fb.storage),
            32u * 192 + 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fb.storage) % 32, 0u);
  EXPECT_EQ(fb.flags, 0);
}

TEST(FrameBuffer, RefusesBorderNotMultipleOf32) {
  owned_frame_buffer o;
  EXPECT_EQ(fb_resize(&o.fb, 64, 64, 1, 1, 0, 16, 0, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(fb_resize(nullptr, 64, 64, 1, 1, 0, 32, 0, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(fb_resize(&o.fb, 0, 64, 1, 1, 0, 32, 0, nullptr, nullptr, nullptr), -1);
}

// total_size is what the current geometry needs, storage_size what was allocated. They differ
// after a shrink, because the old block is reused, and are equal again once a larger size forces a
// new one.
TEST(FrameBuffer, ShrinkKeepsStorageGrowthReplacesIt) {
  owned_frame_buffer o;
  ASSERT_EQ(fb_resize(&o.fb, 320, 240, 1, 1, 0, 32, 0, nullptr, nullptr, nullptr), 0);
  uint8_t* first = o.fb.storage;
  const size_t first_size = o.fb.storage_size;
  ASSERT_EQ(fb_resize(&o.fb, 160, 120, 1, 1, 0, 32, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(o.fb.storage, first);
  EXPECT_EQ(o.fb.storage_size, first_size);
  EXPECT_LT(o.fb.total_size, first_size);
  ASSERT_EQ(fb_resize(&o.fb, 640, 480, 1, 1, 0, 32, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_GT(o.fb.storage_size, first_size);
  EXPECT_EQ(o.fb.storage_size, o.fb.total_size);
}

// Every sample outside the picture equals the nearest edge sample.
template <class T>
void expect_extended(const T* plane, int stride, int w, int h, int top, int left, int bottom, int right) {
  for (int y = -top; y < h + bottom; ++y) {
    const int sy = y < 0 ? 0 : y >= h ? h - 1 : y;
    for (int x = -left; x < w + right; ++x) {
      const int sx = x < 0 ? 0 : x >= w ? w - 1 : x;
      ASSERT_EQ(plane[(ptrdiff_t)y * stride + x], plane[(ptrdiff_t)sy * stride + sx]) << x << "," << y;
    }
  }
}

class FrameBufferExtend : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(FrameBufferExtend, BorderReplicatesEdges) {
  const auto [ss_x, ss_y, hbd] = GetParam();
  owned_frame_buffer o;
  ASSERT_EQ(fb_resize(&o.fb, 37, 21, ss_x, ss_y, hbd, 32, 32, nullptr, nullptr, nullptr), 0);
  frame_buffer& fb = o.fb;
  for (int p = 0; p < 3; ++p) {
    for (int y = 0; y < fb_crop_h(fb, p); ++y)
      for (int x = 0; x < fb_crop_w(fb, p); ++x) {
        // Neighbours differ by 7 across and 13 down, so a border copied from the wrong row or
        // column shows up. High bit depth stores v * 4 + 1, at most 1021, which needs more than
        // one byte.
        const int v = (x * 7 + y * 13 + p * 50) & 255;
        if (hbd)
          samples16(fb_plane(fb, p))[(ptrdiff_t)y * fb_stride(fb, p) + x] = (uint16_t)(v * 4 + 1);
        else
          fb_plane(fb, p)[(ptrdiff_t)y * fb_stride(fb, p) + x] = (uint8_t)v;
      }
  }
  fb_extend(&fb);
  for (int p = 0; p < 3; ++p) {
    const int w = fb_crop_w(fb, p), h = fb_crop_h(fb, p);
    const int top = p == 0 ? 32 : 32 >> (p == 0 ? 0 : ss_y);
    const int left = p == 0 ? 32 : 32 >> ss_x;
    const int aligned_w = p == 0 ? fb.luma_w : fb.chroma_w;
    const int aligned_h = p == 0 ? fb.luma_h : fb.chroma_h;
    // The right and bottom borders also cover the padding between visible and aligned size. Luma
    // 37 wide aligns to 40, so right = 32 + 40 - 37 = 35 samples.
    const int bottom = top + aligned_h - h, right = left + aligned_w - w;
    if (hbd)
      expect_extended(samples16(fb_plane(fb, p)), fb_stride(fb, p), w, h, top, left, bottom, right);
    else
      expect_extended(fb_plane(fb, p), fb_stride(fb, p), w, h, top, left, bottom, right);
  }
}

INSTANTIATE_TEST_SUITE_P(Sampling, FrameBufferExtend,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(0, 1),
                                            ::testing::Values(0, 1)));

TEST(FrameBuffer, CopyCopiesSamplesAndExtends) {
  owned_frame_buffer a, b;
  ASSERT_EQ(fb_allocate(&a.fb, 40, 24, 1, 1, 1, 32, 32), 0);
  ASSERT_EQ(fb_allocate(&b.fb, 40, 24, 1, 1, 1, 32, 32), 0);
  // The value encodes the position: sample (5, 3) of plane 1 is 5 + 300 + 1000 = 1305. Only the
  // source's samples are filled, so the destination's border has to come from fb_copy.
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? a.fb.chroma_h : a.fb.luma_h); ++y)
      for (int x = 0; x < (p ? a.fb.chroma_w : a.fb.luma_w); ++x)
        samples16(fb_plane(a.fb, p))[y * fb_stride(a.fb, p) + x] = (uint16_t)(x + 100 * y + 1000 * p);
  fb_copy(&a.fb, &b.fb);
  for (int p = 0; p < 3; ++p) {
    const uint16_t* d = samples16(fb_plane(b.fb, p));
    const int s = fb_stride(b.fb, p);
    EXPECT_EQ(d[3 * s + 5], 5 + 300 + 1000 * p);
    EXPECT_EQ(d[-1 - s], d[0]);  // corner of the border
  }
}

TEST(FrameBuffer, HighBitDepthPointersRoundTripThroughPicture) {
  owned_frame_buffer o;
  ASSERT_EQ(fb_resize(&o.fb, 64, 48, 1, 0, 1, 32, 32, nullptr, nullptr, nullptr), 0);
  o.fb.bit_depth = 10;
  EXPECT_EQ(o.fb.flags, FB_FLAG_HIGHBITDEPTH);
  samples16(o.fb.plane_y)[0] = 1023;
  image_desc img{};
  frame_buffer_as_picture(&img, &o.fb, nullptr);
  EXPECT_EQ(img.format, I42216);
  EXPECT_EQ(img.bit_depth, 10u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(img.planes[0]), reinterpret_cast<uintptr_t>(o.fb.plane_y) * 2);
  EXPECT_EQ(img.stride[0], o.fb.luma_pitch * 2);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(img.planes[0])[0], 1023);
  EXPECT_EQ(img.show_w, 64u);
  EXPECT_EQ(img.alloc_h, (48u + 320 + 7) & ~7u);

  frame_buffer back{};
  // The way back derives the border from pitch and allocated width, so alloc_w is first set to the
  // bare luma width. A pitch of 128 gives (128 - 64) / 2 = 32.
  img.alloc_w = 64;
  picture_as_frame_buffer(&img, &back);
  EXPECT_EQ(back.plane_y, o.fb.plane_y);
  EXPECT_EQ(back.plane_v, o.fb.plane_v);
  EXPECT_EQ(back.luma_pitch, o.fb.luma_pitch);
  EXPECT_EQ(back.chroma_crop_w, 32);
  EXPECT_EQ(back.chroma_crop_h, 48);
  EXPECT_EQ(back.flags, FB_FLAG_HIGHBITDEPTH);
  EXPECT_EQ(back.border, (o.fb.luma_pitch - 64) / 2);
}

TEST(FrameBuffer, ExternalBufferFromCallback) {
  // ctx is declared before the frame buffer and so outlives it, which matters because the frame's
  // storage points into mem.
  struct ctx_t {
    std::vector<uint8_t> mem;
    int calls = 0;
    size_t asked = 0;
  } ctx;
  auto get = [](void* c, size_t n, raw_fb* fb) -> int {
    auto* x = static_cast<ctx_t*>(c);
    ++x->calls;
    x->asked = n;
    x->mem.assign(n, 0);
    fb->data = x->mem.data();
    fb->size = n;
    return 0;
  };
  auto refuse = [](void*, size_t, raw_fb*) -> int { return -1; };
  owned_frame_buffer o;
  raw_fb ext{};
  ASSERT_EQ(fb_resize(&o.fb, 32, 32, 1, 1, 0, 32, 0, &ext, get, &ctx), 0);
  EXPECT_EQ(ctx.calls, 1);
  // The 31 extra bytes leave room to move any start address up to the next multiple of 32.
  EXPECT_EQ(ctx.asked, o.fb.total_size + 31);
  EXPECT_EQ(o.fb.storage_size, 0u);  // not ours to free
  EXPECT_EQ(reinterpret_cast<uintptr_t>(o.fb.storage) % 32, 0u);
  EXPECT_EQ(fb_resize(&o.fb, 32, 32, 1, 1, 0, 32, 0, &ext, refuse, &ctx), -1);
}

TEST(FrameBufferList, TakesFreeEntriesAndGrowsThem) {
  fb_list list{};
  ASSERT_EQ(fb_list_create(&list), 0);
  raw_fb fbs[FB_LIST_SIZE + 1];
  for (int i = 0; i < FB_LIST_SIZE; ++i) ASSERT_EQ(fb_list_take(&list, 100, &fbs[i]), 0);
  EXPECT_EQ(fb_list_take(&list, 100, &fbs[FB_LIST_SIZE]), -1);
  // Entry 3 is now the only free one, so the next take must reuse it, recognisable by priv, and
  // enlarge it from 100 to 1000 zeroed bytes.
  fb_list_give_back(&list, &fbs[3]);
  raw_fb again{};
  ASSERT_EQ(fb_list_take(&list, 1000, &again), 0);
  EXPECT_EQ(again.priv, fbs[3].priv);
  EXPECT_EQ(again.size, 1000u);
  for (size_t i = 0; i < again.size; ++i) ASSERT_EQ(again.data[i], 0);
  fb_list_destroy(&list);
}

TEST(BufferPool, ReferenceCountsAndRelease) {
  buffer_pool pool;
  int released = 0;
  pool.release_fb = [](void* c, raw_fb*) -> int {
    ++*static_cast<int*>(c);
    return 0;
  };
  pool.cb_ctx = &released;
  int taken[FB_POOL_SIZE];
  for (int i = 0; i < FB_POOL_SIZE; ++i) taken[i] = pool_take_free(&pool);
  EXPECT_EQ(pool_take_free(&pool), -1);
  uint8_t fake = 0;
  // A taken frame already counts one reference, so the added one makes two, and only the second
  // release calls release_fb. The callback merely counts, so a stack byte can serve as the memory.
  pool.frames[taken[2]].raw = raw_fb{&fake, 1, nullptr};
  pool_add_ref(&pool, taken[2]);
  pool_release(&pool, taken[2]);
  EXPECT_EQ(released, 0);
  pool_release(&pool, taken[2]);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(pool_take_free(&pool), taken[2]);
  pool_destroy(&pool);
}

TEST(ImageDesc, OddSizesAndAlignment) {
  // A null first argument asks for a new descriptor. The allocated size is rounded up to even,
  // 322x242, while the chroma planes round up from the visible size: (321 + 1) / 2 = 161 and (241
  // + 1) / 2 = 121.
  image_desc* img = picture_alloc(nullptr, I420, 321, 241, 16);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->alloc_w, 322u);
  EXPECT_EQ(img->alloc_h, 242u);
  EXPECT_EQ(plane_width_of(img, 1), 161u);
  EXPECT_EQ(plane_height_of(img, 2), 121u);
  EXPECT_EQ(img->stride[0] % 16, 0);
  picture_free(img);
  EXPECT_EQ(picture_alloc(nullptr, I420, 16, 16, 3), nullptr);
}

}  // namespace
}  // namespace zeb
