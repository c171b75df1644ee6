// Aligned allocation. Every block records, in the 8 bytes just below it,
// the address the C library returned, so block_free needs nothing else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zeb {

void* block_alloc_aligned(size_t alignment, size_t size);
void* block_alloc(size_t size);                    // alignment 16
void* block_alloc_zeroed(size_t count, size_t size);
void block_free(void* p);                          // null is ignored

// Ownership inside the library: unique_ptr over block_alloc'd memory.
struct block_deleter {
  void operator()(void* p) const { block_free(p); }
};
template <class T>
using block_ptr = std::unique_ptr<T, block_deleter>;

template <class T>
block_ptr<T[]> block_array(size_t count, size_t alignment = 16) {
  if (count > SIZE_MAX / sizeof(T)) return block_ptr<T[]>();
  void* p = block_alloc_aligned(alignment, count * sizeof(T));
  return block_ptr<T[]>(static_cast<T*>(p));
}

// Growing buffer for one compressed frame.
struct frame_bytes {
  block_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;
};
// Makes room for size bytes; false when the allocation fails.
bool frame_bytes_reserve(frame_bytes* b, size_t size);

// 16-bit picture data is addressed through a stored pointer that is half the
// byte address; these convert between the two forms.
inline uint16_t* samples16(const uint8_t* stored) {
  return reinterpret_cast<uint16_t*>(reinterpret_cast<uintptr_t>(stored) << 1);
}
inline uint8_t* stored16(const uint16_t* samples) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(samples) >> 1);
}

}  // namespace zeb
