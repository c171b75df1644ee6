// The per-frame motion field kept with every frame buffer (pool_entry::mvs):
// one record per 4x4 cell, read by the next frame's candidate lists.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/block_geometry.h"

namespace zeb {

struct codec_common;

struct frame_mv_record {
  int16_t mv[2][2];                // [vector][row, col], 1/8 sample
  int16_t predicted_vector[2][2];  // the vectors each was predicted from
  int8_t ref_frame[2];             // ref_none for an unused vector; intra blocks store ref_intra, ref_none
  uint8_t fill[2];
};
static_assert(sizeof(frame_mv_record) == 20, "the motion field stores 20-byte records");

// The record an intra block leaves: no reference, zero vectors.
inline frame_mv_record intra_mv_record() {
  frame_mv_record r{};
  r.ref_frame[0] = ref_intra;
  r.ref_frame[1] = ref_none;
  return r;
}

// Records of a frame's field, row by row at a stride of cell_cols.
inline size_t motion_field_bytes(int cell_rows, int cell_cols) {
  return static_cast<size_t>(cell_rows) * static_cast<size_t>(cell_cols) * sizeof(frame_mv_record);
}

// The record a block leaves in the field.
frame_mv_record block_mv_record(const block_info& bi);

// Writes the block's record over its area, clipped to the field. Blocks
// smaller than 8x8 fill their whole 8x8 area (the last one coded wins), so
// every 8x8 area of the field holds one record.
void store_block_motion(frame_mv_record* field, int cell_rows, int cell_cols, const block_info& bi,
                        int cell_row, int cell_col, int width_cells, int height_cells);
// The same into the field of the frame being coded (cm->cur_buffer); false
// when that frame has no field of this frame's size.
bool store_block_motion(codec_common* cm, const block_info& bi, int cell_row, int cell_col, int width_cells,
                        int height_cells);

// The previous frame's field when the frame header allows its use (and it
// exists at this frame's size), else null.
const frame_mv_record* previous_motion_field(const codec_common* cm);

}  // namespace zeb
