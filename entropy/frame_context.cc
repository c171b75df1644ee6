/*
 * Carries the entropy state of a frame from the saved slots through coding and back.
 * setup_frame_context resets slots when the header calls for it, copies the chosen one into cm->fc
 * and clears the counts; the compressed header then updates 8-bit probabilities in that copy.
 * finish_frame_context adapts those from the symbol counts, averages the tiles' CDFs and saves the
 * result in the same slot. alloc_frame_contexts has to succeed before any of this.
 */
#include "entropy/frame_context.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/fault.h"
#include "common/codec_common.h"
#include "entropy/prob_adapt.h"
#include "entropy/prob_update.h"
#include "entropy/coder.h"
#include "entropy/range_coder.h"

namespace zeb {

namespace {

// Tree shapes of the 8-bit tree forms (scripts/gen_default_probs.py derives
// their defaults with the same shapes). Node i has children (t[2i], t[2i+1]);
// a negative child is the leaf -child - 1, a positive one a node index.
const int8_t partition_tree_shape[6] = {-1, 1, -2, 2, -3, -4};
const int8_t balanced8_tree_shape[14] = {1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6, -7, -8};
// In a chain, node i splits off leaf i and the last node holds the final two leaves, so n leaves
// take n - 1 nodes.
const int8_t chain3_tree_shape[4] = {-1, 1, -2, -3};
const int8_t chain4_tree_shape[6] = {-1, 1, -2, 2, -3, -4};
const int8_t chain11_tree_shape[20] = {-1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -6, 6, -7, 7, -8, 8, -9, 9, -10, -11};

// Sums the counts of the leaves below a child, in 64 bits because several 32-bit counters together
// may exceed 32 bits.
uint64_t subtree_count(const int8_t* tree, int child, const uint32_t* leaf_counts) {
  if (child < 0) return leaf_counts[-child - 1];
  return subtree_count(tree, tree[2 * child], leaf_counts) + subtree_count(tree, tree[2 * child + 1], leaf_counts);
}

// Clamps instead of wrapping, since a wrapped sum would make a very frequent branch look rare.
uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// Adapts every node of a tree form from the counts of its leaves.
void adapt_tree(uint8_t* probs, const uint8_t* pre, const int8_t* tree, int nodes, const uint32_t* leaf_counts) {
  // Each node is a binary choice, so its two counts are the leaf totals on its two sides. For the
  // partition shape and leaf counts 10, 4, 3, 1 the nodes get 10 against 8, 4 against 4 and 3
  // against 1.
  for (int i = 0; i < nodes; ++i) {
    const uint64_t left = subtree_count(tree, tree[2 * i], leaf_counts);
    const uint64_t right = subtree_count(tree, tree[2 * i + 1], leaf_counts);
    probs[i] = adapt_prob(probs[i], pre[i], sat32(left), sat32(right));
  }
}

// n probabilities with their count pairs.
void adapt_list(uint8_t* probs, const uint8_t* pre, const uint32_t (*counts)[2], int n) {
  for (int i = 0; i < n; ++i) probs[i] = adapt_prob(probs[i], pre[i], counts[i][0], counts[i][1]);
}

template <int N>
void adapt_array(uint8_t (&probs)[N], const uint8_t (&pre)[N], const uint32_t (&counts)[N][2]) {
  adapt_list(probs, pre, counts, N);
}

template <int A, int B>
void adapt_array2(uint8_t (&probs)[A][B], const uint8_t (&pre)[A][B], const uint32_t (&counts)[A][B][2]) {
  for (int a = 0; a < A; ++a) adapt_list(probs[a], pre[a], counts[a], B);
}

// ---- tile averaging ----

// Averages one CDF of n symbols over the tiles into dst; the counter at
// entry n is cleared.
void average_cdf(uint16_t* dst, const frame_context* fc, const frame_context* const* tiles, int tile_count, int n) {
  // fc is only the base for finding the field: its byte offset within frame_context is applied to
  // every tile's context. dst must therefore point into *fc, not at a copy of the CDF elsewhere.
  const ptrdiff_t offset = reinterpret_cast<const uint8_t*>(dst) - reinterpret_cast<const uint8_t*>(fc);
  for (int i = 0; i < n; ++i) {
    uint32_t sum = 0;
    for (int t = 0; t < tile_count; ++t) {
      const uint16_t* src = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(tiles[t]) + offset);
      // The averaging works on the complement 32768 - entry, and the truncating division then
      // rounds the stored entry up: entries 100 and 101 give (32668 + 32667) / 2 = 32667, stored
      // as 101. Entries must not exceed 32768, or the unsigned subtraction wraps. The 32-bit sum
      // holds up to 131071 tiles.
      sum += 32768u - src[i];
    }
    dst[i] = static_cast<uint16_t>(32768u - sum / uint32_t(tile_count));
  }
  // A wrong n would clear a real entry here, or average the counter as if it were a probability.
  dst[n] = 0;
}

// Treats each element of the array's first dimension as one CDF and steps by the full element
// size, so n may be smaller than the storage allows. An array with two context dimensions has to
// be passed one outer index at a time.
template <class Array>
void average_all(Array& cdfs, const frame_context* fc, const frame_context* const* tiles, int tile_count, int n) {
  uint16_t* first = reinterpret_cast<uint16_t*>(&cdfs);
  const int slot = int(sizeof(cdfs[0]) / sizeof(uint16_t));
  const int count = int(sizeof(cdfs) / sizeof(cdfs[0]));
  static_assert(sizeof(cdfs[0]) % sizeof(uint16_t) == 0);
  (void)slot;
  for (int i = 0; i < count; ++i) average_cdf(first + i * slot, fc, tiles, tile_count, n);
}

}  // namespace

// Recomputes the 8-bit probabilities in fc from their current value, which includes this frame's
// header updates, the value in pre_fc and the counts. Groups skipped by the conditions on h keep
// their current value.
void adapt_probs(frame_context* fc, const frame_context* pre_fc, const frame_counts* counts, const frame_header& h) {
  const frame_context& pre = *pre_fc;
  const frame_counts& c = *counts;
  if (h.tx_mode == policy_select) adapt_array(fc->tx_split, pre.tx_split, c.tx_split);
  adapt_array(fc->skip, pre.skip, c.skip);
  adapt_tree(fc->seg_tree, pre.seg_tree, balanced8_tree_shape, MAX_SEGMENTS - 1, c.seg_id);
  if (h.seg.temporal_update) adapt_array(fc->seg_pred, pre.seg_pred, c.seg_pred);
  for (int i = 0; i < PARTITION_CONTEXTS; ++i)
    adapt_tree(fc->partition_tree[i], pre.partition_tree[i], partition_tree_shape, SPLIT_KINDS - 1, c.partition[i]);
  // Intra frames stop here, which leaves the inter probabilities in fc as they were.
  if (frame_is_intra(h)) return;

  adapt_array(fc->newmv, pre.newmv, c.newmv);
  adapt_array(fc->globalmv, pre.globalmv, c.globalmv);
  adapt_array(fc->nearmv, pre.nearmv, c.nearmv);
  adapt_array(fc->drl, pre.drl, c.drl);
  for (int i = 0; i < COMPOUND_MODE_CONTEXTS; ++i)
    adapt_tree(fc->compound_mode_tree[i], pre.compound_mode_tree[i], balanced8_tree_shape, COMPOUND_MODES - 1,
               c.compound_mode[i]);
  adapt_array(fc->interintra, pre.interintra, c.interintra);
  for (int i = 0; i < INTERINTRA_GROUPS; ++i)
    adapt_tree(fc->interintra_mode_tree[i], pre.interintra_mode_tree[i], chain4_tree_shape, INTERINTRA_MODES - 1,
               c.interintra_mode[i]);
  adapt_array(fc->wedge_interintra, pre.wedge_interintra, c.wedge_interintra);
  for (int i = 0; i < SHAPE_COUNT; ++i)
    adapt_tree(fc->motion_mode_tree[i], pre.motion_mode_tree[i], chain3_tree_shape, MOTION_MODES - 1,
               c.motion_mode[i]);
  adapt_array(fc->obmc, pre.obmc, c.obmc);
  adapt_array(fc->intra_inter, pre.intra_inter, c.intra_inter);
  adapt_array(fc->comp_inter, pre.comp_inter, c.comp_inter);
  adapt_array(fc->comp_dir, pre.comp_dir, c.comp_dir);
  adapt_array2(fc->uni_comp_ref, pre.uni_comp_ref, c.uni_comp_ref);
  adapt_array2(fc->comp_fwd_ref, pre.comp_fwd_ref, c.comp_fwd_ref);
  adapt_array2(fc->comp_bwd_ref, pre.comp_bwd_ref, c.comp_bwd_ref);
  adapt_array2(fc->single_ref, pre.single_ref, c.single_ref);

  // Motion vector probabilities sit in two places: tree forms in mv_tree and single binary ones in
  // mv[m].comps. Both take their counts from context m and component k of c.mv, so the indices
  // have to match.
  for (int m = 0; m < MV_CONTEXTS; ++m) {
    mv_context_trees& t = fc->mv_tree[m];
    const mv_context_trees& tp = pre.mv_tree[m];
    const mv_context_counts& mc = c.mv[m];
    adapt_tree(t.joints, tp.joints, chain4_tree_shape, MV_JOINTS - 1, mc.joints);
    for (int k = 0; k < 2; ++k) {
      mv_component_probs& p = fc->mv[m].comps[k];
      const mv_component_probs& pp = pre.mv[m].comps[k];
      const mv_component_counts& cc = mc.comps[k];
      p.sign = adapt_prob(p.sign, pp.sign, cc.sign[0], cc.sign[1]);
      adapt_tree(t.classes[k], tp.classes[k], chain11_tree_shape, MV_CLASSES - 1, cc.classes);
      p.class0 = adapt_prob(p.class0, pp.class0, cc.class0[0], cc.class0[1]);
      adapt_list(p.bits, pp.bits, cc.bits, MV_OFFSET_BITS);
      for (int i = 0; i < 2; ++i)
        adapt_tree(t.class0_fp[k][i], tp.class0_fp[k][i], chain4_tree_shape, MV_FRACTIONS - 1, cc.class0_fp[i]);
      adapt_tree(t.fp[k], tp.fp[k], chain4_tree_shape, MV_FRACTIONS - 1, cc.fp);
      if (h.eighth_pel_mv) {
        p.class0_hp = adapt_prob(p.class0_hp, pp.class0_hp, cc.class0_hp[0], cc.class0_hp[1]);
        p.hp = adapt_prob(p.hp, pp.hp, cc.hp[0], cc.hp[1]);
      }
    }
  }
}

// Merges the tiles' CDFs into fc field by field, because the symbol count differs between fields.
// The 8-bit probabilities stay untouched, so adapt_probs may run before or after. With inter_cdfs
// false the inter CDFs keep their values and counters.
void average_tile_cdfs(frame_context* fc, const frame_context* const* tiles, int tile_count, bool inter_cdfs) {
  // Also keeps average_cdf from dividing by zero.
  if (tile_count <= 0) return;
  average_all(fc->partition, fc, tiles, tile_count, SPLIT_KINDS);
  for (int s = 0; s < COEF_SIZE_CLASSES; ++s)
    for (int p = 0; p < PLANE_TYPES; ++p)
      for (int r = 0; r < REF_TYPES; ++r)
        for (int b = 0; b < COEF_BAND_COUNT; ++b)
          for (int x = 0; x < COEF_CONTEXTS; ++x) {
            // Band 0 has one more symbol, for the empty block; the other bands use the shorter
            // alphabet and so have their counter one entry earlier.
            average_cdf(fc->coef_head[s][p][r][b][x], fc, tiles, tile_count, b == 0 ? HEAD_TOKENS_FIRST : HEAD_TOKENS);
            average_cdf(fc->coef_tail[s][p][r][b][x], fc, tiles, tile_count, TAIL_TOKENS);
          }
  average_all(fc->palette_y_size, fc, tiles, tile_count, PALETTE_SIZES);
  average_all(fc->palette_uv_size, fc, tiles, tile_count, PALETTE_SIZES);
  for (int n = 0; n < PALETTE_SIZES; ++n)
    for (int x = 0; x < PALETTE_COLOR_CONTEXTS; ++x) {
      average_cdf(fc->palette_y_color[n][x], fc, tiles, tile_count, n + 2);
      average_cdf(fc->palette_uv_color[n][x], fc, tiles, tile_count, n + 2);
    }
  average_cdf(fc->seg_id, fc, tiles, tile_count, MAX_SEGMENTS);
  average_all(fc->y_mode, fc, tiles, tile_count, INTRA_MODES);
  average_all(fc->uv_mode, fc, tiles, tile_count, INTRA_MODES);
  // kf_y_mode has two context dimensions; passed whole, each outer row would count as one CDF and
  // only its first would be averaged.
  for (int a = 0; a < INTRA_MODES; ++a) average_all(fc->kf_y_mode[a], fc, tiles, tile_count, INTRA_MODES);
  // Two contexts share each alphabet size: contexts 0 and 1 have 2 symbols, 2 and 3 have 3, and so
  // on.
  for (int i = 0; i < TX_SIZE_CONTEXTS; ++i) average_cdf(fc->tx_size[i], fc, tiles, tile_count, i / 2 + 2);
  average_cdf(fc->delta_q, fc, tiles, tile_count, DELTA_SYMBOLS);
  average_cdf(fc->delta_lf, fc, tiles, tile_count, DELTA_SYMBOLS);
  // Maps a storage slot to its index in tx_set_size. Slot 0 holds set 1, so using the slot number
  // itself would pick the wrong CDF length.
  static const int intra_slot_set[INTRA_TX_SET_SLOTS] = {1, 2, 3};
  for (int s = 0; s < INTRA_TX_SET_SLOTS; ++s)
    for (int z = 0; z < TX_TYPE_SIZES; ++z)
      for (int m = 0; m < INTRA_MODES; ++m)
        average_cdf(fc->intra_tx_type[s][z][m], fc, tiles, tile_count, tx_set_size[intra_slot_set[s]]);
  if (!inter_cdfs) return;

  // Set 3 has no inter slot, so slot 2 is set 4 and slot 3 is set 5. dump_counts repeats both maps
  // and must change with them.
  static const int inter_slot_set[INTER_TX_SET_SLOTS] = {1, 2, 4, 5};
  for (int s = 0; s < INTER_TX_SET_SLOTS; ++s)
    for (int z = 0; z < TX_TYPE_SIZES; ++z)
      average_cdf(fc->inter_tx_type[s][z], fc, tiles, tile_count, tx_set_size[inter_slot_set[s]]);
  average_all(fc->compound_mode, fc, tiles, tile_count, COMPOUND_MODES);
  average_all(fc->compound_type, fc, tiles, tile_count, COMPOUND_TYPES);
  average_all(fc->interintra_mode, fc, tiles, tile_count, INTERINTRA_MODES);
  average_all(fc->interp_filter, fc, tiles, tile_count, INTERP_FILTERS);
  for (int m = 0; m < MV_CONTEXTS; ++m) {
    average_cdf(fc->mv[m].joints, fc, tiles, tile_count, MV_JOINTS);
    for (int k = 0; k < 2; ++k) {
      mv_component_probs& p = fc->mv[m].comps[k];
      average_cdf(p.classes, fc, tiles, tile_count, MV_CLASSES);
      average_cdf(p.class0_fp[0], fc, tiles, tile_count, MV_FRACTIONS);
      average_cdf(p.class0_fp[1], fc, tiles, tile_count, MV_FRACTIONS);
      average_cdf(p.fp, fc, tiles, tile_count, MV_FRACTIONS);
    }
  }
}

// Adds the struct as one flat run of counters, so a new field is merged without a change here as
// long as it is made of uint32_t. The assert checks the size alone, not the field types.
void add_counts(frame_counts* dst, const frame_counts& src) {
  static_assert(sizeof(frame_counts) % sizeof(uint32_t) == 0);
  uint32_t* d = reinterpret_cast<uint32_t*>(dst);
  const uint32_t* s = reinterpret_cast<const uint32_t*>(&src);
  for (size_t i = 0; i < sizeof(frame_counts) / sizeof(uint32_t); ++i) d[i] += s[i];
}

// ---- compressed header ----

namespace {

// Calls fn(probability, its counts) for every 8-bit probability the
// compressed header of this frame may update, in coding order.
template <class Fn>
void for_each_header_prob(frame_context* fc, const frame_counts* counts, const frame_header& h, Fn&& fn) {
  static const uint32_t no_counts[2] = {0, 0};
  // A reader has no counts. The calls below test counts before indexing into it and pass null
  // instead; this turns the null into a pair of zeros, so fn can rely on two readable entries.
  const auto cnt = [&](const uint32_t* pair) { return counts ? pair : no_counts; };
  // prob_update is told only the probability, not its place in the list, so reader and writer stay
  // in step only if both walk the same list. The conditions may therefore depend on the header and
  // fixed tables, but not on the counts.
  if (h.tx_mode == policy_select)
    for (int i = 0; i < TX_SPLIT_CONTEXTS; ++i) fn(&fc->tx_split[i], cnt(counts ? counts->tx_split[i] : nullptr));
  for (int i = 0; i < SKIP_CONTEXTS; ++i) fn(&fc->skip[i], cnt(counts ? counts->skip[i] : nullptr));
  if (frame_is_intra(h)) return;

  for (int i = 0; i < NEWMV_CONTEXTS; ++i) fn(&fc->newmv[i], cnt(counts ? counts->newmv[i] : nullptr));
  for (int i = 0; i < GLOBALMV_CONTEXTS; ++i) fn(&fc->globalmv[i], cnt(counts ? counts->globalmv[i] : nullptr));
  for (int i = 0; i < NEARMV_CONTEXTS; ++i) fn(&fc->nearmv[i], cnt(counts ? counts->nearmv[i] : nullptr));
  for (int i = 0; i < DRL_CONTEXTS; ++i) fn(&fc->drl[i], cnt(counts ? counts->drl[i] : nullptr));
  if (h.ref_mode != REF_COMPOUND && h.interintra_enabled) {
    // Size groups holding a size from 8x8 to 64x32, then those sizes with wedges.
    for (int g = 0; g < INTERINTRA_GROUPS; ++g) {
      bool has = false;
      for (int s = shape_8x8; s <= shape_64x32; ++s) has |= shape_size_group[s] == g;
      if (has) fn(&fc->interintra[g], cnt(counts ? counts->interintra[g] : nullptr));
    }
    for (int s = shape_8x8; s <= shape_64x32; ++s)
      if (shape_has_wedges(static_cast<block_shape>(s)))
        fn(&fc->wedge_interintra[s], cnt(counts ? counts->wedge_interintra[s] : nullptr));
  }
  for (int i = 0; i < INTRA_INTER_CONTEXTS; ++i) fn(&fc->intra_inter[i], cnt(counts ? counts->intra_inter[i] : nullptr));
  // REF_SELECT passes this test and the two after it, so such a frame lists the choice itself and
  // both kinds of reference; REF_SINGLE and REF_COMPOUND list just their own kind.
  if (h.ref_mode == REF_SELECT)
    for (int i = 0; i < COMP_INTER_CONTEXTS; ++i) fn(&fc->comp_inter[i], cnt(counts ? counts->comp_inter[i] : nullptr));
  if (h.ref_mode != REF_COMPOUND)
    for (int i = 0; i < REF_CONTEXTS; ++i)
      for (int k = 0; k < 6; ++k) fn(&fc->single_ref[i][k], cnt(counts ? counts->single_ref[i][k] : nullptr));
  if (h.ref_mode != REF_SINGLE) {
    for (int i = 0; i < REF_CONTEXTS; ++i) fn(&fc->comp_dir[i], cnt(counts ? counts->comp_dir[i] : nullptr));
    for (int i = 0; i < UNI_COMP_REF_CONTEXTS; ++i)
      for (int k = 0; k < 3; ++k) fn(&fc->uni_comp_ref[i][k], cnt(counts ? counts->uni_comp_ref[i][k] : nullptr));
    for (int i = 0; i < REF_CONTEXTS; ++i) {
      for (int k = 0; k < 3; ++k) fn(&fc->comp_fwd_ref[i][k], cnt(counts ? counts->comp_fwd_ref[i][k] : nullptr));
      for (int k = 0; k < 2; ++k) fn(&fc->comp_bwd_ref[i][k], cnt(counts ? counts->comp_bwd_ref[i][k] : nullptr));
    }
  }
  if (h.eighth_pel_mv)
    for (int m = 0; m < MV_CONTEXTS; ++m)
      for (int k = 0; k < 2; ++k) {
        mv_component_probs& p = fc->mv[m].comps[k];
        fn(&p.class0_hp, cnt(counts ? counts->mv[m].comps[k].class0_hp : nullptr));
        fn(&p.hp, cnt(counts ? counts->mv[m].comps[k].hp : nullptr));
      }
}

// The compressed header: every probability of the frame's groups in their
// order; a writer codes the values the counts justify.
template <class C>
void prob_updates(C& c, frame_context* fc, const frame_counts* counts, const frame_header& h, int group_count) {
  // One template serves both directions. A writer lets choose_prob_update pick the new value from
  // the current one and the counts; a reader skips that choice and passes the current value.
  for_each_header_prob(fc, counts, h, [&](uint8_t* p, const uint32_t* n) {
    prob_update(c, p, C::reading ? *p : choose_prob_update(*p, n, group_count));
  });
}

}  // namespace

void read_prob_updates(symbol_reader* r, frame_context* fc, const frame_header& h) {
  symbol_read_coder c(r, nullptr);
  // The null counts and the group count of 1 have no effect here, because only the writer's choice
  // uses them.
  prob_updates(c, fc, nullptr, h, 1);
}

void write_prob_updates(symbol_writer* w, frame_context* fc, const frame_counts* counts, const frame_header& h,
                        int group_count) {
  symbol_write_coder c(w);
  prob_updates(c, fc, counts, h, group_count);
}

// ---- life cycle ----

void reset_frame_contexts(codec_common* cm) {
  frame_header& h = cm->hdr;
  if (!frame_is_intra(h) && !h.error_resilient) return;
  load_default_context(cm->fc.get());
  // Either all slots take the defaults, or only the header's slot does (context_reset 1), or none
  // does. The first case applies whenever is_inter is unset or the frame is error resilient,
  // whatever context_reset says.
  if (!h.is_inter || h.error_resilient || h.context_reset == 2) {
    for (int i = 0; i < FRAME_CONTEXTS; ++i) cm->frame_contexts[i] = *cm->fc;
  } else if (h.context_reset == 1) {
    cm->frame_contexts[h.context_slot & (FRAME_CONTEXTS - 1)] = *cm->fc;
  }
  // Has to come after the slot number was used above. With context_reset 1 and slot 3, slot 3
  // receives the defaults, but slot 0 is then loaded for the frame and saved to at its end.
  h.context_slot = 0;
}

bool load_frame_context(codec_common* cm) {
  // The mask keeps the header's slot number inside the table; it reaches all slots only if
  // FRAME_CONTEXTS is a power of two.
  const frame_context& stored = cm->frame_contexts[cm->hdr.context_slot & (FRAME_CONTEXTS - 1)];
  *cm->fc = stored;
  std::memset(cm->counts.get(), 0, sizeof(frame_counts));
  // Slots start out zeroed, so one that was not written since allocation yields false. The copy
  // into cm->fc has been made by then all the same.
  return stored.initialized != 0;
}

// Resetting comes first because it fills slots and may change context_slot, and the load depends
// on both. A slot that was never filled gives -1, with a fault raised first where cm->err is set.
int setup_frame_context(codec_common* cm) {
  reset_frame_contexts(cm);
  if (load_frame_context(cm)) return 0;
  if (cm->err) raise_fault(cm->err, STATUS_FRAME_CORRUPT, "Uninitialized entropy context.");
  return -1;
}

void finish_frame_context(codec_common* cm, const frame_context* const* tiles, int tile_count,
                          const frame_counts* counts) {
  const frame_header& h = cm->hdr;
  // A reference into the table: until the save at the end it still holds the state from before the
  // frame, which adapt_probs needs as its base.
  frame_context& stored = cm->frame_contexts[h.context_slot & (FRAME_CONTEXTS - 1)];
  // With no_backward_update set, tiles and counts are ignored, and what is saved is the loaded
  // state plus the header's updates.
  if (!h.no_backward_update) {
    adapt_probs(cm->fc.get(), &stored, counts ? counts : cm->counts.get(), h);
    average_tile_cdfs(cm->fc.get(), tiles, tile_count, !frame_is_intra(h));
  }
  // An error resilient frame leaves the slots at the defaults that reset_frame_contexts put there.
  if (!h.error_resilient) stored = *cm->fc;
}

// Allocates just what is absent, so it can be called again after a partial failure. The parts that
// succeeded stay owned by cm until free_frame_contexts.
bool alloc_frame_contexts(codec_common* cm) {
  if (!cm->fc) cm->fc.reset(static_cast<frame_context*>(block_alloc_zeroed(1, sizeof(frame_context))));
  if (!cm->frame_contexts) {
    cm->frame_contexts = block_array<frame_context>(FRAME_CONTEXTS);
    // A stored context that was never loaded reads as uninitialised.
    if (cm->frame_contexts) std::memset(cm->frame_contexts.get(), 0, sizeof(frame_context) * FRAME_CONTEXTS);
  }
  if (!cm->counts) cm->counts.reset(static_cast<frame_counts*>(block_alloc_zeroed(1, sizeof(frame_counts))));
  return cm->fc && cm->frame_contexts && cm->counts;
}

void free_frame_contexts(codec_common* cm) {
  cm->fc.reset();
  cm->frame_contexts.reset();
  cm->counts.reset();
}

// ---- statistics ----

namespace {

void dump_line(FILE* f, const char* group, int index, const uint32_t* counts, int n) {
  std::fprintf(f, "%s %d", group, index);
  for (int i = 0; i < n; ++i) std::fprintf(f, " %u", counts[i]);
  std::fputc('\n', f);
}

// Every group of n-symbol counters stored back to back.
template <class Array>
void dump_all(FILE* f, const char* group, const Array& a, int n) {
  // Reads the array as one flat run cut into rows of n; the printed index is the row number over
  // all outer dimensions. The last dimension must be exactly n, since with longer rows the cuts
  // would drift into the neighbouring row.
  const uint32_t* first = reinterpret_cast<const uint32_t*>(&a);
  const int count = int(sizeof(a) / sizeof(uint32_t)) / n;
  for (int i = 0; i < count; ++i) dump_line(f, group, i, first + i * n, n);
}

}  // namespace

void dump_counts(const frame_counts& c, FILE* f) {
  dump_all(f, "partition", c.partition, SPLIT_KINDS);
  // Head tokens are counted by their meaning u (0..5); bands after the first
  // code u - 1 with 5 symbols.
  {
    const uint32_t* head = &c.coef_head[0][0][0][0][0][0];
    const uint32_t* tail = &c.coef_tail[0][0][0][0][0][0];
    const int contexts = COEF_SIZE_CLASSES * PLANE_TYPES * REF_TYPES * COEF_BAND_COUNT * COEF_CONTEXTS;
    for (int i = 0; i < contexts; ++i) {
      // i runs through contexts fastest, then bands: the first COEF_CONTEXTS values are band 0,
      // the next are band 1, and after COEF_BAND_COUNT bands the cycle restarts for the next
      // reference type.
      const int band = (i / COEF_CONTEXTS) % COEF_BAND_COUNT;
      const uint32_t* h = head + i * HEAD_TOKENS_FIRST;
      if (band == 0)
        dump_line(f, "coef_head", i, h, HEAD_TOKENS_FIRST);
      else
        dump_line(f, "coef_head", i, h + 1, HEAD_TOKENS);
      dump_line(f, "coef_tail", i, tail + i * TAIL_TOKENS, TAIL_TOKENS);
    }
  }
  dump_all(f, "newmv", c.newmv, 2);
  dump_all(f, "globalmv", c.globalmv, 2);
  dump_all(f, "nearmv", c.nearmv, 2);
  dump_all(f, "drl", c.drl, 2);
  dump_all(f, "compound_mode", c.compound_mode, COMPOUND_MODES);
  dump_all(f, "compound_type", c.compound_type, COMPOUND_TYPES);
  dump_all(f, "interintra_mode", c.interintra_mode, INTERINTRA_MODES);
  dump_all(f, "interintra", c.interintra, 2);
  dump_all(f, "wedge_interintra", c.wedge_interintra, 2);
  dump_all(f, "motion_mode", c.motion_mode, MOTION_MODES);
  dump_all(f, "obmc", c.obmc, 2);
  dump_all(f, "intra_inter", c.intra_inter, 2);
  dump_all(f, "comp_inter", c.comp_inter, 2);
  dump_all(f, "comp_dir", c.comp_dir, 2);
  dump_all(f, "uni_comp_ref", c.uni_comp_ref, 2);
  dump_all(f, "comp_fwd_ref", c.comp_fwd_ref, 2);
  dump_all(f, "comp_bwd_ref", c.comp_bwd_ref, 2);
  dump_all(f, "single_ref", c.single_ref, 2);
  dump_all(f, "palette_y_size", c.palette_y_size, PALETTE_SIZES);
  dump_all(f, "palette_uv_size", c.palette_uv_size, PALETTE_SIZES);
  // Only the first n + 2 counters of a row are in use, so the printed length varies and dump_all
  // would not fit.
  for (int n = 0; n < PALETTE_SIZES; ++n)
    for (int x = 0; x < PALETTE_COLOR_CONTEXTS; ++x) {
      dump_line(f, "palette_y_color", n * PALETTE_COLOR_CONTEXTS + x, c.palette_y_color[n][x], n + 2);
      dump_line(f, "palette_uv_color", n * PALETTE_COLOR_CONTEXTS + x, c.palette_uv_color[n][x], n + 2);
    }
  dump_line(f, "seg_id", 0, c.seg_id, MAX_SEGMENTS);
  dump_all(f, "seg_pred", c.seg_pred, 2);
  dump_all(f, "y_mode", c.y_mode, INTRA_MODES);
  dump_all(f, "uv_mode", c.uv_mode, INTRA_MODES);
  dump_all(f, "interp_filter", c.interp_filter, INTERP_FILTERS);
  dump_all(f, "kf_y_mode", c.kf_y_mode, INTRA_MODES);
  for (int i = 0; i < TX_SIZE_CONTEXTS; ++i) dump_line(f, "tx_size", i, c.tx_size[i], i / 2 + 2);
  dump_line(f, "delta_q", 0, c.delta_q, DELTA_SYMBOLS);
  dump_line(f, "delta_lf", 0, c.delta_lf, DELTA_SYMBOLS);
  dump_all(f, "tx_split", c.tx_split, 2);
  dump_all(f, "skip", c.skip, 2);
  static const int intra_slot_set[INTRA_TX_SET_SLOTS] = {1, 2, 3};
  static const int inter_slot_set[INTER_TX_SET_SLOTS] = {1, 2, 4, 5};
  // The index numbers the contexts in storage order, as dump_all would; the loops are spelled out
  // because the symbol count changes with s.
  for (int s = 0; s < INTRA_TX_SET_SLOTS; ++s)
    for (int z = 0; z < TX_TYPE_SIZES; ++z)
      for (int m = 0; m < INTRA_MODES; ++m)
        dump_line(f, "intra_tx_type", (s * TX_TYPE_SIZES + z) * INTRA_MODES + m, c.intra_tx_type[s][z][m],
                  tx_set_size[intra_slot_set[s]]);
  for (int s = 0; s < INTER_TX_SET_SLOTS; ++s)
    for (int z = 0; z < TX_TYPE_SIZES; ++z)
      dump_line(f, "inter_tx_type", s * TX_TYPE_SIZES + z, c.inter_tx_type[s][z], tx_set_size[inter_slot_set[s]]);
  for (int m = 0; m < MV_CONTEXTS; ++m) {
    const mv_context_counts& mc = c.mv[m];
    dump_line(f, "mv_joints", m, mc.joints, MV_JOINTS);
    for (int k = 0; k < 2; ++k) {
      const mv_component_counts& cc = mc.comps[k];
      // Numbers the components across contexts: context 1, component 0 is i = 2, and its two
      // class0_fp lines below get the indices 4 and 5.
      const int i = m * 2 + k;
      dump_line(f, "mv_sign", i, cc.sign, 2);
      dump_line(f, "mv_classes", i, cc.classes, MV_CLASSES);
      dump_line(f, "mv_class0", i, cc.class0, 2);
      for (int b = 0; b < MV_OFFSET_BITS; ++b) dump_line(f, "mv_bits", i * MV_OFFSET_BITS + b, cc.bits[b], 2);
      for (int b = 0; b < 2; ++b) dump_line(f, "mv_class0_fp", i * 2 + b, cc.class0_fp[b], MV_FRACTIONS);
      dump_line(f, "mv_fp", i, cc.fp, MV_FRACTIONS);
      dump_line(f, "mv_class0_hp", i, cc.class0_hp, 2);
      dump_line(f, "mv_hp", i, cc.hp, 2);
    }
  }
}

}  // namespace zeb
