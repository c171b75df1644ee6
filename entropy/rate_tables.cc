#include "entropy/rate_tables.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "entropy/block_syntax.h"

namespace zeb {

namespace {

// Cat6 extra bits: the low 9 bits always use the last 9 probabilities; the
// n - 9 high bits the ones before them.
uint16_t g_cat6_low[512];
uint16_t g_cat6_high[19][512];  // [n][high bits]
uint16_t g_cat_cost[5][32];     // cat1..cat5 by extra value
std::once_flag g_tables_once;

void build_tables() {
  for (int v = 0; v < 512; ++v) {
    int c = 0;
    for (int k = 0; k < 9; ++k) c += bit_cost(cat6_probs[9 + k], (v >> (8 - k)) & 1);
    g_cat6_low[v] = uint16_t(c);
  }
  for (int n = 10; n <= 18; ++n) {
    const int hb = n - 9;
    for (int v = 0; v < (1 << hb); ++v) {
      int c = 0;
      for (int k = 0; k < hb; ++k) c += bit_cost(cat6_probs[18 - n + k], (v >> (hb - 1 - k)) & 1);
      g_cat6_high[n][v] = uint16_t(c);
    }
  }
  for (int t = 0; t < 5; ++t) {
    const int bits = t + 1;
    for (int v = 0; v < (1 << bits); ++v) {
      int c = 0;
      for (int k = 0; k < bits; ++k) c += bit_cost(cat_probs[t][k], (v >> (bits - 1 - k)) & 1);
      g_cat_cost[t][v] = uint16_t(c);
    }
  }
}

inline void init_tables() { std::call_once(g_tables_once, build_tables); }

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

void cdf_costs(const uint16_t* cdf, int n, int* costs) {
  for (int s = 0; s < n; ++s) costs[s] = cdf_symbol_cost(cdf, s);
}

void fill_mode_costs(mode_costs* c, const frame_context& fc) {
  init_tables();
  for (int i = 0; i < PARTITION_CONTEXTS; ++i) {
    const uint16_t* p = fc.partition[i];
    cdf_costs(p, SPLIT_KINDS, c->partition[i]);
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
    for (int s = 0; s < TSIZE_SQUARES; ++s) c->tx_size[i][s] = 0;
    cdf_costs(fc.tx_size[i], i / 2 + 2, c->tx_size[i]);
  }
  fill_bits(c->tx_split, fc.tx_split);
  for (int s = 0; s < INTRA_TX_SET_SLOTS; ++s) {
    const int set = s + 1;
    for (int z = 0; z < TX_TYPE_SIZES; ++z)
      for (int m = 0; m < INTRA_MODES; ++m) {
        int* out = c->intra_tx_type[s][z][m];
        for (int k = 0; k < TKIND_COUNT; ++k) out[k] = 0;
        for (int sym = 0; sym < tx_set_size[set]; ++sym)
          out[tx_set_members[set][sym]] = cdf_symbol_cost(fc.intra_tx_type[s][z][m], sym);
      }
  }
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

void fill_mv_costs(mv_costs* c, const frame_context& fc, int mv_context) {
  init_tables();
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

void fill_coef_costs(coef_cost_tables* t, const frame_context& fc) {
  init_tables();
  for (int s = 0; s < COEF_SIZE_CLASSES; ++s)
    for (int p = 0; p < PLANE_TYPES; ++p)
      for (int r = 0; r < REF_TYPES; ++r) {
        coef_costs& c = t->c[s][p][r];
        for (int b = 0; b < COEF_BAND_COUNT; ++b)
          for (int x = 0; x < COEF_CONTEXTS; ++x) {
            const uint16_t* head = fc.coef_head[s][p][r][b][x];
            if (b == 0) {
              cdf_costs(head, HEAD_TOKENS_FIRST, c.head[b][x]);
            } else {
              c.head[b][x][0] = 0;
              for (int u = 1; u < HEAD_TOKENS_FIRST; ++u) c.head[b][x][u] = cdf_symbol_cost(head, u - 1);
            }
            cdf_costs(fc.coef_tail[s][p][r][b][x], TAIL_TOKENS, c.tail[b][x]);
          }
      }
}

int extra_bits_cost(int32_t magnitude, transform_size size, int bit_depth) {
  init_tables();
  const coef_token t = token_of(magnitude);
  if (t < TOKEN_CAT1) return 0;
  const int32_t extra = magnitude - token_base[t];
  if (t < TOKEN_CAT6) return g_cat_cost[t - TOKEN_CAT1][extra];
  const int n = cat6_bit_count(size, bit_depth);
  const int32_t e = extra & ((int32_t(1) << n) - 1);
  return g_cat6_low[e & 511] + g_cat6_high[n][e >> 9];
}

int nonzero_token_cost(const coef_costs& c, const coef_block_params& b, int p, int ctx, int32_t mag, bool last) {
  const int e = tsize_coeffs[b.size];
  const coef_token t = token_of(mag);
  const int band = coef_band(b.size, p);
  int cost = 512;  // sign
  if (p == e - 1)
    cost += 512;
  else
    cost += c.head[band][ctx][(t == TOKEN_ONE ? 2 : 4) + (last ? 0 : 1)];
  if (t >= TOKEN_TWO) cost += c.tail[band][ctx][t - TOKEN_TWO];
  return cost + extra_bits_cost(mag, b.size, b.bit_depth);
}

int coefficient_rate(const coef_costs& c, const coef_block_params& b, const int32_t* values, int eob) {
  const int e = tsize_coeffs[b.size];
  if (eob > e) eob = e;
  while (eob > 0 && values[eob - 1] == 0) --eob;
  if (eob == 0) return empty_block_cost(c, b.ctx0);
  const int16_t* scan = b.scan->scan;
  const int16_t* nb = b.scan->neighbors;
  const int32_t max_mag = max_coef_magnitude(b.size, b.bit_depth);
  uint8_t cache[1024];
  int ctx = b.ctx0, cost = 0;
  for (int p = 0; p < eob; ++p) {
    const int64_t a = std::llabs(int64_t(values[p]));
    const int32_t mag = int32_t(a > max_mag ? max_mag : a);
    if (mag == 0) {
      cost += zero_token_cost(c, b.size, p, ctx);
      cache[scan[p]] = 0;
    } else {
      cost += nonzero_token_cost(c, b, p, ctx, mag, p == eob - 1);
      cache[scan[p]] = token_energy[token_of(mag)];
    }
    if (p + 1 < eob) ctx = (cache[nb[2 * (p + 1)]] + cache[nb[2 * (p + 1) + 1]] + 1) >> 1;
  }
  return cost;
}

}  // namespace zeb
