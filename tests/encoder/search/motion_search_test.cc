// Motion estimation: the portable matching kernels, vector costs and
// limits, every search on a synthetic cost landscape (fake kernels that
// read the probed position from the reference pointer, so that each test
// sees exactly where a search looks and which kernels it calls), and the
// whole new-vector search on shifted pictures at 8 and 10 bits.
#include "encoder/search/motion_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "common/inter/convolve.h"
#include "common/inter/interp_filters.h"
#include "encoder/search/speed_features.h"
#include "entropy/frame_context.h"
#include "entropy/rate_tables.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// ---------------------------------------------------------------------------
// Portable kernels.

const me_shape_kernels& portable(block_shape s) {
  static const me_kernels k = [] {
    me_kernels t{};
    me_dsp_init(0, &t);
    return t;
  }();
  return me_kernels_of(k, s);
}

TEST(MatchKernels, SadAndAveragedSadOfKnownBlocks) {
  // 4x4: source 100 everywhere; reference rows 90, 100, 110, 255, 100.
  std::vector<uint8_t> src(4 * 4, 100), ref(8 * 5), second(16, 0);
  const int rows[5] = {90, 100, 110, 255, 100};
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 8; ++c) ref[r * 8 + c] = static_cast<uint8_t>(rows[r]);
  const me_shape_kernels& k = portable(shape_4x4);
  EXPECT_EQ(k.sad(src.data(), 4, ref.data(), 8), 4u * (10 + 0 + 10 + 155));
  // Averaged with zero: (90 + 1) >> 1 = 45, 50, 55, (255 + 1) >> 1 = 128.
  EXPECT_EQ(k.sad_avg(src.data(), 4, ref.data(), 8, second.data()), 4u * (55 + 50 + 45 + 28));
  const uint8_t* refs[4] = {ref.data(), ref.data() + 1, ref.data() + 8, ref.data() + 2};
  uint32_t four[4];
  k.sad_x4(src.data(), 4, refs, 8, four);
  EXPECT_EQ(four[0], k.sad(src.data(), 4, refs[0], 8));
  EXPECT_EQ(four[1], four[0]);
  EXPECT_EQ(four[2], 4u * (0 + 10 + 155 + 0));  // one row down
}

TEST(MatchKernels, VarianceRemovesTheMeanAndHighDepthsScaleToEightBits) {
  test::rng rng(3);
  std::vector<uint8_t> a(16 * 16), b(16 * 16);
  std::vector<uint16_t> a10(a.size()), b10(a.size()), a12(a.size()), b12(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(rng.range(0, 255));
    b[i] = static_cast<uint8_t>(rng.range(0, 255));
    a10[i] = uint16_t(a[i] * 4), b10[i] = uint16_t(b[i] * 4);
    a12[i] = uint16_t(a[i] * 16), b12[i] = uint16_t(b[i] * 16);
  }
  const me_shape_kernels& k = portable(shape_16x16);
  uint32_t sse8, sse10, sse12, sse_flat;
  const uint32_t v8 = k.variance(a.data(), 16, b.data(), 16, &sse8);
  int64_t sum = 0;
  uint64_t sq = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] - b[i], sq += uint64_t((a[i] - b[i]) * (a[i] - b[i]));
  EXPECT_EQ(sse8, sq);
  EXPECT_EQ(v8, uint32_t(sq - uint64_t(sum * sum) / 256));
  // Depths 10 and 12 of the same picture give the same figures.
  EXPECT_EQ(k.variance16(a10.data(), 16, b10.data(), 16, 10, &sse10), v8);
  EXPECT_EQ(k.variance16(a12.data(), 16, b12.data(), 16, 12, &sse12), v8);
  EXPECT_EQ(sse10, sse8);
  EXPECT_EQ(sse12, sse8);
  // A constant offset has no variance.
  std::vector<uint8_t> lo(a.size()), up(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    lo[i] = static_cast<uint8_t>(std::min(248, int(a[i]))), up[i] = uint8_t(lo[i] + 7);
  EXPECT_EQ(k.variance(up.data(), 16, lo.data(), 16, &sse_flat), 0u);
  EXPECT_EQ(sse_flat, 49u * 256);
}

TEST(MatchKernels, SubSampleVarianceIsTheBilinearShift) {
  // A horizontal ramp 8 per sample: at k eighths the shifted reference is
  // exactly ref + k (both passes of (a (128 - 16k) + b 16k + 64) >> 7).
  std::vector<uint8_t> ref(9 * 9), src(8 * 8);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) ref[r * 9 + c] = static_cast<uint8_t>(16 + 8 * c + 3 * r);
  const me_shape_kernels& k = portable(shape_8x8);
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 8; ++y) {
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          // Vertical step 3 per row: 3 y / 8 rounds at (3y + 4) >> 3.
          src[r * 8 + c] = static_cast<uint8_t>(16 + 8 * c + x + 3 * r + ((3 * y + 4) >> 3));
        }
      uint32_t sse;
      EXPECT_EQ(k.subpel_variance(src.data(), 8, ref.data(), 9, x, y, &sse), 0u) << x << "," << y;
      EXPECT_EQ(sse, 0u) << x << "," << y;
    }
  // Offset (0, 0) is the plain variance; averaging uses (p + s + 1) >> 1.
  std::vector<uint8_t> second(64, 0), half(64);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) half[r * 8 + c] = static_cast<uint8_t>((ref[r * 9 + c] + 1) >> 1);
  uint32_t s1, s2;
  EXPECT_EQ(k.subpel_avg_variance(half.data(), 8, ref.data(), 9, 0, 0, second.data(), &s1), 0u);
  EXPECT_EQ(s1, 0u);
  EXPECT_EQ(k.subpel_variance(src.data(), 8, ref.data(), 9, 0, 0, &s1), k.variance(src.data(), 8, ref.data(), 9, &s2));
  EXPECT_EQ(s1, s2);
}

TEST(MatchKernels, SearchCallsKeepHighDepthSadsOnTheEightBitScale) {
  test::rng rng(5);
  constexpr int stride = 40;
  std::vector<uint8_t> a(stride * 20), b(stride * 20);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(rng.range(0, 255)), b[i] = uint8_t(rng.range(0, 255));
  const match_kernels k8 = match_kernels_for(shape_16x8, false, 8);
  const uint8_t* refs8[4] = {b.data(), b.data() + 1, b.data() + stride, b.data() + 2 * stride + 3};
  uint32_t want[4], got[4], var8, sse8;
  match_sad_x4(k8, a.data(), stride, refs8, stride, want);
  var8 = match_variance(k8, a.data(), stride, b.data(), stride, &sse8);
  for (int bd : {10, 12}) {
    std::vector<uint16_t> a16(a.size()), b16(b.size());
    for (size_t i = 0; i < a.size(); ++i) a16[i] = uint16_t(a[i] << (bd - 8)), b16[i] = uint16_t(b[i] << (bd - 8));
    const match_kernels k = match_kernels_for(shape_16x8, true, bd);
    const uint8_t* as = stored16(a16.data());
    const uint8_t* bs = stored16(b16.data());
    EXPECT_EQ(match_sad(k, as, stride, bs, stride), match_sad(k8, a.data(), stride, b.data(), stride)) << bd;
    const uint8_t* refs[4] = {bs, bs + 1, bs + stride, bs + 2 * stride + 3};
    match_sad_x4(k, as, stride, refs, stride, got);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << bd << " site " << i;
    uint32_t sse;
    EXPECT_EQ(match_variance(k, as, stride, bs, stride, &sse), var8) << bd;
    EXPECT_EQ(sse, sse8) << bd;
  }
}

// ---------------------------------------------------------------------------
// Vector costs, weights, limits, sites and patterns.

const mv_costs& default_mv_costs() {
  static const mv_costs c = [] {
    frame_context fc{};
    load_default_context(&fc);
    mv_costs m{};
    fill_mv_costs(&m, fc, 0);
    return m;
  }();
  return c;
}

TEST(VectorCosts, ComponentTablesFollowTheClassCode) {
  const mv_costs& c = default_mv_costs();
  auto tables = std::make_unique<vector_cost_tables>();
  auto no_hp = std::make_unique<vector_cost_tables>();
  fill_vector_cost_tables(tables.get(), c, true);
  fill_vector_cost_tables(no_hp.get(), c, false);
  // value, class, integer part, fraction, eighth of |value| - 1, worked by hand.
  struct row {
    int v, cls, d, f, e;
  };
  const row rows[] = {{1, 0, 0, 0, 0},   {-1, 0, 0, 0, 0},  {16, 0, 1, 3, 1},           {17, 1, 0, 0, 0},
                      {-37, 2, 0, 2, 0}, {100, 3, 4, 1, 1}, {16384 - 1, 10, 1023, 3, 0}};
  for (const row& r : rows)
    for (int k = 0; k < 2; ++k) {
      int want = c.sign[k][r.v < 0] + c.classes[k][r.cls];
      if (r.cls == 0) {
        want += c.class0[k][r.d] + c.class0_fp[k][r.d][r.f];
      } else {
        for (int i = 0; i < r.cls; ++i) want += c.bits[k][i][(r.d >> i) & 1];
        want += c.fp[k][r.f];
      }
      EXPECT_EQ(no_hp->comp[k][r.v + MV_COST_MAX], want) << r.v;
      want += r.cls == 0 ? c.class0_hp[k][r.e] : c.hp[k][r.e];
      EXPECT_EQ(tables->comp[k][r.v + MV_COST_MAX], want) << r.v;
    }
  EXPECT_EQ(tables->comp[0][MV_COST_MAX], 0);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(tables->joint[j], c.joints[j]);
}

TEST(VectorCosts, WeightedCostsAndRate) {
  auto t = std::make_unique<vector_cost_tables>();
  t->joint[0] = 10, t->joint[1] = 20, t->joint[2] = 30, t->joint[3] = 40;
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i <= 2 * MV_COST_MAX; ++i) t->comp[k][i] = (k + 1) * 1000 + std::abs(i - MV_COST_MAX);
  t->comp[0][MV_COST_MAX] = t->comp[1][MV_COST_MAX] = 0;
  const mv ref{8, -4};
  // Row difference 16 only: joint 2 + row cost 1016.
  EXPECT_EQ(vector_bits({24, -4}, ref, *t), 30 + 1016);
  EXPECT_EQ(vector_cost_var({24, -4}, ref, t.get(), 1000), ((30 + 1016) * 1000 + 8192) >> 14);
  EXPECT_EQ(vector_rate({24, -4}, ref, *t), ((30 + 1016) * 108 + 64) >> 7);
  // Full samples: differences (1, -2) scaled to eighths (8, -16).
  EXPECT_EQ(vector_cost_sad({2, -3}, {1, -1}, t.get(), 77), ((40 + 1008 + 2016) * 77 + 256) >> 9);
  EXPECT_EQ(vector_cost_var({24, -4}, ref, nullptr, 1000), 0);
  EXPECT_EQ(vector_cost_sad({2, -3}, {1, -1}, nullptr, 77), 0);
  // Differences beyond the tables are priced as the largest.
  EXPECT_EQ(vector_bits({16383, 0}, {-16383, 0}, *t), 30 + 1000 + MV_COST_MAX);
}

TEST(VectorCosts, SadWeightsStayOnTheEightBitScale) {
  EXPECT_EQ(sad_weight_16(0, 8), 2);  // AC step 4: q = 1
  EXPECT_EQ(sad_weight_4(0, 8), 2);
  for (int q : {0, 60, 128, 200, 255}) {
    EXPECT_NEAR(sad_weight_16(q, 10), sad_weight_16(q, 8), 1) << q;
    EXPECT_NEAR(sad_weight_16(q, 12), sad_weight_16(q, 8), 1) << q;
    EXPECT_GE(sad_weight_4(q, 8), sad_weight_16(q, 8)) << q;
  }
  EXPECT_GT(sad_weight_16(255, 8), sad_weight_16(100, 8));
}

TEST(SearchGeometry, StepFromSize) {
  const std::pair<int, int> cases[] = {{1, 6},   {16, 6},  {17, 6},   {32, 5},   {161, 3},
                                       {511, 2}, {512, 1}, {1022, 1}, {1023, 0}, {1920, 0}};
  for (const auto& [size, step] : cases) EXPECT_EQ(step_from_size(size), step) << size;
  EXPECT_EQ(step_from_size(0), 6);
}

TEST(SearchGeometry, LimitsAllowTheBlockSizePlusFourOutside) {
  // Top-left block of a 64x48 frame (16 x 12 cells).
  const vector_bounds corner = block_vector_bounds(0, 0, 16, 8, 16, 12);
  EXPECT_EQ(corner.row_min, -12);  // 8 rows + 4
  EXPECT_EQ(corner.col_min, -20);  // 16 columns + 4
  EXPECT_EQ(corner.row_max, 52);
  EXPECT_EQ(corner.col_max, 68);
  const vector_bounds inner = block_vector_bounds(32, 48, 16, 16, 16, 12);
  EXPECT_EQ(inner.row_min, -52);
  EXPECT_EQ(inner.col_min, -68);
  EXPECT_EQ(inner.row_max, 20);
  EXPECT_EQ(inner.col_max, 20);
}

TEST(SearchGeometry, WindowAroundTheReferenceVector) {
  const vector_bounds wide{-5000, 5000, -5000, 5000};
  struct row {
    mv r;
    vector_bounds want;
  };
  // Fields: column min, max, row min, max.
  const row rows[] = {
      {{0, 0}, {-1023, 1023, -1023, 1023}},
      // Column 17/8: ceil 3, floor 2; row -9/8: ceil -1, floor -2.
      {{-9, 17}, {3 - 1023, 2 + 1023, -1 - 1023, -2 + 1023}},
      // Near the largest vectors the window stops at -2047 and 2046.
      {{16000, -16000}, {-2047, -2000 + 1023, 2000 - 1023, 2046}},
  };
  for (const row& r : rows) EXPECT_EQ(search_window_of(wide, r.r), r.want) << r.r.row << "," << r.r.col;
  // Far columns are cut at -2047 .. 2046 and the limits always win.
  EXPECT_EQ(search_window_of(wide, {0, 16000}).col_max, 2046);
  EXPECT_EQ(search_window_of(wide, {0, -16000}).col_min, -2047);
  EXPECT_EQ(search_window_of({-20, 30, -10, 40}, {0, 0}), (vector_bounds{-20, 30, -10, 40}));
}

TEST(SearchGeometry, SitesAndPatterns) {
  search_sites s8, s4;
  build_search_sites(&s8, 100, true);
  build_search_sites(&s4, 100, false);
  EXPECT_EQ(s8.site[0].offset, 0);
  const full_mv order[8] = {{-1024, 0},     {1024, 0},     {0, -1024},    {0, 1024},
                            {-1024, -1024}, {-1024, 1024}, {1024, -1024}, {1024, 1024}};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s8.step(0)[i].mv, order[i]);
  EXPECT_EQ(s8.step(10)[7].mv, (full_mv{1, 1}));
  EXPECT_EQ(s8.step(10)[7].offset, 101);
  EXPECT_EQ(s4.step(3)[3].mv, (full_mv{0, 128}));
  EXPECT_EQ(s4.step(3)[0].offset, -12800);
  // Scale s of each pattern: its points all lie at the pattern's radius.
  for (int s = 0; s < PATTERN_SCALES; ++s) {
    const int k = s ? 1 << (s - 1) : 1;
    const pattern_scale& hex = pattern_candidates(PATTERN_HEXAGON, s);
    const pattern_scale& dia = pattern_candidates(PATTERN_BIG_DIAMOND, s);
    const pattern_scale& sq = pattern_candidates(PATTERN_SQUARE, s);
    EXPECT_EQ(hex.count, s ? 6 : 8);
    EXPECT_EQ(dia.count, s ? 8 : 4);
    EXPECT_EQ(sq.count, 8);
    for (int i = 0; i < hex.count; ++i) {
      const int m = std::max(std::abs(hex.point[i].row), std::abs(hex.point[i].col));
      EXPECT_EQ(m, s ? 2 * k : 1);
    }
    for (int i = 0; i < dia.count; ++i)
      EXPECT_EQ(std::abs(dia.point[i].row) + std::abs(dia.point[i].col), s ? 2 * k : 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(std::max(std::abs(sq.point[i].row), std::abs(sq.point[i].col)), 1 << s);
  }
}

// ---------------------------------------------------------------------------
// A cost landscape seen through fake kernels.

struct landscape {
  // The reference pointer of position (0, 0) sits in the middle of a plane
  // that is never read (one for all tests), so positions come back from
  // pointers: rows and columns up to +-2100 samples.
  static constexpr int stride = 4400, rows = 4200;
  static const uint8_t* plane_origin() {
    static const std::vector<uint8_t> plane(size_t(stride) * rows);
    return plane.data() + size_t(rows / 2) * stride + stride / 2;
  }
  const uint8_t* origin = plane_origin();
  // Cost of a position in eighths.
  std::function<int(int row8, int col8)> cost;
  std::vector<full_mv> probed;  // every full-sample SAD position, in order
  int sad_calls = 0, x4_calls = 0, variance_calls = 0, subpel_calls = 0;
  std::set<std::pair<int, int>> subpel_probed;

  full_mv position(const uint8_t* p) const {
    const ptrdiff_t off = p - origin;
    const int row = static_cast<int>(std::floor((off + stride / 2) / double(stride)));
    return {row, static_cast<int>(off - ptrdiff_t(row) * stride)};
  }
};
landscape* g_land = nullptr;

uint32_t fake_sad(const uint8_t*, int, const uint8_t* ref, int) {
  ++g_land->sad_calls;
  const full_mv p = g_land->position(ref);
  g_land->probed.push_back(p);
  return uint32_t(g_land->cost(p.row * 8, p.col * 8));
}
void fake_sad_x4(const uint8_t*, int, const uint8_t* const ref[4], int, uint32_t out[4]) {
  ++g_land->x4_calls;
  for (int i = 0; i < 4; ++i) {
    const full_mv p = g_land->position(ref[i]);
    g_land->probed.push_back(p);
    out[i] = uint32_t(g_land->cost(p.row * 8, p.col * 8));
  }
}
uint32_t fake_variance(const uint8_t*, int, const uint8_t* ref, int, uint32_t* sse) {
  ++g_land->variance_calls;
  const full_mv p = g_land->position(ref);
  return *sse = uint32_t(g_land->cost(p.row * 8, p.col * 8));
}
uint32_t fake_subpel(const uint8_t*, int, const uint8_t* ref, int, int xoff, int yoff, uint32_t* sse) {
  ++g_land->subpel_calls;
  const full_mv p = g_land->position(ref);
  g_land->subpel_probed.insert({p.row * 8 + yoff, p.col * 8 + xoff});
  return *sse = uint32_t(g_land->cost(p.row * 8 + yoff, p.col * 8 + xoff));
}

// A bowl around a target in eighths, with a floor.
std::function<int(int, int)> bowl(int tr, int tc, int floor = 0) {
  return [=](int r, int c) { return floor + (r - tr) * (r - tr) + (c - tc) * (c - tc); };
}

struct landscape_search {
  landscape land;
  match_kernels k;
  search_sites sites;
  motion_search_settings settings;
  search_counters counters;
  me_block x;
  uint8_t src = 0;

  landscape_search() {
    g_land = &land;
    k.shape = shape_16x16;
    k.fn.sad = fake_sad;
    k.fn.sad_x4 = fake_sad_x4;
    k.fn.variance = fake_variance;
    k.fn.subpel_variance = fake_subpel;
    build_search_sites(&sites, landscape::stride, true);
    x.src = &src;
    x.ref = land.origin;
    x.ref_stride = landscape::stride;
    x.shape = shape_16x16;
    set_block_bounds(&x, {-1100, 1100, -1100, 1100});
    x.kernels = &k;
    x.sites = &sites;
    x.settings = &settings;
    x.counters = &counters;
  }
  ~landscape_search() { g_land = nullptr; }
  void clear() {
    land.probed.clear();
    land.sad_calls = land.x4_calls = land.variance_calls = land.subpel_calls = 0;
    land.subpel_probed.clear();
  }
  bool probed_inside(const vector_bounds& b) const {
    for (const full_mv& p : land.probed)
      if (!inside(b, p)) return false;
    return true;
  }
};

TEST(FullSampleSearch, EveryMethodReachesTheBottomOfABowlInsideTheLimits) {
  const uint8_t methods[] = {FULL_NSTEP,  FULL_HEXAGON,      FULL_BIG_DIAMOND,
                             FULL_SQUARE, FULL_FAST_HEXAGON, FULL_FAST_DIAMOND};
  struct row {
    full_mv target, start;
    int start_step;
  };
  const row rows[] = {{{37, -21}, {0, 0}, 3}, {{-5, 2}, {3, 3}, 8}, {{200, 150}, {0, 0}, 1}, {{-1, 0}, {-1, 0}, 10}};
  for (uint8_t m : methods)
    for (const row& r : rows) {
      landscape_search t;
      t.settings.full_method = m;
      t.settings.exhaustive_threshold = INT_MAX;
      t.land.cost = bowl(r.target.row * 8, r.target.col * 8);
      t.x.window = {-300, 300, -300, 300};
      full_sample_search(&t.x, r.start, r.start_step, 0, nullptr, {}, INT_MAX, true);
      EXPECT_EQ(t.x.best_full, r.target) << "method " << int(m) << " target " << r.target.row << "," << r.target.col;
      EXPECT_TRUE(t.probed_inside(t.x.window)) << int(m);
    }
  // A target outside the window: the best is the window's nearest corner.
  for (uint8_t m : methods) {
    landscape_search t;
    t.settings.full_method = m;
    t.settings.exhaustive_threshold = INT_MAX;
    t.land.cost = bowl(-400 * 8, 90 * 8);
    t.x.window = {-40, 40, -30, 30};
    full_sample_search(&t.x, {0, 0}, 4, 0, nullptr, {}, INT_MAX, true);
    EXPECT_EQ(t.x.best_full, (full_mv{-30, 40})) << int(m);
    EXPECT_TRUE(t.probed_inside(t.x.window)) << int(m);
  }
}

TEST(FullSampleSearch, VectorCostPullsTowardTheCentreOnAFlatPicture) {
  landscape_search t;
  auto tables = std::make_unique<vector_cost_tables>();
  fill_vector_cost_tables(tables.get(), default_mv_costs(), true);
  t.x.costs = tables.get();
  t.x.bit_error_weight = 200;
  t.land.cost = [](int, int) { return 500; };
  t.settings.exhaustive_threshold = INT_MAX;
  // From the centre or any of its neighbours every method ends at the
  // centre (full (-6, 3)), not at its start. (Farther away the costs of
  // the integer bits need not fall toward the centre.)
  const mv centre{-48, 24};
  for (uint8_t m : {FULL_NSTEP, FULL_HEXAGON, FULL_BIG_DIAMOND, FULL_SQUARE, FULL_FAST_HEXAGON, FULL_FAST_DIAMOND})
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc) {
        t.settings.full_method = m;
        full_sample_search(&t.x, {-6 + dr, 3 + dc}, 5, 50, nullptr, centre, INT_MAX, true);
        EXPECT_EQ(t.x.best_full, full_of(centre)) << int(m) << " from " << dr << "," << dc;
      }
}

TEST(DiamondSearch, StartStepSetsTheFirstRadiusAndFourSitesGoTogether) {
  landscape_search t;
  t.land.cost = bowl(8, 8);  // best at (1, 1)
  full_mv best;
  int skipped = -1;
  // Step 10: the start, then one step of radius 1: two four-site calls.
  diamond_search(&t.x, t.sites, {0, 0}, &best, 10, 0, &skipped, t.k, {0, 0});
  EXPECT_EQ(best, (full_mv{1, 1}));
  EXPECT_EQ(t.land.sad_calls, 1);
  EXPECT_EQ(t.land.x4_calls, 2);
  for (size_t i = 1; i < t.land.probed.size(); ++i)
    EXPECT_EQ(std::max(std::abs(t.land.probed[i].row), std::abs(t.land.probed[i].col)), 1);
  EXPECT_EQ(skipped, 0);
  // Step 0 inside a window that holds it: the first sites lie at 1024;
  // every step lies inside, so only four-site calls follow the start.
  t.clear();
  t.x.window = {-1024, 1024, -1024, 1024};
  t.land.cost = bowl(0, 0);
  diamond_search(&t.x, t.sites, {0, 0}, &best, 0, 0, &skipped, t.k, {0, 0});
  EXPECT_EQ(t.land.probed[1], (full_mv{-1024, 0}));
  EXPECT_EQ(t.land.probed[2], (full_mv{1024, 0}));
  EXPECT_EQ(best, (full_mv{0, 0}));
  EXPECT_EQ(t.land.sad_calls, 1);
  EXPECT_EQ(t.land.x4_calls, 2 * 11);
  EXPECT_EQ(skipped, 11);
  // Near the limits: sites outside are skipped one by one, never probed.
  t.clear();
  t.x.window = {-2, 50, -50, 1};
  t.land.cost = bowl(0, 0);
  diamond_search(&t.x, t.sites, {0, 0}, &best, 6, 0, &skipped, t.k, {0, 0});
  EXPECT_TRUE(t.probed_inside(t.x.window));
  EXPECT_GT(t.land.sad_calls, 1);
  // The start was the best through all 5 steps.
  EXPECT_EQ(skipped, 5);
  EXPECT_EQ(best, (full_mv{0, 0}));
}

TEST(DiamondSearch, RestartsSkipStepsThatNeverLeftTheStart) {
  landscape_search t;
  t.settings.exhaustive_threshold = INT_MAX;
  // The bowl's bottom is two samples away: the coarse steps from 4 (radius
  // 64, 32, 16, 8, 4) stay at the start, so restarts from steps 5..9 would
  // repeat them and are skipped; only the one from step 10 runs.
  t.land.cost = bowl(16, 0);
  diamond_search_multi(&t.x, {0, 0}, 4, 0, 6, false, nullptr, t.k, {});
  EXPECT_EQ(t.x.best_full, (full_mv{2, 0}));
  const int first_pass = 1 + 7 * 2;  // start + 7 steps of two four-site calls
  const int last_pass = 1 + 2;
  EXPECT_EQ(t.land.sad_calls + t.land.x4_calls, first_pass + last_pass);
}

TEST(DiamondSearch, RefinementAndNeighbourCosts) {
  landscape_search t;
  // A valley the diamond's coarse step misses: the cross refinement walks
  // along it; the neighbour costs are the variance costs around the best.
  t.land.cost = [](int r, int c) { return (c == 0 ? 0 : 100000) + std::abs(r - 24) * 10; };
  int nb[NEIGHBOUR_COSTS];
  full_mv v{0, 0};
  const int cost = refine_cross(&t.x, &v, 0, 8, t.k, {0, 0});
  EXPECT_EQ(v, (full_mv{3, 0}));
  EXPECT_EQ(cost, 0);
  diamond_search_multi(&t.x, {0, 0}, 10, 0, 0, true, nb, t.k, {});
  EXPECT_EQ(t.x.best_full, (full_mv{3, 0}));
  EXPECT_EQ(nb[NEIGHBOUR_CENTRE], 0);
  EXPECT_EQ(nb[NEIGHBOUR_UP], 80);
  EXPECT_EQ(nb[NEIGHBOUR_DOWN], 80);
  EXPECT_EQ(nb[NEIGHBOUR_LEFT], 100000);
  // Outside the window a neighbour has no cost.
  t.x.window = {-5, 5, -5, 3};
  diamond_search_multi(&t.x, {0, 0}, 10, 0, 0, true, nb, t.k, {});
  EXPECT_EQ(nb[NEIGHBOUR_DOWN], INT_MAX);
}

TEST(MeshSearch, RationedPerTileAndDisabledByItsLevels) {
  for (int pct : {1, 50}) {
    landscape_search t;
    t.settings.exhaustive_threshold = 1000;  // every result of the floor below exceeds it
    t.settings.exhaustive_limit_pct = pct;
    t.land.cost = bowl(0, 0, 1 << 20);
    int last = 0;
    for (int i = 1; i <= 600; ++i) {
      t.clear();
      full_sample_search(&t.x, {0, 0}, 9, 0, nullptr, {}, INT_MAX, true);
      ASSERT_EQ(t.counters.searches, i);
      ASSERT_LE(t.counters.exhaustive, std::max(128, i * pct / 100) + 1) << "search " << i;
      last = t.counters.exhaustive;
    }
    // 1 %: 128 and the one that reached it; 50 %: one more than half.
    EXPECT_EQ(last, pct == 1 ? 129 : 301);
  }
  // Bad first levels: nothing is searched.
  const mesh_level bad[][4] = {
      {{6, 1}, {7, 1}, {7, 1}, {7, 1}}, {{8, 9}, {7, 1}, {7, 1}, {7, 1}}, {{16, 0}, {7, 1}, {7, 1}, {7, 1}}};
  for (const auto& levels : bad) {
    landscape_search t;
    std::copy(levels, levels + 4, t.settings.mesh);
    t.land.cost = bowl(0, 0);
    full_mv v{5, 5};
    EXPECT_EQ(mesh_search(&t.x, {0, 0}, 0, nullptr, t.k, {}, &v), INT_MAX);
    EXPECT_EQ(t.land.sad_calls + t.land.x4_calls, 0);
    EXPECT_EQ(t.counters.exhaustive, 1);
  }
  // Sources that are alt-ref copies never search exhaustively.
  landscape_search t;
  t.settings.exhaustive_threshold = 0;
  t.x.alt_ref_source = true;
  t.land.cost = bowl(0, 0, 1 << 20);
  full_sample_search(&t.x, {0, 0}, 9, 0, nullptr, {}, INT_MAX, true);
  EXPECT_EQ(t.counters.exhaustive, 0);
}

TEST(MeshSearch, FindsWhatTheDiamondMisses) {
  landscape_search t;
  // A narrow pit far from a broad shallow bowl: the pattern stops at the
  // bowl, the mesh (64, 8 then finer) finds the pit.
  t.land.cost = [](int r, int c) {
    if (r >= 40 * 8 && r <= 41 * 8 && c >= -33 * 8 && c <= -32 * 8) return 10 + (r - 40 * 8) + (c + 33 * 8);
    return 5000 + (r * r + c * c) / 64;
  };
  t.settings.exhaustive_threshold = 0;
  full_sample_search(&t.x, {0, 0}, 9, 0, nullptr, {}, INT_MAX, true);
  EXPECT_EQ(t.counters.exhaustive, 1);
  EXPECT_EQ(t.x.best_full, (full_mv{40, -33}));
  EXPECT_TRUE(t.probed_inside(t.x.window));
}

// ---------------------------------------------------------------------------
// Sub-sample search on the landscape.

int run_subsample(landscape_search& t, bool hp, int stop, int rounds, const int* nb = nullptr) {
  int dist;
  uint32_t sse;
  return subsample_search(&t.x, {}, hp, 1, t.k, stop, rounds, nb, nullptr, &dist, &sse, nullptr, false);
}

TEST(SubsampleSearch, TreeReachesEveryEighthAroundTheStart) {
  for (int tr = -7; tr <= 7; ++tr)
    for (int tc = -7; tc <= 7; ++tc) {
      landscape_search t;
      t.land.cost = bowl(40 + tr, -16 + tc);
      t.x.best_full = {5, -2};
      run_subsample(t, true, 0, 2);
      ASSERT_EQ(t.x.best_mv, (mv{int16_t(40 + tr), int16_t(-16 + tc)})) << tr << "," << tc;
    }
}

TEST(SubsampleSearch, PrecisionAndStopLevel) {
  struct row {
    bool hp;
    int stop;
    int unit;  // the grid of the result in eighths
  };
  const row rows[] = {{true, 0, 1}, {false, 0, 2}, {true, 1, 2}, {true, 2, 4}, {false, 2, 4}};
  for (const row& r : rows) {
    landscape_search t;
    t.land.cost = bowl(3, -3);  // (3/8, -3/8)
    run_subsample(t, r.hp, r.stop, 2);
    EXPECT_EQ(t.x.best_mv.row % r.unit, 0) << r.hp << " " << r.stop;
    EXPECT_EQ(t.x.best_mv.col % r.unit, 0);
    for (const auto& [pr, pc] : t.land.subpel_probed) {
      EXPECT_EQ(pr % r.unit, 0);
      EXPECT_EQ(pc % r.unit, 0);
    }
    EXPECT_LE(std::abs(t.x.best_mv.row - 3), r.unit / 2);
    EXPECT_LE(std::abs(t.x.best_mv.col + 3), r.unit / 2);
  }
}

TEST(SubsampleSearch, PrunedVariantsFindTheBottomWithFewerProbes) {
  // Targets whose nearest full sample is the start, so that the neighbour
  // costs come from around it.
  int probes[4] = {};
  for (int tr : {-3, -1, 0, 2, 4})
    for (int tc : {-4, -2, 1, 3})
      for (uint8_t method : {SUBSAMPLE_TREE, SUBSAMPLE_PRUNED, SUBSAMPLE_PRUNED_MORE, SUBSAMPLE_PRUNED_MOST}) {
        landscape_search t;
        t.settings.subsample_method = method;
        t.land.cost = bowl(tr, tc);
        int nb[NEIGHBOUR_COSTS];
        diamond_search_multi(&t.x, {0, 0}, 10, 0, 0, false, nb, t.k, {});
        ASSERT_EQ(t.x.best_full, (full_mv{0, 0}));
        t.clear();
        run_subsample(t, true, 0, 2, nb);
        EXPECT_EQ(t.x.best_mv, (mv{int16_t(tr), int16_t(tc)})) << "method " << int(method) << " " << tr << "," << tc;
        probes[method] += t.land.subpel_calls;
        // Without neighbour costs a pruned variant is the tree.
        landscape_search u;
        u.settings.subsample_method = method;
        u.land.cost = bowl(tr, tc);
        run_subsample(u, true, 0, 2, nullptr);
        EXPECT_EQ(u.x.best_mv, (mv{int16_t(tr), int16_t(tc)}));
      }
  EXPECT_LT(probes[SUBSAMPLE_PRUNED], probes[SUBSAMPLE_TREE]);
  EXPECT_LT(probes[SUBSAMPLE_PRUNED_MORE], probes[SUBSAMPLE_PRUNED]);
  EXPECT_LT(probes[SUBSAMPLE_PRUNED_MOST], probes[SUBSAMPLE_PRUNED_MORE]);
}

TEST(SubsampleSearch, WindowClipsAroundTheReferenceVector) {
  landscape_search t;
  // The bottom lies beyond the window's right edge (full column 20):
  // nothing past 20 * 8 is probed.
  t.x.window = {-30, 20, -30, 30};
  t.land.cost = bowl(0, 20 * 8 + 6);
  t.x.best_full = {0, 20};
  run_subsample(t, true, 0, 2);
  EXPECT_EQ(t.x.best_mv, (mv{0, 160}));
  for (const auto& p : t.land.subpel_probed) EXPECT_LE(p.second, 160);
  // Around a reference vector far from zero the window is +-8184 eighths
  // of it: the bottom at zero is cut at column 6.
  landscape_search u;
  u.x.window = {-2047, 2046, -2047, 2046};
  u.land.cost = bowl(0, 0);
  u.x.best_full = {0, 1};
  int dist;
  uint32_t sse;
  subsample_search(&u.x, {0, 8190}, true, 1, u.k, 0, 2, nullptr, nullptr, &dist, &sse, nullptr, false);
  EXPECT_EQ(u.x.best_mv, (mv{0, 6}));
  for (const auto& p : u.land.subpel_probed) EXPECT_GE(p.second, 8190 - 8184);
}

TEST(SubsampleSearch, UnitTestSettingsReturnTheExtremeVectors) {
  struct row {
    int unit_test;
    mv base;
    vector_bounds b;
    bool hp;
    mv want;
  };
  const row rows[] = {
      {1, {0, 0}, {-100, 100, -50, 50}, true, {400, 800}},
      {2, {0, 0}, {-100, 100, -50, 50}, true, {-400, -800}},
      {1, {16000, -16000}, {-3000, 3000, -3000, 3000}, true, {16382, -16000 + 8184}},
      {2, {-16000, 10}, {-3000, 3000, -3000, 3000}, true, {-16383, 10 - 8184}},
      {2, {-16000, 11}, {-3000, 3000, -3000, 3000}, false, {-16382, 11 - 8184 + 1}},
      {1, {3, 5}, {-3000, 3000, -3000, 3000}, false, {8186, 8188}},
  };
  for (const row& r : rows) {
    landscape_search t;
    t.settings.unit_test = r.unit_test;
    set_block_bounds(&t.x, r.b);
    t.land.cost = bowl(0, 0);
    int dist;
    uint32_t sse;
    subsample_search(&t.x, r.base, r.hp, 1, t.k, 0, 2, nullptr, nullptr, &dist, &sse, nullptr, false);
    EXPECT_EQ(t.x.best_mv, r.want) << r.unit_test << " " << r.base.row << "," << r.base.col;
  }
}

// ---------------------------------------------------------------------------
// The mode decision's side.

TEST(SearchStart, StepRulesAndAbandoning) {
  landscape_search t;
  reference_search_state states[REF_FRAMES];
  states[1].largest_candidate = 200;  // step_from_size 3
  states[1].predicted_vector_sad = 100000;
  search_start_inputs in;
  in.states = states;
  in.ref = 1;
  in.frame_step = 7;
  in.best_candidate = {-20, 13};
  search_start p = plan_search_start(&t.x, in);
  EXPECT_EQ(p.start_step, 7);
  EXPECT_EQ(p.start, (full_mv{-3, 1}));
  t.settings.auto_step = true;
  EXPECT_EQ(plan_search_start(&t.x, in).start_step, 5);  // (7 + 3) / 2
  in.shown_frame = false;
  EXPECT_EQ(plan_search_start(&t.x, in).start_step, 7);
  in.shown_frame = true;
  t.settings.auto_step = false;
  t.settings.adaptive = true;
  in.frame_step = 1;
  t.x.shape = shape_8x16;  // min log2 in 4-sample units 1: at least 2 * (4 - 1)
  EXPECT_EQ(plan_search_start(&t.x, in).start_step, 6);
  t.x.shape = shape_64x64;
  EXPECT_EQ(plan_search_start(&t.x, in).start_step, 1);
  // A small predicted-vector SAD (per sample) starts two steps finer.
  states[1].predicted_vector_sad = 4 << (4 + 4 + 4);
  EXPECT_EQ(plan_search_start(&t.x, in).start_step, 3);
  in.frame_step = 9;
  EXPECT_EQ(plan_search_start(&t.x, in).start_step, 10);
  // Another reference matching 8 times better abandons the search, except
  // on hidden frames and with dynamic resizing.
  states[1].predicted_vector_sad = 8000;
  states[1].predicted_vector = {5, 5};
  states[4].predicted_vector_sad = 999;
  in.shown_frame = false;
  EXPECT_FALSE(plan_search_start(&t.x, in).abandoned);
  in.shown_frame = true;
  in.dynamic_resize = true;
  EXPECT_FALSE(plan_search_start(&t.x, in).abandoned);
  in.dynamic_resize = false;
  EXPECT_TRUE(plan_search_start(&t.x, in).abandoned);
  EXPECT_EQ(states[1].predicted_vector, (mv{0, 0}));
  EXPECT_FALSE(search_new_vector(&t.x, in).valid);
  states[4].predicted_vector_sad = 1000;
  EXPECT_FALSE(plan_search_start(&t.x, in).abandoned);
}

TEST(SearchStart, PredictedVectorSadPicksTheBestCandidate) {
  landscape_search t;
  t.land.cost = bowl(-16, 24);  // (-2, 3)
  reference_search_state st;
  st.predicted_vector = {-16, 24};
  const mv cands[] = {INVALID_MV, {40, 0}, {-13, 20}, {-400, 900}};
  predicted_vector_sad(&t.x, t.k, cands, 4, &st);
  EXPECT_EQ(st.best_candidate, 2);  // (-13, 20) rounds to (-2, 3)
  EXPECT_EQ(st.predicted_vector_sad, 0);
  EXPECT_EQ(st.largest_candidate, 900 >> 3);
  t.settings.adaptive = true;
  const mv far[] = {{400, 400}};
  predicted_vector_sad(&t.x, t.k, far, 1, &st);
  EXPECT_EQ(st.best_candidate, 1);  // the predicted vector, tried last
  // Candidates are clamped into the limits before they are measured.
  set_block_bounds(&t.x, {-10, 10, -10, 10});
  t.land.probed.clear();
  predicted_vector_sad(&t.x, t.k, cands, 4, &st);
  EXPECT_TRUE(t.probed_inside(t.x.bounds));
}

// ---------------------------------------------------------------------------
// Shifted pictures.

// A smooth textured plane with a border, 8-bit or 16-bit samples.
struct picture {
  int w, h, border, stride;
  bool hbd;
  std::vector<uint8_t> s8;
  std::vector<uint16_t> s16;
  picture(int w_, int h_, int border_, bool hbd_) : w(w_), h(h_), border(border_), stride(w_ + 2 * border_), hbd(hbd_) {
    const size_t n = size_t(stride) * (h + 2 * border);
    if (hbd)
      s16.assign(n, 0);
    else
      s8.assign(n, 0);
  }
  // Stored pointer of sample (x, y) (0, 0 is the first visible sample).
  uint8_t* at(int x, int y) {
    const size_t i = size_t(y + border) * stride + (x + border);
    return hbd ? stored16(s16.data() + i) : s8.data() + i;
  }
  int get(int x, int y) {
    const size_t i = size_t(y + border) * stride + (x + border);
    return hbd ? s16[i] : s8[i];
  }
  void set(int x, int y, int v) {
    const size_t i = size_t(y + border) * stride + (x + border);
    if (hbd)
      s16[i] = uint16_t(v);
    else
      s8[i] = uint8_t(v);
  }
};

// Blurred noise on a gentle bowl, everywhere including the border.
void texture(picture* p, int bd, uint32_t seed) {
  test::rng rng(seed);
  const int W = p->w + 2 * p->border, H = p->h + 2 * p->border;
  std::vector<float> a(size_t(W) * H), b(a.size());
  for (float& v : a) v = float(rng.range(0, 1000));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        float s = 0;
        int n = 0;
        for (int d = -3; d <= 3; ++d)
          if (x + d >= 0 && x + d < W) s += a[size_t(y) * W + x + d], ++n;
        b[size_t(y) * W + x] = s / n;
      }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        float s = 0;
        int n = 0;
        for (int d = -3; d <= 3; ++d)
          if (y + d >= 0 && y + d < H) s += b[size_t(y + d) * W + x], ++n;
        a[size_t(y) * W + x] = s / n;
      }
  }
  float lo = 1e9f, hi = -1e9f;
  for (float v : a) lo = std::min(lo, v), hi = std::max(hi, v);
  const int max = (1 << bd) - 1;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float dx = float(x - W / 2), dy = float(y - H / 2);
      const float v = (a[size_t(y) * W + x] - lo) / (hi - lo) * 0.75f + (dx * dx + dy * dy) / float(W * W + H * H);
      p->set(x - p->border, y - p->border, std::clamp(int(v * max * 0.9f), 0, max));
    }
}

enum shift_kind { SHIFT_BILINEAR, SHIFT_UPSAMPLED };

// The source block at (bx, by) is the reference's prediction at vector v:
// bilinear at the offsets, or the 8-tap regular filter.
void shifted_block(picture* ref, picture* src, int bx, int by, int bw, int bh, mv v, shift_kind kind, int bd,
                   const inter_kernels& dsp) {
  const int fx = bx + (v.col >> 3), fy = by + (v.row >> 3), xo = v.col & 7, yo = v.row & 7;
  if (kind == SHIFT_BILINEAR) {
    std::vector<int> first(size_t(bw) * (bh + 1));
    for (int r = 0; r <= bh; ++r)
      for (int c = 0; c < bw; ++c)
        first[r * bw + c] =
            (ref->get(fx + c, fy + r) * (128 - 16 * xo) + ref->get(fx + c + 1, fy + r) * 16 * xo + 64) >> 7;
    for (int r = 0; r < bh; ++r)
      for (int c = 0; c < bw; ++c)
        src->set(bx + c, by + r, (first[r * bw + c] * (128 - 16 * yo) + first[(r + 1) * bw + c] * 16 * yo + 64) >> 7);
    return;
  }
  std::vector<int32_t> conv(CONV_BUF_STRIDE * 64);
  const interp_filter_params& f = *interp_filter_of(interp_regular);
  const conv_params cp = block_conv_params(0, conv.data(), CONV_BUF_STRIDE);
  if (ref->hbd) {
    std::vector<uint16_t> out(64 * 64);
    convolve_2d_hbd(dsp, samples16(ref->at(fx, fy)), ref->stride, bw, bh, f, f, 2 * xo, 2 * yo, cp, bd);
    dsp.round_hbd(conv.data(), CONV_BUF_STRIDE, out.data(), 64, bw, bh, conv_round_bits(cp, false), bd);
    for (int r = 0; r < bh; ++r)
      for (int c = 0; c < bw; ++c) src->set(bx + c, by + r, out[r * 64 + c]);
  } else {
    std::vector<uint8_t> out(64 * 64);
    convolve_2d(dsp, ref->at(fx, fy), ref->stride, bw, bh, f, f, 2 * xo, 2 * yo, cp);
    dsp.round(conv.data(), CONV_BUF_STRIDE, out.data(), 64, bw, bh, conv_round_bits(cp, false));
    for (int r = 0; r < bh; ++r)
      for (int c = 0; c < bw; ++c) src->set(bx + c, by + r, out[r * 64 + c]);
  }
}

struct picture_search {
  static constexpr int W = 96, H = 96, B = 80;
  int bd;
  picture ref, src;
  inter_kernels dsp{};
  match_kernels k;
  search_sites sites;
  motion_search_settings settings;
  search_counters counters;
  block_ptr<me_scratch> scratch{static_cast<me_scratch*>(block_alloc_aligned(32, sizeof(me_scratch)))};
  me_block x;
  reference_search_state states[REF_FRAMES];

  picture_search(int bd_, block_shape shape, int bx, int by) : bd(bd_), ref(W, H, B, bd_ > 8), src(W, H, B, bd_ > 8) {
    inter_dsp_init(0, &dsp);
    texture(&ref, bd, 11);
    texture(&src, bd, 12);
    k = match_kernels_for(shape, bd > 8, bd);
    build_search_sites(&sites, ref.stride, true);
    x.src = src.at(bx, by);
    x.src_stride = src.stride;
    x.ref = ref.at(bx, by);
    x.ref_stride = ref.stride;
    x.shape = shape;
    x.hbd = bd > 8;
    x.bit_depth = bd;
    set_block_bounds(&x, block_vector_bounds(by, bx, shape_width[shape], shape_height[shape], W / 4, H / 4));
    x.kernels = &k;
    x.sites = &sites;
    x.settings = &settings;
    x.counters = &counters;
    x.dsp = &dsp;
    x.scratch = scratch.get();
  }
  new_vector_result run(mv best_candidate = {}) {
    search_start_inputs in;
    in.states = states;
    in.ref = 1;
    in.frame_step = step_from_size(W);
    in.best_candidate = best_candidate;
    return search_new_vector(&x, in);
  }
};

TEST(PictureSearch, EveryMethodFindsAKnownShiftAt8And10Bits) {
  const uint8_t methods[] = {FULL_NSTEP,  FULL_HEXAGON,      FULL_BIG_DIAMOND,
                             FULL_SQUARE, FULL_FAST_HEXAGON, FULL_FAST_DIAMOND};
  struct row {
    block_shape shape;
    mv v;
    shift_kind kind;
  };
  const row rows[] = {
      {shape_16x16, {40, -24}, SHIFT_BILINEAR},  // whole samples (5, -3)
      {shape_16x16, {29, -19}, SHIFT_BILINEAR},  // 3 5/8, -2 3/8
      {shape_16x16, {-13, 6}, SHIFT_UPSAMPLED}, {shape_32x16, {22, 35}, SHIFT_UPSAMPLED},
      {shape_8x8, {-6, -30}, SHIFT_BILINEAR},
  };
  for (int bd : {8, 10})
    for (const row& r : rows)
      for (uint8_t m : methods) {
        picture_search t(bd, r.shape, 40, 36);
        shifted_block(&t.ref, &t.src, 40, 36, shape_width[r.shape], shape_height[r.shape], r.v, r.kind, bd, t.dsp);
        t.settings.full_method = m;
        t.settings.upsampled_refs = r.kind == SHIFT_UPSAMPLED;
        const new_vector_result got = t.run();
        ASSERT_TRUE(got.valid);
        EXPECT_EQ(got.vector, r.v) << "bd " << bd << " method " << int(m) << " shape " << int(r.shape) << " want "
                                   << r.v.row << "," << r.v.col << " got " << got.vector.row << "," << got.vector.col;
        EXPECT_EQ(got.distortion, 0) << "bd " << bd << " method " << int(m);
        EXPECT_EQ(got.sse, 0u);
      }
  // The pruned sub-sample variants after the n-step search: the first
  // finds the shift; the two that search each finer level once may stop
  // an eighth short.
  for (int bd : {8, 10})
    for (const row& r : rows)
      for (uint8_t m : {SUBSAMPLE_PRUNED, SUBSAMPLE_PRUNED_MORE, SUBSAMPLE_PRUNED_MOST}) {
        picture_search t(bd, r.shape, 40, 36);
        shifted_block(&t.ref, &t.src, 40, 36, shape_width[r.shape], shape_height[r.shape], r.v, r.kind, bd, t.dsp);
        t.settings.subsample_method = m;
        t.settings.upsampled_refs = r.kind == SHIFT_UPSAMPLED;
        const mv got = t.run().vector;
        const int slack = m == SUBSAMPLE_PRUNED ? 0 : 1;
        EXPECT_LE(std::abs(got.row - r.v.row), slack)
            << "bd " << bd << " sub-sample method " << int(m) << " shape " << int(r.shape);
        EXPECT_LE(std::abs(got.col - r.v.col), slack)
            << "bd " << bd << " sub-sample method " << int(m) << " shape " << int(r.shape);
      }
}

TEST(PictureSearch, VectorsNeverLeaveTheLimitsAtTheCorner) {
  for (int bd : {8, 10})
    for (uint8_t m : {FULL_NSTEP, FULL_HEXAGON, FULL_FAST_DIAMOND}) {
      // The source block at the top-left corner matches content far up and
      // left of the frame, beyond the limits.
      picture_search t(bd, shape_16x16, 0, 0);
      shifted_block(&t.ref, &t.src, 0, 0, 16, 16, {-60 * 8, -50 * 8}, SHIFT_BILINEAR, bd, t.dsp);
      t.settings.full_method = m;
      t.settings.exhaustive_threshold = 0;  // let the mesh roam too
      const new_vector_result got = t.run({-8, -8});
      ASSERT_TRUE(got.valid);
      EXPECT_GE(got.vector.row, -20 * 8);
      EXPECT_GE(got.vector.col, -20 * 8);
      EXPECT_GE(t.x.best_full.row, -20);
      EXPECT_GE(t.x.best_full.col, -20);
      EXPECT_EQ(t.x.window, t.x.bounds);  // the search window was restored
    }
}

TEST(PictureSearch, SettingsFollowTheSpeedFeatures) {
  const std::pair<int, uint8_t> methods[] = {{SEARCH_NSTEP, FULL_NSTEP},
                                             {SEARCH_BIG_DIAMOND, FULL_BIG_DIAMOND},
                                             {SEARCH_HEXAGON, FULL_HEXAGON},
                                             {SEARCH_FAST_HEXAGON, FULL_FAST_HEXAGON},
                                             {SEARCH_FAST_DIAMOND, FULL_FAST_DIAMOND}};
  for (const auto& [sf_method, want] : methods) {
    speed_features sf;
    sf.search_method = sf_method;
    EXPECT_EQ(motion_search_settings_of(sf, 0).full_method, want);
  }
  speed_features sf;
  sf.subpel_search_method = SUBPEL_TREE_PRUNED_MORE;
  sf.subpel_force_stop = 2;
  sf.subpel_iters_per_step = 1;
  const motion_search_settings s2 = motion_search_settings_of(sf, 2);
  EXPECT_EQ(s2.subsample_method, SUBSAMPLE_PRUNED_MORE);
  EXPECT_EQ(s2.stop_level, 2);
  EXPECT_EQ(s2.rounds_per_step, 1);
  EXPECT_EQ(s2.exhaustive_limit_pct, 15);
  EXPECT_EQ(s2.mesh[1].range, 14);
  EXPECT_EQ(motion_search_settings_of(sf, 1).exhaustive_limit_pct, 25);
  EXPECT_EQ(motion_search_settings_of(sf, 4).exhaustive_limit_pct, 1);
  EXPECT_EQ(motion_search_settings_of(sf, 8).mesh[0].interval, 16);
}

}  // namespace
}  // namespace zeb
