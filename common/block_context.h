// Per-tile working state around the block being coded ("xd"): its
// position, neighbours, plane pointers and the above/left contexts. The
// encoder and the decoder fill it the same way, so every context they
// derive from it agrees.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/codec_common.h"
#include "common/frame_header.h"

namespace zeb {

struct plane_state {
  int ss_x = 0, ss_y = 0;
  uint8_t* dst = nullptr;  // current block's top-left in the reconstruction (stored pointer when 16-bit)
  int dst_stride = 0;      // samples
  uint8_t* above_coef = nullptr;  // frame-wide, one byte per 4-sample column of this plane
  uint8_t* left_coef = nullptr;   // superblock row, one byte per 4-sample row of this plane
  int16_t dequant[2] = {};        // DC, AC of the current block
};

struct block_ctx {
  codec_common* cm = nullptr;
  tile_bounds tile{};

  // Current block.
  int cell_row = 0, cell_col = 0;
  block_shape shape = shape_4x4;
  int w_cells = 1, h_cells = 1;
  block_info* bi = nullptr;
  const block_info* above_bi = nullptr;  // null outside the tile
  const block_info* left_bi = nullptr;
  // Distances from the block to the frame edges in 1/8 samples (negative
  // when the block overhangs), for vector clamping.
  int to_left_edge = 0, to_right_edge = 0, to_top_edge = 0, to_bottom_edge = 0;
  // Whether the block's chroma is coded with this block (sub-8x8 blocks at
  // even positions leave it to the next block).
  uint8_t has_chroma = 1;

  plane_state planes[3];

  uint8_t* above_part = nullptr;  // frame-wide, per cell column
  uint8_t left_part[SB_CELLS] = {};
  uint8_t* above_txfm = nullptr;  // frame-wide, per cell column
  uint8_t left_txfm[SB_CELLS] = {};
  uint8_t* above_seg_pred = nullptr;
  uint8_t left_seg_pred[SB_CELLS] = {};
  uint8_t left_coef_storage[3][SB_CELLS] = {};

  frame_context* fc = nullptr;   // the tile's adapting copy of the frame context
  frame_counts* counts = nullptr;  // null when the frame gathers no counts

  int current_qindex = 0;   // running block quantizer (block deltas)
  int current_lf_delta = 0;
  uint8_t lossless = 0;     // current block's segment is lossless
  int bit_depth = 8;
  // Set when a block of the current superblock codes a residual (a
  // superblock of skipped blocks codes no CDEF index).
  uint8_t sb_has_residual = 0;

  // Loop-restoration references per plane: Wiener taps per direction, and
  // the two self-guided coefficients.
  int wiener_ref[3][2][3] = {};
  int sgr_ref[3][2] = {};

  int corrupted = 0;
};

// Points xd at a tile: above contexts cleared over the tile's columns,
// running deltas reset, restoration references reset.
void start_tile(block_ctx* xd, codec_common* cm, const tile_bounds& tile);
// Clears the left contexts at the start of a superblock row.
void start_superblock_row(block_ctx* xd);
// Sets the current block: neighbours, edges, plane pointers into frame `fb`
// (none when fb is null), and whether chroma is coded here. xd->bi is left
// to the caller (the decoder's record at info_at, the encoder's from its
// grid).
void set_block_position(block_ctx* xd, int cell_row, int cell_col, block_shape shape,
                        const frame_buffer* fb);

}  // namespace zeb
