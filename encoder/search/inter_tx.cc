/*
 * Picks the transform sizes and type of an inter block's luma residual, then costs chroma at the
 * size and type that follow. Luma either tries the allowed types at one uniform size, or searches
 * a whole-or-split tree with the DCT and prices the other types over the tree it found. Costs
 * gather in tallies whose running rd is charged against the caller's budget. The luma decision
 * leaves its result in x->mbmi, which the chroma costing reads, so luma has to run first. Each
 * trial works on its own plane_block copy, so the trials start from the same entropy contexts.
 */
#include "encoder/search/inter_tx.h"

#include <algorithm>
#include <cstring>

#include "common/inter/inter_block.h"
#include "common/transform/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/search/search_data.h"
#include "entropy/block_syntax.h"

namespace zeb {

namespace {


// Sizes are kept per 4x4 cell: a 16x8 transform writes 4 columns by 2 rows. Cells beyond the
// superblock grid are dropped.
void fill_sizes(block_info* bi, int r, int c, transform_size size) {
  const int th = tsize_height[size] >> 2, tw = tsize_width[size] >> 2;
  for (int i = 0; i < th && r + i < SB_CELLS; ++i)
    for (int j = 0; j < tw && c + j < SB_CELLS; ++j) bi->inter_tx_sizes[r + i][c + j] = (uint8_t)size;
}

// The sum stays skippable only while each added part is, and a single exited part marks the whole
// sum as exited.
void add_tally(tx_tally* into, const tx_tally& t) {
  into->rate += t.rate;
  into->dist += t.dist;
  into->sse += t.sse;
  into->rd += t.rd;
  into->skip &= t.skip;
  into->exited |= t.exited;
}

// The tree of one block at one transform type: every transform of the
// block's largest size in raster order, each compared whole and split.
struct tree_search {
  const compressor* cpi;
  block_state* x;
  plane_block* pb;
  const inter_prediction& pred;
  transform_kind kind;
  transform_size top;
  int m;  // the block's largest square size, at least 8x8
  // Block extent inside the frame, in 4x4 cells; transforms starting beyond it are not coded.
  int vis_w, vis_h;
  // Transform widths (heights) over the block's columns (rows), as the
  // split-flag contexts read them.
  uint8_t above[SB_CELLS], left[SB_CELLS];
  // Smallest transform in the tree chosen so far; the type symbol and its allowed set depend on
  // it. It stays tsize_invalid until a transform is accepted.
  transform_size smallest = tsize_invalid;

  int split_context(int r, int c, transform_size size) const {
    return tx_split_context(size, top, m, above[c], left[r]);
  }

  // What evaluating a transform changes and a rejected choice must undo: the entropy contexts and
  // the size contexts. The size map in mbmi is not saved, because finish rewrites the full area
  // when the whole transform wins.
  struct saved {
    uint8_t above_ctx[16], left_ctx[16], above[SB_CELLS], left[SB_CELLS];
  };
  void save(saved* s) const {
    std::memcpy(s->above_ctx, pb->above_ctx, 16);
    std::memcpy(s->left_ctx, pb->left_ctx, 16);
    std::memcpy(s->above, above, SB_CELLS);
    std::memcpy(s->left, left, SB_CELLS);
  }
  void restore(const saved& s) {
    std::memcpy(pb->above_ctx, s.above_ctx, 16);
    std::memcpy(pb->left_ctx, s.left_ctx, 16);
    std::memcpy(above, s.above, SB_CELLS);
    std::memcpy(left, s.left, SB_CELLS);
  }

  // Commits a transform left whole. The context arrays take widths and heights in samples, not
  // cells, and later split flags of this tree read them.
  void finish(int r, int c, transform_size size) {
    fill_sizes(&x->mbmi, r, c, size);
    const int tw = tsize_width[size] >> 2, th = tsize_height[size] >> 2;
    for (int j = 0; j < tw && c + j < SB_CELLS; ++j) above[c + j] = (uint8_t)tsize_width[size];
    for (int i = 0; i < th && r + i < SB_CELLS; ++i) left[r + i] = (uint8_t)tsize_height[size];
  }

  // The transform at (r, c) of `size`, whole or split, within budget;
  // *flags gets the split-flag rate of the choice (part of the tally's).
  tx_tally node(int r, int c, transform_size size, int depth, int64_t budget, int64_t* flags) {
    tx_tally whole;
    *flags = 0;
    // A transform wholly outside the frame costs nothing and codes no split flag.
    if (r >= vis_h || c >= vis_w) return whole;
    const mode_costs& mc = *x->mc;
    const transform_size sub = tx_split_size(size);
    // The flag is coded wherever depth and size permit a split. A type filtered at the sub size
    // only stops the split from being tried, so the "not split" flag is still paid for.
    const bool flag = depth < TX_TREE_MAX_DEPTH && sub != tsize_invalid;
    const bool can_split = flag && !tx_kind_filtered(cpi, *x, x->xd.shape, kind, sub);
    const int ctx = flag ? split_context(r, c, size) : 0;
    saved before;
    save(&before);
    const tx_block_pos pos{r, c, size, std::min(tsize_width[size] >> 2, vis_w - c),
                           std::min(tsize_height[size] >> 2, vis_h - r)};
    const int64_t whole_flags = flag ? mc.tx_split[ctx][0] : 0;
    // The flag enters rate and rd before the residual is costed, so it already counts against the
    // budget.
    whole.rate += whole_flags;
    whole.rd += rd_total(whole_flags, 0, x->rd_multiplier);
    if (!tx_kind_filtered(cpi, *x, x->xd.shape, kind, size))
      rate_inter_tx_block(cpi, x, pb, pred.plane[0], pred.stride, pos, size, kind, budget, &whole);
    else
      whole.exited = 1;
    if (!can_split) {
      if (!whole.exited) {
        finish(r, c, size);
        note_size(size);
      }
      *flags = whole_flags;
      return whole;
    }
    // Two snapshots are needed: the split must start from the contexts before the whole transform,
    // and a losing split must give way to those the whole one left.
    saved after_whole;
    save(&after_whole);
    const transform_size smallest_before = smallest;
    restore(before);
    tx_tally split;
    int64_t split_flags = mc.tx_split[ctx][1];
    split.rate += split_flags;
    split.rd += rd_total(split_flags, 0, x->rd_multiplier);
    // The split has to beat the whole transform, not just the budget. With budget 1000 and a whole
    // cost of 800 the limit is 800; a split flag costing 20 leaves 780 for the first child.
    const int64_t limit = whole.exited ? budget : std::min(budget, whole.rd);
    const int tw = tsize_width[size] >> 2, th = tsize_height[size] >> 2;
    const int sw = tsize_width[sub] >> 2, sh = tsize_height[sub] >> 2;
    for (int i = 0; i < th && !split.exited; i += sh)
      for (int j = 0; j < tw && !split.exited; j += sw) {
        // The break leaves only the inner loop; setting exited ends the outer one and rules the
        // split out.
        if (split.rd >= limit) {
          split.exited = 1;
          break;
        }
        int64_t f;
        add_tally(&split, node(r + i, c + j, sub, depth + 1, limit - split.rd, &f));
        // Flags of deeper levels are summed separately as well as inside the tally, so the caller
        // can later take them out of the rate.
        split_flags += f;
      }
    // A tie goes to the whole transform. When the split wins, the contexts and the size map are
    // already as its children left them.
    if (!split.exited && split.rd < limit) {
      *flags = split_flags;
      return split;
    }
    // Whole wins (or both ran out of budget).
    restore(after_whole);
    // The rejected children may have lowered the smallest size, so it goes back too.
    smallest = smallest_before;
    if (!whole.exited) {
      finish(r, c, size);
      note_size(size);
    }
    *flags = whole_flags;
    return whole;
  }

  void note_size(transform_size size) {
    if (smallest == tsize_invalid || tsize_coeffs[size] < tsize_coeffs[smallest]) smallest = size;
  }

  tx_tally run(int64_t budget, int64_t* flags) {
    const codec_common* cm = x->xd.cm;
    const block_ctx& xd = x->xd;
    const int bw = xd.w_cells, bh = xd.h_cells;
    const int r0 = xd.cell_row & (SB_CELLS - 1);
    // Columns past the context array count as size 0. The left array is indexed by the row within
    // the superblock, hence r0.
    for (int j = 0; j < bw; ++j) above[j] = xd.cell_col + j < cm->above_capacity ? xd.above_txfm[xd.cell_col + j] : 0;
    for (int i = 0; i < bh; ++i) left[i] = xd.left_txfm[r0 + i];
    tx_tally t;
    *flags = 0;
    const int tw = tsize_width[top] >> 2, th = tsize_height[top] >> 2;
    for (int i = 0; i < bh && !t.exited; i += th)
      for (int j = 0; j < bw && !t.exited; j += tw) {
        int64_t f;
        // Each tree gets what the earlier ones left of the budget.
        add_tally(&t, node(i, j, top, 0, budget - t.rd, &f));
        *flags += f;
      }
    return t;
  }
};

}  // namespace

// Works on a copy with skip cleared, so the symbol is priced as for a coded block whatever mbmi
// holds at the moment.
int inter_tx_type_rate(const compressor* cpi, const block_state& x, transform_size smallest, transform_kind kind) {
  const frame_header& h = cpi->common.hdr;
  block_info probe = x.mbmi;
  probe.skip = 0;
  if (!tx_kind_coded(h, probe, true, smallest)) return 0;
  const int set = tx_set_of(smallest, true, h.small_tx_set);
  const int slot = inter_tx_set_slot(set);
  return slot < 0 ? 0 : x.mc->inter_tx_type[slot][tsize_square_of_min[smallest]][kind];
}

namespace {

tx_choice finish_choice(const tx_tally& t, transform_size size, transform_kind kind, int64_t tokens_and_type,
                        int64_t flags, int rd_multiplier) {
  tx_choice r;
  r.t = t;
  r.size = size;
  r.kind = kind;
  r.token_rate = tokens_and_type;
  r.size_rate = flags;
  // Computed afresh from the totals, since t.rd does not contain the type symbol. An exited tally
  // gets INT64_MAX and so cannot win a comparison.
  r.rd = t.exited ? INT64_MAX : rd_total(tokens_and_type + flags, t.dist, rd_multiplier);
  return r;
}

}  // namespace

transform_size inter_uniform_tx_size(const compressor* cpi, const block_state& x, block_shape shape) {
  return x.lossless ? tsize_4x4 : uniform_tx_size(shape, cpi->common.hdr.tx_mode);
}

bool inter_tree_allowed(const compressor* cpi, const block_state& x, block_shape shape) {
  // The probe is made a coded inter block, so the answer does not depend on the reference or skip
  // flag left in mbmi.
  block_info probe = x.mbmi;
  probe.shape = shape;
  probe.ref[0] = ref_last;
  probe.skip = 0;
  probe.segment_id = (uint8_t)x.segment_id;
  return uses_tx_tree(cpi->common.hdr, probe);
}

tx_choice inter_luma_tx_decision(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                                 const inter_prediction& pred) {
  block_info& bi = x->mbmi;
  plane_block pb;
  setup_plane_block(*x, 0, &pb);
  const bool default_only = x->default_inter_kind_only != 0;

  if (!inter_tree_allowed(cpi, *x, shape)) {
    // One size over the block, every allowed type.
    const transform_size size = inter_uniform_tx_size(cpi, *x, shape);
    bi.tx_size = size;
    std::memset(bi.inter_tx_sizes, size, sizeof bi.inter_tx_sizes);
    tx_choice best;
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      // With only the default type wanted, the loop ends after its first entry; this relies on
      // vdct_hdct being the first kind.
      if (default_only && kind != vdct_hdct) break;
      if (tx_kind_filtered(cpi, *x, shape, kind, size)) continue;
      bi.tx_kind = kind;
      // A fresh copy per type, because costing a plane updates the entropy contexts.
      plane_block p = pb;
      tx_tally t;
      const int64_t limit = std::min(budget, best.rd);
      rate_inter_plane_at_size(cpi, x, &p, pred.plane[0], pred.stride, size, kind, limit, &t);
      const int tr = inter_tx_type_rate(cpi, *x, size, kind);
      const tx_choice c = finish_choice(t, size, kind, t.rate + tr, 0, x->rd_multiplier);
      if (c.rd < best.rd) best = c;
    }
    bi.tx_kind = best.kind;
    bi.min_tx_square = tsize_square_of_min[size];
    return best;
  }

  // The tree at the DCT, then the other types of the set of its smallest
  // transform over the same tree.
  const transform_size top = static_cast<transform_size>(max_rect_tsize[shape]);
  bi.tx_size = top;
  bi.tx_kind = vdct_hdct;
  std::memset(bi.inter_tx_sizes, top, sizeof bi.inter_tx_sizes);
  plane_block tree_pb = pb;
  tree_search ts{cpi, x, &tree_pb, pred, vdct_hdct, top, std::max<int>(max_square_tsize[shape], tsize_8x8), 0, 0,
                 {}, {}, tsize_invalid};
  ts.vis_w = std::min<int>(x->xd.w_cells, x->xd.cm->cell_cols - x->xd.cell_col);
  ts.vis_h = std::min<int>(x->xd.h_cells, x->xd.cm->cell_rows - x->xd.cell_row);
  int64_t flags;
  tx_tally t = ts.run(budget, &flags);
  // Over budget: this returns before min_tx_square is set, so mbmi holds no finished decision.
  if (t.exited) return tx_choice{};
  const transform_size smallest = ts.smallest == tsize_invalid ? top : ts.smallest;
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  // Lists the chosen transforms from the size map the search left in bi, so the other types are
  // costed without searching again.
  const int n = tx_tree_blocks(bi, ts.vis_w, ts.vis_h, pos);
  t.rate -= flags;  // the tokens alone
  tx_choice best = finish_choice(t, top, vdct_hdct, t.rate + inter_tx_type_rate(cpi, *x, smallest, vdct_hdct), flags,
                                 x->rd_multiplier);
  if (!default_only) {
    for (int k = 1; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      if (tx_kind_filtered(cpi, *x, shape, kind, smallest)) continue;
      bool usable = true;
      // One type serves the whole block, so it must be allowed at every size in the tree, not only
      // the smallest.
      for (int i = 0; i < n && usable; ++i) usable = !tx_kind_filtered(cpi, *x, shape, kind, pos[i].size);
      if (!usable) continue;
      bi.tx_kind = kind;
      plane_block p = pb;
      tx_tally tk;
      const int64_t limit = std::min(budget, best.rd);
      for (int i = 0; i < n && !tk.exited; ++i)
        rate_inter_tx_block(cpi, x, &p, pred.plane[0], pred.stride, pos[i], pos[i].size, kind, limit, &tk);
      const tx_choice c = finish_choice(tk, top, kind, tk.rate + inter_tx_type_rate(cpi, *x, smallest, kind), flags,
                                        x->rd_multiplier);
      if (c.rd < best.rd) best = c;
    }
  }
  bi.tx_kind = best.kind;
  bi.min_tx_square = tsize_square_of_min[smallest];
  return best;
}

tx_choice inter_chroma_rd(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                          const inter_prediction& pred) {
  const frame_header& h = cpi->common.hdr;
  const block_info& bi = x->mbmi;
  tx_choice r;
  r.size = uv_transform_size(shape, static_cast<transform_size>(bi.tx_size), h.ss_x, h.ss_y, x->lossless);
  r.kind = uv_transform_kind(true, bi.uv_mode, static_cast<transform_kind>(bi.tx_kind), r.size, h.small_tx_set,
                             x->lossless);
  // Both planes add to one tally under one budget, so the second plane is costed on top of the
  // first.
  for (int p = 1; p <= 2 && !r.t.exited; ++p) {
    plane_block pb;
    setup_plane_block(*x, p, &pb);
    rate_inter_plane_at_size(cpi, x, &pb, pred.plane[p], pred.stride, r.size, r.kind, budget, &r.t);
  }
  if (r.t.exited) return r;
  r.token_rate = r.t.rate;
  r.rd = rd_total(r.t.rate, r.t.dist, x->rd_multiplier);
  return r;
}

}  // namespace zeb
