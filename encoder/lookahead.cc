/*
 * Holds source pictures in a ring of slots, each owning its pixel buffer, between the caller that
 * pushes them and the one that takes them. A push copies the picture into the slot at write_index,
 * while a take only advances read_index and returns a pointer to the slot. Since size never
 * exceeds max_size - 1, the entry taken last stays intact until the next take.
 */
#include "encoder/lookahead.h"

#include <cstddef>
#include <new>

#include "platform/mem.h"

namespace zeb {

namespace {

// Copies the visible area sample by sample, widening or narrowing when the
// picture and the queue differ in sample size, then fills the border.
void copy_picture(const frame_buffer* src, frame_buffer* dst) {
  const bool shbd = fb_is_hbd(*src), dhbd = fb_is_hbd(*dst);
  for (int p = 0; p < 3; ++p) {
    const int w = fb_crop_w(*src, p), h = fb_crop_h(*src, p);
    const int ss = fb_stride(*src, p), ds = fb_stride(*dst, p);
    const uint8_t* s = fb_plane(*src, p);
    uint8_t* d = fb_plane(*dst, p);
    for (int y = 0; y < h; ++y) {
      if (shbd && dhbd) {
        const uint16_t* sr = samples16(s) + (ptrdiff_t)y * ss;
        uint16_t* dr = samples16(d) + (ptrdiff_t)y * ds;
        for (int x = 0; x < w; ++x) dr[x] = sr[x];
      } else if (shbd) {
        const uint16_t* sr = samples16(s) + (ptrdiff_t)y * ss;
        uint8_t* dr = d + (ptrdiff_t)y * ds;
        // The cast keeps only the low 8 bits, with no shift or clamp: 255 stays 255, but 256
        // becomes 0.
        for (int x = 0; x < w; ++x) dr[x] = (uint8_t)sr[x];
      } else if (dhbd) {
        const uint8_t* sr = s + (ptrdiff_t)y * ss;
        uint16_t* dr = samples16(d) + (ptrdiff_t)y * ds;
        for (int x = 0; x < w; ++x) dr[x] = sr[x];
      } else {
        const uint8_t* sr = s + (ptrdiff_t)y * ss;
        uint8_t* dr = d + (ptrdiff_t)y * ds;
        for (int x = 0; x < w; ++x) dr[x] = sr[x];
      }
    }
  }
  fb_extend(dst);
}

}  // namespace

lookahead_queue* queue_create(int width, int height, int ss_x, int ss_y, bool use_hbd, int lag) {
  if (width <= 0 || height <= 0) return nullptr;
  // A lag of 3 gives 4 slots, a lag of 0 or less gives 2, and 25 or more gives 26.
  const int depth = lag <= 0 ? 2 : lag < MAX_LAG_BUFFERS + 1 ? lag + 1 : MAX_LAG_BUFFERS + 1;
  // The owning pointer frees the queue and its buffers on the early returns below.
  queue_ptr q(new_block_obj<lookahead_queue>().release());
  if (!q || !q->slots.create((size_t)depth)) return nullptr;
  q->max_size = depth;
  for (int i = 0; i < depth; ++i)
    if (fb_allocate(&q->slots[(size_t)i].img.fb, width, height, ss_x, ss_y, use_hbd, LOOKAHEAD_BORDER, 32))
      return nullptr;
  return q.release();
}

void queue_destroy(lookahead_queue* q) {
  if (q) block_object_deleter<lookahead_queue>()(q);
}

int queue_push_picture(lookahead_queue* q, const frame_buffer* src, int64_t ts_start,
                       int64_t ts_end, bool use_hbd, uint32_t flags) {
  // With 4 slots, a fourth push without a take returns 1.
  if (q->size + 2 > q->max_size) return 1;
  lookahead_entry* e = &q->slots[q->write_index];
  frame_buffer& fb = e->img.fb;
  const bool larger = src->luma_crop_w > fb.luma_w || src->luma_crop_h > fb.luma_h ||
                      src->chroma_crop_w > fb.chroma_w || src->chroma_crop_h > fb.chroma_h;
  if (larger) {
    // Allocating before releasing means a failure leaves the slot and the indices unchanged. After
    // the assignment the slot owns the new planes, so grown must not be released.
    frame_buffer grown{};
    if (fb_allocate(&grown, src->luma_crop_w, src->luma_crop_h, src->ss_x, src->ss_y, use_hbd,
                    LOOKAHEAD_BORDER, 32))
      return 1;
    fb_release(&fb);
    fb = grown;
  } else if (src->luma_crop_w != fb.luma_crop_w || src->luma_crop_h != fb.luma_crop_h) {
    fb.luma_crop_w = src->luma_crop_w;
    fb.luma_crop_h = src->luma_crop_h;
    fb.chroma_crop_w = src->chroma_crop_w;
    fb.chroma_crop_h = src->chroma_crop_h;
  }
  q->write_index = (q->write_index + 1) % q->max_size;
  copy_picture(src, &fb);
  e->flags = flags;
  e->ts_start = ts_start;
  e->ts_end = ts_end;
  ++q->size;
  return 0;
}

lookahead_entry* queue_take_next(lookahead_queue* q, bool drain) {
  if (q->size == 0) return nullptr;
  if (!drain && q->size != q->max_size - 1) return nullptr;
  lookahead_entry* e = &q->slots[q->read_index];
  q->read_index = (q->read_index + 1) % q->max_size;
  --q->size;
  return e;
}

lookahead_entry* queue_look_ahead(lookahead_queue* q, int index) {
  if (index >= 0) {
    if (index >= q->size) return nullptr;
    return &q->slots[(q->read_index + index) % q->max_size];
  }
  // Adding max_size - 1 steps back one slot without going negative: read_index 0 with 4 slots
  // gives slot 3.
  if (index == -1) return &q->slots[(q->read_index + q->max_size - 1) % q->max_size];
  return nullptr;
}

}  // namespace zeb
