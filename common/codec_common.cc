/*
 * Manages the state that lasts beyond a single block: size-dependent arrays, the block grid,
 * reference slots, previous-frame values and dequantizers, driven mainly by cm->hdr.
 * set_frame_dims must run before alloc_frame_arrays, which takes its sizes from the superblock
 * counts and stride derived there. Once a frame is coded, refresh_reference_slots and
 * update_previous_frame carry its buffer index and header values over to later frames. Arrays are
 * kept between frames and replaced when a larger size is needed.
 */
#include "common/codec_common.h"

#include <algorithm>

#include "common/quant/quant_matrix.h"
#include "common/quant/quant_tables.h"
#include <cstring>
#include <utility>

namespace zeb {

codec_common::codec_common() {
  for (auto& m : last_global_motion) m = identity_warp();
}

// Records the buffer index without touching pool references; refresh_reference_slots takes and
// drops those before calling it.
void set_slot_from_frame(codec_common* cm, int s, int buffer) {
  ref_slot_info& slot = cm->slots[s];
  const frame_header& h = cm->hdr;
  slot.buffer = buffer;
  slot.width = h.width;
  slot.height = h.height;
  slot.display_width = h.display_width;
  slot.display_height = h.display_height;
  slot.bit_depth = h.bit_depth;
  slot.ss_x = h.ss_x;
  slot.ss_y = h.ss_y;
  slot.intra_only = h.intra_only;
}

void refresh_reference_slots(codec_common* cm) {
  const frame_header& h = cm->hdr;
  if (h.show_stored_frame) return;
  for (int s = 0; s < REF_SLOTS; ++s) {
    if (!(h.refresh_mask & (1 << s))) continue;
    // The new reference is taken before the old one is dropped, so a slot that already holds
    // cur_buffer cannot let its count reach zero in between.
    if (cm->pool && cm->cur_buffer >= 0) pool_add_ref(cm->pool, cm->cur_buffer);
    if (cm->pool && cm->slots[s].buffer >= 0) pool_release(cm->pool, cm->slots[s].buffer);
    set_slot_from_frame(cm, s, cm->cur_buffer);
  }
}

void update_previous_frame(codec_common* cm) {
  const frame_header& h = cm->hdr;
  if (h.show_stored_frame) return;
  // Updated even when the frame leaves prev_buffer alone, so the two may describe different
  // frames.
  cm->last_shown = h.is_shown;
  // A frame that refreshes nothing does not serve motion-vector prediction.
  if (h.refresh_mask != 0 || frame_is_intra(h)) {
    cm->prev_buffer = cm->cur_buffer;
    cm->prev_frame_valid = 1;
    cm->last_width = h.width;
    cm->last_height = h.height;
    cm->last_intra_only = h.intra_only;
  }
  if (h.frame_ids_present) cm->last_frame_id = h.current_frame_id;
  for (int r = 0; r < REF_FRAMES; ++r) cm->last_global_motion[r] = h.global_motion[r];
}

void set_frame_dims(codec_common* cm) {
  // A width of 1930 gives 484 cell columns, a stride of 500, 31 superblocks and 121 macroblocks.
  cm->cell_cols = cell_cols_of(cm->hdr.width);
  cm->cell_rows = cell_rows_of(cm->hdr.height);
  cm->grid_stride = grid_stride_of(cm->cell_cols);
  cm->sb_cols = sb_cols_of(cm->cell_cols);
  cm->sb_rows = sb_rows_of(cm->cell_rows);
  cm->mb_cols = (cm->cell_cols + 2) >> 2;
  cm->mb_rows = (cm->cell_rows + 2) >> 2;
}

bool alloc_frame_arrays(codec_common* cm) {
  if (cm->hdr.width <= 0 || cm->hdr.height <= 0 || cm->hdr.width > MAX_FRAME_DIM || cm->hdr.height > MAX_FRAME_DIM ||
      int64_t(cm->hdr.width) * cm->hdr.height > MAX_FRAME_AREA)
    return false;
  // The grid has 16 spare columns per row and rows rounded to superblocks so
  // that loops over whole superblocks never index outside it.
  const int rows = cm->sb_rows * SB_CELLS;
  const int cells = rows * cm->grid_stride;
  // Only the total counts, so a wider but shorter frame can reuse the arrays under its new stride.
  // Old pointers then sit at other positions until clear_block_grid empties the current grid.
  if (cells > cm->grid_capacity) {
    cm->infos = block_array<block_info>((size_t)cells, 32);
    for (auto& g : cm->grid_storage) g = block_array<block_info*>((size_t)cells);
    for (auto& m : cm->seg_map_storage) m = block_array<uint8_t>((size_t)cells);
    // One CDEF index per superblock; a superblock covers 256 grid cells at least.
    cm->cdef_index = block_array<int8_t>((size_t)cells / 256 + 1);
    if (!cm->cdef_index || !cm->infos || !cm->grid_storage[0] || !cm->grid_storage[1] || !cm->seg_map_storage[0] ||
        !cm->seg_map_storage[1]) {
      // Zero capacity makes the next call allocate again instead of relying on a partly null set.
      cm->grid_capacity = 0;
      return false;
    }
    // Records are filled when their block is coded; only the grid must start empty.
    for (auto& g : cm->grid_storage) std::memset(g.get(), 0, sizeof(block_info*) * (size_t)cells);
    for (auto& m : cm->seg_map_storage) std::memset(m.get(), 0, (size_t)cells);
    // Growth drops the previous frame's grid and map contents, and resets which of each pair is
    // current regardless of earlier swaps.
    cm->grid = cm->grid_storage[0].get();
    cm->prev_grid = cm->grid_storage[1].get();
    cm->seg_map = cm->seg_map_storage[0].get();
    cm->prev_seg_map = cm->seg_map_storage[1].get();
    cm->grid_capacity = cells;
  }
  // Restoration units: enough for the smallest unit (32 chroma samples).
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (cm->hdr.width + cm->hdr.ss_x) >> cm->hdr.ss_x : cm->hdr.width;
    const int h = p ? (cm->hdr.height + cm->hdr.ss_y) >> cm->hdr.ss_y : cm->hdr.height;
    // The + 2 leaves room for the rounded counts of lr_unit_grid: a 1920x1080 plane reserves 62 *
    // 35 = 2170 units.
    const int units = (w / 32 + 2) * (h / 32 + 2);
    if (units > cm->lr_unit_capacity[p]) {
      cm->lr_units[p] = block_array<lr_unit>((size_t)units);
      if (!cm->lr_units[p]) {
        cm->lr_unit_capacity[p] = 0;
        return false;
      }
      std::memset(cm->lr_units[p].get(), 0, sizeof(lr_unit) * (size_t)units);
      cm->lr_unit_capacity[p] = units;
    }
  }
  // Whole superblocks, so that the rounded-up clears in start_tile fit. Chroma planes get the luma
  // length, which suffices for any subsampling.
  const int cols = cm->sb_cols * SB_CELLS;
  if (cols > cm->above_capacity) {
    for (auto& a : cm->above_coef) a = block_array<uint8_t>((size_t)cols);
    cm->above_part = block_array<uint8_t>((size_t)cols);
    cm->above_txfm = block_array<uint8_t>((size_t)cols);
    cm->above_seg_pred = block_array<uint8_t>((size_t)cols);
    if (!cm->above_coef[0] || !cm->above_coef[1] || !cm->above_coef[2] || !cm->above_part ||
        !cm->above_txfm || !cm->above_seg_pred) {
      cm->above_capacity = 0;
      return false;
    }
    cm->above_capacity = cols;
  }
  return true;
}

void install_block(codec_common* cm, block_info* bi, int cell_row, int cell_col, block_shape shape) {
  // Clips at the frame edge: a 64x64 block at row 24 of 30 fills only 6 rows of cells.
  const int rows = std::min(int(shape_height_cells[shape]), cm->cell_rows - cell_row);
  const int cols = std::min(int(shape_width_cells[shape]), cm->cell_cols - cell_col);
  for (int r = 0; r < rows; ++r) {
    block_info** g = grid_at(cm, cell_row + r, cell_col);
    for (int c = 0; c < cols; ++c) g[c] = bi;
  }
}

lr_grid lr_unit_grid(const codec_common* cm, int plane) {
  const frame_header& h = cm->hdr;
  const int w = plane ? (h.width + h.ss_x) >> h.ss_x : h.width;
  const int ht = plane ? (h.height + h.ss_y) >> h.ss_y : h.height;
  lr_grid g;
  g.unit_size = h.lr.unit_size[plane] > 0 ? h.lr.unit_size[plane] : 256;
  const int ux = std::min(g.unit_size, w), uy = std::min(g.unit_size, ht);
  // Rounds to the nearest count, so the last unit may be larger than the rest: width 600 with size
  // 256 gives (600 + 128) / 256 = 2 units, the second 344 wide. The inner max avoids division by
  // zero.
  g.cols = std::max(1, (w + ux / 2) / std::max(ux, 1));
  g.rows = std::max(1, (ht + uy / 2) / std::max(uy, 1));
  return g;
}

void clear_block_grid(codec_common* cm) {
  // Includes the spare columns and the rows rounded up to superblocks. Only pointers are cleared;
  // the records in infos keep their old contents.
  const size_t cells = (size_t)cm->sb_rows * SB_CELLS * cm->grid_stride;
  std::memset(cm->grid, 0, sizeof(block_info*) * cells);
}

void set_dequantizers(codec_common* cm) {
  const frame_header& h = cm->hdr;
  const int bd = h.bit_depth;
  // Fills every index, so a block whose quantizer differs from base_q can look its steps up
  // directly.
  for (int q = 0; q < 256; ++q) {
    cm->y_dequant[q][0] = int16_t(dc_step(q, h.quant.dc_y_delta, bd));
    cm->y_dequant[q][1] = int16_t(ac_step(q, 0, bd));
    cm->uv_dequant[q][0] = int16_t(dc_step(q, h.quant.dc_uv_delta, bd));
    cm->uv_dequant[q][1] = int16_t(ac_step(q, h.quant.ac_uv_delta, bd));
  }
  for (int s = 0; s < MAX_SEGMENTS; ++s) {
    // base_q is the same for all segments here, so their levels can differ only through
    // seg_lossless.
    const int level = qm_level_of(h.seg_lossless[s], h.quant.qm_enabled, h.quant.qm_min, h.quant.qm_max, h.quant.base_q);
    for (int pt = 0; pt < 2; ++pt)
      for (int t = 0; t < TSIZE_COUNT; ++t)
        cm->seg_iqm[s][pt][t] = dequant_weights(level, pt, static_cast<transform_size>(t));
  }
}

// Exchanges pointers, not contents; grid may therefore refer to either element of grid_storage.
void swap_grids(codec_common* cm) { std::swap(cm->grid, cm->prev_grid); }
void swap_seg_maps(codec_common* cm) { std::swap(cm->seg_map, cm->prev_seg_map); }

}  // namespace zeb
