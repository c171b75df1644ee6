// The luma transform tree of inter blocks: what a split becomes, and the
// final transforms in coding order (depth first, raster order inside each
// node), clipped to the visible part of the frame.
#include <gtest/gtest.h>

#include <vector>

#include "common/inter/inter_block.h"

namespace zeb {
namespace {

TEST(TransformTree, SplitSizes) {
  const struct {
    transform_size from, to;
  } cases[] = {{tsize_32x32, tsize_16x16}, {tsize_8x8, tsize_4x4},   {tsize_32x16, tsize_16x16},
               {tsize_8x16, tsize_8x8},    {tsize_4x8, tsize_4x4},   {tsize_16x32, tsize_16x16},
               {tsize_4x4, tsize_invalid}};
  for (const auto& c : cases) EXPECT_EQ(tx_split_size(c.from), c.to) << int(c.from);
}

struct final_tx {
  int row, col;
  transform_size size;
  int visible_cols, visible_rows;
};

std::vector<final_tx> finals(const block_info& bi, int units_wide, int units_high) {
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  const int n = tx_tree_blocks(bi, units_wide, units_high, pos);
  std::vector<final_tx> out;
  for (int i = 0; i < n; ++i)
    out.push_back({pos[i].row, pos[i].col, pos[i].size, pos[i].visible_cols, pos[i].visible_rows});
  return out;
}

void expect_finals(const std::vector<final_tx>& got, const std::vector<final_tx>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].row, want[i].row);
    EXPECT_EQ(got[i].col, want[i].col);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].visible_cols, want[i].visible_cols);
    EXPECT_EQ(got[i].visible_rows, want[i].visible_rows);
  }
}

TEST(TransformTree, FinalTransformsInCodingOrder) {
  // A 32x16 block: its 32x16 transform split in two 16x16, the left one
  // again into four 8x8.
  block_info bi{};
  bi.shape = shape_32x16;
  set_uniform_inter_tx_sizes(&bi, tsize_16x16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) bi.inter_tx_sizes[r][c] = tsize_8x8;
  expect_finals(finals(bi, 8, 4), {{0, 0, tsize_8x8, 2, 2},
                                   {0, 2, tsize_8x8, 2, 2},
                                   {2, 0, tsize_8x8, 2, 2},
                                   {2, 2, tsize_8x8, 2, 2},
                                   {0, 4, tsize_16x16, 4, 4}});
  // The frame ends three cells in and one row down: transforms starting
  // beyond it are not coded, the others are clipped.
  expect_finals(finals(bi, 3, 1), {{0, 0, tsize_8x8, 2, 1}, {0, 2, tsize_8x8, 1, 1}});

  // A 64x64 block is four 32x32 trees; two levels at most (8x8 is final
  // even where the record says 4x4).
  block_info big{};
  big.shape = shape_64x64;
  set_uniform_inter_tx_sizes(&big, tsize_32x32);
  for (int r = 8; r < 16; ++r)
    for (int c = 0; c < 8; ++c) big.inter_tx_sizes[r][c] = tsize_4x4;
  const auto got = finals(big, 16, 16);
  ASSERT_EQ(got.size(), 3u + 16u);
  EXPECT_EQ(got[0].size, tsize_32x32);
  EXPECT_EQ(got[1].size, tsize_32x32);
  EXPECT_EQ(got[2].row, 8);
  EXPECT_EQ(got[2].size, tsize_8x8);
  EXPECT_EQ(got[3].col, 2);  // raster inside the first 16x16 of the lower-left 32x32
  EXPECT_EQ(got[6].row, 8);
  EXPECT_EQ(got[6].col, 4);  // then the second 16x16
  EXPECT_EQ(got[18].row, 8);
  EXPECT_EQ(got[18].col, 8);
  EXPECT_EQ(got[18].size, tsize_32x32);
}

}  // namespace
}  // namespace zeb
