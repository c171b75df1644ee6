/*
 * Picks a block's transform size and type by pricing candidates and comparing their
 * rate-distortion costs. luma_tx_decision takes one of three routes: a single 4x4 DCT evaluation
 * for a lossless block, a search over sizes and types, or one fixed size with its allowed types.
 * Every route ends in rate_luma_choice, which writes the pair it is trying into x->mbmi, so the
 * block holds the last candidate tried until the winner is stored back. The chroma evaluation
 * derives its size and type from those stored luma values and so has to run after the luma
 * decision.
 */
#include "encoder/search/tx_search.h"

#include <algorithm>

#include "common/transform/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/search/search_data.h"
#include "entropy/block_syntax.h"

namespace zeb {

namespace {

// Only the 2:1 shapes get an extra rectangular try in the full search; 4:1 shapes such as 4x16
// take the default and search square sizes alone.
bool allows_rect_tx(block_shape s) {
  switch (s) {
    case shape_4x8:
    case shape_8x4:
    case shape_8x16:
    case shape_16x8:
    case shape_16x32:
    case shape_32x16:
    case shape_32x64:
    case shape_64x32: return true;
    default: return false;
  }
}

// Types can be coded for the block at all (a quantizer index of 0 in a
// segment that is not lossless leaves only the DCT).
bool kinds_codable(const frame_header& h, int segment) { return h.seg_qindex[segment & 7] > 0; }

}  // namespace

// Any single hit drops the type. The first two tests let the DCT through, so a block on a later
// candidate vector or with a zero quantizer index still has one type to try.
bool tx_kind_filtered(const compressor* cpi, const block_state& x, block_shape shape, transform_kind kind,
                      transform_size size) {
  const frame_header& h = cpi->common.hdr;
  const block_info& bi = x.mbmi;
  const bool inter = bi.ref[0] > ref_intra;
  if (inter && bi.ref_mv_index > 0 && kind != vdct_hdct) return true;
  if (!kinds_codable(h, x.segment_id) && kind != vdct_hdct) return true;
  if (!inter && x.default_intra_kind_only) {
    const bool square_small = size == tsize_4x4 || size == tsize_8x8 || size == tsize_16x16;
    // Sizes outside the three small squares, and lossless blocks, keep only the DCT here, whatever
    // the intra mode.
    const int def = square_small && !x.lossless ? (int)default_intra_kind[bi.mode] : (int)vdct_hdct;
    if (kind != def) return true;
  }
  // Matches the 8x8 floor of the size search. The lossless path calls rate_luma_choice directly,
  // so this test does not stop its 4x4.
  if (max_square_tsize[shape] == tsize_32x32 && size == tsize_4x4) return true;
  if (!tx_set_contains(tx_set_of(size, inter, h.small_tx_set), kind)) return true;
  if (inter && x.prune_kinds) {
    // prune_kinds is two masks in one: bits 0 to 3 are indexed by vkind and bits 8 to 11 by hkind.
    // A mark in either half drops the type, so 1 << 8 removes all types whose hkind is 0.
    static const uint8_t vkind[TKIND_COUNT] = {0, 1, 0, 1, 2, 0, 2, 1, 2, 3, 0, 3, 1, 3, 2, 3};
    static const uint8_t hkind[TKIND_COUNT] = {0, 0, 1, 1, 0, 2, 2, 2, 1, 3, 3, 0, 3, 1, 3, 2};
    if ((x.prune_kinds >> vkind[kind]) & 1) return true;
    if ((x.prune_kinds >> (8 + hkind[kind])) & 1) return true;
  }
  return false;
}

tx_choice rate_luma_choice(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                           transform_kind kind, transform_size size, const intra_choice& pred) {
  const frame_header& h = cpi->common.hdr;
  block_info& bi = x->mbmi;
  bi.tx_size = size;
  bi.tx_kind = kind;
  tx_choice r;
  r.size = size;
  r.kind = kind;
  plane_block pb;
  setup_plane_block(*x, 0, &pb);
  rate_plane_at_size(cpi, x, &pb, size, kind, pred, budget, &r.t);
  // An evaluation the budget stopped keeps rd at INT64_MAX and so cannot win a comparison.
  if (r.t.exited) return r;
  const mode_costs& mc = *x->mc;
  const int skip_ctx = skip_context(&x->xd);
  // A segment that implies skip codes no flag, so neither value costs anything.
  const int p0 = x->seg_skip ? 0 : mc.skip[skip_ctx][0], p1 = x->seg_skip ? 0 : mc.skip[skip_ctx][1];
  if (intra_tx_size_coded(h, shape, x->lossless)) {
    const int c = tx_size_category(shape);
    const int s = tx_size_symbol(shape, size);
    r.size_rate = s >= 0 ? mc.tx_size[2 * c + tx_size_context(&x->xd, shape)][s] : 0;
  }
  int type_rate = 0;
  // tx_kind_coded answers false for a skipped block, so the flag is cleared first to get the type
  // symbol priced.
  bi.skip = 0;
  if (tx_kind_coded(h, bi, false, size)) {
    const int set = tx_set_of(size, false, h.small_tx_set);
    type_rate = mc.intra_tx_type[intra_tx_set_slot(set)][tsize_square_of_min[size]][bi.mode][kind];
  }
  r.token_rate = r.t.rate + type_rate;
  // With nothing left to code, the cost is the skip flag and the size symbol, and the distortion
  // is the whole prediction error (sse).
  if (r.t.skip)
    r.rd = rd_total(p1 + r.size_rate, r.t.sse, x->rd_multiplier);
  else
    r.rd = rd_total(r.token_rate + p0 + r.size_rate, r.t.dist, x->rd_multiplier);
  return r;
}

transform_size fixed_tx_size(block_shape shape, int tx_mode) { return uniform_tx_size(shape, tx_mode); }

namespace {

// Every allowed type at one size; the best stays in best.
void try_kinds(const compressor* cpi, block_state* x, int64_t budget, block_shape shape, transform_size size,
               const intra_choice& pred, bool breakout, bool below_first, int64_t prev_size_best, tx_choice* best) {
  for (int k = 0; k < TKIND_COUNT; ++k) {
    const transform_kind kind = static_cast<transform_kind>(k);
    if (tx_kind_filtered(cpi, *x, shape, kind, size)) continue;
    // The limit tightens as better types are found, so later evaluations can stop earlier.
    const int64_t limit = std::min(budget, best->rd);
    tx_choice c = rate_luma_choice(cpi, x, limit, shape, kind, size, pred);
    if (c.rd < best->rd) *best = c;
    if (breakout) {
      if (c.rd == INT64_MAX) break;
      if (c.t.skip && kind != vdct_hdct && below_first) break;
      if (below_first && c.rd > prev_size_best) break;
    }
  }
}

}  // namespace

tx_choice search_tx_size_kind(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                              const intra_choice& pred) {
  const bool breakout = cpi->sf.tx_size_search_breakout != 0;
  tx_choice best;
  if (allows_rect_tx(shape) && !x->lossless)
    try_kinds(cpi, x, budget, shape, static_cast<transform_size>(max_rect_tsize[shape]), pred, false, false,
              INT64_MAX, &best);
  const int largest = max_square_tsize[shape];
  // A largest size of 32x32 tries 32, 16 and 8; one of 16x16 tries 16, 8 and 4.
  const int smallest = largest == tsize_32x32 ? tsize_8x8 : tsize_4x4;
  int64_t prev = INT64_MAX;
  for (int s = largest; s >= smallest; --s) {
    // Starts empty for each size, so a size is limited by the budget and its own best, not by the
    // best of larger sizes.
    tx_choice at_size;
    try_kinds(cpi, x, budget, shape, static_cast<transform_size>(s), pred, breakout, s < largest, prev, &at_size);
    if (at_size.rd < best.rd) best = at_size;
    // Stops descending once a size costs more than the one above it.
    if (breakout && s < largest && at_size.rd > prev) break;
    prev = at_size.rd;
  }
  return best;
}

tx_choice take_largest_tx_size(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                               const intra_choice& pred) {
  tx_choice best;
  try_kinds(cpi, x, budget, shape, fixed_tx_size(shape, cpi->common.hdr.tx_mode), pred, false, false, INT64_MAX,
            &best);
  return best;
}

tx_choice luma_tx_decision(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                           const intra_choice& pred) {
  tx_choice best;
  if (x->lossless)
    best = rate_luma_choice(cpi, x, budget, shape, vdct_hdct, tsize_4x4, pred);
  else if (cpi->common.hdr.tx_mode == policy_select && cpi->sf.tx_size_search == TX_SEARCH_FULL_RD)
    best = search_tx_size_kind(cpi, x, budget, shape, pred);
  else
    best = take_largest_tx_size(cpi, x, budget, shape, pred);
  // Puts the winner back over the last trial. If no candidate finished, this stores the default
  // 4x4 DCT and rd stays INT64_MAX.
  x->mbmi.tx_size = best.size;
  x->mbmi.tx_kind = best.kind;
  return best;
}

tx_choice chroma_tx_rd(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                       const intra_choice& u_pred, const intra_choice& v_pred) {
  const frame_header& h = cpi->common.hdr;
  const block_info& bi = x->mbmi;
  tx_choice r;
  r.size = uv_transform_size(shape, static_cast<transform_size>(bi.tx_size), h.ss_x, h.ss_y, x->lossless);
  r.kind = uv_transform_kind(false, bi.uv_mode, static_cast<transform_kind>(bi.tx_kind), r.size, h.small_tx_set,
                             x->lossless);
  // Both planes add to one tally, so the budget covers their sum and a stop in the first plane
  // skips the second.
  for (int p = 1; p <= 2 && !r.t.exited; ++p) {
    plane_block pb;
    setup_plane_block(*x, p, &pb);
    rate_plane_at_size(cpi, x, &pb, r.size, r.kind, p == 1 ? u_pred : v_pred, budget, &r.t);
  }
  if (r.t.exited) return r;
  r.token_rate = r.t.rate;
  r.rd = rd_total(r.t.rate, r.t.dist, x->rd_multiplier);
  return r;
}

}  // namespace zeb
