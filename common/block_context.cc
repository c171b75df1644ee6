/*
 * Prepares the working state for the block being coded in three nested steps: start_tile per tile,
 * start_superblock_row per row of superblocks, set_block_position per block. The order matters,
 * because the last step reads the tile bounds, frame state and plane subsampling that the first
 * one stored. Above contexts belong to the frame and are indexed by absolute column, whereas left
 * contexts live in the state and span one superblock height.
 */
#include "common/block_context.h"

#include <algorithm>
#include <cstring>

namespace zeb {

void start_tile(block_ctx* xd, codec_common* cm, const tile_bounds& tile) {
  xd->cm = cm;
  xd->tile = tile;
  const frame_header& h = cm->hdr;
  // Above contexts are cleared over the tile's width rounded up to whole superblocks.
  const int c0 = tile.col_start;
  // Columns 0 to 90 round up to 96, as (90 + 15) / 16 = 6 superblocks; the cap keeps the clears
  // inside the arrays.
  const int c1 = std::min(c0 + ((tile.col_end - c0 + SB_CELLS - 1) / SB_CELLS) * SB_CELLS, cm->above_capacity);
  std::memset(cm->above_part.get() + c0, 0, (size_t)(c1 - c0));
  std::memset(cm->above_txfm.get() + c0, 0, (size_t)(c1 - c0));
  std::memset(cm->above_seg_pred.get() + c0, 0, (size_t)(c1 - c0));
  for (int p = 0; p < 3; ++p) {
    const int ss_x = p ? h.ss_x : 0;
    const int ss_y = p ? h.ss_y : 0;
    xd->planes[p].ss_x = ss_x;
    xd->planes[p].ss_y = ss_y;
    xd->planes[p].above_coef = cm->above_coef[p].get();
    // Points into xd itself, so a plain copy of the state would still use the original's storage.
    xd->planes[p].left_coef = xd->left_coef_storage[p];
    std::memset(cm->above_coef[p].get() + (c0 >> ss_x), 0, (size_t)((c1 - c0) >> ss_x));
  }
  xd->above_part = cm->above_part.get();
  xd->above_txfm = cm->above_txfm.get();
  xd->above_seg_pred = cm->above_seg_pred.get();
  xd->bit_depth = h.bit_depth;
  xd->current_qindex = h.quant.base_q;
  xd->current_lf_delta = 0;
  static const int wiener_start[3] = {3, -7, 15};
  for (int p = 0; p < 3; ++p) {
    for (int d = 0; d < 2; ++d)
      for (int k = 0; k < 3; ++k) xd->wiener_ref[p][d][k] = wiener_start[k];
    xd->sgr_ref[p][0] = -32;
    xd->sgr_ref[p][1] = 31;
  }
  xd->corrupted = 0;
}

void start_superblock_row(block_ctx* xd) {
  std::memset(xd->left_part, 0, sizeof xd->left_part);
  std::memset(xd->left_txfm, 0, sizeof xd->left_txfm);
  std::memset(xd->left_seg_pred, 0, sizeof xd->left_seg_pred);
  std::memset(xd->left_coef_storage, 0, sizeof xd->left_coef_storage);
}

void set_block_position(block_ctx* xd, int cell_row, int cell_col, block_shape shape,
                        const frame_buffer* fb) {
  codec_common* cm = xd->cm;
  xd->cell_row = cell_row;
  xd->cell_col = cell_col;
  xd->shape = shape;
  xd->w_cells = shape_width_cells[shape];
  xd->h_cells = shape_height_cells[shape];
  // The neighbour must already be installed in the grid; a cleared cell yields null even inside
  // the tile.
  xd->above_bi = cell_row > xd->tile.row_start ? *grid_at(cm, cell_row - 1, cell_col) : nullptr;
  xd->left_bi = cell_col > xd->tile.col_start ? *grid_at(cm, cell_row, cell_col - 1) : nullptr;
  // Edges in 1/8 samples: a cell is 4 samples = 32 eighths.
  xd->to_top_edge = -(cell_row * 32);
  xd->to_left_edge = -(cell_col * 32);
  // With 30 cell rows, a block 16 cells high at row 16 gives (30 - 16 - 16) * 32 = -64, an
  // overhang of 8 samples.
  xd->to_bottom_edge = (cm->cell_rows - xd->h_cells - cell_row) * 32;
  xd->to_right_edge = (cm->cell_cols - xd->w_cells - cell_col) * 32;
  // With subsampling, a block one cell wide (high) at an even cell column
  // (row) leaves its chroma to the next block, which codes both.
  const int ss_x = cm->hdr.ss_x, ss_y = cm->hdr.ss_y;
  xd->has_chroma = !((ss_x && xd->w_cells == 1 && (cell_col & 1) == 0) ||
                     (ss_y && xd->h_cells == 1 && (cell_row & 1) == 0));
  if (fb) {
    for (int p = 0; p < 3; ++p) {
      plane_state& ps = xd->planes[p];
      // Chroma of a sub-8x8 block that carries it starts at the even cell.
      const int r = p ? ((cell_row & ~ps.ss_y) * 4) >> ps.ss_y : cell_row * 4;
      // Cell column 3 with ss_x 1 becomes (2 * 4) >> 1 = chroma column 4.
      const int c = p ? ((cell_col & ~ps.ss_x) * 4) >> ps.ss_x : cell_col * 4;
      ps.dst_stride = fb_stride(*fb, p);
      ps.dst = fb_plane(*fb, p) + (ptrdiff_t)r * ps.dst_stride + c;
    }
  }
}

}  // namespace zeb
