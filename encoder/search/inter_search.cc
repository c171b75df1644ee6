/*
 * Chooses how one block of an inter frame is predicted, by trial-coding candidates and keeping the
 * cheapest in rate and distortion. prepare_inter_frame must run first in the frame: it leaves
 * references and vector cost tables in the search context, and the per-block searches read them
 * from there. search_inter_block then builds a block_search, runs set_up and build_masks in that
 * order, and walks a candidate list; each candidate is assembled in the shared x->mbmi and the
 * winner is copied out before the next one overwrites it. The results leave through the
 * candidate_context and the returned rd_outcome. inter_record_rate reuses the same set-up to price
 * a finished block record, and decide_skip_segment_block fills in a record without any candidate
 * search.
 */
#include "encoder/search/inter_search.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/inter/global_mv.h"
#include "common/inter/inter_block.h"
#include "common/inter/motion_field.h"
#include "common/quant/quant_tables.h"
#include "common/transform/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/search/intra_search.h"
#include "encoder/search/inter_tx.h"
#include "encoder/search/rd_model.h"
#include "encoder/search/search_data.h"
#include "encoder/search/search_kernels.h"
#include "entropy/block_syntax.h"
#include "entropy/rate_tables.h"

namespace zeb {

// ---------------------------------------------------------------- frame

void prepare_inter_frame(compressor* cpi, search_context* sc) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  inter_frame_data& fd = sc->inter;
  // The flags and pointers are cleared before the intra return, so an intra frame leaves no
  // reference from an earlier frame marked as usable.
  fd.ref_flags = 0;
  for (int r = 0; r < REF_FRAMES; ++r) fd.refs[r] = nullptr;
  if (frame_is_intra(h)) return;
  // Both tables are allocated on first need and kept for later frames; their contents are refilled
  // on every call, because the costs follow the frame's own contexts.
  if (!fd.mv_tables) {
    fd.mv_tables = block_array<vector_cost_tables>(MV_CONTEXTS, 32);
    if (!fd.mv_tables) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->td.search->mv_tables");
  }
  if (!fd.syntax_mv_costs) {
    fd.syntax_mv_costs.reset(static_cast<mv_cost_table*>(block_alloc_aligned(32, sizeof(mv_cost_table))));
    if (!fd.syntax_mv_costs) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->td.search->mv_costs");
  }
  const bool hp = h.eighth_pel_mv != 0;
  // The single syntax table is a work area: it is filled for one vector context, converted into
  // mv_tables[c], and overwritten for the next. Only the converted tables are read by the block
  // search.
  for (int c = 0; c < MV_CONTEXTS; ++c) {
    fill_mv_cost_table(fd.syntax_mv_costs.get(), *cm->fc, c, hp);
    fill_vector_cost_tables(&fd.mv_tables[c], *fd.syntax_mv_costs);
  }
  // A reference the block search predicts from: named by the frame level,
  // held in its slot at the coded size with borders the prediction may read.
  const uint8_t allowed = reference_mask(cpi);
  for (int r = ref_last; r < REF_FRAMES; ++r) {
    // A negative or out-of-range slot, or a slot without a buffer, leaves refs[r] null and its
    // flag clear, so the block search passes the reference over.
    const int slot = h.ref_slot[r];
    const int buffer = slot >= 0 && slot < REF_SLOTS ? cm->slots[slot].buffer : -1;
    if (buffer < 0 || !cm->pool) continue;
    const frame_buffer* fb = &cm->pool->frames[buffer].buf;
    // The reference must match the coded frame in size and sample depth. The motion search
    // addresses it with the block's own coordinates and compares its samples directly, so a scaled
    // reference is left out here.
    if (fb->luma_crop_w != h.width || fb->luma_crop_h != h.height || fb_is_hbd(*fb) != fb_is_hbd(*cpi->src))
      continue;
    // The pointer is set for each buffer that fits, even one the mask forbids; only ref_flags says
    // whether the search may use it. Bit r - 1 stands for reference r, the same mapping as in
    // ref_enabled.
    fd.refs[r] = fb;
    if (allowed & (1u << (r - 1))) fd.ref_flags |= (uint8_t)(1u << (r - 1));
    // The search sites are laid out for the luma pitch of this buffer, so they have to be rebuilt
    // whenever the slot may hold another buffer.
    build_search_sites(&fd.sites[r], fb->luma_pitch, true);
  }
  fd.frame_step = step_from_size(std::max(h.width, h.height));
  fd.alt_ref_source = cpi->rc.is_overlay != 0;
  fd.shown = h.is_shown != 0;
  fd.intra_penalty = intra_rate_penalty(h.quant.base_q, h.quant.dc_y_delta, h.bit_depth);
  fd.prev_field = previous_motion_field(cm);
  fd.ms = motion_search_settings_of(cpi->sf, cpi->oxcf.speed);
  fd.ms.unit_test = cpi->oxcf.motion_vector_unit_test;
}

// The context borrows the reference pointers and the convolution buffer and owns nothing. Null
// entries are copied too, so a caller has to check that a reference is usable before predicting
// from it.
inter_pred_ctx inter_prediction_context(const inter_frame_data& fd, const block_state& x, int32_t* conv_buf) {
  inter_pred_ctx c;
  c.dsp = &inter_dsp;
  for (int r = 0; r < REF_FRAMES; ++r) c.refs[r] = fd.refs[r];
  c.bit_depth = x.xd.cm->hdr.bit_depth;
  c.conv_buf = conv_buf;
  return c;
}

// ---------------------------------------------------------------- rates

int inter_mode_rate(const mode_costs& mc, int mode, int ctx) {
  // A compound mode is one symbol. A single mode is a chain of flags: new or not, then global or
  // not, then nearest or near, and the rate adds up the flags passed on the way. Near, for
  // example, costs newmv[..][1] + globalmv[..][1] + nearmv[..][1].
  if (is_compound_mode(mode)) return mc.compound_mode[std::clamp(ctx, 0, COMPOUND_MODE_CONTEXTS - 1)][mode - comp_nearest_nearest];
  const int new_ctx = ctx & MODE_CTX_NEW_MASK;
  if (mode == inter_new) return mc.newmv[new_ctx][0];
  int r = mc.newmv[new_ctx][1];
  // In this context the chain stops after the first flag, so global is the one mode left besides
  // new. INT_MAX marks nearest and near as not codable, and callers test for it before adding
  // anything to it.
  if (ctx & MODE_CTX_ALL_GLOBAL) return mode == inter_global ? r : INT_MAX;
  const int g = (ctx & MODE_CTX_GLOBAL) ? 1 : 0;
  if (mode == inter_global) return r + mc.globalmv[g][0];
  r += mc.globalmv[g][1];
  // The near context is a bit field of ctx; the clamp keeps a field value beyond the table on its
  // last row.
  const int near_ctx = std::min((ctx & MODE_CTX_NEAR_MASK) >> MODE_CTX_NEAR_SHIFT, NEARMV_CONTEXTS - 1);
  return r + mc.nearmv[near_ctx][mode == inter_near ? 1 : 0];
}

namespace {

constexpr int INTRA_DC_ENTRY = 7;  // the one intra_dc entry of the candidate order
// An entry is dropped when its first and its second reference are both excluded. Bits 1 and 3 are
// clear here, so this mask alone does not drop an entry whose second reference is one of those
// two.
constexpr uint32_t SECOND_REF_MASK = 0xf5;  // intra (no second), last2, golden, bwd, alt2, alt
constexpr uint32_t INTER_MODE_BITS_BUT_NEW = (1u << inter_nearest) | (1u << inter_near) | (1u << inter_global) |
                                             (1u << comp_nearest_nearest) | (1u << comp_near_near) |
                                             (1u << comp_nearest_new) | (1u << comp_new_nearest) |
                                             (1u << comp_near_new) | (1u << comp_new_near) |
                                             (1u << comp_global_global);
constexpr uint32_t ALL_INTER_MODE_BITS = 0x1FFE000u;  // modes 13..24

// The scratch buffers are declared as 16-bit for both depths. With high bit depth the pointer is
// put in the stored form that samples16 undoes; with 8 bits the same memory is used as plain
// bytes.
inline uint8_t* buffer_ptr(uint16_t* b, bool hbd) { return hbd ? stored16(b) : reinterpret_cast<uint8_t*>(b); }

// Cost of the references of a block (with the single/compound flag when
// the frame chooses per block).
int reference_rate(const mode_costs& mc, const ref_contexts& cc, const frame_header& h, block_shape shape, int r0,
                   int r1) {
  const bool compound = r1 > ref_intra;
  int rate = 0;
  // The single/compound flag exists in the stream just when the frame chooses per block and the
  // shape can be compound; otherwise the choice is implied and costs nothing.
  if (shape_allows_compound(shape) && h.ref_mode == REF_SELECT) rate += mc.comp_inter[cc.comp][compound ? 1 : 0];
  if (!compound) {
    // The lambda charges one flag and returns its value, so the nested conditions below both walk
    // the reference tree and add up its cost. Golden takes flags 0, 2 and 4 (no, yes, yes); the
    // alt reference needs just flags 0 and 1.
    const auto bit = [&](int k, bool v) {
      rate += mc.single_ref[cc.single[k]][k][v ? 1 : 0];
      return v;
    };
    if (bit(0, is_backward_ref(r0))) {
      if (!bit(1, r0 == ref_alt)) bit(5, r0 == ref_alt2);
    } else if (bit(2, r0 == ref_last3 || r0 == ref_golden)) {
      bit(4, r0 == ref_golden);
    } else {
      bit(3, r0 == ref_last2);
    }
    return rate;
  }
  // A two-sided pair has a forward first and a backward second reference. Its two halves are then
  // coded by separate trees, forward first; other pairs go to the one-sided tree further down.
  const bool two_sided = !is_backward_ref(r0) && is_backward_ref(r1);
  rate += mc.comp_dir[cc.comp_dir][two_sided ? 1 : 0];
  if (two_sided) {
    const bool g = r0 == ref_last3 || r0 == ref_golden;
    rate += mc.comp_fwd_ref[cc.fwd[0]][0][g];
    if (g)
      rate += mc.comp_fwd_ref[cc.fwd[2]][2][r0 == ref_golden];
    else
      rate += mc.comp_fwd_ref[cc.fwd[1]][1][r0 == ref_last];
    rate += mc.comp_bwd_ref[cc.bwd[0]][0][r1 == ref_alt];
    if (r1 != ref_alt) rate += mc.comp_bwd_ref[cc.bwd[1]][1][r1 == ref_alt2];
    return rate;
  }
  // One-sided pairs form a short list. A pair starting with bwd ends after one flag; otherwise the
  // second reference is told apart by up to two more, so a pair with last2 costs two flags and one
  // with golden three.
  const bool backward = r0 == ref_bwd;
  rate += mc.uni_comp_ref[cc.uni[0]][0][backward];
  if (!backward) {
    const bool far = r1 != ref_last2;
    rate += mc.uni_comp_ref[cc.uni[1]][1][far];
    if (far) rate += mc.uni_comp_ref[cc.uni[2]][2][r1 == ref_golden];
  }
  return rate;
}

// Rate of the candidate-index bits of a mode using candidate `index`.
int candidate_index_rate(const mode_costs& mc, const mv_candidate* stack, int count, int mode, int index) {
  // The index is coded in unary and stops at the first zero bit or at the end of the stack. A new
  // vector with index 1 and three candidates costs two bits: 1 at position 1, then 0 at position
  // 2. With a single candidate nothing is coded.
  int rate = 0;
  if (mode == inter_new || mode == comp_new_new) {
    for (int i = 1; i <= 2 && i < count; ++i) {
      const int bit = index > i - 1;
      rate += mc.drl[candidate_index_context(stack, count, i)][bit];
      if (!bit) break;
    }
  } else if (mode == inter_near || mode == comp_near_near || mode == comp_near_new || mode == comp_new_near) {
    // Near modes start one position later, since the first candidate is the nearest one: index 0
    // means stack entry 1. A stack of two entries therefore costs no bits here.
    for (int i = 2; i <= 3 && i < count; ++i) {
      const int bit = index > i - 2;
      rate += mc.drl[candidate_index_context(stack, count, i)][bit];
      if (!bit) break;
    }
  }
  return rate;
}

// Per reference, once per block.
struct ref_data {
  // False for a reference the frame flags exclude; set_up then leaves the rest of this record at
  // its defaults, apart from model_rd, which it fills with INT64_MAX.
  bool usable = false;
  mv nearest{}, near{}, global{};
  uint16_t mode_ctx = 0;
  int count = 0;
  // The candidates a new vector may be coded against (candidate index 0..2).
  mv cand[3]{};
  int cand_n = 0;
  // new_tried is set even when the search fails, so a failed search is not repeated by later
  // candidates; new_ok tells whether new_mv may be used.
  bool new_tried = false, new_ok = false;
  mv new_mv{};
  int new_index = 0;
  int new_rate = 0;
  // Squared error of the new vector's prediction; UINT32_MAX means that no such search has
  // succeeded, and the intra shortcut in search_inter_block tests for this value.
  uint32_t pred_error = UINT32_MAX;
  // Compound candidates are held against these values, so the single modes have to be evaluated
  // earlier in the order for the test to have any effect. The array has no initializer and relies
  // on set_up.
  int64_t model_rd[SINGLE_INTER_MODES];  // by single mode, INT64_MAX until evaluated
};

// An rd of INT64_MAX means that no result was produced. coded_skip marks an inter block whose
// residual is dropped by the skip flag; skippable also covers an intra block that has no
// coefficients.
struct cand_result {
  int64_t rd = INT64_MAX;
  int rate = 0;
  int prediction_rate = 0;  // what the rate holds before the residual and the skip flag
  int64_t dist = 0;
  bool coded_skip = false;
  bool skippable = false;
};

// A cached chroma intra decision per chroma transform size.
struct chroma_cache {
  // luma_mode remembers under which luma mode the chroma rate was measured, since the cost of the
  // chroma mode depends on it and has to be exchanged on reuse.
  bool valid = false;
  int luma_mode = 0;
  intra_rd r;
  int uv_mode = 0, angle = 0;
};

// The object lives for one block. The constructor binds references and pointers only; set_up has
// to run before any evaluation, as members such as is, mk and bw have no value until then. The
// candidate being tried is kept outside it, in x->mbmi.
struct block_search {
  compressor* cpi;
  search_thread* th;
  block_state* x;
  const inter_frame_data& fd;
  const codec_common& cm;
  const frame_header& h;
  const mode_costs& mc;
  block_shape shape;
  int row, col, bw, bh;
  bool hbd;
  inter_scratch* is;
  // Motion search blocks made by set_up_me point at this member, so they may not outlive the
  // block_search.
  match_kernels mk;
  inter_pred_ctx pctx;
  const uint8_t* src_y = nullptr;
  int src_stride = 0;
  ref_contexts cc{};
  int intra_inter_ctx = 0;
  int skip_cost[2] = {};
  bool compound_ok = false;
  ref_data refs[REF_FRAMES];
  // The whole array is handed to the new-vector search, so the state found for one reference is
  // visible while another is searched.
  reference_search_state mss[REF_FRAMES];
  // Bit masks over the first [0] and second [1] reference. A candidate is dropped when both of its
  // bits are set, so setting a bit in just one mask has no effect by itself.
  uint32_t ref_excl[2] = {};
  uint32_t mode_excl[REF_FRAMES] = {};
  int64_t source_var = -1;  // per sample, computed on demand
  chroma_cache chroma[TSIZE_COUNT];
  // Best so far.
  int64_t best_rd = INT64_MAX;
  cand_result best{};
  block_info best_bi{};
  int best_entry = -1;
  int best_intra_mode = intra_dc;
  int64_t best_intra_rd = INT64_MAX;
  // Zero means that no inter candidate has been the best yet. A later intra winner does not reset
  // it.
  int last_inter_best_ref = 0;
  // Reference-mode classes: best cost without the flag of single and
  // compound candidates, and with it.
  int64_t best_policy_rd[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
  int64_t filter_best[3] = {INT64_MAX, INT64_MAX, INT64_MAX};  // best cost per uniform filter
  int64_t filter_best_any = INT64_MAX;

  // The mode costs are bound by reference here, so x->mc must already point at the tables of the
  // current position.
  block_search(compressor* c, search_thread* t, block_shape s)
      : cpi(c), th(t), x(t->x), fd(search_context_of_thread(t)->inter), cm(c->common), h(c->common.hdr),
        mc(*t->x->mc), shape(s) {}

  static const search_context* search_context_of_thread(search_thread* t) {
    return t->cpi->td.search.get();
  }

  // The intra/inter flag (none when the segment's reference feature decides).
  int intra_inter_rate(int inter) const {
    return seg_feature_active(h.seg, x->segment_id, SEG_REF) ? 0 : mc.intra_inter[intra_inter_ctx][inter];
  }

  uint8_t* pred_luma(int k) { return buffer_ptr(is->luma[k], hbd); }
  uint8_t* pred_chroma(int k) { return buffer_ptr(is->chroma[k], hbd); }

  // The range test comes first so that the shift is not reached with a negative count for intra or
  // for a missing second reference.
  bool ref_enabled(int r) const { return r >= ref_last && r < REF_FRAMES && (fd.ref_flags >> (r - 1)) & 1; }

  int64_t source_variance() {
    // The value is computed on first use, since just a few of the shortcuts need it; -1 cannot be
    // a real result.
    if (source_var >= 0) return source_var;
    int64_t sum = 0, sq = 0;
    // Only samples inside the frame count. High bit depth samples are brought to the 8-bit scale,
    // so one set of thresholds serves every depth.
    const int vw = std::min(bw, cm.hdr.width - col * 4), vh = std::min(bh, cm.hdr.height - row * 4);
    for (int r = 0; r < vh; ++r)
      for (int c = 0; c < vw; ++c) {
        const int v = hbd ? samples16(src_y)[r * src_stride + c] >> (h.bit_depth - 8) : src_y[r * src_stride + c];
        sum += v;
        sq += v * v;
      }
    // Sixteen samples, half 90 and half 110, give sum 1600 and sq 161600; (161600 - 160000) / 16 =
    // 100. The lower limit of 1 keeps the division defined.
    const int64_t n = std::max(1, vw * vh);
    source_var = (sq - sum * sum / n) / n;
    return source_var;
  }

  // The block position in x->xd must be set before this call: the contexts, the source pointer and
  // the candidate lists all follow from it.
  void set_up() {
    block_ctx& xd = x->xd;
    row = xd.cell_row;
    col = xd.cell_col;
    bw = shape_width[shape];
    bh = shape_height[shape];
    hbd = fb_is_hbd(*x->src);
    is = x->inter;
    mk = match_kernels_for(shape, hbd, h.bit_depth);
    pctx = inter_prediction_context(fd, *x, is->conv);
    src_stride = fb_stride(*x->src, 0);
    src_y = fb_plane(*x->src, 0) + (ptrdiff_t)row * 4 * src_stride + col * 4;
    // When the segment implies skipping, no skip flag is written, so both choices are priced at
    // zero.
    if (x->seg_skip) {
      skip_cost[0] = skip_cost[1] = 0;
    } else {
      const int sctx = skip_context(&xd);
      skip_cost[0] = mc.skip[sctx][0];
      skip_cost[1] = mc.skip[sctx][1];
    }
    compound_ok = h.ref_mode != REF_SINGLE && shape_allows_compound(shape);
    cc = reference_contexts(&xd);
    intra_inter_ctx = intra_inter_context(&xd);
    // The candidate lists belong to one position. Clearing the built mark keeps lists gathered for
    // an earlier block from being taken for this one's.
    is->mvs.built = 0;
    is->mvs.prev_field = fd.prev_field;
    is->mvs.sync = nullptr;
    const bool hp = h.eighth_pel_mv != 0;
    // The search states start from the vectors in x->pred_mv, which ensure_new updates after a
    // successful search, so one search can help the next.
    for (int r = 0; r < REF_FRAMES; ++r) {
      mss[r] = reference_search_state{};
      mss[r].predicted_vector = x->pred_mv[r];
    }
    for (int r = ref_last; r < REF_FRAMES; ++r) {
      ref_data& d = refs[r];
      d = ref_data{};
      for (int64_t& m : d.model_rd) m = INT64_MAX;
      if (!ref_enabled(r)) continue;
      d.usable = true;
      const block_mv_lists& lists = mv_lists_of(&is->mvs, &xd, r);
      d.count = lists.count[r];
      d.mode_ctx = lists.mode_context[r];
      d.global = global_motion_vector(h.global_motion[r], hp, shape, row, col);
      const mv g[2] = {d.global, mv{}};
      mv v[2];
      // One to three candidates are kept. An empty stack still gives one, filled from the global
      // vector passed in g, and a count of 5 is cut to 3.
      d.cand_n = std::max(1, std::min(d.count, 3));
      // At least two rounds are run even when cand_n is 1, because nearest and near must both be
      // set; the guard on d.cand keeps the extra round out of the new-vector candidates.
      for (int k = 0; k < std::max(d.cand_n, 2); ++k) {
        candidate_vectors(lists, r, k, hp, &xd, g, v);
        if (k < d.cand_n) d.cand[k] = v[0];
        if (k == 0) d.nearest = v[0];
        if (k == 1) d.near = v[0];
      }
      // The predicted-vector SAD: the best of the candidates.
      me_block m;
      set_up_me(r, &m);
      // This fills mss[r]: the best candidate index is where ensure_new starts, and the SAD is
      // what build_masks compares between references. It therefore has to be done for each usable
      // reference before either of them runs.
      predicted_vector_sad(&m, mk, d.cand, d.cand_n, &mss[r]);
    }
  }

  void set_up_me(int r, me_block* m) {
    // The reference pointer is dereferenced without a test, so r must be an enabled reference. The
    // source and reference pointers address the same block position, which makes a zero vector the
    // unshifted block.
    const frame_buffer& ref = *fd.refs[r];
    m->src = src_y;
    m->src_stride = src_stride;
    m->ref_stride = ref.luma_pitch;
    m->ref = ref.plane_y + (ptrdiff_t)row * 4 * ref.luma_pitch + col * 4;
    m->shape = shape;
    m->hbd = hbd;
    m->bit_depth = h.bit_depth;
    m->high_precision = h.eighth_pel_mv != 0;
    m->alt_ref_source = fd.alt_ref_source;
    // Vectors are limited by the position of the block in the frame, so the search does not read
    // further outside the reference than these bounds allow.
    set_block_bounds(m, block_vector_bounds(row * 4, col * 4, bw, bh, cm.cell_cols, cm.cell_rows));
    // Context 0 is a starting value. ensure_new and search_against_other replace it with the
    // context of the candidate the vector is coded against.
    m->costs = &fd.mv_tables[0];
    m->sad_weight = shape == shape_4x4 ? sad_weight_4(x->qindex, h.bit_depth) : sad_weight_16(x->qindex, h.bit_depth);
    m->bit_error_weight = x->bit_error_weight;
    // The remaining fields are borrowed from this object, the frame data and the thread; the block
    // stays usable just as long as they do.
    m->kernels = &mk;
    m->sites = &fd.sites[r];
    m->settings = &fd.ms;
    m->counters = &th->me_counters;
    m->dsp = &inter_dsp;
    m->scratch = &is->me;
  }

  // The new vector of reference r, searched once per block.
  bool ensure_new(int r) {
    ref_data& d = refs[r];
    if (d.new_tried) return d.new_ok;
    // Marked as tried before the work starts, so each early return below is remembered as a
    // failure.
    d.new_tried = true;
    me_block m;
    set_up_me(r, &m);
    // The search starts from the candidate with the best SAD, and the vector is later coded
    // against that same candidate. new_index must thus keep this index, or the coded difference
    // would refer to another predictor.
    const int index = std::clamp(mss[r].best_candidate, 0, d.cand_n - 1);
    const int vctx = new_vector_context(is->mvs.lists.stack[r], d.count, index, 0);
    m.costs = &fd.mv_tables[vctx];
    search_start_inputs in;
    in.best_candidate = d.cand[index];
    in.frame_step = fd.frame_step;
    in.shown_frame = fd.shown;
    in.dynamic_resize = cpi->oxcf.resize_mode != 0;
    in.ref = r;
    in.states = mss;
    const new_vector_result res = search_new_vector(&m, in);
    if (!res.valid) return false;
    d.new_ok = true;
    d.new_mv = res.vector;
    d.new_index = index;
    d.new_rate = res.rate;
    d.pred_error = res.sse;
    // Publishes the vector state of this search for later set_up calls, which copy x->pred_mv into
    // their own states.
    x->pred_mv[r] = mss[r].predicted_vector;
    return true;
  }

  // Searches component k of a compound block against the prediction of
  // the other component (vector other_v, regular filters): a full-sample
  // cross refinement on the averaged SAD, then the sub-sample search on
  // the averaged variance. `ref_vec` is the vector k is coded against.
  bool search_against_other(int r_k, int r_other, mv other_v, mv ref_vec, int vctx, mv* v) {
    block_info other{};
    other.ref[0] = (int8_t)r_other;
    // The helper block is a plain single prediction: no second reference and no inter-intra part,
    // with the value-initialized filter pair 0.
    other.ref[1] = ref_none;
    other.interintra_mode = -1;
    mv_to(other_v, other.mv[0]);
    uint8_t* second = buffer_ptr(is->second, hbd);
    // The second prediction is packed with a stride equal to the block width, because the
    // averaging kernels take no stride for it. The other luma predictions use a stride of 64.
    const plane_area a{0, col * 4, row * 4, bw, bh, second, bw};
    if (!form_inter_prediction(pctx, other, a)) return false;
    me_block m;
    set_up_me(r_k, &m);
    m.costs = &fd.mv_tables[vctx];
    const full_mv centre = full_of(ref_vec);
    // Rounds the eighth-sample vector to whole samples: 13 becomes 17 >> 3 = 2 and -5 becomes -1
    // >> 3 = -1. The clamp puts the start inside the bounds before its cost is read.
    full_mv best = clamp_into(m.bounds, {(v->row + 4) >> 3, (v->col + 4) >> 3});
    const auto cost = [&](full_mv f) {
      const uint8_t* ref = m.ref + (ptrdiff_t)f.row * m.ref_stride + f.col;
      const uint32_t sad = hbd ? mk.fn.sad_avg16(samples16(m.src), m.src_stride, samples16(ref), m.ref_stride,
                                                   samples16(second))
                               : mk.fn.sad_avg(m.src, m.src_stride, ref, m.ref_stride, second);
      // SAD grows with the sample range, so it is brought back to the 8-bit scale that the vector
      // cost is weighed against; for 10 bits it is divided by 4.
      const uint32_t scaled = hbd ? sad >> (h.bit_depth - 8) : sad;
      return (int64_t)scaled + vector_cost_sad(f, centre, m.costs, m.sad_weight);
    };
    int64_t best_cost = cost(best);
    static const full_mv cross[4] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    // Each round measures the four neighbours of a fixed centre and moves to the cheapest. It ends
    // when the centre stays best, or after eight moves.
    for (int it = 0; it < 8; ++it) {
      const full_mv from = best;
      for (const full_mv& d : cross) {
        const full_mv f{from.row + d.row, from.col + d.col};
        if (!inside(m.bounds, f)) continue;
        const int64_t c = cost(f);
        if (c < best_cost) best_cost = c, best = f;
      }
      if (best == from) break;
    }
    // The sub-sample search starts from this whole-sample position. *v is written after it, so a
    // failed prediction above leaves the caller's vector unchanged.
    m.best_full = best;
    int dist;
    uint32_t sse;
    subsample_search(&m, ref_vec, m.high_precision, m.bit_error_weight, mk, fd.ms.stop_level, fd.ms.rounds_per_step,
                     nullptr, m.costs, &dist, &sse, second, fd.ms.upsampled_refs);
    *v = m.best_mv;
    return true;
  }

  // The vectors of a compound mode with new components on pair `type`:
  // the single-reference new vectors, refined against each other's
  // prediction when the block is large enough for the joint search.
  struct pair_new_vectors {
    // done without ok records a failed attempt; a later request for the same pair and mode then
    // fails at once.
    bool done = false, ok = false;
    mv v[2];
  };
  // Kept per pair and per mode, because the modes differ in which component is searched and in the
  // fixed vector it is searched against.
  pair_new_vectors pair_new[REF_PAIR_TYPES][COMPOUND_MODES];

  // The joint search refines vectors that already predict the block about
  // as well as the compound needs: when the model of the compound with the
  // starting vectors fails the test that rejects compounds against their
  // single components, it is not run.
  bool joint_search_promising(int mode, int r0, int r1, const mv v[2]) {
    // The component modes are turned into offsets from inter_nearest, the index that model_rd
    // uses.
    const int m0 = compound_component(static_cast<block_mode>(mode), 0) - inter_nearest;
    const int m1 = compound_component(static_cast<block_mode>(mode), 1) - inter_nearest;
    const int64_t singles = std::min(refs[r0].model_rd[m0], refs[r1].model_rd[m1]);
    // With neither single mode modelled there is nothing to compare with, so the joint search is
    // allowed.
    if (singles == INT64_MAX) return true;
    block_info probe{};
    probe.ref[0] = (int8_t)r0;
    probe.ref[1] = (int8_t)r1;
    probe.interintra_mode = -1;
    mv_to(v[0], probe.mv[0]);
    mv_to(v[1], probe.mv[1]);
    // Luma buffer 1 is free to use here: choose_filter_pair has not yet run for this candidate and
    // writes its own predictions afterwards.
    if (!predict_luma(probe, 1)) return false;
    const model_result m = luma_model(1);
    // The same three-quarter rule as in evaluate_inter, without the filter rate. With singles at
    // 1000, a model cost of 1200 gives 900 and passes, while 1400 gives 1050 and fails.
    return rd_total(m.rate, m.dist, x->rd_multiplier) / 4 * 3 <= singles;
  }

  bool compound_new_vectors(int mode, int type, int r0, int r1, const mv fixed[2], const mv ref_vec[2],
                            const int vctx[2], mv out[2]) {
    pair_new_vectors& c = pair_new[type][mode - comp_nearest_nearest];
    if (c.done) {
      out[0] = c.v[0];
      out[1] = c.v[1];
      return c.ok;
    }
    // Set before the searches, so a failing return below leaves ok false for the following calls.
    c.done = true;
    const bool is_new[2] = {compound_component(static_cast<block_mode>(mode), 0) == inter_new,
                            compound_component(static_cast<block_mode>(mode), 1) == inter_new};
    const int rs[2] = {r0, r1};
    for (int k = 0; k < 2; ++k) {
      // A component that is not new keeps its candidate vector. The others start from the
      // single-reference search, which runs now if no single candidate has asked for it.
      if (!is_new[k]) {
        c.v[k] = fixed[k];
        continue;
      }
      if (!ensure_new(rs[k])) return false;
      c.v[k] = refs[rs[k]].new_mv;
    }
    const int joint_min = cpi->sf.comp_joint_search_min_shape;
    // A minimum shape above 64x64 turns the joint search off. The promising test comes last
    // because it builds a prediction.
    if (joint_min <= shape_64x64 && shape >= joint_min && joint_search_promising(mode, r0, r1, c.v)) {
      // With both components new, a change in one alters the target of the other, so up to four
      // alternating rounds are made. With one fixed component the target stays put and one round
      // is enough.
      const int rounds = is_new[0] && is_new[1] ? 4 : 1;
      for (int it = 0; it < rounds; ++it) {
        bool moved = false;
        for (int k = 0; k < 2; ++k) {
          if (!is_new[k]) continue;
          mv v = c.v[k];
          if (!search_against_other(rs[k], rs[1 - k], c.v[1 - k], ref_vec[k], vctx[k], &v)) return false;
          if (!(v == c.v[k])) moved = true;
          c.v[k] = v;
        }
        // When neither vector moved, a further round would search against the same predictions
        // again.
        if (!moved) break;
      }
    }
    c.ok = true;
    out[0] = c.v[0];
    out[1] = c.v[1];
    return true;
  }

  // The pair candidate k of a compound type (the global vectors where the
  // stack has no entry k), at the frame's precision.
  void pair_candidate(int type, int k, const mv g[2], mv out[2]) {
    candidate_vectors(is->mvs.lists, type, k, h.eighth_pel_mv != 0, &x->xd, g, out);
  }

  void ensure_pair_lists(int type) { mv_lists_of(&is->mvs, &x->xd, type); }

  // The bounds are in whole samples and vectors in eighths, hence the factor 8. The component
  // limits are checked as well, because a candidate taken from the stack or the global motion has
  // not passed through the search's own bounds.
  bool inside_limits(mv v) const {
    const vector_bounds b = block_vector_bounds(row * 4, col * 4, bw, bh, cm.cell_cols, cm.cell_rows);
    return v.row >= b.row_min * 8 && v.row <= b.row_max * 8 && v.col >= b.col_min * 8 && v.col <= b.col_max * 8 &&
           v.row >= MV_COMPONENT_MIN && v.row <= MV_COMPONENT_MAX && v.col >= MV_COMPONENT_MIN &&
           v.col <= MV_COMPONENT_MAX;
  }

  // This must be set for the current references before filter_rate is called. evaluate_inter and
  // inter_record_rate do so themselves.
  int filter_ctx[2] = {};  // of the candidate's references
  int filter_rate(const block_info& bi) const {
    // A filter fixed in the frame header is not coded per block, so it costs nothing.
    if (h.frame_filter != FILTER_SWITCHABLE) return 0;
    return mc.interp_filter[filter_ctx[0]][bi.interp_filter[0]] + mc.interp_filter[filter_ctx[1]][bi.interp_filter[1]];
  }

  // Model rate and distortion of the luma prediction at buffer k.
  model_result luma_model(int k) {
    // A squared error scales with the square of the sample range: for 10-bit samples the shift is
    // 4. The quantizer step below is linear and takes half of that, so both reach the model on the
    // 8-bit scale.
    const int bd_shift = hbd ? 2 * (h.bit_depth - 8) : 0;
    const uint64_t sse = plane_sse(src_y, src_stride, pred_luma(k), 64, bw, bh, hbd) >> bd_shift;
    const int ac = cm.y_dequant[x->bq[0].qindex][1] >> (h.bit_depth - 8);
    return cpi->sf.simple_model_rd ? model_simple(sse, ac) : model_laplacian(sse, shape_samples_log2[shape], ac);
  }

  bool predict_luma(const block_info& bi, int k) {
    const plane_area a{0, col * 4, row * 4, bw, bh, pred_luma(k), 64};
    return form_inter_prediction(pctx, bi, a);
  }

  // Whether the luma prediction depends on the filter of a direction
  // (0 vertical: the row component, 1 horizontal: the column).
  bool fractional(const block_info& bi, int dir) const {
    const int refs_n = bi.ref[1] > ref_intra ? 2 : 1;
    // The low three bits are the part below a whole sample: 8 is exactly one sample and needs no
    // filter, 12 is one and a half. One fractional component of either reference is enough.
    for (int k = 0; k < refs_n; ++k)
      if (bi.mv[k][dir] & 7) return true;
    return false;
  }

  // Chooses the filter pair by the luma model; leaves the prediction in
  // the buffer *pred_k and returns its model cost: the filter rate with the
  // model's rate and distortion, not the mode and vector rates, so that the
  // compound and breakout tests that read it weigh the predictions alone.
  // The two buffers alternate, so the best prediction is never rebuilt.
  int64_t choose_filter_pair(block_info& bi, int* pred_k) {
    // The first number of a pair is the vertical filter, the second the horizontal one. Pair 0,
    // regular in both directions, has to stay first, as the loop below compares the others with
    // it.
    static const uint8_t pairs[9][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    const bool switchable = h.frame_filter == FILTER_SWITCHABLE;
    const int start = switchable ? 0 : h.frame_filter;
    const int n_pairs = switchable ? 9 : 1;
    // In a frame with a fixed filter both directions take that filter and the pair index is
    // ignored.
    const auto set_pair = [&](int i) {
      bi.interp_filter[0] = switchable ? pairs[i][0] : (uint16_t)start;
      bi.interp_filter[1] = switchable ? pairs[i][1] : (uint16_t)start;
    };
    const auto cost_of = [&](const model_result& m) {
      return rd_total(m.rate + filter_rate(bi), m.dist, x->rd_multiplier);
    };
    // Another candidate with the same references and vectors had its
    // predictions modelled already: only the rates differ.
    if (const filter_memo* memo = find_memo(bi)) {
      // The stored models are combined with the current filter rates, which may differ because
      // another mode can lead here with the same vectors. Just the winning pair is predicted,
      // once, into buffer 0.
      int64_t best = INT64_MAX;
      int best_i = 0;
      for (int i = 0; i < n_pairs; ++i) {
        // Pairs whose prediction failed have no model. If none has one, best stays INT64_MAX and
        // the candidate is rejected whatever the prediction below returns.
        if (!memo->have[i]) continue;
        set_pair(i);
        const int64_t c = cost_of(memo->m[i]);
        // The uniform filter costs are noted on this path too, otherwise the frame's filter
        // statistics would miss candidates that hit the memo.
        note_filter(bi.interp_filter[0], bi.interp_filter[1], c);
        if (c < best) best = c, best_i = i;
      }
      set_pair(best_i);
      *pred_k = 0;
      return predict_luma(bi, 0) ? best : INT64_MAX;
    }
    // The slot is claimed before predicting. After a failure it stays valid without any model, and
    // a repeat of these vectors is turned down by the branch above.
    filter_memo& memo = next_memo(bi);
    set_pair(0);
    if (!predict_luma(bi, 0)) return INT64_MAX;
    const model_result regular = luma_model(0);
    memo.m[0] = regular;
    memo.have[0] = true;
    // best_k is the buffer with the best prediction so far, regular_k the one with the regular
    // prediction, or -1 once that has been overwritten. At first both are buffer 0.
    int best_k = 0, regular_k = 0, best_i = 0;
    int64_t best = cost_of(regular);
    note_filter(bi.interp_filter[0], bi.interp_filter[1], best);
    const bool fy = fractional(bi, 0), fx = fractional(bi, 1);
    for (int i = 1; i < n_pairs; ++i) {
      set_pair(i);
      // A filter on a whole-sample direction does not change the
      // prediction: only the rate differs from the regular pair's. The two
      // buffers alternate, so the best prediction is never rebuilt.
      const bool as_regular = (!fy || pairs[i][0] == 0) && (!fx || pairs[i][1] == 0);
      int k;
      model_result m = regular;
      if (as_regular) {
        k = regular_k;
      } else {
        // The new prediction goes into the buffer that does not hold the best one. If pair 1 wins
        // in buffer 1, pair 2 is built in buffer 0, which destroys the regular prediction, so
        // regular_k is dropped.
        k = 1 - best_k;
        if (k == regular_k) regular_k = -1;
        if (!predict_luma(bi, k)) continue;
        m = luma_model(k);
      }
      memo.m[i] = m;
      memo.have[i] = true;
      const int64_t cost = cost_of(m);
      note_filter(bi.interp_filter[0], bi.interp_filter[1], cost);
      if (cost < best) {
        // The winner equals the regular prediction, but that has been overwritten. It is rebuilt
        // in the spare buffer; if this fails, the earlier best and its buffer are still intact.
        if (k < 0) {
          k = 1 - best_k;
          if (!predict_luma(bi, k)) continue;
          regular_k = k;
        }
        best = cost;
        best_k = k;
        best_i = i;
      }
    }
    // bi still holds the last pair tried, so the winning pair is put back to match the prediction
    // in *pred_k.
    set_pair(best_i);
    *pred_k = best_k;
    return best;
  }

  // Luma models of the filter pairs of recent references and vectors.
  struct filter_memo {
    bool valid = false;
    int8_t ref[2] = {};
    int16_t mv[2][2] = {};
    bool have[9] = {};
    model_result m[9];
  };
  // Four entries are replaced in turn, so the oldest one goes first. A reference returned by
  // next_memo stays good until its slot comes round again.
  filter_memo memos[4];
  int next_memo_slot = 0;
  const filter_memo* find_memo(const block_info& bi) const {
    // The comparison covers both vectors even for a single reference. This works because
    // evaluate_inter sets the second vector to zero for single modes; a leftover value would hide
    // a matching entry.
    for (const filter_memo& f : memos)
      if (f.valid && f.ref[0] == bi.ref[0] && f.ref[1] == bi.ref[1] &&
          std::memcmp(f.mv, bi.mv, sizeof f.mv) == 0)
        return &f;
    return nullptr;
  }
  filter_memo& next_memo(const block_info& bi) {
    filter_memo& f = memos[next_memo_slot];
    next_memo_slot = (next_memo_slot + 1) % 4;
    // Resetting the slot also clears the have flags, so models of the previous vectors cannot be
    // read under the new key.
    f = filter_memo{};
    f.valid = true;
    f.ref[0] = bi.ref[0];
    f.ref[1] = bi.ref[1];
    std::memcpy(f.mv, bi.mv, sizeof f.mv);
    return f;
  }

  int64_t uniform_filter_cost[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
  void note_filter(int a, int b, int64_t cost) {
    // Only pairs with the same filter in both directions are kept, since a frame-level filter
    // applies to both.
    if (a == b && a < 3) uniform_filter_cost[a] = cost;
  }

  // Visible-area squared error (x 16) of the prediction in plane p.
  int64_t plane_prediction_sse(int p, const uint8_t* pred) const {
    plane_block pb;
    setup_plane_block(*x, p, &pb);
    const int bd_shift = hbd ? 2 * (h.bit_depth - 8) : 0;
    // The block is cut to the part inside the frame, so samples that are not shown do not add
    // distortion. The factor 16 is the scale on which the caller combines this error with the
    // rate.
    return (int64_t)(plane_sse(pb.src, pb.src_stride, pred, 64, std::min(pb.bw, pb.crop_w), std::min(pb.bh, pb.crop_h),
                               hbd) >>
                     bd_shift) *
           16;
  }

  // The residual of the prediction: transforms, the skip decision.
  bool code_residual(int rate, int luma_k, int64_t budget, cand_result* out) {
    block_info& bi = x->mbmi;
    inter_prediction pred;
    pred.plane[0] = pred_luma(luma_k);
    pred.plane[1] = pred_chroma(0);
    pred.plane[2] = pred_chroma(1);
    const bool chroma = x->xd.has_chroma;
    int64_t sse = plane_prediction_sse(0, pred.plane[0]);
    if (chroma) sse += plane_prediction_sse(1, pred.plane[1]) + plane_prediction_sse(2, pred.plane[2]);
    // The cost of sending the prediction alone. It is both an alternative result and an upper
    // limit for the transform search below.
    const int64_t skip_rd = rd_total(rate + skip_cost[1], sse, x->rd_multiplier);
    // A lossless block may not drop its residual, unless its segment implies the skip.
    const bool skip_possible = !x->lossless || x->seg_skip;
    cand_result skipped;
    skipped.rd = skip_rd;
    skipped.rate = rate + skip_cost[1];
    skipped.dist = sse;
    skipped.coded_skip = true;
    skipped.skippable = true;
    // No residual can be coded in such a segment, so the transform search is left out entirely.
    if (x->seg_skip) {
      *out = skipped;
      return skip_rd < budget;
    }
    // Transform kinds the residual's shape makes unlikely are not tried
    // (nothing to prune when only the default type is).
    x->prune_kinds = 0;
    if (cpi->sf.inter_tx_kind_pruning && !x->default_inter_kind_only) {
      uint16_t* s16 = x->scratch->src16;
      uint16_t* p16 = x->scratch->rec16;
      // Source, prediction and difference are copied into arrays packed at the block width, which
      // prune_tx_kinds reads. Both depths are widened to 16 bits so that one routine serves them.
      for (int r = 0; r < bh; ++r)
        for (int c = 0; c < bw; ++c) {
          const int sv = hbd ? samples16(src_y)[r * src_stride + c] : src_y[r * src_stride + c];
          const int pv = hbd ? samples16(pred.plane[0])[r * 64 + c] : pred.plane[0][r * 64 + c];
          s16[r * bw + c] = (uint16_t)sv;
          p16[r * bw + c] = (uint16_t)pv;
          x->residual[r * bw + c] = (int16_t)(sv - pv);
        }
      x->prune_kinds = prune_tx_kinds(cpi->sf.inter_tx_kind_pruning, x->residual, bw, s16, bw, p16, bw, bw, bh);
    }
    // Coding the residual pays off only if it beats the caller's limit and, where skipping is
    // allowed, the skipped version too.
    const int64_t coded_budget = std::min(budget, skip_possible ? skip_rd : INT64_MAX);
    const int64_t fixed_rd = rd_total(rate + skip_cost[0], 0, x->rd_multiplier);
    cand_result coded;
    // The rate already spent is subtracted from the budget. When it uses up the budget by itself,
    // no residual could win and the transforms are not tried.
    if (coded_budget > fixed_rd) {
      const tx_choice luma = inter_luma_tx_decision(cpi, x, coded_budget - fixed_rd, shape, pred);
      if (luma.rd != INT64_MAX) {
        tx_choice uv;
        uv.rd = 0;
        uv.t.skip = 1;
        // Chroma is given what luma left over, so an expensive luma result ends the chroma search
        // early. Without chroma the zero-cost default with skip set leaves the sums correct.
        if (chroma) uv = inter_chroma_rd(cpi, x, coded_budget - fixed_rd - luma.rd, shape, pred);
        if (uv.rd != INT64_MAX) {
          // Neither part has a coefficient to send, so the block is priced with the skip flag
          // instead of empty transform blocks, using the error the transform search reported.
          if (luma.t.skip && uv.t.skip) {
            coded = skipped;
            coded.dist = luma.t.sse + uv.t.sse;
            coded.rd = rd_total(coded.rate, coded.dist, x->rd_multiplier);
          } else {
            // The sum is formed in 64 bits and capped one below INT_MAX, the value that marks an
            // impossible rate.
            coded.rate = (int)std::min<int64_t>(rate + skip_cost[0] + luma.token_rate + luma.size_rate + uv.token_rate,
                                                INT_MAX - 1);
            coded.dist = luma.t.dist + uv.t.dist;
            coded.rd = rd_total(coded.rate, coded.dist, x->rd_multiplier);
            coded.skippable = false;
          }
        }
      }
    }
    x->prune_kinds = 0;
    // When skipping is not possible the coded result is taken even if the search found none; its
    // rd is then INT64_MAX and the final comparison rejects it.
    if (coded.rd <= skipped.rd || !skip_possible) {
      *out = coded;
    } else {
      *out = skipped;
    }
    if (out->coded_skip) {
      // A skipped block still carries a transform size in its record. The fields are set to one
      // uniform size and the default type, so nothing from the transform search stays behind.
      bi.tx_size = inter_uniform_tx_size(cpi, *x, shape);
      std::memset(bi.inter_tx_sizes, bi.tx_size, sizeof bi.inter_tx_sizes);
      bi.tx_kind = vdct_hdct;
      bi.min_tx_square = tsize_square_of_min[bi.tx_size];
    }
    return out->rd < budget;
  }

  // The motion mode is coded whenever the block could use another one;
  // the search codes simple translation.
  int overlappable = -1;  // inter neighbours above and left, once per block
  int warp_samples[REF_FRAMES];  // per reference: -1 unknown, else 0 / 1
  int motion_mode_rate(const block_info& bi) {
    // The neighbour count is taken once per block. The warp entries are set to unknown at the same
    // moment, as they have no initial value before this.
    if (overlappable < 0) {
      overlappable = overlappable_neighbours(&x->xd, true) + overlappable_neighbours(&x->xd, false);
      for (int& w : warp_samples) w = -1;
    }
    if (overlappable == 0 || !motion_mode_coded(&x->xd, bi)) return 0;
    const int r = bi.ref[0];
    if (warp_samples[r] < 0) warp_samples[r] = has_warp_samples(&x->xd, r) && !reference_is_scaled(cm, r);
    // Where warped motion is possible the mode is a symbol from the motion_mode table, otherwise
    // from the smaller obmc table. Entry 0 is simple translation in both.
    return warp_samples[r] ? mc.motion_mode[shape][0] : mc.obmc[shape][0];
  }

  // Rate of what an inter record codes for its prediction but the
  // filters: the intra/inter flag, references, mode, candidate index and
  // new vectors. In the search's measure (search_measure) new vectors cost
  // ((bits) * 108 + 64) >> 7, and a new vector beside zero candidates
  // little more than a nearest; otherwise vectors cost what the writer
  // spends. INT_MAX for a mode the context cannot code.
  int prediction_rate(const block_info& bi, bool search_measure) {
    const int r0 = bi.ref[0], r1 = bi.ref[1];
    const bool compound = r1 > ref_intra;
    const int type = compound ? ref_pair_index(r0, r1) : r0;
    // mv_lists_of provides the lists for this pair or reference, so this method also works when no
    // candidate has asked for them, as in inter_record_rate.
    const block_mv_lists& lists = mv_lists_of(&is->mvs, &x->xd, type);
    const mv_candidate* stack = lists.stack[type];
    const int count = lists.count[type];
    const int ctx = compound ? lists.pair_mode_context[type] : lists.mode_context[type];
    int rate = intra_inter_rate(1);
    if (!seg_feature_active(h.seg, x->segment_id, SEG_REF)) rate += reference_rate(mc, cc, h, shape, r0, r1);
    rate += motion_mode_rate(bi);
    if (x->seg_skip) return rate;  // the mode and its vectors are implied
    const int mode_rate = inter_mode_rate(mc, bi.mode, ctx);
    // Checked before the addition, because adding to INT_MAX would overflow.
    if (mode_rate == INT_MAX) return INT_MAX;
    rate += mode_rate + candidate_index_rate(mc, stack, count, bi.mode, bi.ref_mv_index);
    const int mode = bi.mode;
    // Finds the stack position the new vector is coded against. Near modes count from the second
    // candidate, so index 0 means position 1; the nearest modes use position 0.
    const int candidate = mode == inter_new || mode == comp_new_new ? bi.ref_mv_index
                          : mode == inter_near || mode == comp_near_near || mode == comp_near_new ||
                                  mode == comp_new_near
                              ? bi.ref_mv_index + 1
                              : 0;
    int vec = 0;
    for (int k = 0; k < (compound ? 2 : 1); ++k) {
      const int m = compound ? (int)compound_component(static_cast<block_mode>(mode), k) : mode;
      if (m != inter_new) continue;
      const vector_cost_tables& t = fd.mv_tables[new_vector_context(stack, count, candidate, k)];
      const int bits = vector_bits(mv_from(bi.mv[k]), mv_from(bi.predicted_mv[k]), t);
      // The search charges about 84 percent of the vector bits: 512 becomes (512 * 108 + 64) >> 7
      // = 432.
      vec += search_measure ? (bits * 108 + 64) >> 7 : bits;
    }
    // With both candidates zero, a moving block has no cheap way to start a new motion. The vector
    // cost is cut to an eighth (400 becomes 50, below 16 becomes 1), so later blocks may get a
    // useful candidate.
    if (search_measure && !fd.alt_ref_source && mode == inter_new && !(mv_from(bi.mv[0]) == mv{}) &&
        refs[r0].nearest == mv{} && refs[r0].near == mv{}) {
      vec = vec < 16 ? 1 : vec / 8;
      // Lowers the mode's rate to that of nearest if nearest is cheaper. When nearest is not
      // codable its rate is INT_MAX, the difference is positive and the minimum leaves the rate
      // alone.
      rate += std::min(0, inter_mode_rate(mc, inter_nearest, ctx) - mode_rate);
    }
    return rate + vec;
  }

  // One inter candidate (mode and references in x->mbmi).
  bool evaluate_inter(const mode_order_entry& e, int64_t budget, cand_result* out) {
    block_info& bi = x->mbmi;
    const int r0 = e.ref0, r1 = e.ref1;
    const bool compound = r1 > ref_intra;
    const int type = compound ? ref_pair_index(r0, r1) : r0;
    // The two references do not form a pair that can be coded.
    if (type < 0) return false;
    bi.mode = e.mode;
    bi.ref[0] = (int8_t)r0;
    bi.ref[1] = (int8_t)(compound ? r1 : ref_none);
    // x->mbmi still holds the previous candidate, possibly an intra one, so each field this
    // candidate does not choose itself is put back to neutral.
    bi.uv_mode = intra_dc;
    bi.angle_delta[0] = bi.angle_delta[1] = 0;
    bi.palette_size[0] = bi.palette_size[1] = 0;
    bi.motion_mode = 0;
    bi.compound_type = 0;
    bi.interintra_mode = -1;
    bi.ref_mv_index = 0;
    bi.skip = 0;

    const mv_candidate* stack;
    int count;
    int ctx;
    mv g[2] = {refs[r0].global, compound ? refs[r1].global : mv{}};
    mv pair_nearest[2] = {}, pair_near[2] = {};
    for (int dir = 0; dir < 2; ++dir) filter_ctx[dir] = interp_filter_context(&x->xd, dir, r0, compound ? r1 : ref_none);
    if (compound) {
      // Pair lists are built when the first compound candidate of this type needs them; a block
      // that tries no compound does not pay for them.
      ensure_pair_lists(type);
      stack = is->mvs.lists.stack[type];
      count = is->mvs.lists.count[type];
      ctx = is->mvs.lists.pair_mode_context[type];
      pair_candidate(type, 0, g, pair_nearest);
      pair_candidate(type, 1, g, pair_near);
    } else {
      stack = is->mvs.lists.stack[r0];
      count = refs[r0].count;
      ctx = refs[r0].mode_ctx;
    }
    // Tested before any vector search, as the context can rule the mode out regardless of its
    // vectors.
    if (inter_mode_rate(mc, e.mode, ctx) == INT_MAX) return false;
    int index = 0;
    mv comp_new[2];
    if (compound && (compound_component(static_cast<block_mode>(e.mode), 0) == inter_new ||
                     compound_component(static_cast<block_mode>(e.mode), 1) == inter_new)) {
      // In the modes that join a near and a new vector, the new one is coded against the second
      // candidate. The fixed vector, the predictor and the cost context must all follow this
      // choice.
      const bool near_mode = e.mode == comp_near_new || e.mode == comp_new_near;
      const mv* fixed = near_mode ? pair_near : pair_nearest;
      const int vctx[2] = {new_vector_context(stack, count, near_mode ? 1 : 0, 0),
                           new_vector_context(stack, count, near_mode ? 1 : 0, 1)};
      if (!compound_new_vectors(e.mode, type, r0, r1, fixed, fixed, vctx, comp_new)) return false;
    }
    for (int k = 0; k < (compound ? 2 : 1); ++k) {
      const int r = bi.ref[k];
      const int m = compound ? (int)compound_component(static_cast<block_mode>(e.mode), k) : (int)e.mode;
      mv v, pred;
      switch (m) {
        case inter_nearest: v = compound ? pair_nearest[k] : refs[r].nearest; pred = v; break;
        case inter_near: v = compound ? pair_near[k] : refs[r].near; pred = v; break;
        case inter_global: v = refs[r].global; pred = v; break;
        default: {
          // For a single reference the search runs here on first use; for a compound comp_new has
          // been filled above.
          if (!compound && !ensure_new(r)) return false;
          v = compound ? comp_new[k] : refs[r].new_mv;
          if (compound) {
            // Coded against the pair's candidate of the mode: the second
            // one when the other component is a near vector.
            const bool near_mode = e.mode == comp_near_new || e.mode == comp_new_near;
            pred = near_mode ? pair_near[k] : pair_nearest[k];
          } else {
            // Only a single new vector sets an index. The other modes evaluated here, compounds
            // included, are coded with candidate index 0.
            index = refs[r].new_index;
            pred = refs[r].cand[index];
          }
          break;
        }
      }
      if (!inside_limits(v)) return false;
      mv_to(v, bi.mv[k]);
      mv_to(pred, bi.predicted_mv[k]);
    }
    // Clears what an earlier compound left behind. The filter memo compares these bytes, and
    // leftovers would also stay in the stored record.
    if (!compound) {
      bi.mv[1][0] = bi.mv[1][1] = 0;
      bi.predicted_mv[1][0] = bi.predicted_mv[1][1] = 0;
    }
    bi.ref_mv_index = (uint8_t)index;
    int rate = prediction_rate(bi, true);
    // The rate alone can exceed the budget before anything is predicted. The nearest modes go on
    // regardless, so the model cost of a single nearest is still recorded for the compound test.
    if (rd_total(rate, 0, x->rd_multiplier) > budget && e.mode != inter_nearest && e.mode != comp_nearest_nearest)
      return false;

    int luma_k = 0;
    // Reset per candidate, so a pair that is not measured this time does not bring in the cost of
    // the previous one.
    for (int64_t& c : uniform_filter_cost) c = INT64_MAX;
    const int64_t model_rd = choose_filter_pair(bi, &luma_k);
    if (model_rd == INT64_MAX) return false;
    if (compound) {
      const int m0 = compound_component(static_cast<block_mode>(e.mode), 0) - inter_nearest;
      const int m1 = compound_component(static_cast<block_mode>(e.mode), 1) - inter_nearest;
      const int64_t singles = std::min(refs[r0].model_rd[m0], refs[r1].model_rd[m1]);
      // A compound has to be promising next to the better of its single components: with singles
      // at 1000 a model cost of 1400 gives 1050 and is dropped. No test is made when neither
      // component was modelled.
      if (singles != INT64_MAX && model_rd / 4 * 3 > singles) return false;
    } else {
      // Recorded before the breakout below, so that even a rejected single mode serves as a
      // measure for compounds.
      refs[r0].model_rd[e.mode - inter_nearest] = model_rd;
    }
    // The model is an estimate, so a candidate is given up only when half its cost already exceeds
    // the budget.
    if (cpi->sf.rd_breakout && budget != INT64_MAX && model_rd / 2 > budget) return false;
    // The filters are known only now; prediction_rate leaves them out, so they are added exactly
    // once.
    rate += filter_rate(bi);

    // Chroma is predicted after the luma tests, so candidates rejected there do not pay for it.
    // Each plane has its own buffer, as code_residual needs both together.
    if (x->xd.has_chroma) {
      for (int p = 1; p <= 2; ++p)
        if (!predict_inter_plane(pctx, cm.grid, cm.grid_stride, bi, row, col, p, h.ss_x, h.ss_y, pred_chroma(p - 1),
                                 64))
          return false;
    }
    if (!code_residual(rate, luma_k, budget, out)) return false;
    // Kept so that refine_best_transform can code the residual again without working out the
    // prediction rate anew.
    out->prediction_rate = rate;
    // Filter statistics: what the best pair gained over each uniform pair.
    for (int f = 0; f < 3; ++f)
      uniform_cost_of_candidate[f] =
          uniform_filter_cost[f] == INT64_MAX ? INT64_MAX : out->rd + (uniform_filter_cost[f] - model_rd);
    return true;
  }
  int64_t uniform_cost_of_candidate[3] = {INT64_MAX, INT64_MAX, INT64_MAX};

  // One intra candidate inside the inter frame.
  intra_candidate_state intra_state;

  // Chroma of the intra candidate in x->mbmi: the chroma search once per
  // chroma transform size, its result reused (the chroma mode's cost
  // follows the luma mode).
  bool intra_chroma(intra_rd* uv) {
    block_info& bi = x->mbmi;
    uv->rd = 0;
    // These are the results for a block without chroma: zero cost and skippable, so combine_intra
    // sees the luma figures unchanged.
    uv->skippable = 1;
    uv->rate = uv->token_rate = uv->dist = 0;
    bi.uv_mode = intra_dc;
    bi.angle_delta[1] = 0;
    bi.palette_size[1] = 0;
    if (!x->xd.has_chroma) return true;
    // The chroma transform size follows the luma size just chosen, so luma has to be decided
    // first.
    const transform_size uv_size =
        uv_transform_size(shape, static_cast<transform_size>(bi.tx_size), h.ss_x, h.ss_y, x->lossless);
    chroma_cache& c = chroma[uv_size];
    // Frames that allow palettes do not use the cache, because it restores just the mode and the
    // angle, not a palette or its colour map.
    if (c.valid && !h.palette_allowed) {
      *uv = c.r;
      // The old chroma mode cost is exchanged for the one under the present luma mode: 300 before
      // and 420 now adds 120. uv->rd is not updated; combine_intra works from rate and distortion.
      uv->rate += mc.uv_mode[bi.mode][c.uv_mode] - mc.uv_mode[c.luma_mode][c.uv_mode];
      bi.uv_mode = c.uv_mode;
      bi.angle_delta[1] = (int8_t)c.angle;
      return true;
    }
    *uv = search_chroma_intra(cpi, x, shape, INT64_MAX);
    // The search above ran without a budget, so the stored result does not depend on how tight the
    // limit was for the candidate that produced it.
    if (uv->rd == INT64_MAX) return false;
    c.valid = true;
    c.luma_mode = bi.mode;
    c.r = *uv;
    c.uv_mode = bi.uv_mode;
    c.angle = bi.angle_delta[1];
    return true;
  }

  void combine_intra(const intra_rd& luma, const intra_rd& uv, cand_result* out) {
    const bool skippable = luma.skippable && uv.skippable;
    int64_t rate = luma.rate + uv.rate;
    // If neither part has coefficients, the token costs contained in the rates are taken out and
    // the set skip flag is paid instead.
    rate = skippable ? rate - luma.token_rate - uv.token_rate + skip_cost[1] : rate + skip_cost[0];
    out->rate = (int)std::min<int64_t>(rate, INT_MAX - 1);
    out->dist = luma.dist + uv.dist;
    out->rd = rd_total(out->rate, out->dist, x->rd_multiplier);
    out->skippable = skippable;
    out->coded_skip = false;
    x->mbmi.skip = skippable;
  }

  int intra_extra_rate(int mode) const {
    // The penalty makes the other intra modes compete at a handicap inside inter frames; intra_dc
    // and intra_paeth are exempt.
    return intra_inter_rate(0) + (mode != intra_dc && mode != intra_paeth ? fd.intra_penalty : 0);
  }

  // One intra candidate inside the inter frame.
  bool evaluate_intra(const mode_order_entry& e, int64_t budget, cand_result* out) {
    block_info& bi = x->mbmi;
    // As in evaluate_inter, fields of the previous candidate are cleared, here the vectors,
    // filters and compound settings, since the whole record may be kept as the best.
    bi.ref[0] = ref_intra;
    bi.ref[1] = ref_none;
    bi.mode = e.mode;
    bi.interp_filter[0] = bi.interp_filter[1] = 0;
    bi.motion_mode = 0;
    bi.compound_type = 0;
    bi.interintra_mode = -1;
    bi.ref_mv_index = 0;
    bi.skip = 0;
    bi.mv[0][0] = bi.mv[0][1] = bi.mv[1][0] = bi.mv[1][1] = 0;
    std::memset(bi.predicted_mv, 0, sizeof bi.predicted_mv);
    const intra_rd luma = search_luma_intra_mode(cpi, x, shape, e.mode, intra_extra_rate(e.mode), budget, &intra_state);
    // The luma cost alone is a lower limit for the block, so chroma is not searched once it
    // reaches the budget.
    if (luma.rd == INT64_MAX || luma.rd >= budget) return false;
    intra_rd uv;
    if (!intra_chroma(&uv)) return false;
    combine_intra(luma, uv, out);
    return out->rd < budget;
  }

  // The masks of the set-up.
  void build_masks() {
    const speed_features& sf = cpi->sf;
    for (int r = ref_last; r < REF_FRAMES; ++r) {
      // An unusable reference also closes the second references of the mask, since an entry is
      // dropped only if both of its bits are set.
      if (!refs[r].usable) {
        ref_excl[0] |= 1u << r;
        ref_excl[1] |= SECOND_REF_MASK;
        continue;
      }
      // A reference whose best candidate predicts over four times worse than another's keeps only
      // inter_new and comp_new_new: 100 against 500 qualifies, as 100 < 125. INT_MAX means no SAD
      // and is not compared.
      for (int o = ref_last; o < REF_FRAMES; ++o)
        if (o != r && refs[o].usable && mss[o].predicted_vector_sad != INT_MAX &&
            mss[r].predicted_vector_sad != INT_MAX && mss[o].predicted_vector_sad < mss[r].predicted_vector_sad / 4) {
          mode_excl[r] |= INTER_MODE_BITS_BUT_NEW;
          break;
        }
    }
    // The segment dictates one reference, so the others are barred in both masks. With an inter
    // reference named, intra goes too, since bit 0 is then set in both.
    if (seg_feature_active(h.seg, x->segment_id, SEG_REF)) {
      const int want = h.seg.feature_data[x->segment_id][SEG_REF];
      for (int r = ref_intra; r < REF_FRAMES; ++r)
        if (r != want) {
          ref_excl[0] |= 1u << r;
          ref_excl[1] |= 1u << r;
        }
    }
    // The shown copy of an alt-ref source is coded from the alt reference.
    // When the frame's flags dropped it (its buffer duplicates another
    // reference's), there is nothing to copy from, and the frame is coded
    // like any other.
    if (fd.alt_ref_source && refs[ref_alt].usable) {
      if (sf.alt_ref_search_restriction) {
        // The alt reference alone, with every one of its modes: a mode
        // masked by the predicted-vector rule above would leave the zero
        // vector rules rejecting the others.
        for (int r = ref_intra; r < ref_alt; ++r) ref_excl[0] |= 1u << r;
        ref_excl[1] |= SECOND_REF_MASK;
        mode_excl[ref_alt] = 0;
      } else {
        for (int r = ref_last; r < ref_alt; ++r) ref_excl[0] |= 1u << r;
        ref_excl[1] |= SECOND_REF_MASK;
        // New vectors are dropped here, and nearest and near remain only where they equal the
        // global vector, so the copy is tried without motion of its own.
        mode_excl[ref_alt] |= (1u << inter_new) | (1u << comp_new_new) | (1u << comp_nearest_new) |
                              (1u << comp_new_nearest) | (1u << comp_near_new) | (1u << comp_new_near);
        const ref_data& a = refs[ref_alt];
        if (!(a.nearest == a.global)) mode_excl[ref_alt] |= (1u << inter_nearest) | (1u << comp_nearest_nearest);
        if (!(a.near == a.global)) mode_excl[ref_alt] |= (1u << inter_near) | (1u << comp_near_near);
      }
    }
    // In a frame that is not shown, the alt reference is given up when golden predicts more than
    // twice as well. The widening to 64 bits keeps the doubled SAD from overflowing.
    if (sf.alt_ref_search_restriction && !fd.shown && refs[ref_golden].usable &&
        mss[ref_golden].predicted_vector_sad != INT_MAX &&
        (int64_t)mss[ref_golden].predicted_vector_sad * 2 < mss[ref_alt].predicted_vector_sad)
      mode_excl[ref_alt] |= ALL_INTER_MODE_BITS;
    if (sf.adaptive_mode_search && fd.shown && !fd.alt_ref_source && cpi->rc.frames_since_golden >= 3 &&
        refs[ref_golden].usable && mss[ref_last].predicted_vector_sad != INT_MAX &&
        (int64_t)mss[ref_last].predicted_vector_sad * 2 < mss[ref_golden].predicted_vector_sad)
      mode_excl[ref_golden] |= ALL_INTER_MODE_BITS;
    // Intra is barred in both masks because an intra entry tests bit 0 of each. Shapes beyond
    // shape_64x64 in the enumeration are exempt whatever the limit.
    if (shape > sf.intra_max_shape_inter && shape <= shape_64x64) {
      ref_excl[0] |= 1u << ref_intra;
      ref_excl[1] |= 1u << ref_intra;
    }
    // The intra modes worth trying depend on the largest transform the block can use, so the mask
    // is chosen by that size class.
    const transform_size largest = x->lossless ? tsize_4x4 : uniform_tx_size(shape, h.tx_mode);
    const uint16_t ymask = sf.intra_y_mode_mask[intra_mask_class(tsize_square_of_min[largest])];
    for (int m = 0; m < INTRA_MODES; ++m)
      if (!((ymask >> m) & 1)) mode_excl[ref_intra] |= 1u << m;
  }

  // With the default type first, the best inter candidate tries every
  // transform type once more (as the intra search's last pass does).
  void refine_best_transform() {
    // An intra winner is searched again for luma with the full set of types; chroma goes through
    // intra_chroma as before. The repeat replaces the best only if it is strictly cheaper.
    if (best_entry >= 0 && best_bi.ref[0] == ref_intra && cpi->sf.default_intra_tx_first && !h.palette_allowed) {
      x->mbmi = best_bi;
      x->mbmi.skip = 0;
      const intra_rd luma = retry_luma_all_types(cpi, x, shape, intra_extra_rate(best_bi.mode), best_rd);
      intra_rd uv;
      cand_result r;
      if (luma.rd != INT64_MAX && intra_chroma(&uv)) {
        combine_intra(luma, uv, &r);
        if (r.rd < best_rd) keep_best(best_entry, r);
      }
      return;
    }
    // Nothing to gain if the types were not restricted, if no inter candidate won, or if the
    // winner sends no residual.
    if (!x->default_inter_kind_only || best_entry < 0 || best_bi.ref[0] <= ref_intra || best.coded_skip) return;
    // Lifted for this one pass and set again at the end; search_inter_block clears it for good
    // before it returns.
    x->default_inter_kind_only = 0;
    block_info& bi = x->mbmi;
    bi = best_bi;
    bi.skip = 0;
    for (int dir = 0; dir < 2; ++dir)
      filter_ctx[dir] = interp_filter_context(&x->xd, dir, bi.ref[0], bi.ref[1] > ref_intra ? (int)bi.ref[1] : (int)ref_none);
    // The winner's samples have been overwritten by later candidates, so luma and chroma are
    // predicted again. The filter pair comes with best_bi and is not searched anew.
    bool ok = predict_luma(bi, 0);
    if (x->xd.has_chroma)
      for (int p = 1; p <= 2 && ok; ++p)
        ok = predict_inter_plane(pctx, cm.grid, cm.grid_stride, bi, row, col, p, h.ss_x, h.ss_y, pred_chroma(p - 1), 64);
    cand_result r;
    if (ok && code_residual(best.prediction_rate, 0, best_rd, &r) && r.rd < best_rd) {
      // code_residual does not fill this field, so it is carried over before the result replaces
      // the best.
      r.prediction_rate = best.prediction_rate;
      keep_best(best_entry, r);
    }
    x->default_inter_kind_only = 1;
  }

  void keep_best(int entry, const cand_result& r) {
    best_rd = r.rd;
    best = r;
    // Copies the candidate from x->mbmi, so this must be called before another evaluation touches
    // it.
    best_bi = x->mbmi;
    // An inter block is marked skipped by its own decision, an intra block when it has no
    // coefficients.
    best_bi.skip = r.coded_skip || (r.skippable && best_bi.ref[0] == ref_intra);
    best_entry = entry;
  }
};

}  // namespace

// ---------------------------------------------------------------- block

rd_outcome search_inter_block(compressor* cpi, search_thread* th, block_shape shape, candidate_context* ctx,
                              int64_t rd_budget) {
  block_search s(cpi, th, shape);
  block_state* x = th->x;
  const frame_header& h = cpi->common.hdr;
  const speed_features& sf = cpi->sf;
  const search_context* sc = cpi->td.search.get();
  s.set_up();
  s.build_masks();

  tile_search_data* td = th->tile;
  const int seg = h.seg.enabled ? x->segment_id : 0;
  // The thresholds are laid out by segment, then shape, then candidate. Without segmentation the
  // row of segment 0 is used.
  const int* thresholds = sc->thresholds.get() + ((size_t)seg * SHAPE_COUNT + shape) * MODE_ORDER_ENTRIES;
  int thr[MODE_ORDER_ENTRIES];
  // The first seven candidates have no threshold. The others are scaled by the tile's learned
  // factor, where 32 is neutral: 1000 with a factor of 48 gives 1500. INT_MAX stays as it is and
  // means the candidate is not tried.
  for (int i = 0; i < MODE_ORDER_ENTRIES; ++i)
    thr[i] = i < 7 ? 0
                   : thresholds[i] == INT_MAX ? INT_MAX
                                              : (int)std::min<int64_t>((int64_t)thresholds[i] *
                                                                           td->threshold_factor[shape][i] >> 5,
                                                                       INT_MAX - 1);
  // This points into the tile's data, so the sorting below persists and the next block of this
  // shape starts from the new order.
  uint8_t* order = td->mode_map[shape];
  const int late_cutoff = std::min<int>(sf.late_cutoff, MODE_ORDER_ENTRIES);
  const bool scheduling = sf.mode_scheduling_qindex > 0 && h.quant.base_q < sf.mode_scheduling_qindex;
  if (scheduling) {
    const int last = std::min(late_cutoff, MODE_ORDER_ENTRIES - 1);
    // A bubble sort that brings low thresholds forward, leaving the first five places alone. Equal
    // thresholds do not swap, so the earlier order is kept among them.
    for (int i = 5; i <= last; ++i)
      for (int j = last; j > i; --j)
        if (thr[order[j]] < thr[order[j - 1]]) std::swap(order[j], order[j - 1]);
  }
  // Saved here and put back after the candidates and the refinement, so the caller finds its
  // setting unchanged.
  const uint8_t saved_default = x->default_intra_kind_only;
  x->default_inter_kind_only = sf.default_inter_tx_first ? 1 : 0;
  const int skip_flags = sf.mode_search_skip_flags;
  const bool may_compound = s.compound_ok;

  // An evaluated candidate: the class and filter statistics, and the best.
  const auto account = [&](int i, const cand_result& r) {
    const mode_order_entry& e = candidate_order[i];
    const int r0 = e.ref0;
    const bool compound = e.ref1 > ref_intra;
    // Reference-mode classes (with the flag the select mode codes).
    if (h.ref_mode == REF_SELECT && may_compound) {
      // Intra blocks do not code the single/compound flag, so nothing is taken off for them.
      const int flag = r0 == ref_intra ? 0 : s.mc.comp_inter[s.cc.comp][compound ? 1 : 0];
      const int64_t without = rd_total(r.rate - flag, r.dist, x->rd_multiplier);
      if (!compound) s.best_policy_rd[REF_SINGLE] = std::min(s.best_policy_rd[REF_SINGLE], without);
      // Intra counts for both classes, because it remains available whichever of them the frame
      // settles on.
      if (compound || r0 == ref_intra)
        s.best_policy_rd[REF_COMPOUND] = std::min(s.best_policy_rd[REF_COMPOUND], without);
      // This class keeps the full cost with the flag, since in such a frame the flag is really
      // written.
      s.best_policy_rd[REF_SELECT] = std::min(s.best_policy_rd[REF_SELECT], r.rd);
    }
    if (r0 != ref_intra)
      for (int f = 0; f < 3; ++f) s.filter_best[f] = std::min(s.filter_best[f], s.uniform_cost_of_candidate[f]);
    if (r0 == ref_intra && r.rd < s.best_intra_rd) {
      s.best_intra_rd = r.rd;
      s.best_intra_mode = e.mode;
    }
    if (r.rd < s.best_rd) {
      s.keep_best(i, r);
      if (r0 != ref_intra) s.last_inter_best_ref = r0;
      // Palette colour maps belong to the candidate that made them.
      if (r0 == ref_intra) {
        const int bw = shape_width[shape], bh = shape_height[shape];
        // The scratch maps have rows of 64 and the context's are packed at the block width. They
        // are copied now, because the next intra candidate may overwrite the scratch.
        if (x->mbmi.palette_size[0])
          for (int y = 0; y < bh; ++y)
            std::memcpy(ctx->color_index_map[0] + y * bw, x->scratch->best_color_maps[0] + y * 64, (size_t)bw);
        if (x->mbmi.palette_size[1]) {
          const int cw = bw >> h.ss_x, ch = bh >> h.ss_y;
          for (int y = 0; y < ch; ++y)
            std::memcpy(ctx->color_index_map[1] + y * cw, x->scratch->best_color_maps[1] + y * 64, (size_t)cw);
        }
      }
    }
  };

  int64_t budget = rd_budget;
  for (int p = 0; p < MODE_ORDER_ENTRIES; ++p) {
    const int i = order[p];
    const mode_order_entry& e = candidate_order[i];
    const int r0 = e.ref0, r1 = e.ref1;
    if (r1 == ref_intra) continue;  // inter-intra candidates are not coded
    // Once the walk passes the cutoff with an inter block leading, the search narrows to first
    // references equal to the winner's. With reference 1 the mask becomes 0xFD.
    if (p == late_cutoff + 1 && s.best_entry >= 0 && s.best_bi.ref[0] > ref_intra) {
      s.ref_excl[0] = 0xFFu & ~(1u << s.best_bi.ref[0]);
      s.ref_excl[1] = SECOND_REF_MASK;
    }
    // Entries without a second reference use bit 0, so the double test below works for them as
    // well.
    const int second_bit = std::max(0, r1);
    if (((s.ref_excl[0] >> r0) & 1) && ((s.ref_excl[1] >> second_bit) & 1)) continue;
    if ((s.mode_excl[r0] >> e.mode) & 1) continue;
    // A candidate must beat both the caller's budget and the best so far. Passing the smaller one
    // lets each stage of the evaluation stop early.
    const int64_t limit = std::min(budget, s.best_rd);
    int64_t t = thr[i];
    // When the leader needs no residual, others are unlikely to beat it, so the bar is doubled.
    // The variable is 64 bits wide so that this cannot overflow.
    if (scheduling && s.best.skippable && t != INT_MAX) t *= 2;
    // The threshold is the cost the current limit must at least have for the candidate to be worth
    // trying: at 5000, a block already coded for 4000 passes it over.
    if (t == INT_MAX || limit < t) continue;
    const bool compound = r1 > ref_intra;
    if (compound) {
      // Both references must be usable on their own, since compounds build on their vectors and
      // models. A segment with a fixed reference codes no pairs.
      if (!may_compound || !s.ref_enabled(r1) || !s.ref_enabled(r0) || seg_feature_active(h.seg, x->segment_id, SEG_REF))
        continue;
      if ((skip_flags & SKIP_COMP_AFTER_INTRA_BEST) && s.best_entry >= 0 && s.best_bi.ref[0] == ref_intra) continue;
    } else if (r0 != ref_intra) {
      if (!s.ref_enabled(r0)) continue;
      // A compound-only frame still lets blocks with a side below 8 use one reference.
      if (h.ref_mode == REF_COMPOUND && s.bw >= 8 && s.bh >= 8) continue;
    }
    if (r0 == ref_intra) {
      // Intra is left out when the inter prediction error is below the block's own variation. The
      // variance is per sample, so it is multiplied by the sample count: 50 in a 16x16 block gives
      // 50 << 8 = 12800.
      if (sf.adaptive_mode_search && s.last_inter_best_ref > 0 &&
          s.refs[s.last_inter_best_ref].pred_error != UINT32_MAX &&
          (int64_t)s.refs[s.last_inter_best_ref].pred_error < (s.source_variance() << shape_samples_log2[shape]))
        continue;
      if (e.mode != intra_dc) {
        if ((skip_flags & SKIP_INTRA_LOW_VARIANCE) && s.source_variance() < 64) continue;
        if ((skip_flags & SKIP_INTRA_AFTER_INTER_BEST) && e.mode >= intra_d45 && s.best_entry >= 0 &&
            s.best_bi.ref[0] > ref_intra)
          continue;
        // The angles between the main directions are tried only if the best intra mode so far is
        // one of their two neighbours. Those have to come earlier in the order for this to work.
        if (skip_flags & SKIP_IN_BETWEEN_DIRECTIONS) {
          const int b = s.best_intra_mode;
          if (e.mode == intra_d111 && b != intra_v && b != intra_d135) continue;
          if (e.mode == intra_d67 && b != intra_v && b != intra_d45) continue;
          if (e.mode == intra_d203 && b != intra_h && b != intra_d45) continue;
          if (e.mode == intra_d157 && b != intra_h && b != intra_d135) continue;
        }
      }
    } else {
      // Zero vectors under identity global motion: keep the cheaper mode.
      const bool identity = s.fd.refs[r0] && h.global_motion[r0].type == WARP_IDENTITY &&
                            (!compound || h.global_motion[r1].type == WARP_IDENTITY);
      // With identity global motion, a zero nearest or near vector gives the same prediction as
      // the global mode, so trying both would be wasted work. On equal rates global yields, so the
      // two tests cannot remove both.
      if (identity && !compound && e.mode != inter_new) {
        const ref_data& d = s.refs[r0];
        const int ctx = d.mode_ctx;
        const auto cost = [&](int m) { return inter_mode_rate(s.mc, m, ctx); };
        const mv zero{};
        if (e.mode == inter_near && d.near == zero && cost(inter_near) > cost(inter_global)) continue;
        if (e.mode == inter_nearest && d.nearest == zero && cost(inter_nearest) > cost(inter_global)) continue;
        if (e.mode == inter_global &&
            ((d.nearest == zero && cost(inter_global) >= cost(inter_nearest)) ||
             (d.near == zero && cost(inter_global) >= cost(inter_near))))
          continue;
      }
      // The same rule for pairs, where both vectors of a candidate must be zero. The pair lists
      // are built here if needed, since the mode context comes from them.
      if (identity && compound &&
          (e.mode == comp_nearest_nearest || e.mode == comp_near_near || e.mode == comp_global_global)) {
        const int type = ref_pair_index(r0, r1);
        s.ensure_pair_lists(type);
        const int ctx = s.is->mvs.lists.pair_mode_context[type];
        const auto cost = [&](int m) { return inter_mode_rate(s.mc, m, ctx); };
        const mv g[2] = {s.refs[r0].global, s.refs[r1].global};
        mv nn[2], nr[2];
        s.pair_candidate(type, 0, g, nn);
        s.pair_candidate(type, 1, g, nr);
        const mv zero{};
        const bool nn_zero = nn[0] == zero && nn[1] == zero, nr_zero = nr[0] == zero && nr[1] == zero;
        if (e.mode == comp_near_near && nr_zero && cost(comp_near_near) > cost(comp_global_global)) continue;
        if (e.mode == comp_nearest_nearest && nn_zero && cost(comp_nearest_nearest) > cost(comp_global_global))
          continue;
        if (e.mode == comp_global_global && ((nn_zero && cost(comp_global_global) >= cost(comp_nearest_nearest)) ||
                                             (nr_zero && cost(comp_global_global) >= cost(comp_near_near))))
          continue;
      }
    }

    cand_result r;
    const bool ok = r0 == ref_intra ? s.evaluate_intra(e, limit, &r) : s.evaluate_inter(e, limit, &r);
    // A failed candidate may have left x->mbmi half filled. That does no harm, because the best is
    // held in a copy.
    if (!ok || r.rd == INT64_MAX) continue;
    account(i, r);
  }
  // Masks, thresholds and rejections may leave nothing; a block searched
  // without a budget must still have a choice, or its superblock has none
  // to code: intra_dc is codable unless a segment names an inter reference.
  const bool intra_codable =
      !seg_feature_active(h.seg, x->segment_id, SEG_REF) || h.seg.feature_data[x->segment_id][SEG_REF] == ref_intra;
  // The fallback runs without masks or limit. With a finite budget an empty result is a valid
  // answer, as the caller then has something cheaper.
  if (s.best_entry < 0 && rd_budget == INT64_MAX && intra_codable) {
    cand_result r;
    if (s.evaluate_intra(candidate_order[INTRA_DC_ENTRY], INT64_MAX, &r) && r.rd != INT64_MAX)
      account(INTRA_DC_ENTRY, r);
  }
  // This must come after the fallback and before the flags are restored, as it works on the final
  // winner and reads default_inter_kind_only.
  s.refine_best_transform();
  x->default_intra_kind_only = saved_default;
  x->default_inter_kind_only = 0;
  // Returned before the thresholds adapt, so a block that found nothing within its budget does not
  // teach the tile anything.
  if (s.best_entry < 0 || s.best_rd >= rd_budget) return invalid_rd();

  adapt_thresholds(td->threshold_factor, sf.threshold_adapt_strength, shape, s.best_entry, shape_64x64);
  ctx->info = s.best_bi;
  ctx->skippable = s.best.skippable;
  ctx->coded_skip = s.best.coded_skip;
  ctx->rate = s.best.rate;
  ctx->dist = s.best.dist;
  // Positive values mean the class or filter would have been cheaper than the choice made: best
  // 1000 against 950 gives 50. Classes without a candidate, and the filters of an intra winner,
  // count as 0.
  for (int k = 0; k < 3; ++k) {
    ctx->ref_mode_diff[k] = s.best_policy_rd[k] == INT64_MAX ? 0 : s.best_rd - s.best_policy_rd[k];
    ctx->filter_diff[k] = s.filter_best[k] == INT64_MAX || s.best_bi.ref[0] <= ref_intra ? 0 : s.best_rd - s.filter_best[k];
  }
  rd_outcome out;
  out.rate = s.best.rate;
  out.dist = s.best.dist;
  out.rdcost = s.best_rd;
  return out;
}

int inter_record_rate(compressor* cpi, search_thread* th, int row, int col, const block_info& bi) {
  const block_shape shape = static_cast<block_shape>(bi.shape);
  block_state* x = th->x;
  // The position comes first because set_up reads it from x->xd. The call overwrites x->mbmi and
  // leaves xd.bi pointing at it, so the caller's working block is lost.
  set_block_position(&x->xd, row, col, shape, x->rec);
  x->mbmi = bi;
  x->xd.bi = &x->mbmi;
  block_search s(cpi, th, shape);
  s.set_up();
  for (int dir = 0; dir < 2; ++dir) s.filter_ctx[dir] = interp_filter_context(&x->xd, dir, bi.ref[0], bi.ref[1]);
  // Uses the vector costs as the writer spends them, without the discounts of the search. The
  // coefficients are not part of the returned rate.
  const int pred = s.prediction_rate(bi, false);
  if (pred == INT_MAX) return INT_MAX;
  int rate = pred + s.filter_rate(bi) + s.skip_cost[bi.skip ? 1 : 0];
  if (!bi.skip) {
    transform_size smallest = static_cast<transform_size>(bi.tx_size);
    if (uses_tx_tree(cpi->common.hdr, bi)) {
      tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
      const codec_common& cm = cpi->common;
      // The tree is cut at the frame edge, in units of cells, so transform blocks wholly outside
      // are not visited.
      const int n = tx_tree_blocks(bi, std::min<int>(shape_width_cells[shape], cm.cell_cols - col),
                                   std::min<int>(shape_height_cells[shape], cm.cell_rows - row), pos);
      // The transform type is priced for the smallest block of the tree, so the search runs over
      // all positions and compares coefficient counts.
      for (int i = 0; i < n; ++i)
        if (tsize_coeffs[pos[i].size] < tsize_coeffs[smallest]) smallest = pos[i].size;
    }
    rate += inter_tx_type_rate(cpi, *x, smallest, static_cast<transform_kind>(bi.tx_kind));
  }
  return rate;
}

rd_outcome decide_skip_segment_block(compressor* cpi, search_thread* th, block_shape shape, candidate_context* ctx) {
  block_state* x = th->x;
  const frame_header& h = cpi->common.hdr;
  const search_context* sc = cpi->td.search.get();
  const inter_frame_data& fd = sc->inter;
  const mode_costs& mc = *x->mc;
  block_info& bi = x->mbmi;
  const ref_contexts cc = reference_contexts(&x->xd);
  // The mode and reference are fixed rather than searched: the global vector of the last
  // reference. The vector is stored as its own predictor too, so no difference remains.
  bi.mode = inter_global;
  bi.ref[0] = ref_last;
  bi.ref[1] = ref_none;
  const mv g = global_motion_vector(h.global_motion[ref_last], h.eighth_pel_mv != 0, shape, x->xd.cell_row,
                                    x->xd.cell_col);
  mv_to(g, bi.mv[0]);
  mv_to(g, bi.predicted_mv[0]);
  bi.mv[1][0] = bi.mv[1][1] = 0;
  bi.motion_mode = 0;
  bi.compound_type = 0;
  bi.interintra_mode = -1;
  bi.uv_mode = intra_dc;
  bi.skip = 1;
  // The record must be complete even though no residual follows, so the transform fields get the
  // uniform size and the default type.
  bi.tx_size = inter_uniform_tx_size(cpi, *x, shape);
  std::memset(bi.inter_tx_sizes, bi.tx_size, sizeof bi.inter_tx_sizes);
  bi.min_tx_square = tsize_square_of_min[bi.tx_size];
  bi.tx_kind = vdct_hdct;
  int filter_rate = 0;
  int f = h.frame_filter == FILTER_SWITCHABLE ? 0 : h.frame_filter;
  if (h.frame_filter == FILTER_SWITCHABLE) {
    const int ctx0 = interp_filter_context(&x->xd, 0, ref_last, ref_none);
    const int ctx1 = interp_filter_context(&x->xd, 1, ref_last, ref_none);
    const auto rate_of = [&](int k) { return mc.interp_filter[ctx0][k] + mc.interp_filter[ctx1][k]; };
    filter_rate = rate_of(0);
    // Filters are compared only when the global motion is at most a translation; a stronger warp
    // keeps filter 0.
    bool search = h.global_motion[ref_last].type <= WARP_TRANSLATION;
    if (search) {
      // Source variance per sample against the filter-search threshold.
      const block_ctx& xd = x->xd;
      const int stride = fb_stride(*x->src, 0);
      const uint8_t* src = fb_plane(*x->src, 0) + (ptrdiff_t)xd.cell_row * 4 * stride + xd.cell_col * 4;
      const bool hbd = fb_is_hbd(*x->src);
      // Only the visible part of the block is measured, as in block_search::source_variance, and
      // samples are again reduced to the 8-bit scale.
      const int vw = std::min<int>(shape_width[shape], h.width - xd.cell_col * 4);
      const int vh = std::min<int>(shape_height[shape], h.height - xd.cell_row * 4);
      int64_t sum = 0, sq = 0;
      for (int r = 0; r < vh; ++r)
        for (int c = 0; c < vw; ++c) {
          const int v = hbd ? samples16(src)[r * stride + c] >> (h.bit_depth - 8) : src[r * stride + c];
          sum += v;
          sq += v * v;
        }
      const int64_t n = std::max(1, vw * vh);
      // On flat content below the threshold filter 0 is kept without comparing the rates of the
      // others.
      search = (sq - sum * sum / n) / n >= cpi->sf.filter_search_var_threshold;
    }
    if (search)
      for (int k = 1; k < 3; ++k)
        if (rate_of(k) < filter_rate) {
          filter_rate = rate_of(k);
          f = k;
        }
  }
  bi.interp_filter[0] = bi.interp_filter[1] = (uint16_t)f;
  (void)fd;
  const bool seg_ref = seg_feature_active(h.seg, x->segment_id, SEG_REF);
  // When the segment names the reference, neither the references nor the intra/inter flag are
  // written. The mode, vector and skip flag add nothing to the rate here.
  const int rate = filter_rate + (seg_ref ? 0 : reference_rate(mc, cc, h, shape, ref_last, ref_none) +
                                                    mc.intra_inter[intra_inter_context(&x->xd)][1]);
  ctx->info = bi;
  ctx->skippable = 1;
  ctx->coded_skip = 1;
  ctx->rate = rate;
  // No prediction is formed, so the distortion is reported as zero and the returned cost compares
  // rates alone.
  ctx->dist = 0;
  for (int k = 0; k < 3; ++k) ctx->ref_mode_diff[k] = ctx->filter_diff[k] = 0;
  rd_outcome out;
  out.rate = rate;
  out.dist = 0;
  out.rdcost = rd_total(rate, 0, x->rd_multiplier);
  return out;
}

}  // namespace zeb
