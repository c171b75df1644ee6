// Aligned allocation. Every block records, in the 8 bytes just below it,
// the address the C library returned, so block_free needs nothing else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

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

// An object in a block of its own: destroyed, then freed.
template <class T>
struct block_object_deleter {
  void operator()(T* p) const {
    p->~T();
    block_free(p);
  }
};
template <class T>
using block_obj = std::unique_ptr<T, block_object_deleter<T>>;

constexpr size_t block_alignment_of(size_t a) { return a < 16 ? 16 : a; }

// A value-initialized T; empty when the block cannot be had.
template <class T>
block_obj<T> new_block_obj(size_t alignment = alignof(T)) {
  void* p = block_alloc_aligned(block_alignment_of(alignment), sizeof(T));
  if (!p) return block_obj<T>();
  try {
    return block_obj<T>(new (p) T());
  } catch (...) {
    block_free(p);
    throw;
  }
}

// `count` value-initialized objects in one block, destroyed with it.
template <class T>
class object_array {
 public:
  object_array() = default;
  object_array(const object_array&) = delete;
  object_array& operator=(const object_array&) = delete;
  // Moving hands over the block; the objects stay where they are.
  object_array(object_array&& o) noexcept : items_(o.items_), count_(o.count_) {
    o.items_ = nullptr;
    o.count_ = 0;
  }
  object_array& operator=(object_array&& o) noexcept {
    if (this != &o) {
      reset();
      items_ = o.items_;
      count_ = o.count_;
      o.items_ = nullptr;
      o.count_ = 0;
    }
    return *this;
  }
  ~object_array() { reset(); }

  // Replaces the contents; false (and empty) when the block cannot be had.
  bool create(size_t count, size_t alignment = alignof(T)) {
    reset();
    if (count == 0) return true;
    if (count > SIZE_MAX / sizeof(T)) return false;
    void* p = block_alloc_aligned(block_alignment_of(alignment), count * sizeof(T));
    if (!p) return false;
    T* items = static_cast<T*>(p);
    size_t made = 0;
    try {
      for (; made < count; ++made) new (items + made) T();
    } catch (...) {
      while (made) items[--made].~T();
      block_free(p);
      throw;
    }
    items_ = items;
    count_ = count;
    return true;
  }
  void reset() {
    while (count_) items_[--count_].~T();
    block_free(items_);
    items_ = nullptr;
  }
  T& operator[](size_t i) const { return items_[i]; }
  T* data() const { return items_; }
  size_t size() const { return count_; }
  explicit operator bool() const { return items_ != nullptr; }

 private:
  T* items_ = nullptr;
  size_t count_ = 0;
};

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
