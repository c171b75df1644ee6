// Block sizes, partitions, prediction modes, reference names and the
// per-block record shared by the encoder and the decoder.
#pragma once
#include <cstdint>

#include "common/inter/warp_model.h"

namespace zeb {

enum block_shape : uint8_t {
  shape_2x2 = 0,
  shape_2x4,
  shape_4x2,
  shape_4x4,
  shape_4x8,
  shape_8x4,
  shape_8x8,
  shape_8x16,
  shape_16x8,
  shape_16x16,
  shape_16x32,
  shape_32x16,
  shape_32x32,
  shape_32x64,
  shape_64x32,
  shape_64x64,
  shape_4x16,
  shape_16x4,
  shape_8x32,
  shape_32x8,
  shape_16x64,
  shape_64x16,
  SHAPE_COUNT,
  shape_invalid = 255,
};

// Per-shape lookup tables, indexed by block_shape.
extern const uint8_t shape_width[SHAPE_COUNT];        // samples
extern const uint8_t shape_height[SHAPE_COUNT];
extern const uint8_t shape_width_cells[SHAPE_COUNT];  // 4x4 cells
extern const uint8_t shape_height_cells[SHAPE_COUNT];
extern const uint8_t shape_width_log2[SHAPE_COUNT];   // log2 of width in 4-sample units
extern const uint8_t shape_height_log2[SHAPE_COUNT];
extern const uint8_t shape_size_group[SHAPE_COUNT];   // intra-mode probability context
extern const uint8_t shape_samples_log2[SHAPE_COUNT];

enum split_kind : uint8_t {
  split_none = 0,
  split_horizontal = 1,  // two halves, one above the other
  split_vertical = 2,    // two halves side by side
  split_quad = 3,
  SPLIT_KINDS = 4,
};

enum { SPLIT_CONTEXTS = 16, SB_CELLS = 16, SB_SIZE = 64, SB_SIZE_LOG2 = 6 };

extern const uint8_t subsize_table[SPLIT_KINDS][SHAPE_COUNT];
inline block_shape subsize_of(block_shape shape, split_kind split) {
  if (shape >= SHAPE_COUNT || split >= SPLIT_KINDS) return shape_invalid;
  return static_cast<block_shape>(subsize_table[split][shape]);
}

// Context (0..15) of the partition of a square block of 8x8 and up.
// `left` is the superblock row's 16-byte array, indexed by cell_row mod 16.
int split_context_of(const uint8_t* above, const uint8_t* left, int cell_row, int cell_col,
                     block_shape shape);
void mark_split_context(uint8_t* above, uint8_t* left, int cell_row, int cell_col, block_shape subsize,
                        block_shape shape);

enum block_mode : uint8_t {
  intra_dc = 0,
  intra_v,
  intra_h,
  intra_d45,
  intra_d135,
  intra_d111,
  intra_d157,
  intra_d203,
  intra_d67,
  intra_smooth,
  intra_smooth_v,
  intra_smooth_h,
  intra_paeth,
  inter_nearest,  // 13
  inter_near,
  inter_global,
  inter_new,
  comp_nearest_nearest,  // 17
  comp_near_near,
  comp_nearest_new,
  comp_new_nearest,
  comp_near_new,
  comp_new_near,
  comp_global_global,
  comp_new_new,
  MODE_COUNT,  // 25; also "no component"
};

enum { INTRA_MODES = 13, SINGLE_INTER_MODES = 4, COMPOUND_MODES = 8 };

inline bool is_intra_mode(int m) { return m < inter_nearest; }
inline bool is_inter_mode(int m) { return m >= inter_nearest && m < MODE_COUNT; }
inline bool is_compound_mode(int m) { return m >= comp_nearest_nearest && m < MODE_COUNT; }
inline bool is_directional_mode(int m) { return m >= intra_v && m <= intra_d67; }

// Nominal angle in degrees of the directional modes (0 for the others).
extern const uint8_t mode_angle[INTRA_MODES];

extern const uint8_t compound_first[MODE_COUNT];
extern const uint8_t compound_second[MODE_COUNT];
// The single mode of the first (which = 0) or second vector; MODE_COUNT for
// modes that are not compound.
inline block_mode compound_component(block_mode mode, int which) {
  if (mode >= MODE_COUNT) return MODE_COUNT;
  return static_cast<block_mode>(which ? compound_second[mode] : compound_first[mode]);
}

enum reference_frame : int8_t {
  ref_none = -1,
  ref_intra = 0,
  ref_last = 1,
  ref_last2 = 2,
  ref_last3 = 3,
  ref_golden = 4,
  ref_bwd = 5,
  ref_alt2 = 6,
  ref_alt = 7,
};

enum { REF_FRAMES = 8, INTER_REFS = 7, REF_SLOTS = 8, REF_PAIR_TYPES = 24 };

inline bool is_backward_ref(int r) { return r >= ref_bwd; }

// Reference-type index of a reference pair for candidate lists: r0 for a
// single reference, 8.. for forward/backward pairs, 20..23 for the four
// same-direction pairs; -1 for a pair that cannot be coded.
int ref_pair_index(int r0, int r1);

// Everything coded for one block; every cell it covers points at it.
struct block_info {
  int32_t shape;        // block_shape
  int32_t mode;         // luma prediction mode (block_mode)
  int32_t tx_size;      // luma transform size
  uint8_t inter_tx_sizes[16][16];  // per 4x4 cell, for the inter transform partition
  int32_t min_tx_square;
  uint8_t tx_kind;      // luma transform type (transform_kind) of every luma transform block
  uint8_t skip;         // no coded residual
  uint8_t segment_id;   // 0..7
  int32_t uv_mode;
  uint8_t palette_size[2];     // luma, chroma: 0 or 2..8
  uint16_t palette_colors[3][8];
  uint16_t interp_filter[2];   // vertical, horizontal; 4 = switchable, not chosen
  int8_t ref[2];
  int8_t angle_delta[2];       // luma, chroma: -3..3
  int32_t compound_type;       // 0 average, 1 wedge, 2 segment mask
  int32_t interintra_mode;     // -1 none
  int8_t interintra_wedge;     // wedge inter-intra in use
  int8_t wedge_index;
  int8_t wedge_sign;
  int8_t mask_type;            // segment mask polarity
  int8_t comp_group;
  int8_t comp_index;           // distance-weighted compound choice
  int32_t motion_mode;         // 0 simple, 1 overlapped, 2 warped
  int32_t overlappable_above, overlappable_left;
  int16_t mv[2][2];            // [vector][row, col], 1/8 sample
  // The vector each one was predicted from (the candidate a new vector was
  // coded against, else the vector itself); kept in the motion field.
  int16_t predicted_mv[2][2];
  uint8_t ref_mv_index;
  int32_t qindex;              // current q-index with delta-q
  int32_t lf_delta;
  int32_t warp_samples;
  warp_model warp;
};

// Frame geometry in 4x4 cells. Cell counts are rounded to whole 8x8 blocks.
inline int cell_cols_of(int width) { return ((width + 7) >> 2) & ~1; }
inline int cell_rows_of(int height) { return ((height + 7) >> 2) & ~1; }
inline int grid_stride_of(int cell_cols) { return cell_cols + 16; }
inline int macroblock_count(int cell_cols, int cell_rows) {
  return ((cell_cols + 2) >> 2) * ((cell_rows + 2) >> 2);
}
inline int sb_cols_of(int cell_cols) { return (cell_cols + SB_CELLS - 1) / SB_CELLS; }
inline int sb_rows_of(int cell_rows) { return (cell_rows + SB_CELLS - 1) / SB_CELLS; }

}  // namespace zeb
