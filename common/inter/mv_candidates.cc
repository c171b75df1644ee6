/*
 * Collects motion vector candidates for a block, separately for each reference type, from coded
 * neighbours and the previous frame. The global vectors are derived first, then for a single
 * reference a plain list of two, and then a weighted stack. The stack is filled from adjacent
 * blocks, co-located records, the corner and farther rows and columns, in that order, because
 * insertion order decides ties and what is dropped once it is full. The finished lists are cached
 * per block. The functions that pick a vector or a coding context read those lists, so building
 * must come first.
 */
#include "common/inter/mv_candidates.h"

#include <algorithm>
#include <cstdlib>

#include "common/inter/global_mv.h"

namespace zeb {

namespace {

// How much a neighbour's mode says about this block's compound mode.
uint8_t mode_counter(int mode) {
  // The values 0, 1, 3 and 9 give each unordered pair of classes its own sum, so the table below
  // can be indexed by the sum alone. The table's 9s sit at sums that no pair produces, such as 5
  // or 7.
  switch (mode) {
    case inter_nearest:
    case inter_near:
    case comp_nearest_nearest:
    case comp_near_near:
      return 0;
    case inter_global:
    case comp_global_global:
      return 3;
    case inter_new:
    case comp_nearest_new:
    case comp_new_nearest:
    case comp_near_new:
    case comp_new_near:
    case comp_new_new:
      return 1;
    default:
      return 9;  // intra
  }
}

// Counter sum of the two neighbours -> compound mode context.
constexpr uint8_t counter_to_context[19] = {2, 3, 4, 1, 3, 9, 0, 9, 9, 5, 5, 9, 5, 9, 9, 9, 9, 9, 6};

bool in_tile(const tile_bounds& t, int r, int c) {
  return r >= t.row_start && r < t.row_end && c >= t.col_start && c < t.col_end;
}

uint8_t vector_context_of(mv v, mv stored) {
  // For spatial neighbours the stored vector is the neighbour's own. Lowering the precision moves
  // it by one at most, so 1 arises there just from a substituted global vector. Temporal
  // candidates are compared with the vector they were predicted from.
  return (std::abs(v.row - stored.row) > 4 || std::abs(v.col - stored.col) > 4) ? 1 : 2;
}

int block_w_cells(const block_info& m) { return shape_width_cells[m.shape]; }
int block_h_cells(const block_info& m) { return shape_height_cells[m.shape]; }

// A rectangular block is the second half of its partition when it does not
// start at the corner of the square it was split from.
bool second_half(const block_ctx* xd) {
  // An 8x16 block is 2 by 4 cells: at column 2, 2 % 4 is not zero, so it is the right half; at
  // column 4 it is the left one.
  if (xd->w_cells < xd->h_cells) return (xd->cell_col % xd->h_cells) != 0;
  if (xd->w_cells > xd->h_cells) return (xd->cell_row % xd->w_cells) != 0;
  return false;
}

}  // namespace

bool top_right_available(const block_ctx* xd) {
  int bs = std::max(xd->w_cells, xd->h_cells);
  const int r = xd->cell_row & (SB_CELLS - 1), c = xd->cell_col & (SB_CELLS - 1);
  // Blocks are coded in quadrant order, so the bottom-right quadrant has nothing coded to its
  // upper right. The loop repeats the question for larger squares while the block touches their
  // right side. For an 8x8 block at superblock cell (4, 2) the answer is yes; at (4, 6) the first
  // test passes, but the 16x16 level has both bits set and it is no.
  bool available = !((r & bs) && (c & bs));
  while (bs < SB_CELLS && (c & bs)) {
    bs <<= 1;
    if ((c & bs) && (r & bs)) {
      available = false;
      break;
    }
  }
  // The left half of a vertical split has its top right above the right half, in a row already
  // coded.
  if (xd->w_cells < xd->h_cells && !second_half(xd)) available = true;
  // The top right of a lower half lies to the right of the upper half, which is coded later.
  if (xd->w_cells > xd->h_cells && second_half(xd)) available = false;
  return available;
}

namespace {

// State of one stack while it is built. The first count entries are distinct vectors or pairs, and
// count stays within MAX_MV_CANDIDATES. The maximum offsets are zero or negative, zero meaning
// nothing to scan on that side. The processed values hold how far an adjacent neighbour already
// accounts for, so farther scans can be skipped.
struct stack_builder {
  const block_ctx* xd;
  const codec_common* cm;
  int r0, r1;
  bool pair;
  bool high_precision;
  mv g0, g1;
  mv_candidate* stack;
  int count = 0;
  int n_new = 0;
  int max_row_offset = 0, max_col_offset = 0;
  int processed_rows = 0, processed_cols = 0;

  const block_info* block_at(int r, int c) const {
    if (!in_tile(xd->tile, r, c)) return nullptr;
    return *grid_at(cm, r, c);
  }

  mv frame_precision(mv v) const { return high_precision ? v : lower_mv_precision(v); }

  // The vector m offers for its reference k: its own, or the global vector
  // of a non-translational global model that m followed.
  mv offered(const block_info& m, int k, mv global, int ref) const {
    const warp_model& gm = cm->hdr.global_motion[ref];
    // Such a model gives a different vector at each position, so the neighbour's vector would be
    // wrong here; the one computed for this block's centre replaces it. A translation is the same
    // everywhere and needs no substitution.
    const bool use_global = (m.mode == inter_global || m.mode == comp_global_global) && gm.type >= WARP_ROTZOOM &&
                            std::min(shape_width[m.shape], shape_height[m.shape]) >= 8;
    return frame_precision(use_global ? global : mv_from(m.mv[k]));
  }

  void try_block(const block_info& m, int len, int weight) {
    const int contribution = len * weight;
    if (!pair) {
      // Both slots are tried, so a compound neighbour also helps a single-reference search, and
      // one that uses r0 twice counts twice.
      for (int k = 0; k < 2; ++k) {
        if (m.ref[k] != r0) continue;
        const mv v = offered(m, k, g0, r0);
        int i = 0;
        while (i < count && !(stack[i].first_mv == v)) ++i;
        // A vector already held gains weight even when the stack is full, while a new one is then
        // dropped. n_new rises just for new entries, so repeated finds of the same vector do not
        // inflate it.
        if (i < count) {
          stack[i].weight += contribution;
        } else if (count < MAX_MV_CANDIDATES) {
          stack[count++] = {v, {}, {vector_context_of(v, mv_from(m.mv[k])), 0}, contribution};
          if (m.mode == inter_new) ++n_new;
        }
      }
      return;
    }
    // Order matters: a neighbour with the same two references swapped is not a match.
    if (m.ref[0] != r0 || m.ref[1] != r1) return;
    const mv p0 = offered(m, 0, g0, r0), p1 = offered(m, 1, g1, r1);
    int i = 0;
    while (i < count && !(stack[i].first_mv == p0 && stack[i].second_mv == p1)) ++i;
    if (i < count) {
      stack[i].weight += contribution;
    } else if (count < MAX_MV_CANDIDATES) {
      stack[count++] = {p0, p1,
                        {vector_context_of(p0, mv_from(m.mv[0])), vector_context_of(p1, mv_from(m.mv[1]))},
                        contribution};
      if (m.mode == comp_new_new) ++n_new;
    }
  }

  // Row at offset r < 0 above the block. A position outside the tile or
  // not yet coded (only the last one, right of the block, can be) ends it.
  void scan_row(int r) {
    const int w = xd->w_cells;
    // Farther rows are sampled at odd columns, one position per 8x8 area. An even start column
    // moves one cell right; a 4-wide block at an odd column is already there, so 4 and 5 both
    // sample column 5.
    int c0 = std::abs(r) < 2 ? 0 : 1;
    if (std::abs(r) >= 2 && w == 1 && (xd->cell_col & 1)) c0 = 0;
    const int end = std::min(w, cm->cell_cols - xd->cell_col);
    if (end <= 0) return;
    for (int i = 0; count < MAX_MV_CANDIDATES;) {
      const block_info* m = block_at(xd->cell_row + r, xd->cell_col + c0 + i);
      if (!m) break;
      int len = std::min(w, block_w_cells(*m));
      // Minimum steps limit the number of positions visited along wide blocks and in farther rows;
      // they also raise the length that small neighbours are credited with.
      if (w >= 16)
        len = std::max(len, 4);
      else if (std::abs(r) >= 2)
        len = std::max(len, 2);
      int weight = 2;
      if (w >= 2 && block_w_cells(*m) >= w) {
        // A neighbour spanning the whole width is credited for its depth at once. For an 8x8 block
        // under a 16x16 one with max_row_offset -6 and r = -1, inc = min(6, 4) = 4. The weight
        // becomes 4, the contribution 2 * 4 = 8, and processed_rows = 4, so row -3 is skipped
        // later while row -5 is still scanned.
        const int inc = std::min(r - max_row_offset + 1, block_h_cells(*m));
        processed_rows = inc - r - 1;
        weight = std::max(2, inc);
      }
      try_block(*m, len, weight);
      i += len;
      if (i >= end) break;
    }
  }

  // The transpose of scan_row: it walks down the column at offset c < 0, with heights for lengths
  // and widths for depth. Its processed_cols likewise suppresses farther columns.
  void scan_col(int c) {
    const int h = xd->h_cells;
    int first = std::abs(c) < 2 ? 0 : 1;
    if (std::abs(c) >= 2 && h == 1 && (xd->cell_row & 1)) first = 0;
    const int end = std::min(h, cm->cell_rows - xd->cell_row);
    if (end <= 0) return;
    for (int i = 0; count < MAX_MV_CANDIDATES;) {
      const block_info* m = block_at(xd->cell_row + first + i, xd->cell_col + c);
      if (!m) break;
      int len = std::min(h, block_h_cells(*m));
      if (h >= 16)
        len = std::max(len, 4);
      else if (std::abs(c) >= 2)
        len = std::max(len, 2);
      int weight = 2;
      if (h >= 2 && block_h_cells(*m) >= h) {
        const int inc = std::min(c - max_col_offset + 1, block_w_cells(*m));
        processed_cols = inc - c - 1;
        weight = std::max(2, inc);
      }
      try_block(*m, len, weight);
      i += len;
      if (i >= end) break;
    }
  }

  void try_single(int r, int c) {
    if (count >= MAX_MV_CANDIDATES) return;
    if (const block_info* m = block_at(xd->cell_row + r, xd->cell_col + c)) try_block(*m, 2, 2);
  }

  // Co-located records of the previous frame; returns the mode-context bit
  // it leaves (set when nothing usable was found).
  uint16_t add_temporal(const frame_mv_record* field) {
    // One record is read per 16x16 area, or per 8x8 when a side is a single cell. A 16x16 block at
    // (8, 8) reads cell (9, 9), and a 32x32 block reads four records.
    const int step = (xd->w_cells == 1 || xd->h_cells == 1) ? 2 : 4;
    uint16_t ctx = 0;
    bool hit = false;
    for (int ro = 0; ro < xd->h_cells; ro += step)
      for (int co = 0; co < xd->w_cells; co += step) {
        const int r = (xd->cell_row | 1) + ro, c = (xd->cell_col | 1) + co;
        if (!in_tile(xd->tile, r, c)) continue;
        const frame_mv_record& rec = field[(ptrdiff_t)r * cm->cell_cols + c];
        for (int k = 0; k < 2; ++k) {
          if (rec.ref_frame[k] != r0) continue;
          const mv v = frame_precision(mv_from(rec.mv[k]));
          // A vector of two samples or more in either direction also sets the bit, even though it
          // is added as a candidate.
          if (std::abs(v.row) > 15 || std::abs(v.col) > 15) ctx |= MODE_CTX_GLOBAL;
          int i = 0;
          while (i < count && !(stack[i].first_mv == v)) ++i;
          if (i < count)
            stack[i].weight += 4;
          else if (count < MAX_MV_CANDIDATES)
            stack[count++] = {v, {}, {vector_context_of(v, mv_from(rec.predicted_vector[k])), 0}, 4};
          hit = true;
        }
      }
    if (!hit) ctx |= MODE_CTX_GLOBAL;
    return ctx;
  }

  // Largest entries first; equal weights keep their order.
  void sort_range(int begin, int end) {
    // Bubble sort that shrinks to the last swap, since everything beyond it is in place. Weights
    // 4, 8, 6 become 8, 6, 4 in one pass, and the next pass swaps nothing and ends. The strict
    // comparison keeps equal weights in order.
    for (int len = end; len > begin;) {
      int last_swap = begin;
      for (int i = begin + 1; i < len; ++i)
        if (stack[i - 1].weight < stack[i].weight) {
          std::swap(stack[i - 1], stack[i]);
          last_swap = i;
        }
      len = last_swap;
    }
  }
};

uint16_t new_near_context(int n_nearest, int n_new, int count) {
  int new_ctx, near_ctx;
  // n_nearest and n_new describe adjacent blocks alone, whereas count includes later finds. One
  // adjacent entry, no new-vector entry and three in total give new_ctx 3 and near_ctx 4, packed
  // into one value.
  if (n_nearest == 0) {
    new_ctx = count >= 1 ? 1 : 0;
    near_ctx = count == 1 ? 1 : count >= 2 ? 2 : 0;
  } else if (n_nearest == 1) {
    new_ctx = n_new == 0 ? 3 : 2;
    near_ctx = count == 1 ? 3 : 4;
  } else {
    new_ctx = n_new == 0 ? 6 : n_new == 1 ? 5 : 4;
    near_ctx = 5;
  }
  return static_cast<uint16_t>(new_ctx | (near_ctx << MODE_CTX_NEAR_SHIFT));
}

// Two vectors at most, from the neighbours on an 8x8 grid and the previous
// frame, each clamped; g fills what stays empty.
struct legacy_list {
  mv v[2];
  int n = 0;
  const block_ctx* xd;
  // True once two different vectors are held.
  bool place(mv candidate) {
    // Clamping comes before the comparison, so two vectors that clamp to the same value fill one
    // place.
    const mv c = clamp_candidate_mv(candidate, xd);
    if (n == 0) {
      v[n++] = c;
      return false;
    }
    if (c == v[0]) return false;
    v[n++] = c;
    return true;
  }
};

mv with_sign_of(mv v, const frame_header& h, int ref, int target) {
  // References on opposite sides in time see motion reversed, so the vector is negated to suit the
  // target.
  if (h.ref_sign[ref] == h.ref_sign[target]) return v;
  return {static_cast<int16_t>(-v.row), static_cast<int16_t>(-v.col)};
}

void build_legacy_list(const stack_builder& s, const frame_mv_record* prev_rec, mv out[2]) {
  const block_ctx* xd = s.xd;
  const frame_header& h = s.cm->hdr;
  const int r0 = s.r0;
  const int h8 = std::max(1, int(shape_height[xd->shape]) / 8), w8 = std::max(1, int(shape_width[xd->shape]) / 8);
  // Offsets are (row, column) in cells, in order of priority. A 16x16 block has h8 = w8 = 2, so it
  // begins with (2, -2) on its left and (-2, 2) above.
  const int pos[9][2] = {{2 * h8 - 2, -2}, {-2, 2 * w8 - 2}, {-2, 2 * ((w8 - 1) >> 1)},
                         {2 * ((h8 - 1) >> 1), -2}, {-2, -2}, {-2, 2 * w8},
                         {2 * h8, -2}, {-2, -6}, {2 * h8 - 2, -6}};
  const int sb_r = xd->cell_row & (SB_CELLS - 1), sb_c = xd->cell_col & (SB_CELLS - 1);
  // Rejects positions past the superblock's bottom or right edge. The first two lie level with the
  // block itself, so the first pass can omit the test for them.
  auto in_sb_area = [&](int i) { return pos[i][0] + sb_r < SB_CELLS && pos[i][1] + sb_c < SB_CELLS; };
  legacy_list list;
  list.xd = xd;
  bool any_in_tile = false;
  auto done = [&] {
    // Places left empty take the global vector as it is, without the clamp that placed vectors
    // get.
    for (int i = list.n; i < 2; ++i) list.v[i] = s.g0;
    out[0] = list.v[0];
    out[1] = list.v[1];
  };
  auto same_ref = [&](const int8_t refs[2], const int16_t vecs[2][2]) {
    // A neighbour gives at most one vector here, its first reference being preferred. True means
    // that the list is full and the search can stop.
    if (refs[0] == r0) return list.place(mv_from(vecs[0]));
    if (refs[1] == r0) return list.place(mv_from(vecs[1]));
    return false;
  };
  auto other_refs = [&](const int8_t refs[2], const int16_t vecs[2][2]) {
    for (int k = 0; k < 2; ++k)
      if (refs[k] > ref_intra && refs[k] != r0 && list.place(with_sign_of(mv_from(vecs[k]), h, refs[k], r0)))
        return true;
    return false;
  };
  // Same-reference vectors come first, from neighbours and then the previous frame. Vectors of
  // other references are tried after that in the same order, so a weaker match cannot displace an
  // exact one.
  for (int i = 0; i < 9; ++i) {
    if (!in_tile(xd->tile, xd->cell_row + pos[i][0], xd->cell_col + pos[i][1])) continue;
    any_in_tile = true;
    if (i >= 2 && !in_sb_area(i)) continue;
    const block_info* m = s.block_at(xd->cell_row + pos[i][0], xd->cell_col + pos[i][1]);
    if (m && same_ref(m->ref, m->mv)) return done();
  }
  if (prev_rec && same_ref(prev_rec->ref_frame, prev_rec->mv)) return done();
  if (any_in_tile)
    for (int i = 0; i < 9; ++i) {
      if (!in_sb_area(i)) continue;
      const block_info* m = s.block_at(xd->cell_row + pos[i][0], xd->cell_col + pos[i][1]);
      if (m && m->ref[0] > ref_intra && other_refs(m->ref, m->mv)) return done();
    }
  if (prev_rec && other_refs(prev_rec->ref_frame, prev_rec->mv)) return done();
  done();
}

}  // namespace

bool ref_pair_of(int ref_type, int* r0, int* r1) {
  static constexpr int8_t same_direction[4][2] = {
      {ref_last, ref_last2}, {ref_last, ref_last3}, {ref_last, ref_golden}, {ref_bwd, ref_alt}};
  if (ref_type >= ref_last && ref_type <= ref_alt) {
    *r0 = ref_type;
    *r1 = ref_none;
    return true;
  }
  // Types 8 to 19 combine four forward with three backward references. Type 13 has offset 5, so 5
  // % 4 = 1 selects the second forward reference and 5 / 4 = 1 the second backward one.
  if (ref_type >= 8 && ref_type < 20) {
    *r0 = ref_last + (ref_type - 8) % 4;
    *r1 = ref_bwd + (ref_type - 8) / 4;
    return true;
  }
  if (ref_type >= 20 && ref_type < REF_PAIR_TYPES) {
    *r0 = same_direction[ref_type - 20][0];
    *r1 = same_direction[ref_type - 20][1];
    return true;
  }
  // The outputs stay unset here, so callers must test the result before using them.
  return false;
}

mv clamp_candidate_mv(mv v, const block_ctx* xd) {
  // The margin is the block's size plus 8 samples in eighths: a 16-wide block may lie up to 192
  // eighths, or 24 samples, beyond the edge.
  const int margin_x = shape_width[xd->shape] * 8 + 64;
  const int margin_y = shape_height[xd->shape] * 8 + 64;
  return {static_cast<int16_t>(std::clamp<int>(v.row, xd->to_top_edge - margin_y, xd->to_bottom_edge + margin_y)),
          static_cast<int16_t>(std::clamp<int>(v.col, xd->to_left_edge - margin_x, xd->to_right_edge + margin_x))};
}

void find_mv_candidates(const block_ctx* xd, int ref_type, const frame_mv_record* prev_field, const mv_sync* sync,
                        block_mv_lists* lists) {
  int r0, r1;
  if (!ref_pair_of(ref_type, &r0, &r1)) return;
  const codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  const bool pair = r1 > ref_intra;
  const tile_bounds& tile = xd->tile;
  const frame_mv_record* field = h.use_previous_mvs ? prev_field : nullptr;

  stack_builder s{};
  s.xd = xd;
  s.cm = cm;
  s.r0 = r0;
  s.r1 = r1;
  s.pair = pair;
  s.high_precision = h.eighth_pel_mv != 0;
  s.stack = lists->stack[ref_type];

  // Compound mode context from the left and above neighbours' modes.
  int counter_sum = 0;
  // A neighbour outside the tile adds 0, which counts the same as one in nearest or near mode.
  if (const block_info* m = s.block_at(xd->cell_row + xd->h_cells - 1, xd->cell_col - 1))
    counter_sum += mode_counter(m->mode);
  if (const block_info* m = s.block_at(xd->cell_row - 1, xd->cell_col + xd->w_cells - 1))
    counter_sum += mode_counter(m->mode);
  lists->pair_mode_context[ref_type] = counter_to_context[counter_sum];

  // Computed before the searches because they substitute g0 and g1 for neighbours' vectors, and
  // the two-entry list is filled up with g0.
  s.g0 = global_motion_vector(h.global_motion[r0], s.high_precision, xd->shape, xd->cell_row, xd->cell_col);
  s.g1 = pair ? global_motion_vector(h.global_motion[r1], s.high_precision, xd->shape, xd->cell_row, xd->cell_col)
              : mv{};

  mv* nearest_near = pair ? nullptr : lists->nearest_near[r0];
  if (!pair) {
    const frame_mv_record* prev_rec = nullptr;
    if (field) {
      const int last_row = tile.row_end - 1, last_col = tile.col_end - 1;
      // Waits for the lowest row this block can read in the previous field, which covers
      // add_temporal below as well. Reading earlier could race with a thread still writing that
      // frame.
      if (sync && sync->wait) sync->wait(sync->data, std::min((xd->cell_row | 1) + xd->h_cells - 1, last_row));
      // Aims at the last 8x8 area of the block: at row 8 with 4 cells of height, 9 + 2 = 11. The
      // clamp keeps it in the tile.
      const int pr = std::min((xd->cell_row | 1) + ((xd->h_cells - 1) & ~1), last_row);
      const int pc = std::min((xd->cell_col | 1) + ((xd->w_cells - 1) & ~1), last_col);
      prev_rec = &field[(ptrdiff_t)pr * cm->cell_cols + pc];
    }
    build_legacy_list(s, prev_rec, nearest_near);
  }

  // The candidate stack.
  uint16_t ctx = 0;
  // For a single-cell block at an odd position the farther offsets shift by one, so they land on
  // odd cells as they do from an even position: row 5 - 2 = 3 and row 4 - 3 = 1.
  const int row_adj = (xd->h_cells == 1 && (xd->cell_row & 1)) ? 1 : 0;
  const int col_adj = (xd->w_cells == 1 && (xd->cell_col & 1)) ? 1 : 0;
  // On the tile's first row the offset stays 0, and nothing above is scanned. At row 10 of a tile
  // starting at row 8 it is max(-6, -2) = -2, so the scan at -3 is left out.
  if (xd->cell_row > tile.row_start)
    s.max_row_offset = std::min(std::max(row_adj - 6, tile.row_start - xd->cell_row), tile.row_end - 1 - xd->cell_row - 1);
  if (xd->cell_col > tile.col_start)
    s.max_col_offset = std::min(std::max(col_adj - 8, tile.col_start - xd->cell_col), tile.col_end - 1 - xd->cell_col - 1);

  if (s.max_row_offset != 0) s.scan_row(-1);
  if (s.max_col_offset != 0) s.scan_col(-1);
  if (top_right_available(xd)) s.try_single(-1, xd->w_cells);
  // Taken before farther sources join, so it marks the boundary of the adjacent group for the
  // bonus, the contexts and the sorting.
  const int n_nearest = s.count;
  const int n_new = s.n_new;
  // The bonus marks adjacent entries: the context functions below recognise them by a weight of at
  // least this value.
  for (int i = 0; i < n_nearest; ++i) s.stack[i].weight += NEAREST_WEIGHT_BONUS;

  if (!pair && field)
    ctx |= s.add_temporal(field);
  else
    ctx |= MODE_CTX_GLOBAL;

  if (xd->cell_row - 1 >= tile.row_start && xd->cell_col - 1 >= tile.col_start) s.try_single(-1, -1);

  for (int i = 2; i <= 3; ++i) {
    const int ro = -(2 * i - 1) + row_adj, co = -(2 * i - 1) + col_adj;
    // A row is scanned if it is within reach and not already credited to a deep adjacent
    // neighbour. The loop tries offsets -3 and -5, before adjustment.
    if (std::abs(ro) <= std::abs(s.max_row_offset) && std::abs(ro) > s.processed_rows) s.scan_row(ro);
    if (std::abs(co) <= std::abs(s.max_col_offset) && std::abs(co) > s.processed_cols) s.scan_col(co);
  }
  const int co = -7 + col_adj;
  if (std::abs(co) <= std::abs(s.max_col_offset) && std::abs(co) > s.processed_cols) s.scan_col(co);

  ctx |= new_near_context(n_nearest, n_new, s.count);
  // Two separate sorts keep adjacent entries in front, however much weight the later ones have
  // gathered.
  s.sort_range(0, n_nearest);
  s.sort_range(n_nearest, s.count);

  if (!pair) {
    // Stack entries replace the two-entry list from the front, so with one entry the second place
    // keeps its earlier vector. The stack itself stays unclamped for single references, and
    // candidate_vectors clamps what it reads from it.
    for (int j = 0; j < std::min(s.count, 2); ++j) nearest_near[j] = clamp_candidate_mv(s.stack[j].first_mv, xd);
  } else {
    for (int j = 0; j < s.count; ++j) {
      s.stack[j].first_mv = clamp_candidate_mv(s.stack[j].first_mv, xd);
      s.stack[j].second_mv = clamp_candidate_mv(s.stack[j].second_mv, xd);
    }
  }

  bool all_global = true;
  for (int j = 0; j < std::min(s.count, 3); ++j)
    if (!(s.stack[j].first_mv == s.g0) || (pair && !(s.stack[j].second_mv == s.g1))) all_global = false;
  // With fewer than two stack entries the list decides as well, since its leftovers can still be
  // chosen. A pair with an empty stack counts as all global.
  if (!pair && s.count < 2 && !(nearest_near[0] == s.g0 && nearest_near[1] == s.g0)) all_global = false;
  if (all_global) ctx |= MODE_CTX_ALL_GLOBAL;

  lists->count[ref_type] = static_cast<uint8_t>(s.count);
  lists->mode_context[ref_type] = ctx;
}

// The two-entry list may hold neighbours' vectors at full precision, so they are lowered on the
// way out when the frame does not allow eighths.
void select_nearest_near(bool allow_high_precision, const mv nearest_near[2], mv* nearest, mv* near) {
  *nearest = allow_high_precision ? nearest_near[0] : lower_mv_precision(nearest_near[0]);
  *near = allow_high_precision ? nearest_near[1] : lower_mv_precision(nearest_near[1]);
}

const block_mv_lists& mv_lists_of(block_mv_cache* cache, const block_ctx* xd, int ref_type) {
  const uint32_t bit = 1u << ref_type;
  // Lists are built on first request and kept per type. The built bits must be cleared for a new
  // block, or the previous block's lists would be returned.
  if (!(cache->built & bit)) {
    find_mv_candidates(xd, ref_type, cache->prev_field, cache->sync, &cache->lists);
    cache->built |= bit;
  }
  return cache->lists;
}

void candidate_vectors(const block_mv_lists& lists, int ref_type, int k, bool high_precision, const block_ctx* xd,
                       const mv g[2], mv out[2]) {
  int r0, r1;
  out[0] = out[1] = mv{};
  if (!ref_pair_of(ref_type, &r0, &r1)) return;
  const int count = lists.count[ref_type];
  const mv_candidate* stack = lists.stack[ref_type];
  if (r1 <= ref_intra) {
    // Indices 0 and 1 come from nearest_near, which is filled even when the stack is empty. With
    // count = 3, k = 2 reads the stack and k = 3 gives the global vector.
    out[0] = k < 2 ? lists.nearest_near[r0][k] : k < count ? clamp_candidate_mv(stack[k].first_mv, xd) : g[0];
  } else if (k < count) {
    out[0] = stack[k].first_mv;
    out[1] = stack[k].second_mv;
  } else {
    out[0] = g[0];
    out[1] = g[1];
  }
  if (!high_precision) {
    out[0] = lower_mv_precision(out[0]);
    out[1] = lower_mv_precision(out[1]);
  }
}

int candidate_index_context(const mv_candidate* stack, int count, int i) {
  if (i <= 0 || i >= count) return 0;
  // Compares entry i with the one before it: 0 when both are adjacent finds, 2 when i is the first
  // farther one, and 3 when both are farther.
  if (stack[i - 1].weight < NEAREST_WEIGHT_BONUS) return stack[i].weight < NEAREST_WEIGHT_BONUS ? 3 : 0;
  return stack[i].weight >= NEAREST_WEIGHT_BONUS ? 0 : 2;
}

int new_vector_context(const mv_candidate* stack, int count, int index, int which) {
  // A farther candidate gives context 0, just like an index outside the stack; adjacent ones give
  // their stored closeness, 1 or 2.
  if (count <= 0 || index < 0 || index >= count || stack[index].weight < NEAREST_WEIGHT_BONUS) return 0;
  return stack[index].vector_context[which];
}

}  // namespace zeb
