// Rate tables for the encoder: the cost of every coded symbol under a frame
// context, in 1/512 bit, as the cost coders of entropy/coder.h price them:
// CDF symbols cost -log2 of their interval (rounded), 8-bit probabilities
// come from prob_cost (common/rd_cost.h), uniform bits cost 512. The
// coefficient tables are filled by running the token steps of the
// coefficient syntax (coef_syntax.h) under the cost coder; the search's
// token prices below add up the same pieces by table lookup.
#pragma once
#include <cstdint>

#include "common/rd_cost.h"
#include "entropy/coder.h"
#include "entropy/coef_syntax.h"
#include "entropy/frame_context.h"

namespace zeb {

struct block_ctx;
struct block_mv_cache;

// Costs of all n symbols.
void cdf_costs(const uint16_t* cdf, int n, int* costs);
// Cost of a decision `bit` under an 8-bit probability p (of a 0): bit_cost
// of common/rd_cost.h.

// Costs of every mode-information element. Entries of alphabets with fewer
// symbols than the array holds stay 0. 8-bit decisions are [..][bit].
struct mode_costs {
  int partition[PARTITION_CONTEXTS][SPLIT_KINDS];
  // Non-adaptive reads at frame edges: [ctx][0 horizontal (resp. vertical), 1 split].
  int partition_right_only[PARTITION_CONTEXTS][2];  // only the right half inside: horizontal or split
  int partition_lower_only[PARTITION_CONTEXTS][2];  // only the lower half inside: vertical or split
  int kf_y_mode[INTRA_MODES][INTRA_MODES][INTRA_MODES];  // [above][left][mode]
  int y_mode[INTRA_MODE_GROUPS][INTRA_MODES];
  int uv_mode[INTRA_MODES][INTRA_MODES];  // [luma mode][chroma mode]
  int angle_delta[7];                     // -3..3 at index delta + 3
  int skip[SKIP_CONTEXTS][2];
  int seg_id[MAX_SEGMENTS];
  int seg_pred[SEG_PRED_CONTEXTS][2];
  int delta_q[DELTA_SYMBOLS];
  int delta_lf[DELTA_SYMBOLS];
  int tx_size[TX_SIZE_CONTEXTS][TSIZE_SQUARES];  // [2 c + ctx][square size]
  int tx_split[TX_SPLIT_CONTEXTS][2];
  // By transform type (not symbol); types outside the set cost 0.
  int intra_tx_type[INTRA_TX_SET_SLOTS][TX_TYPE_SIZES][INTRA_MODES][TKIND_COUNT];
  int inter_tx_type[INTER_TX_SET_SLOTS][TX_TYPE_SIZES][TKIND_COUNT];
  int palette_y_flag[PALETTE_SIZE_CONTEXTS][3][2];
  int palette_uv_flag[2][2];
  int palette_y_size[PALETTE_SIZE_CONTEXTS][PALETTE_SIZES];
  int palette_uv_size[PALETTE_SIZE_CONTEXTS][PALETTE_SIZES];
  int palette_y_color[PALETTE_SIZES][PALETTE_COLOR_CONTEXTS][PALETTE_MAX_COLORS];
  int palette_uv_color[PALETTE_SIZES][PALETTE_COLOR_CONTEXTS][PALETTE_MAX_COLORS];
  int restore_switchable[RESTORE_SWITCHABLE_TYPES];

  // Inter elements.
  int newmv[NEWMV_CONTEXTS][2];
  int globalmv[GLOBALMV_CONTEXTS][2];
  int nearmv[NEARMV_CONTEXTS][2];
  int drl[DRL_CONTEXTS][2];
  int compound_mode[COMPOUND_MODE_CONTEXTS][COMPOUND_MODES];
  int compound_type[SHAPE_COUNT][COMPOUND_TYPES];
  int interintra_mode[INTERINTRA_GROUPS][INTERINTRA_MODES];
  int interintra[INTERINTRA_GROUPS][2];
  int wedge_interintra[SHAPE_COUNT][2];
  int motion_mode[SHAPE_COUNT][MOTION_MODES];
  int obmc[SHAPE_COUNT][2];
  int intra_inter[INTRA_INTER_CONTEXTS][2];
  int comp_inter[COMP_INTER_CONTEXTS][2];
  int comp_dir[REF_CONTEXTS][2];
  int uni_comp_ref[UNI_COMP_REF_CONTEXTS][3][2];
  int comp_fwd_ref[REF_CONTEXTS][3][2];
  int comp_bwd_ref[REF_CONTEXTS][2][2];
  int single_ref[REF_CONTEXTS][6][2];
  int interp_filter[INTERP_CONTEXTS][INTERP_FILTERS];
};

// Motion-vector costs of one vector context.
struct mv_costs {
  int joints[MV_JOINTS];
  int sign[2][2];
  int classes[2][MV_CLASSES];
  int class0[2][2];
  int bits[2][MV_OFFSET_BITS][2];
  int class0_fp[2][2][MV_FRACTIONS];
  int fp[2][MV_FRACTIONS];
  int class0_hp[2][2];
  int hp[2][2];
};

void fill_mode_costs(mode_costs* costs, const frame_context& fc);
void fill_mv_costs(mv_costs* costs, const frame_context& fc, int mv_context);

// The cost of every vector difference of one vector context and precision,
// by component value (-MV_DIFF_MAX .. MV_DIFF_MAX, index value +
// MV_DIFF_MAX; 0 costs nothing, values the precision cannot code cost
// MV_COST_INVALID), filled by running the vector syntax under the cost
// coder: the rate of a new vector is what the writer will spend on it.
enum { MV_DIFF_RANGE = 16384, MV_COST_INVALID = 1 << 24 };
struct mv_cost_table {
  int joints[MV_JOINTS];
  int comp[2][2 * MV_DIFF_RANGE + 1];  // row, column
};
void fill_mv_cost_table(mv_cost_table* t, const frame_context& fc, int mv_context, bool high_precision);
// Rate of coding v against the reference vector ref (joint and components).
inline int mv_rate(const mv_cost_table& t, int ref_row, int ref_col, int row, int col) {
  const int dr = row - ref_row, dc = col - ref_col;
  if (dr < -MV_DIFF_RANGE || dr > MV_DIFF_RANGE || dc < -MV_DIFF_RANGE || dc > MV_DIFF_RANGE) return MV_COST_INVALID;
  return t.joints[(dr != 0 ? 2 : 0) + (dc != 0 ? 1 : 0)] + t.comp[0][dr + MV_DIFF_RANGE] +
         t.comp[1][dc + MV_DIFF_RANGE];
}

// Rate of a block's whole mode information as the writer would code it
// now (xd set on the block, xd->bi the record, mvs its candidate lists),
// from the block syntax under the cost coder; -1 when the record cannot be
// coded. Nothing is adapted or changed.
int64_t block_modes_rate(block_ctx* xd, block_mv_cache* mvs);

// Token costs of one (size class, plane type, block kind).
struct coef_costs {
  // [band][ctx][u] for the head-token meanings u of coef_syntax.cc
  // (1 zero, 2 one and last, 3 one and more, 4 two+ and last, 5 two+ and
  // more); band 0 also prices u = 0 (empty block) and is only used for the
  // first token.
  int head[COEF_BAND_COUNT][COEF_CONTEXTS][HEAD_TOKENS_FIRST];
  int tail[COEF_BAND_COUNT][COEF_CONTEXTS][TAIL_TOKENS];  // two, three, four, cat1..cat6
};

struct coef_cost_tables {
  coef_costs c[COEF_SIZE_CLASSES][PLANE_TYPES][REF_TYPES];
};

void fill_coef_costs(coef_cost_tables* costs, const frame_context& fc);

inline const coef_costs& coef_costs_of(const coef_cost_tables& t, const coef_block_params& b) {
  return t.c[tsize_square_of_min[b.size]][b.plane_type][b.ref_type];
}

// Costs of the extra bits of the category tokens, from their fixed
// probabilities. Cat6: the low 9 bits always use the last 9 probabilities,
// the n - 9 high bits the ones before them.
struct extra_cost_tables {
  uint16_t cat[5][32];  // cat1..cat5 by extra value
  uint16_t cat6_low[512];
  uint16_t cat6_high[19][512];  // [n][high bits]
};
extern const extra_cost_tables extra_costs;

// Cost of the extra bits of a magnitude's category token (0 below 5).
inline int extra_bits_cost(int32_t magnitude, transform_size size, int bit_depth) {
  const coef_token t = token_of(magnitude);
  if (t < TOKEN_CAT1) return 0;
  const int32_t extra = magnitude - token_base[t];
  if (t < TOKEN_CAT6) return extra_costs.cat[t - TOKEN_CAT1][extra];
  const int n = cat6_bit_count(size, bit_depth);
  const int32_t e = extra & ((int32_t(1) << n) - 1);
  return extra_costs.cat6_low[e & 511] + extra_costs.cat6_high[n][e >> 9];
}

// The rows table_cost_coder prices a block's tokens with: the head row of a
// token after the first starts at meaning 1, as its symbols do; the extra
// bits come priced whole from their tables.
struct coef_cost_rows {
  const coef_costs* c;
  const int* head_row(int band, int ctx, bool first) const { return c->head[band][ctx] + (first ? 0 : 1); }
  const int* tail_row(int band, int ctx) const { return c->tail[band][ctx]; }
  int32_t extra(table_cost_coder& tc, int token, int32_t v, transform_size size, int bit_depth) const {
    tc.cost += extra_bits_cost(token_base[token] + v, size, bit_depth);
    return v;
  }
};

// Total cost of a block as the coefficient syntax codes it: eob scan
// positions, value(p) the quantized value at scan position p (the last one
// non-zero), priced with the tables, adapting nothing.
template <class Value>
int coefficient_rate(const coef_costs& c, const coef_block_params& b, int eob, Value&& value) {
  table_cost_coder tc;
  coefficients(tc, coef_cost_rows{&c}, coef_counts{}, b, eob, value, [](int, int, int32_t, int) {});
  return int(tc.cost);
}
// The same for values in scan order as encode_coefficients takes them.
int coefficient_rate(const coef_costs& c, const coef_block_params& b, const int32_t* values, int eob);

// ---- token prices for the search's inner loops ----
//
// The pieces coefficient_rate adds up, as table lookups: a non-zero token
// is its head token (or the last position's bit), its tail token, its extra
// bits and the sign bit.

// Magnitudes below cat6 (0..66): token, energy class and extra-bit cost.
constexpr int SMALL_MAGS = 67;
struct small_token_table {
  uint8_t token[SMALL_MAGS];
  uint8_t energy[SMALL_MAGS];
  uint16_t extra[SMALL_MAGS];
};
const small_token_table& small_tokens();

// Sign, tail token and extra bits of a non-zero magnitude.
inline int token_body_cost(const int* tail, int32_t mag, transform_size size, int bit_depth,
                           const small_token_table& t) {
  if (mag < SMALL_MAGS) {
    const int tok = t.token[mag];
    const int tb = tail[tok >= TOKEN_TWO ? tok - TOKEN_TWO : 0];
    return 512 + (tok >= TOKEN_TWO ? tb : 0) + t.extra[mag];
  }
  return 512 + tail[TOKEN_CAT6 - TOKEN_TWO] + extra_bits_cost(mag, size, bit_depth);
}

// Cost of magnitude mag (0 for a zero) in band `band` and context ctx,
// `last` marking the end of the block; at the block's last position the
// head token is the one-or-more bit.
inline int token_cost(const coef_costs& c, int band, bool at_last_position, int ctx, int32_t mag, bool last,
                      transform_size size, int bit_depth, const small_token_table& t) {
  if (mag == 0) return c.head[band][ctx][1];
  return token_body_cost(c.tail[band][ctx], mag, size, bit_depth, t) +
         (at_last_position ? 512 : c.head[band][ctx][head_meaning(mag, last)]);
}

inline uint8_t token_energy_of(int32_t mag, const small_token_table& t) {
  return mag < SMALL_MAGS ? t.energy[mag] : token_energy[TOKEN_CAT6];
}

// Cost of coding magnitude `mag` (> 0) at scan position p in context ctx,
// `last` marking the end of the block.
inline int nonzero_token_cost(const coef_costs& c, const coef_block_params& b, int p, int ctx, int32_t mag,
                              bool last) {
  return token_cost(c, coef_bands(b.size)[p], p == tsize_coeffs[b.size] - 1, ctx, mag, last, b.size, b.bit_depth,
                    small_tokens());
}
// Cost of a zero at scan position p (not the last position).
inline int zero_token_cost(const coef_costs& c, transform_size size, int p, int ctx) {
  return c.head[coef_bands(size)[p]][ctx][1];
}
// Cost of an empty block (the first token says "no coefficients").
inline int empty_block_cost(const coef_costs& c, int ctx0) { return c.head[0][ctx0][0]; }

// coefficient_rate by table lookups, for the search's token loop: the first
// eob scan positions of qcoeff (coefficient index order), magnitudes as
// they stand.
int block_token_rate(const coef_costs& c, transform_size size, const scan_order& scan, int ctx0, const int32_t* qcoeff,
                     int eob, int bit_depth);

}  // namespace zeb
