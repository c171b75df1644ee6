/*
 * Appends quantized coefficients and colour maps to flat arrays, with a run record per push that
 * holds the offset of its data. token_store_alloc sizes the arrays and empties the store, and
 * token_store_reset rewinds the counters for another pass over the same buffers. A push checks its
 * record and its data against the capacities before it writes, so a refused one leaves the
 * counters alone and only sets overflow, which stays set until the next reset.
 */
#include "entropy/token_store.h"

#include <cstring>

#include "common/block_geometry.h"

namespace zeb {

namespace {

template <class T>
bool ensure(block_ptr<T[]>* p, uint32_t* capacity, uint64_t needed) {
  // Capacities and offsets are 32-bit, so larger requests are refused before the narrowing cast
  // below.
  if (needed > 0xFFFFFFF0u) return false;
  // Growing replaces the array without copying its contents, so the caller must reset the counters
  // afterwards.
  if (*p && *capacity >= needed) return true;
  *p = block_array<T>((size_t)needed);
  *capacity = *p ? uint32_t(needed) : 0;
  return *p != nullptr;
}

}  // namespace

bool token_store_alloc(token_store* s, int cell_cols, int cell_rows, int ss_x, int ss_y) {
  // Whole superblocks: blocks may reach past the frame edge.
  const uint64_t cols = uint64_t(sb_cols_of(cell_cols)) * SB_CELLS;
  const uint64_t rows = uint64_t(sb_rows_of(cell_rows)) * SB_CELLS;
  const uint64_t luma = cols * rows * 16;
  // Size of one chroma plane: a 64x64 superblock has 4096 luma samples, and with both subsamplings
  // set 4096 >> 2 = 1024 per chroma plane, so 6144 values.
  const uint64_t chroma = luma >> (ss_x + ss_y);
  const bool ok = ensure(&s->values, &s->value_capacity, luma + 2 * chroma) &&
                  ensure(&s->runs, &s->run_capacity, (luma + 2 * chroma) / 16 + 64) &&
                  ensure(&s->maps, &s->map_capacity, luma + chroma) &&
                  ensure(&s->map_runs, &s->map_run_capacity, cols * rows / 2 + 16);
  token_store_reset(s);
  return ok;
}

void token_store_reset(token_store* s) {
  s->value_count = s->run_count = s->map_bytes = s->map_run_count = 0;
  s->overflow = false;
}

bool push_tx_tokens(token_store* s, int plane, transform_size size, transform_kind kind, const int32_t* qcoeff,
                    int eob, const int16_t* scan) {
  if (eob < 0) eob = 0;
  // The sum is taken in 64 bits so that it cannot wrap past the capacity test.
  if (s->run_count >= s->run_capacity || uint64_t(s->value_count) + uint32_t(eob) > s->value_capacity) {
    s->overflow = true;
    return false;
  }
  token_run& r = s->runs[s->run_count++];
  r.plane = uint8_t(plane);
  r.size = size;
  r.kind = kind;
  r.eob = uint16_t(eob);
  r.offset = s->value_count;
  int32_t* v = s->values.get() + s->value_count;
  // Values are stored by scan position: a scan starting 0, 8, 1 stores qcoeff[0], qcoeff[8],
  // qcoeff[1].
  for (int p = 0; p < eob; ++p) v[p] = qcoeff[scan[p]];
  s->value_count += uint32_t(eob);
  return true;
}

bool push_color_map(token_store* s, int plane_type, const uint8_t* map, int stride, int w, int h) {
  const uint64_t bytes = uint64_t(w) * uint32_t(h);
  // Width and height go into 8-bit fields, hence the limit of 255.
  if (w <= 0 || h <= 0 || w > 255 || h > 255 || s->map_run_count >= s->map_run_capacity ||
      s->map_bytes + bytes > s->map_capacity) {
    s->overflow = true;
    return false;
  }
  color_map_run& m = s->map_runs[s->map_run_count++];
  m.plane_type = uint8_t(plane_type);
  m.width = uint8_t(w);
  m.height = uint8_t(h);
  m.offset = s->map_bytes;
  uint8_t* dst = s->maps.get() + s->map_bytes;
  for (int i = 0; i < h; ++i) std::memcpy(dst + i * w, map + i * stride, (size_t)w);
  s->map_bytes += uint32_t(bytes);
  return true;
}

}  // namespace zeb
