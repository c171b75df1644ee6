// The frame state that the encoder and the decoder share ("cm"): the frame
// header, sizes, the block-info grid, segmentation maps, frame-wide above
// contexts, probability contexts and the reference slots.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/frame_header.h"
#include "common/transform/transform_types.h"
#include "platform/fb_pool.h"
#include "platform/mem.h"

namespace zeb {

struct fault_record;
struct frame_context;
struct frame_counts;

// One loop-restoration unit's coded parameters.
struct lr_unit {
  uint8_t type;        // restoration_type: none, Wiener or self-guided
  int8_t wiener[2][3]; // coded taps t0..t2, vertical then horizontal
  uint8_t sgr_set;     // self-guided parameter set 0..15
  int8_t sgr[2];       // projection coefficients
};

// What a reference slot holds, as far as headers of later frames need it.
struct ref_slot_info {
  int buffer = -1;  // pool buffer, -1 = empty slot
  int width = 0, height = 0;                  // coded size
  int display_width = 0, display_height = 0;
  int bit_depth = 8, ss_x = 1, ss_y = 1;
  uint32_t frame_id = 0;
  uint8_t id_valid = 0;
  uint8_t intra_only = 0;  // the frame that filled it was intra-only
};

struct codec_common {
  codec_common();  // global-motion references start as identity models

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

  // Probability state (entropy/frame_context.h allocates and runs its life
  // cycle): the current frame's context, the 8 stored contexts and the
  // frame's decision counts.
  block_ptr<frame_context> fc;
  block_ptr<frame_context[]> frame_contexts;
  block_ptr<frame_counts> counts;

  // Reference slots. The header syntax reads and checks them; whoever
  // refreshes a slot (decoder swap, encoder reference update) fills it with
  // set_slot_from_frame.
  buffer_pool* pool = nullptr;
  ref_slot_info slots[REF_SLOTS];
  int cur_buffer = -1;  // pool buffer being coded

  // Previous coded frame: use_previous_mvs checks, the frame-id window and
  // the global-motion references. update_previous_frame sets them.
  int prev_buffer = -1;
  uint8_t prev_frame_valid = 0;  // a previous frame exists for motion vectors
  int last_width = 0, last_height = 0;
  uint8_t last_shown = 0;
  uint8_t last_intra_only = 0;
  uint32_t last_frame_id = 0;
  warp_model last_global_motion[REF_FRAMES];  // [1..7]; identity after intra frames

  // Loop-filter deltas as established by earlier headers: the decoder
  // applies updates to them, the encoder sends only what differs.
  int8_t lf_ref_deltas[LF_REF_DELTAS] = {1, 0, 0, 0, -1, 0, -1, -1};
  int8_t lf_mode_deltas[LF_MODE_DELTAS] = {0, 0};

  // Decoder: set after a failed frame; until a key or intra-only frame
  // arrives, other frames are refused.
  uint8_t need_resync = 0;

  // Dequantizers {DC, AC} of every quantizer index for luma and chroma
  // (with the frame's DC/AC deltas and bit depth), and the dequantization
  // weights of each segment's matrix level per plane type and transform
  // size (null = flat). set_dequantizers fills them per frame.
  int16_t y_dequant[256][2] = {};
  int16_t uv_dequant[256][2] = {};
  const uint16_t* seg_iqm[MAX_SEGMENTS][2][TSIZE_COUNT] = {};

  // Loop-restoration units per plane (lr_unit_grid gives their layout).
  block_ptr<lr_unit[]> lr_units[3];
  int lr_unit_capacity[3] = {};

  uint32_t frame_counter = 0;
};

inline frame_buffer* cur_frame(codec_common* cm) {
  return cm->pool && cm->cur_buffer >= 0 ? &cm->pool->frames[cm->cur_buffer].buf : nullptr;
}
inline block_info** grid_at(const codec_common* cm, int cell_row, int cell_col) {
  return cm->grid + (ptrdiff_t)cell_row * cm->grid_stride + cell_col;
}
// The record of the block whose top-left cell is (cell_row, cell_col).
inline block_info* info_at(codec_common* cm, int cell_row, int cell_col) {
  return cm->infos.get() + (ptrdiff_t)cell_row * cm->grid_stride + cell_col;
}
// Points every cell of the block inside the frame at bi.
void install_block(codec_common* cm, block_info* bi, int cell_row, int cell_col, block_shape shape);

// Restoration units of a plane: unit size u = min(coded unit size,
// plane dimension), units per row (plane width + u / 2) / u (at least 1)
// and per column likewise; unit (x, y) starts at (x u, y u) plane samples.
struct lr_grid {
  int unit_size, cols, rows;
};
lr_grid lr_unit_grid(const codec_common* cm, int plane);

// Derives the cell, superblock and macroblock counts from hdr.width/height.
void set_frame_dims(codec_common* cm);
// Largest frame the arrays are sized for: a stream may code sizes up to
// 65536, but a frame beyond these limits is refused like an allocation
// failure rather than committing gigabytes to the block grid.
enum : int { MAX_FRAME_DIM = 16384, MAX_FRAME_AREA = 7680 * 4320 };

// (Re)allocates the size-dependent arrays when the cell grid grows; false on
// allocation failure or a frame beyond MAX_FRAME_DIM / MAX_FRAME_AREA.
bool alloc_frame_arrays(codec_common* cm);
// Clears the current block-info grid and records.
void clear_block_grid(codec_common* cm);
// Swaps current and previous grid and segmentation maps.
void swap_grids(codec_common* cm);
void swap_seg_maps(codec_common* cm);
// Fills the per-segment dequantizers from hdr.quant, hdr.seg and the bit depth.
void set_dequantizers(codec_common* cm);

// Slot s takes the current frame (buffer index, sizes, format from cm->hdr).
// Frame ids are handled by the header syntax.
void set_slot_from_frame(codec_common* cm, int s, int buffer);
// Reference refresh after a frame (not a shown stored frame): every slot of
// hdr.refresh_mask takes cm->cur_buffer (pool references moved when cm->pool
// is set) and the frame's sizes and format.
void refresh_reference_slots(codec_common* cm);
// After a frame: the previous-frame state used by the next header.
void update_previous_frame(codec_common* cm);

}  // namespace zeb
