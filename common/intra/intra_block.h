// Intra prediction of one transform block: which neighbours have been
// reconstructed (tile edges, frame edges, decoding order inside the
// superblock), edge assembly, and prediction through the kernel tables.
// The encoder's searches and reconstruction and the decoder call the same
// entry point with the same geometry, so both read the same samples.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/block_geometry.h"
#include "common/intra/intra_edge.h"
#include "common/transform/transform_types.h"

namespace zeb {

// The frame's cell grid and the tile being coded, in luma 4x4 cells (ends
// exclusive). Samples outside the tile are never read: tile columns may be
// coded at the same time.
struct intra_tile_geometry {
  int frame_cell_rows, frame_cell_cols;
  int tile_row_start, tile_row_end;
  int tile_col_start, tile_col_end;
};

// One plane of the frame under reconstruction, where the edges are read.
struct intra_plane_ref {
  uint8_t* buf;  // first sample of the plane (the stored pointer for 16-bit samples)
  int stride;    // in samples
  int ss_x, ss_y;
  int bit_depth;  // 8, 10 or 12
  bool hbd;       // 16-bit samples
};

// A plane's palette and the block's colour map (one index per sample of the
// block's area in this plane, row by row).
struct intra_palette_ref {
  const uint16_t* colors;  // luma: the luma colours; chroma: the U list for U, the V list for V
  int size;  // 2..8
  const uint8_t* map;
  int map_stride;
};

// One transform block to predict.
struct intra_tx_block {
  int cell_row, cell_col;  // the luma block's top-left cell
  block_shape shape;       // the luma block's size
  transform_size tx_size;
  int tx_x, tx_y;    // offset of the transform block in the block's area of this plane, samples
  int mode;          // intra_dc .. intra_paeth
  int angle_delta;   // directional modes only: -3..3 (clamped), 0 for blocks below 8x8
  const intra_palette_ref* palette;  // non-null: a palette plane
};

// The area of a block in a plane, in samples, and the luma cells whose
// position decides its availability. With subsampling a block one cell
// wide (high) has its chroma with its neighbour: the area is that of the
// pair, starting at the even cell.
struct intra_plane_area {
  int x, y, w, h;
  int cell_row, cell_col, cells_w, cells_h;
};
intra_plane_area intra_block_area(int cell_row, int cell_col, block_shape shape, int ss_x, int ss_y);

// Position of a block of `cells_w` x `cells_h` cells at (row, col) inside its
// superblock (cell coordinates modulo 16) in the decoding order of blocks of
// that size: Z order of the enclosing squares, raster order inside them.
int superblock_order(int row, int col, int cells_w, int cells_h);

// Edge sample counts for square `square` of the transform block (the only
// one of a square transform; rectangles are predicted as consecutive squares
// of the smaller side, left to right or top to bottom).
intra_edge_counts intra_available_counts(const intra_tile_geometry& tile, int ss_x, int ss_y,
                                         const intra_plane_area& area, int tx_x, int tx_y,
                                         transform_size tx_size, int square);

// Predicts one transform block into dst (a stored pointer for 16-bit
// samples; usually the block's place in plane.buf). Palette planes copy their
// colours. Returns false, writing nothing, for a request that does not
// describe an intra transform block inside its block.
bool form_intra_prediction(const intra_tile_geometry& tile, const intra_plane_ref& plane,
                           const intra_tx_block& tx, uint8_t* dst, int dst_stride);

// Predicts a whole block of `size` from the edges of `ref` (its above row is
// ref - ref_stride, its left column ref - 1, both valid for the counts).
// `angle` is the directional mode's angle in degrees. Pointers are stored
// pointers when hbd.
void build_intra_predictors(const uint8_t* ref, int ref_stride, uint8_t* dst, int dst_stride,
                            int mode, int angle, transform_size size,
                            const intra_edge_counts& counts, int bit_depth, bool hbd);

// Colour map through the palette over w x h samples.
void predict_palette(uint8_t* dst, int dst_stride, const uint8_t* map, int map_stride, int w, int h,
                     const uint16_t* colors, int size, bool hbd);

}  // namespace zeb
