// The encoder's token store: what its final encoding pass of a tile leaves
// for the packer, in coding order. Two sequential lists per tile:
// - colour maps: for every block with a palette, the luma map then the
//   chroma map (visible part only, one byte per sample; palette_plane_size of
//   entropy/block_syntax.h gives the visible size);
// - transform-block runs: for every block that is not skipped, for each
//   plane it codes (chroma only where the block carries it), one run per
//   transform block in the order of plane_tx_blocks (common/transform_sets.h):
//   plane, size, type, end of block and the quantized values in scan order.
//   Blocks coded with no coefficients still need their (eob 0) runs;
//   skipped blocks have none.
// write_superblock consumes both lists with a token_cursor and checks that
// every run matches the transform block it is written for.
//
// Storage is allocated once per tile size; pushing never allocates. A push
// that does not fit sets `overflow` and returns false.
#pragma once
#include <cstdint>

#include "common/transform/transform_types.h"
#include "platform/mem.h"

namespace zeb {

struct token_run {
  uint8_t plane;
  uint8_t size;  // transform_size
  uint8_t kind;  // transform_kind
  uint16_t eob;
  uint32_t offset;  // first of its eob values in token_store::values
};

struct color_map_run {
  uint8_t plane_type;  // 0 luma, 1 chroma
  uint8_t width, height;
  uint32_t offset;  // first byte in token_store::maps, rows packed
};

struct token_store {
  block_ptr<int32_t[]> values;
  uint32_t value_capacity = 0, value_count = 0;
  block_ptr<token_run[]> runs;
  uint32_t run_capacity = 0, run_count = 0;
  block_ptr<uint8_t[]> maps;
  uint32_t map_capacity = 0, map_bytes = 0;
  block_ptr<color_map_run[]> map_runs;
  uint32_t map_run_capacity = 0, map_run_count = 0;
  bool overflow = false;
};

// Sizes the store for a tile of cell_cols x cell_rows 4x4 cells (every
// sample of all three planes a coefficient, every block a palette in the
// worst case). Keeps the buffers when they are large enough. False on
// allocation failure.
bool token_store_alloc(token_store* s, int cell_cols, int cell_rows, int ss_x, int ss_y);
// Empties the store for a new pass over its tile.
void token_store_reset(token_store* s);

// Appends a transform block: the first eob quantized values of `qcoeff`
// (coefficient index order) taken in the order of `scan`.
bool push_tx_tokens(token_store* s, int plane, transform_size size, transform_kind kind, const int32_t* qcoeff,
                    int eob, const int16_t* scan);
// Appends the visible w x h part of a colour map.
bool push_color_map(token_store* s, int plane_type, const uint8_t* map, int stride, int w, int h);

// Reading position of the packer.
struct token_cursor {
  const token_store* store = nullptr;
  uint32_t run = 0, map_run = 0;
};

inline const token_run* next_run(token_cursor* c) {
  return c->run < c->store->run_count ? &c->store->runs[c->run++] : nullptr;
}
inline const color_map_run* next_color_map(token_cursor* c) {
  return c->map_run < c->store->map_run_count ? &c->store->map_runs[c->map_run++] : nullptr;
}
inline const int32_t* run_values(const token_cursor& c, const token_run& r) { return c.store->values.get() + r.offset; }
inline const uint8_t* map_bytes(const token_cursor& c, const color_map_run& m) { return c.store->maps.get() + m.offset; }

}  // namespace zeb
