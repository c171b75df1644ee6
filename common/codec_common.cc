#include "common/codec_common.h"

#include <cstring>
#include <utility>

namespace zeb {

codec_common::codec_common() {
  for (auto& m : last_global_motion) m = identity_warp();
}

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

void update_previous_frame(codec_common* cm) {
  const frame_header& h = cm->hdr;
  if (h.show_stored_frame) return;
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
  cm->cell_cols = cell_cols_of(cm->hdr.width);
  cm->cell_rows = cell_rows_of(cm->hdr.height);
  cm->grid_stride = grid_stride_of(cm->cell_cols);
  cm->sb_cols = sb_cols_of(cm->cell_cols);
  cm->sb_rows = sb_rows_of(cm->cell_rows);
  cm->mb_cols = (cm->cell_cols + 2) >> 2;
  cm->mb_rows = (cm->cell_rows + 2) >> 2;
}

bool alloc_frame_arrays(codec_common* cm) {
  // The grid has 16 spare columns per row and rows rounded to superblocks so
  // that loops over whole superblocks never index outside it.
  const int rows = cm->sb_rows * SB_CELLS;
  const int cells = rows * cm->grid_stride;
  if (cells > cm->grid_capacity) {
    cm->infos = block_array<block_info>((size_t)cells, 32);
    for (auto& g : cm->grid_storage) g = block_array<block_info*>((size_t)cells);
    for (auto& m : cm->seg_map_storage) m = block_array<uint8_t>((size_t)cells);
    // One CDEF index per superblock; a superblock covers 256 grid cells at least.
    cm->cdef_index = block_array<int8_t>((size_t)cells / 256 + 1);
    if (!cm->cdef_index || !cm->infos || !cm->grid_storage[0] || !cm->grid_storage[1] || !cm->seg_map_storage[0] ||
        !cm->seg_map_storage[1]) {
      cm->grid_capacity = 0;
      return false;
    }
    std::memset(cm->infos.get(), 0, sizeof(block_info) * (size_t)cells);
    for (auto& g : cm->grid_storage) std::memset(g.get(), 0, sizeof(block_info*) * (size_t)cells);
    for (auto& m : cm->seg_map_storage) std::memset(m.get(), 0, (size_t)cells);
    cm->grid = cm->grid_storage[0].get();
    cm->prev_grid = cm->grid_storage[1].get();
    cm->seg_map = cm->seg_map_storage[0].get();
    cm->prev_seg_map = cm->seg_map_storage[1].get();
    cm->grid_capacity = cells;
  }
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

void clear_block_grid(codec_common* cm) {
  const size_t cells = (size_t)cm->sb_rows * SB_CELLS * cm->grid_stride;
  std::memset(cm->grid, 0, sizeof(block_info*) * cells);
}

void swap_grids(codec_common* cm) { std::swap(cm->grid, cm->prev_grid); }
void swap_seg_maps(codec_common* cm) { std::swap(cm->seg_map, cm->prev_seg_map); }

}  // namespace zeb
