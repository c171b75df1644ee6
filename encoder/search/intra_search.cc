/*
 * Finds the cheapest intra coding of a block: luma mode, angle or palette with its transforms,
 * then the same for chroma. Each candidate is written into x->mbmi; luma candidates mostly face a
 * cheap model cost before the full transform decision. The best one is copied aside and written
 * back at the end. Luma goes first because chroma reads the luma mode, transform size and palette
 * size from mbmi. The scratch buffers for colour maps, samples and centroids are shared by the
 * luma and chroma searches, which therefore run one after the other. Separate entry points
 * evaluate a single luma mode or retry one with all transform types.
 */
#include "encoder/search/intra_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/quant/quant_tables.h"
#include "common/transform/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/search/search_data.h"
#include "encoder/search/search_kernels.h"
#include "entropy/block_syntax.h"

namespace zeb {

// The order affects the result: a tie keeps the earlier mode, and early costs tighten the budget
// and the model threshold for later ones.
const uint8_t intra_search_order[INTRA_MODES] = {
    intra_dc,     intra_h,    intra_v,    intra_smooth, intra_paeth, intra_smooth_v, intra_smooth_h,
    intra_d135,   intra_d203, intra_d157, intra_d67,    intra_d111,  intra_d45};

namespace {

// Marks a best model cost that no candidate has set yet.
constexpr int64_t UNSET = -1;

// Budgets start at INT64_MAX, so adding slack to one must saturate instead of overflowing. b must
// not be negative.
inline int64_t sat_add(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

inline int angle_cost(const mode_costs& mc, int delta) { return mc.angle_delta[delta + ANGLE_DELTA_RANGE]; }

// The best luma candidate so far. Its colour map is not in here but in the scratch buffer
// best_color_maps[0].
struct luma_best {
  intra_rd r;
  int mode = intra_dc, angle = 0;
  int tx_size = 0, tx_kind = 0;
  int palette_size = 0;
  uint16_t colors[8] = {};
};

// The best chroma candidate so far: one colour list per plane, while both planes share the index
// map in best_color_maps[1].
struct chroma_best {
  intra_rd r;
  int mode = intra_dc, angle = 0;
  int palette_size = 0;
  uint16_t colors[2][8] = {};
};

int max_color(const frame_header& h) { return (1 << h.bit_depth) - 1; }

// Cost of a luma mode: by the neighbours' modes on intra frames, by the
// block's size group inside inter frames.
int luma_mode_cost(const block_state& x, block_shape shape, int mode) {
  const mode_costs& mc = *x.mc;
  if (frame_is_intra(x.xd.cm->hdr)) return mc.kf_y_mode[above_intra_mode(&x.xd)][left_intra_mode(&x.xd)][mode];
  return mc.y_mode[shape_size_group[shape]][mode];
}

// Skip-flag costs of the block (none in a skip segment).
void skip_costs(const block_state& x, int* p0, int* p1) {
  if (x.seg_skip) {
    *p0 = *p1 = 0;
    return;
  }
  const int ctx = skip_context(&x.xd);
  *p0 = x.mc->skip[ctx][0];
  *p1 = x.mc->skip[ctx][1];
}

// Luma candidate of x->mbmi's mode, angle and palette through the
// transform decision.
intra_rd eval_luma(const compressor* cpi, block_state* x, block_shape shape, const intra_palette_ref* pal,
                   int64_t extra_rate, int64_t budget) {
  const block_info& bi = x->mbmi;
  intra_choice pred{bi.mode, bi.angle_delta[0], pal};
  const tx_choice tx = luma_tx_decision(cpi, x, budget, shape, pred);
  intra_rd r;
  // Stopped by the budget: the default result goes back, which callers recognise by an rd of
  // INT64_MAX.
  if (tx.rd == INT64_MAX) return r;
  int p0, p1;
  skip_costs(*x, &p0, &p1);
  r.token_rate = tx.token_rate;
  r.rate = tx.token_rate + tx.size_rate + extra_rate;
  r.skippable = tx.t.skip;
  r.dist = tx.t.skip ? tx.t.sse : tx.t.dist;
  // A skippable block pays neither tokens nor residual, only p1, and its distortion is the plain
  // prediction error. With rate 500, of which 300 are tokens, and p1 of 40, the cost is taken on
  // 240. r.rate keeps the tokens, because whether the block is skipped also depends on chroma;
  // choose_intra_block removes them then.
  r.rd = r.skippable ? rd_total(r.rate - r.token_rate + p1, r.dist, x->rd_multiplier)
                     : rd_total(r.rate + p0, r.dist, x->rd_multiplier);
  return r;
}

// The chosen luma mode into the block's record.
void store_luma(const luma_best& best, block_info* bi) {
  bi->mode = best.mode;
  bi->angle_delta[0] = (int8_t)best.angle;
  bi->tx_size = best.tx_size;
  bi->tx_kind = (uint8_t)best.tx_kind;
  bi->palette_size[0] = (uint8_t)best.palette_size;
  std::memcpy(bi->palette_colors[0], best.colors, sizeof best.colors);
}

// Reads the candidate out of x.mbmi, so it has to run right after the evaluation, before the next
// candidate overwrites the record.
void keep_luma(const block_state& x, const intra_rd& r, luma_best* best) {
  best->r = r;
  best->mode = x.mbmi.mode;
  best->angle = x.mbmi.angle_delta[0];
  best->tx_size = x.mbmi.tx_size;
  best->tx_kind = x.mbmi.tx_kind;
  best->palette_size = x.mbmi.palette_size[0];
  std::memcpy(best->colors, x.mbmi.palette_colors[0], sizeof best->colors);
  // The next palette candidate reuses color_maps[0], so a winning map is copied out at once.
  if (best->palette_size) std::memcpy(x.scratch->best_color_maps[0], x.scratch->color_maps[0], 64 * 64);
}

// Extends a colour map over the invisible part of the block: the last
// visible column, then the last visible row.
void extend_map(uint8_t* map, int stride, int vw, int vh, int bw, int bh) {
  // With 6 visible of 8 columns, columns 6 and 7 repeat column 5. Columns come before rows so that
  // the row copied downwards is already complete. vw and vh must be at least 1.
  for (int i = 0; i < vh; ++i)
    for (int j = vw; j < bw; ++j) map[i * stride + j] = map[i * stride + vw - 1];
  for (int i = vh; i < bh; ++i) std::memcpy(map + i * stride, map + (vh - 1) * stride, (size_t)bw);
}

// Distinct values of a visible plane area (at most 4096 samples).
int count_colors(search_scratch* s, const uint8_t* src, int stride, int w, int h, bool hbd, int bit_depth) {
  const int range = 1 << bit_depth;
  // One byte per possible value, 1024 of them at 10 bits; only that range is cleared.
  std::memset(s->seen_values, 0, (size_t)range);
  int n = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int v = hbd ? samples16(src)[r * stride + c] : src[r * stride + c];
      if (!s->seen_values[v]) {
        s->seen_values[v] = 1;
        ++n;
      }
    }
  return n;
}

int sample_at(const uint8_t* src, int stride, int r, int c, bool hbd) {
  return hbd ? samples16(src)[r * stride + c] : src[r * stride + c];
}

// Model test of the mode loop: a candidate goes on unless the best model
// cost so far is below two thirds of its own.
bool model_passes(int64_t* best_model, int64_t model) {
  // With a best of 200, a model cost of 300 still passes and 301 does not. The first candidate
  // passes unconditionally and sets the best.
  if (*best_model != UNSET && *best_model + *best_model / 2 < model) return false;
  if (*best_model == UNSET || model < *best_model) *best_model = model;
  return true;
}

void search_luma_angle(const compressor* cpi, block_state* x, block_shape shape, int mode, int64_t mode_cost,
                       int64_t rd_budget, int64_t* best_model, luma_best* best) {
  // B: the best cost so far, bounded by the caller's budget.
  const auto bound = [&] { return std::min(rd_budget, best->r.rd); };
  // Indexed by delta + 3. An entry stays INT64_MAX when its delta was not tried, failed the model
  // test or ran out of budget.
  int64_t costs[7];
  for (int64_t& c : costs) c = INT64_MAX;
  block_info& bi = x->mbmi;
  const auto try_delta = [&](int d, int64_t budget, bool gate) {
    bi.mode = mode;
    bi.angle_delta[0] = (int8_t)d;
    bi.palette_size[0] = 0;
    // Delta 0 is not gated, because the callers have already put it through the model test.
    if (gate && !model_passes(best_model, model_intra_luma(cpi, x, shape, mode_cost + angle_cost(*x->mc, d)))) return;
    const intra_rd r = eval_luma(cpi, x, shape, nullptr, mode_cost + angle_cost(*x->mc, d), budget);
    costs[d + 3] = r.rd;
    if (r.rd < bound()) keep_luma(*x, r, best);
  };
  static const int first[3] = {0, 2, -2};
  // Deltas 0, 2 and -2 come first, and their costs decide which odd deltas are worth trying.
  for (int i = 0; i < 3; ++i) {
    const int64_t b = bound();
    // The slack lets a candidate slightly worse than the best finish and leave a cost for the
    // second stage. With a bound of 3200, delta 0 may use up to 3600 and the other two up to 3300.
    try_delta(first[i], sat_add(b, i == 0 ? b / 8 : b / 32), i > 0);
    // If even the undeflected angle misses the widened budget, the whole mode is dropped.
    if (i == 0 && costs[3] == INT64_MAX) return;
  }
  static const int second[4] = {1, -1, 3, -3};
  for (int d : second) {
    // An odd delta is tried when a neighbouring delta came within 1/32 of the bound. Delta 1 looks
    // at 0 and 2; delta 3 looks at 2 alone, as 4 is out of range.
    const int sign = d > 0 ? 1 : -1;
    const int64_t thr = sat_add(bound(), bound() / 32);
    const int closer = d - sign, further = d + sign;
    const bool near_ok = thr >= costs[closer + 3];
    const bool far_ok = further >= -3 && further <= 3 && thr >= costs[further + 3];
    if (near_ok || far_ok) try_delta(d, thr, true);
  }
}

}  // namespace

// ---------------------------------------------------------------- helpers

void direction_histogram_test(const uint8_t* src, int stride, int rows, int cols, bool hbd,
                              uint8_t skip_flags[INTRA_MODES]) {
  // Indexed by whether the gradient signs differ, then by the whole part of |dx| / |dy|, capped at
  // 6, then by the remainder in sixteenths.
  static const uint8_t bins[2][7][16] = {
      {{6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {{6, 6, 6, 6, 5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4},
       {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3},
       {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
       {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
       {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
       {3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2},
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}}};
  static const uint8_t mode_bin[INTRA_MODES] = {0, 2, 6, 0, 4, 3, 5, 7, 1, 0, 0, 0, 0};
  std::memset(skip_flags, 0, INTRA_MODES);
  uint64_t hist[8] = {};
  // Starts at row and column 1, because the gradient needs the sample above and the one to the
  // left.
  for (int r = 1; r < rows; ++r)
    for (int c = 1; c < cols; ++c) {
      const int v = sample_at(src, stride, r, c, hbd);
      const int dx = v - sample_at(src, stride, r, c - 1, hbd);
      const int dy = v - sample_at(src, stride, r - 1, c, hbd);
      int bin;
      // No vertical change: the bin is fixed here, which also avoids the division by zero below.
      if (dy == 0) {
        bin = 2;
      } else {
        const int s = (dy > 0) != (dx > 0);
        const int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
        // For dx 10 and dy 4 the ratio is 2 and the remainder 2, giving a fraction of 2 * 16 / 4 =
        // 8.
        const int ratio = std::min(ax / ay, 6);
        const int frac = std::min((ax % ay) * 16 / ay, 15);
        bin = bins[s][ratio][frac];
      }
      // Weighted by squared gradient, so strong edges outweigh faint texture.
      hist[bin] += (uint64_t)((int64_t)dx * dx + (int64_t)dy * dy);
    }
  uint64_t total = 0;
  for (uint64_t h : hist) total += h;
  for (int m = intra_v; m <= intra_d67; ++m) {
    const int r = mode_bin[m];
    // A mode's own bin counts twice and each adjacent bin once. The end bins do not wrap round, so
    // they have one neighbour and a weight of 3 instead of 4.
    uint64_t score = 2 * hist[r];
    int w = 2;
    if (r > 0) {
      score += hist[r - 1];
      ++w;
    }
    if (r < 7) {
      score += hist[r + 1];
      ++w;
    }
    // Skips the mode when its weighted average is below a tenth of all energy. With total 1000,
    // own bin 60 and neighbours 50 and 100, the score is 270, and 2700 < 4000 skips it. A flat
    // block has total 0, and nothing is skipped.
    if (score * 10 < total * (uint64_t)w) skip_flags[m] = 1;
  }
}

// Nearest centroid by squared distance; a tie goes to the lower index. Points are stored
// interleaved, dim values each, as are the centroids.
void palette_assign(const float* data, int count, int dim, const float* centroids, int k, uint8_t* indices) {
  for (int i = 0; i < count; ++i) {
    float best = 0;
    int bi = 0;
    for (int j = 0; j < k; ++j) {
      float d = 0;
      for (int t = 0; t < dim; ++t) {
        const float e = data[i * dim + t] - centroids[j * dim + t];
        d += e * e;
      }
      if (j == 0 || d < best) {
        best = d;
        bi = j;
      }
    }
    indices[i] = (uint8_t)bi;
  }
}

namespace {

double kmeans_error(const float* data, int count, int dim, const float* centroids, const uint8_t* indices) {
  double e = 0;
  for (int i = 0; i < count; ++i)
    for (int t = 0; t < dim; ++t) {
      const double d = data[i * dim + t] - centroids[indices[i] * dim + t];
      e += d * d;
    }
  return e;
}

}  // namespace

// Alternates between moving each centroid to the mean of its points and reassigning the points. It
// stops when the centroids no longer change, when the error grows or after max_iter rounds.
// centroids carries the starting values in and the result out, and indices matches it on return.
// count must be at least 1, and saved_indices needs room for count entries.
void palette_kmeans(const float* data, int count, int dim, float* centroids, int k, uint8_t* indices,
                    uint8_t* saved_indices, int max_iter) {
  palette_assign(data, count, dim, centroids, k, indices);
  double e0 = kmeans_error(data, count, dim, centroids, indices);
  // The generator is seeded from the first sample, so the same block gives the same palette each
  // time.
  uint32_t state = (uint32_t)(int)data[0];
  for (int it = 0; it < max_iter; ++it) {
    // Room for 8 centroids of 2 dimensions, so k * dim must not exceed 16.
    float saved[16];
    std::memcpy(saved, centroids, sizeof(float) * (size_t)(k * dim));
    std::memcpy(saved_indices, indices, (size_t)count);
    double sum[16] = {};
    int n[8] = {};
    for (int i = 0; i < count; ++i) {
      ++n[indices[i]];
      for (int t = 0; t < dim; ++t) sum[indices[i] * dim + t] += data[i * dim + t];
    }
    for (int j = 0; j < k; ++j) {
      // A centroid that lost all its points has no mean; it restarts on a pseudo-randomly picked
      // sample.
      if (n[j] == 0) {
        state = state * 1103515245u + 12345u;
        const int pick = (int)(((state >> 16) & 0x7fff) % (uint32_t)count);
        for (int t = 0; t < dim; ++t) centroids[j * dim + t] = data[pick * dim + t];
      } else {
        for (int t = 0; t < dim; ++t) centroids[j * dim + t] = (float)(sum[j * dim + t] / n[j]);
      }
      // Palette colours are whole sample values, so the centroids are rounded in each round and
      // the error is measured on what can be coded.
      for (int t = 0; t < dim; ++t) centroids[j * dim + t] = std::round(centroids[j * dim + t]);
    }
    palette_assign(data, count, dim, centroids, k, indices);
    const double e = kmeans_error(data, count, dim, centroids, indices);
    // Rounding or a restarted centroid can make the fit worse. The previous centroids and
    // assignment are then put back together, so that they still match.
    if (e > e0) {
      std::memcpy(centroids, saved, sizeof(float) * (size_t)(k * dim));
      std::memcpy(indices, saved_indices, (size_t)count);
      break;
    }
    if (std::memcmp(saved, centroids, sizeof(float) * (size_t)(k * dim)) == 0) break;
    e0 = e;
  }
}

// The colour indices priced as the block syntax codes them.
int64_t color_map_cost(const int (*costs)[PALETTE_MAX_COLORS], const uint8_t* map, int stride, int vw, int vh,
                       int n) {
  table_cost_coder c;
  color_indices(c, costs, nullptr, n, vw, vh, map, stride);
  return c.cost;
}

// Estimates a luma candidate's cost without transforming it: predicts the block, measures the
// error against the source and turns that into rate and distortion through a model. The mode,
// angle and palette come from x->mbmi, and the prediction overwrites the block's area in the
// reconstruction.
int64_t model_intra_luma(const compressor* cpi, block_state* x, block_shape shape, int64_t mode_cost) {
  const codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  const bool hbd = fb_is_hbd(*x->rec);
  plane_block pb;
  setup_plane_block(*x, 0, &pb);
  const transform_size size = x->lossless ? tsize_4x4 : fixed_tx_size(shape, h.tx_mode);
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  const int n = plane_tx_blocks(pb.bw, pb.bh, size, pb.units_wide, pb.units_high, pos);
  intra_palette_ref pal{};
  const block_info& bi = x->mbmi;
  if (bi.palette_size[0]) pal = {bi.palette_colors[0], bi.palette_size[0], x->scratch->color_maps[0], 64};
  const intra_choice pred{bi.mode, bi.angle_delta[0], bi.palette_size[0] ? &pal : nullptr};
  // Each transform block is predicted in turn without adding a residual, so later ones predict
  // from the prediction of earlier ones rather than from real reconstruction.
  for (int i = 0; i < n; ++i)
    predict_intra_tx(*x, 0, pb.dst + (ptrdiff_t)pos[i].row * 4 * pb.dst_stride + pos[i].col * 4, pb.dst_stride,
                     pos[i], size, pred);
  // Only samples inside the frame count towards the error.
  const int vw = std::min(pb.crop_w, pb.bw), vh = std::min(pb.crop_h, pb.bh);
  // Brings high bit depth errors to the 8-bit scale: at 10 bits the squared error shifts by 4 and
  // the quantizer step by 2.
  const int bd_shift = hbd ? 2 * (h.bit_depth - 8) : 0;
  const uint64_t sse = plane_sse(pb.src, pb.src_stride, pb.dst, pb.dst_stride, vw, vh, hbd) >> bd_shift;
  const int ac = cm->y_dequant[x->bq[0].qindex][1] >> (h.bit_depth - 8);
  // Base-2 logarithm of the block area; 16x8 has 128 samples and gives 7.
  int n_log2 = 0;
  while ((1 << n_log2) < pb.bw * pb.bh) ++n_log2;
  const model_result m = cpi->sf.simple_model_rd ? model_simple(sse, ac) : model_laplacian(sse, n_log2, ac);
  return rd_total(m.rate + mode_cost, m.dist, x->rd_multiplier);
}

// ---------------------------------------------------------------- luma

namespace {

// Tries palettes from the largest useful size down to 2 colours and keeps one only if it beats the
// best luma candidate so far. Leaves palette_size[0] at 0 whatever the outcome; a winning palette
// lives in best until store_luma writes it.
void search_luma_palette(const compressor* cpi, block_state* x, block_shape shape, int64_t* best_model,
                         luma_best* best) {
  const frame_header& h = cpi->common.hdr;
  const bool hbd = fb_is_hbd(*x->src);
  search_scratch* s = x->scratch;
  int vw, vh, bw, bh;
  palette_plane_size(&x->xd, 0, &vw, &vh, &bw, &bh);
  if (vw * vh > PALETTE_MAX_SAMPLES || vw <= 0 || vh <= 0) return;
  plane_block pb;
  setup_plane_block(*x, 0, &pb);
  const int colors = count_colors(s, pb.src, pb.src_stride, vw, vh, hbd, h.bit_depth);
  // One colour needs no palette, and blocks with more than 64 distinct values are not tried.
  if (colors < 2 || colors > 64) return;
  const int count = vw * vh;
  float* data = s->palette_data;
  float lb = 1e9f, ub = -1e9f;
  for (int r = 0; r < vh; ++r)
    for (int c = 0; c < vw; ++c) {
      const float v = (float)sample_at(pb.src, pb.src_stride, r, c, hbd);
      data[r * vw + c] = v;
      lb = std::min(lb, v);
      ub = std::max(ub, v);
    }
  const mode_costs& mc = *x->mc;
  const int bs = shape - shape_8x8;
  const int ctx = palette_y_context(&x->xd);
  const int mode_cost = luma_mode_cost(*x, shape, intra_dc);
  block_info& bi = x->mbmi;
  uint8_t* map = s->color_maps[0];
  float* cent = s->palette_centroids;
  for (int n = std::min(colors, 8); n >= 2; --n) {
    // With exactly two values, the minimum and maximum are the palette and no clustering is
    // needed.
    if (colors == 2) {
      cent[0] = lb;
      cent[1] = ub;
    } else {
      // Starts from the midpoints of n equal intervals: for a range of 0 to 80 and n = 4 these are
      // 10, 30, 50 and 70.
      for (int i = 0; i < n; ++i) cent[i] = lb + (2 * i + 1) * (ub - lb) / n / 2;
      palette_kmeans(data, count, 1, cent, n, s->palette_index, s->palette_saved_index, PALETTE_KMEANS_ITERATIONS);
    }
    std::sort(cent, cent + n);
    // Rounded centroids can coincide. Sorting brings duplicates together, and only the k distinct
    // ones are kept; with fewer than two left this size is passed over.
    const int k = (int)(std::unique(cent, cent + n) - cent);
    if (k < 2) continue;
    bi.mode = intra_dc;
    bi.angle_delta[0] = 0;
    bi.palette_size[0] = (uint8_t)k;
    float colors_f[8];
    for (int i = 0; i < k; ++i) {
      bi.palette_colors[0][i] = (uint16_t)std::clamp((int)cent[i], 0, max_color(h));
      colors_f[i] = bi.palette_colors[0][i];
    }
    // Assigned again because sorting, removing duplicates and clamping changed what the indices
    // from the clustering refer to.
    palette_assign(data, count, 1, colors_f, k, s->palette_index);
    // The samples were packed at the visible width, while the map has a fixed stride of 64. The
    // invisible rest is filled afterwards for the prediction.
    for (int r = 0; r < vh; ++r) std::memcpy(map + r * 64, s->palette_index + r * vw, (size_t)vw);
    extend_map(map, 64, vw, vh, bw, bh);
    // Mode, palette size, palette flag, raw colours and index map. Colours are charged at 512 per
    // bit, so 4 colours of 8 bits add 4 * 8 * 512 = 16384.
    const int64_t cost = mode_cost + mc.palette_y_size[bs][k - 2] + mc.palette_y_flag[bs][ctx][1] +
                         (int64_t)k * h.bit_depth * 512 + color_map_cost(mc.palette_y_color[k - 2], map, 64, vw, vh, k);
    if (!model_passes(best_model, model_intra_luma(cpi, x, shape, cost))) continue;
    const intra_palette_ref pal{bi.palette_colors[0], k, map, 64};
    const intra_rd r = eval_luma(cpi, x, shape, &pal, cost, best->r.rd);
    if (r.rd < best->r.rd) keep_luma(*x, r, best);  // the budget was already met by the best
  }
  bi.palette_size[0] = 0;
}

}  // namespace

// Searches the modes the speed settings allow, then retries the winner with all transform types if
// the loop used only the default one, and finally tries palettes. The winner is stored in x->mbmi.
// When nothing fits the budget the returned rd is INT64_MAX, and mbmi holds only the defaults of
// luma_best.
intra_rd search_luma_intra(const compressor* cpi, block_state* x, block_shape shape, int64_t rd_budget) {
  const frame_header& h = cpi->common.hdr;
  const mode_costs& mc = *x->mc;
  block_info& bi = x->mbmi;
  const bool palette_ok = palette_allowed_for(h, shape);
  const int pal_ctx = palette_ok ? palette_y_context(&x->xd) : 0;
  const int bs = shape - shape_8x8;
  const bool angles = angle_deltas_coded(shape);

  const transform_size largest = x->lossless ? tsize_4x4 : fixed_tx_size(shape, h.tx_mode);
  const uint16_t mask = cpi->sf.intra_y_mode_mask[intra_mask_class(tsize_square_of_min[largest])];
  uint8_t skip_flags[INTRA_MODES] = {};
  // The gradient test only matters when directional modes are searched.
  if (angles && (mask & ~(uint16_t)((1u << intra_dc) | (1u << intra_smooth) | (1u << intra_smooth_v) |
                                    (1u << intra_smooth_h) | (1u << intra_paeth)))) {
    plane_block pb;
    setup_plane_block(*x, 0, &pb);
    direction_histogram_test(pb.src, pb.src_stride, std::min(pb.crop_h, pb.bh), std::min(pb.crop_w, pb.bw),
                             fb_is_hbd(*x->src), skip_flags);
  }
  const uint8_t saved_default = x->default_intra_kind_only;
  // Limits the mode loop to the default transform type when the speed setting asks for it. The
  // caller's value is put back at the end.
  x->default_intra_kind_only = cpi->sf.default_intra_tx_first ? 1 : 0;
  const bool default_first = x->default_intra_kind_only;

  luma_best best;
  best.r.rd = INT64_MAX;
  int64_t best_model = UNSET;
  for (int k = 0; k < INTRA_MODES; ++k) {
    const int m = intra_search_order[k];
    if (!((mask >> m) & 1)) continue;
    const bool directional = angles && is_directional_mode(m);
    const int64_t mode_cost = luma_mode_cost(*x, shape, m);
    bi.mode = m;
    bi.angle_delta[0] = 0;
    bi.palette_size[0] = 0;
    if (!model_passes(&best_model, model_intra_luma(cpi, x, shape, mode_cost + (directional ? angle_cost(mc, 0) : 0))))
      continue;
    // Checked after the model test, so a mode dropped here may still have lowered the model
    // threshold for later modes.
    if (directional && skip_flags[m]) continue;
    if (!directional) {
      // Where palettes are allowed, plain DC also pays for the flag saying that none is used.
      const int64_t extra = mode_cost + (palette_ok && m == intra_dc ? mc.palette_y_flag[bs][pal_ctx][0] : 0);
      const intra_rd r = eval_luma(cpi, x, shape, nullptr, extra, std::min(rd_budget, best.r.rd));
      if (r.rd < best.r.rd) keep_luma(*x, r, &best);
    } else {
      search_luma_angle(cpi, x, shape, m, mode_cost, rd_budget, &best_model, &best);
    }
  }

  // The mode and angle were picked with one transform type; now the others are tried on that
  // winner alone, with its own cost as the budget, so the result can only improve.
  if (default_first && best.r.rd != INT64_MAX) {
    x->default_intra_kind_only = 0;
    bi.mode = best.mode;
    bi.angle_delta[0] = (int8_t)best.angle;
    bi.palette_size[0] = 0;
    const int64_t extra = luma_mode_cost(*x, shape, best.mode) +
                          (angles && is_directional_mode(best.mode) ? angle_cost(mc, best.angle) : 0) +
                          (palette_ok && best.mode == intra_dc ? mc.palette_y_flag[bs][pal_ctx][0] : 0);
    const intra_rd r = eval_luma(cpi, x, shape, nullptr, extra, best.r.rd);
    if (r.rd < best.r.rd) keep_luma(*x, r, &best);
  }
  // Palette candidates are evaluated with all transform types.
  x->default_intra_kind_only = 0;
  if (palette_ok) search_luma_palette(cpi, x, shape, &best_model, &best);
  x->default_intra_kind_only = saved_default;

  store_luma(best, &bi);
  return best.r;
}

// ---------------------------------------------------------------- chroma

intra_rd search_luma_intra_mode(const compressor* cpi, block_state* x, block_shape shape, int mode,
                                int64_t extra_rate, int64_t rd_budget, intra_candidate_state* st) {
  const frame_header& h = cpi->common.hdr;
  const mode_costs& mc = *x->mc;
  block_info& bi = x->mbmi;
  const bool palette_ok = palette_allowed_for(h, shape);
  const bool directional = angle_deltas_coded(shape) && is_directional_mode(mode);
  // The caller's extra_rate is folded into the mode cost, so the model test and the full
  // evaluation both include it.
  const int64_t mode_cost = luma_mode_cost(*x, shape, mode) + extra_rate;
  luma_best best;
  best.r.rd = INT64_MAX;
  if (directional) {
    // The gradient test depends only on the source block, so it runs once, at the first
    // directional mode, and st keeps the flags. st must therefore be fresh for each block, and its
    // model threshold carries over from mode to mode.
    if (!st->flags_ready) {
      plane_block pb;
      setup_plane_block(*x, 0, &pb);
      direction_histogram_test(pb.src, pb.src_stride, std::min(pb.crop_h, pb.bh), std::min(pb.crop_w, pb.bw),
                               fb_is_hbd(*x->src), st->skip_flags);
      st->flags_ready = true;
    }
    // Returns before the transform-type setting or mbmi is touched, so nothing needs undoing.
    if (st->skip_flags[mode]) return best.r;
  }
  const uint8_t saved_default = x->default_intra_kind_only;
  x->default_intra_kind_only = cpi->sf.default_intra_tx_first ? 1 : 0;
  bi.mode = mode;
  bi.angle_delta[0] = 0;
  bi.palette_size[0] = 0;
  // A mode rejected here has not been stored, but the transform-type setting was changed above and
  // must be put back.
  if (!model_passes(&st->best_model,
                    model_intra_luma(cpi, x, shape, mode_cost + (directional ? angle_cost(mc, 0) : 0)))) {
    x->default_intra_kind_only = saved_default;
    return best.r;
  }
  if (!directional) {
    const int bs = shape - shape_8x8;
    const int64_t extra =
        mode_cost + (palette_ok && mode == intra_dc ? mc.palette_y_flag[bs][palette_y_context(&x->xd)][0] : 0);
    const intra_rd r = eval_luma(cpi, x, shape, nullptr, extra, rd_budget);
    if (r.rd < best.r.rd) keep_luma(*x, r, &best);
  } else {
    search_luma_angle(cpi, x, shape, mode, mode_cost, rd_budget, &st->best_model, &best);
  }
  x->default_intra_kind_only = 0;
  // A palette block is coded as DC, so palettes are tried along with that mode, and only when DC
  // itself gave a valid cost to beat.
  if (palette_ok && mode == intra_dc && best.r.rd != INT64_MAX)
    search_luma_palette(cpi, x, shape, &st->best_model, &best);
  x->default_intra_kind_only = saved_default;
  store_luma(best, &bi);
  return best.r;
}

// Evaluates the mode and angle already in x->mbmi again with all transform types, keeping both
// unchanged. The palette is cleared, so this is for records without one. No earlier result is
// kept: a caller that wants the old transform choice back has to save it first.
intra_rd retry_luma_all_types(const compressor* cpi, block_state* x, block_shape shape, int64_t extra_rate,
                              int64_t rd_budget) {
  const frame_header& h = cpi->common.hdr;
  const mode_costs& mc = *x->mc;
  block_info& bi = x->mbmi;
  const bool directional = angle_deltas_coded(shape) && is_directional_mode(bi.mode);
  const bool palette_ok = palette_allowed_for(h, shape);
  const int bs = shape - shape_8x8;
  const int64_t extra = luma_mode_cost(*x, shape, bi.mode) + extra_rate +
                        (directional ? angle_cost(mc, bi.angle_delta[0]) : 0) +
                        (palette_ok && bi.mode == intra_dc ? mc.palette_y_flag[bs][palette_y_context(&x->xd)][0] : 0);
  const uint8_t saved_default = x->default_intra_kind_only;
  x->default_intra_kind_only = 0;
  bi.palette_size[0] = 0;
  const intra_rd r = eval_luma(cpi, x, shape, nullptr, extra, rd_budget);
  x->default_intra_kind_only = saved_default;
  return r;
}

namespace {

intra_rd eval_chroma(const compressor* cpi, block_state* x, block_shape shape, bool palette, int64_t extra_rate,
                     int64_t budget) {
  const block_info& bi = x->mbmi;
  intra_palette_ref pu{}, pv{};
  // U and V have their own colours but share one index map.
  if (palette) {
    pu = {bi.palette_colors[1], bi.palette_size[1], x->scratch->color_maps[1], 64};
    pv = {bi.palette_colors[2], bi.palette_size[1], x->scratch->color_maps[1], 64};
  }
  const intra_choice u{bi.uv_mode, bi.angle_delta[1], palette ? &pu : nullptr};
  const intra_choice v{bi.uv_mode, bi.angle_delta[1], palette ? &pv : nullptr};
  const tx_choice tx = chroma_tx_rd(cpi, x, budget, shape, u, v);
  intra_rd r;
  if (tx.rd == INT64_MAX) return r;
  r.token_rate = tx.token_rate;
  r.rate = tx.token_rate + extra_rate;
  r.skippable = tx.t.skip;
  r.dist = tx.t.skip ? tx.t.sse : tx.t.dist;
  // Leaves out the skip flag and counts the tokens even when skippable, unlike eval_luma;
  // choose_intra_block settles both for the block as a whole.
  r.rd = rd_total(r.rate, r.dist, x->rd_multiplier);
  return r;
}

// Like keep_luma, this reads the candidate from x.mbmi and must run before the next one is set up.
void keep_chroma(const block_state& x, const intra_rd& r, chroma_best* best) {
  best->r = r;
  best->mode = x.mbmi.uv_mode;
  best->angle = x.mbmi.angle_delta[1];
  best->palette_size = x.mbmi.palette_size[1];
  std::memcpy(best->colors[0], x.mbmi.palette_colors[1], sizeof best->colors[0]);
  std::memcpy(best->colors[1], x.mbmi.palette_colors[2], sizeof best->colors[1]);
  if (best->palette_size) std::memcpy(x.scratch->best_color_maps[1], x.scratch->color_maps[1], 64 * 64);
}

// Chroma palettes pair a U and a V colour under one index, so samples are clustered as
// two-dimensional points. Leaves palette_size[1] at 0; a winner is kept in best.
void search_chroma_palette(const compressor* cpi, block_state* x, block_shape shape, chroma_best* best) {
  const frame_header& h = cpi->common.hdr;
  const bool hbd = fb_is_hbd(*x->src);
  search_scratch* s = x->scratch;
  int vw, vh, bw, bh;
  palette_plane_size(&x->xd, 1, &vw, &vh, &bw, &bh);
  if (vw * vh > PALETTE_MAX_SAMPLES || vw <= 0 || vh <= 0) return;
  plane_block pu, pv;
  setup_plane_block(*x, 1, &pu);
  setup_plane_block(*x, 2, &pv);
  // Counted per plane, and the larger count is used; the number of distinct pairs may be higher.
  const int colors = std::max(count_colors(s, pu.src, pu.src_stride, vw, vh, hbd, h.bit_depth),
                              count_colors(s, pv.src, pv.src_stride, vw, vh, hbd, h.bit_depth));
  if (colors < 2 || colors > 64) return;
  const int count = vw * vh;
  float* data = s->palette_data;
  float lb[2] = {1e9f, 1e9f}, ub[2] = {-1e9f, -1e9f};
  for (int r = 0; r < vh; ++r)
    for (int c = 0; c < vw; ++c) {
      const float a = (float)sample_at(pu.src, pu.src_stride, r, c, hbd);
      const float b = (float)sample_at(pv.src, pv.src_stride, r, c, hbd);
      data[2 * (r * vw + c)] = a;
      data[2 * (r * vw + c) + 1] = b;
      lb[0] = std::min(lb[0], a);
      ub[0] = std::max(ub[0], a);
      lb[1] = std::min(lb[1], b);
      ub[1] = std::max(ub[1], b);
    }
  const mode_costs& mc = *x->mc;
  block_info& bi = x->mbmi;
  const int bs = shape - shape_8x8;
  const int flag_ctx = bi.palette_size[0] > 0;
  const int64_t mode_cost = mc.uv_mode[bi.mode][intra_dc];
  uint8_t* map = s->color_maps[1];
  float* cent = s->palette_centroids;
  for (int n = std::min(colors, 8); n >= 2; --n) {
    // The starting points lie evenly along the diagonal from the lowest U and V to the highest,
    // each plane using its own range.
    for (int i = 0; i < n; ++i)
      for (int t = 0; t < 2; ++t) cent[2 * i + t] = lb[t] + (2 * i + 1) * (ub[t] - lb[t]) / n / 2;
    palette_kmeans(data, count, 2, cent, n, s->palette_index, s->palette_saved_index, PALETTE_KMEANS_ITERATIONS);
    bi.uv_mode = intra_dc;
    bi.angle_delta[1] = 0;
    // Unlike luma, the pairs are neither sorted nor freed of duplicates, so the size stays n.
    bi.palette_size[1] = (uint8_t)n;
    float colors_f[16];
    for (int i = 0; i < n; ++i)
      for (int t = 0; t < 2; ++t) {
        bi.palette_colors[1 + t][i] = (uint16_t)std::clamp((int)cent[2 * i + t], 0, max_color(h));
        colors_f[2 * i + t] = bi.palette_colors[1 + t][i];
      }
    palette_assign(data, count, 2, colors_f, n, s->palette_index);
    for (int r = 0; r < vh; ++r) std::memcpy(map + r * 64, s->palette_index + r * vw, (size_t)vw);
    extend_map(map, 64, vw, vh, bw, bh);
    // Both planes' colours are charged: 4 pairs of 8-bit values cost 2 * 4 * 8 * 512 = 32768.
    const int64_t cost = mode_cost + mc.palette_uv_size[bs][n - 2] + mc.palette_uv_flag[flag_ctx][1] +
                         2 * (int64_t)n * h.bit_depth * 512 +
                         color_map_cost(mc.palette_uv_color[n - 2], map, 64, vw, vh, n);
    const intra_rd r = eval_chroma(cpi, x, shape, true, cost, best->r.rd);
    if (r.rd < best->r.rd) keep_chroma(*x, r, best);
  }
  bi.palette_size[1] = 0;
}

}  // namespace

// Goes through the chroma modes the speed settings allow and then palettes, bounded only by its
// own best. Needs the final luma choice in x->mbmi, because the transform size, the mode costs and
// the palette flag context come from it.
intra_rd search_chroma_intra(const compressor* cpi, block_state* x, block_shape shape, int64_t) {
  const frame_header& h = cpi->common.hdr;
  const mode_costs& mc = *x->mc;
  block_info& bi = x->mbmi;
  const bool palette_ok = palette_allowed_for(h, shape);
  const bool angles = angle_deltas_coded(shape);
  const transform_size uv_size =
      uv_transform_size(shape, static_cast<transform_size>(bi.tx_size), h.ss_x, h.ss_y, x->lossless);
  const uint16_t mask = cpi->sf.intra_uv_mode_mask[intra_mask_class(tsize_square_of_min[uv_size])];
  const int no_palette_cost = palette_ok ? mc.palette_uv_flag[bi.palette_size[0] > 0][0] : 0;

  chroma_best best;
  best.r.rd = INT64_MAX;
  for (int k = 0; k < INTRA_MODES; ++k) {
    const int m = intra_search_order[k];
    if (!((mask >> m) & 1)) continue;
    const int64_t mode_cost = mc.uv_mode[bi.mode][m];
    bi.uv_mode = m;
    bi.angle_delta[1] = 0;
    bi.palette_size[1] = 0;
    if (!(angles && is_directional_mode(m))) {
      const intra_rd r = eval_chroma(cpi, x, shape, false, mode_cost + (m == intra_dc ? no_palette_cost : 0),
                                     best.r.rd);
      if (r.rd < best.r.rd) keep_chroma(*x, r, &best);
      continue;
    }
    // The same two stages as search_luma_angle, but without a model test: each delta tried is
    // fully costed.
    int64_t costs[7];
    for (int64_t& c : costs) c = INT64_MAX;
    const auto try_delta = [&](int d, int64_t budget) {
      bi.uv_mode = m;
      bi.angle_delta[1] = (int8_t)d;
      const intra_rd r = eval_chroma(cpi, x, shape, false, mode_cost + angle_cost(*x->mc, d), budget);
      costs[d + 3] = r.rd;
      if (r.rd < best.r.rd) keep_chroma(*x, r, &best);
    };
    static const int first[3] = {0, 2, -2};
    bool stop = false;
    for (int i = 0; i < 3 && !stop; ++i) {
      const int64_t b = best.r.rd;
      try_delta(first[i], sat_add(b, i == 0 ? b / 8 : b / 32));
      // A plain continue would only affect this inner loop, so a flag carries the decision to drop
      // the mode outwards.
      if (i == 0 && costs[3] == INT64_MAX) stop = true;
    }
    if (stop) continue;
    static const int second[4] = {1, -1, 3, -3};
    for (int d : second) {
      const int sign = d > 0 ? 1 : -1;
      // Odd deltas again need a neighbouring delta within 1/32 of the best cost.
      const int64_t thr = sat_add(best.r.rd, best.r.rd / 32);
      const int further = d + sign;
      if (thr >= costs[d - sign + 3] || (further >= -3 && further <= 3 && thr >= costs[further + 3]))
        try_delta(d, thr);
    }
  }
  if (palette_ok) search_chroma_palette(cpi, x, shape, &best);

  // The trials left their last candidate in mbmi, so the winner is written back over it.
  bi.uv_mode = best.mode;
  bi.angle_delta[1] = (int8_t)best.angle;
  bi.palette_size[1] = (uint8_t)best.palette_size;
  std::memcpy(bi.palette_colors[1], best.colors[0], sizeof best.colors[0]);
  std::memcpy(bi.palette_colors[2], best.colors[1], sizeof best.colors[1]);
  return best.r;
}

// ---------------------------------------------------------------- block

rd_outcome choose_intra_block(const compressor* cpi, block_state* x, block_shape shape, candidate_context* ctx,
                              int64_t rd_budget) {
  block_info& bi = x->mbmi;
  // The record is marked as intra before the searches, which evaluate their candidates in it.
  bi.ref[0] = ref_intra;
  bi.ref[1] = ref_none;
  const intra_rd luma = search_luma_intra(cpi, x, shape, rd_budget);
  // Luma alone already reaches the budget, and chroma can only add to it.
  if (luma.rd == INT64_MAX || luma.rd >= rd_budget) return invalid_rd();
  intra_rd chroma;
  // A block without chroma adds no cost and counts as skippable, so luma alone decides the skip
  // flag.
  chroma.rd = 0;
  chroma.skippable = 1;
  bi.uv_mode = intra_dc;
  bi.angle_delta[1] = 0;
  bi.palette_size[1] = 0;
  if (x->xd.has_chroma) {
    // Chroma gets no outside limit, and the total is not compared with rd_budget here, so the
    // returned cost can exceed it.
    chroma = search_chroma_intra(cpi, x, shape, INT64_MAX);
    if (chroma.rd == INT64_MAX) return invalid_rd();
  }
  int p0, p1;
  skip_costs(*x, &p0, &p1);
  rd_outcome out;
  const bool skippable = luma.skippable && chroma.skippable;
  int64_t rate = luma.rate + chroma.rate;
  // The block is skipped only if luma and chroma both can be, and then neither codes tokens. Luma
  // 900 with 600 tokens, chroma 400 with 300 tokens and p1 of 30 give 1300 - 900 + 30 = 430;
  // otherwise p0 is added to the full 1300.
  rate = skippable ? rate - luma.token_rate - chroma.token_rate + p1 : rate + p0;
  out.rate = (int32_t)std::min<int64_t>(rate, INT_MAX - 1);
  out.dist = luma.dist + chroma.dist;
  // Taken from the combined rate and distortion, because the separate costs treat the skip flag
  // differently.
  out.rdcost = rd_total(out.rate, out.dist, x->rd_multiplier);

  ctx->info = bi;
  ctx->info.skip = skippable;
  ctx->skippable = skippable;
  ctx->rate = out.rate;
  ctx->dist = out.dist;
  const int bw = shape_width[shape], bh = shape_height[shape];
  const frame_header& h = cpi->common.hdr;
  // The winning maps are repacked from the scratch stride of 64 to the block's own width,
  // invisible part included, since later blocks reuse the scratch.
  if (bi.palette_size[0])
    for (int r = 0; r < bh; ++r)
      std::memcpy(ctx->color_index_map[0] + r * bw, x->scratch->best_color_maps[0] + r * 64, (size_t)bw);
  if (bi.palette_size[1]) {
    // Chroma maps have the subsampled size; a 16x16 block with both directions halved stores 8x8.
    const int cw = bw >> h.ss_x, ch = bh >> h.ss_y;
    for (int r = 0; r < ch; ++r)
      std::memcpy(ctx->color_index_map[1] + r * cw, x->scratch->best_color_maps[1] + r * 64, (size_t)cw);
  }
  return out;
}

}  // namespace zeb
