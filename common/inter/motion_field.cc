/*
 * Keeps the motion of coded blocks for use by the next frame. A block is reduced to one record,
 * which is copied over its cells in the current buffer's field; the previous buffer's field is
 * handed out for reading if the header and frame size permit. Both sides address it row by row
 * with the current cell_cols as stride.
 */
#include "common/inter/motion_field.h"

#include <algorithm>

#include "common/codec_common.h"

namespace zeb {

frame_mv_record block_mv_record(const block_info& bi) {
  // The first reference alone decides: an intra one drops whatever vectors the block holds.
  if (bi.ref[0] <= ref_intra) return intra_mv_record();
  frame_mv_record r{};
  for (int k = 0; k < 2; ++k) {
    r.ref_frame[k] = bi.ref[k];
    r.mv[k][0] = bi.mv[k][0];
    r.mv[k][1] = bi.mv[k][1];
    r.predicted_vector[k][0] = bi.predicted_mv[k][0];
    r.predicted_vector[k][1] = bi.predicted_mv[k][1];
  }
  return r;
}

void store_block_motion(frame_mv_record* field, int cell_rows, int cell_cols, const block_info& bi,
                        int cell_row, int cell_col, int width_cells, int height_cells) {
  const frame_mv_record rec = block_mv_record(bi);
  // Rounding to even cells makes a 4x4 block at (3, 5) fill rows 2 to 3 and columns 4 to 5.
  const int r0 = cell_row & ~1, c0 = cell_col & ~1;
  const int r1 = std::min(r0 + std::max(2, height_cells), cell_rows);
  // Without this clip, a block hanging over the right edge would spill into the start of the next
  // row.
  const int c1 = std::min(c0 + std::max(2, width_cells), cell_cols);
  for (int r = r0; r < r1; ++r) std::fill(field + (ptrdiff_t)r * cell_cols + c0, field + (ptrdiff_t)r * cell_cols + c1, rec);
}

bool store_block_motion(codec_common* cm, const block_info& bi, int cell_row, int cell_col, int width_cells,
                        int height_cells) {
  if (!cm->pool || cm->cur_buffer < 0) return false;
  pool_entry& e = cm->pool->frames[cm->cur_buffer];
  if (!e.mvs || e.mvs_size < motion_field_bytes(cm->cell_rows, cm->cell_cols)) return false;
  store_block_motion(static_cast<frame_mv_record*>(e.mvs), cm->cell_rows, cm->cell_cols, bi, cell_row, cell_col,
                     width_cells, height_cells);
  return true;
}

const frame_mv_record* previous_motion_field(const codec_common* cm) {
  if (!cm->hdr.use_previous_mvs || !cm->prev_frame_valid || !cm->pool || cm->prev_buffer < 0) return nullptr;
  // The field is indexed with this frame's cell_cols, so a frame of another width would yield
  // records from wrong places.
  if (cm->last_width != cm->hdr.width || cm->last_height != cm->hdr.height) return nullptr;
  const pool_entry& e = cm->pool->frames[cm->prev_buffer];
  if (!e.mvs || e.mvs_size < motion_field_bytes(cm->cell_rows, cm->cell_cols)) return nullptr;
  return static_cast<const frame_mv_record*>(e.mvs);
}

}  // namespace zeb
