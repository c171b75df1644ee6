// The frame context: every probability the tile data is coded with, the
// frame counts gathered while coding, and the life cycle of the stored
// contexts between frames.
//
// Two kinds of entries:
// - 8-bit probabilities (uint8_t, 1..255, probability of a 0), coded with
//   encode_bool8 / decode_bool8. They stay fixed while a frame is coded, may
//   be replaced by the compressed header and adapt once per frame from the
//   frame counts (adapt_probs).
// - CDFs (uint16_t[N + 1] in tail form, the last entry the adaptation
//   counter; entropy/prob_adapt.h), coded with encode_symbol /
//   decode_symbol; they adapt after every symbol in the tile's own copy and
//   are merged over the tiles at the end of the frame (average_tile_cdfs).
//   A CDF kept in a wider slot has zeros in its spare entries.
//
// The 8-bit "tree" forms of some multi-symbol elements adapt with the rest
// at the end of a frame; nothing is coded with them.
#pragma once
#include <cstdint>
#include <cstdio>

#include "common/block_geometry.h"
#include "common/frame_header.h"
#include "common/transform/transform_sets.h"

namespace zeb {

struct codec_common;

enum : int {
  FRAME_CONTEXTS = 8,  // stored contexts selected by context_slot
  PARTITION_CONTEXTS = 16,
  COEF_SIZE_CLASSES = 4,
  PLANE_TYPES = 2,  // luma, chroma
  REF_TYPES = 2,    // intra, inter
  COEF_BAND_COUNT = 6,
  COEF_CONTEXTS = 6,
  COEF_CDF_SLOT = 13,
  HEAD_TOKENS_FIRST = 6,  // band 0, first token of a block
  HEAD_TOKENS = 5,
  TAIL_TOKENS = 9,        // two, three, four, categories 1..6
  NEWMV_CONTEXTS = 7,
  GLOBALMV_CONTEXTS = 2,
  NEARMV_CONTEXTS = 9,
  DRL_CONTEXTS = 5,
  COMPOUND_MODE_CONTEXTS = 7,
  INTERINTRA_GROUPS = 4,
  INTERINTRA_MODES = 4,
  MOTION_MODES = 3,
  COMPOUND_TYPES = 3,
  INTRA_INTER_CONTEXTS = 4,
  COMP_INTER_CONTEXTS = 5,
  REF_CONTEXTS = 5,
  UNI_COMP_REF_CONTEXTS = 3,
  PALETTE_SIZE_CONTEXTS = 10,  // block sizes 8x8 .. 64x64
  PALETTE_SIZES = 7,           // 2..8 colours
  PALETTE_COLOR_CONTEXTS = 5,
  PALETTE_MAX_COLORS = 8,
  SEG_PRED_CONTEXTS = 3,
  INTRA_MODE_GROUPS = 4,
  INTERP_CONTEXTS = 16,
  INTERP_FILTERS = 3,
  TX_SIZE_CONTEXTS = 6,
  TX_SPLIT_CONTEXTS = 16,
  SKIP_CONTEXTS = 3,
  TX_TYPE_SLOT = 17,
  TX_TYPE_SIZES = 4,  // square of the transform's smaller side
  DELTA_SYMBOLS = 4,
  MV_CONTEXTS = 3,
  MV_JOINTS = 4,
  MV_CLASSES = 11,
  MV_OFFSET_BITS = 10,
  MV_FRACTIONS = 4,
  RESTORE_SWITCHABLE_TYPES = 3,
};

struct mv_component_probs {
  uint8_t sign;
  uint16_t classes[MV_CLASSES + 1];
  uint8_t class0;  // integer bit of class 0
  uint8_t bits[MV_OFFSET_BITS];
  uint16_t class0_fp[2][MV_FRACTIONS + 1];
  uint16_t fp[MV_FRACTIONS + 1];
  uint8_t class0_hp;
  uint8_t hp;
};

struct mv_context_probs {
  uint16_t joints[MV_JOINTS + 1];
  mv_component_probs comps[2];  // row, column
};

// 8-bit tree forms of multi-symbol elements (nothing is coded with them).
struct mv_context_trees {
  uint8_t joints[MV_JOINTS - 1];
  uint8_t classes[2][MV_CLASSES - 1];
  uint8_t class0_fp[2][2][MV_FRACTIONS - 1];
  uint8_t fp[2][MV_FRACTIONS - 1];
};

struct frame_context {
  uint16_t partition[PARTITION_CONTEXTS][SPLIT_KINDS + 1];
  // [size class][plane type][intra/inter][band][context]
  uint16_t coef_head[COEF_SIZE_CLASSES][PLANE_TYPES][REF_TYPES][COEF_BAND_COUNT][COEF_CONTEXTS][COEF_CDF_SLOT];
  uint16_t coef_tail[COEF_SIZE_CLASSES][PLANE_TYPES][REF_TYPES][COEF_BAND_COUNT][COEF_CONTEXTS][COEF_CDF_SLOT];

  uint8_t newmv[NEWMV_CONTEXTS];
  uint8_t globalmv[GLOBALMV_CONTEXTS];
  uint8_t nearmv[NEARMV_CONTEXTS];
  uint8_t drl[DRL_CONTEXTS];
  uint16_t compound_mode[COMPOUND_MODE_CONTEXTS][COMPOUND_MODES + 1];
  uint16_t compound_type[SHAPE_COUNT][COMPOUND_TYPES + 1];
  uint16_t interintra_mode[INTERINTRA_GROUPS][INTERINTRA_MODES + 1];
  uint8_t interintra[INTERINTRA_GROUPS];
  uint8_t wedge_interintra[SHAPE_COUNT];
  uint16_t motion_mode[SHAPE_COUNT][MOTION_MODES + 1];
  uint8_t obmc[SHAPE_COUNT];
  uint8_t intra_inter[INTRA_INTER_CONTEXTS];
  uint8_t comp_inter[COMP_INTER_CONTEXTS];
  uint8_t comp_dir[REF_CONTEXTS];
  uint8_t uni_comp_ref[UNI_COMP_REF_CONTEXTS][3];
  uint8_t comp_fwd_ref[REF_CONTEXTS][3];
  uint8_t comp_bwd_ref[REF_CONTEXTS][2];
  uint8_t single_ref[REF_CONTEXTS][6];

  uint16_t palette_y_size[PALETTE_SIZE_CONTEXTS][PALETTE_SIZES + 1];
  uint16_t palette_uv_size[PALETTE_SIZE_CONTEXTS][PALETTE_SIZES + 1];
  // [palette size - 2][context], palette-size symbols in 9-entry slots
  uint16_t palette_y_color[PALETTE_SIZES][PALETTE_COLOR_CONTEXTS][PALETTE_MAX_COLORS + 1];
  uint16_t palette_uv_color[PALETTE_SIZES][PALETTE_COLOR_CONTEXTS][PALETTE_MAX_COLORS + 1];

  uint8_t seg_tree[MAX_SEGMENTS - 1];
  uint16_t seg_id[MAX_SEGMENTS + 1];
  uint8_t seg_pred[SEG_PRED_CONTEXTS];

  uint16_t y_mode[INTRA_MODE_GROUPS][INTRA_MODES + 1];
  uint16_t uv_mode[INTRA_MODES][INTRA_MODES + 1];
  uint16_t interp_filter[INTERP_CONTEXTS][INTERP_FILTERS + 1];
  uint16_t kf_y_mode[INTRA_MODES][INTRA_MODES][INTRA_MODES + 1];
  // [2 c + ctx], c + 2 symbols in 5-entry slots
  uint16_t tx_size[TX_SIZE_CONTEXTS][TSIZE_SQUARES + 1];
  uint16_t delta_q[DELTA_SYMBOLS + 1];
  uint16_t delta_lf[DELTA_SYMBOLS + 1];
  uint8_t tx_split[TX_SPLIT_CONTEXTS];
  uint8_t skip[SKIP_CONTEXTS];
  // [set slot][square size][luma mode] / [set slot][square size]
  uint16_t intra_tx_type[INTRA_TX_SET_SLOTS][TX_TYPE_SIZES][INTRA_MODES][TX_TYPE_SLOT];
  uint16_t inter_tx_type[INTER_TX_SET_SLOTS][TX_TYPE_SIZES][TX_TYPE_SLOT];
  uint8_t restore_type_tree[RESTORE_SWITCHABLE_TYPES - 1];

  mv_context_probs mv[MV_CONTEXTS];

  // Tree forms.
  uint8_t partition_tree[PARTITION_CONTEXTS][SPLIT_KINDS - 1];
  uint8_t compound_mode_tree[COMPOUND_MODE_CONTEXTS][COMPOUND_MODES - 1];
  uint8_t interintra_mode_tree[INTERINTRA_GROUPS][INTERINTRA_MODES - 1];
  uint8_t motion_mode_tree[SHAPE_COUNT][MOTION_MODES - 1];
  mv_context_trees mv_tree[MV_CONTEXTS];

  uint32_t initialized;
};

// Decision counts of one frame. Every 8-bit probability has a pair
// {decisions 0, decisions 1} at the same place as in frame_context; CDF
// elements have one counter per symbol (the encoder's statistics; the tree
// forms adapt from them).
struct mv_component_counts {
  uint32_t sign[2];
  uint32_t classes[MV_CLASSES];
  uint32_t class0[2];
  uint32_t bits[MV_OFFSET_BITS][2];
  uint32_t class0_fp[2][MV_FRACTIONS];
  uint32_t fp[MV_FRACTIONS];
  uint32_t class0_hp[2];
  uint32_t hp[2];
};

struct mv_context_counts {
  uint32_t joints[MV_JOINTS];
  mv_component_counts comps[2];
};

struct frame_counts {
  uint32_t partition[PARTITION_CONTEXTS][SPLIT_KINDS];
  uint32_t coef_head[COEF_SIZE_CLASSES][PLANE_TYPES][REF_TYPES][COEF_BAND_COUNT][COEF_CONTEXTS][HEAD_TOKENS_FIRST];
  uint32_t coef_tail[COEF_SIZE_CLASSES][PLANE_TYPES][REF_TYPES][COEF_BAND_COUNT][COEF_CONTEXTS][TAIL_TOKENS];

  uint32_t newmv[NEWMV_CONTEXTS][2];
  uint32_t globalmv[GLOBALMV_CONTEXTS][2];
  uint32_t nearmv[NEARMV_CONTEXTS][2];
  uint32_t drl[DRL_CONTEXTS][2];
  uint32_t compound_mode[COMPOUND_MODE_CONTEXTS][COMPOUND_MODES];
  uint32_t compound_type[SHAPE_COUNT][COMPOUND_TYPES];
  uint32_t interintra_mode[INTERINTRA_GROUPS][INTERINTRA_MODES];
  uint32_t interintra[INTERINTRA_GROUPS][2];
  uint32_t wedge_interintra[SHAPE_COUNT][2];
  uint32_t motion_mode[SHAPE_COUNT][MOTION_MODES];
  uint32_t obmc[SHAPE_COUNT][2];
  uint32_t intra_inter[INTRA_INTER_CONTEXTS][2];
  uint32_t comp_inter[COMP_INTER_CONTEXTS][2];
  uint32_t comp_dir[REF_CONTEXTS][2];
  uint32_t uni_comp_ref[UNI_COMP_REF_CONTEXTS][3][2];
  uint32_t comp_fwd_ref[REF_CONTEXTS][3][2];
  uint32_t comp_bwd_ref[REF_CONTEXTS][2][2];
  uint32_t single_ref[REF_CONTEXTS][6][2];

  uint32_t palette_y_size[PALETTE_SIZE_CONTEXTS][PALETTE_SIZES];
  uint32_t palette_uv_size[PALETTE_SIZE_CONTEXTS][PALETTE_SIZES];
  uint32_t palette_y_color[PALETTE_SIZES][PALETTE_COLOR_CONTEXTS][PALETTE_MAX_COLORS];
  uint32_t palette_uv_color[PALETTE_SIZES][PALETTE_COLOR_CONTEXTS][PALETTE_MAX_COLORS];
  uint32_t palette_y_flag[PALETTE_SIZE_CONTEXTS][3][2];
  uint32_t palette_uv_flag[2][2];

  uint32_t seg_id[MAX_SEGMENTS];
  uint32_t seg_pred[SEG_PRED_CONTEXTS][2];

  uint32_t y_mode[INTRA_MODE_GROUPS][INTRA_MODES];
  uint32_t uv_mode[INTRA_MODES][INTRA_MODES];
  uint32_t interp_filter[INTERP_CONTEXTS][INTERP_FILTERS];
  uint32_t kf_y_mode[INTRA_MODES][INTRA_MODES][INTRA_MODES];
  uint32_t tx_size[TX_SIZE_CONTEXTS][TSIZE_SQUARES];
  uint32_t delta_q[DELTA_SYMBOLS];
  uint32_t delta_lf[DELTA_SYMBOLS];
  uint32_t tx_split[TX_SPLIT_CONTEXTS][2];
  uint32_t skip[SKIP_CONTEXTS][2];
  uint32_t intra_tx_type[INTRA_TX_SET_SLOTS][TX_TYPE_SIZES][INTRA_MODES][16];
  uint32_t inter_tx_type[INTER_TX_SET_SLOTS][TX_TYPE_SIZES][16];
  uint32_t angle_delta[2][7];  // luma, chroma: -3..3
  uint32_t restore_type[RESTORE_SWITCHABLE_TYPES];

  mv_context_counts mv[MV_CONTEXTS];
};

// Sizes with wedge masks: 8x8 .. 32x32 and 8x32, 32x8.
inline bool shape_has_wedges(block_shape s) {
  return (s >= shape_8x8 && s <= shape_32x32) || s == shape_8x32 || s == shape_32x8;
}

// ---- defaults and adaptation ----

// Writes every default table (entropy/default_probs.cc) and sets initialized.
void load_default_context(frame_context* fc);

// End-of-frame adaptation of the 8-bit probabilities (and tree forms) of fc
// from the counts; pre_fc is the context the frame started from (before the
// compressed header). Which groups adapt depends on the frame: see
// frame_context.cc. The caller checks no_backward_update.
void adapt_probs(frame_context* fc, const frame_context* pre_fc, const frame_counts* counts,
                 const frame_header& h);

// End-of-frame merge of the tiles' CDFs into fc: the average of the tiles'
// probabilities, counters reset to 0. Coefficient and intra/common CDFs
// always; inter and motion-vector CDFs only when inter_cdfs is set (inter
// frames that are not intra-only). The motion-mode CDF keeps fc's value.
void average_tile_cdfs(frame_context* fc, const frame_context* const* tiles, int tile_count, bool inter_cdfs);

// Adds src into dst (per-thread counts merged after the tiles).
void add_counts(frame_counts* dst, const frame_counts& src);

// Writes the counts as text for scripts/gen_default_probs.py --stats: one
// line per context, "<group> <flat context index> <count per symbol>...".
void dump_counts(const frame_counts& counts, FILE* f);

// ---- compressed header: 8-bit probability updates ----

struct symbol_reader;
struct symbol_writer;

// Applies the updates of a compressed header to fc in the fixed order.
void read_prob_updates(symbol_reader* r, frame_context* fc, const frame_header& h);
// Writes the updates the counts (null = none) justify and applies them to
// fc. group_count is the number of tile groups (the compressed header is
// repeated in each).
void write_prob_updates(symbol_writer* w, frame_context* fc, const frame_counts* counts, const frame_header& h,
                        int group_count);

// ---- life cycle of the stored contexts ----

// Step after the uncompressed header (encoder and decoder alike): for key,
// intra-only and error-resilient frames loads the defaults into cm->fc and
// copies them into all 8 stored contexts (key frame, error-resilient,
// context_reset 2) or into the stored context context_slot (context_reset
// 1), then forces hdr.context_slot to 0. Segmentation and loop-filter resets
// happen while the header is parsed (header_syntax.h).
void reset_frame_contexts(codec_common* cm);
// cm->fc = stored context hdr.context_slot and zeroed counts; returns false
// (the caller raises "Uninitialized entropy context.") when that context
// was never initialised.
bool load_frame_context(codec_common* cm);
// Both of the above, for the decoder: returns 0, or -1 after raising
// "Uninitialized entropy context." (corrupt frame) through cm->err.
int setup_frame_context(codec_common* cm);
// After the last tile: when no_backward_update is 0, adapt_probs and
// average_tile_cdfs into cm->fc; then, unless error-resilient, store cm->fc
// into stored context context_slot. `counts` are the frame's decision counts
// (those the tile writers or readers gathered).
void finish_frame_context(codec_common* cm, const frame_context* const* tiles, int tile_count,
                          const frame_counts* counts);

// Allocates cm->fc, cm->frame_contexts (8) and cm->counts; false on failure
// (the caller raises "Failed to allocate cm->fc" or
// "Failed to allocate cm->frame_contexts" by which pointer is null).
bool alloc_frame_contexts(codec_common* cm);
void free_frame_contexts(codec_common* cm);

}  // namespace zeb
