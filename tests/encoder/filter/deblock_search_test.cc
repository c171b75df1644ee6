#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/filter/deblock.h"
#include "common/filter/deblock_cdef_fixture.h"
#include "encoder/filter/deblock_search.h"

namespace zeb {
namespace {

using test::filter_frame;

int64_t luma_error(const filter_frame& a, const filter_frame& b) {
  int64_t e = 0;
  for (int y = 0; y < a.cm->hdr.height; ++y)
    for (int x = 0; x < a.cm->hdr.width; ++x) {
      const int64_t d = a.get(0, x, y) - b.get(0, x, y);
      e += d * d;
    }
  return e;
}

// A source of ramps whose slope grows from one 48-sample region to the
// next, and a reconstruction holding each 16x16 block's mean: the steps
// between blocks grow with the slope, so higher levels smooth more of them
// (and bring the reconstruction closer to the source).
struct ramp_fixture {
  static constexpr int W = 288;
  filter_frame recon, source, saved;
  explicit ramp_fixture(int height = 32) : recon(W, height), source(W, height), saved(W, height) {
    static const double step[6] = {30, 45, 55, 62, 70, 74};
    auto value = [](int x) { return int(std::lround(20 + step[x / 48] / 16 * (x % 48))); };
    source.fill(0, [&](int x, int) { return value(x); });
    recon.fill(0, [&](int x, int) {
      int sum = 0;
      for (int i = x & ~15; i < (x & ~15) + 16; ++i) sum += value(i);
      return (sum + 8) / 16;
    });
    for (int p = 1; p < 3; ++p) {
      source.fill(p, [](int, int) { return 128; });
      recon.fill(p, [](int, int) { return 128; });
    }
    recon.tile({shape_16x16, tsize_16x16});
  }
  deblock_choice pick(const deblock_search_params& params) {
    return pick_deblock_level(source.pic.fb, &recon.pic.fb, &saved.pic.fb, recon.cm.get(), params);
  }
};

TEST(DeblockSearch, MethodsWithoutTrials) {
  struct mcase {
    const char* what;
    int method, base_q, bd;
    bool key, second_pass;
    int rating, level;
  };
  const mcase cases[] = {
      {"minimal", DEBLOCK_PICK_MINIMAL, 200, 8, false, false, 0, 0},
      {"from q at index 1", DEBLOCK_PICK_FROM_Q, 1, 8, false, false, 0, 5},  // step 8: (8 * 20723 + 1146230) >> 18
      {"from q at index 1, key frame", DEBLOCK_PICK_FROM_Q, 1, 8, true, false, 0, 1},
      {"from q at 128", DEBLOCK_PICK_FROM_Q, 128, 8, false, false, 0, 18},
      {"from q at 128, key frame", DEBLOCK_PICK_FROM_Q, 128, 8, true, false, 0, 14},
      {"from q at 128, 10 bits", DEBLOCK_PICK_FROM_Q, 128, 10, false, false, 0, 18},
      {"from q at 128, 12 bits", DEBLOCK_PICK_FROM_Q, 128, 12, false, false, 0, 18},
      {"from q at 255 is clamped to 63", DEBLOCK_PICK_FROM_Q, 255, 8, false, false, 0, 63},
      {"from q at 255, second pass, intra rating 9", DEBLOCK_PICK_FROM_Q, 255, 8, false, true, 9, 47},
      {"from q at 255, second pass, intra rating 8", DEBLOCK_PICK_FROM_Q, 255, 8, false, true, 8, 63},
      {"from q at 255, first pass, intra rating 30", DEBLOCK_PICK_FROM_Q, 255, 8, false, false, 30, 63},
  };
  for (const mcase& c : cases) {
    filter_frame recon(64, 64, 1, 1, c.bd, c.base_q), source(64, 64, 1, 1, c.bd), saved(64, 64, 1, 1, c.bd);
    ASSERT_TRUE(recon.ok && source.ok && saved.ok);
    deblock_search_params p;
    p.method = c.method;
    p.key_frame = c.key;
    p.sharpness = 5;
    p.second_pass = c.second_pass;
    p.section_intra_rating = c.rating;
    const deblock_choice d = pick_deblock_level(source.pic.fb, &recon.pic.fb, &saved.pic.fb, recon.cm.get(), p);
    EXPECT_EQ(d.level, c.level) << c.what;
    EXPECT_EQ(d.trials, 0) << c.what;
    EXPECT_EQ(recon.cm->hdr.lf.level, c.level) << c.what;
    EXPECT_EQ(recon.cm->hdr.lf.sharpness, c.key ? 0 : 5) << c.what << ": key frames filter with sharpness 0";
  }
}

TEST(DeblockSearch, LosslessNeverSearches) {
  ramp_fixture f;
  f.recon.cm->hdr.quant.base_q = 0;
  derive_lossless(&f.recon.cm->hdr);
  ASSERT_TRUE(f.recon.cm->hdr.all_lossless);
  const std::vector<int> before = f.recon.plane_copy(0);
  deblock_search_params p;
  p.previous_level = 30;
  const deblock_choice d = f.pick(p);
  EXPECT_EQ(d.level, 0);
  EXPECT_EQ(d.trials, 0);
  EXPECT_EQ(f.recon.plane_copy(0), before);
}

// 160 rows: the partial trials filter a band of rows 64..95 only.
TEST(DeblockSearch, TrialsFindALevelAndLeaveTheReconstruction) {
  for (int height : {32, 160})
    for (int method : {DEBLOCK_PICK_FULL, DEBLOCK_PICK_PARTIAL}) {
      ramp_fixture f(height);
      const std::vector<int> before = f.recon.plane_copy(0);
      const int64_t unfiltered = luma_error(f.recon, f.source);
      deblock_search_params p;
      p.method = method;
      p.previous_level = 20;
      const deblock_choice d = f.pick(p);
      EXPECT_GT(d.level, 20) << "method " << method << " height " << height;
      EXPECT_GT(d.trials, 2) << "method " << method << " height " << height;
      EXPECT_EQ(f.recon.plane_copy(0), before) << "method " << method << " height " << height
                                               << " left the reconstruction filtered";
      deblock_frame(&f.recon.pic.fb, *f.recon.cm, d.level, false, false);
      EXPECT_LT(luma_error(f.recon, f.source), unfiltered) << "method " << method << " height " << height;
    }
}

TEST(DeblockSearch, SecondPassIntraRatingCapsTheLevel) {
  struct rcase {
    bool second_pass;
    int rating;
    bool capped;
  };
  for (const rcase& c : {rcase{false, 30, false}, rcase{true, 8, false}, rcase{true, 9, true}, rcase{true, 40, true}}) {
    ramp_fixture f;
    deblock_search_params p;
    p.second_pass = c.second_pass;
    p.section_intra_rating = c.rating;
    p.previous_level = 60;  // the start is clamped too
    const deblock_choice d = f.pick(p);
    EXPECT_GT(d.trials, 1);
    if (c.capped) {
      EXPECT_LE(d.level, 47) << "rating " << c.rating;
    } else {
      EXPECT_GT(d.level, 47) << "second pass " << c.second_pass << " rating " << c.rating;
    }
  }
}

// The search over the errors of every level, step by step as the level
// choice describes it: from the previous level with its step, a lower
// level wins within the bias, a higher one only beyond it, the direction
// of a move is kept until the step halves. The errors come from filtering
// the fixture at each level, so the case table checks the walk (bias,
// direction, step, clamps) on the real error curve rather than the filter.
struct described_walk {
  int level, trials;
};
described_walk walk(const int64_t* err, int max_level, const deblock_search_params& p) {
  bool tried[DEBLOCK_LEVELS] = {};
  int trials = 0;
  auto e = [&](int l) {
    trials += !tried[l];
    tried[l] = true;
    return err[l];
  };
  int mid = std::min(std::max(p.previous_level, 0), max_level);
  int step = mid < 16 ? 4 : mid / 4, best = mid, dir = 0;
  int64_t best_err = e(mid);
  while (step > 0) {
    int64_t bias = (best_err >> (15 - mid / 8)) * step;
    if (p.second_pass && p.section_intra_rating < 20) bias = bias * p.section_intra_rating / 20;
    if (!p.tx_4x4_only) bias /= 2;
    const int low = std::max(mid - step, 0), high = std::min(mid + step, max_level);
    if (dir != 1 && low != mid && e(low) < best_err + bias) {
      best_err = std::min(best_err, err[low]);
      best = low;
    }
    if (dir != -1 && high != mid && e(high) < best_err - bias) {
      best_err = err[high];
      best = high;
    }
    if (best == mid) {
      step /= 2;
      dir = 0;
    } else {
      dir = best < mid ? -1 : 1;
      mid = best;
    }
  }
  return {best, trials};
}

TEST(DeblockSearch, WalksTheErrorCurveAsDescribed) {
  // A textured source and a reconstruction off by a constant per 8x8
  // transform block: the error falls with the level, in plateaus between
  // steps at 16, 32 and 48 (the high-variance threshold), so ties and the
  // bias decide the moves (a start at 56 moves down to 42 only with the
  // full bias of a 4x4-only frame).
  ramp_fixture f(64);
  uint32_t seed = 12345;
  auto next = [&](int range) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % uint32_t(2 * range + 1)) - range;
  };
  std::vector<int> texture(size_t(ramp_fixture::W) * 64), offset(size_t(ramp_fixture::W / 8) * 8);
  for (int& t : texture) t = next(4);
  for (int& o : offset) o = next(12);
  f.source.fill(0, [&](int x, int y) { return 120 + texture[size_t(y) * ramp_fixture::W + x]; });
  f.recon.fill(0, [&](int x, int y) {
    return 120 + texture[size_t(y) * ramp_fixture::W + x] + offset[size_t(y / 8) * (ramp_fixture::W / 8) + x / 8];
  });
  f.recon.tile({shape_8x8, tsize_8x8});
  const std::vector<int> unfiltered = f.recon.plane_copy(0);
  const int w = f.recon.plane_w(0);
  int64_t err[DEBLOCK_LEVELS];
  for (int l = 0; l < DEBLOCK_LEVELS; ++l) {
    deblock_frame(&f.recon.pic.fb, *f.recon.cm, l, true, false);
    err[l] = luma_error(f.recon, f.source);
    f.recon.fill(0, [&](int x, int y) { return unfiltered[size_t(y) * w + x]; });
  }
  struct wcase {
    int previous;
    bool tx_4x4_only, second_pass;
    int rating;
  };
  const wcase cases[] = {
      {0, false, false, 0},   {0, true, false, 0},   {7, false, false, 0},  {15, false, false, 0},
      {16, false, false, 0},  {33, false, false, 0}, {63, false, false, 0}, {63, true, false, 0},
      {90, false, false, 0},  {-3, false, false, 0}, {40, false, true, 5},  {40, false, true, 19},
      {60, false, true, 12},  {60, false, true, 25}, {56, false, false, 0}, {56, true, false, 0},
  };
  int distinct = 0, previous_found = -1;
  for (const wcase& c : cases) {
    deblock_search_params p;
    p.previous_level = c.previous;
    p.tx_4x4_only = c.tx_4x4_only;
    p.second_pass = c.second_pass;
    p.section_intra_rating = c.rating;
    const int max_level = c.second_pass && c.rating > 8 ? 47 : DEBLOCK_MAX_LEVEL;
    const described_walk want = walk(err, max_level, p);
    f.recon.cm->hdr.tx_mode = c.tx_4x4_only ? policy_4x4 : policy_select;
    const deblock_choice got = f.pick(p);
    EXPECT_EQ(got.level, want.level) << "previous " << c.previous << ", 4x4 only " << c.tx_4x4_only << ", rating "
                                     << c.rating;
    EXPECT_EQ(got.trials, want.trials) << "previous " << c.previous << ": each level is filtered once";
    distinct += got.level != previous_found;
    previous_found = got.level;
  }
  EXPECT_GT(distinct, 2) << "the cases should reach different levels";
}

}  // namespace
}  // namespace zeb
