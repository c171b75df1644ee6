#include "encoder/search/residual.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/quant/quant_matrix.h"
#include "common/quant/quant_tables.h"
#include "common/transform/transform.h"
#include "common/transform/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/search/search_data.h"
#include "encoder/search/search_kernels.h"

namespace zeb {

namespace {

inline int left_mask_of(int ss_y) { return (SB_CELLS >> ss_y) - 1; }

// a when c, else b: the walk's data-dependent choices, written as selects
// (conditional moves) rather than branches that would mostly mispredict.
template <typename T>
inline T pick(bool c, T a, T b) {
  return c ? a : b;
}

// Transform-domain error to distortion units (squared sample error x 16):
// scaled by 2^(2 es - 2). The coefficients carry 8 times the sample scale
// (64 in energy, with the extra shift undone); the 8x32 and 32x8 kernels
// carry half that, so their errors count 4 times.
inline int64_t tx_domain_scale(int64_t e, transform_size size) {
  const int s = 2 * dequant_shift(size) - 2;
  const int64_t v = s >= 0 ? e << s : e >> -s;
  return size == tsize_8x32 || size == tsize_32x8 ? v * 4 : v;
}

}  // namespace

void setup_plane_block(const block_state& x, int plane, plane_block* pb) {
  const block_ctx& xd = x.xd;
  const codec_common* cm = xd.cm;
  const frame_header& h = cm->hdr;
  pb->plane = plane;
  pb->ss_x = plane ? h.ss_x : 0;
  pb->ss_y = plane ? h.ss_y : 0;
  const int unit_row = plane_unit_row(xd.cell_row, plane, pb->ss_y);
  const int unit_col = plane_unit_col(xd.cell_col, plane, pb->ss_x);
  pb->units_wide = plane_units_wide(cm->cell_cols, pb->ss_x) - unit_col;
  pb->units_high = plane_units_high(cm->cell_rows, pb->ss_y) - unit_row;
  pb->bw = plane_block_width(xd.shape, pb->ss_x);
  pb->bh = plane_block_height(xd.shape, pb->ss_y);
  pb->src_stride = fb_stride(*x.src, plane);
  pb->src = fb_plane(*x.src, plane) + (ptrdiff_t)unit_row * 4 * pb->src_stride + unit_col * 4;
  pb->dst = xd.planes[plane].dst;
  pb->dst_stride = xd.planes[plane].dst_stride;
  pb->crop_w = std::max(0, fb_crop_w(*x.src, plane) - unit_col * 4);
  pb->crop_h = std::max(0, fb_crop_h(*x.src, plane) - unit_row * 4);
  const int wu = std::min(pb->bw >> 2, 16), hu = std::min(pb->bh >> 2, 16);
  std::memcpy(pb->above_ctx, xd.planes[plane].above_coef + unit_col, (size_t)wu);
  const int mask = left_mask_of(pb->ss_y);
  for (int i = 0; i < hu; ++i) pb->left_ctx[i] = xd.planes[plane].left_coef[(unit_row + i) & mask];
}

namespace {

// One width per instance: loops of a fixed, whole number of vectors are
// what the compiler turns into vector code at this optimisation level.
template <int W, class T>
void residual_rows(int rows, int16_t* __restrict residual, int residual_stride, const T* __restrict src,
                   int src_stride, const T* __restrict pred, int pred_stride) {
  for (int r = 0; r < rows; ++r) {
    int16_t* out = residual + (ptrdiff_t)r * residual_stride;
    const T* s = src + (ptrdiff_t)r * src_stride;
    const T* p = pred + (ptrdiff_t)r * pred_stride;
    for (int c = 0; c < W; ++c) out[c] = (int16_t)(s[c] - p[c]);
  }
}

template <class T>
void residual_of(int rows, int cols, int16_t* residual, int residual_stride, const T* src, int src_stride,
                 const T* pred, int pred_stride) {
  switch (cols) {
    case 4: return residual_rows<4>(rows, residual, residual_stride, src, src_stride, pred, pred_stride);
    case 8: return residual_rows<8>(rows, residual, residual_stride, src, src_stride, pred, pred_stride);
    case 16: return residual_rows<16>(rows, residual, residual_stride, src, src_stride, pred, pred_stride);
    case 32: return residual_rows<32>(rows, residual, residual_stride, src, src_stride, pred, pred_stride);
    case 64: return residual_rows<64>(rows, residual, residual_stride, src, src_stride, pred, pred_stride);
    default:
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
          residual[r * residual_stride + c] = (int16_t)(src[r * src_stride + c] - pred[r * pred_stride + c]);
  }
}

}  // namespace

void form_residual(int rows, int cols, int16_t* residual, int residual_stride, const uint8_t* src, int src_stride,
                   const uint8_t* pred, int pred_stride, bool hbd) {
  if (hbd)
    residual_of(rows, cols, residual, residual_stride, samples16(src), src_stride, samples16(pred), pred_stride);
  else
    residual_of(rows, cols, residual, residual_stride, src, src_stride, pred, pred_stride);
}

int transform_quantize(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                       const scan_order& scan, tq_mode mode) {
  const frame_header& h = x.xd.cm->hdr;
  tx_block_params tp{};
  tp.kind = kind;
  tp.size = size;
  tp.lossless = x.lossless;
  tp.bit_depth = (uint8_t)h.bit_depth;
  tp.is_16bit = fb_is_hbd(*x.src);
  forward_transform(x.residual, x.coeff, tsize_width[size], tp);
  if (mode == TQ_TRANSFORM_ONLY) return 0;
  uint16_t eob = 0;
  static const quant_mode qmodes[3] = {QUANT_FAST, QUANT_DEAD_ZONE, QUANT_DC_ONLY};
  quantize_block(qmodes[mode], x.bq[plane_type], size, kind, h.bit_depth, x.coeff, x.qcoeff, x.dqcoeff, &eob,
                 scan.scan);
  return eob;
}

void dequantize_for_decoder(int32_t* qcoeff, int eob, const scan_order& scan, transform_size size,
                            const int16_t dequant[2], const uint16_t* iqm, int bit_depth, int32_t* out) {
  std::memset(out, 0, sizeof(int32_t) * tsize_coeffs[size]);
  if (eob <= 0) return;
  const int shift = dequant_shift(size);
  const int32_t limit = max_dequantized(bit_depth);
  const int32_t max_mag = max_coef_magnitude(size, bit_depth);
  // Zeros go through the same arithmetic (and come out zero): the blocks
  // are dense, and a branch on the value would mostly mispredict.
  const auto put = [&](int idx, int32_t step) {
    const int32_t v = qcoeff[idx];
    const int32_t neg = v >> 31;  // all ones when negative: signs are random
    const int32_t a = (v ^ neg) - neg;
    const int32_t mag = std::min(a, max_mag);
    const int32_t q = (mag ^ neg) - neg;
    if (mag != a) qcoeff[idx] = q;  // rare: beyond what the block can code
    out[idx] = dequantize(q, step, shift, limit);
  };
  const int16_t* order = scan.scan;
  put(order[0], dequant_step_at(dequant, iqm, 0, order[0]));
  if (iqm) {
    for (int p = 1; p < eob; ++p) put(order[p], dequant_step(dequant[1], iqm[order[p]]));
  } else {
    for (int p = 1; p < eob; ++p) put(order[p], dequant[1]);
  }
}

// ---------------------------------------------------------------- trellis

int trellis_weight(int plane_type, int ref_type) {
  static const int w[2][2] = {{10, 7}, {8, 5}};  // [intra, inter][luma, chroma]
  return w[ref_type ? 1 : 0][plane_type ? 1 : 0];
}

namespace {

constexpr int64_t TRELLIS_DIST_BASE = (int64_t)1 << 50;

struct trellis_env {
  const trellis_params& p;
  int64_t mult;
  int es;
  int bd_shift;
  int last_pos;  // tsize_coeffs - 1
  int size_weight;
  const small_token_table& tt;
  const uint8_t* bands;

  explicit trellis_env(const trellis_params& prm) : p(prm), tt(small_tokens()) {
    size_weight = prm.size == tsize_8x32 || prm.size == tsize_32x8 ? 4 : 1;
    mult = ((int64_t)trellis_weight(prm.plane_type, prm.ref_type) * prm.rd_multiplier) >> 1;
    es = dequant_shift(prm.size);
    bd_shift = 2 * (prm.bit_depth - 8);
    last_pos = tsize_coeffs[prm.size] - 1;
    bands = coef_bands(prm.size);
  }
  int64_t rd(int64_t rate, int64_t dist) const { return dist * 128 + ((rate * mult + 256) >> 9); }
  // The 8x32 and 32x8 kernels carry half the coefficient scale of the
  // others; their errors count 4 times so that every size weighs alike.
  int64_t sq(int64_t err) const {
    const int64_t e = err * (1 << es);
    return ((e * e) >> bd_shift) * size_weight;
  }
  int step_at(int pos, int idx) const {
    const int s = pos == 0 ? p.dc_step : p.ac_step;
    return p.iqm ? (int)dequant_step(s, p.iqm[idx]) : s;
  }
  int32_t dequant(int32_t mag, int step) const { return (int32_t)dequantize_magnitude(mag, step, es); }
  int cost(int pos, int ctx, int32_t mag, bool last) const {
    return token_cost(*p.costs, bands[pos], pos == last_pos, ctx, mag, last, p.size, p.bit_depth, tt);
  }
  // The cost of values as they stand, distortion relative to dropping
  // every coefficient (the measure of the walk below).
  int64_t relative_cost(const int32_t* coeff, const int32_t* qcoeff, const int32_t* dqcoeff, int eob,
                        int* rate_out = nullptr) const {
    int64_t d = TRELLIS_DIST_BASE;
    for (int k = 0; k < eob; ++k) {
      const int idx = p.scan->scan[k];
      if (qcoeff[idx]) d += sq((int64_t)dqcoeff[idx] - coeff[idx]) - sq(coeff[idx]);
    }
    const int rate = block_token_rate(*p.costs, p.size, *p.scan, p.ctx0, qcoeff, eob, p.bit_depth);
    if (rate_out) *rate_out = rate;
    return rd(rate, d);
  }
};

}  // namespace

int64_t trellis_cost(const trellis_params& p, const int32_t* coeff, const int32_t* qcoeff, const int32_t* dqcoeff,
                     int eob) {
  return trellis_env(p).relative_cost(coeff, qcoeff, dqcoeff, eob);
}

int optimize_coefficients(const trellis_params& p, const int32_t* coeff, int32_t* qcoeff, int32_t* dqcoeff,
                          int eob, int* rate_out) {
  if (eob <= 0) {
    if (rate_out) *rate_out = empty_block_cost(*p.costs, p.ctx0);
    return 0;
  }
  const trellis_env env(p);
  const int16_t* scan = p.scan->scan;
  const int16_t* nb = p.scan->neighbors;

  // The plain values are priced in the same walk: their tokens share the
  // walk's contexts up to the first lowered value, and only after it need
  // contexts of their own. The lowered positions keep their plain values
  // to fall back on.
  int plain_eob = eob;
  while (plain_eob > 0 && qcoeff[scan[plain_eob - 1]] == 0) --plain_eob;
  const int plain_last = plain_eob - 1;
  int16_t undo_pos[1024];
  int32_t undo_q[1024], undo_dq[1024];
  int undo_count = 0;
  // Both caches are cleared over the block so that the next context can
  // read its neighbours' entries before knowing whether they are this one.
  const int n = tsize_coeffs[p.size];
  uint8_t plain_cache[1024];
  std::memset(plain_cache, 0, (size_t)n);
  int64_t plain_R = 0, plain_D = TRELLIS_DIST_BASE;
  int plain_ctx = p.ctx0;

  uint8_t cache[1024];
  std::memset(cache, 0, (size_t)n);
  bool changed = false;
  int64_t R = 0, D = TRELLIS_DIST_BASE;
  int64_t best_rate = empty_block_cost(*p.costs, p.ctx0);
  int64_t best_cost = env.rd(best_rate, TRELLIS_DIST_BASE);
  int best_end = 0;
  int32_t best_end_value = 0, best_end_dq = 0;
  int ctx = p.ctx0;
  const coef_costs& cc = *p.costs;
  const uint8_t* bands = env.bands;
  for (int pos = 0; pos < eob; ++pos) {
    const int idx = scan[pos];
    const int32_t v = qcoeff[idx];
    const int band = bands[pos];
    const int* head = cc.head[band][ctx];
    // The next position's context: its neighbours other than this
    // position (already stored) and how many times this position counts
    // (its class is added once known, without a round trip through the
    // cache). The neighbour list has one more pair after the last position.
    const int16_t* nn = nb + 2 * (pos + 1);
    const bool n0 = nn[0] == idx, n1 = nn[1] == idx;
    const int reps = n0 + n1;
    const int c0 = cache[nn[0]], c1 = cache[nn[1]];
    const int others = pick(n0, 0, c0) + pick(n1, 0, c1);
    int e_kept = 0, e_plain = 0;
    if (v == 0) {
      R += head[1];
      if (pos < plain_last) plain_R += cc.head[band][plain_ctx][1];
    } else {
      const int32_t neg = v >> 31;  // all ones when negative
      const int32_t mag = (v ^ neg) - neg;
      const auto with_sign = [neg](int32_t m) { return (m ^ neg) - neg; };
      const int64_t c = coeff[idx];
      const int64_t d0 = env.sq(c);
      const int32_t dq_x = dqcoeff[idx];
      const int64_t d_x = env.sq((int64_t)dq_x - c);
      const int32_t mag_l = mag - 1;
      // Dropping a 1 comes out of the same arithmetic: dq 0, distortion d0.
      const int32_t dq_l = with_sign(env.dequant(mag_l, env.step_at(pos, idx)));
      const int64_t d_l = env.sq((int64_t)dq_l - c);
      // Token costs of both candidates in this context, as token_cost
      // prices them: the part after the head token (sign, tail, extra
      // bits), then the head token with and without the end of the block.
      const int* tail = cc.tail[band][ctx];
      const bool at_last = pos == env.last_pos;
      const auto body = [&](int32_t m) { return token_body_cost(tail, m, p.size, p.bit_depth, env.tt); };
      const int body_x = body(mag);
      const int hx = mag == 1 ? 2 : 4;
      const int64_t rate_x = body_x + (at_last ? 512 : head[hx + 1]);
      const int64_t end_rate_x = R + body_x + (at_last ? 512 : head[hx]);
      // Priced as a non-zero value even when it is zero (then its rate is
      // the zero token and it is no candidate for the end).
      const int body_l = body(mag_l);
      const int hl = mag_l == 1 ? 2 : 4;
      const int64_t rate_l = mag_l ? body_l + (at_last ? 512 : head[hl + 1]) : head[1];
      const int64_t end_rate_l = R + body_l + (at_last ? 512 : head[hl]);
      const int e_x = token_energy_of(mag, env.tt), e_l = token_energy_of(mag_l, env.tt);
      int64_t next_x = 0, next_l = 0;
      // The next token's context sees this value only through its energy
      // class, and only when this coefficient is one of its neighbours.
      if ((reps != 0) & (e_x != e_l) & (pos + 1 < eob)) {
        const int32_t nmag = std::abs(qcoeff[scan[pos + 1]]);
        const bool nlast = pos + 1 == eob - 1;
        const int ctx_x = (others + reps * e_x + 1) >> 1, ctx_l = (others + reps * e_l + 1) >> 1;
        next_x = env.cost(pos + 1, ctx_x, nmag, nlast);
        next_l = ctx_l == ctx_x ? next_x : env.cost(pos + 1, ctx_l, nmag, nlast);
      }
      const bool lower = env.rd(rate_l + next_l, d_l) < env.rd(rate_x + next_x, d_x);
      // Ending the block right after this position.
      const int64_t end_x = env.rd(end_rate_x, D + d_x - d0);
      const int64_t end_l = env.rd(end_rate_l, D + d_l - d0);
      const bool end_lower = (mag_l != 0) & (end_l < end_x);
      const int64_t end_best = pick(end_lower, end_l, end_x);
      const bool better = end_best < best_cost;
      best_cost = pick(better, end_best, best_cost);
      best_rate = pick(better, pick(end_lower, end_rate_l, end_rate_x), best_rate);
      best_end = pick(better, pos + 1, best_end);
      best_end_value = pick(better, pick(end_lower, with_sign(mag_l), v), best_end_value);
      best_end_dq = pick(better, pick(end_lower, dq_l, dq_x), best_end_dq);
      e_plain = e_x;
      plain_D += d_x - d0;
      // The plain token costs what x does here unless the contexts parted.
      int64_t plain_tok = pick(pos == plain_last, end_rate_x - R, rate_x);
      if (plain_ctx != ctx) plain_tok = env.cost(pos, plain_ctx, mag, pos == plain_last);
      plain_R += plain_tok;
      // The undo slot is written either way and kept only when lowered.
      undo_pos[undo_count] = (int16_t)idx;
      undo_q[undo_count] = v;
      undo_dq[undo_count] = dq_x;
      undo_count += lower;
      changed |= lower;
      qcoeff[idx] = pick(lower, with_sign(mag_l), v);
      dqcoeff[idx] = pick(lower, dq_l, dq_x);
      R += pick(lower, rate_l, rate_x);
      D += pick(lower, d_l, d_x) - d0;
      e_kept = pick(lower, e_l, e_x);
    }
    cache[idx] = (uint8_t)e_kept;
    plain_cache[idx] = (uint8_t)e_plain;
    ctx = (others + reps * e_kept + 1) >> 1;
    // Equal to ctx until a lowered value changes an energy class.
    const int p0 = plain_cache[nn[0]], p1 = plain_cache[nn[1]];
    plain_ctx = (pick(n0, 0, p0) + pick(n1, 0, p1) + reps * e_plain + 1) >> 1;
  }
  // best_cost is exactly the cost of the result: its last value is the
  // one that won for ending there, the ones before are the greedy choices.
  // Without a lowered value the walk's prefix is the plain one, so ending
  // at the last position with x was a candidate costing exactly the plain
  // values: best_cost cannot exceed it and needs no comparison.
  const int64_t plain_cost = changed ? env.rd(plain_R, plain_D) : best_cost;
  if (best_cost > plain_cost) {
    for (int k = 0; k < undo_count; ++k) {
      qcoeff[undo_pos[k]] = undo_q[k];
      dqcoeff[undo_pos[k]] = undo_dq[k];
    }
    if (rate_out) *rate_out = (int)plain_R;
    return eob;
  }
  if (rate_out) *rate_out = (int)best_rate;
  if (best_end > 0) {
    const int idx = scan[best_end - 1];
    qcoeff[idx] = best_end_value;
    dqcoeff[idx] = best_end_dq;
  }
  for (int k = best_end; k < eob; ++k) {
    qcoeff[scan[k]] = 0;
    dqcoeff[scan[k]] = 0;
  }
  return best_end;
}

namespace {

// The block's values as the decoder dequantizes them, and the end of block
// without the trailing zeros the trellis may have left.
int dequantize_as_decoder(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                          const scan_order& scan, int eob, int32_t* out) {
  const codec_common* cm = x.xd.cm;
  const int q = x.bq[plane_type].qindex;
  const int16_t* dq = plane_type ? cm->uv_dequant[q] : cm->y_dequant[q];
  const uint16_t* iqm = kind_uses_matrix(kind) ? cm->seg_iqm[x.segment_id & 7][plane_type][size] : nullptr;
  dequantize_for_decoder(x.qcoeff, eob, scan, size, dq, iqm, cm->hdr.bit_depth, out);
  while (eob > 0 && x.qcoeff[scan.scan[eob - 1]] == 0) --eob;
  return eob;
}

}  // namespace

int reconstruct_tx_block(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                         const scan_order& scan, int eob, uint8_t* dst, int dst_stride) {
  const codec_common* cm = x.xd.cm;
  int32_t* dqd = x.scratch->dq_decoder;
  eob = dequantize_as_decoder(x, plane_type, size, kind, scan, eob, dqd);
  if (eob > 0) {
    tx_block_params tp{};
    tp.kind = kind;
    tp.size = size;
    tp.lossless = x.lossless;
    tp.bit_depth = (uint8_t)cm->hdr.bit_depth;
    tp.is_16bit = fb_is_hbd(*x.rec);
    tp.eob = (uint16_t)eob;
    inverse_transform_add(dqd, dst, dst_stride, tp);
  }
  return eob;
}

// ---------------------------------------------------------------- evaluation

namespace {

trellis_params trellis_params_of(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                                 const scan_order& scan, int ctx0, int ref_type = 0) {
  const codec_common* cm = x.xd.cm;
  const int q = x.bq[plane_type].qindex;
  const int16_t* dq = plane_type ? cm->uv_dequant[q] : cm->y_dequant[q];
  trellis_params p;
  p.size = size;
  p.plane_type = plane_type;
  p.ref_type = ref_type;
  p.scan = &scan;
  p.ctx0 = ctx0;
  p.bit_depth = cm->hdr.bit_depth;
  p.dc_step = dq[0];
  p.ac_step = dq[1];
  p.iqm = kind_uses_matrix(kind) ? cm->seg_iqm[x.segment_id & 7][plane_type][size] : nullptr;
  p.rd_multiplier = x.rd_multiplier;
  coef_block_params b{size, plane_type, ref_type, &scan, ctx0, p.bit_depth};
  p.costs = &coef_costs_of(*x.cc, b);
  return p;
}

// The trellis over a quantized block (not for lossless blocks, whose values
// must stay exact); its rate when `rate` is given, else left as it was.
int optimize_block(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                   const scan_order& scan, int ctx0, int ref_type, int eob, int* rate = nullptr) {
  if (eob <= 0 || x.lossless) return eob;
  const trellis_params tp = trellis_params_of(x, plane_type, size, kind, scan, ctx0, ref_type);
  return optimize_coefficients(tp, x.coeff, x.qcoeff, x.dqcoeff, eob, rate);
}

// Early exit on the quantization error alone: the block cannot fit the budget.
bool quant_error_exceeds(const block_state& x, int n, int bd_shift, transform_size size, int64_t budget,
                         tx_tally* t) {
  int64_t ssz;
  const int64_t err = search_dsp.block_error(x.coeff, x.dqcoeff, n, &ssz, bd_shift);
  if (tx_domain_scale(err, size) * 128 + t->rd < budget) return false;
  t->exited = 1;
  return true;
}

void add_to_tally(const block_state& x, int rate, int64_t dist, int64_t sse, int eob, int64_t budget, tx_tally* t) {
  t->rate += rate;
  t->dist += dist;
  t->sse += sse;
  if (eob > 0) t->skip = 0;
  t->rd += std::min(rd_total(rate, dist, x.rd_multiplier), sse * 128);
  if (t->rd > budget) t->exited = 1;
}

}  // namespace

bool predict_intra_tx(const block_state& x, int plane, uint8_t* dst, int dst_stride, const tx_block_pos& pos,
                transform_size size, const intra_choice& pred) {
  const codec_common* cm = x.xd.cm;
  const frame_header& h = cm->hdr;
  const intra_plane_ref ref{fb_plane(*x.rec, plane), fb_stride(*x.rec, plane), plane ? h.ss_x : 0,
                            plane ? h.ss_y : 0, h.bit_depth, fb_is_hbd(*x.rec)};
  intra_tx_block tx{};
  tx.cell_row = x.xd.cell_row;
  tx.cell_col = x.xd.cell_col;
  tx.shape = x.xd.shape;
  tx.tx_size = size;
  tx.tx_x = pos.col * 4;
  tx.tx_y = pos.row * 4;
  tx.mode = pred.mode;
  tx.angle_delta = pred.angle_delta;
  tx.palette = pred.palette;
  return form_intra_prediction(x.tile, ref, tx, dst, dst_stride);
}

int64_t distortion_8x8(const compressor* cpi, const block_state& x, const uint8_t* src, int src_stride,
                       const uint8_t* dst, int dst_stride, int bw, int bh, int visible_w, int visible_h, int qindex) {
  const bool hbd = fb_is_hbd(*x.src);
  uint16_t* s16 = x.scratch->src16;
  uint16_t* r16 = x.scratch->rec16;
  for (int r = 0; r < bh; ++r)
    for (int c = 0; c < bw; ++c) {
      const int sv = hbd ? samples16(src)[r * src_stride + c] : src[r * src_stride + c];
      const int dv = hbd ? samples16(dst)[r * dst_stride + c] : dst[r * dst_stride + c];
      s16[r * bw + c] = (uint16_t)sv;
      r16[r * bw + c] = (uint16_t)(r < visible_h && c < visible_w ? dv : sv);
    }
  return metric_distortion(s16, bw, r16, bw, bw, bh, cpi->common.hdr.bit_depth, x.tuning, qindex);
}

void rate_tx_block(const compressor* cpi, block_state* x, plane_block* pb, const tx_block_pos& pos,
                   transform_size size, transform_kind kind, const intra_choice& pred, int64_t budget,
                   tx_tally* t) {
  const codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  const bool hbd = fb_is_hbd(*x->rec);
  const int pt = pb->plane ? 1 : 0;
  const int tw = tsize_width[size], th = tsize_height[size];
  const int x0 = pos.col * 4, y0 = pos.row * 4;
  uint8_t* dst = pb->dst + (ptrdiff_t)y0 * pb->dst_stride + x0;
  const uint8_t* src = pb->src + (ptrdiff_t)y0 * pb->src_stride + x0;
  const int vis_w = std::clamp(pb->crop_w - x0, 0, tw), vis_h = std::clamp(pb->crop_h - y0, 0, th);
  const int bd_shift = hbd ? 2 * (h.bit_depth - 8) : 0;
  search_scratch* s = x->scratch;

  predict_intra_tx(*x, pb->plane, dst, pb->dst_stride, pos, size, pred);
  const int64_t pixel_sse = (int64_t)(plane_sse(src, pb->src_stride, dst, pb->dst_stride, vis_w, vis_h, hbd) >> bd_shift);
  // With dist-8x8, 8x8 luma transform blocks are measured by the tuning metric.
  const bool metric_block = x->dist_8x8 && pt == 0 && size == tsize_8x8;
  const int64_t metric_sse =
      metric_block ? distortion_8x8(cpi, *x, src, pb->src_stride, dst, pb->dst_stride, 8, 8, vis_w, vis_h, x->qindex)
                   : 0;
  form_residual(th, tw, x->residual, tw, src, pb->src_stride, dst, pb->dst_stride, hbd);
  const scan_order& scan = get_scan(false, size, kind);
  int eob = transform_quantize(*x, pt, size, kind, scan, TQ_FAST);
  const int n = tsize_coeffs[size];

  // Early exit on the quantization error alone (not for the luma blocks
  // below 8x8 of the dist-8x8 path, whose cost is only known per 8x8).
  const bool deferred = x->dist_8x8 && pt == 0 && (size == tsize_4x4 || size == tsize_4x8 || size == tsize_8x4) &&
                        shape_width[x->xd.shape] >= 8 && shape_height[x->xd.shape] >= 8;
  if (!deferred && quant_error_exceeds(*x, n, bd_shift, size, budget, t)) return;

  uint8_t* above = pb->above_ctx + pos.col;
  uint8_t* left = pb->left_ctx + pos.row;
  const int ctx0 = first_token_context(above, left, size);
  const coef_block_params b{size, pt, 0, &scan, ctx0, h.bit_depth};
  const coef_costs& costs = coef_costs_of(*x->cc, b);
  int rate = -1;
  eob = optimize_block(*x, pt, size, kind, scan, ctx0, 0, eob, &rate);
  eob = reconstruct_tx_block(*x, pt, size, kind, scan, eob, dst, pb->dst_stride);

  int64_t dist, sse;
  if (metric_block) {
    sse = metric_sse * 16;
    dist = eob > 0 ? distortion_8x8(cpi, *x, src, pb->src_stride, dst, pb->dst_stride, 8, 8, vis_w, vis_h, x->qindex) * 16
                   : sse;
  } else if (x->transform_domain_dist && !x->dist_8x8) {
    int64_t ssz;
    const int64_t err = search_dsp.block_error(x->coeff, s->dq_decoder, n, &ssz, bd_shift);
    dist = tx_domain_scale(err, size);
    sse = tx_domain_scale(ssz, size);
  } else {
    sse = pixel_sse * 16;
    dist = eob > 0 ? (int64_t)(plane_sse(src, pb->src_stride, dst, pb->dst_stride, vis_w, vis_h, hbd) >> bd_shift) * 16
                   : sse;
  }

  if (rate < 0) rate = block_token_rate(costs, size, scan, ctx0, x->qcoeff, eob, h.bit_depth);
  set_coefficient_flags(above, left, size, eob > 0, pos.visible_cols, pos.visible_rows);
  add_to_tally(*x, rate, dist, sse, eob, budget, t);
}

void rate_plane_at_size(const compressor* cpi, block_state* x, plane_block* pb, transform_size size,
                        transform_kind kind, const intra_choice& pred, int64_t budget, tx_tally* t) {
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  const int n = plane_tx_blocks(pb->bw, pb->bh, size, pb->units_wide, pb->units_high, pos);
  for (int i = 0; i < n && !t->exited; ++i) rate_tx_block(cpi, x, pb, pos[i], size, kind, pred, budget, t);
}

void rate_inter_tx_block(const compressor* cpi, block_state* x, plane_block* pb, const uint8_t* pred,
                         int pred_stride, const tx_block_pos& pos, transform_size size, transform_kind kind,
                         int64_t budget, tx_tally* t) {
  const codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  const bool hbd = fb_is_hbd(*x->rec);
  const int pt = pb->plane ? 1 : 0;
  const int tw = tsize_width[size], th = tsize_height[size];
  const int x0 = pos.col * 4, y0 = pos.row * 4;
  const uint8_t* p = pred + (ptrdiff_t)y0 * pred_stride + x0;
  const uint8_t* src = pb->src + (ptrdiff_t)y0 * pb->src_stride + x0;
  const int vis_w = std::clamp(pb->crop_w - x0, 0, tw), vis_h = std::clamp(pb->crop_h - y0, 0, th);
  const int bd_shift = hbd ? 2 * (h.bit_depth - 8) : 0;
  search_scratch* s = x->scratch;

  form_residual(th, tw, x->residual, tw, src, pb->src_stride, p, pred_stride, hbd);
  const scan_order& scan = get_scan(true, size, kind);
  int eob = transform_quantize(*x, pt, size, kind, scan, TQ_FAST);
  const int n = tsize_coeffs[size];
  if (quant_error_exceeds(*x, n, bd_shift, size, budget, t)) return;
  uint8_t* above = pb->above_ctx + pos.col;
  uint8_t* left = pb->left_ctx + pos.row;
  const int ctx0 = first_token_context(above, left, size);
  const coef_block_params b{size, pt, 1, &scan, ctx0, h.bit_depth};
  const coef_costs& costs = coef_costs_of(*x->cc, b);
  int rate = -1;
  eob = optimize_block(*x, pt, size, kind, scan, ctx0, 1, eob, &rate);
  int64_t dist, sse;
  if (x->transform_domain_dist) {
    // The decoder's dequantization, then the error in the transform domain.
    eob = dequantize_as_decoder(*x, pt, size, kind, scan, eob, s->dq_decoder);
    int64_t ssz;
    const int64_t err = search_dsp.block_error(x->coeff, s->dq_decoder, n, &ssz, bd_shift);
    dist = tx_domain_scale(err, size);
    sse = tx_domain_scale(ssz, size);
  } else {
    sse = (int64_t)(plane_sse(src, pb->src_stride, p, pred_stride, vis_w, vis_h, hbd) >> bd_shift) * 16;
    // Reconstruct on a copy of the prediction (inter transforms are at most 32x32).
    uint16_t* rec16 = s->rec16;
    uint8_t* rec = hbd ? stored16(rec16) : reinterpret_cast<uint8_t*>(rec16);
    if (hbd) {
      for (int r = 0; r < th; ++r)
        std::memcpy(rec16 + r * 32, samples16(p) + (ptrdiff_t)r * pred_stride, (size_t)tw * 2);
    } else {
      for (int r = 0; r < th; ++r) std::memcpy(rec + r * 32, p + (ptrdiff_t)r * pred_stride, (size_t)tw);
    }
    eob = reconstruct_tx_block(*x, pt, size, kind, scan, eob, rec, 32);
    dist = eob > 0 ? (int64_t)(plane_sse(src, pb->src_stride, rec, 32, vis_w, vis_h, hbd) >> bd_shift) * 16 : sse;
  }
  if (rate < 0) rate = block_token_rate(costs, size, scan, ctx0, x->qcoeff, eob, h.bit_depth);
  set_coefficient_flags(above, left, size, eob > 0, pos.visible_cols, pos.visible_rows);
  add_to_tally(*x, rate, dist, sse, eob, budget, t);
}

void rate_inter_plane_at_size(const compressor* cpi, block_state* x, plane_block* pb, const uint8_t* pred,
                              int pred_stride, transform_size size, transform_kind kind, int64_t budget,
                              tx_tally* t) {
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  const int n = plane_tx_blocks(pb->bw, pb->bh, size, pb->units_wide, pb->units_high, pos);
  for (int i = 0; i < n && !t->exited; ++i)
    rate_inter_tx_block(cpi, x, pb, pred, pred_stride, pos[i], size, kind, budget, t);
}

namespace {

// Where a transform block of the block being coded lives: its place in the
// reconstruction and the source, and its token contexts.
struct coded_tx_block {
  uint8_t* dst;
  int stride;
  const uint8_t* src;
  int src_stride;
  uint8_t* above;
  uint8_t* left;
};

coded_tx_block coded_tx_block_at(const compressor* cpi, const block_state& x, const tx_block_pos& pos, int plane) {
  const frame_header& h = cpi->common.hdr;
  const block_ctx& xd = x.xd;
  const int ss_x = plane ? h.ss_x : 0, ss_y = plane ? h.ss_y : 0;
  const int unit_row = plane_unit_row(xd.cell_row, plane, ss_y);
  const int unit_col = plane_unit_col(xd.cell_col, plane, ss_x);
  coded_tx_block b;
  b.stride = xd.planes[plane].dst_stride;
  b.dst = xd.planes[plane].dst + (ptrdiff_t)pos.row * 4 * b.stride + pos.col * 4;
  b.src_stride = fb_stride(*x.src, plane);
  b.src = fb_plane(*x.src, plane) + (ptrdiff_t)(unit_row + pos.row) * 4 * b.src_stride + (unit_col + pos.col) * 4;
  b.above = xd.planes[plane].above_coef + unit_col + pos.col;
  b.left = xd.planes[plane].left_coef + ((unit_row + pos.row) & left_mask_of(ss_y));
  return b;
}

}  // namespace

int code_inter_tx_block(const compressor* cpi, block_state* x, const tx_block_pos& pos, int plane,
                        transform_size size, transform_kind kind, int32_t* values, int32_t* dequantized) {
  const coded_tx_block b = coded_tx_block_at(cpi, *x, pos, plane);
  const bool hbd = fb_is_hbd(*x->rec);
  const int pt = plane ? 1 : 0;
  const int tw = tsize_width[size], th = tsize_height[size];
  uint8_t* dst = b.dst;
  const int stride = b.stride;

  form_residual(th, tw, x->residual, tw, b.src, b.src_stride, dst, stride, hbd);
  const scan_order& scan = get_scan(true, size, kind);
  int eob = transform_quantize(*x, pt, size, kind, scan, TQ_FAST);
  eob = optimize_block(*x, pt, size, kind, scan, first_token_context(b.above, b.left, size), 1, eob);
  eob = dequantize_as_decoder(*x, pt, size, kind, scan, eob, dequantized);
  set_coefficient_flags(b.above, b.left, size, eob > 0, pos.visible_cols, pos.visible_rows);
  for (int k = 0; k < eob; ++k) values[k] = x->qcoeff[scan.scan[k]];
  return eob;
}

int code_intra_tx_block(const compressor* cpi, block_state* x, const tx_block_pos& pos, int plane,
                        transform_size size, transform_kind kind, const intra_choice& pred, bool optimize,
                        int32_t* values) {
  const coded_tx_block b = coded_tx_block_at(cpi, *x, pos, plane);
  const bool hbd = fb_is_hbd(*x->rec);
  const int pt = plane ? 1 : 0;
  const int tw = tsize_width[size], th = tsize_height[size];
  uint8_t* dst = b.dst;
  const int stride = b.stride;

  predict_intra_tx(*x, plane, dst, stride, pos, size, pred);
  form_residual(th, tw, x->residual, tw, b.src, b.src_stride, dst, stride, hbd);
  const scan_order& scan = get_scan(false, size, kind);
  int eob = transform_quantize(*x, pt, size, kind, scan, optimize ? TQ_FAST : TQ_ZERO_BIN);
  if (optimize) eob = optimize_block(*x, pt, size, kind, scan, first_token_context(b.above, b.left, size), 0, eob);
  eob = reconstruct_tx_block(*x, pt, size, kind, scan, eob, dst, stride);
  set_coefficient_flags(b.above, b.left, size, eob > 0, pos.visible_cols, pos.visible_rows);
  for (int k = 0; k < eob; ++k) values[k] = x->qcoeff[scan.scan[k]];
  return eob;
}

}  // namespace zeb
