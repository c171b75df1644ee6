/*
 * Derives values from frame header fields: a quantizer index and lossless flag per segment, and
 * the tile grid with its bounds in cells. derive_lossless needs quant and seg filled first.
 * compute_tile_layout needs col_log2 and row_log2 set, and tile_bounds_of then reads the
 * superblock sizes it stored.
 */
#include "common/frame_header.h"

#include <algorithm>

#include "common/block_geometry.h"

namespace zeb {

const int seg_feature_bits[SEG_FEATURES] = {8, 6, 2, 0};
const int seg_feature_max[SEG_FEATURES] = {255, 63, 3, 0};
const bool seg_feature_signed[SEG_FEATURES] = {true, true, false, false};

int segment_qindex_of(const segmentation_params& seg, int segment, int base_qindex) {
  if (seg_feature_active(seg, segment, SEG_ALT_Q)) {
    const int v = seg.feature_data[segment][SEG_ALT_Q];
    const int q = seg.abs_delta ? v : base_qindex + v;
    // An offset can push the sum out of range: base 20 with -30 gives -10, which becomes 0.
    return std::clamp(q, 0, 255);
  }
  return base_qindex;
}

void derive_lossless(frame_header* h) {
  const bool no_deltas = h->quant.dc_y_delta == 0 && h->quant.dc_uv_delta == 0 && h->quant.ac_uv_delta == 0;
  bool all = true;
  const int segments = h->seg.enabled ? MAX_SEGMENTS : 1;
  for (int s = 0; s < MAX_SEGMENTS; ++s) {
    h->seg_qindex[s] = segment_qindex_of(h->seg, s, h->quant.base_q);
    h->seg_lossless[s] = h->seg_qindex[s] == 0 && no_deltas;
    if (s < segments && !h->seg_lossless[s]) all = false;
  }
  h->all_lossless = all;
}

void tile_limits(int cell_cols, int* min_log2, int* max_log2) {
  // s counts units of 16 cells, rounded up. The minimum keeps tiles at 64 units or fewer, and the
  // maximum lets a split go no finer than 4 units: s = 130 gives 2 and 5.
  const int s = (cell_cols + 15) >> 4;
  int k = 0;
  while ((64 << k) < s) ++k;
  *min_log2 = k;
  k = 1;
  while ((s >> k) > 3) ++k;
  *max_log2 = k - 1;
}

void compute_tile_layout(tile_params* t, int cell_cols, int cell_rows) {
  const int sb_cols = sb_cols_of(cell_cols);
  const int sb_rows = sb_rows_of(cell_rows);
  tile_limits(cell_cols, &t->min_col_log2, &t->max_col_log2);
  t->width_sb = (sb_cols + (1 << t->col_log2) - 1) >> t->col_log2;
  t->height_sb = (sb_rows + (1 << t->row_log2) - 1) >> t->row_log2;
  t->width_sb = std::max(t->width_sb, 1);
  t->height_sb = std::max(t->height_sb, 1);
  // Rounding the width up can leave fewer tiles than requested: 9 superblocks with col_log2 = 2
  // give width 3 and 3 columns, not 4.
  t->cols = (sb_cols + t->width_sb - 1) / t->width_sb;
  t->rows = (sb_rows + t->height_sb - 1) / t->height_sb;
}

tile_bounds tile_bounds_of(const tile_params& t, int tile_row, int tile_col, int cell_cols, int cell_rows) {
  tile_bounds b;
  b.col_start = std::min(tile_col * t.width_sb * SB_CELLS, cell_cols);
  b.col_end = std::min((tile_col + 1) * t.width_sb * SB_CELLS, cell_cols);
  b.row_start = std::min(tile_row * t.height_sb * SB_CELLS, cell_rows);
  b.row_end = std::min((tile_row + 1) * t.height_sb * SB_CELLS, cell_rows);
  return b;
}

}  // namespace zeb
