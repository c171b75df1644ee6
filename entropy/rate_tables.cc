/*
 * Prices the symbols of the block syntax ahead of use, so that choices can be compared by adding
 * table entries. The fill functions turn one frame_context into tables for modes, motion vectors
 * and coefficients; these are snapshots and must be filled again when the context changes. The
 * extra-bit and small-magnitude tables rest on constants and are built once. block_token_rate and
 * coefficient_rate walk a block's coefficients over the filled tables, while block_modes_rate runs
 * the block syntax itself through a cost coder.
 */
#include "entropy/rate_tables.h"

#include <algorithm>
#include <bit>

#include "entropy/block_syntax.h"

namespace zeb {

namespace {

// The highest bit goes with the first probability: for n = 3 and v = 6 (binary 110), probs[0] and
// probs[1] price a 1 and probs[2] a 0.
int literal_cost(const uint8_t* probs, int n, int v) {
  int c = 0;
  for (int k = 0; k < n; ++k) c += bit_cost(probs[k], (v >> (n - 1 - k)) & 1);
  return c;
}

extra_cost_tables make_extra_costs() {
  extra_cost_tables t{};
  int longest;
  const uint8_t* cat6 = extra_probs(TOKEN_CAT6, tsize_32x32, 12, &longest);
  // An n-bit value uses the last n probabilities of the longest code, so the lowest nine bits have
  // the same price at every length and one table of 512 serves them all.
  for (int v = 0; v < 512; ++v) t.cat6_low[v] = uint16_t(literal_cost(cat6 + longest - 9, 9, v));
  // Prices the bits above those nine. For n = 14 the value's top 5 bits take the 5 probabilities
  // starting at longest - 14, and the full price is cat6_high[14][v >> 9] + cat6_low[v & 511].
  // Rows below 10 stay 0.
  for (int n = 10; n <= longest; ++n)
    for (int v = 0; v < (1 << (n - 9)); ++v) t.cat6_high[n][v] = uint16_t(literal_cost(cat6 + longest - n, n - 9, v));
  for (int token = TOKEN_CAT1; token < TOKEN_CAT6; ++token) {
    int n;
    const uint8_t* probs = extra_probs(token, tsize_4x4, 8, &n);
    for (int v = 0; v < (1 << n); ++v) t.cat[token - TOKEN_CAT1][v] = uint16_t(literal_cost(probs, n, v));
  }
  return t;
}

}  // namespace

// Built before main from constant tables, like the interval costs.
const extra_cost_tables extra_costs = make_extra_costs();

namespace {

// N is deduced from both arrays, so a table whose length differs from that of its probabilities
// does not compile.
template <int N>
void fill_bits(int (&out)[N][2], const uint8_t (&p)[N]) {
  for (int i = 0; i < N; ++i) {
    out[i][0] = bit_cost(p[i], 0);
    out[i][1] = bit_cost(p[i], 1);
  }
}

template <int A, int B>
void fill_bits2(int (&out)[A][B][2], const uint8_t (&p)[A][B]) {
  for (int a = 0; a < A; ++a) fill_bits(out[a], p[a]);
}

}  // namespace

// Writes exactly n entries. Where a row is longer than its alphabet, the caller clears the rest
// itself.
void cdf_costs(const uint16_t* cdf, int n, int* costs) {
  for (int s = 0; s < n; ++s) costs[s] = cdf_symbol_cost(cdf, s);
}

void fill_mode_costs(mode_costs* c, const frame_context& fc) {
  for (int i = 0; i < PARTITION_CONTEXTS; ++i) {
    const uint16_t* p = fc.partition[i];
    cdf_costs(p, SPLIT_KINDS, c->partition[i]);
    // These hold two entries and no update counter, which is enough for pricing; update_cdf would
    // need a third.
    uint16_t right_only[2], lower_only[2];
    partition_edge_cdf(p, true, right_only);
    partition_edge_cdf(p, false, lower_only);
    cdf_costs(right_only, 2, c->partition_right_only[i]);
    cdf_costs(lower_only, 2, c->partition_lower_only[i]);
  }
  for (int a = 0; a < INTRA_MODES; ++a)
    for (int l = 0; l < INTRA_MODES; ++l) cdf_costs(fc.kf_y_mode[a][l], INTRA_MODES, c->kf_y_mode[a][l]);
  for (int g = 0; g < INTRA_MODE_GROUPS; ++g) cdf_costs(fc.y_mode[g], INTRA_MODES, c->y_mode[g]);
  for (int m = 0; m < INTRA_MODES; ++m) cdf_costs(fc.uv_mode[m], INTRA_MODES, c->uv_mode[m]);
  // This code does not depend on fc, so its prices come from running near_uniform on a cost coder
  // for each value.
  for (int d = 0; d < 2 * ANGLE_DELTA_RANGE + 1; ++d) {
    symbol_cost_coder bits;
    near_uniform(bits, 2 * ANGLE_DELTA_RANGE + 1, d);
    c->angle_delta[d] = int(bits.cost);
  }
  fill_bits(c->skip, fc.skip);
  cdf_costs(fc.seg_id, MAX_SEGMENTS, c->seg_id);
  fill_bits(c->seg_pred, fc.seg_pred);
  cdf_costs(fc.delta_q, DELTA_SYMBOLS, c->delta_q);
  cdf_costs(fc.delta_lf, DELTA_SYMBOLS, c->delta_lf);
  for (int i = 0; i < TX_SIZE_CONTEXTS; ++i) {
    // The alphabet grows with the context: contexts 0 and 1 have 2 symbols, 2 and 3 have 3. The
    // entries beyond it are set to 0 first.
    for (int s = 0; s < TSIZE_SQUARES; ++s) c->tx_size[i][s] = 0;
    cdf_costs(fc.tx_size[i], i / 2 + 2, c->tx_size[i]);
  }
  fill_bits(c->tx_split, fc.tx_split);
  for (int s = 0; s < INTRA_TX_SET_SLOTS; ++s) {
    // Slot s belongs to set s + 1, as set 0 has no slot. Costs are stored by transform type, not
    // by symbol; a type outside the set keeps 0, which marks no real price, so membership has to
    // be checked elsewhere.
    const int set = s + 1;
    for (int z = 0; z < TX_TYPE_SIZES; ++z)
      for (int m = 0; m < INTRA_MODES; ++m) {
        int* out = c->intra_tx_type[s][z][m];
        for (int k = 0; k < TKIND_COUNT; ++k) out[k] = 0;
        for (int sym = 0; sym < tx_set_size[set]; ++sym)
          out[tx_set_members[set][sym]] = cdf_symbol_cost(fc.intra_tx_type[s][z][m], sym);
      }
  }
  // The inter slots skip sets 0 and 3, so the set number is looked up instead of computed from the
  // slot.
  static const int inter_slot_set[INTER_TX_SET_SLOTS] = {1, 2, 4, 5};
  for (int s = 0; s < INTER_TX_SET_SLOTS; ++s) {
    const int set = inter_slot_set[s];
    for (int z = 0; z < TX_TYPE_SIZES; ++z) {
      int* out = c->inter_tx_type[s][z];
      for (int k = 0; k < TKIND_COUNT; ++k) out[k] = 0;
      for (int sym = 0; sym < tx_set_size[set]; ++sym)
        out[tx_set_members[set][sym]] = cdf_symbol_cost(fc.inter_tx_type[s][z], sym);
    }
  }
  for (int i = 0; i < PALETTE_SIZE_CONTEXTS; ++i) {
    for (int x = 0; x < 3; ++x) {
      // The palette flags are priced from fixed tables, not from fc, so these entries come out the
      // same on every fill.
      c->palette_y_flag[i][x][0] = bit_cost(palette_y_flag_prob[i][x], 0);
      c->palette_y_flag[i][x][1] = bit_cost(palette_y_flag_prob[i][x], 1);
    }
    cdf_costs(fc.palette_y_size[i], PALETTE_SIZES, c->palette_y_size[i]);
    cdf_costs(fc.palette_uv_size[i], PALETTE_SIZES, c->palette_uv_size[i]);
  }
  for (int x = 0; x < 2; ++x) {
    c->palette_uv_flag[x][0] = bit_cost(palette_uv_flag_prob[x], 0);
    c->palette_uv_flag[x][1] = bit_cost(palette_uv_flag_prob[x], 1);
  }
  for (int n = 0; n < PALETTE_SIZES; ++n)
    for (int x = 0; x < PALETTE_COLOR_CONTEXTS; ++x) {
      // Row n is for n + 2 colours, so row 0 fills two entries and the others stay 0.
      for (int k = 0; k < PALETTE_MAX_COLORS; ++k) c->palette_y_color[n][x][k] = c->palette_uv_color[n][x][k] = 0;
      cdf_costs(fc.palette_y_color[n][x], n + 2, c->palette_y_color[n][x]);
      cdf_costs(fc.palette_uv_color[n][x], n + 2, c->palette_uv_color[n][x]);
    }
  {
    uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1];
    restore_type_cdf(fc, cdf);
    cdf_costs(cdf, RESTORE_SWITCHABLE_TYPES, c->restore_switchable);
  }

  fill_bits(c->newmv, fc.newmv);
  fill_bits(c->globalmv, fc.globalmv);
  fill_bits(c->nearmv, fc.nearmv);
  fill_bits(c->drl, fc.drl);
  for (int i = 0; i < COMPOUND_MODE_CONTEXTS; ++i) cdf_costs(fc.compound_mode[i], COMPOUND_MODES, c->compound_mode[i]);
  for (int i = 0; i < SHAPE_COUNT; ++i) {
    cdf_costs(fc.compound_type[i], COMPOUND_TYPES, c->compound_type[i]);
    cdf_costs(fc.motion_mode[i], MOTION_MODES, c->motion_mode[i]);
  }
  for (int i = 0; i < INTERINTRA_GROUPS; ++i) cdf_costs(fc.interintra_mode[i], INTERINTRA_MODES, c->interintra_mode[i]);
  fill_bits(c->interintra, fc.interintra);
  fill_bits(c->wedge_interintra, fc.wedge_interintra);
  fill_bits(c->obmc, fc.obmc);
  fill_bits(c->intra_inter, fc.intra_inter);
  fill_bits(c->comp_inter, fc.comp_inter);
  fill_bits(c->comp_dir, fc.comp_dir);
  fill_bits2(c->uni_comp_ref, fc.uni_comp_ref);
  fill_bits2(c->comp_fwd_ref, fc.comp_fwd_ref);
  fill_bits2(c->comp_bwd_ref, fc.comp_bwd_ref);
  fill_bits2(c->single_ref, fc.single_ref);
  for (int i = 0; i < INTERP_CONTEXTS; ++i) cdf_costs(fc.interp_filter[i], INTERP_FILTERS, c->interp_filter[i]);
}

// Prices the separate symbols of a motion vector difference. Entry bits[k][i] is for the integer
// bit of weight 1 << i, an order that fill_mv_cost_table depends on when it adds bits up.
void fill_mv_costs(mv_costs* c, const frame_context& fc, int mv_context) {
  const mv_context_probs& m = fc.mv[mv_context];
  cdf_costs(m.joints, MV_JOINTS, c->joints);
  for (int k = 0; k < 2; ++k) {
    const mv_component_probs& p = m.comps[k];
    for (int b = 0; b < 2; ++b) {
      c->sign[k][b] = bit_cost(p.sign, b);
      c->class0[k][b] = bit_cost(p.class0, b);
      c->class0_hp[k][b] = bit_cost(p.class0_hp, b);
      c->hp[k][b] = bit_cost(p.hp, b);
      for (int i = 0; i < MV_OFFSET_BITS; ++i) c->bits[k][i][b] = bit_cost(p.bits[i], b);
    }
    cdf_costs(p.classes, MV_CLASSES, c->classes[k]);
    cdf_costs(p.class0_fp[0], MV_FRACTIONS, c->class0_fp[k][0]);
    cdf_costs(p.class0_fp[1], MV_FRACTIONS, c->class0_fp[k][1]);
    cdf_costs(p.fp, MV_FRACTIONS, c->fp[k]);
  }
}

void fill_mv_cost_table(mv_cost_table* t, const frame_context& fc, int mv_context, bool high_precision) {
  static_assert(int(MV_DIFF_RANGE) == int(MV_DIFF_MAX));
  // The cost coder adapts nothing, so a component's price is the sum of its
  // symbols' prices (mv_component's symbols, summed as that coder sums
  // them): each symbol is priced once and the 2 x 16384 entries only add.
  mv_costs c;
  fill_mv_costs(&c, fc, mv_context);
  std::copy(c.joints, c.joints + MV_JOINTS, t->joints);
  for (int k = 0; k < 2; ++k) {
    // Integer bits of the classes above 0: all_bits[v] prices v in all ten
    // bits, so a class coding its lowest `cls` bits takes away the zeros
    // of the bits it does not code (above_zero[cls]).
    int all_bits[1 << MV_OFFSET_BITS], above_zero[MV_OFFSET_BITS + 1];
    above_zero[MV_OFFSET_BITS] = 0;
    // above_zero[i] is the price of zeros in bits i and up; the extra top entry is 0 for the class
    // that codes all the bits.
    for (int i = MV_OFFSET_BITS - 1; i >= 0; --i) above_zero[i] = above_zero[i + 1] + c.bits[k][i][0];
    all_bits[0] = above_zero[0];
    // Clearing the lowest set bit gives a smaller value that is already priced, hence the rising
    // order. For v = 6, all_bits[4] is taken and bit 1 changes from the price of a 0 to that of a
    // 1.
    for (int v = 1; v < (1 << MV_OFFSET_BITS); ++v) {
      const int low = std::countr_zero(unsigned(v));
      all_bits[v] = all_bits[v & (v - 1)] + c.bits[k][low][1] - c.bits[k][low][0];
    }
    // Points at the middle of the array, so that out[-v] and out[v] are both valid up to
    // MV_DIFF_RANGE. Joint prices stay apart in t->joints, and a zero component adds nothing.
    int* out = t->comp[k] + MV_DIFF_RANGE;
    out[0] = 0;
    for (int v = 1; v <= MV_DIFF_RANGE; ++v) {
      // Without high precision an odd difference cannot be coded. For the even ones the eighth bit
      // works out as 1 and is left unpriced.
      if (!high_precision && (v & 1)) {
        out[v] = out[-v] = MV_COST_INVALID;
        continue;
      }
      const int offset = v - 1;
      // Class 0 covers offsets 0..15, class 1 covers 16..31, and each later class doubles. For v =
      // 46 the offset is 45, the class 2 and the rest 45 - 32 = 13, which gives integer 1,
      // fraction 2 and eighth 1.
      const int cls = offset < 16 ? 0 : std::bit_width(unsigned(offset)) - 4;
      const int rest = offset - (cls ? 1 << (cls + 3) : 0);
      const int fraction = (rest >> 1) & 3, eighth = rest & 1;
      int m = c.classes[k][cls];
      if (cls == 0) {
        const int integer = rest >> 3;
        m += c.class0[k][integer] + c.class0_fp[k][integer][fraction];
        if (high_precision) m += c.class0_hp[k][eighth];
      } else {
        // A class codes as many integer bits as its number, and rest >> 3 is below 1 << cls, so
        // the higher bits are zeros that all_bits counted and above_zero takes out.
        m += all_bits[rest >> 3] - above_zero[cls];
        m += c.fp[k][fraction];
        if (high_precision) m += c.hp[k][eighth];
      }
      out[v] = c.sign[k][0] + m;
      out[-v] = c.sign[k][1] + m;
    }
  }
}

// Returns -1 when block_modes reports failure, so the result must be checked before it is added to
// other costs.
int64_t block_modes_rate(block_ctx* xd, block_mv_cache* mvs) {
  symbol_cost_coder c;
  return block_modes(c, xd, mvs) ? c.cost : -1;
}

void fill_coef_costs(coef_cost_tables* t, const frame_context& fc) {
  for (int s = 0; s < COEF_SIZE_CLASSES; ++s)
    for (int p = 0; p < PLANE_TYPES; ++p)
      for (int r = 0; r < REF_TYPES; ++r) {
        coef_costs& c = t->c[s][p][r];
        for (int b = 0; b < COEF_BAND_COUNT; ++b)
          for (int x = 0; x < COEF_CONTEXTS; ++x) {
            // Band 0 holds only the first token of a block.
            const bool first = b == 0;
            // Outside band 0 the loop starts at symbol 1, and symbol 0 keeps this price of 0.
            c.head[b][x][0] = 0;
            for (int u = first ? 0 : 1; u < HEAD_TOKENS_FIRST; ++u) {
              symbol_cost_coder cost;
              head_token(cost, fc.coef_head[s][p][r][b][x], nullptr, u, first, false);
              c.head[b][x][u] = int(cost.cost);
            }
            for (int token = TOKEN_TWO; token <= TOKEN_CAT6; ++token) {
              symbol_cost_coder cost;
              tail_token(cost, fc.coef_tail[s][p][r][b][x], nullptr, token);
              c.tail[b][x][token - TOKEN_TWO] = int(cost.cost);
            }
          }
      }
}

const small_token_table& small_tokens() {
  static const small_token_table t = [] {
    small_token_table s{};
    for (int m = 0; m < SMALL_MAGS; ++m) {
      s.token[m] = token_of(m);
      s.energy[m] = m ? token_energy[s.token[m]] : 0;
      // Priced once for a 4x4 block at 8 bits, so a small magnitude has the same extra-bit price
      // at any size or depth.
      s.extra[m] = uint16_t(extra_bits_cost(m, tsize_4x4, 8));
    }
    return s;
  }();
  return t;
}

int block_token_rate(const coef_costs& c, transform_size size, const scan_order& scan, int ctx0, const int32_t* qcoeff,
                     int eob, int bit_depth) {
  while (eob > 0 && qcoeff[scan.scan[eob - 1]] == 0) --eob;
  // Trailing zeros in scan order were dropped above, so an eob of 3 over values 5, 0, 0 counts as
  // 1. A block with nothing left has its own price and never reaches the loop.
  if (eob == 0) return empty_block_cost(c, ctx0);
  const int last_pos = tsize_coeffs[size] - 1;
  const uint8_t* bands = coef_bands(size);
  const small_token_table& tt = small_tokens();
  // Left uninitialised: entries are filled in scan order, so the neighbours of a position must
  // come earlier in the scan. The array bounds the block at 1024 coefficients.
  uint8_t energy[1024];
  int ctx = ctx0, cost = 0;
  for (int p = 0; p < eob; ++p) {
    const int idx = scan.scan[p];
    const int32_t v = qcoeff[idx];
    const int32_t mag = v < 0 ? -v : v;
    cost += token_cost(c, bands[p], p == last_pos, ctx, mag, p == eob - 1, size, bit_depth, tt);
    // Stored before the next context is derived, since that context may depend on this
    // coefficient.
    energy[idx] = token_energy_of(mag, tt);
    // Skipped after the last coefficient, where no further token needs a context.
    if (p + 1 < eob) ctx = token_context(energy, scan.neighbors, p + 1);
  }
  return cost;
}

int coefficient_rate(const coef_costs& c, const coef_block_params& b, const int32_t* values, int eob) {
  // Limiting eob to the block's coefficient count has to come before the trimming, which reads
  // values[eob - 1]. A negative eob becomes 0.
  eob = std::clamp(eob, 0, int(tsize_coeffs[b.size]));
  while (eob > 0 && values[eob - 1] == 0) --eob;
  // Here values are already in coding order, so position p indexes them directly, unlike qcoeff in
  // block_token_rate, which is reached through the scan.
  return coefficient_rate(c, b, eob, [&](int p) { return values[p]; });
}

}  // namespace zeb
