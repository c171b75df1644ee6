// The frame state that the encoder and the decoder share ("cm"): the frame
// header, sizes, the block-info grid, segmentation maps, frame-wide above
// contexts, probability contexts and the reference slots.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/frame_header.h"
#include "platform/fb_pool.h"
#include "platform/mem.h"

namespace zeb {

struct fault_record;
struct frame_context;
struct frame_counts;

struct codec_common {
  fault_record* err = nullptr;  // raise_fault target of the owning instance

  frame_header hdr{};  // current frame; persistent fields carry over

  // Sizes derived from hdr.width / hdr.height.
  int cell_cols = 0, cell_rows = 0;  // 4x4 cells, rounded to 8x8
  int grid_stride = 0;               // cell_cols + 16
  int sb_cols = 0, sb_rows = 0;
  int mb_cols = 0, mb_rows = 0;      // 16x16 units

  // Block-info records (one slot per cell; a block's record lives at the
  // slot of its top-left cell) and the per-cell pointer grids.
  block_ptr<block_info[]> infos;
  block_ptr<block_info*[]> grid_storage[2];
  block_info** grid = nullptr;       // current frame
  block_info** prev_grid = nullptr;  // previous shown frame
  int grid_capacity = 0;             // cells allocated

  // Segment ids per cell: current map and the one of the previous frame.
  block_ptr<uint8_t[]> seg_map_storage[2];
  uint8_t* seg_map = nullptr;
  uint8_t* prev_seg_map = nullptr;

  // Frame-wide above contexts, reset per tile over the tile's columns.
  block_ptr<uint8_t[]> above_coef[3];  // per 4-sample column of each plane
  block_ptr<uint8_t[]> above_part;     // per cell column
  block_ptr<uint8_t[]> above_txfm;     // per cell column: transform width in samples
  block_ptr<uint8_t[]> above_seg_pred; // per cell column
  int above_capacity = 0;              // cell columns allocated

  // CDEF preset index per 64x64 area (-1 = not filtered).
  block_ptr<int8_t[]> cdef_index;

  // Probability state.
  frame_context* fc = nullptr;              // current frame's context
  frame_context* frame_contexts = nullptr;  // 8 stored contexts
  frame_counts* counts = nullptr;

  // Reference slots: pool buffer per slot and the frame id stored with it.
  buffer_pool* pool = nullptr;
  int slot_buffer[REF_SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t slot_frame_id[REF_SLOTS] = {};
  uint8_t slot_id_valid[REF_SLOTS] = {};
  int cur_buffer = -1;  // pool buffer being coded

  // Previous frame (motion vectors, use_previous_mvs checks, segmentation).
  int prev_buffer = -1;
  int last_width = 0, last_height = 0;
  uint8_t last_shown = 0;
  uint8_t last_intra_only = 0;

  // Per-segment dequantizers {DC, AC} for luma and chroma, set per frame.
  int16_t y_dequant[MAX_SEGMENTS][2] = {};
  int16_t uv_dequant[MAX_SEGMENTS][2] = {};

  uint32_t frame_counter = 0;
};

inline frame_buffer* cur_frame(codec_common* cm) {
  return cm->cur_buffer >= 0 ? &cm->pool->frames[cm->cur_buffer].buf : nullptr;
}
inline block_info** grid_at(const codec_common* cm, int cell_row, int cell_col) {
  return cm->grid + (ptrdiff_t)cell_row * cm->grid_stride + cell_col;
}

// Derives the cell, superblock and macroblock counts from hdr.width/height.
void set_frame_dims(codec_common* cm);
// (Re)allocates the size-dependent arrays when the cell grid grows; false on
// allocation failure.
bool alloc_frame_arrays(codec_common* cm);
// Clears the current block-info grid and records.
void clear_block_grid(codec_common* cm);
// Swaps current and previous grid and segmentation maps.
void swap_grids(codec_common* cm);
void swap_seg_maps(codec_common* cm);
// Fills the per-segment dequantizers from hdr.quant, hdr.seg and the bit depth.
void set_dequantizers(codec_common* cm);

}  // namespace zeb
