/*
 * Holds the intra prediction code to values worked out by hand, to geometric rules, and to
 * agreement between sample widths. The kernel tests call through the shared intra_dsp table,
 * reading edge arrays that are addressed from index -1 and writing into a guarded canvas. The edge
 * tests cover the rules for smoothing or doubling an edge before a directional kernel reads it.
 * The build tests go through build_intra_predictors, which takes its edges from the plane around a
 * block, and check padding, fallback values, plain copies and equal results from 8-bit and 16-bit
 * storage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/block_geometry.h"
#include "common/intra/intra_block.h"
#include "common/intra/intra_edge.h"
#include "common/intra/intra_pred.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Edge arrays the kernels read: index -1 is the above-left sample.
template <class T>
struct edges {
  // Zero initialisation lets a test set just the samples it cares about; the rest read as 0.
  T above_buf[INTRA_EDGE_LEN] = {}, left_buf[INTRA_EDGE_LEN] = {};
  T* above = above_buf + INTRA_EDGE_MARGIN;
  T* left = left_buf + INTRA_EDGE_MARGIN;
  edges() = default;
  // The pointers must stay aimed at this object's own arrays. Their initialisers run here and the
  // assignment copies only the samples. A default copy would leave above and left pointing into
  // the source, and doubling one copy in place would then change the other.
  edges(const edges& o) { *this = o; }
  edges& operator=(const edges& o) {
    std::memcpy(above_buf, o.above_buf, sizeof above_buf);
    std::memcpy(left_buf, o.left_buf, sizeof left_buf);
    return *this;
  }
};

// A w x h destination inside a guard frame, to see that a kernel writes
// exactly its block.
template <class T>
struct canvas {
  static constexpr int stride = 48, guard = 7;
  std::vector<T> buf = std::vector<T>(stride * 40, guard);
  // Block sample (0, 0) is buffer index 2 * 48 + 4 = 100, which leaves two guard rows above and
  // four guard columns to the left.
  T* at(int r, int c) { return &buf[(r + 2) * stride + c + 4]; }
  bool guards_intact(int w, int h) {
    // The loops cover the entire buffer, from at(-2, -4), index 0, to at(37, 43), index 1919, and
    // skip the samples inside the block.
    for (int r = -2; r < 38; ++r)
      for (int c = -4; c < stride - 4; ++c)
        if ((r < 0 || r >= h || c < 0 || c >= w) && *at(r, c) != guard) return false;
    return true;
  }
};

TEST(IntraKernels, EveryKernelWritesExactlyItsBlock) {
  kernel_tables_init();
  test::rng rng(3);
  for (int k = 0; k < IPRED_KINDS; ++k)
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      edges<uint8_t> e;
      for (int i = -1; i < 64; ++i) e.above[i] = rng.range(0, 255), e.left[i] = rng.range(0, 255);
      canvas<uint8_t> cv;
      intra_dsp.pred[k][s](cv.at(0, 0), cv.stride, e.above, e.left);
      EXPECT_TRUE(cv.guards_intact(tsize_width[s], tsize_height[s])) << "kind " << k << " size " << s;
      canvas<uint16_t> cv16;
      edges<uint16_t> e16;
      // Scaling by 4 spreads the 8-bit values over the 10-bit range: 255 becomes 1020, still below
      // 1023.
      for (int i = -1; i < 64; ++i) e16.above[i] = e.above[i] * 4, e16.left[i] = e.left[i] * 4;
      intra_dsp.pred_hbd[k][s](cv16.at(0, 0), cv16.stride, e16.above, e16.left, 10);
      EXPECT_TRUE(cv16.guards_intact(tsize_width[s], tsize_height[s])) << "kind " << k << " size " << s;
    }
}

TEST(IntraKernels, DcFamilyAveragesWithRounding) {
  // The last sample of an edge can differ from the others, so that leaving it out shifts the
  // average. In the first row the sum is 3 + 9 + 20 = 32, and (32 + 4) / 8 truncates to 4. Rows
  // that average one edge put much larger values in the other, which would spoil the result if it
  // were read.
  struct row {
    const char* what;
    int kind;
    transform_size size;
    int above, above_last;  // above[0..w-2] = above, above[w-1] = above_last
    int left, left_last;
    int want;
  } rows[] = {
      // (3 * 1 + 9 + 4 * 5 + 4) / 8
      {"4x4 both", ipred_dc, tsize_4x4, 1, 9, 5, 5, 4},
      // 8x4 divides by 12: (80 + 46 + 6) / 12 = 11 (plain 126/12 would be 10)
      {"8x4 both", ipred_dc, tsize_8x4, 10, 10, 10, 16, 11},
      // 16x4: (16*20 + 3*40 + 41 + 10) / 20 = 491 / 20 = 24
      {"16x4 both", ipred_dc, tsize_16x4, 20, 20, 40, 41, 24},
      // 32x8 divides by 40: (32*3 + 8*200 + 20) / 40 = 1716 / 40 = 42
      {"32x8 both", ipred_dc, tsize_32x8, 3, 3, 200, 200, 42},
      {"8x8 above only", ipred_dc_top, tsize_8x8, 4, 8, 200, 200, 5},   // (28+8+4)/8
      {"4x16 left only", ipred_dc_left, tsize_4x16, 250, 250, 2, 10, 3},  // (30+10+8)/16
      {"16x16 neither", ipred_dc_128, tsize_16x16, 0, 0, 0, 0, 128},
  };
  for (const row& r : rows) {
    const int w = tsize_width[r.size], h = tsize_height[r.size];
    edges<uint8_t> e;
    edges<uint16_t> e16;
    for (int i = 0; i < w; ++i) e.above[i] = e16.above[i] = i == w - 1 ? r.above_last : r.above;
    for (int i = 0; i < h; ++i) e.left[i] = e16.left[i] = i == h - 1 ? r.left_last : r.left;
    canvas<uint8_t> cv;
    canvas<uint16_t> cv16;
    intra_dsp.pred[r.kind][r.size](cv.at(0, 0), cv.stride, e.above, e.left);
    // Bit depth 8 in 16-bit storage has to give the same numbers, so one want serves both kernels.
    intra_dsp.pred_hbd[r.kind][r.size](cv16.at(0, 0), cv16.stride, e16.above, e16.left, 8);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(*cv.at(y, x), r.want) << r.what << " at " << y << "," << x;
        ASSERT_EQ(*cv16.at(y, x), r.want) << r.what << " (16-bit) at " << y << "," << x;
      }
  }
  canvas<uint16_t> cv10, cv12;
  edges<uint16_t> e16;
  // With no edge to average, the block takes half the sample range, 1 << (bd - 1). The edges are
  // all zero here, so a kernel that averaged them would give 0 instead.
  intra_dsp.pred_hbd[ipred_dc_128][tsize_8x8](cv10.at(0, 0), cv10.stride, e16.above, e16.left, 10);
  intra_dsp.pred_hbd[ipred_dc_128][tsize_8x8](cv12.at(0, 0), cv12.stride, e16.above, e16.left, 12);
  EXPECT_EQ(*cv10.at(7, 7), 512);
  EXPECT_EQ(*cv12.at(3, 5), 2048);
}

TEST(IntraKernels, VerticalAndHorizontalCopy) {
  test::rng rng(5);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const int w = tsize_width[s], h = tsize_height[s];
    edges<uint8_t> e;
    // Unrelated values on the two edges make it show when a kernel reads the wrong edge or a
    // neighbouring index.
    for (int i = -1; i < 64; ++i) e.above[i] = rng.range(0, 255), e.left[i] = rng.range(0, 255);
    canvas<uint8_t> v, hz;
    intra_dsp.pred[ipred_v][s](v.at(0, 0), v.stride, e.above, e.left);
    intra_dsp.pred[ipred_h][s](hz.at(0, 0), hz.stride, e.above, e.left);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(*v.at(y, x), e.above[x]) << "size " << s;
        ASSERT_EQ(*hz.at(y, x), e.left[y]) << "size " << s;
      }
  }
}

TEST(IntraKernels, SmoothWeights) {
  // Flat edges stay flat for every size and smooth kind.
  for (int k : {ipred_smooth, ipred_smooth_v, ipred_smooth_h})
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      edges<uint8_t> e;
      // The two weights of a direction add up to 256, so a flat 100 gives (100 * 256 + 128) >> 8 =
      // 100. The two-way kind sums both directions, 100 * 512 + 256, and shifts by 9 with the same
      // outcome.
      for (int i = -1; i < 64; ++i) e.above[i] = e.left[i] = 100;
      canvas<uint8_t> cv;
      intra_dsp.pred[k][s](cv.at(0, 0), cv.stride, e.above, e.left);
      for (int y = 0; y < tsize_height[s]; ++y)
        for (int x = 0; x < tsize_width[s]; ++x)
          ASSERT_EQ(*cv.at(y, x), 100) << "kind " << k << " size " << s;
    }
  // Smooth-V 4x4 from an above row of 200 towards a bottom-left of 0:
  // (w * 200 + 128) >> 8 with the 4-sample weights 255, 149, 85, 64.
  {
    edges<uint8_t> e;
    // left[3] is the bottom-left sample that the columns fade towards. Row 1, for example, is (149
    // * 200 + 128) >> 8 = 29928 >> 8 = 116.
    for (int i = 0; i < 4; ++i) e.above[i] = 200, e.left[i] = 0;
    canvas<uint8_t> cv;
    intra_dsp.pred[ipred_smooth_v][tsize_4x4](cv.at(0, 0), cv.stride, e.above, e.left);
    const int want[4] = {199, 116, 66, 50};
    for (int y = 0; y < 4; ++y) EXPECT_EQ(*cv.at(y, 2), want[y]) << y;
  }
  // Smooth-H 16x4 uses the 16-sample weights across: last column weight 16,
  // (16 * 80 + 240 * 240 + 128) >> 8 = 230; first column (255 * 80 + 240 + 128) >> 8 = 81.
  {
    edges<uint8_t> e;
    // above[15] is the top-right sample that each row fades towards; the zeros before it would
    // pull the result down if another above sample were taken.
    for (int i = 0; i < 16; ++i) e.above[i] = i == 15 ? 240 : 0;
    for (int i = 0; i < 4; ++i) e.left[i] = 80;
    canvas<uint8_t> cv;
    intra_dsp.pred[ipred_smooth_h][tsize_16x4](cv.at(0, 0), cv.stride, e.above, e.left);
    EXPECT_EQ(*cv.at(1, 15), 230);
    EXPECT_EQ(*cv.at(3, 0), 81);
  }
  // Smooth 32x32 with above[31] = top-right = 50 and left[31] = bottom-left = 100,
  // at (31, 31) with both weights 8: (400 + 24800 + 800 + 12400 + 256) >> 9 = 75.
  {
    edges<uint8_t> e;
    // At (31, 31) each of the two nonzero samples counts twice: above[31] as the sample overhead
    // and as top-right, left[31] as the sample to the left and as bottom-left. The sum is 38656,
    // and 38656 >> 9 = 75.
    for (int i = 0; i < 32; ++i) e.above[i] = i == 31 ? 50 : 0, e.left[i] = i == 31 ? 100 : 0;
    canvas<uint8_t> cv;
    intra_dsp.pred[ipred_smooth][tsize_32x32](cv.at(0, 0), cv.stride, e.above, e.left);
    EXPECT_EQ(*cv.at(31, 31), 75);
    // (255*0 + 1*100 + 255*0 + 1*50 + 256) >> 9 = 0 at the top-left corner.
    EXPECT_EQ(*cv.at(0, 0), 0);
  }
}

// The predictor forms above + left - corner and takes the neighbour closest to that value. In the
// first tie row this is 25 + 10 - 20 = 15: left and corner are both 5 away and above is 10 away,
// and left wins. In the second, 20 + 5 - 10 = 15, and above beats the corner in the same way.
TEST(IntraKernels, PaethPicksNearestOfLeftAboveCorner) {
  struct row {
    const char* what;
    int above, left, corner, want;
  } rows[] = {
      {"left exact", 10, 20, 10, 20},
      {"above exact", 20, 10, 10, 20},
      {"corner nearest", 10, 30, 20, 20},
      {"left ties corner, above further", 25, 10, 20, 10},
      {"above ties corner, left further", 20, 5, 10, 20},
  };
  for (const row& r : rows) {
    edges<uint8_t> e;
    // The corner belongs to both edges, so both arrays hold it and a kernel may read it through
    // either pointer.
    e.above[-1] = e.left[-1] = static_cast<uint8_t>(r.corner);
    for (int i = 0; i < 4; ++i) e.above[i] = r.above, e.left[i] = r.left;
    canvas<uint8_t> cv;
    intra_dsp.pred[ipred_paeth][tsize_4x4](cv.at(0, 0), cv.stride, e.above, e.left);
    EXPECT_EQ(*cv.at(2, 1), r.want) << r.what;
  }
}

TEST(IntraDirectional, DiagonalsAreGeometric) {
  for (transform_size s : {tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32}) {
    const int n = tsize_width[s];
    edges<uint8_t> e;
    // The farthest 45 degree ray reads index 2n - 1, hence 2n samples per edge. Above holds 0 to
    // 64 at most, while left starts at 101 from index 0 on, so a predicted value tells which edge
    // it came from.
    for (int i = -1; i < 2 * n; ++i) e.above[i] = static_cast<uint8_t>(i + 1), e.left[i] = static_cast<uint8_t>(100 + i + 1);
    e.left[-1] = e.above[-1];
    canvas<uint8_t> d45, d135, d225;
    intra_dsp.dr(d45.at(0, 0), d45.stride, s, e.above, e.left, 0, 0, 45);
    intra_dsp.dr(d135.at(0, 0), d135.stride, s, e.above, e.left, 0, 0, 135);
    intra_dsp.dr(d225.at(0, 0), d225.stride, s, e.above, e.left, 0, 0, 225);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        ASSERT_EQ(*d45.at(r, c), e.above[r + c + 1]) << n << " at " << r << "," << c;
        // On the main diagonal the ray meets the corner, above[-1]. Below it the ray ends on the
        // left edge: sample (2, 0) takes left[1].
        ASSERT_EQ(*d135.at(r, c), c >= r ? e.above[c - r - 1] : e.left[r - c - 1]) << n << " at " << r << "," << c;
        ASSERT_EQ(*d225.at(r, c), e.left[r + c + 1]) << n << " at " << r << "," << c;
      }
    EXPECT_TRUE(d45.guards_intact(n, n));
  }
}

TEST(IntraDirectional, DoubledEdgeKeepsTheDiagonals) {
  // On a doubled edge the original samples sit at even positions, so the
  // 45 and 135 degree rays still land on them.
  edges<uint8_t> e;
  for (int i = -1; i < 8; ++i) e.above[i] = static_cast<uint8_t>(20 * (i + 1) + 3), e.left[i] = static_cast<uint8_t>(200 - 20 * i);
  e.left[-1] = e.above[-1];
  // Doubling overwrites the edge in place, so the original samples are kept here as the reference.
  const edges<uint8_t> orig = e;
  // All 8 samples are needed: the ray from (3, 3) lands on original sample 7, which sits at
  // position 14 after doubling.
  intra_dsp.upsample_edge(e.above, 8);
  canvas<uint8_t> d45;
  intra_dsp.dr(d45.at(0, 0), d45.stride, tsize_4x4, e.above, e.left, 1, 0, 45);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(*d45.at(r, c), orig.above[r + c + 1]) << r << "," << c;

  // Starts again from the original because e.above is already doubled. Four samples per edge are
  // enough at 135 degrees, where the rays of a 4x4 reach no further than index 2.
  edges<uint8_t> z2 = orig;
  intra_dsp.upsample_edge(z2.above, 4);
  intra_dsp.upsample_edge(z2.left, 4);
  canvas<uint8_t> d135;
  intra_dsp.dr(d135.at(0, 0), d135.stride, tsize_4x4, z2.above, z2.left, 1, 1, 135);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(*d135.at(r, c), c >= r ? orig.above[c - r - 1] : orig.left[r - c - 1]) << r << "," << c;
}

TEST(IntraDirectional, FractionsAndTheEndOfTheEdge) {
  edges<uint8_t> e;
  for (int i = 0; i < 8; ++i) e.above[i] = static_cast<uint8_t>(i == 1 ? 200 : 30 * i);
  for (int i = 8; i < 40; ++i) e.above[i] = 255;  // never read: past the last edge sample
  // 87 degrees: dx = 13, row 0 blends above[0] and above[1] by 13/256.
  canvas<uint8_t> a;
  intra_dsp.dr(a.at(0, 0), a.stride, tsize_4x4, e.above, e.left, 0, 0, 87);
  // This is 2728 >> 8 = 10; with the two weights swapped it would be 190.
  EXPECT_EQ(*a.at(0, 0), (0 * 243 + 200 * 13 + 128) >> 8);
  // 36 degrees: dx = 352; row 3 has x = 1408, base 5 and f = 128, so column 1
  // blends above[6] and above[7] and columns 2 and 3 (base 7, 8) take above[7].
  canvas<uint8_t> b;
  // Positions move by dx per row in units of 1/256 sample, and row 0 is already one step out, so
  // row 3 is at 4 * 352 = 1408 = 5 * 256 + 128. Column 1 then gives 391 / 2 = 195.
  intra_dsp.dr(b.at(0, 0), b.stride, tsize_4x4, e.above, e.left, 0, 0, 36);
  EXPECT_EQ(*b.at(3, 1), (180 + 210 + 1) / 2);
  EXPECT_EQ(*b.at(3, 2), 210);
  EXPECT_EQ(*b.at(3, 3), 210);
}

// The rows sit on both sides of the thresholds: for d = 8 a delta of 7 gives strength 0, 8 and 31
// give 1, and 32 gives 3. The sign of delta plays no part, as 55 and -55 show, and a delta of 90
// means the edge is left alone. Wherever doubled is true the strength is 0, so in these rows an
// edge is smoothed or doubled, not both.
TEST(IntraEdge, FilterStrengthAndUpsamplingRules) {
  struct row {
    int d, delta, strength;
    bool doubled;
  } rows[] = {
      {4, 1, 0, true},    {4, 55, 0, true},  {4, -55, 0, true}, {4, 56, 1, false},
      {4, 89, 1, false},  {4, 90, 0, false}, {4, 0, 0, false},  {8, 7, 0, false},
      {8, 8, 1, false},   {8, 31, 1, false}, {8, 32, 3, false}, {8, -45, 3, false},
      {8, 90, 0, false},  {16, 3, 0, false}, {16, 4, 1, false}, {16, 15, 1, false},
      {16, -16, 3, false}, {16, 90, 0, false}, {32, 0, 2, false}, {32, 15, 2, false},
      {32, 16, 3, false}, {32, -89, 3, false}, {32, 90, 0, false}, {64, 40, 0, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(intra_edge_strength(r.d, r.delta), r.strength) << r.d << " " << r.delta;
    EXPECT_EQ(intra_edge_upsampled(r.d, r.delta), r.doubled) << r.d << " " << r.delta;
  }
}

TEST(IntraEdge, FilterUsesUnfilteredSamplesAndKeepsTheEnds) {
  // The expected values follow from weights in sixteenths: 4, 8, 4 for strength 1, then 5, 6, 5
  // for strength 2 and 2, 4, 4, 4, 2 for strength 3. With {32, 0, 0, 0, 0} at strength 3, index 1
  // takes the first sample with weight 4 and again with weight 2 for the clamped index -1, so 6 *
  // 32 / 16 = 12.
  struct row {
    int strength;
    std::vector<int> in, want;
  } rows[] = {
      {1, {0, 0, 16, 0, 0}, {0, 4, 8, 4, 0}},
      {1, {0, 16, 0, 16, 0}, {0, 8, 8, 8, 0}},  // in place would give 6 in the middle
      {2, {0, 16, 0, 16, 0}, {0, 6, 10, 6, 0}},
      {3, {32, 0, 0, 0, 0}, {32, 12, 4, 0, 0}},  // indexes before the start clamp to it
      {3, {0, 0, 0, 0, 32}, {0, 0, 4, 12, 32}},
      {3, {90, 10}, {90, 10}},  // nothing between the ends
      {0, {0, 16, 0}, {0, 16, 0}},
  };
  for (const row& r : rows) {
    uint8_t e8[8];
    uint16_t e16[8];
    // Where smoothing happens the weighted sums divide by 16 exactly, so no rounding gets in the
    // way and inputs four times as large must come out exactly four times as large.
    for (size_t i = 0; i < r.in.size(); ++i) e8[i] = static_cast<uint8_t>(r.in[i]), e16[i] = static_cast<uint16_t>(r.in[i] * 4);
    intra_dsp.filter_edge(e8, static_cast<int>(r.in.size()), r.strength);
    intra_dsp.filter_edge_hbd(e16, static_cast<int>(r.in.size()), r.strength);
    for (size_t i = 0; i < r.in.size(); ++i) {
      EXPECT_EQ(e8[i], r.want[i]) << "strength " << r.strength << " index " << i;
      EXPECT_EQ(e16[i], r.want[i] * 4) << "16-bit strength " << r.strength << " index " << i;
    }
  }
}

TEST(IntraEdge, UpsampleInterleavesAndClips) {
  // Input p[-1..3]; output from index -2.
  {
    uint8_t buf[16] = {};
    uint8_t* e = buf + 4;
    const int in[5] = {0, 0, 16, 16, 16};
    for (int i = 0; i < 5; ++i) e[i - 1] = static_cast<uint8_t>(in[i]);
    intra_dsp.upsample_edge(e, 4);
    // Original samples land on even indexes, p[-1] at -2. The odd ones between them are (9 *
    // (inner pair) - (outer pair) + 8) >> 4: index 1 is (9 * 16 - 16 + 8) >> 4 = 8, and index 3 is
    // (9 * 32 - 16 + 8) >> 4 = 17.
    const int want[9] = {0, 0, 0, 8, 16, 17, 16, 16, 16};  // (-8 >> 4) clips to 0; 17 overshoots
    for (int i = 0; i < 9; ++i) EXPECT_EQ(e[i - 2], want[i]) << i - 2;
  }
  {
    uint8_t buf[16] = {};
    uint8_t* e = buf + 4;
    const int in[5] = {255, 255, 0, 0, 0};
    for (int i = 0; i < 5; ++i) e[i - 1] = static_cast<uint8_t>(in[i]);
    intra_dsp.upsample_edge(e, 4);
    // There is no sample before p[-1], so p[-1] itself stands in as the outer neighbour and
    // supplies the - 255.
    EXPECT_EQ(e[-1], 255);  // (9 * 510 - 255 - 0 + 8) >> 4 = 271, clipped
    EXPECT_EQ(e[1], (9 * 255 - 255 + 8) >> 4);
    EXPECT_EQ(e[3], 0);     // (0 - 255 - 0 + 8) >> 4 < 0
  }
  {
    uint16_t buf[16] = {};
    uint16_t* e = buf + 4;
    const int in[5] = {1023, 1023, 1023, 0, 0};
    for (int i = 0; i < 5; ++i) e[i - 1] = static_cast<uint16_t>(in[i]);
    // The last argument is the bit depth and sets the upper clip, 1023 for 10 bits.
    intra_dsp.upsample_edge_hbd(e, 4, 10);
    EXPECT_EQ(e[-1], 1023);
    EXPECT_EQ(e[1], 1023);  // (9 * 2046 - 1023 - 0 + 8) >> 4 = 1087, clipped to 10 bits
    EXPECT_EQ(e[2], 1023);
    EXPECT_EQ(e[3], 512);  // (9 * 1023 - 1023 - 0 + 8) >> 4
    EXPECT_EQ(e[4], 0);
  }
}

// A plane of random samples around a block at (16, 16), 8-bit or 16-bit.
struct ref_plane {
  static constexpr int stride = 96;
  std::vector<uint16_t> s = std::vector<uint16_t>(stride * 96);
  std::vector<uint8_t> s8 = std::vector<uint8_t>(stride * 96);
  ref_plane(uint32_t seed, int max) {
    test::rng rng(seed);
    // One draw goes into both planes, so results from the two widths can be compared directly.
    // This holds for max up to 255, since the 8-bit copy is a narrowing cast.
    for (size_t i = 0; i < s.size(); ++i) s8[i] = static_cast<uint8_t>(s[i] = static_cast<uint16_t>(rng.range(0, max)));
  }
  const uint8_t* ref8() const { return &s8[16 * stride + 16]; }
  // The pointer has an 8-bit type although the samples behind it are 16-bit, so it has to be
  // passed together with true as the last argument of build_intra_predictors.
  const uint8_t* ref16() const { return stored16(&s[16 * stride + 16]); }
};

// With no neighbours, above is filled with half the range minus 1 and left with half the range
// plus 1, 127 and 129 at 8 bits. Modes that read one edge return its value. Paeth lands on 127 +
// 129 - 128 = 128, which is the corner.
TEST(IntraBuild, UnavailableEdgesTakeTheBaseValues) {
  struct row {
    int mode, bd, want;
  } rows[] = {
      {intra_dc, 8, 128},    {intra_v, 8, 127},     {intra_h, 8, 129},
      {intra_paeth, 8, 128}, {intra_d45, 8, 127},
      {intra_d203, 8, 129},  {intra_dc, 10, 512},   {intra_v, 10, 511},
      {intra_h, 10, 513},    {intra_paeth, 10, 512}, {intra_d67, 10, 511},
      {intra_dc, 12, 2048},  {intra_v, 12, 2047},   {intra_h, 12, 2049},
  };
  const ref_plane p(9, 255);
  for (const row& r : rows)
    for (transform_size s : {tsize_4x4, tsize_8x8, tsize_32x32, tsize_16x8}) {
      const int angle = is_directional_mode(r.mode) ? mode_angle[r.mode] : 0;
      // The prefill of 1 matches no expected value, so a sample that was never written fails the
      // check.
      std::vector<uint16_t> out(32 * 32, 1);
      if (r.bd == 8) {
        std::vector<uint8_t> o8(32 * 32, 1);
        build_intra_predictors(p.ref8(), p.stride, o8.data(), 32, r.mode, angle, s, {0, 0, 0, 0}, 8, false);
        for (int i = 0; i < 32 * 32; ++i) out[i] = o8[i];
      } else {
        build_intra_predictors(p.ref16(), p.stride, stored16(out.data()), 32, r.mode, angle, s, {0, 0, 0, 0}, r.bd, true);
      }
      for (int y = 0; y < tsize_height[s]; ++y)
        for (int x = 0; x < tsize_width[s]; ++x)
          ASSERT_EQ(out[y * 32 + x], r.want) << "mode " << r.mode << " bd " << r.bd << " size " << int(s);
    }
}

TEST(IntraBuild, MissingEdgeBorrowsTheOtherOne) {
  // Above missing, left present: the above row repeats left[0]; and the
  // mirror case for the left column.
  const ref_plane p(11, 255);
  const uint8_t* ref = p.ref8();
  uint8_t v[8 * 8], h[8 * 8];
  // The first count is for the above row, the second for above-right and the third for the left
  // column, so {0, 0, 8, 0} offers the left edge alone.
  build_intra_predictors(ref, p.stride, v, 8, intra_v, 90, tsize_8x8, {0, 0, 8, 0}, 8, false);
  build_intra_predictors(ref, p.stride, h, 8, intra_h, 180, tsize_8x8, {8, 0, 0, 0}, 8, false);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(v[i], ref[-1]);
    ASSERT_EQ(h[i], ref[-p.stride]);
  }
}

TEST(IntraBuild, AboveRightPaddingAndFrameClipping) {
  // D45 on a 4x4 whose above-right is missing repeats the last above sample.
  std::vector<uint8_t> plane(32 * 32, 99);
  uint8_t* ref = &plane[8 * 32 + 8];
  for (int i = 0; i < 8; ++i) ref[-32 + i] = static_cast<uint8_t>(10 * (i + 1));
  uint8_t out[16], full[16];
  // The padded above edge is 10, 20, 30, 40, 40, 40, 40, 40. Sample (r, c) takes entry r + c + 1,
  // so the first row is 20, 30, 40, 40.
  build_intra_predictors(ref, 32, out, 4, intra_d45, 45, tsize_4x4, {4, 0, 4, 0}, 8, false);
  build_intra_predictors(ref, 32, full, 4, intra_d45, 45, tsize_4x4, {4, 4, 4, 0}, 8, false);
  const int want[16] = {20, 30, 40, 40, 30, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(out[i], want[i]) << i;
    EXPECT_EQ(full[i], 10 * ((i / 4) + (i % 4) + 2)) << i;  // above[r + c + 1]
  }
  // Only 5 of 8 above samples inside the frame: V repeats the fifth.
  uint8_t v[64];
  // The plane does hold 60, 70 and 80 at the next three positions; the count of 5 must keep them
  // out, whatever the above-right count says.
  build_intra_predictors(ref, 32, v, 8, intra_v, 90, tsize_8x8, {5, 8, 8, 8}, 8, false);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(v[7 * 8 + c], c < 5 ? 10 * (c + 1) : 50) << c;
}

TEST(IntraBuild, PlainCopiesAtNinetyAndOneEighty) {
  // At exactly 90 / 180 degrees nothing is smoothed: a rough edge is copied
  // as it is, whichever directional mode asks.
  const ref_plane p(13, 255);
  const uint8_t* ref = p.ref8();
  const intra_edge_counts all{8, 8, 8, 8};
  // The angle decides here, not the mode: intra_d45 at 90 degrees has to copy the above row just
  // as intra_v does.
  const struct {
    int mode, angle;
  } rows[] = {{intra_v, 90}, {intra_h, 180}, {intra_d45, 90}, {intra_d203, 180}};
  for (const auto& row : rows) {
    uint8_t out[64];
    build_intra_predictors(ref, p.stride, out, 8, row.mode, row.angle, tsize_8x8, all, 8, false);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        ASSERT_EQ(out[r * 8 + c], row.angle == 90 ? ref[c - p.stride] : ref[r * p.stride - 1]) << row.mode;
  }
}

TEST(IntraBuild, FourByFourUpsamplesNearVertical) {
  // 87 and 93 degrees on a 4x4 read the doubled above edge (doubled from
  // the above-left sample on). The left column and the corner are flat, so
  // smoothing the left edge changes nothing.
  std::vector<uint8_t> plane(32 * 32, 50);
  test::rng rng(17);
  uint8_t* ref = &plane[8 * 32 + 8];
  // Starting at 0 leaves the above-left sample at 50, equal to the left column.
  for (int i = 0; i < 8; ++i) ref[i - 32] = static_cast<uint8_t>(rng.range(0, 255));
  const intra_edge_counts all{4, 4, 4, 4};
  for (int angle : {87, 93}) {
    uint8_t got[16];
    build_intra_predictors(ref, 32, got, 4, intra_v, angle, tsize_4x4, all, 8, false);
    edges<uint8_t> e;
    // Below 90 degrees the rays run on over the above-right samples, so 4 + 4 are doubled; at 93
    // degrees the four over the block are enough.
    const int n = angle < 90 ? 8 : 4;
    for (int i = -1; i < n; ++i) e.above[i] = ref[i - 32];
    for (int i = -1; i < 8; ++i) e.left[i] = 50;
    const edges<uint8_t> plain = e;
    intra_dsp.upsample_edge(e.above, n);
    uint8_t want[16], flat[16];
    dr_prediction_c(want, 4, tsize_4x4, e.above, e.left, 1, 0, angle);
    // Predicting from the undoubled edge as well proves that the two ways differ on these samples.
    // Without the second memcmp the test could pass even if the edge were never doubled.
    dr_prediction_c(flat, 4, tsize_4x4, plain.above, plain.left, 0, 0, angle);
    EXPECT_EQ(0, std::memcmp(got, want, 16)) << angle;
    EXPECT_NE(0, std::memcmp(got, flat, 16)) << angle;
  }
}

TEST(IntraBuild, EightAndSixteenBitAgreeOnEightBitValues) {
  const ref_plane p(21, 255);
  // In order: everything present, no extensions beyond the corners, left side only, above side
  // only, counts that end partway along an edge, and nothing at all. A count may exceed the block,
  // such as 32 for a 4x4.
  const intra_edge_counts patterns[] = {{32, 32, 32, 32}, {32, 0, 32, 0}, {0, 0, 32, 32},
                                        {32, 32, 0, 0},   {5, 0, 3, 0},   {0, 0, 0, 0}};
  for (int mode = 0; mode < INTRA_MODES; ++mode)
    for (int delta = -3; delta <= 3; ++delta) {
      if (!is_directional_mode(mode) && delta) continue;
      // One delta step is 3 degrees, so each directional mode is tried from 9 degrees below its
      // base angle to 9 above.
      const int angle = is_directional_mode(mode) ? mode_angle[mode] + 3 * delta : 0;
      for (int s = 0; s < TSIZE_COUNT; ++s)
        for (const intra_edge_counts& n : patterns) {
          uint8_t o8[32 * 32];
          uint16_t o16[32 * 32];
          build_intra_predictors(p.ref8(), p.stride, o8, 32, mode, angle, transform_size(s), n, 8, false);
          // The bit depth stays 8 and only the storage widens, which is why the outputs must match
          // without scaling.
          build_intra_predictors(p.ref16(), p.stride, stored16(o16), 32, mode, angle, transform_size(s), n, 8, true);
          for (int y = 0; y < tsize_height[s]; ++y)
            for (int x = 0; x < tsize_width[s]; ++x)
              ASSERT_EQ(o8[y * 32 + x], o16[y * 32 + x])
                  << "mode " << mode << " angle " << angle << " size " << s << " at " << y << "," << x;
        }
    }
}

}  // namespace
}  // namespace zeb
