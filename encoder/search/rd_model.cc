/*
 * Numeric models behind the encoder's mode decisions: the order in which prediction candidates are
 * tried, the cost thresholds that go with that order, rate multipliers, rate and distortion
 * estimates, block distortion metrics and transform pruning. The candidate order is built at
 * compile time, and its index is the shared key: fill_threshold_scale reads the table,
 * fill_rd_thresholds turns the resulting scales into per-shape thresholds, and adapt_thresholds
 * moves factors stored under the same index. So a reordering shifts the meaning of all those
 * arrays together. The remaining functions depend on their arguments and constant tables, and
 * multiplier_from_q also reads frame state from the compressor.
 */
#include "encoder/search/rd_model.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/quant/quant_tables.h"
#include "encoder/encoder.h"

namespace zeb {

namespace {

constexpr int8_t NONE = ref_none;
constexpr int8_t LAST = ref_last, LAST2 = ref_last2, LAST3 = ref_last3, GOLDEN = ref_golden, BWD = ref_bwd,
                 ALT2 = ref_alt2, ALT = ref_alt;

struct order_builder {
  mode_order_entry e[MODE_ORDER_ENTRIES];
  int n = 0;
  // Writing past e during constant evaluation is a compile error, so too many entries cannot slip
  // through; too few are caught by the static_assert on n.
  constexpr void add(int mode, int8_t r0, int8_t r1) { e[n++] = {uint8_t(mode), r0, r1}; }
};

// Resulting positions: nearest 0-6, DC 7, new 8-14, near 15-21, global 22-28, nearest-nearest
// pairs 29-44, Paeth and smooth 45-48, other compound modes 49-160, directional intra 161-168,
// inter-intra 169-196.
constexpr order_builder build_order() {
  order_builder b{};
  const int8_t seven[7] = {LAST, LAST2, LAST3, BWD, ALT2, ALT, GOLDEN};
  // Same references as above, but with GOLDEN ahead of ALT at the end, so the global entries do
  // not line up with the nearest, new and near ones.
  const int8_t global_refs[7] = {LAST, LAST2, LAST3, BWD, ALT2, GOLDEN, ALT};
  // The first twelve pairs cross LAST, LAST2, LAST3 and GOLDEN with ALT, BWD and ALT2; the last
  // four are the remaining combinations. The order here fixes the index of the compound entries.
  const int8_t pairs[16][2] = {{LAST, ALT},  {LAST2, ALT},  {LAST3, ALT},  {GOLDEN, ALT},
                               {LAST, BWD},  {LAST2, BWD},  {LAST3, BWD},  {GOLDEN, BWD},
                               {LAST, ALT2}, {LAST2, ALT2}, {LAST3, ALT2}, {GOLDEN, ALT2},
                               {LAST, LAST2}, {LAST, LAST3}, {LAST, GOLDEN}, {BWD, ALT}};
  for (int8_t r : seven) b.add(inter_nearest, r, NONE);
  b.add(intra_dc, ref_intra, NONE);
  for (int8_t r : seven) b.add(inter_new, r, NONE);
  for (int8_t r : seven) b.add(inter_near, r, NONE);
  for (int8_t r : global_refs) b.add(inter_global, r, NONE);
  for (const auto& p : pairs) b.add(comp_nearest_nearest, p[0], p[1]);
  b.add(intra_paeth, ref_intra, NONE);
  b.add(intra_smooth, ref_intra, NONE);
  b.add(intra_smooth_v, ref_intra, NONE);
  b.add(intra_smooth_h, ref_intra, NONE);
  const int comp_modes[7] = {comp_near_near, comp_new_nearest, comp_nearest_new, comp_new_near,
                             comp_near_new,  comp_new_new,     comp_global_global};
  // The pair is the outer loop, so the seven modes of one pair are adjacent: pair p with mode m
  // lands at 49 + 7p + m.
  for (const auto& p : pairs)
    for (int m : comp_modes) b.add(m, p[0], p[1]);
  const int dirs[8] = {intra_h, intra_v, intra_d135, intra_d203, intra_d157, intra_d67, intra_d111, intra_d45};
  for (int m : dirs) b.add(m, ref_intra, NONE);
  const int8_t ii_refs[7] = {LAST, LAST2, LAST3, GOLDEN, BWD, ALT2, ALT};
  const int ii_modes[4] = {inter_global, inter_nearest, inter_near, inter_new};
  // An inter mode with ref_intra as second reference marks inter-intra. Plain intra entries carry
  // ref_intra in the first slot instead, and fill_threshold_scale relies on that difference.
  for (int8_t r : ii_refs)
    for (int m : ii_modes) b.add(m, r, ref_intra);
  return b;
}

constexpr order_builder order_table = build_order();
static_assert(order_table.n == MODE_ORDER_ENTRIES, "mode order has 197 entries");

}  // namespace

// An array cannot be initialised from another array, so the macros spell out the elements:
// nineteen groups of ten, then the last seven. A change of MODE_ORDER_ENTRIES needs this list
// changed as well.
const mode_order_entry candidate_order[MODE_ORDER_ENTRIES] = {
#define E(i) order_table.e[i]
#define E10(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7), E(i + 8), E(i + 9)
    E10(0),   E10(10),  E10(20),  E10(30),  E10(40),  E10(50),  E10(60),  E10(70),  E10(80),  E10(90),
    E10(100), E10(110), E10(120), E10(130), E10(140), E10(150), E10(160), E10(170), E10(180),
    E(190),   E(191),   E(192),   E(193),   E(194),   E(195),   E(196),
#undef E10
#undef E
};

// The multiplier grows with the square of the step: q = 4 at 8 bits gives 16 * 88 / 24 = 58. The
// product is formed in 64 bits, and the clamp keeps the result at 1 or more, even for q = 0.
int multiplier_from_dc_step(int q, int bit_depth) {
  int64_t r = (int64_t)q * q * 88 / 24;
  // Steps are about 4 times larger at 10 bits and 16 times at 12, so their squares are scaled back
  // by 16 and 256, with rounding.
  if (bit_depth == 10) r = (r + 8) >> 4;
  else if (bit_depth == 12) r = (r + 128) >> 8;
  return (int)std::clamp<int64_t>(r, 1, INT_MAX);
}

int multiplier_from_q(const compressor* cpi, int qindex) {
  const int bd = cpi->common.hdr.bit_depth;
  int64_t r = multiplier_from_dc_step(dc_step(qindex, 0, bd), bd);
  // Outside the last pass, and on key frames, the plain multiplier is returned without looking at
  // the group entry.
  if (cpi->oxcf.pass == ZEB_RC_LAST_PASS && !cpi->frame_is_key) {
    const int type = cpi->group.entries[cpi->group.index].update_type;
    // 144 / 128 raises the multiplier by 12.5% for these update types; 128 leaves it unchanged.
    const int scale = (type == UPDATE_LAST || type == UPDATE_OVERLAY || type == UPDATE_INNER_OVERLAY) ? 144 : 128;
    r = (r * scale) >> 7;
    static const int boost_scale[16] = {64, 32, 32, 32, 24, 16, 12, 12, 8, 8, 4, 4, 2, 2, 1, 0};
    const int boost = std::max(cpi->rc.golden_boost, 0);
    // The increase shrinks as the boost grows: a boost below 100 adds 64/128, or half, 450 picks
    // index 4 and adds 24/128, and 1500 or more adds nothing. Negative boosts were raised to 0
    // above, which keeps the index valid.
    r += (r * boost_scale[std::min(boost / 100, 15)]) >> 7;
  }
  return (int)std::clamp<int64_t>(r, 1, INT_MAX);
}

// The penalty is 20 times the step in 8-bit terms: 20q / 4 = 5q at 10 bits, and 20q / 16 = 5q / 4,
// rounded, at 12 bits.
int intra_rate_penalty(int qindex, int delta, int bit_depth) {
  const int q = dc_step(qindex, delta, bit_depth);
  if (bit_depth == 10) return q * 5;
  if (bit_depth == 12) return (5 * q + 2) >> 2;
  return q * 20;
}

// A larger scale becomes a higher threshold in fill_rd_thresholds. `adaptive` affects the single
// nearest entries alone, while `good_quality` adds 1 to the entries other than the alt2 exceptions
// below.
void fill_threshold_scale(int scale[MODE_ORDER_ENTRIES], bool adaptive, bool good_quality) {
  const int base = good_quality ? 1 : 0;
  for (int i = 0; i < MODE_ORDER_ENTRIES; ++i) {
    const mode_order_entry& e = candidate_order[i];
    int add = 0;
    // Tested before the switch because inter-intra entries reuse the single-reference mode values
    // and would otherwise get those addends.
    if (e.ref1 == ref_intra) {
      add = e.mode == inter_new ? 2000 : 1500;  // inter-intra
    } else {
      switch (e.mode) {
        case inter_nearest: add = adaptive ? 300 : 0; break;
        case intra_dc: add = 1000; break;
        case inter_new:
        case inter_near: add = 1000; break;
        case inter_global: add = 2000; break;
        case comp_nearest_nearest: add = 1000; break;
        case intra_paeth: add = 1000; break;
        case intra_smooth:
        case intra_smooth_v:
        case intra_smooth_h: add = 0; break;
        case comp_near_near: add = 1200; break;
        case comp_new_nearest:
        case comp_nearest_new: add = 1500; break;
        case comp_new_near:
        case comp_near_new: add = 1700; break;
        case comp_new_new: add = 2000; break;
        case comp_global_global: add = 2500; break;
        case intra_h:
        case intra_v: add = 2000; break;
        default: add = 2500; break;  // the other directional intra modes
      }
    }
    scale[i] = base + add;
    // The alt2 entries of the single new, near and global modes take the
    // addend alone.
    if (e.ref1 == NONE && e.ref0 == ALT2 && (e.mode == inter_new || e.mode == inter_near || e.mode == inter_global))
      scale[i] = add;
  }
}

// Threshold = step factor * size factor * scale / 4. At 8 bits a step of 4 gives q = 1 and v = 5,
// which is lifted to 8; with size factor 2 and scale 1000 the threshold is 16 * 1000 / 4 = 4000. A
// scale of 0 gives a threshold of 0.
void fill_rd_thresholds(int thresholds[SHAPE_COUNT][MODE_ORDER_ENTRIES], const int scale[MODE_ORDER_ENTRIES],
                        int dc_step_size, int bit_depth) {
  // Indexed by block_shape, so the order must follow that enum.
  static const int size_factor[SHAPE_COUNT] = {2, 2, 2, 2, 3, 3, 4, 6, 6, 8, 12, 12, 16, 24, 24, 32,
                                               4, 4, 8, 8, 16, 16};
  const double div = bit_depth == 12 ? 64.0 : bit_depth == 10 ? 16.0 : 4.0;
  const double q = dc_step_size / div;
  const int v = (int)(std::pow(q, 1.25) * 5.12);
  const int f = v < 9 ? 8 : v;
  for (int s = 0; s < SHAPE_COUNT; ++s) {
    const int64_t fb = (int64_t)f * size_factor[s];
    // The comparison with INT_MAX / fb guards the narrowing to int: scales too large for it
    // saturate at INT_MAX.
    for (int i = 0; i < MODE_ORDER_ENTRIES; ++i)
      thresholds[s][i] = scale[i] < INT_MAX / fb ? (int)(fb * scale[i] / 4) : INT_MAX;
  }
}

// Factors creep up by 1 per call to a cap of strength * 64, while the winner's drops by a
// sixteenth, for example from 64 to 60. A winner below 16 stays put, since the shift yields 0. An
// out-of-range best_entry means no winner, and all the factors in the rows visited rise.
void adapt_thresholds(int factors[SHAPE_COUNT][MODE_ORDER_ENTRIES], int strength, block_shape shape,
                      int best_entry, block_shape largest) {
  if (strength <= 0) return;
  // The result also spreads to neighbouring shapes in enum order, from one below to two above,
  // bounded by shape_4x4 and `largest`.
  const int lo = std::max<int>(shape - 1, shape_4x4), hi = std::min<int>(shape + 2, largest);
  const int cap = strength * 64;
  const bool has_best = best_entry >= 0 && best_entry < MODE_ORDER_ENTRIES;
  for (int s = lo; s <= hi; ++s) {
    // Every factor rises, then the best one's is set from its old value:
    // a loop without the comparison runs over the entries in vectors.
    int* row = factors[s];
    // Must be read before the loops, which raise this entry along with the rest.
    const int best = has_best ? row[best_entry] : 0;
    constexpr int body = MODE_ORDER_ENTRIES & ~7;  // a whole number of vectors
    for (int i = 0; i < body; ++i) row[i] = std::min(row[i] + 1, cap);
    for (int i = body; i < MODE_ORDER_ENTRIES; ++i) row[i] = std::min(row[i] + 1, cap);
    if (has_best) row[best_entry] = best - (best >> 4);
  }
}

// ---- model ----

const int32_t model_rate_curve[104] = {
    65536, 6086, 5574, 5275, 5063, 4899, 4764, 4651, 4553, 4389, 4255, 4142, 4044, 3958, 3881, 3811,
    3748,  3635, 3538, 3453, 3376, 3307, 3244, 3186, 3133, 3037, 2952, 2877, 2809, 2747, 2690, 2638,
    2589,  2501, 2423, 2353, 2290, 2232, 2179, 2130, 2084, 2001, 1928, 1862, 1802, 1748, 1698, 1651,
    1608,  1530, 1460, 1398, 1342, 1290, 1243, 1199, 1159, 1086, 1021, 963,  911,  864,  821,  781,
    745,   680,  623,  574,  530,  490,  455,  424,  395,  345,  304,  269,  239,  213,  190,  171,
    154,   126,  104,  87,   73,   61,   52,   44,   38,   28,   21,   16,   12,   10,   8,    6,
    5,     3,    2,    1,    1,    1,    0,    0};
const int32_t model_dist_curve[104] = {
    0,   0,   1,   1,   1,   2,   2,   2,   3,   3,   4,   5,   5,   6,   7,    7,    8,    9,    11,
    12,  13,  15,  16,  17,  18,  21,  24,  26,  29,  31,  34,  36,  39,  44,   49,   54,   59,   64,
    69,  73,  78,  88,  97,  106, 115, 124, 133, 142, 151, 167, 184, 200, 215,  231,  245,  260,  274,
    301, 327, 351, 375, 397, 418, 439, 458, 495, 528, 559, 587, 613, 637, 659,  680,  717,  749,  777,
    801, 823, 842, 859, 874, 899, 919, 936, 949, 960, 969, 977, 983, 994, 1001, 1006, 1010, 1013, 1015,
    1017, 1018, 1020, 1022, 1022, 1023, 1023, 1023, 1024};

// Start of segment i on the x axis of the two curves. Eight segments share a width of 4 << k, and
// the width doubles with each group: i = 0, 1, 8, 9 start at 0, 4, 32, 40.
int32_t model_base(int i) {
  const int k = i >> 3, j = i & 7;
  return ((8 + j) << (k + 2)) - 32;
}

// Interpolates both curves at x, the squared step over the mean squared error per sample, in
// 1/1024 units. With sse 1600, n_log2 4 and qstep 10, x = 1024, which falls in segment 40 (start
// 992, width 128), so w = 256. That gives r = 2063 and d = 80, hence rate 16504 and dist 125 * 16
// = 2000.
model_result model_laplacian(uint64_t sse, int n_log2, int qstep) {
  // Also keeps the division by var below from seeing zero.
  if (sse == 0) return {0, 0};
  const uint64_t var = sse;
  const uint64_t num = ((uint64_t)qstep * qstep << (n_log2 + 10)) + var / 2;
  // The cap keeps the lookup inside the tables: x = 245727 gives segment 102, and i + 1 = 103 is
  // the last entry. Adding var / 2 to num rounds the quotient.
  const int64_t x = (int64_t)std::min<uint64_t>(num / var, 245727);
  // The offset of 8 matches the 32 subtracted in model_base, so the top bits of e give the segment
  // directly: the leading bit selects the group and the next three the position in it.
  const int e = (int)(x >> 2) + 8;
  const int k = std::bit_width(unsigned(e)) - 4;  // floor(log2 e) - 3; e >= 8
  const int i = ((e >> k) & 7) | (k << 3);
  const int64_t w = ((x - model_base(i)) << 10) >> (k + 2);
  const int64_t r = (model_rate_curve[i] * (1024 - w) + w * model_rate_curve[i + 1]) >> 10;
  const int64_t d = (model_dist_curve[i] * (1024 - w) + w * model_dist_curve[i + 1]) >> 10;
  model_result out;
  out.rate = ((r << n_log2) + 1) >> 1;
  out.dist = (int64_t)(((uint64_t)sse * (uint64_t)d + 512) >> 10) * 16;
  return out;
}

// Linear in sse, without table lookups. For sse 1024 and qstep 80, qs = 10, so rate = 270 * 1024 /
// 128 = 2160 and dist = 40 * 16 = 640. From qs = 120 on the rate is 0, which also keeps 280 - qs
// from going negative.
model_result model_simple(uint64_t sse, int qstep) {
  const int qs = qstep >> 3;
  model_result out;
  out.rate = qs > 119 ? 0 : (int64_t)(((uint64_t)(280 - qs) * sse) >> 7);
  out.dist = (int64_t)((sse * (uint64_t)qs) >> 8) * 16;
  return out;
}

// ---- dist-8x8 ----

namespace {

// Squared error weighted by the activity of both blocks, gathered in one pass from five sums. For
// two flat blocks the factor is 0.5 * 1600 / sqrt(640000) = 1, so an error of 64 yields 48 after
// the final 0.75.
int64_t cdef_dist_8x8(const uint16_t* x, int xs, const uint16_t* y, int ys, int s) {
  int64_t sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int64_t a = x[r * xs + c], b = y[r * ys + c];
      sx += a;
      sy += b;
      sxx += a * a;
      syy += b * b;
      sxy += a * b;
    }
  const int64_t sse = sxx + syy - 2 * sxy;
  // These are sums of squared deviations over 64 samples, not divided by 64; c1 and c2 are sized
  // to match.
  const double vx = (double)(sxx - ((sx * sx + 32) >> 6));
  const double vy = (double)(syy - ((sy * sy + 32) >> 6));
  // Variances grow by 2^(2s) with bit depth and their product by 2^(4s), so the constants scale
  // alike and the ratio stays comparable. c2 also keeps the square root above zero for flat
  // blocks.
  const double c1 = (double)(1600LL << (2 * s)), c2 = (double)(640000LL << (4 * s));
  const double d = std::floor(0.5 + sse * 0.5 * (vx + vy + c1) / std::sqrt(c2 + vx * vy));
  return (int64_t)std::llround(d * 0.75);
}

double var_4x4(const uint16_t* p, int stride) {
  double s = 0, s2 = 0;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const double v = p[r * stride + c];
      s += v;
      s2 += v * v;
    }
  return (s2 - s * s / 16.0) / 16.0;
}

// Piecewise linear in q, with the pieces meeting at the joints: 1.5 at q = 43 and 1.4 at q = 128.
double daala_calibration(int q) {
  if (q < 128) return q <= 43 ? 1.5 - (q - 43) * 0.5 / 27 : 1.5 - (q - 43) * 0.1 / 85;
  return 1.4 - (q - 128) * 0.5 / 81;
}

// Low-pass 1, 5, 1 along a line of n values (5 e0 + 2 e1 at the ends).
void lowpass(const int32_t* in, int in_step, int32_t* out, int out_step, int n) {
  for (int i = 0; i < n; ++i) {
    const int32_t c = in[i * in_step];
    // At an end the missing neighbour is replaced by the one on the other side, and a single value
    // stands in for both. The weights thus sum to 7 at all positions.
    const int32_t l = i > 0 ? in[(i - 1) * in_step] : (n > 1 ? in[in_step] : c);
    const int32_t r = i + 1 < n ? in[(i + 1) * in_step] : (n > 1 ? in[(i - 1) * in_step] : c);
    out[i * out_step] = l + 5 * c + r;
  }
}

// Adds the low-passed error to a penalty for changed local variance, per 8x8 block. The loops read
// full 8x8 blocks, so w and h must be multiples of 8.
int64_t daala_dist(const uint16_t* src, int ss, const uint16_t* rec, int rs, int w, int h, int qindex) {
  // At most 64x64; the caller keeps w, h within that.
  int32_t e[64 * 64], t[64 * 64];
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) e[r * w + c] = (int32_t)src[r * ss + c] - rec[r * rs + c];
  for (int r = 0; r < h; ++r) lowpass(e + r * w, 1, t + r * w, 1, w);
  // The column pass reads t and writes back into e, so e holds the filtered error from here on.
  for (int c = 0; c < w; ++c) lowpass(t + c, w, e + c, w, h);
  double total = 0;
  for (int by = 0; by < h; by += 8)
    for (int bx = 0; bx < w; bx += 8) {
      double sq = 0;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          const double v = e[(by + r) * w + bx + c];
          sq += v * v;
        }
      double vardist = 0, min_var = 1e30;
      // Nine overlapping 4x4 windows at offsets 0, 2 and 4. Each adds the squared difference of
      // the two standard deviations, written out as vx - 2 sqrt(vx vy) + vy.
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const double vx = var_4x4(src + (by + 2 * i) * ss + bx + 2 * j, ss);
          const double vy = var_4x4(rec + (by + 2 * i) * rs + bx + 2 * j, rs);
          vardist += vx - 2 * std::sqrt(std::max(vx * vy, 0.0)) + vy;
          min_var = std::min(min_var, vx);
        }
      // The flattest source window sets the weight, so errors in smooth areas count more: wt * wt
      // is about 4.17 at variance 0 and 0.66 at 63.75. The 0.25 keeps the power finite at zero.
      const double wt = 1.62 * std::pow(std::max(min_var, 0.0) + 0.25, -1.0 / 6.0);
      // Two filter passes of gain 7 scale the error by 49, hence its square by 2401.
      total += wt * wt * (sq / 2401.0 + vardist);
    }
  return (int64_t)std::llround(total * daala_calibration(qindex));
}

}  // namespace

// Results are brought to the 8-bit scale by dropping 2 bits per extra bit of depth, so a raw 1600
// at 10 bits returns 100. Unlike the dist of the two models above, there is no factor of 16.
int64_t metric_distortion(const uint16_t* src, int src_stride, const uint16_t* rec, int rec_stride, int w, int h,
                          int bit_depth, int tuning, int qindex) {
  const int s = bit_depth - 8;
  int64_t d = 0;
  if (tuning == TUNE_CDEF_DIST) {
    // Only whole 8x8 blocks are summed, so this metric needs w and h in multiples of 8.
    for (int by = 0; by + 8 <= h; by += 8)
      for (int bx = 0; bx + 8 <= w; bx += 8)
        d += cdef_dist_8x8(src + by * src_stride + bx, src_stride, rec + by * rec_stride + bx, rec_stride, s);
    return s > 0 ? d >> (2 * s) : d;
  }
  if (tuning == TUNE_DAALA_DIST) {
    d = daala_dist(src, src_stride, rec, rec_stride, w, h, qindex);
    return s > 0 ? d >> (2 * s) : d;
  }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int64_t v = (int64_t)src[r * src_stride + c] - rec[r * rec_stride + c];
      d += v * v;
    }
  return s > 0 ? d >> (2 * s) : d;
}

// ---- pruning ----

namespace {

// Pearson correlation between samples and their lower or right neighbours. The last row or column
// has no partner and is left out as a starting point. Returns 0, which triggers no pruning, when
// there are no pairs or either side is constant.
double correlation(const int16_t* r, int stride, int w, int h, bool vertical) {
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  int n = 0;
  for (int i = 0; i + (vertical ? 1 : 0) < h; ++i)
    for (int j = 0; j + (vertical ? 0 : 1) < w; ++j) {
      const double a = r[i * stride + j];
      const double b = vertical ? r[(i + 1) * stride + j] : r[i * stride + j + 1];
      sx += a;
      sy += b;
      sxx += a * a;
      syy += b * b;
      sxy += a * b;
      ++n;
    }
  if (n == 0) return 0;
  const double vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
  if (vx <= 0 || vy <= 0) return 0;
  return (sxy - sx * sy / n) / std::sqrt(vx * vy);
}

}  // namespace

// Returns a mask with vertical decisions in bits 0-3 and horizontal ones in bits 8-11. Method 1
// uses only the energy of src - pred; method 2 and above also reads `residual`. The two thresholds
// of a test exclude each other, so at most two of the four bits per direction are ever set.
int prune_tx_kinds(int method, const int16_t* residual, int res_stride, const uint16_t* src, int src_stride,
                   const uint16_t* pred, int pred_stride, int w, int h) {
  if (method <= 0) return 0;
  double cols[4] = {}, rows[4] = {}, total = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double d = (double)src[r * src_stride + c] - pred[r * pred_stride + c];
      const double e = d * d;
      // Sorts the energy into quarters of the width and height: with w = 16, columns 0-3 go to bin
      // 0 and 12-15 to bin 3.
      cols[c * 4 / w] += e;
      rows[r * 4 / h] += e;
      total += e;
    }
  double cb[3], rb[3];
  for (int k = 0; k < 3; ++k) {
    // The fourth share follows from the other three, so it is not used. A zero error counts as
    // evenly spread.
    cb[k] = total > 0 ? cols[k] / total : 0.25;
    rb[k] = total > 0 ? rows[k] / total : 0.25;
  }
  int mask = 0;
  // An even spread gives sv of about -0.01 and sh of about -0.18, both between the thresholds, so
  // no bit is set. Energy wholly in the top quarter gives sv = -3.50 and sets bit 1; wholly in the
  // bottom quarter, 3.17 sets bit 2.
  const double sv = 3.1671 - (6.6623 * rb[0] + 2.8062 * rb[1] + 3.2531 * rb[2]);
  const double sh = 3.4533 - (7.7051 * cb[0] + 3.2234 * cb[1] + 3.6193 * cb[2]);
  if (sv > 0.4) mask |= 1 << 2;
  if (sv < -0.2) mask |= 1 << 1;
  if (sh > 0.4) mask |= 1 << (8 + 2);
  if (sh < -0.2) mask |= 1 << (8 + 1);
  if (method >= 2) {
    const double cv = correlation(residual, res_stride, w, h, true);
    const double ch = correlation(residual, res_stride, w, h, false);
    if (cv > 0.5) mask |= 1 << 3;
    if (cv < -0.5) mask |= 1 << 0;
    if (ch > 0.5) mask |= 1 << (8 + 3);
    if (ch < -0.5) mask |= 1 << (8 + 0);
  }
  return mask;
}

}  // namespace zeb
