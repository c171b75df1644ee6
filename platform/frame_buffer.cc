/*
 * Lays out a bordered three-plane picture inside one storage block, and copies or extends such
 * pictures. fb_resize computes the geometry, gets storage from a callback or from
 * block_alloc_aligned, and then places the plane pointers; fb_copy and the extend functions work
 * on the result. storage_size doubles as the ownership mark: nonzero means the block is freed
 * here, zero means it came from a callback or there is none. In 16-bit pictures the plane pointers
 * are halved addresses, so they pass through samples16 before any access.
 */
#include "platform/frame_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/mem.h"

namespace zeb {

int fb_resize(frame_buffer* fb, int width, int height, int ss_x, int ss_y, int use_highbitdepth,
              int border, int byte_alignment, raw_fb* ext, get_fb_fn get_fb, void* cb_ctx) {
  if (!fb) return -2;
  if (width <= 0 || height <= 0 || border < 0 || byte_alignment < 0 || ss_x < 0 || ss_x > 1 ||
      ss_y < 0 || ss_y > 1 || width > (1 << 16) || height > (1 << 16))
    return -1;
  const int hbd = use_highbitdepth ? 1 : 0;
  // The coded size is rounded up to a multiple of 8, so a width of 1921 becomes 1928.
  const int w8 = (width + 7) & ~7;
  const int h8 = (height + 7) & ~7;
  const int luma_pitch = (w8 + 2 * border + 31) & ~31;
  // Sizes count samples until total_size applies the factor for 16-bit storage. The cast keeps the
  // product from overflowing int, and byte_alignment adds room for moving the plane start up. For
  // 1920x1080, border 160, both directions subsampled and no alignment: pitch 2240, luma 2240 *
  // 1400 = 3136000, each chroma plane 1120 * 700 = 784000, total 4704000 at 8 bits.
  const uint64_t luma_bytes = (uint64_t)(h8 + 2 * border) * luma_pitch + byte_alignment;
  const int uv_w = w8 >> ss_x;
  const int uv_h = h8 >> ss_y;
  const int chroma_pitch = luma_pitch >> ss_x;
  const int chroma_border_x = border >> ss_x;
  const int chroma_border_y = border >> ss_y;
  const uint64_t chroma_bytes = (uint64_t)(uv_h + 2 * chroma_border_y) * chroma_pitch + byte_alignment;
  const uint64_t total_size = (uint64_t)(1 + hbd) * (luma_bytes + 2 * chroma_bytes);
  if (total_size > ((uint64_t)1 << 40)) return -1;

  if (get_fb) {
    if (!ext) return -1;
    // The 31 spare bytes let storage be rounded up to a 32-byte boundary within whatever block the
    // callback returns.
    const size_t want = (size_t)total_size + 31;
    if (get_fb(cb_ctx, want, ext) < 0 || !ext->data || ext->size < want) return -1;
    // An owned block is freed only once the callback has succeeded; the zero size then stops later
    // calls from freeing the external block.
    if (fb->storage_size) {
      block_free(fb->storage);
      fb->storage_size = 0;
    }
    fb->storage = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(ext->data) + 31) & ~(uintptr_t)31);
  } else if (total_size > fb->storage_size || !fb->storage) {
    // Reached when the owned block is too small or there is none. With storage_size zero, a
    // leftover pointer is external and is simply dropped. A block that is large enough is reused
    // with its old contents, as only new blocks are cleared.
    if (fb->storage_size) block_free(fb->storage);
    fb->storage = nullptr;
    fb->storage_size = 0;
    fb->storage = static_cast<uint8_t*>(block_alloc_aligned(32, (size_t)total_size));
    if (!fb->storage) return -1;
    fb->storage_size = (size_t)total_size;
    std::memset(fb->storage, 0, (size_t)total_size);
  }
  if (border & 31) return -3;

  fb->luma_w = w8;
  fb->luma_h = h8;
  fb->luma_crop_w = width;
  fb->luma_crop_h = height;
  fb->chroma_w = uv_w;
  fb->chroma_h = uv_h;
  // The visible chroma size rounds up, so an odd luma edge still has a chroma sample: width 5 with
  // ss_x 1 gives 3.
  fb->chroma_crop_w = (width + ss_x) >> ss_x;
  fb->chroma_crop_h = (height + ss_y) >> ss_y;
  fb->luma_pitch = luma_pitch;
  fb->chroma_pitch = chroma_pitch;
  fb->border = border;
  fb->total_size = (size_t)total_size;
  fb->ss_x = ss_x;
  fb->ss_y = ss_y;
  // For high bit depth the plane pointers are stored at half the byte
  // address, which makes every offset below count samples.
  uintptr_t base = reinterpret_cast<uintptr_t>(fb->storage);
  if (hbd) {
    fb->flags = FB_FLAG_HIGHBITDEPTH;
    base >>= 1;
  } else {
    fb->flags = 0;
  }
  // The mask arithmetic needs a power of two; zero becomes 1, which leaves addresses unchanged.
  // With alignment 32, address 100 becomes 131 & ~31 = 128. The move is at most a - 1, which the
  // slack in the plane sizes covers. For high bit depth the rounding acts on the halved address.
  const uintptr_t a = byte_alignment ? (uintptr_t)byte_alignment : 1;
  auto up = [a](uintptr_t x) { return (x + a - 1) & ~(a - 1); };
  // Skips the top border rows and then the left border, so the pointer names the first visible
  // sample and negative offsets reach the border.
  fb->plane_y = reinterpret_cast<uint8_t*>(up(base + (uintptr_t)border * luma_pitch + border));
  fb->plane_u = reinterpret_cast<uint8_t*>(
      up(base + luma_bytes + (uintptr_t)chroma_border_y * chroma_pitch + chroma_border_x));
  fb->plane_v = reinterpret_cast<uint8_t*>(
      up(base + luma_bytes + chroma_bytes + (uintptr_t)chroma_border_y * chroma_pitch + chroma_border_x));
  fb->plane_alpha = nullptr;
  if (hbd) {
    block_free(fb->luma_8bit);
    fb->luma_8bit = static_cast<uint8_t*>(block_alloc_aligned(32, (size_t)luma_bytes));
    // The new block is uninitialized, so whatever the flag said about the old one no longer holds.
    fb->luma_8bit_valid = 0;
    if (!fb->luma_8bit) return -1;
  }
  fb->corrupted = 0;
  return 0;
}

// Releasing first also zeroes the descriptive fields, such as bit_depth, which fb_resize alone
// leaves as they were. The record must be zeroed or previously set up, because fb_release reads
// its pointers.
int fb_allocate(frame_buffer* fb, int width, int height, int ss_x, int ss_y, int use_highbitdepth,
                int border, int byte_alignment) {
  if (!fb) return -2;
  fb_release(fb);
  return fb_resize(fb, width, height, ss_x, ss_y, use_highbitdepth, border, byte_alignment, nullptr,
                   nullptr, nullptr);
}

// Frees only what the record owns; an external block is merely forgotten, and handing it back is
// up to the caller. Clearing the record makes a second call harmless.
int fb_release(frame_buffer* fb) {
  if (!fb) return -1;
  if (fb->storage_size) block_free(fb->storage);
  block_free(fb->luma_8bit);
  std::memset(fb, 0, sizeof *fb);
  return 0;
}

// Fills the sides of every row first, then copies whole extended rows up and down, which also
// fills the corners. A row 5 6 7 with left and right of 2 becomes 5 5 5 6 7 7 7. The stride counts
// samples of T.
template <class T>
static void extend_plane_t(T* buf, int stride, int width, int height, int top, int left, int bottom,
                           int right) {
  for (int y = 0; y < height; ++y) {
    T* row = buf + (ptrdiff_t)y * stride;
    std::fill(row - left, row, row[0]);
    std::fill(row + width, row + width + right, row[width - 1]);
  }
  const size_t row_len = (size_t)(left + width + right);
  T* first = buf - left;
  T* last = buf + (ptrdiff_t)(height - 1) * stride - left;
  for (int y = 1; y <= top; ++y) std::memcpy(first - (ptrdiff_t)y * stride, first, row_len * sizeof(T));
  for (int y = 1; y <= bottom; ++y) std::memcpy(last + (ptrdiff_t)y * stride, last, row_len * sizeof(T));
}

void extend_plane(uint8_t* buf, int stride, int width, int height, int top, int left, int bottom,
                  int right, bool hbd) {
  // An empty plane has no edge sample to replicate.
  if (width <= 0 || height <= 0) return;
  if (hbd)
    extend_plane_t(samples16(buf), stride, width, height, top, left, bottom, right);
  else
    extend_plane_t(buf, stride, width, height, top, left, bottom, right);
}

// Extends all three planes; chroma extents follow the subsampling.
static void extend_planes(frame_buffer* fb, int luma_ext, int chroma_top, int chroma_left) {
  const bool hbd = fb_is_hbd(*fb);
  // Replication starts at the visible edge, not the rounded one, so the padding between them is
  // overwritten too: a visible height of 1082 in 1088 rows adds 6 to the bottom extent.
  extend_plane(fb->plane_y, fb->luma_pitch, fb->luma_crop_w, fb->luma_crop_h, luma_ext, luma_ext,
               luma_ext + fb->luma_h - fb->luma_crop_h, luma_ext + fb->luma_w - fb->luma_crop_w, hbd);
  const int cb = chroma_top + fb->chroma_h - fb->chroma_crop_h;
  const int cr = chroma_left + fb->chroma_w - fb->chroma_crop_w;
  extend_plane(fb->plane_u, fb->chroma_pitch, fb->chroma_crop_w, fb->chroma_crop_h, chroma_top,
               chroma_left, cb, cr, hbd);
  extend_plane(fb->plane_v, fb->chroma_pitch, fb->chroma_crop_w, fb->chroma_crop_h, chroma_top,
               chroma_left, cb, cr, hbd);
}

void fb_extend_by(frame_buffer* fb, int ext) {
  // Subsampling is inferred by comparing plane sizes, and a subsampled direction gets half the
  // extent.
  const int top = ext >> (fb->chroma_h < fb->luma_h ? 1 : 0);
  const int left = ext >> (fb->chroma_w < fb->luma_w ? 1 : 0);
  extend_planes(fb, ext, top, left);
}

void fb_extend(frame_buffer* fb) { fb_extend_by(fb, fb->border); }

static void copy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                       bool hbd) {
  if (hbd) {
    const uint16_t* s = samples16(src);
    uint16_t* d = samples16(dst);
    for (int y = 0; y < h; ++y)
      std::memcpy(d + (ptrdiff_t)y * dst_stride, s + (ptrdiff_t)y * src_stride, (size_t)w * 2);
  } else {
    for (int y = 0; y < h; ++y)
      std::memcpy(dst + (ptrdiff_t)y * dst_stride, src + (ptrdiff_t)y * src_stride, (size_t)w);
  }
}

// The destination must already be laid out with planes large enough for the source and the same
// sample depth, since the source supplies the copy sizes. The copies leave the borders alone, so
// they are rebuilt from the destination's own edges afterwards.
void fb_copy(const frame_buffer* src, frame_buffer* dst) {
  fb_copy_y(src, dst);
  fb_copy_u(src, dst);
  fb_copy_v(src, dst);
  extend_planes(dst, dst->border, dst->border >> 1, dst->border >> 1);
}

// Copies the rounded size rather than the visible one, so the padding samples come along.
void fb_copy_y(const frame_buffer* src, frame_buffer* dst) {
  copy_plane(src->plane_y, src->luma_pitch, dst->plane_y, dst->luma_pitch, src->luma_w, src->luma_h,
             fb_is_hbd(*src));
}

void fb_copy_u(const frame_buffer* src, frame_buffer* dst) {
  copy_plane(src->plane_u, src->chroma_pitch, dst->plane_u, dst->chroma_pitch, src->chroma_w,
             src->chroma_h, fb_is_hbd(*src));
}

void fb_copy_v(const frame_buffer* src, frame_buffer* dst) {
  copy_plane(src->plane_v, src->chroma_pitch, dst->plane_v, dst->chroma_pitch, src->chroma_w,
             src->chroma_h, fb_is_hbd(*src));
}

}  // namespace zeb
