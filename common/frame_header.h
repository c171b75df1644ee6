// Everything one frame header carries, as the encoder writes it and the
// decoder reads it back (entropy/header_syntax.h). The record itself
// persists in codec_common: fields that only key and intra-only frames code
// (profile, colour format, frame-id widths, palette_allowed) and the
// segmentation data carry over to the frames after them. Per-slot frame ids,
// the running loop-filter deltas and the previous frame live in
// codec_common.
#pragma once
#include <cstdint>

#include "common/inter/warp_model.h"

namespace zeb {

enum { MAX_SEGMENTS = 8, SEG_FEATURES = 4, MAX_TILE_COLS_LOG2 = 6, MAX_TILE_ROWS_LOG2 = 2,
       CDEF_MAX_PRESETS = 8, LF_REF_DELTAS = 8, LF_MODE_DELTAS = 2 };

enum seg_feature : uint8_t { SEG_ALT_Q = 0, SEG_ALT_LF = 1, SEG_REF = 2, SEG_SKIP = 3 };
extern const int seg_feature_bits[SEG_FEATURES];    // 8, 6, 2, 0
extern const int seg_feature_max[SEG_FEATURES];     // 255, 63, 3, 0
extern const bool seg_feature_signed[SEG_FEATURES]; // alt q and alt lf

enum tx_policy : uint8_t { policy_4x4 = 0, policy_8x8, policy_16x16, policy_32x32, policy_select };
enum ref_policy : uint8_t { REF_SINGLE = 0, REF_COMPOUND = 1, REF_SELECT = 2 };
enum restoration_type : uint8_t { RESTORE_NONE = 0, RESTORE_WIENER = 1, RESTORE_SGRPROJ = 2,
                                  RESTORE_SWITCHABLE = 3 };
enum { FILTER_SWITCHABLE = 4 };

struct segmentation_params {
  uint8_t enabled;
  uint8_t update_map;
  uint8_t temporal_update;
  uint8_t update_data;
  uint8_t abs_delta;
  uint8_t feature_enabled[MAX_SEGMENTS][SEG_FEATURES];
  int16_t feature_data[MAX_SEGMENTS][SEG_FEATURES];
};

inline bool seg_feature_active(const segmentation_params& s, int segment, int feature) {
  return s.enabled && s.feature_enabled[segment][feature];
}

struct loop_filter_params {
  int level;       // 0..63
  int sharpness;   // 0..7
  uint8_t deltas_enabled;
  uint8_t deltas_update;
  int8_t ref_deltas[LF_REF_DELTAS];   // intra, then references 1..7
  int8_t mode_deltas[LF_MODE_DELTAS];
};

struct quant_params {
  int base_q;      // 0..255
  int dc_y_delta, dc_uv_delta, ac_uv_delta;
  uint8_t qm_enabled;
  int qm_min, qm_max;
};

// Per-block quantizer and loop-filter deltas.
struct block_delta_params {
  uint8_t q_present;
  int q_res_log2;
  uint8_t lf_present;
  int lf_res_log2;
};

struct cdef_params {
  int damping;     // 3..6
  int index_bits;  // 0..3: 1, 2, 4 or 8 presets
  int luma_strength[CDEF_MAX_PRESETS];    // 7-bit coded values
  int chroma_strength[CDEF_MAX_PRESETS];
};

struct restoration_params {
  int type[3];       // restoration_type per plane
  int unit_size[3];  // samples: 64, 128 or 256 (chroma at the chroma resolution)
};

// Tile layout in superblocks. Tile widths are whole superblocks; the last
// column or row may be narrower.
struct tile_params {
  int col_log2, row_log2;
  int min_col_log2, max_col_log2;
  int cols, rows;             // actual tile counts (may be below 1 << log2)
  int width_sb, height_sb;    // nominal tile size in superblocks
  uint8_t lf_across_tiles;
  int len_bytes;              // 1..4 bytes per tile-size field
};

struct frame_header {
  int profile;                // 0..3

  uint8_t show_stored_frame;
  int stored_frame_index;
  uint32_t shown_frame_id;

  uint8_t is_inter;           // 0 = key frame
  uint8_t is_shown;
  uint8_t intra_only;
  uint8_t error_resilient;

  // Frame ids: present flag and widths persist until the next key or
  // intra-only frame (codec_common keeps the persistent copy).
  uint8_t frame_ids_present;
  int frame_id_bits;          // 7..22
  int delta_id_bits;          // 2..17
  uint32_t current_frame_id;

  // Colour format (key and intra-only frames; later frames inherit it).
  int bit_depth;              // 8, 10, 12
  int color_space;            // 0..7 (7 = RGB)
  int color_range;
  int ss_x, ss_y;

  int width, height;          // coded size
  uint8_t display_size_differs;
  int display_width, display_height;
  int size_from_ref;          // 0, or the reference 1..7 the size was copied from

  uint8_t palette_allowed;
  int context_reset;          // 0 none, 1 the selected slot, 2 all
  uint8_t refresh_mask;
  int ref_slot[8];            // [1..7]: slot of each reference name
  uint8_t ref_sign[8];        // [1..7]: sign bias
  uint32_t delta_frame_id_minus1[8];
  uint8_t eighth_pel_mv;
  int frame_filter;           // 0..3, or FILTER_SWITCHABLE
  uint8_t use_previous_mvs;
  uint8_t no_backward_update;
  int context_slot;           // 0..7

  loop_filter_params lf;
  quant_params quant;
  segmentation_params seg;
  block_delta_params delta;

  // Derived after the quantizer and segmentation fields.
  int seg_qindex[MAX_SEGMENTS];
  uint8_t seg_lossless[MAX_SEGMENTS];
  uint8_t all_lossless;

  cdef_params cdef;
  restoration_params lr;
  int tx_mode;                // tx_policy
  int ref_mode;               // ref_policy
  uint8_t interintra_enabled;
  uint8_t masked_compound_enabled;
  uint8_t small_tx_set;
  warp_model global_motion[8];  // [1..7]

  tile_params tiles;
};

inline bool frame_is_intra(const frame_header& h) { return !h.is_inter || h.intra_only; }

// Segment quantizer index (feature 0 replaces or offsets the base index).
int segment_qindex_of(const segmentation_params& seg, int segment, int base_qindex);
// Fills seg_qindex, seg_lossless and all_lossless from quant and seg.
void derive_lossless(frame_header* h);

// Tile geometry from the frame size in cells and the two log2 values.
void tile_limits(int cell_cols, int* min_log2, int* max_log2);
void compute_tile_layout(tile_params* t, int cell_cols, int cell_rows);

// Bounds of one tile in cells (rows [row_start, row_end), columns likewise).
struct tile_bounds {
  int row_start, row_end, col_start, col_end;
};
tile_bounds tile_bounds_of(const tile_params& t, int tile_row, int tile_col, int cell_cols, int cell_rows);

}  // namespace zeb
