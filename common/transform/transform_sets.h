// Transform-type sets, the default intra type of each mode, and the rules
// that place a block's transform blocks: the chroma block and transform
// size, the chroma transform type, the visible area and the order in which
// transform blocks are coded. The encoder's residual pipeline, the
// bitstream writer and the decoder all walk transform blocks with these.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/transform/transform_types.h"

namespace zeb {

// ---- transform-type sets ----

enum { TX_SETS = 6, INTRA_TX_SET_SLOTS = 3, INTER_TX_SET_SLOTS = 4 };

// Members per set: 1, 2, 5, 7, 12, 16.
extern const uint8_t tx_set_size[TX_SETS];
// The coded symbol s of a set stands for tx_set_members[set][s]; members are
// numbered in ascending transform-type order, so symbol 0 is always vdct_hdct.
extern const uint8_t tx_set_members[TX_SETS][16];
// Symbol of kind in set, or -1 when the set does not hold it.
int tx_set_symbol(int set, int kind);
inline bool tx_set_contains(int set, int kind) { return tx_set_symbol(set, kind) >= 0; }

// The set a transform size uses in a block.
int tx_set_of(transform_size size, bool is_inter, bool small_tx_set);

// Probability-table slot of a set that has more than one member: intra sets
// 1, 2, 3 use slots 0, 1, 2 (intra blocks only ever reach 2 and 3); inter
// sets 1, 2, 4, 5 use slots 0..3 (inter blocks only ever reach 1, 4, 5).
// -1 for a set without a slot.
int intra_tx_set_slot(int set);
int inter_tx_set_slot(int set);

// Default transform type of each intra luma mode.
extern const uint8_t default_intra_kind[13];

// ---- planes of a block ----

// Block shape of a plane's part of a block (w >> ss_x by h >> ss_y), or
// shape_invalid when no such shape exists (e.g. 4x8 in 4:2:2).
block_shape plane_shape_of(block_shape shape, int ss_x, int ss_y);
// Whether every partition sub-size of shape has a valid chroma shape.
inline bool chroma_shape_valid(block_shape shape, int ss_x, int ss_y) {
  return plane_shape_of(shape, ss_x, ss_y) != shape_invalid;
}

// Size in samples of the coded area of a plane of a block: luma is the
// block; chroma is the subsampled block, at least 4x4 (the chroma of blocks
// one cell wide or high is coded once for the pair, see block_carries_chroma).
inline int plane_block_width(block_shape shape, int ss_x) {
  const int w = shape_width[shape] >> ss_x;
  return w < 4 ? 4 : w;
}
inline int plane_block_height(block_shape shape, int ss_y) {
  const int h = shape_height[shape] >> ss_y;
  return h < 4 ? 4 : h;
}

// With subsampling in a direction, a block one cell wide (high) at an even
// cell column (row) leaves its chroma to the next block, which codes the
// chroma of both.
inline bool block_carries_chroma(block_shape shape, int cell_row, int cell_col, int ss_x, int ss_y) {
  return !((ss_x && shape_width_cells[shape] == 1 && (cell_col & 1) == 0) ||
           (ss_y && shape_height_cells[shape] == 1 && (cell_row & 1) == 0));
}

// Chroma transform size: the largest of the sizes 0..9 (none 4:1) that fits
// the chroma block and is no wider and no taller than the luma transform
// recorded for the block (for inter blocks coded with the transform split
// tree: the block's largest rectangular transform). Lossless blocks use 4x4.
transform_size uv_transform_size(block_shape shape, transform_size luma_size, int ss_x, int ss_y,
                                 bool lossless);

// Chroma transform type. Intra blocks: the default type of the chroma mode
// when the chroma transform size's intra set holds it, else vdct_hdct. Inter
// blocks: the luma type when the chroma size's inter set holds it, else
// vdct_hdct. Lossless blocks always vdct_hdct.
transform_kind uv_transform_kind(bool is_inter, int uv_mode, transform_kind luma_kind, transform_size uv_size,
                                 bool small_tx_set, bool lossless);

// ---- transform blocks of a plane ----

// Visible extent of a plane of the frame in 4-sample units: the mode-info
// grid (cell counts rounded to 8x8 luma) scaled by the subsampling.
inline int plane_units_wide(int cell_cols, int ss_x) { return cell_cols >> ss_x; }
inline int plane_units_high(int cell_rows, int ss_y) { return cell_rows >> ss_y; }

// Top-left of a block's plane area in 4-sample units of that plane. Chroma
// of a pair of one-cell blocks starts at the pair's even cell.
inline int plane_unit_row(int cell_row, int plane, int ss_y) {
  return plane ? (cell_row & ~ss_y) >> ss_y : cell_row;
}
inline int plane_unit_col(int cell_col, int plane, int ss_x) {
  return plane ? (cell_col & ~ss_x) >> ss_x : cell_col;
}

// A transform block of a plane: its offset inside the block's plane area in
// 4-sample units, its size and how many of its 4-sample columns and rows lie
// inside the visible extent.
struct tx_block_pos {
  int row, col;  // 4-sample units from the block's plane top-left
  transform_size size;
  int visible_cols, visible_rows;
};

// The uniform-size transform blocks of a plane of a block, in raster order,
// leaving out those that start outside the visible extent. `units_wide` /
// `units_high` are the plane's visible extent measured from the block's
// plane top-left (may be less than the block). Returns the count written to
// out (at most 256: a 64x64 block of 4x4 transforms).
int plane_tx_blocks(int block_w, int block_h, transform_size size, int units_wide, int units_high,
                    tx_block_pos* out);

enum { MAX_TX_BLOCKS_PER_PLANE = 256 };

}  // namespace zeb
