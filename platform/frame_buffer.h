// The library's bordered three-plane picture. The border holds replicated
// edge samples so that motion compensation and filters may read outside the
// picture without bounds checks.
#pragma once
#include <cstddef>
#include <cstdint>


namespace zeb {

enum : int { FB_FLAG_HIGHBITDEPTH = 8 };

// A frame-buffer block handed out by an external or internal allocator.
struct raw_fb {
  uint8_t* data;
  size_t size;
  void* priv;
};
// Returns < 0 on failure; fills fb with a block of at least min_size bytes.
using get_fb_fn = int (*)(void* ctx, size_t min_size, raw_fb* fb);
using release_fb_fn = int (*)(void* ctx, raw_fb* fb);

struct frame_buffer {
  int luma_w, chroma_w, third_w;
  int luma_h, chroma_h, third_h;
  int luma_crop_w, chroma_crop_w;
  int luma_crop_h, chroma_crop_h;
  int luma_pitch, chroma_pitch;
  uint8_t* plane_y;
  uint8_t* plane_u;
  uint8_t* plane_v;
  uint8_t* plane_alpha;  // never set
  uint8_t* luma_8bit;
  int luma_8bit_valid;
  uint8_t* storage;
  size_t storage_size;
  int border;
  size_t total_size;
  int ss_x, ss_y;
  unsigned bit_depth;
  int color_space;
  int transfer;
  int matrix;
  int color_range;
  int render_width, render_height;
  int corrupted;
  int flags;
};

inline bool fb_is_hbd(const frame_buffer& fb) { return (fb.flags & FB_FLAG_HIGHBITDEPTH) != 0; }
inline uint8_t* fb_plane(const frame_buffer& fb, int plane) {
  return plane == 0 ? fb.plane_y : plane == 1 ? fb.plane_u : fb.plane_v;
}
inline int fb_stride(const frame_buffer& fb, int plane) {
  return plane == 0 ? fb.luma_pitch : fb.chroma_pitch;
}
inline int fb_crop_w(const frame_buffer& fb, int plane) {
  return plane == 0 ? fb.luma_crop_w : fb.chroma_crop_w;
}
inline int fb_crop_h(const frame_buffer& fb, int plane) {
  return plane == 0 ? fb.luma_crop_h : fb.chroma_crop_h;
}

// 0 ok, -1 no memory or callback failure, -2 no record, -3 border not a multiple of 32.
int fb_resize(frame_buffer* fb, int width, int height, int ss_x, int ss_y, int use_highbitdepth,
              int border, int byte_alignment, raw_fb* ext, get_fb_fn get_fb, void* cb_ctx);
int fb_allocate(frame_buffer* fb, int width, int height, int ss_x, int ss_y, int use_highbitdepth,
                int border, int byte_alignment);
int fb_release(frame_buffer* fb);

void fb_copy(const frame_buffer* src, frame_buffer* dst);
void fb_copy_y(const frame_buffer* src, frame_buffer* dst);
void fb_copy_u(const frame_buffer* src, frame_buffer* dst);
void fb_copy_v(const frame_buffer* src, frame_buffer* dst);

void fb_extend(frame_buffer* fb);
void fb_extend_by(frame_buffer* fb, int ext);
// Replicates edges of one plane (samples are 16-bit when hbd; buf is the
// stored pointer of the first visible sample).
void extend_plane(uint8_t* buf, int stride, int width, int height, int top, int left, int bottom,
                  int right, bool hbd);

// RAII owner for a frame_buffer allocated by fb_resize / fb_allocate.
struct owned_frame_buffer {
  frame_buffer fb{};
  owned_frame_buffer() = default;
  owned_frame_buffer(const owned_frame_buffer&) = delete;
  owned_frame_buffer& operator=(const owned_frame_buffer&) = delete;
  ~owned_frame_buffer() { fb_release(&fb); }
};

}  // namespace zeb
