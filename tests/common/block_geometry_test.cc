/*
 * Checks block shape tables, split and reference-pair lookups, frame sizes in 4-sample cells, and
 * the integer rate-distortion cost formulas. Expected values are either written out by hand or
 * recomputed from a definition such as -log2(p / 256). The tests are independent of one another,
 * but the split context test carries its above and left arrays from step to step, so its order
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/block_geometry.h"
#include "common/rd_cost.h"

namespace zeb {
namespace {

TEST(BlockGeometry, TablesAgreeWithEachOther) {
  for (int s = 0; s < SHAPE_COUNT; ++s) {
    const int w = shape_width[s], h = shape_height[s];
    // A cell is 4 samples, and shapes such as 4x2 and 2x4 have a side of 2, so the quotient 0 is
    // raised to one cell.
    EXPECT_EQ(shape_width_cells[s], std::max(1, w / 4)) << s;
    EXPECT_EQ(shape_height_cells[s], std::max(1, h / 4)) << s;
    EXPECT_EQ(1 << shape_width_log2[s], std::max(1, w / 4)) << s;
    EXPECT_EQ(1 << shape_height_log2[s], std::max(1, h / 4)) << s;
    EXPECT_EQ(1 << shape_samples_log2[s], w * h) << s;
  }
}

TEST(BlockGeometry, SubsizeOf) {
  struct row {
    block_shape shape;
    split_kind split;
    block_shape want;
  } rows[] = {
      {shape_64x64, split_none, shape_64x64},   {shape_16x32, split_none, shape_16x32},
      {shape_64x64, split_horizontal, shape_64x32}, {shape_64x64, split_vertical, shape_32x64},
      {shape_64x64, split_quad, shape_32x32},   {shape_8x8, split_quad, shape_4x4},
      {shape_8x8, split_vertical, shape_4x8},   {shape_4x4, split_horizontal, shape_4x2},
      {shape_4x4, split_vertical, shape_2x4},   {shape_4x4, split_quad, shape_invalid},
      {shape_16x32, split_quad, shape_invalid}, {shape_32x16, split_horizontal, shape_invalid},
      {shape_4x16, split_vertical, shape_invalid},
  };
  for (const row& r : rows) EXPECT_EQ(subsize_of(r.shape, r.split), r.want) << int(r.shape) << "/" << int(r.split);
}

TEST(BlockGeometry, SplitContexts) {
  uint8_t above[64], left[16];
  // Neighbours coded as whole 64x64 blocks.
  std::memset(above, 0, sizeof above);
  std::memset(left, 0, sizeof left);
  // Positions are row then column, in cells. Above is indexed by the column, left by the row
  // modulo 16.
  mark_split_context(above, left, 0, 0, shape_64x64, shape_64x64);
  // The context is 4 * level + two neighbour bits, with level 0 for 8x8 up to 3 for 64x64. Unsplit
  // neighbours leave both bits clear: 4 * 3 + 0 = 12.
  EXPECT_EQ(split_context_of(above, left, 16, 16, shape_64x64), 12);
  // Neighbours split down to 4x4: an 8x8 block sees context 3.
  mark_split_context(above, left, 0, 0, shape_4x4, shape_8x8);
  EXPECT_EQ(split_context_of(above, left, 16, 0, shape_8x8), 3);
  // A 64x64 after neighbours split into 32x32 quarters: both bits set.
  mark_split_context(above, left, 0, 0, shape_32x32, shape_64x64);
  EXPECT_EQ(split_context_of(above, left, 0, 0, shape_64x64), 15);
  // The same marks read one level down: neighbours 32 wide are not smaller than 32x32, so only the
  // level remains, 4 * 2 = 8.
  EXPECT_EQ(split_context_of(above, left, 0, 0, shape_32x32), 8);
  // Marking covers exactly the block's width in cells.
  std::memset(above, 0, sizeof above);
  // The marked span comes from the 16x16 parent, cells 4 to 7, while the value 14 comes from the
  // 8-sample width of the sub-block.
  mark_split_context(above, left, 0, 4, shape_8x4, shape_16x16);
  EXPECT_EQ(above[3], 0);
  EXPECT_EQ(above[4], 14);
  EXPECT_EQ(above[7], 14);
  EXPECT_EQ(above[8], 0);
  // Left context is indexed modulo the superblock.
  mark_split_context(above, left, 21, 0, shape_16x8, shape_16x16);
  EXPECT_EQ(left[5], 14);
  // Row 37 wraps to left[5], and above[4] still holds 14 from the earlier mark at column 4, so
  // both bits are set.
  EXPECT_EQ(split_context_of(above, left, 37, 4, shape_16x16), 4 + 2 * 1 + 1);
}

TEST(BlockGeometry, RefPairIndex) {
  EXPECT_EQ(ref_pair_index(ref_golden, ref_bwd), 11);
  EXPECT_EQ(ref_pair_index(ref_last, ref_alt), 16);
  EXPECT_EQ(ref_pair_index(ref_golden, ref_alt), 19);
  EXPECT_EQ(ref_pair_index(ref_last, ref_bwd), 8);
  EXPECT_EQ(ref_pair_index(ref_last, ref_last2), 20);
  EXPECT_EQ(ref_pair_index(ref_last, ref_last3), 21);
  EXPECT_EQ(ref_pair_index(ref_last, ref_golden), 22);
  EXPECT_EQ(ref_pair_index(ref_bwd, ref_alt), 23);
  for (int r = ref_intra; r <= ref_alt; ++r) {
    EXPECT_EQ(ref_pair_index(r, ref_none), r);
    EXPECT_EQ(ref_pair_index(r, ref_intra), r);  // inter-intra counts as single
  }
  // A pair of forward references outside the listed ones has no index.
  EXPECT_EQ(ref_pair_index(ref_last2, ref_last3), -1);
}

TEST(BlockGeometry, CompoundComponents) {
  EXPECT_EQ(compound_component(comp_nearest_new, 0), inter_nearest);
  EXPECT_EQ(compound_component(comp_nearest_new, 1), inter_new);
  EXPECT_EQ(compound_component(comp_new_near, 0), inter_new);
  EXPECT_EQ(compound_component(comp_new_near, 1), inter_near);
  EXPECT_EQ(compound_component(comp_global_global, 1), inter_global);
  // A single mode has no components, so MODE_COUNT serves as the "none" result.
  EXPECT_EQ(compound_component(inter_new, 0), MODE_COUNT);
  EXPECT_EQ(compound_component(intra_dc, 1), MODE_COUNT);
}

// Sizes are rounded up to a multiple of 8 samples before being counted in cells, so counts come
// out even: 65 becomes 72, which is 18 cells, not 17.
TEST(BlockGeometry, FrameGeometry) {
  EXPECT_EQ(cell_cols_of(100), 26);   // (107 >> 2) = 26
  EXPECT_EQ(cell_cols_of(161), 42);   // 168 >> 2 = 42
  EXPECT_EQ(cell_rows_of(97), 26);    // 104 >> 2 = 26
  EXPECT_EQ(cell_cols_of(64), 16);
  EXPECT_EQ(cell_cols_of(65), 18);
  EXPECT_EQ(grid_stride_of(16), 32);
  EXPECT_EQ(macroblock_count(cell_cols_of(352), cell_rows_of(288)), 22 * 18);
}

TEST(RdCost, ProbabilityCostTable) {
  const int quoted[][2] = {{0, 4096}, {1, 4096}, {2, 3584}, {3, 3284}, {4, 3072},
                           {5, 2907}, {128, 512}, {254, 6}, {255, 3}};
  for (const auto& q : quoted) EXPECT_EQ(prob_cost[q[0]], q[1]) << q[0];
  // Starts at 1 because log2(0) has no value; entry 0 simply repeats entry 1. One bit costs 512,
  // as p = 128 shows.
  for (int p = 1; p < 256; ++p)
    EXPECT_EQ(prob_cost[p], (int)std::lround(-std::log2(p / 256.0) * 512)) << p;
  EXPECT_EQ(bit_cost(200, 0), prob_cost[200]);
  // The cost of a 1 uses the complementary probability, 256 - 200 = 56.
  EXPECT_EQ(bit_cost(200, 1), prob_cost[56]);
}

TEST(RdCost, Total) {
  // Distortion is weighted by 128 and does not depend on the multiplier.
  EXPECT_EQ(rd_total(0, 10, 100), 1280);
  EXPECT_EQ(rd_total(512, 0, 256), 256);          // (512*256 + 256) >> 9
  EXPECT_EQ(rd_total(1, 0, 255), 0);              // rounds down below half
  // The product is about 4.3e12, so it must be formed in 64 bits.
  EXPECT_EQ(rd_total(INT32_MAX / 2, 0, 4000), ((int64_t)(INT32_MAX / 2) * 4000 + 256) >> 9);
}

}  // namespace
}  // namespace zeb
