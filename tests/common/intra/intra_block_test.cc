/*
 * Checks intra prediction in three layers: the order of blocks in a 64x64 superblock, the number
 * of edge samples a transform block may use under that order and the frame and tile limits, and
 * the samples finally predicted. The count tests are pure geometry: a position in 4x4-sample cells
 * becomes an area of a plane, and that area yields four edge counts. The prediction tests fill a
 * plane that has a border, request a prediction and compare samples. Where a request writes into
 * the plane it reads, request order matters, because later blocks take their edges from earlier
 * output.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/block_geometry.h"
#include "common/intra/intra_block.h"
#include "common/intra/intra_pred.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// One plane with a border, 8-bit or 16-bit samples.
struct test_plane {
  // Coordinates from -32 up to w + 31 and h + 31 are valid, so edge samples above and to the left
  // of the frame are set and read like ordinary ones.
  static constexpr int border = 32;
  int w, h, stride;
  bool hbd;
  // Just one of the two vectors gets storage, chosen by hbd; the other stays empty and must not be
  // indexed.
  std::vector<uint8_t> d8;
  std::vector<uint16_t> d16;
  test_plane(int w_, int h_, bool hbd_) : w(w_), h(h_), stride(w_ + 2 * border), hbd(hbd_) {
    const size_t n = static_cast<size_t>(stride) * (h + 2 * border);
    if (hbd) d16.assign(n, 0); else d8.assign(n, 0);
  }
  // The border is added before the cast to size_t, so y = -32 gives row 0 instead of wrapping.
  // With w = 64 the stride is 128 and sample (0, 0) sits at 32 * 128 + 32 = 4128.
  size_t index(int x, int y) const { return static_cast<size_t>(y + border) * stride + x + border; }
  int get(int x, int y) const { return hbd ? d16[index(x, y)] : d8[index(x, y)]; }
  void set(int x, int y, int v) {
    if (hbd) d16[index(x, y)] = static_cast<uint16_t>(v); else d8[index(x, y)] = static_cast<uint8_t>(v);
  }
  // Both depths share the uint8_t* type, with 16-bit storage wrapped by stored16; plane_ref sends
  // hbd along to tell the two apart.
  uint8_t* origin() { return hbd ? stored16(&d16[index(0, 0)]) : &d8[index(0, 0)]; }
  // Offsets count samples at both depths: stride and x are added to the wrapped pointer without
  // doubling.
  uint8_t* at(int x, int y) { return origin() + static_cast<ptrdiff_t>(y) * stride + x; }
  // Fills the border as well, so a prediction that reads where no edge is available picks up noise
  // and not a harmless constant.
  void randomize(uint32_t seed, int max) {
    test::rng rng(seed);
    for (int y = -border; y < h + border; ++y)
      for (int x = -border; x < w + border; ++x) set(x, y, rng.range(0, max));
  }
};

// The last four values are the tile's row range and column range, with exclusive ends. Here the
// tile spans the frame, so both limits coincide.
intra_tile_geometry whole_frame(int cell_rows, int cell_cols) {
  return {cell_rows, cell_cols, 0, cell_rows, 0, cell_cols};
}

intra_plane_ref plane_ref(test_plane& p, int ss_x, int ss_y, int bd) {
  return {p.origin(), p.stride, ss_x, ss_y, bd, p.hbd};
}

TEST(IntraOrder, SuperblockOrderIsRecursiveRaster) {
  // Positions and sizes are in cells relative to the superblock, and the order counts blocks of
  // the given size. For 8x8 at (8, 8), the fourth 32x32 quadrant follows three quadrants of 16
  // blocks each, giving 48. For 8x16 at (4, 2), two 16x16 areas of two blocks come first, then the
  // left half of the third, giving 5.
  struct row {
    int r, c, cw, ch, want;
  } rows[] = {
      {0, 0, 2, 2, 0},   {0, 2, 2, 2, 1},  {2, 0, 2, 2, 2},  {2, 2, 2, 2, 3},  {0, 4, 2, 2, 4},
      {4, 0, 2, 2, 8},   {8, 8, 2, 2, 48}, {14, 14, 2, 2, 63},
      {1, 1, 1, 1, 3},   {0, 2, 1, 1, 4},                                    // 4x4
      {0, 0, 4, 2, 0},   {2, 0, 4, 2, 1},  {0, 4, 4, 2, 2},  {2, 4, 4, 2, 3}, {4, 0, 4, 2, 4},  // 16x8
      {0, 0, 2, 4, 0},   {0, 2, 2, 4, 1},  {0, 4, 2, 4, 2},  {4, 2, 2, 4, 5},  // 8x16
      {0, 8, 8, 16, 1},  {0, 0, 16, 16, 0},                                   // 32x64, 64x64
  };
  for (const row& r : rows)
    EXPECT_EQ(superblock_order(r.r, r.c, r.cw, r.ch), r.want) << r.r << "," << r.c << " " << r.cw << "x" << r.ch;
}

struct counts_case {
  const char* what;
  int cell_row, cell_col;
  block_shape shape;
  transform_size tx;
  int tx_x, tx_y, square;
  // Initialised in the order above, above-right, left, below-left.
  intra_edge_counts want;
};

// tx_x and tx_y are sample offsets inside the block's area in the plane, not cells. square selects
// the first (0) or second (1) square of a rectangular transform and stays 0 for square ones.
void check_counts(const intra_tile_geometry& tile, int ss_x, int ss_y, const counts_case& c) {
  const intra_plane_area area = intra_block_area(c.cell_row, c.cell_col, c.shape, ss_x, ss_y);
  const intra_edge_counts n =
      intra_available_counts(tile, ss_x, ss_y, area, c.tx_x, c.tx_y, c.tx, c.square);
  // EXPECT keeps going after a mismatch, so one failing case reports all four edges under its
  // label.
  EXPECT_EQ(n.above, c.want.above) << c.what;
  EXPECT_EQ(n.above_right, c.want.above_right) << c.what;
  EXPECT_EQ(n.left, c.want.left) << c.what;
  EXPECT_EQ(n.below_left, c.want.below_left) << c.what;
}

TEST(IntraAvailability, DecodingOrderInsideTheSuperblock) {
  // The superblock at cells (16, 16) of a 64x64-cell frame: everything
  // above and to the left of it is reconstructed.
  const intra_tile_geometry tile = whole_frame(64, 64);
  // The zeros follow from decoding order. The 8x8 at (18, 18) has order 3 in its superblock; its
  // above-right neighbour has order 4 and its below-left one order 8, so neither exists yet. The
  // 8x8 at (16, 20) has order 4 and finds order 3 below-left, already done. Inside one block the
  // transforms' own raster order decides: the bottom-left 32x32 of a 64x64 can use the top-right
  // one above-right, but the superblock below it is still to come.
  const counts_case cases[] = {
      {"8x8 superblock corner", 16, 16, shape_8x8, tsize_8x8, 0, 0, 0, {8, 8, 8, 8}},
      {"8x8 fourth of first 16x16", 18, 18, shape_8x8, tsize_8x8, 0, 0, 0, {8, 0, 8, 0}},
      {"8x8 second: top row, below-left later", 16, 18, shape_8x8, tsize_8x8, 0, 0, 0, {8, 8, 8, 0}},
      {"8x8 third: upper right done, left column", 18, 16, shape_8x8, tsize_8x8, 0, 0, 0, {8, 8, 8, 8}},
      {"8x8 fifth: below-left in the first 16x16", 16, 20, shape_8x8, tsize_8x8, 0, 0, 0, {8, 8, 8, 8}},
      {"8x8 at the superblock's right edge", 22, 30, shape_8x8, tsize_8x8, 0, 0, 0, {8, 0, 8, 0}},
      {"64x64 top-left 32x32", 16, 16, shape_64x64, tsize_32x32, 0, 0, 0, {32, 32, 32, 32}},
      {"64x64 top-right 32x32", 16, 16, shape_64x64, tsize_32x32, 32, 0, 0, {32, 32, 32, 0}},
      {"64x64 bottom-left 32x32", 16, 16, shape_64x64, tsize_32x32, 0, 32, 0, {32, 32, 32, 0}},
      {"64x64 bottom-right 32x32", 16, 16, shape_64x64, tsize_32x32, 32, 32, 0, {32, 0, 32, 0}},
      {"16x16 inner 4x4", 16, 16, shape_16x16, tsize_4x4, 4, 4, 0, {4, 4, 4, 0}},
      {"16x16 left column 4x4", 16, 16, shape_16x16, tsize_4x4, 0, 4, 0, {4, 4, 4, 4}},
      {"16x16 right column 4x4 below the top", 16, 16, shape_16x16, tsize_4x4, 12, 4, 0, {4, 0, 4, 0}},
      {"16x16 top-right 4x4", 16, 16, shape_16x16, tsize_4x4, 12, 0, 0, {4, 4, 4, 0}},
      {"16x16 bottom-left 4x4", 16, 16, shape_16x16, tsize_4x4, 0, 12, 0, {4, 4, 4, 4}},
      {"16x16 bottom-left 4x4, block in second 32x32", 16, 24, shape_16x16, tsize_4x4, 0, 12, 0, {4, 4, 4, 4}},
      {"16x16 bottom-left 4x4, block fourth of 32x32", 20, 20, shape_16x16, tsize_4x4, 0, 12, 0, {4, 4, 4, 0}},
      {"16x8 first square", 16, 16, shape_16x8, tsize_16x8, 0, 0, 0, {8, 8, 8, 8}},
      {"16x8 second square", 16, 16, shape_16x8, tsize_16x8, 0, 0, 1, {8, 8, 8, 0}},
      {"16x8 lower half, second square", 18, 16, shape_16x8, tsize_16x8, 0, 0, 1, {8, 0, 8, 0}},
      {"8x16 first square", 16, 16, shape_8x16, tsize_8x16, 0, 0, 0, {8, 8, 8, 8}},
      {"8x16 second square", 16, 16, shape_8x16, tsize_8x16, 0, 0, 1, {8, 0, 8, 8}},
      {"8x16 right half, second square", 16, 18, shape_8x16, tsize_8x16, 0, 0, 1, {8, 0, 8, 0}},
  };
  for (const counts_case& c : cases) check_counts(tile, 0, 0, c);
}

TEST(IntraAvailability, FrameAndTileEdges) {
  // No neighbour lies inside the frame here, so even the above and left counts are zero.
  const counts_case at_corner = {"frame corner", 0, 0, shape_8x8, tsize_8x8, 0, 0, 0, {0, 0, 0, 0}};
  check_counts(whole_frame(64, 64), 0, 0, at_corner);
  // An 18x18-cell frame (72x72 samples): the superblock at (16, 16) holds its last cells.
  const intra_tile_geometry small = whole_frame(18, 18);
  // Counts are clipped to the frame, not just switched on or off: the 32x32 starts at sample 64 of
  // 72, so 72 - 64 = 8 samples remain above and to the left, and none beyond them. The 4x4 at
  // column 17 loses above-right to the frame edge, but below-left to decoding order.
  const counts_case frame_cases[] = {
      {"above-right past the right edge", 16, 16, shape_8x8, tsize_8x8, 0, 0, 0, {8, 0, 8, 0}},
      {"4x4 above-right up to the edge", 16, 16, shape_4x4, tsize_4x4, 0, 0, 0, {4, 4, 4, 4}},
      {"4x4 at the last column", 16, 17, shape_4x4, tsize_4x4, 0, 0, 0, {4, 0, 4, 0}},
      {"4x4 at the last row", 17, 16, shape_4x4, tsize_4x4, 0, 0, 0, {4, 4, 4, 0}},
      {"32x32 reaching past the frame", 16, 16, shape_64x64, tsize_32x32, 0, 0, 0, {8, 0, 8, 0}},
  };
  for (const counts_case& c : frame_cases) check_counts(small, 0, 0, c);
  // A tile of cells [16, 32) x [16, 32) in a 64x64-cell frame: nothing outside it is read.
  const intra_tile_geometry tile = {64, 64, 16, 32, 16, 32};
  // The same positions had full edges with a whole-frame tile. Now the top row loses above and
  // above-right, and the left column loses left and below-left, although the frame has samples
  // there.
  const counts_case tile_cases[] = {
      {"tile corner", 16, 16, shape_8x8, tsize_8x8, 0, 0, 0, {0, 0, 0, 0}},
      {"tile top row", 16, 18, shape_8x8, tsize_8x8, 0, 0, 0, {0, 0, 8, 0}},
      {"tile left column", 18, 16, shape_8x8, tsize_8x8, 0, 0, 0, {8, 8, 0, 0}},
  };
  for (const counts_case& c : tile_cases) check_counts(tile, 0, 0, c);
  // This tile covers all rows but only columns 16 to 31. The 16x16 ends at column 31, so its
  // above-right would start in column 32, which is in the frame but outside the tile.
  const intra_tile_geometry columns = {64, 64, 0, 64, 16, 32};
  const counts_case column_case = {"superblock top row at the tile's right", 16, 28, shape_16x16,
                                   tsize_16x16, 0, 0, 0, {16, 0, 16, 0}};
  check_counts(columns, 0, 0, column_case);
}

TEST(IntraAvailability, ChromaUsesTheCarryingBlock) {
  // 4:2:0: a 4x4 luma block at odd cells carries the chroma of its 8x8.
  const intra_plane_area a = intra_block_area(17, 17, shape_4x4, 1, 1);
  EXPECT_EQ(a.x, 32);
  EXPECT_EQ(a.y, 32);
  EXPECT_EQ(a.w, 4);
  EXPECT_EQ(a.h, 4);
  EXPECT_EQ(a.cells_w, 2);
  EXPECT_EQ(a.cell_row, 16);
  // 4:2:2: the pair is side by side only; 4:4:0 stacked only.
  const intra_plane_area b = intra_block_area(17, 17, shape_4x4, 1, 0);
  EXPECT_EQ(b.x, 32);
  EXPECT_EQ(b.y, 68);
  EXPECT_EQ(b.w, 4);
  EXPECT_EQ(b.h, 4);
  const intra_plane_area c = intra_block_area(17, 17, shape_4x4, 0, 1);
  EXPECT_EQ(c.x, 68);
  EXPECT_EQ(c.y, 32);
  const intra_tile_geometry tile = whole_frame(64, 64);
  // Odd positions must give the same availability as the 8x8 that contains them: (19, 19) acts as
  // (18, 18), the fourth 8x8, which has neither above-right nor below-left.
  const counts_case cases[] = {
      {"4:2:0 chroma of a superblock's first 8x8", 17, 17, shape_4x4, tsize_4x4, 0, 0, 0, {4, 4, 4, 4}},
      {"4:2:0 chroma of the fourth 8x8", 19, 19, shape_4x4, tsize_4x4, 0, 0, 0, {4, 0, 4, 0}},
      {"4:2:0 chroma of a 4x8 pair", 16, 19, shape_4x8, tsize_4x4, 0, 0, 0, {4, 4, 4, 0}},
      {"4:2:0 chroma of a 32x32, 4x4 transforms", 16, 16, shape_32x32, tsize_4x4, 12, 0, 0, {4, 4, 4, 0}},
  };
  for (const counts_case& cc : cases) check_counts(tile, 1, 1, cc);
  // 4:2:2 keeps the luma height: a 4x8 chroma transform of an 8x8 block as two squares.
  const counts_case tall = {"4:2:2 8x8 as 4x8 chroma, second square", 16, 16, shape_8x8, tsize_4x8, 0, 0, 1, {4, 0, 4, 4}};
  check_counts(tile, 1, 0, tall);
}

// Predicts with form_intra_prediction into the frame itself.
bool form(test_plane& p, const intra_tile_geometry& tile, int ss_x, int ss_y, int bd, int row,
          int col, block_shape shape, transform_size tx, int tx_x, int tx_y, int mode, int delta = 0) {
  const intra_plane_ref ref = plane_ref(p, ss_x, ss_y, bd);
  const intra_plane_area a = intra_block_area(row, col, shape, ss_x, ss_y);
  // The block keeps its own cell position, even an odd one, while the destination below uses the
  // rounded area; the two must describe the same samples. The final null means no palette.
  const intra_tx_block b = {row, col, shape, tx, tx_x, tx_y, mode, delta, nullptr};
  return form_intra_prediction(tile, ref, b, p.at(a.x + tx_x, a.y + tx_y), p.stride);
}

TEST(IntraForm, FrameCornerTakesBaseValues) {
  // With no edge available, DC takes the middle value 1 << (bd - 1), V one less and H one more:
  // 128, 127 and 129 at 8 bits, 512, 511 and 513 at 10 bits.
  struct row {
    int mode, bd, want;
  } rows[] = {{intra_dc, 8, 128}, {intra_v, 8, 127},   {intra_h, 8, 129},
              {intra_dc, 10, 512}, {intra_v, 10, 511}, {intra_h, 10, 513}};
  for (const row& r : rows) {
    test_plane p(64, 64, r.bd > 8);
    // Random samples, borders included, make any read of an unavailable edge show up as a wrong
    // value.
    p.randomize(1, (1 << r.bd) - 1);
    ASSERT_TRUE(form(p, whole_frame(16, 16), 0, 0, r.bd, 0, 0, shape_16x16, tsize_16x16, 0, 0, r.mode));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(p.get(x, y), r.want) << "mode " << r.mode << " bd " << r.bd;
  }
}

TEST(IntraForm, RectanglesPredictAsConsecutiveSquares) {
  // DC of each square, the second reading the first one's prediction:
  // (8*10 + 8*30 + 8) / 16 = 20, then (8*20 + 8*90 + 8) / 16 = 55. The whole
  // rectangle's DC would have been 43.
  for (bool separate : {false, true})
    for (bool tall : {true, false}) {
      // A new plane for each combination, since the in-place runs overwrite the block.
      test_plane p(64, 64, false);
      p.randomize(2, 255);
      const int bx = 16, by = 16;
      // The edge beside the second square holds 90 and the one beside the first square 10 or 30,
      // so each square has a distinct DC. At i = -1 both writes hit the corner sample, which DC
      // does not use.
      for (int i = -1; i < 32; ++i) {
        const int near_v = i < 8 ? 10 : 90, far_v = 30;
        p.set(bx + i, by - 1, tall ? 10 : near_v);        // above row
        p.set(bx - 1, by + i, tall ? (i < 8 ? 30 : 90) : far_v);  // left column
      }
      const block_shape shape = tall ? shape_8x16 : shape_16x8;
      const transform_size tx = tall ? tsize_8x16 : tsize_16x8;
      const intra_plane_ref ref = plane_ref(p, 0, 0, 8);
      const intra_tx_block b = {4, 4, shape, tx, 0, 0, intra_dc, 0, nullptr};
      std::vector<uint8_t> own(16 * 16, 0);
      const std::vector<uint8_t> before = p.d8;
      // With a separate destination the first square's result is never in the frame, so the second
      // square's shared edge has to come from dst. Reading the frame there would use random
      // samples and miss 55.
      uint8_t* dst = separate ? own.data() : p.at(bx, by);
      const int dst_stride = separate ? 16 : p.stride;
      ASSERT_TRUE(form_intra_prediction(whole_frame(16, 16), ref, b, dst, dst_stride));
      const int w = tall ? 8 : 16, h = tall ? 16 : 8;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // The squares are stacked in 8x16 and side by side in 16x8.
          const int second = tall ? y >= 8 : x >= 8;
          ASSERT_EQ(dst[y * dst_stride + x], second ? 55 : 20)
              << (tall ? "tall" : "wide") << (separate ? " separate" : " in place") << " at " << y << "," << x;
        }
      if (separate) {
        EXPECT_EQ(p.d8, before) << "the frame is only read";
      }
    }
}

TEST(IntraForm, ChromaPlanesPredictTheirArea) {
  test_plane p(64, 64, false);
  p.randomize(3, 255);
  const intra_tile_geometry tile = whole_frame(32, 32);
  // 4:2:0, luma 16x16 at cells (4, 4): chroma area 8x8 at (8, 8); V copies chroma row 7.
  ASSERT_TRUE(form(p, tile, 1, 1, 8, 4, 4, shape_16x16, tsize_8x8, 0, 0, intra_v));
  for (int y = 8; y < 16; ++y)
    for (int x = 8; x < 16; ++x) ASSERT_EQ(p.get(x, y), p.get(x, 7));
  // The chroma of the 4x4 at odd cells (9, 25) covers chroma (48, 16); H copies column 47.
  ASSERT_TRUE(form(p, tile, 1, 1, 8, 9, 25, shape_4x4, tsize_4x4, 0, 0, intra_h));
  for (int y = 16; y < 20; ++y)
    for (int x = 48; x < 52; ++x) ASSERT_EQ(p.get(x, y), p.get(47, y));
}

TEST(IntraForm, PaletteCopiesColours) {
  // Two colours exceed 8 bits on purpose: an 8-bit plane keeps the low byte, so 600 becomes 88 and
  // 1023 becomes 255, while the 10-bit plane stores them whole.
  const uint16_t colors[3] = {10, 600, 1023};
  uint8_t map[16 * 16];
  test::rng rng(4);
  for (uint8_t& m : map) m = static_cast<uint8_t>(rng.range(0, 2));
  for (bool hbd : {false, true}) {
    test_plane p(64, 64, hbd);
    const intra_palette_ref pal = {colors, 3, map, 16};
    // The transform is the top-right 8x8 of the block, so it must read map columns 8 to 15: the
    // map covers the whole block, with a stride of 16. The palette takes precedence over intra_dc.
    const intra_tx_block b = {0, 0, shape_16x16, tsize_8x8, 8, 0, intra_dc, 0, &pal};
    ASSERT_TRUE(form_intra_prediction(whole_frame(16, 16), plane_ref(p, 0, 0, hbd ? 10 : 8), b,
                                      p.at(8, 0), p.stride));
    for (int y = 0; y < 8; ++y)
      for (int x = 8; x < 16; ++x) {
        const int want = colors[map[y * 16 + x]];
        ASSERT_EQ(p.get(x, y), hbd ? want : static_cast<uint8_t>(want)) << y << "," << x;
      }
  }
}

TEST(IntraForm, RefusesRequestsThatAreNotIntraTransformBlocks) {
  test_plane p(64, 64, false);
  // The plane is all zeros, so a DC prediction written before the refusal, 128 at the frame
  // corner, would show in the final comparison.
  const std::vector<uint8_t> before = p.d8;
  const intra_tile_geometry tile = whole_frame(16, 16);
  EXPECT_FALSE(form(p, tile, 0, 0, 8, 0, 0, shape_16x16, tsize_8x8, 0, 0, inter_nearest));
  // Offset 12 is not a multiple of the transform width 8, and 12 + 8 = 20 also runs past the
  // 16-sample block.
  EXPECT_FALSE(form(p, tile, 0, 0, 8, 0, 0, shape_16x16, tsize_8x8, 12, 0, intra_dc));
  EXPECT_FALSE(form(p, tile, 0, 0, 8, 0, 0, shape_8x8, tsize_16x16, 0, 0, intra_dc));
  EXPECT_FALSE(form(p, tile, 1, 1, 8, 0, 0, shape_8x8, tsize_8x8, 0, 0, intra_dc));  // chroma is 4x4
  EXPECT_FALSE(form(p, tile, 0, 0, 8, 0, 0, shape_invalid, tsize_4x4, 0, 0, intra_dc));
  EXPECT_EQ(p.d8, before);
}

TEST(IntraForm, EightAndSixteenBitAgreeOnEightBitValues) {
  // Same frame, same requests, every mode and angle: the 16-bit path at
  // bit depth 8 must give the 8-bit result, frame and tile edges included.
  const intra_tile_geometry tile = whole_frame(18, 34);
  struct blk {
    int row, col;
    block_shape shape;
    transform_size tx;
    // Used for both directions: 0 treats the plane as luma, 1 as 4:2:0 chroma.
    int ss;
  } blocks[] = {
      {0, 0, shape_8x8, tsize_8x8, 0},      {2, 2, shape_8x8, tsize_4x4, 0},
      {4, 0, shape_8x16, tsize_8x16, 0},    {16, 12, shape_16x8, tsize_16x8, 0},
      {8, 8, shape_32x32, tsize_16x16, 0},  {16, 16, shape_64x64, tsize_32x32, 0},
      {0, 32, shape_8x8, tsize_4x4, 0},     {5, 7, shape_4x4, tsize_4x4, 1},
      {8, 8, shape_16x16, tsize_8x8, 1},    {0, 4, shape_16x32, tsize_8x16, 1},
  };
  // Room for the 64x64 block that reaches past the frame's bottom.
  test_plane a(144, 128, false), b(144, 128, true);
  test::rng rng(5);
  for (int y = -a.border; y < a.h + a.border; ++y)
    for (int x = -a.border; x < a.w + a.border; ++x) {
      // One draw serves both planes, borders included, so they start out equal.
      const int v = rng.range(0, 255);
      a.set(x, y, v);
      b.set(x, y, v);
    }
  for (const blk& k : blocks)
    for (int mode = 0; mode < INTRA_MODES; ++mode)
      for (int delta = -3; delta <= 3; ++delta) {
        // The angle delta applies to directional modes alone; other modes run once, with delta 0.
        if (!is_directional_mode(mode) && delta) continue;
        const intra_plane_area area = intra_block_area(k.row, k.col, k.shape, k.ss, k.ss);
        // Raster order matters, since later transforms take edges from earlier ones. Both planes
        // get the same sequence and are compared after each mode and delta, so a difference is
        // reported before the next mode builds on it.
        for (int ty = 0; ty < area.h; ty += tsize_height[k.tx])
          for (int tx = 0; tx < area.w; tx += tsize_width[k.tx]) {
            ASSERT_TRUE(form(a, tile, k.ss, k.ss, 8, k.row, k.col, k.shape, k.tx, tx, ty, mode, delta));
            ASSERT_TRUE(form(b, tile, k.ss, k.ss, 8, k.row, k.col, k.shape, k.tx, tx, ty, mode, delta));
          }
        for (int y = 0; y < area.h; ++y)
          for (int x = 0; x < area.w; ++x)
            ASSERT_EQ(a.get(area.x + x, area.y + y), b.get(area.x + x, area.y + y))
                << "block " << k.row << "," << k.col << " mode " << mode << " delta " << delta;
      }
}

// Every mode and angle over a superblock of 8x8 and 32x32 blocks, with the
// kernels limited to the portable forms and then with the best ones: the
// SIMD forms must read the prepared edges exactly as the portable ones do.
TEST(IntraForm, PredictionDoesNotDependOnTheKernelForms) {
  constexpr int border = 32, w = 64, h = 64, stride = w + 2 * border;
  std::vector<uint8_t> source(stride * (h + 2 * border));
  test::rng rng(91);
  for (uint8_t& v : source) v = static_cast<uint8_t>(rng.range(0, 255));
  auto run = [&](unsigned mask) {
    // The mask is set before any prediction of the run and stays in force afterwards.
    set_dispatch_mask(mask);
    // Each run works on its own copy, so the second does not start from the first one's output.
    std::vector<uint8_t> frame = source;
    uint8_t* origin = &frame[border * stride + border];
    const intra_plane_ref plane = {origin, stride, 0, 0, 8, false};
    const intra_tile_geometry tile = {16, 16, 0, 16, 0, 16};
    for (int mode = 0; mode < INTRA_MODES; ++mode)
      for (int delta = -3; delta <= 3; ++delta) {
        if (!is_directional_mode(mode) && delta) continue;
        for (int b = 0; b < 4; ++b) {
          // b walks the four 32x32 quadrants in raster order; 8 cells are 32 samples, and the
          // factor 4 below turns cells into samples.
          const int row = (b >> 1) * 8, col = (b & 1) * 8;
          const intra_tx_block t = {row, col, shape_32x32, tsize_32x32, 0, 0, mode, delta, nullptr};
          // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
          // the frame.
          EXPECT_TRUE(form_intra_prediction(tile, plane, t, origin + row * 4 * stride + col * 4, stride));
          // This 8x8 lies 8 rows down and 16 columns across inside the 32x32 just predicted, so
          // its above and left edges are that prediction's output.
          const intra_tx_block s8 = {row + 2, col + 4, shape_8x8, tsize_8x8, 0, 0, mode, delta, nullptr};
          EXPECT_TRUE(
              form_intra_prediction(tile, plane, s8, origin + (row + 2) * 4 * stride + (col + 4) * 4, stride));
        }
      }
    return frame;
  };
  // Mask 0 allows no optional kernels and ~0u allows all the processor offers. With the full mask
  // last, the test does not end limited to the portable forms.
  const std::vector<uint8_t> portable = run(0);
  const std::vector<uint8_t> best = run(~0u);
  EXPECT_EQ(portable, best);
}

}  // namespace
}  // namespace zeb
