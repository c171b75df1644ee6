// First-pass statistics: appended per packet in the first pass, handed whole
// to the encoder in the second. Kept in a file (--fpf) or in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zeb {

inline constexpr size_t STATS_STORE_STEP = 65536;  // memory store growth, and its first size

// Results of the store operations. STORE_FATAL carries its message in
// stats_store::error; STORE_FAILED has none (the caller reports the failure).
enum : int { STORE_FATAL = -1, STORE_FAILED = 0, STORE_OK = 1 };

// Must start zeroed; reused across the passes of one run.
struct stats_store {
  uint8_t* data;    // memory buffer, or the file's content in the second pass
  size_t size;      // valid bytes
  int pass;
  FILE* file;
  uint8_t* cursor;  // where the memory store appends next
  size_t capacity;  // allocated size of data
  char error[96];
};

struct stats_bytes {
  const uint8_t* data;
  size_t size;
};

// Pass 0 creates the file; a later pass reads all of it into data.
int store_open_file(stats_store* store, const char* path, int pass);
// Pass 0 starts an empty buffer; a later pass reuses what pass 0 collected.
int store_open_memory(stats_store* store, int pass);
// Returns STORE_OK, or STORE_FATAL when the memory buffer cannot grow or the
// file write fails (the bytes are then not stored).
int store_append(stats_store* store, const void* data, size_t length);
stats_bytes store_contents(const stats_store* store);
// Closes the file; frees the bytes only when pass is last_pass, so a memory
// store outlives the first of two passes. Returns STORE_OK, or STORE_FATAL
// when a file written in this pass could not be completed.
int store_close(stats_store* store, int last_pass);

}  // namespace zeb
