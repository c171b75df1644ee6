/*
 * Keeps first-pass statistics in a file or in a growing memory buffer; a non-null file pointer
 * makes store_append choose the file. A two-pass run opens pass 0, appends and closes, then opens
 * the later pass, where store_contents hands out all bytes as one block. store_close compares the
 * pass recorded at opening with last_pass to decide whether the bytes are released.
 */
#include "io/stats_store.h"

#include <cstring>

#include "platform/mem.h"

namespace zeb {

namespace {

int fatal(stats_store* store, const char* message) {
  std::snprintf(store->error, sizeof store->error, "%s", message);
  return STORE_FATAL;
}

void release(stats_store* store) {
  block_free(store->data);
  store->data = store->cursor = nullptr;
  store->size = store->capacity = 0;
}

}  // namespace

int store_open_file(stats_store* store, const char* path, int pass) {
  store->pass = pass;
  store->error[0] = '\0';
  if (pass == 0) {
    store->file = std::fopen(path, "wb");
    store->size = 0;
    store->data = nullptr;
    return store->file ? STORE_OK : STORE_FAILED;
  }
  FILE* f = std::fopen(path, "rb");
  if (!f) return fatal(store, "First-pass stats file does not exist!");
  // Stays -1 when either the seek or the tell fails, so one test covers both.
  int64_t end = -1;
  if (fseeko(f, 0, SEEK_END) == 0) end = ftello(f);
  if (end < 0) {
    std::fclose(f);
    return fatal(store, "First-pass stats file must be seekable!");
  }
  std::rewind(f);
  const size_t size = (size_t)end;
  // One byte at least, so an empty file still yields a buffer.
  uint8_t* data = static_cast<uint8_t*>(block_alloc(size ? size : 1));
  if (!data) {
    std::fclose(f);
    std::snprintf(store->error, sizeof store->error, "Failed to allocate first-pass stats buffer (%lu bytes)",
                  (unsigned long)size);
    return STORE_FATAL;
  }
  store->file = f;
  store->data = data;
  store->size = store->capacity = size;
  store->cursor = data;
  if (std::fread(data, 1, size, f) != size) {
    std::fclose(f);
    // Clearing the file and the buffer keeps a later store_close from closing or freeing them
    // twice.
    store->file = nullptr;
    release(store);
    return STORE_FAILED;
  }
  return STORE_OK;
}

int store_open_memory(stats_store* store, int pass) {
  store->pass = pass;
  store->error[0] = '\0';
  if (pass == 0) {
    store->size = 0;
    store->capacity = STATS_STORE_STEP;
    store->data = static_cast<uint8_t*>(block_alloc(STATS_STORE_STEP));
  }
  // Back to the first byte. In a later pass size is left alone, so what pass 0 collected remains
  // visible to store_contents.
  store->cursor = store->data;
  return store->data ? STORE_OK : STORE_FAILED;
}

int store_append(stats_store* store, const void* data, size_t length) {
  if (store->file) {
    if (std::fwrite(data, 1, length, store->file) != length)
      return fatal(store, "Failed to write first-pass stats file");
    return STORE_OK;
  }
  // Checked before adding: a wrapped sum would look small and slip past the capacity test.
  if (length > SIZE_MAX - store->size) return fatal(store, "Failed to realloc firstpass stats buffer.");
  const size_t need = store->size + length;
  if (need > store->capacity) {
    // Whole steps until the bytes fit: a copy never runs past the allocation.
    size_t grown_capacity = store->capacity;
    // With 65000 bytes stored and 70000 to add, need is 135000, so the capacity goes from 65536
    // through 131072 to 196608.
    while (grown_capacity < need) {
      if (grown_capacity > SIZE_MAX - STATS_STORE_STEP)
        return fatal(store, "Failed to realloc firstpass stats buffer.");
      grown_capacity += STATS_STORE_STEP;
    }
    uint8_t* grown = static_cast<uint8_t*>(block_alloc(grown_capacity));
    if (!grown) return fatal(store, "Failed to realloc firstpass stats buffer.");
    // The cursor points into the old block, so its offset is taken before that block is freed.
    const size_t cursor_offset = store->cursor ? (size_t)(store->cursor - store->data) : 0;
    if (store->capacity) std::memcpy(grown, store->data, store->capacity);
    block_free(store->data);
    store->data = grown;
    store->cursor = grown + cursor_offset;
    store->capacity = grown_capacity;
  }
  if (length) std::memcpy(store->cursor, data, length);
  store->size += length;
  store->cursor += length;
  return STORE_OK;
}

stats_bytes store_contents(const stats_store* store) { return {store->data, store->size}; }

int store_close(stats_store* store, int last_pass) {
  // With last_pass 1, closing pass 0 keeps the buffer and closing pass 1 frees it.
  if (store->pass == last_pass) release(store);
  if (!store->file) return STORE_OK;
  // The first pass writes the file: its last bytes reach it only here.
  const bool written = store->pass == 0;
  const bool ok = std::fclose(store->file) == 0;
  store->file = nullptr;
  // A failed close matters only after writing; a file that was read had already delivered its
  // content.
  if (written && !ok) return fatal(store, "Failed to write first-pass stats file");
  return STORE_OK;
}

}  // namespace zeb
