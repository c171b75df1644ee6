/*
 * Manages reference-counted picture buffers and a simple list of reusable memory blocks that can
 * back them. A pool slot is claimed at count 1, shared by adding references, and its memory is
 * handed to the release callback when the count falls to 0. The pool's lock guards the counts; the
 * list functions take no lock themselves.
 */
#include "platform/fb_pool.h"

#include <cstring>

#include "platform/mem.h"

namespace zeb {

int fb_list_create(fb_list* list) {
  // Any earlier list is freed first, so the struct must be zeroed or already set up on entry.
  fb_list_destroy(list);
  list->entries = static_cast<fb_list_entry*>(block_alloc_zeroed(FB_LIST_SIZE, sizeof(fb_list_entry)));
  if (!list->entries) return -1;
  list->count = FB_LIST_SIZE;
  return 0;
}

int fb_list_take(fb_list* list, size_t min_size, raw_fb* fb) {
  if (!list || !list->entries || !fb) return -1;
  for (int i = 0; i < list->count; ++i) {
    fb_list_entry& e = list->entries[i];
    if (e.in_use) continue;
    // Only the first unused entry is considered, and it is replaced if too small. A block that is
    // large enough keeps its old contents; only new ones are zeroed.
    if (e.size < min_size) {
      block_free(e.data);
      e.data = static_cast<uint8_t*>(block_alloc_zeroed(1, min_size));
      e.size = e.data ? min_size : 0;
      if (!e.data) return -1;
    }
    e.in_use = 1;
    fb->data = e.data;
    fb->size = e.size;
    // Giving back finds the entry through this pointer, so the entries array must outlive the
    // loan.
    fb->priv = &e;
    return 0;
  }
  return -1;
}

int fb_list_give_back(fb_list*, raw_fb* fb) {
  if (fb && fb->priv) static_cast<fb_list_entry*>(fb->priv)->in_use = 0;
  return 0;
}

void fb_list_destroy(fb_list* list) {
  if (!list) return;
  if (list->entries)
    for (int i = 0; i < list->count; ++i) block_free(list->entries[i].data);
  block_free(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

int pool_take_free(buffer_pool* pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  for (int i = 0; i < FB_POOL_SIZE; ++i) {
    if (pool->frames[i].ref_count == 0) {
      pool->frames[i].ref_count = 1;
      return i;
    }
  }
  return -1;
}

void pool_add_ref(buffer_pool* pool, int index) {
  if (index < 0 || index >= FB_POOL_SIZE) return;
  std::lock_guard<std::mutex> guard(pool->lock);
  ++pool->frames[index].ref_count;
}

void pool_release(buffer_pool* pool, int index) {
  if (index < 0 || index >= FB_POOL_SIZE) return;
  std::lock_guard<std::mutex> guard(pool->lock);
  pool_entry& e = pool->frames[index];
  if (e.ref_count <= 0) return;
  // The callback runs with the pool locked, so it must not call pool functions that take the same
  // lock.
  if (--e.ref_count == 0 && e.raw.data && pool->release_fb) {
    pool->release_fb(pool->cb_ctx, &e.raw);
    e.raw = raw_fb{};
  }
}

int pool_reserve_mvs(pool_entry* entry, size_t size) {
  // Either path leaves the first size bytes zeroed, so no motion data survives from the slot's
  // previous use.
  if (entry->mvs_size >= size && entry->mvs) {
    std::memset(entry->mvs, 0, size);
    return 0;
  }
  block_free(entry->mvs);
  entry->mvs = block_alloc_zeroed(1, size);
  entry->mvs_size = entry->mvs ? size : 0;
  return entry->mvs ? 0 : -1;
}

void pool_destroy(buffer_pool* pool) {
  std::lock_guard<std::mutex> guard(pool->lock);
  for (pool_entry& e : pool->frames) {
    // Frames go back before the internal list is destroyed, since their priv may point into its
    // entries.
    if (e.raw.data && pool->release_fb) pool->release_fb(pool->cb_ctx, &e.raw);
    e.raw = raw_fb{};
    fb_release(&e.buf);
    block_free(e.mvs);
    e.mvs = nullptr;
    e.mvs_size = 0;
    e.ref_count = 0;
  }
  fb_list_destroy(&pool->internal);
}

}  // namespace zeb
