// Superblock and tile walkers: the order of everything coded inside a tile.
// For each 64x64 superblock in raster order: the partition tree with each
// block's mode information, its palette colour maps and its coefficient
// tokens; then the superblock's CDEF index; then the restoration units that
// start in it.
//
// The decoder calls read_superblock (or read_tile) with a callback that
// receives every block once its syntax is parsed, with the dequantized
// coefficients of all its transform blocks in coding order, and does the
// reconstruction. The encoder's packer calls write_superblock (or
// write_tile), which walks the partition stored in the block-info grid and
// takes colour maps and tokens from the token store of the final encoding
// pass.
//
// Per plane, a block's transform blocks are those of plane_tx_blocks
// (common/transform_sets.h) with the luma size bi->tx_size and type
// bi->tx_kind, and the chroma size and type of uv_transform_size /
// uv_transform_kind; chroma only when the block carries it.
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "common/inter/mv_candidates.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform_sets.h"
#include "entropy/token_store.h"

namespace zeb {

struct symbol_reader;
struct symbol_writer;

// One decoded transform block.
struct decoded_tx {
  uint8_t plane;
  transform_size size;
  transform_kind kind;
  int row, col;                     // 4-sample units from the block's top-left in its plane (for the
                                    // chroma of a pair of one-cell blocks: from the pair's top-left)
  int visible_cols, visible_rows;   // of its 4-sample units inside the frame
  int eob;
  int max_index;                    // largest coefficient index written, -1 when none
  const scan_order* scan;
  int32_t* coeffs;                  // dequantized, coefficient index order
};

struct decoded_block {
  block_info* bi;
  int cell_row, cell_col;
  block_shape shape;
  bool has_chroma;
  // Colour-index maps of the block (its whole plane area, row stride
  // map_stride), null without a palette for that plane type.
  const uint8_t* color_map[2];
  int map_stride;
  int tx_count[3];
  decoded_tx tx[3][MAX_TX_BLOCKS_PER_PLANE];
};

// Per-tile scratch of the decoder (about 80 KiB; allocate once per tile).
// `mvs` holds the candidate lists of the block being read; the caller may
// set mvs.sync (the previous frame's field is looked up per superblock).
struct superblock_scratch {
  alignas(32) int32_t coeffs[3][64 * 64];
  alignas(32) uint8_t color_map[2][64 * 64];
  decoded_block block;
  block_mv_cache mvs;
};

// Called for every decoded block; returning false abandons the tile.
using block_decoded_fn = bool (*)(void* user, block_ctx* xd, const decoded_block& block);

// Decodes the superblock whose top-left cell is (cell_row, cell_col).
// Returns 0, or -1 when the data is invalid (the fault is recorded: "Block
// size %dx%d invalid with this subsampling mode") or the callback refused.
// The coefficient scratch is zero again when this returns.
int read_superblock(symbol_reader* r, block_ctx* xd, superblock_scratch* scratch, int cell_row, int cell_col,
                    block_decoded_fn on_block, void* user);

// Writes the superblock at (cell_row, cell_col) from the block-info grid and
// the token store. The grid may hold blocks beyond the superblock; while it
// is written, the blocks of the superblock not yet written are hidden from
// the grid, so that candidate lists see what the decoder sees. False when
// the grid, a block record or the store cannot be coded as they stand (the
// writer then stops; the stream is unusable; the grid is left as it was).
bool write_superblock(symbol_writer* w, block_ctx* xd, token_cursor* tokens, int cell_row, int cell_col);

// Every superblock of the tile xd was started on (start_tile, with xd->fc
// the tile's context and xd->counts set or null), row by row.
int read_tile(symbol_reader* r, block_ctx* xd, superblock_scratch* scratch, block_decoded_fn on_block, void* user);
bool write_tile(symbol_writer* w, block_ctx* xd, token_cursor* tokens);

// The transform blocks of one plane of the current block (xd set by
// set_block_position, xd->bi its record): sizes, types and visible extents
// as both sides code them, the luma of inter blocks with a transform tree
// in the tree's order. Returns the count.
int block_tx_blocks(const block_ctx* xd, int plane, tx_block_pos* out, transform_kind* kind);

}  // namespace zeb
