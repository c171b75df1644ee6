#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zeb
