/*
 * Builds aligned blocks on malloc by over-allocating and keeping the original pointer just below
 * the address handed out. Such blocks must therefore go to block_free, never to free.
 */
#include "platform/mem.h"

#include <cstdlib>
#include <cstring>

namespace zeb {

void* block_alloc_aligned(size_t alignment, size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // Room for the stored pointer plus the worst alignment shift. With 8-byte pointers and alignment
  // 32, a base of 0x1010 gives first 0x1018 and aligned 0x1020, with the base stored at 0x1018.
  const size_t extra = alignment + sizeof(void*) - 1;
  if (size > SIZE_MAX - extra) return nullptr;
  void* base = std::malloc(size + extra);
  if (!base) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(base) + sizeof(void*);
  const uintptr_t aligned = (first + alignment - 1) & ~(uintptr_t)(alignment - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &base, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void* block_alloc(size_t size) { return block_alloc_aligned(16, size); }

void* block_alloc_zeroed(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = block_alloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void block_free(void* p) {
  if (!p) return;
  void* base;
  std::memcpy(&base, static_cast<uint8_t*>(p) - sizeof(void*), sizeof(void*));
  std::free(base);
}

bool frame_bytes_reserve(frame_bytes* b, size_t size) {
  if (size <= b->capacity) return true;
  // Capacity doubles from 4096, so 10000 bytes reserve 16384. On failure the old buffer stays
  // intact.
  size_t cap = b->capacity ? b->capacity : 4096;
  while (cap < size) cap *= 2;
  auto grown = block_array<uint8_t>(cap);
  if (!grown) return false;
  if (b->capacity) std::memcpy(grown.get(), b->data.get(), b->capacity);
  b->data = std::move(grown);
  b->capacity = cap;
  return true;
}

}  // namespace zeb
