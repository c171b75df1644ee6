// The lookahead queue: pictures wait here with their time stamps until the
// frame driver takes them in coding order. One extra slot keeps the picture
// popped last available as the previous source.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/frame_buffer.h"
#include "platform/mem.h"

namespace zeb {

enum { MAX_LAG_BUFFERS = 25, LOOKAHEAD_BORDER = 160 };
enum : uint32_t { SOURCE_FLAG_FORCE_KEY = 0x1 };

struct lookahead_entry {
  owned_frame_buffer img;
  int64_t ts_start = 0;
  int64_t ts_end = 0;
  uint32_t flags = 0;
};

struct lookahead_queue {
  int max_size = 0;
  int size = 0;
  int read_index = 0;
  int write_index = 0;
  object_array<lookahead_entry> slots;  // max_size entries
};

// Queue for `lag` pictures of the given size and format; null on allocation
// failure.
lookahead_queue* queue_create(int width, int height, int ss_x, int ss_y, bool use_hbd, int lag);
void queue_destroy(lookahead_queue* q);
struct queue_release {
  void operator()(lookahead_queue* q) const { queue_destroy(q); }
};
using queue_ptr = std::unique_ptr<lookahead_queue, queue_release>;

// 0 on success, 1 when full (or when a larger buffer cannot be had).
int queue_push_picture(lookahead_queue* q, const frame_buffer* src, int64_t ts_start,
                       int64_t ts_end, bool use_hbd, uint32_t flags);
// The next entry in coding order: always when draining, otherwise only once
// the queue is full.
lookahead_entry* queue_take_next(lookahead_queue* q, bool drain);
// index >= 0 counts from the read position; -1 is the entry popped last.
lookahead_entry* queue_look_ahead(lookahead_queue* q, int index);
inline int queue_count(const lookahead_queue* q) { return q->size; }

}  // namespace zeb
