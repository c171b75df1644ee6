/*
 * Finds the motion vector of a block in one reference, on whole samples first and then in halves,
 * quarters and eighths. search_new_vector runs the chain: it plans a start, narrows the window in
 * the me_block, runs one full-sample method, restores the window and refines the result. The
 * stages share the me_block, where the first leaves best_full and the second reads it and leaves
 * best_mv. Full-sample candidates compete on SAD plus vector cost, while finished passes are
 * compared by variance. predicted_vector_sad has to fill the reference states beforehand, because
 * the plan reads them.
 */
#include "encoder/search/motion_search.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "common/inter/interp_filters.h"
#include "common/quant/quant_tables.h"
#include "encoder/search/speed_features.h"
#include "entropy/rate_tables.h"
#include "platform/mem.h"

namespace zeb {

// ---------------------------------------------------------------------------
// Limits, windows, sites and patterns.

vector_bounds block_vector_bounds(int pixel_row, int pixel_col, int bw, int bh, int frame_cols_cells,
                                  int frame_rows_cells) {
  // The limits are whole samples and let the block lie fully outside the frame with a gap of 4. A
  // 16-high block at row 32 gets row_min = -52, which puts its top at -20 and its bottom edge at
  // -4; with 100 cell rows row_max = 372, which puts its top at 404, 4 past the 400 rows.
  vector_bounds b;
  b.row_min = -(pixel_row + bh) - 4;
  b.col_min = -(pixel_col + bw) - 4;
  b.row_max = frame_rows_cells * 4 - pixel_row + 4;
  b.col_max = frame_cols_cells * 4 - pixel_col + 4;
  return b;
}

// r is in eighths while the window is in whole samples. The low side rounds up and the high side
// rounds down, so no position lies farther than full_sample_limit from r: a component of 13 gives
// 2 - limit and 1 + limit, and -13 gives -1 - limit and -2 + limit.
vector_bounds search_window_of(const vector_bounds& limits, mv r) {
  auto lo = [](int c) { return (c >> 3) + ((c & 7) ? 1 : 0) - full_sample_limit; };
  auto hi = [](int c) { return (c >> 3) + full_sample_limit; };
  vector_bounds w;
  // The fixed ends -2047 and 2046 are -16376 and 16368 in eighths, so a vector at the edge of the
  // window still fits the 16-bit fields after conversion.
  w.col_min = std::max({lo(r.col), -2047, limits.col_min});
  w.col_max = std::min({hi(r.col), 2046, limits.col_max});
  w.row_min = std::max({lo(r.row), -2047, limits.row_min});
  w.row_max = std::min({hi(r.row), 2046, limits.row_max});
  return w;
}

// std::clamp needs min <= max on both axes, so an empty box must not be passed in.
full_mv clamp_into(const vector_bounds& b, full_mv v) {
  return {std::clamp(v.row, b.row_min, b.row_max), std::clamp(v.col, b.col_min, b.col_max)};
}

// The offsets are built from the stride, so the table has to be rebuilt when the reference stride
// changes. Site 0 is the centre; the sites of a step follow one another in step order.
void build_search_sites(search_sites* s, int stride, bool eight_per_step) {
  s->per_step = eight_per_step ? 8 : 4;
  s->stride = stride;
  s->site[0] = {{0, 0}, 0};
  int n = 1;
  for (int step = 0; step < SEARCH_STEPS; ++step) {
    // The radius halves from 1024 at step 0 to 1 at step 10, so a higher start step means a finer
    // and shorter search. A step past 10 would have radius 0 and test only the centre again.
    const int r = 1024 >> step;
    // The four axis points come first, so that four sites a step drop the diagonals and keep the
    // cross.
    const full_mv at[8] = {{-r, 0}, {r, 0}, {0, -r}, {0, r}, {-r, -r}, {-r, r}, {r, -r}, {r, r}};
    for (int i = 0; i < s->per_step; ++i, ++n)
      s->site[n] = {at[i], static_cast<ptrdiff_t>(at[i].row) * stride + at[i].col};
  }
}

namespace {

// Builds the points of one pattern at radius 2^s as (row, col) pairs around the origin. The order
// matters on ties: the search takes a candidate only when its cost is strictly lower, so the
// earlier point wins.
constexpr pattern_scale make_scale(search_pattern p, int s) {
  pattern_scale out{};
  auto put = [&out](int row, int col) { out.point[out.count++] = {row, col}; };
  // A hexagon needs points at half its radius, which whole samples cannot give at radius 1, so
  // scale 0 borrows the eight points of the square.
  if (p == PATTERN_SQUARE || (p == PATTERN_HEXAGON && s == 0)) {
    const int d = 1 << s;
    put(-d, -d), put(0, -d), put(d, -d), put(d, 0), put(d, d), put(0, d), put(-d, d), put(-d, 0);
  } else if (p == PATTERN_HEXAGON) {
    // k is half the radius. At s = 2, k = 2 and the points are (-2,-4), (2,-4), (4,0), (2,4),
    // (-2,4) and (-4,0).
    const int k = 1 << (s - 1);
    put(-k, -2 * k), put(k, -2 * k), put(2 * k, 0), put(k, 2 * k), put(-k, 2 * k), put(-2 * k, 0);
  } else if (s == 0) {
    put(0, -1), put(1, 0), put(0, 1), put(-1, 0);
  } else {
    // The eight points lie on the diamond |row| + |col| = 2k = 2^s: four corners and the midpoints
    // of the four sides. At scale 0 the midpoints would fall between samples, which is why that
    // case has the corners alone.
    const int k = 1 << (s - 1);
    put(-k, -k), put(0, -2 * k), put(k, -k), put(2 * k, 0), put(k, k), put(0, 2 * k), put(-k, k), put(-2 * k, 0);
  }
  return out;
}

// The array is wrapped in a struct because a function cannot return a bare array, and
// make_patterns has to return it by value.
struct pattern_table {
  pattern_scale scale[SEARCH_PATTERNS][PATTERN_SCALES];
};

constexpr pattern_table make_patterns() {
  pattern_table t{};
  for (int p = 0; p < SEARCH_PATTERNS; ++p)
    for (int s = 0; s < PATTERN_SCALES; ++s) t.scale[p][s] = make_scale(static_cast<search_pattern>(p), s);
  return t;
}

// Computed at compile time, so it is ready before any code runs and can be read from several
// threads without locking.
constexpr pattern_table kPatterns = make_patterns();

}  // namespace

// The reference points into static storage and stays valid. The scale is not checked; callers keep
// it within 0 to PATTERN_SCALES - 1.
const pattern_scale& pattern_candidates(search_pattern p, int scale) { return kPatterns.scale[p][scale]; }

// ---------------------------------------------------------------------------
// Vector costs.

void fill_vector_cost_tables(vector_cost_tables* t, const mv_costs& c, bool high_precision) {
  // Expands the coded parts of a vector difference into one cost per component value, so that a
  // search needs three lookups per vector. Component 0 is the row and component 1 the column, as
  // vector_bits reads them.
  for (int j = 0; j < 4; ++j) t->joint[j] = c.joints[j];
  for (int k = 0; k < 2; ++k) {
    // The pointer is moved to the middle of the array, so tab[v] is valid for v from -MV_COST_MAX
    // to MV_COST_MAX.
    int* tab = t->comp[k] + MV_COST_MAX;
    tab[0] = 0;
    for (int v = 1; v <= MV_COST_MAX; ++v) {
      // A magnitude v is coded as class, integer part, fraction and eighth
      // of z = v - 1 within the class (class 0: z < 16; class c: z in
      // [2^(c+3), 2^(c+4))).
      const int z = v - 1;
      // For v = 100, z = 99 passes the limits 16, 32 and 64 and stops at class 3. That class
      // starts at 8 << 3 = 64, so the offset is 35, which splits into d = 4, f = 1 and e = 1.
      int cls = 0;
      while (cls < MV_CLASSES - 1 && z >= (16 << cls)) ++cls;
      const int offset = z - (cls ? (8 << cls) : 0);
      const int d = offset >> 3, f = (offset >> 1) & 3, e = offset & 1;
      int cost = c.classes[k][cls];
      // In class 0 the offset is below 16, so d is 0 or 1 and is priced as one symbol, and the
      // price of the fraction depends on it.
      if (cls == 0) {
        cost += c.class0[k][d] + c.class0_fp[k][d][f];
        // Without high precision the eighth is left out of the cost, so v = 1 and v = 2 cost the
        // same before the sign.
        if (high_precision) cost += c.class0_hp[k][e];
      } else {
        // A class above 0 holds 2^cls integer parts, so d takes cls binary symbols, lowest bit
        // first. In the example of v = 100, d = 4 is priced as the bits 0, 0, 1.
        for (int i = 0; i < cls; ++i) cost += c.bits[k][i][(d >> i) & 1];
        cost += c.fp[k][f];
        if (high_precision) cost += c.hp[k][e];
      }
      tab[v] = cost + c.sign[k][0];
      tab[-v] = cost + c.sign[k][1];
    }
  }
}

// Takes the same costs from a table centred on MV_DIFF_RANGE instead of MV_COST_MAX. That range
// must be at least MV_COST_MAX, or the reads would start before the array.
void fill_vector_cost_tables(vector_cost_tables* t, const mv_cost_table& s) {
  for (int j = 0; j < 4; ++j) t->joint[j] = s.joints[j];
  for (int k = 0; k < 2; ++k)
    for (int v = -MV_COST_MAX; v <= MV_COST_MAX; ++v) t->comp[k][v + MV_COST_MAX] = s.comp[k][v + MV_DIFF_RANGE];
}

// Both vectors are in eighths. A difference beyond the table is charged as its end entry, which
// keeps the index in range but makes the cost flat from there on.
int vector_bits(mv v, mv ref, const vector_cost_tables& t) {
  const int dr = std::clamp(v.row - ref.row, -MV_COST_MAX, MV_COST_MAX);
  const int dc = std::clamp(v.col - ref.col, -MV_COST_MAX, MV_COST_MAX);
  return t.joint[vector_joint_of(dr, dc)] + t.comp[0][dr + MV_COST_MAX] + t.comp[1][dc + MV_COST_MAX];
}

// The weight is a fraction of 2^14 and 8192 rounds to nearest; the product is widened first
// because it can exceed 32 bits. 1024 bits at weight 100 give (102400 + 8192) >> 14 = 6. A null
// table means that vectors cost nothing.
int vector_cost_var(mv v, mv ref, const vector_cost_tables* t, int bit_error_weight) {
  if (!t) return 0;
  return static_cast<int>((int64_t(vector_bits(v, ref, *t)) * bit_error_weight + 8192) >> 14);
}

// Whole-sample differences are scaled to eighths because the tables are indexed in eighths. The
// weight here is a fraction of 2^9: 1000 bits at weight 4 give (4000 + 256) >> 9 = 8.
int vector_cost_sad(full_mv v, full_mv ref, const vector_cost_tables* t, int sad_weight) {
  if (!t) return 0;
  const int dr = std::clamp((v.row - ref.row) * 8, -MV_COST_MAX, MV_COST_MAX);
  const int dc = std::clamp((v.col - ref.col) * 8, -MV_COST_MAX, MV_COST_MAX);
  const int bits =
      t->joint[vector_joint_of(dr, dc)] + t->comp[0][dr + MV_COST_MAX] + t->comp[1][dc + MV_COST_MAX];
  return static_cast<int>((int64_t(bits) * sad_weight + 256) >> 9);
}

// Scales the bits by 108/128 with rounding, so 1000 becomes 844. Unlike the two costs above, it
// has no weight and does not accept a missing table.
int vector_rate(mv v, mv ref, const vector_cost_tables& t) { return (vector_bits(v, ref, t) * 108 + 64) >> 7; }

namespace {

// The quantizer as the SAD weights scale it: the AC step on the 8-bit scale.
double weight_q(int qindex, int bit_depth) {
  // The divisor grows by four for each two bits of depth, so one pair of weight formulas serves
  // all depths. A depth other than 10 or 12 is treated as 8-bit.
  const int div = bit_depth == 10 ? 16 : bit_depth == 12 ? 64 : 4;
  return ac_step(qindex, 0, bit_depth) / static_cast<double>(div);
}

}  // namespace

// The cast truncates: a scaled quantizer of 100 gives 6.59 and so weight 6, while sad_weight_4
// gives 9.04 and so 9.
int sad_weight_16(int qindex, int bit_depth) { return static_cast<int>(0.0418 * weight_q(qindex, bit_depth) + 2.4107); }
int sad_weight_4(int qindex, int bit_depth) { return static_cast<int>(0.063 * weight_q(qindex, bit_depth) + 2.742); }

// Turns an expected vector length in whole samples into a start step: each doubling of the length
// above 16 starts one step coarser, until step 0. The floor of 16 also lets the loop end, since a
// length of 0 would stay 0 however far it is shifted.
int step_from_size(int size) {
  size = std::max(16, size);
  int sr = 0;
  while ((size << sr) < full_sample_limit) ++sr;
  return std::min(sr, 9);
}

// ---------------------------------------------------------------------------
// Matching kernels.

match_kernels match_kernels_for(block_shape shape, bool hbd, int bit_depth, const me_kernels& table) {
  match_kernels k;
  k.shape = shape;
  k.hbd = hbd;
  // Blocks stored in 8 bits are held to depth 8 whatever the caller passes, so the shifts by
  // bit_depth - 8 are never needed for them.
  k.bit_depth = hbd ? bit_depth : 8;
  k.fn = me_kernels_of(table, shape);
  return k;
}

// High-depth sums are shifted back to the 8-bit scale, so the same SAD weights and thresholds
// apply: a 10-bit SAD of 4000 becomes 1000. The shift follows the whole sum, so the samples lose
// no precision.
uint32_t match_sad(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride) {
  if (k.hbd) return k.fn.sad16(samples16(src), src_stride, samples16(ref), ref_stride) >> (k.bit_depth - 8);
  return k.fn.sad(src, src_stride, ref, ref_stride);
}

// Has to give the same values as four calls of match_sad, because sad_eval::test compares results
// of both in one search.
void match_sad_x4(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* const ref[4],
                  int ref_stride, uint32_t sad[4]) {
  if (!k.hbd) return k.fn.sad_x4(src, src_stride, ref, ref_stride, sad);
  const uint16_t* r16[4] = {samples16(ref[0]), samples16(ref[1]), samples16(ref[2]), samples16(ref[3])};
  k.fn.sad_x4_16(samples16(src), src_stride, r16, ref_stride, sad);
  for (int i = 0; i < 4; ++i) sad[i] >>= k.bit_depth - 8;
}

// The depth goes into the high-depth kernel with the sums, so no shift is applied here as there is
// for the SAD.
uint32_t match_variance(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                        uint32_t* sse) {
  if (k.hbd) return k.fn.variance16(samples16(src), src_stride, samples16(ref), ref_stride, k.bit_depth, sse);
  return k.fn.variance(src, src_stride, ref, ref_stride, sse);
}

// The offsets are eighths from 0 to 7; whole samples must already be in ref. A null second selects
// the plain form, and otherwise second is a contiguous block whose stride is the block width.
uint32_t match_subpel_variance(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* ref,
                               int ref_stride, int xoff, int yoff, const uint8_t* second, uint32_t* sse) {
  if (k.hbd) {
    if (second)
      return k.fn.subpel_avg_variance16(samples16(src), src_stride, samples16(ref), ref_stride, xoff, yoff,
                                        samples16(second), k.bit_depth, sse);
    return k.fn.subpel_variance16(samples16(src), src_stride, samples16(ref), ref_stride, xoff, yoff, k.bit_depth, sse);
  }
  if (second) return k.fn.subpel_avg_variance(src, src_stride, ref, ref_stride, xoff, yoff, second, sse);
  return k.fn.subpel_variance(src, src_stride, ref, ref_stride, xoff, yoff, sse);
}

// ---------------------------------------------------------------------------
// Settings.

motion_search_settings motion_search_settings_of(const speed_features& sf, int speed) {
  motion_search_settings s;
  // A search method not listed here falls back to the n-step diamond, the one method that
  // full_sample_search may follow with a mesh.
  switch (sf.search_method) {
    case SEARCH_BIG_DIAMOND:
      s.full_method = FULL_BIG_DIAMOND;
      break;
    case SEARCH_HEXAGON:
      s.full_method = FULL_HEXAGON;
      break;
    case SEARCH_FAST_HEXAGON:
      s.full_method = FULL_FAST_HEXAGON;
      break;
    case SEARCH_FAST_DIAMOND:
      s.full_method = FULL_FAST_DIAMOND;
      break;
    default:
      s.full_method = FULL_NSTEP;
      break;
  }
  s.subsample_method = sf.subpel_search_method == SUBPEL_TREE_PRUNED        ? SUBSAMPLE_PRUNED
                       : sf.subpel_search_method == SUBPEL_TREE_PRUNED_MORE ? SUBSAMPLE_PRUNED_MORE
                                                                            : SUBSAMPLE_TREE;
  s.rounds_per_step = sf.subpel_iters_per_step;
  s.stop_level = sf.subpel_force_stop;
  s.upsampled_refs = sf.use_upsampled_refs != 0;
  s.auto_step = sf.auto_step_size != 0;
  s.adaptive = sf.adaptive_motion_search != 0;
  s.exhaustive_threshold = sf.exhaustive_searches_thresh;
  static const int pct[6] = {50, 25, 15, 5, 1, 1};
  // The speed is clamped to the table, so speeds above 5 keep the last entry. It is the percentage
  // of searches that may go on to a mesh search.
  s.exhaustive_limit_pct = pct[std::clamp(speed, 0, 5)];
  // Each pair is a range and an interval in whole samples, from coarse to fine. The first must
  // satisfy the checks at the top of mesh_search, and refinement ends at the first later level
  // whose interval is 1.
  static const mesh_level slow[4] = {{64, 8}, {28, 4}, {15, 1}, {7, 1}};
  static const mesh_level mid[4] = {{64, 8}, {14, 2}, {7, 1}, {7, 1}};
  static const mesh_level fast[4] = {{64, 16}, {24, 8}, {12, 4}, {7, 1}};
  const mesh_level* m = speed <= 1 ? slow : speed == 2 ? mid : fast;
  std::copy(m, m + 4, s.mesh);
  return s;
}

// ---------------------------------------------------------------------------
// Full-sample searches.

namespace {

// The row is widened before the multiplication, so a large row times a large stride does not
// overflow int. Negative vectors address samples above or left of the block's position, and the
// caller has to keep v where the reference can be read.
const uint8_t* ref_at(const me_block* x, full_mv v) {
  return x->ref + static_cast<ptrdiff_t>(v.row) * x->ref_stride + v.col;
}

full_mv operator+(full_mv a, full_mv b) { return {a.row + b.row, a.col + b.col}; }

// SAD plus vector cost of positions of one block.
struct sad_eval {
  // Bundles what stays constant during one search. It borrows the block and the kernels, so both
  // must outlive it. centre is the whole-sample vector that costs are measured from, which need
  // not be where the search starts.
  const me_block* x;
  const match_kernels& k;
  full_mv centre;
  int sad_weight;

  int sad(full_mv v) const {
    return static_cast<int>(match_sad(k, x->src, x->src_stride, ref_at(x, v), x->ref_stride));
  }
  int vcost(full_mv v) const { return vector_cost_sad(v, centre, x->costs, sad_weight); }
  int cost(full_mv v) const { return sad(v) + vcost(v); }

  // Tests from + cand[i] for n candidates inside the window, four at a
  // time where four lie inside; a candidate replaces *best when its cost
  // is lower. Returns the index of the candidate now best, or -1.
  int test(full_mv from, const full_mv* cand, int n, full_mv* best, int* best_cost) const {
    // from is held by value, so the candidates stay around the old position even when *best moves
    // partway through. Since each gain overwrites found, the returned index belongs to the final
    // winner.
    int found = -1;
    auto offer = [&](int i, int sad_value) {
      if (sad_value >= *best_cost) return;  // the vector cost only adds
      const full_mv p = from + cand[i];
      const int c = sad_value + vcost(p);
      if (c < *best_cost) *best_cost = c, *best = p, found = i;
    };
    // Groups are fixed at indices 0-3, 4-7 and so on. If one member of a group lies outside the
    // window, the group is tested singly, because the four-way kernel would read the reference at
    // all four positions.
    for (int i = 0; i < n; i += 4) {
      const int m = std::min(4, n - i);
      bool all = m == 4;
      for (int j = 0; j < m && all; ++j) all = inside(x->window, from + cand[i + j]);
      if (all) {
        const uint8_t* refs[4];
        for (int j = 0; j < 4; ++j) refs[j] = ref_at(x, from + cand[i + j]);
        uint32_t s[4];
        match_sad_x4(k, x->src, x->src_stride, refs, x->ref_stride, s);
        for (int j = 0; j < 4; ++j) offer(i + j, static_cast<int>(s[j]));
      } else {
        for (int j = 0; j < m; ++j)
          if (inside(x->window, from + cand[i + j])) offer(i + j, sad(from + cand[i + j]));
      }
    }
    return found;
  }
};

// out needs NEIGHBOUR_COSTS entries, and the order of nb must match the NEIGHBOUR_LEFT indices
// onward. A neighbour outside the window gets INT_MAX, which makes costs_valid reject the whole
// list later.
void neighbour_cost_list(const me_block* x, full_mv best, mv base, const match_kernels& k, int* out) {
  static const full_mv nb[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};  // left, right, up, down
  out[NEIGHBOUR_CENTRE] = variance_with_vector_cost(x, best, base, k, true);
  for (int i = 0; i < 4; ++i) {
    const full_mv p = best + nb[i];
    out[NEIGHBOUR_LEFT + i] = inside(x->window, p) ? variance_with_vector_cost(x, p, base, k, true) : INT_MAX;
  }
}

}  // namespace

// best_vector is in whole samples and centre in eighths, hence the conversion before costing. The
// position is not checked against the window, so callers pass one that has been clamped or tested.
int variance_with_vector_cost(const me_block* x, full_mv best_vector, mv centre, const match_kernels& k,
                              bool add_vector_cost) {
  uint32_t sse;
  const int var =
      static_cast<int>(match_variance(k, x->src, x->src_stride, ref_at(x, best_vector), x->ref_stride, &sse));
  return var + (add_vector_cost ? vector_cost_var(eighths_of(best_vector), centre, x->costs, x->bit_error_weight) : 0);
}

// Tests one ring of sites at each step, moves to the winner and goes on with half the radius.
// *skipped_steps counts the leading steps that found nothing: if steps 3, 4 and 5 fail and 6
// moves, it is 3, and later failures do not add to it.
int diamond_search(const me_block* x, const search_sites& sites, full_mv base_vector, full_mv* best_vector,
                   int start_step, int sad_weight, int* skipped_steps, const match_kernels& k, full_mv centre) {
  const sad_eval e{x, k, centre, sad_weight};
  // The start is clamped before its cost is taken, because that cost already reads the reference.
  full_mv best = clamp_into(x->window, base_vector);
  int best_cost = e.cost(best);
  *skipped_steps = 0;
  bool at_start = true;
  full_mv cand[8];
  for (int step = std::max(0, start_step); step < SEARCH_STEPS; ++step) {
    const search_site* s = sites.step(step);
    for (int i = 0; i < sites.per_step; ++i) cand[i] = s[i].mv;
    const full_mv from = best;
    if (e.test(from, cand, sites.per_step, &best, &best_cost) >= 0)
      at_start = false;
    else if (at_start)
      ++*skipped_steps;
  }
  *best_vector = best;
  return best_cost;
}

// Walks by single samples while one of the four neighbours is cheaper, for at most search_range
// moves. *best_vector is both start and result and must already lie in the window.
int refine_cross(const me_block* x, full_mv* best_vector, int sad_weight, int search_range, const match_kernels& k,
                 full_mv centre) {
  static const full_mv cross[4] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};  // up, left, right, down
  const sad_eval e{x, k, centre, sad_weight};
  int best_cost = e.cost(*best_vector);
  for (int i = 0; i < search_range; ++i) {
    const full_mv from = *best_vector;
    if (e.test(from, cross, 4, best_vector, &best_cost) < 0) break;
  }
  return best_cost;
}

// Repeats the diamond search from the same start at ever finer first steps, since a coarse step
// can lead away from a near minimum. Passes are ranked by variance plus vector cost, although each
// one moves by SAD.
int diamond_search_multi(me_block* x, full_mv start_full, int start_step, int sad_weight, int extra_starts, bool refine,
                         int* neighbour_costs, const match_kernels& k, mv base_vector) {
  const full_mv centre = full_of(base_vector);
  full_mv v;
  int skipped = 0;
  diamond_search(x, *x->sites, start_full, &v, start_step, sad_weight, &skipped, k, centre);
  full_mv best = v;
  int best_cost = variance_with_vector_cost(x, v, base_vector, k, true);
  // With the pass count full_sample_search gives, a pass has extra_starts + 1 steps, so more
  // skipped steps than extra_starts means that no step found a gain, the finest included. A
  // one-sample walk is then left out.
  if (skipped > extra_starts) refine = false;
  for (int n = 1; n <= extra_starts; ++n) {
    // A pass from a finer step would repeat the steps of the last pass
    // that never left the start.
    if (skipped > 0) {
      // If the pass from step 2 failed at 2, 3 and 4 and moved at 5, passes from 3, 4 and 5 would
      // reach step 5 at the same start and end alike. The count of 3 drops exactly those, and the
      // next pass starts at 6.
      --skipped;
      continue;
    }
    diamond_search(x, *x->sites, start_full, &v, start_step + n, sad_weight, &skipped, k, centre);
    if (skipped > extra_starts - n) refine = false;
    const int c = variance_with_vector_cost(x, v, base_vector, k, true);
    if (c < best_cost) best_cost = c, best = v;
  }
  if (refine) {
    // The walk works on a copy because it lowers the SAD cost, which can raise the variance; its
    // result is kept only when the variance cost falls too.
    full_mv r = best;
    refine_cross(x, &r, sad_weight, 8, k, centre);
    const int c = variance_with_vector_cost(x, r, base_vector, k, true);
    if (c < best_cost) best_cost = c, best = r;
  }
  // best_full has to be set and the neighbours measured after the last change of best, as the
  // sub-sample stage takes the list to be centred on best_full.
  x->best_full = best;
  if (neighbour_costs) neighbour_cost_list(x, best, base_vector, k, neighbour_costs);
  return best_cost;
}

// Descends through the scales of a pattern and repeats each scale until no point improves. Returns
// variance, with the vector cost only if add_vector_cost is set, and leaves the vector in
// x->best_full.
int template_search(me_block* x, full_mv base_vector, int start_step, int sad_weight, bool scan_scales_first,
                    int* neighbour_costs, const match_kernels& k, bool add_vector_cost, mv centre,
                    search_pattern pattern) {
  const sad_eval e{x, k, full_of(centre), sad_weight};
  full_mv best = clamp_into(x->window, base_vector);
  int best_cost = e.cost(best);
  // Start steps count from coarse to fine and scales from fine to coarse, so the step is mirrored:
  // step 0 gives the largest scale, and a step at or beyond the last gives scale 0.
  int scale = PATTERN_SCALES - 1 - std::clamp(start_step, 0, PATTERN_SCALES - 1);
  if (scan_scales_first) {
    // Every scale up to the start's around the start; the scale whose
    // candidate wins is where the descent begins.
    const full_mv start = best;
    // All scales are tried around the same start while best carries over, so won ends as the scale
    // that produced the current best. If none wins, the descent still begins at the scale of the
    // start step.
    int won = -1;
    for (int t = 0; t <= scale; ++t) {
      const pattern_scale& p = pattern_candidates(pattern, t);
      if (e.test(start, p.point, p.count, &best, &best_cost) >= 0) won = t;
    }
    if (won >= 0) scale = won;
  }
  for (; scale >= 0; --scale) {
    const pattern_scale& p = pattern_candidates(pattern, scale);
    // Ends because a move needs a strictly lower cost, so a position cannot come back. The move
    // that fails costs one more round of tests before the next scale.
    for (;;) {
      const full_mv from = best;
      if (e.test(from, p.point, p.count, &best, &best_cost) < 0) break;
    }
  }
  x->best_full = best;
  if (neighbour_costs) neighbour_cost_list(x, best, centre, k, neighbour_costs);
  return variance_with_vector_cost(x, best, centre, k, add_vector_cost);
}

namespace {

// Every position of the grid of step `interval` within +-range of c,
// inside the window; four at a time.
void mesh_grid(const sad_eval& e, full_mv c, int range, int interval, full_mv* best, int* best_cost) {
  // c is a copy, which matters because mesh_search passes the same variable as centre and as best:
  // the grid must not shift when a better point is found. Range 64 at interval 8 gives 17 x 17 =
  // 289 positions.
  full_mv cand[4];
  int n = 0;
  const full_mv origin{0, 0};
  for (int r = -range; r <= range; r += interval)
    for (int col = -range; col <= range; col += interval) {
      const full_mv p = c + full_mv{r, col};
      // Points outside are dropped before the groups are filled, so each full group goes through
      // the four-way kernel. The points are absolute, hence the zero origin in the call.
      if (!inside(e.x->window, p)) continue;
      cand[n++] = p;
      if (n == 4) {
        e.test(origin, cand, 4, best, best_cost);
        n = 0;
      }
    }
  if (n) e.test(origin, cand, n, best, best_cost);
}

}  // namespace

// Scans a square grid around centre and then finer grids around the best so far. It returns the
// variance cost and writes *result_vector, but leaves x->best_full to the caller.
int mesh_search(me_block* x, full_mv centre, int sad_weight, int* neighbour_costs, const match_kernels& k,
                mv base_vector, full_mv* result_vector) {
  if (x->counters) ++x->counters->exhaustive;
  const mesh_level* levels = x->settings->mesh;
  int range = levels[0].range, interval = levels[0].interval;
  // An unusable first level returns INT_MAX and leaves *result_vector unwritten, so the caller
  // must test the cost before using the vector. The attempt has been counted by then.
  if (range < 7 || range > 256 || interval <= 0 || range < interval) return INT_MAX;
  const sad_eval e{x, k, full_of(base_vector), sad_weight};
  const int d = range / interval;
  // A long centre vector widens the grid to 5/4 of its larger component, at most 256, and the
  // interval grows to keep the number of points about the same. For level {64, 8} and centre (100,
  // -20), d = 8, the range becomes 125 and the interval 15, still 17 points a side.
  range = std::min(std::max(range, 5 * std::max(std::abs(centre.row), std::abs(centre.col)) / 4), 256);
  interval = std::max(interval, range / d);
  full_mv best = clamp_into(x->window, centre);
  int best_cost = e.cost(best);
  mesh_grid(e, best, range, interval, &best, &best_cost);
  // Refinement is skipped when the first grid already tested single samples or spans no more than
  // 7.
  if (interval > 1 && range > 7)
    for (int i = 1; i < 4; ++i) {
      mesh_grid(e, best, levels[i].range, std::max(1, levels[i].interval), &best, &best_cost);
      if (levels[i].interval <= 1) break;
    }
  *result_vector = best;
  if (neighbour_costs) neighbour_cost_list(x, best, base_vector, k, neighbour_costs);
  return variance_with_vector_cost(x, best, base_vector, k, true);
}

// Runs the configured method, leaves the vector in x->best_full and returns its cost. The pattern
// methods return bare variance, which is costed again at the end if rd is set and it is below
// var_max; the n-step path includes the vector cost and returns early.
int full_sample_search(me_block* x, full_mv start_full, int start_step, int sad_weight, int* neighbour_costs,
                       mv base_vector, int var_max, bool rd) {
  const motion_search_settings& s = *x->settings;
  const match_kernels& k = *x->kernels;
  if (x->counters) ++x->counters->searches;
  int var;
  switch (s.full_method) {
    case FULL_HEXAGON:
    case FULL_BIG_DIAMOND:
    case FULL_SQUARE: {
      const search_pattern p = s.full_method == FULL_HEXAGON       ? PATTERN_HEXAGON
                               : s.full_method == FULL_BIG_DIAMOND ? PATTERN_BIG_DIAMOND
                                                                   : PATTERN_SQUARE;
      var = template_search(x, start_full, start_step, sad_weight, true, neighbour_costs, k, false, base_vector, p);
      break;
    }
    case FULL_FAST_HEXAGON:
    case FULL_FAST_DIAMOND:
      // The fast forms start at step 9 or finer and skip the scan of scales, so they look near the
      // start and rely on a good prediction.
      var = template_search(x, start_full, std::max(start_step, 9), sad_weight, false, neighbour_costs, k, false,
                            base_vector, s.full_method == FULL_FAST_HEXAGON ? PATTERN_HEXAGON : PATTERN_BIG_DIAMOND);
      break;
    default: {
      // The number of extra passes makes the last one start at the finest step, SEARCH_STEPS - 1.
      var = diamond_search_multi(x, start_full, start_step, sad_weight, SEARCH_STEPS - 1 - start_step, true,
                                 neighbour_costs, k, base_vector);
      const int searches = x->counters ? x->counters->searches : 0;
      const int done = x->counters ? x->counters->exhaustive : 0;
      const int log_size = shape_width_log2[x->shape] + shape_height_log2[x->shape];
      // A mesh follows only where the result is still poor and the budget allows it. At 5 percent,
      // 10000 searches permit about 500, and the floor of 128 lets early blocks through. The
      // threshold shrinks with the block: a log_size of 8 compares with a quarter of it. log_size
      // must not exceed 10, or the shift count turns negative.
      if (s.exhaustive_threshold < INT_MAX && !x->alt_ref_source &&
          done <= std::max(128, searches * s.exhaustive_limit_pct / 100) &&
          var > (s.exhaustive_threshold >> (10 - log_size))) {
        full_mv m;
        // The mesh fills its own list, so if it loses, neighbour_costs still describes the
        // neighbours of the vector that is kept.
        int costs[NEIGHBOUR_COSTS];
        const int c = mesh_search(x, x->best_full, sad_weight, neighbour_costs ? costs : nullptr, k, base_vector, &m);
        if (c < var) {
          var = c;
          x->best_full = m;
          if (neighbour_costs) std::copy(costs, costs + NEIGHBOUR_COSTS, neighbour_costs);
        }
      }
      return var;
    }
  }
  if (rd && var < var_max) var = variance_with_vector_cost(x, x->best_full, base_vector, k, true);
  return var;
}

// ---------------------------------------------------------------------------
// Sub-sample search.

namespace {

// err starts at INT_MAX so that a first offer can win. err includes the vector cost, while dist is
// the variance alone.
struct subsample_best {
  mv v;
  int err = INT_MAX;
  int dist = 0;
  uint32_t sse = 0;
};

mv add(mv a, int dr, int dc) { return {static_cast<int16_t>(a.row + dr), static_cast<int16_t>(a.col + dc)}; }

// Measures and compares positions in eighths of a sample. The four limits are inclusive and must
// be filled in before offer is used; error does not check them.
struct subsample_eval {
  const me_block* x;
  const match_kernels& k;
  mv base;
  const vector_cost_tables* costs;
  int bit_error_weight;
  const uint8_t* second;
  bool upsampled;
  int col_min, col_max, row_min, row_max;  // 1/8 sample

  bool allowed(mv p) const { return p.col >= col_min && p.col <= col_max && p.row >= row_min && p.row <= row_max; }

  // Error of position p (variance and squared error out).
  int error(mv p, int* dist, uint32_t* sse) const {
    // The shift rounds down and the mask keeps the remainder positive, so the two agree for
    // negative vectors: -13 becomes sample -2 plus 3 eighths.
    const full_mv f{p.row >> 3, p.col >> 3};
    const uint8_t* r = ref_at(x, f);
    uint32_t var;
    if (upsampled) {
      var = upsampled_variance(r, p.col & 7, p.row & 7, sse);
    } else {
      var = match_subpel_variance(k, x->src, x->src_stride, r, x->ref_stride, p.col & 7, p.row & 7, second, sse);
    }
    *dist = static_cast<int>(var);
    return *dist + vector_cost_var(p, base, costs, bit_error_weight);
  }

  // The 8-tap regular prediction at (xoff, yoff) eighths, averaged with
  // the second prediction, against the source.
  uint32_t upsampled_variance(const uint8_t* r, int xoff, int yoff, uint32_t* sse) const {
    // Filters with the interpolation taps instead of the bilinear kernel, which is closer to a
    // real prediction but slower. Convolution leaves its intermediate in scratch->conv and the
    // rounding step turns that into samples in scratch->pred, so the order is fixed and each call
    // overwrites the last prediction.
    const int w = shape_width[x->shape], h = shape_height[x->shape];
    const interp_filter_params& f = *interp_filter_of(interp_regular);
    const conv_params cp = block_conv_params(0, x->scratch->conv, CONV_BUF_STRIDE);
    const int bits = conv_round_bits(cp, false);
    const uint8_t* pred;
    if (x->hbd) {
      uint16_t* out = x->scratch->pred;
      // The offsets are doubled because the filters are indexed in sixteenths: 3 eighths becomes
      // 6.
      convolve_2d_hbd(*x->dsp, samples16(r), x->ref_stride, w, h, f, f, 2 * xoff, 2 * yoff, cp, x->bit_depth);
      x->dsp->round_hbd(x->scratch->conv, CONV_BUF_STRIDE, out, w, w, h, bits, x->bit_depth);
      if (second) {
        const uint16_t* s = samples16(second);
        for (int i = 0; i < w * h; ++i) out[i] = static_cast<uint16_t>((out[i] + s[i] + 1) >> 1);
      }
      pred = stored16(out);
    } else {
      // The 8-bit path uses the 16-bit prediction buffer as bytes, which leaves it more than large
      // enough.
      uint8_t* out = reinterpret_cast<uint8_t*>(x->scratch->pred);
      convolve_2d(*x->dsp, r, x->ref_stride, w, h, f, f, 2 * xoff, 2 * yoff, cp);
      x->dsp->round(x->scratch->conv, CONV_BUF_STRIDE, out, w, w, h, bits);
      if (second)
        for (int i = 0; i < w * h; ++i) out[i] = static_cast<uint8_t>((out[i] + second[i] + 1) >> 1);
      pred = out;
    }
    return match_variance(k, x->src, x->src_stride, pred, w, sse);
  }

  // Tries p; returns its error (INT_MAX outside the window) and keeps it
  // when it beats *b.
  int offer(mv p, subsample_best* b) const {
    // INT_MAX makes a forbidden side lose the comparison in tree_level, so the diagonal turns to
    // the permitted side.
    if (!allowed(p)) return INT_MAX;
    int dist;
    uint32_t sse;
    const int e = error(p, &dist, &sse);
    if (e < b->err) b->v = p, b->err = e, b->dist = dist, b->sse = sse;
    return e;
  }

  // The four neighbours at distance h, then the diagonal toward the better
  // of each pair. True when the best moved.
  bool tree_level(int h, subsample_best* b) const {
    // The centre is copied because b moves during the offers. With errors left 100, right 90, up
    // 80 and down 95 at h = 4, the fifth test is at (-4, +4); on a tie it goes right or down.
    const mv c = b->v;
    const int left = offer(add(c, 0, -h), b), right = offer(add(c, 0, h), b);
    const int up = offer(add(c, -h, 0), b), down = offer(add(c, h, 0), b);
    offer(add(c, up < down ? -h : h, left < right ? -h : h), b);
    return !(b->v == c);
  }
};

bool costs_valid(const int* nb) {
  if (!nb) return false;
  for (int i = 0; i < NEIGHBOUR_COSTS; ++i)
    if (nb[i] == INT_MAX) return false;
  return true;
}

// Where the parabola through the costs at -1, 0, +1 has its minimum,
// rounded to a half-sample step: -4, 0 or +4 eighths.
int half_step_toward_minimum(int minus, int centre, int plus) {
  // Widened to 64 bits because costs near the top of int would overflow when added.
  const int64_t curvature = int64_t(minus) + plus - 2 * int64_t(centre);
  // Without positive curvature there is no minimum between the points, so the step goes toward the
  // cheaper side, or +4 on a tie.
  if (curvature <= 0) return minus < plus ? -4 : 4;
  // Offset (minus - plus) / (2 curvature) samples beyond a quarter.
  const int64_t num = int64_t(minus) - plus;
  // For costs 140, 60 and 70 the curvature is 90 and the difference 70, an offset of 0.39 samples,
  // so the result is +4. For 100, 60 and 80 the offset is 0.17, below a quarter, and the result is
  // 0.
  if (2 * num > curvature) return 4;
  if (-2 * num > curvature) return -4;
  return 0;
}

// The largest (dir > 0) or smallest vector the block's limits allow around
// the base vector.
mv extreme_vector(const me_block* x, mv base, int dir, bool high_precision) {
  auto pick = [dir, high_precision](int limit, int ref) {
    // The limit is converted to eighths and held within 8184 of the base, which is 1023 samples.
    // Without high precision an odd value moves one toward zero, so it becomes even without
    // crossing its limit: -16383 becomes -16382.
    int v = dir > 0 ? std::min({limit * 8, ref + 8184, 16382}) : std::max({limit * 8, ref - 8184, -16383});
    if (!high_precision && (v & 1)) v += v > 0 ? -1 : 1;
    return static_cast<int16_t>(v);
  };
  const vector_bounds& b = x->bounds;
  return dir > 0 ? mv{pick(b.row_max, base.row), pick(b.col_max, base.col)}
                 : mv{pick(b.row_min, base.row), pick(b.col_min, base.col)};
}

}  // namespace

// Refines x->best_full by half, quarter and eighth samples into x->best_mv and returns variance
// plus vector cost. Upsampled mode needs the block's dsp and scratch. The neighbour costs must
// belong to best_full, or the pruned first level is steered the wrong way.
int subsample_search(me_block* x, mv base_vector, bool high_precision, int bit_error_weight, const match_kernels& k,
                     int stop_level, int rounds_per_step, const int* neighbour_costs, const vector_cost_tables* costs,
                     int* distortion, uint32_t* sse, const uint8_t* second, bool upsampled) {
  assert(!upsampled || (x->dsp && x->scratch));
  subsample_eval e{x, k, base_vector, costs, bit_error_weight, second, upsampled, 0, 0, 0, 0};
  // A position has to lie in the window, within 8184 eighths of the base vector and inside the
  // cost table. The window is the one in x at the time of the call.
  e.col_min = std::clamp(std::max(x->window.col_min * 8, base_vector.col - 8184), -MV_COST_MAX, MV_COST_MAX);
  e.col_max = std::clamp(std::min(x->window.col_max * 8, base_vector.col + 8184), -MV_COST_MAX, MV_COST_MAX);
  e.row_min = std::clamp(std::max(x->window.row_min * 8, base_vector.row - 8184), -MV_COST_MAX, MV_COST_MAX);
  e.row_max = std::clamp(std::min(x->window.row_max * 8, base_vector.row + 8184), -MV_COST_MAX, MV_COST_MAX);

  const int unit_test = x->settings ? x->settings->unit_test : 0;
  // These modes bypass the search and return the largest or smallest vector the block's limits
  // allow, to exercise the extremes.
  if (unit_test == 1 || unit_test == 2) {
    x->best_mv = extreme_vector(x, base_vector, unit_test == 1 ? 1 : -1, high_precision);
    const int err = e.error(x->best_mv, distortion, sse);
    return err;
  }

  subsample_best b;
  b.v = eighths_of(x->best_full);
  // The start is measured directly and not offered, so there is a valid result even if each later
  // offer falls outside the limits.
  b.err = e.error(b.v, &b.dist, &b.sse);
  // Stop level 0 gives three rounds with h = 4, 2 and 1. Without high precision there are at most
  // two, so h = 1 is not reached and the vector stays even if it started even.
  int rounds = std::max(0, 3 - stop_level);
  if (!high_precision) rounds = std::min(rounds, 2);
  const int method = x->settings ? int(x->settings->subsample_method) : int(SUBSAMPLE_TREE);
  // A missing list or one neighbour outside the window turns pruning off, and the half-sample
  // level runs the full tree.
  const bool pruned = method != SUBSAMPLE_TREE && costs_valid(neighbour_costs);
  for (int level = 0, h = 4; level < rounds; ++level, h >>= 1) {
    if (level == 0 && pruned) {
      const int* nb = neighbour_costs;
      const mv c = b.v;
      // Pruning replaces the five or more half-sample tests of the tree: the strongest form makes
      // at most one, at the estimated minimum, and the others make three.
      if (method == SUBSAMPLE_PRUNED_MOST) {
        const int dc = half_step_toward_minimum(nb[NEIGHBOUR_LEFT], nb[NEIGHBOUR_CENTRE], nb[NEIGHBOUR_RIGHT]);
        const int dr = half_step_toward_minimum(nb[NEIGHBOUR_UP], nb[NEIGHBOUR_CENTRE], nb[NEIGHBOUR_DOWN]);
        if (dr || dc) e.offer(add(c, dr, dc), &b);
      } else {
        // The half-sample sides the full-sample neighbours favour.
        const int dc = nb[NEIGHBOUR_LEFT] < nb[NEIGHBOUR_RIGHT] ? -h : h;
        const int dr = nb[NEIGHBOUR_UP] < nb[NEIGHBOUR_DOWN] ? -h : h;
        e.offer(add(c, 0, dc), &b);
        e.offer(add(c, dr, 0), &b);
        e.offer(add(c, dr, dc), &b);
      }
      continue;
    }
    // The stronger pruned forms make one pass a level. Otherwise passes repeat up to
    // rounds_per_step times and end early when the best did not move, since the next pass would
    // test the same points.
    const int iterations = pruned && method != SUBSAMPLE_PRUNED ? 1 : rounds_per_step;
    for (int it = 0; it < std::max(1, iterations); ++it)
      if (!e.tree_level(h, &b)) break;
  }
  x->best_mv = b.v;
  *distortion = b.dist;
  *sse = b.sse;
  return b.err;
}

// ---------------------------------------------------------------------------
// The caller's side.

void predicted_vector_sad(const me_block* x, const match_kernels& k, const mv* candidates, int count,
                          reference_search_state* state) {
  // In adaptive mode the state's own predicted vector is tried as an extra last candidate, so
  // best_candidate can equal count.
  const bool with_predicted = x->settings && x->settings->adaptive;
  int best = INT_MAX, best_index = 0, largest = 0;
  for (int i = 0; i < count + (with_predicted ? 1 : 0); ++i) {
    const mv v = i < count ? candidates[i] : state->predicted_vector;
    if (v == INVALID_MV) continue;
    // Nearest full sample, halves away from zero.
    const full_mv f = clamp_into(x->bounds, {(v.row + 3 + (v.row >= 0)) >> 3, (v.col + 3 + (v.col >= 0)) >> 3});
    // The position was clamped to the block's bounds first, so even a far candidate reads near the
    // frame.
    const int sad = static_cast<int>(match_sad(k, x->src, x->src_stride, ref_at(x, f), x->ref_stride));
    if (sad < best) best = sad, best_index = i;
    // Taken from the unclamped vector in whole samples; plan_search_start turns it into a start
    // step.
    largest = std::max(largest, std::max(std::abs(v.row), std::abs(v.col)) >> 3);
  }
  // If no candidate was valid, the SAD stays INT_MAX and the index 0, so the index alone does not
  // prove that a candidate exists.
  state->predicted_vector_sad = best;
  state->best_candidate = best_index;
  state->largest_candidate = largest;
}

search_start plan_search_start(const me_block* x, const search_start_inputs& in) {
  const motion_search_settings& s = *x->settings;
  const reference_search_state& st = in.states[in.ref];
  search_start out;
  out.start = full_of(in.best_candidate);
  int step = in.frame_step;
  // Averages the frame's step with the one suited to the longest candidate, so long candidates
  // start the search coarser.
  if (s.auto_step && in.shown_frame) step = (step + step_from_size(st.largest_candidate)) / 2;
  if (s.adaptive) {
    const int lw = shape_width_log2[x->shape], lh = shape_height_log2[x->shape];
    // Small blocks start finer: logs of 1 and 2 give at least step 2 * (4 - 1) = 6.
    if (lw < 4 || lh < 4) step = std::max(step, 2 * (4 - std::min(lw, lh)));
    // A good prediction skips two more steps. With logs of 2 and 2 the shift is 8, so a SAD up to
    // 1279 passes the test.
    if ((st.predicted_vector_sad >> (lw + lh + 4)) <= 4) step = std::min(step + 2, SEARCH_STEPS - 1);
    // The reference is given up when another one's predicted SAD is below an eighth of its own, so
    // the states of all references must be filled before this call. Its predicted vector is reset
    // to zero at the same time.
    if (!in.dynamic_resize && in.shown_frame)
      for (int r = 1; r < REF_FRAMES; ++r)
        if ((st.predicted_vector_sad >> 3) > in.states[r].predicted_vector_sad) {
          in.states[in.ref].predicted_vector = {};
          out.abandoned = true;
          break;
        }
  }
  out.start_step = step;
  return out;
}

// An abandoned or failed search returns the result with its defaults and leaves best_vector in the
// state as it was, so callers have to look at valid first.
new_vector_result search_new_vector(me_block* x, const search_start_inputs& in, const uint8_t* second) {
  new_vector_result r;
  const search_start plan = plan_search_start(x, in);
  if (plan.abandoned) return r;
  const motion_search_settings& s = *x->settings;
  assert(!s.upsampled_refs || (x->dsp && x->scratch));
  // The neighbour list costs up to five more variances, so it is requested only when the
  // sub-sample method can prune with it.
  const bool want_costs = s.subsample_method != SUBSAMPLE_TREE;
  int nb[NEIGHBOUR_COSTS];
  // The window is narrowed around the predicted vector for the full-sample stage alone. It is put
  // back before the early return and before the sub-sample stage, which is therefore limited by
  // the caller's window.
  const vector_bounds saved = x->window;
  set_search_window(x, in.best_candidate);
  const int full = full_sample_search(x, plan.start, plan.start_step, x->sad_weight, want_costs ? nb : nullptr,
                                      in.best_candidate, INT_MAX, true);
  x->window = saved;
  if (full == INT_MAX) return r;
  // Keeps the whole-sample result as the prediction for later adaptive searches in this reference;
  // the refined vector goes to best_vector instead.
  if (s.adaptive) in.states[in.ref].predicted_vector = eighths_of(x->best_full);
  r.error = subsample_search(x, in.best_candidate, x->high_precision, x->bit_error_weight, *x->kernels, s.stop_level,
                             s.rounds_per_step, want_costs ? nb : nullptr, x->costs, &r.distortion, &r.sse, second,
                             s.upsampled_refs);
  r.valid = true;
  r.vector = x->best_mv;
  r.rate = x->costs ? vector_rate(r.vector, in.best_candidate, *x->costs) : 0;
  in.states[in.ref].best_vector = r.vector;
  return r;
}

}  // namespace zeb
