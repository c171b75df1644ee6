// Frame buffers shared by reference count (encoder reference slots, decoder
// reference map and frame workers), and the decoder's internal block list.
#pragma once
#include <mutex>

#include "platform/frame_buffer.h"

namespace zeb {

enum { FB_POOL_SIZE = 15, FB_LIST_SIZE = 16 };

struct pool_entry {
  int ref_count;
  // Per-frame motion field, sized and interpreted by its users; owned here.
  void* mvs;
  size_t mvs_size;
  raw_fb raw;
  frame_buffer buf;
};

// Internal frame-buffer blocks handed out when the caller installs no
// callbacks of its own.
struct fb_list_entry {
  uint8_t* data;
  size_t size;
  int in_use;
};
struct fb_list {
  int count;
  fb_list_entry* entries;
};

int fb_list_create(fb_list* list);  // 0, or -1 on allocation failure
int fb_list_take(fb_list* list, size_t min_size, raw_fb* fb);  // matches get_fb_fn
int fb_list_give_back(fb_list* list, raw_fb* fb);              // matches release_fb_fn
void fb_list_destroy(fb_list* list);

struct buffer_pool {
  std::mutex lock;  // guards every ref_count
  pool_entry frames[FB_POOL_SIZE]{};
  get_fb_fn get_fb = nullptr;
  release_fb_fn release_fb = nullptr;
  void* cb_ctx = nullptr;
  fb_list internal{};
};

// Index of a buffer with no users, now holding one reference; -1 when all are taken.
int pool_take_free(buffer_pool* pool);
void pool_add_ref(buffer_pool* pool, int index);
// Drops one reference; at zero an external block goes back to its owner.
void pool_release(buffer_pool* pool, int index);
// Grows the motion-field store of an entry to at least size bytes (zeroed); 0 or -1.
int pool_reserve_mvs(pool_entry* entry, size_t size);
// Frees every buffer, returning external blocks through the release callback.
void pool_destroy(buffer_pool* pool);

}  // namespace zeb
