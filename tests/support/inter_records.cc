/*
 * Draws random block decisions that respect what the block syntax can express, so that a writer
 * can code the record unchanged. random_inter_record works in the order of dependence: segment,
 * skip and deltas first, then intra or inter, references, mode, candidate index, vectors and
 * finally the tools and transforms that those choices permit. Later steps read fields written by
 * earlier ones, both directly and through helpers that take the record. Each draw also advances
 * the shared generator, so adding or moving one changes all that follows for a given seed.
 */
#include "support/inter_records.h"

#include <algorithm>
#include <cstdlib>

#include "common/inter/inter_block.h"
#include "common/transform/transform_sets.h"
#include "entropy/block_syntax.h"

namespace zeb::test {

namespace {

// Picks evenly among the references in lo..hi whose mask bit is set; mask 5 allows references 1
// and 3. It returns -1 when none is left, and the caller stores the result as a reference without
// a check, so allowed_refs has to name at least one.
int pick_allowed(rng& r, uint8_t mask, int lo, int hi) {
  int options[8], n = 0;
  for (int ref = lo; ref <= hi; ++ref)
    if (mask & (1 << (ref - 1))) options[n++] = ref;
  return n ? options[r.range(0, n - 1)] : -1;
}

// Picks evenly among the pairs that ref_pair_index accepts and whose two members are both allowed.
// Pairs are tried with the lower reference first. When none qualifies it returns false and leaves
// r0 and r1 alone.
bool pick_pair(rng& r, uint8_t mask, int* r0, int* r1) {
  // Room for 16 pairs, which is fewer than the 21 that seven references could form, so the
  // ref_pair_index test is also what keeps n within the array.
  int pairs[16][2], n = 0;
  for (int a = ref_last; a <= ref_alt; ++a)
    for (int b = a + 1; b <= ref_alt; ++b)
      if (ref_pair_index(a, b) >= 0 && (mask & (1 << (a - 1))) && (mask & (1 << (b - 1)))) {
        pairs[n][0] = a;
        pairs[n][1] = b;
        ++n;
      }
  if (!n) return false;
  const int k = r.range(0, n - 1);
  *r0 = pairs[k][0];
  *r1 = pairs[k][1];
  return true;
}

void random_tree(rng& r, block_info* bi, int row, int col, transform_size size, int depth, int split_percent) {
  const transform_size sub = tx_split_size(size);
  // Positions and sizes here are in cells of 4 samples: a transform 32 samples wide covers 8
  // columns.
  const int tw = tsize_width[size] >> 2, th = tsize_height[size] >> 2;
  // The generator is consulted only when a split is possible, so nodes at the depth limit and
  // sizes that cannot split consume no draw.
  if (depth < TX_TREE_MAX_DEPTH && sub != tsize_invalid && r.range(0, 99) < split_percent) {
    const int sw = tsize_width[sub] >> 2, sh = tsize_height[sub] >> 2;
    for (int i = 0; i < th; i += sh)
      for (int j = 0; j < tw; j += sw) random_tree(r, bi, row + i, col + j, sub, depth + 1, split_percent);
    return;
  }
  // A leaf writes its size into every cell it covers, since the tree is stored as a map of sizes
  // and not as split flags.
  for (int i = 0; i < th; ++i)
    for (int j = 0; j < tw; ++j) bi->inter_tx_sizes[row + i][col + j] = size;
}

// The smallest transform of a tree, over the visible part.
transform_size smallest_tree_size(const block_ctx* xd, const block_info& bi) {
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  // Clips the block to the frame: a block 16 cells wide that starts 4 cells before the right edge
  // is searched over 4 columns.
  const int n = tx_tree_blocks(bi, std::min(xd->w_cells, xd->cm->cell_cols - xd->cell_col),
                               std::min(xd->h_cells, xd->cm->cell_rows - xd->cell_row), pos);
  // Starts from bi.tx_size, so the caller has to set that to the top size first. Sizes are ranked
  // by coefficient count, not by width or height.
  transform_size s = static_cast<transform_size>(bi.tx_size);
  for (int i = 0; i < n; ++i)
    if (tsize_coeffs[pos[i].size] < tsize_coeffs[s]) s = pos[i].size;
  return s;
}

void random_intra_modes(rng& r, block_ctx* xd, block_info* bi, const inter_record_options& opt) {
  const frame_header& h = xd->cm->hdr;
  const block_shape shape = xd->shape;
  bi->ref[0] = ref_intra;
  bi->ref[1] = ref_none;
  bi->interintra_mode = -1;
  // One draw in four forces DC, besides the DC results of the even draw. Palettes need DC, so this
  // bias makes them turn up more often.
  bi->mode = r.range(0, 3) ? r.range(0, INTRA_MODES - 1) : int(intra_dc);
  bi->uv_mode = xd->has_chroma ? (r.range(0, 2) ? r.range(0, INTRA_MODES - 1) : int(intra_dc)) : int(intra_dc);
  if (angle_deltas_coded(shape)) {
    // An angle delta is drawn for directional modes only; for others the field keeps the zero of
    // the cleared record.
    if (is_directional_mode(bi->mode)) bi->angle_delta[0] = int8_t(r.range(-3, 3));
    if (is_directional_mode(bi->uv_mode)) bi->angle_delta[1] = int8_t(r.range(-3, 3));
  }
  if (opt.palettes && palette_allowed_for(h, shape)) {
    const int max_color = (1 << h.bit_depth) - 1;
    if (bi->mode == intra_dc && r.range(0, 2) == 0) {
      bi->palette_size[0] = uint8_t(r.range(2, 8));
      // Colours are drawn independently, so they come in no particular order and may repeat.
      for (int i = 0; i < bi->palette_size[0]; ++i) bi->palette_colors[0][i] = uint16_t(r.range(0, max_color));
    }
    if (xd->has_chroma && bi->uv_mode == intra_dc && r.range(0, 2) == 0) {
      bi->palette_size[1] = uint8_t(r.range(2, 8));
      for (int i = 0; i < bi->palette_size[1]; ++i) {
        // The two chroma planes share one palette size, so their colours are filled in pairs.
        bi->palette_colors[1][i] = uint16_t(r.range(0, max_color));
        bi->palette_colors[2][i] = uint16_t(r.range(0, max_color));
      }
    }
  }
}

}  // namespace

// The references and mode of bi have to be set before this call, as they select the list and the
// rule.
int max_candidate_index(const block_ctx* xd, block_mv_cache* mvs, const block_info& bi) {
  const bool pair = bi.ref[1] > ref_intra;
  const int type = pair ? ref_pair_index(bi.ref[0], bi.ref[1]) : bi.ref[0];
  const int count = mv_lists_of(mvs, xd, type).count[type];
  const int m = bi.mode;
  // New-vector modes can point at any listed candidate, up to index 2: a count of 4 gives 2, a
  // count of 1 or 0 gives 0.
  if (m == inter_new || m == comp_new_new) return std::clamp(count - 1, 0, 2);
  // Near modes have one candidate fewer to choose from: a count of 3 gives 1, and counts of 2 or
  // less give 0.
  if (m == inter_near || m == comp_near_near || m == comp_near_new || m == comp_new_near)
    return std::clamp(count - 2, 0, 2);
  return 0;
}

bool set_mode_vectors(block_ctx* xd, block_mv_cache* mvs, const mv diff[2]) {
  block_info* bi = xd->bi;
  const mode_vectors v = reference_vectors(xd, mvs, *bi);
  const bool pair = bi->ref[1] > ref_intra;
  for (int k = 0; k < 2; ++k) {
    if (k == 1 && !pair) {
      // A single-reference block, inter-intra included, gets zeros in the second vector instead of
      // leftovers from an earlier attempt.
      bi->mv[1][0] = bi->mv[1][1] = bi->predicted_mv[1][0] = bi->predicted_mv[1][1] = 0;
      break;
    }
    // The sum is formed in int and tested before it is narrowed to 16 bits. A difference counts
    // only for a component whose mode codes a new vector.
    const int row = v.ref[k].row + (v.is_new[k] ? diff[k].row : 0);
    const int col = v.ref[k].col + (v.is_new[k] ? diff[k].col : 0);
    // A failure on the second vector leaves the first already written, so after false the vectors
    // have to be set again.
    if (row < MV_COMPONENT_MIN || row > MV_COMPONENT_MAX || col < MV_COMPONENT_MIN || col > MV_COMPONENT_MAX)
      return false;
    bi->mv[k][0] = int16_t(row);
    bi->mv[k][1] = int16_t(col);
    bi->predicted_mv[k][0] = v.ref[k].row;
    bi->predicted_mv[k][1] = v.ref[k].col;
    if (!v.is_new[k]) {
      bi->predicted_mv[k][0] = int16_t(row);
      bi->predicted_mv[k][1] = int16_t(col);
    }
  }
  return true;
}

void random_inter_record(rng& r, block_ctx* xd, block_mv_cache* mvs, delta_state* deltas,
                         const inter_record_options& opt) {
  const codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  block_info* bi = xd->bi;
  const block_shape shape = xd->shape;
  bi->shape = shape;
  bi->interintra_mode = -1;

  int seg = 0;
  if (h.seg.enabled && frame_is_intra(h)) {
    seg = r.range(0, MAX_SEGMENTS - 1);
  } else if (h.seg.enabled) {
    const int predicted = predicted_segment_id(xd);
    // The whole condition before the question mark decides. Without a map update the id has to be
    // the predicted one; with temporal update a coin toss picks prediction; otherwise any segment
    // may be drawn.
    seg = !h.seg.update_map || (h.seg.temporal_update && r.range(0, 1)) ? predicted : r.range(0, MAX_SEGMENTS - 1);
  }
  bi->segment_id = uint8_t(seg);
  // The segment's skip feature forces skip to 1, and no draw is made in that case.
  bi->skip = seg_feature_active(h.seg, seg, SEG_SKIP) ? 1 : uint8_t(r.range(0, 99) < opt.skip_percent);
  if (deltas->sb_first) {
    // Cleared even if no delta is coded, so only the first block of a superblock can change the
    // running values.
    deltas->sb_first = false;
    if (block_deltas_coded(h, xd->cell_row, xd->cell_col, shape, bi->skip)) {
      // Steps are scaled by the resolution: from q 10 with q_res_log2 2, a draw of -3 gives 10 -
      // 12 = -2, clamped to 1. The floor of 1 keeps deltas from reaching index 0.
      deltas->q = std::clamp(deltas->q + r.range(-3, 3) * (1 << h.delta.q_res_log2), 1, 255);
      if (h.delta.lf_present)
        deltas->lf = std::clamp(deltas->lf + r.range(-2, 3) * (1 << h.delta.lf_res_log2), 0, 63);
    }
  }
  // Each block records the running values, also when it coded no delta itself.
  bi->qindex = deltas->q;
  bi->lf_delta = deltas->lf;

  bool inter = !frame_is_intra(h) && r.range(0, 99) >= opt.intra_percent;
  // -1 means that the segment fixes no reference. A fixed reference overrides the random intra or
  // inter choice made above.
  int seg_ref = -1;
  if (!frame_is_intra(h) && seg_feature_active(h.seg, seg, SEG_REF)) {
    seg_ref = h.seg.feature_data[seg][SEG_REF];
    inter = seg_ref != ref_intra;
  }
  const bool lossless = h.seg_lossless[seg];
  // Only these blocks can carry a transform tree: the frame selects sizes per block, the segment
  // is not lossless, and the block is larger than 4x4.
  const bool tree_frame = h.tx_mode == policy_select && !lossless && shape != shape_4x4;
  if (!inter) {
    random_intra_modes(r, xd, bi, opt);
    if (lossless)
      bi->tx_size = tsize_4x4;
    else if (intra_tx_size_coded(h, shape, false))
      bi->tx_size = tx_size_of_symbol(shape, r.range(0, tx_size_category(shape) + 1));
    else
      bi->tx_size = uniform_tx_size(shape, h.tx_mode);
    const transform_size tx = static_cast<transform_size>(bi->tx_size);
    bi->min_tx_square = tsize_square_of_min[tx];
    // When the kind is not coded, tx_kind keeps the zero of the cleared record.
    if (tx_kind_coded(h, *bi, false, tx)) {
      const int set = tx_set_of(tx, false, h.small_tx_set);
      bi->tx_kind = tx_set_members[set][r.range(0, tx_set_size[set] - 1)];
    }
    return;
  }

  // References.
  if (seg_ref > 0) {
    bi->ref[0] = int8_t(seg_ref);
    bi->ref[1] = ref_none;
  } else {
    bool compound = false;
    if (shape_allows_compound(shape))
      compound = h.ref_mode == REF_COMPOUND || (h.ref_mode == REF_SELECT && r.range(0, 99) < opt.compound_percent);
    int r0 = 0, r1 = 0;
    // Falls back to a single reference when the allowed set contains no codable pair.
    if (compound && !pick_pair(r, opt.allowed_refs, &r0, &r1)) compound = false;
    if (compound) {
      bi->ref[0] = int8_t(r0);
      bi->ref[1] = int8_t(r1);
    } else {
      bi->ref[0] = int8_t(pick_allowed(r, opt.allowed_refs, ref_last, ref_alt));
      bi->ref[1] = ref_none;
    }
  }
  const bool pair = bi->ref[1] > ref_intra;
  const int type = pair ? ref_pair_index(bi->ref[0], bi->ref[1]) : bi->ref[0];
  const block_mv_lists& lists = mv_lists_of(mvs, xd, type);

  // Mode and candidate index.
  if (seg_feature_active(h.seg, seg, SEG_SKIP)) {
    // The segment's skip feature leaves no choice of mode, so the global one is taken.
    bi->mode = pair ? comp_global_global : inter_global;
  } else if (pair) {
    bi->mode = r.range(comp_nearest_nearest, comp_new_new);
  } else if (lists.mode_context[type] & MODE_CTX_ALL_GLOBAL) {
    bi->mode = r.range(0, 1) ? inter_global : inter_new;
  } else {
    bi->mode = r.range(inter_nearest, inter_new);
  }
  // Has to follow the mode, because the limit depends on it.
  bi->ref_mv_index = uint8_t(r.range(0, max_candidate_index(xd, mvs, *bi)));

  // Vectors: new ones at random distances, now and then far beyond the frame.
  const bool hp = h.eighth_pel_mv != 0;
  mv diff[2];
  for (int k = 0; k < 2; ++k) {
    // Units are 1/8 sample, so 4000 reaches up to 500 samples in each direction.
    const int range = r.range(0, 99) < opt.far_mv_percent ? 4000 : opt.new_mv_range;
    int dr = r.range(-range, range), dc = r.range(-range, range);
    if (!hp) {
      // Without eighth-sample precision the lowest bit has to be zero. Clearing it rounds towards
      // minus infinity: 5 becomes 4 and -5 becomes -6.
      dr &= ~1;
      dc &= ~1;
    }
    diff[k] = {int16_t(dr), int16_t(dc)};
  }
  if (!set_mode_vectors(xd, mvs, diff)) {
    // With zero differences each new vector equals its candidate, which replaces the vectors that
    // went out of range.
    const mv none[2] = {};
    set_mode_vectors(xd, mvs, none);
  }

  // Inter-intra, motion mode, compound type.
  if (opt.interintra && h.ref_mode != REF_COMPOUND && h.interintra_enabled && shape >= shape_8x8 &&
      shape <= shape_64x32 && !pair && r.range(0, 3) == 0) {
    // Inter-intra is marked by ref_intra as second reference. This is why compound blocks are
    // recognised by ref[1] > ref_intra and not by ref[1] being set.
    bi->ref[1] = ref_intra;
    bi->interintra_mode = r.range(0, 3);
    if (shape_has_wedges(shape) && r.range(0, 1)) {
      bi->interintra_wedge = 1;
      bi->wedge_index = int8_t(r.range(0, 15));
    }
  }
  // Comes after inter-intra, since motion_mode_coded is given the record with that choice in it.
  // Mode 2 is drawn only if the block has warp samples and its reference is not scaled.
  if (opt.motion_modes && motion_mode_coded(xd, *bi))
    bi->motion_mode = has_warp_samples(xd, bi->ref[0]) && !reference_is_scaled(*cm, bi->ref[0]) ? r.range(0, 2)
                                                                                                : r.range(0, 1);
  if (opt.masked_compound && pair && h.masked_compound_enabled) {
    // Type 1 needs a wedge, so shapes without wedges choose between 0 and 2.
    if (shape_has_wedges(shape))
      bi->compound_type = r.range(0, 2);
    else
      bi->compound_type = r.range(0, 1) ? 2 : 0;
    if (bi->compound_type == 1) {
      bi->wedge_index = int8_t(r.range(0, 15));
      bi->wedge_sign = int8_t(r.range(0, 1));
    } else if (bi->compound_type == 2) {
      bi->mask_type = int8_t(r.range(0, 1));
    }
  }

  // Filters.
  const auto warps = [&](int ref) { return ref > ref_intra && h.global_motion[ref].type > WARP_TRANSLATION; };
  // A global mode counts as warped only from 8x8 upwards, and for a compound block only if both
  // references have a motion type beyond translation.
  const bool global_warp = (bi->mode == inter_global || bi->mode == comp_global_global) && shape_width[shape] >= 8 &&
                           shape_height[shape] >= 8 && warps(bi->ref[0]) && (!pair || warps(bi->ref[1]));
  if (bi->motion_mode == 2 || global_warp || h.frame_filter != FILTER_SWITCHABLE) {
    // No filter is drawn for warped blocks or under a fixed frame filter. Both directions take the
    // frame's filter, or 0 if the frame leaves the choice to the blocks.
    bi->interp_filter[0] = bi->interp_filter[1] = uint16_t(h.frame_filter == FILTER_SWITCHABLE ? 0 : h.frame_filter);
  } else {
    bi->interp_filter[0] = uint16_t(r.range(0, 2));
    bi->interp_filter[1] = uint16_t(r.range(0, 2));
  }

  // Transforms.
  transform_size smallest;
  if (tree_frame && !bi->skip) {
    const auto top = static_cast<transform_size>(max_rect_tsize[shape]);
    bi->tx_size = top;
    const int tw = tsize_width[top] >> 2, th = tsize_height[top] >> 2;
    // A block larger than its top transform gets one tree for each top-size area.
    for (int i = 0; i < xd->h_cells; i += th)
      for (int j = 0; j < xd->w_cells; j += tw) random_tree(r, bi, i, j, top, 0, opt.split_percent);
    smallest = smallest_tree_size(xd, *bi);
  } else {
    bi->tx_size = lossless ? tsize_4x4 : uniform_tx_size(shape, h.tx_mode);
    // The size map is filled for blocks without a tree as well, so that inter_tx_sizes is valid
    // for every inter block.
    set_uniform_inter_tx_sizes(bi, static_cast<transform_size>(bi->tx_size));
    smallest = static_cast<transform_size>(bi->tx_size);
  }
  bi->min_tx_square = tsize_square_of_min[smallest];
  // Whether a kind is coded, and from which set, follows from the smallest transform of the tree,
  // so this has to wait until the tree is complete.
  if (tx_kind_coded(h, *bi, true, smallest)) {
    const int set = tx_set_of(smallest, true, h.small_tx_set);
    bi->tx_kind = tx_set_members[set][r.range(0, tx_set_size[set] - 1)];
  }
}

}  // namespace zeb::test
