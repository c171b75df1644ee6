/*
 * Checks inter prediction sample by sample, against a plain recomputation of the filter, against
 * border samples, or against the same predictor run on smaller pieces. A test builds reference
 * frames, hangs them into the fixture's context by reference index, describes the motion in a
 * block record and compares the 64-wide output buffer. The frames must outlive the predictions,
 * because the context holds only pointers to them. Fixed seeds make the random content repeatable,
 * and frames used together get different seeds so that reading the wrong one shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/inter/inter_pred.h"
#include "common/inter/mv.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// A reference frame with random visible samples and replicated borders.
struct ref_frame {
  owned_frame_buffer o;
  // The checks here are EXPECT, not ASSERT, because gtest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  ref_frame(int w, int h, int ss_x, int ss_y, bool hbd, int bd, uint32_t seed, int border = 160) {
    EXPECT_EQ(fb_allocate(&o.fb, w, h, ss_x, ss_y, hbd, border, 32), 0);
    test::rng rng(seed);
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < fb_crop_h(o.fb, p); ++y)
        for (int x = 0; x < fb_crop_w(o.fb, p); ++x) set(p, x, y, rng.range(0, (1 << bd) - 1));
    // The borders are copied from the visible samples, so this has to follow the fill; a later
    // set() on an edge sample would leave the border stale.
    fb_extend(&o.fb);
  }
  // Coordinates count from the first visible sample and may be negative or past the edge as long
  // as they stay within the border. The index is therefore signed and computed in ptrdiff_t.
  int get(int p, int x, int y) const {
    const ptrdiff_t i = (ptrdiff_t)y * fb_stride(o.fb, p) + x;
    return fb_is_hbd(o.fb) ? samples16(fb_plane(o.fb, p))[i] : fb_plane(o.fb, p)[i];
  }
  void set(int p, int x, int y, int v) {
    const ptrdiff_t i = (ptrdiff_t)y * fb_stride(o.fb, p) + x;
    if (fb_is_hbd(o.fb))
      samples16(fb_plane(o.fb, p))[i] = uint16_t(v);
    else
      fb_plane(o.fb, p)[i] = uint8_t(v);
  }
};

// The 8-tap convolution at 1/16-sample position (x16, y16) of a plane, as
// the formulas give it, before the final rounding.
std::vector<int32_t> reference_pred(const ref_frame& f, int p, int x16, int y16, int w, int h, int family_x,
                                    int family_y, int bd) {
  // The low four bits are the phase and the arithmetic shift rounds down, so negative positions
  // work too: -6 gives sample -1 with phase 10, which is -16 + 10.
  const int16_t* kx = interp_kernels[family_x][x16 & 15];
  const int16_t* ky = interp_kernels[family_y][y16 & 15];
  const int x0 = x16 >> 4, y0 = y16 >> 4;
  // The vertical filter needs three rows above the block and four below it, hence h + 7 rows; row
  // 0 of im is source row y0 - 3.
  std::vector<int> im(size_t(w) * (h + 7));
  for (int y = 0; y < h + 7; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int j = 0; j < 8; ++j) s += kx[j] * f.get(p, x0 + x + j - 3, y0 + y - 3);
      // The added 1 << (bd + 6) leaves an offset of 1 << (bd + 1) after the shift, and 16 rounds
      // the division by 32. A flat 8-bit area of 100 gives (12800 + 16 + 16384) >> 5 = 912.
      im[size_t(y) * w + x] = (s + 16 + (1 << (bd + 6))) >> 5;
    }
  std::vector<int32_t> out(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int j = 0; j < 8; ++j) s += ky[j] * im[size_t(y + j) * w + x];
      // Taps summing to 128 scale the first pass's offset to 1 << (bd + 8), which is removed here.
      // The flat area of 100 gives 912 * 128 - 65536 = 51200, or 100 * 512, so results carry nine
      // extra bits.
      out[size_t(y) * w + x] = s - (1 << (bd + 8));
    }
  return out;
}

// Halves round up before the clamp: with 9 bits, 51456 stands for 100.5 and becomes 101. Filter
// overshoot beyond the sample range is cut only here, never in the intermediate values.
int final_round(int32_t v, int bits, int bd) { return std::clamp((v + (1 << (bits - 1))) >> bits, 0, (1 << bd) - 1); }

// Owns the kernels, the intermediate buffer and the output for one bit depth. The context points
// into this object's own members, so a copy would still refer to the original's; tests construct
// it in place and then fill in the references they need.
struct pred_fixture {
  inter_kernels dsp{};
  std::vector<int32_t> conv = std::vector<int32_t>(CONV_BUF_STRIDE * 64);
  inter_pred_ctx ctx;
  std::vector<uint16_t> out16 = std::vector<uint16_t>(64 * 64);
  std::vector<uint8_t> out8 = std::vector<uint8_t>(64 * 64);
  bool hbd;
  explicit pred_fixture(bool hbd_, int bd) : hbd(hbd_) {
    inter_dsp_init(0, &dsp);
    ctx.dsp = &dsp;
    ctx.bit_depth = bd;
    ctx.conv_buf = conv.data();
  }
  // Both output forms use a stride of 64 samples, which at() and predict() rely on. High bit depth
  // output passes through the byte pointer made by stored16, so hbd must agree with the reference
  // frames' format.
  uint8_t* dst() { return hbd ? stored16(out16.data()) : out8.data(); }
  int at(int x, int y) const { return hbd ? out16[y * 64 + x] : out8[y * 64 + x]; }
  bool predict(const block_info& bi, int plane, int x, int y, int w, int h) {
    return form_inter_prediction(ctx, bi, {plane, x, y, w, h, dst(), 64});
  }
};

// Filters are given vertical first, the reverse of reference_pred's family_x, family_y. A second
// reference above 0 makes the block compound. The inter-intra mode is set explicitly because value
// initialization would leave it at 0 rather than -1.
block_info inter_block(block_shape shape, int ref0, int ref1, mv v0, mv v1, int filter_y, int filter_x) {
  block_info bi{};
  bi.shape = shape;
  bi.mode = ref1 > 0 ? comp_new_new : inter_new;
  bi.ref[0] = int8_t(ref0);
  bi.ref[1] = int8_t(ref1);
  mv_to(v0, bi.mv[0]);
  mv_to(v1, bi.mv[1]);
  bi.interp_filter[0] = uint16_t(filter_y);
  bi.interp_filter[1] = uint16_t(filter_x);
  bi.interintra_mode = -1;
  return bi;
}

// Luma and 4:2:0 chroma positions from one vector, dual filters (the
// vertical one in interp_filter[0]), single and compound, 8 and 10 bits.
TEST(InterPrediction, MatchesTheFormulasAtTheVectorsPosition) {
  struct row {
    int bd;
    bool hbd;
    int plane;
    int x, y, w, h;
    mv v0, v1;
    int ref1;
    int fy, fx;
  } rows[] = {
      {8, false, 0, 16, 8, 16, 8, {-13, 21}, {}, ref_none, interp_sharp, interp_smooth},
      {8, false, 0, 0, 0, 8, 8, {6, -3}, {}, ref_none, interp_regular, interp_bilinear},
      {8, false, 1, 4, 2, 4, 4, {-13, 21}, {}, ref_none, interp_smooth, interp_sharp},
      {8, false, 0, 24, 16, 8, 16, {3, 5}, {-9, 40}, ref_alt, interp_regular, interp_sharp},
      {10, true, 0, 8, 8, 16, 16, {-7, 1}, {}, ref_none, interp_sharp, interp_regular},
      {10, true, 2, 8, 4, 8, 8, {17, -31}, {2, 2}, ref_golden, interp_smooth, interp_smooth},
      {12, true, 1, 2, 2, 2, 2, {-1, 11}, {}, ref_none, interp_sharp, interp_sharp},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "bd " << r.bd << " plane " << r.plane << " at " << r.x << "," << r.y);
    ref_frame last(64, 48, 1, 1, r.hbd, r.bd, 7), second(64, 48, 1, 1, r.hbd, r.bd, 8);
    pred_fixture f(r.hbd, r.bd);
    f.ctx.refs[ref_last] = &last.o.fb;
    f.ctx.refs[ref_alt] = f.ctx.refs[ref_golden] = &second.o.fb;
    // The shape stays 8x8 for all rows; the size predicted comes from the row's own w and h.
    const block_info bi = inter_block(shape_8x8, ref_last, r.ref1, r.v0, r.v1, r.fy, r.fx);
    ASSERT_TRUE(f.predict(bi, r.plane, r.x, r.y, r.w, r.h));
    // 1/8 luma sample is 1/16 of a subsampled plane's sample, 2/16 of luma's.
    const int scale = r.plane ? 1 : 2;
    // In the first row x is 16 * 16 + 21 * 2 = 298, sample 18 with phase 10, and y is 8 * 16 - 13
    // * 2 = 102, sample 6 with phase 6. The chroma row with the same vector has x = 4 * 16 + 21 =
    // 85, sample 5 with phase 5.
    const auto a = reference_pred(last, r.plane, r.x * 16 + r.v0.col * scale, r.y * 16 + r.v0.row * scale, r.w, r.h,
                                  r.fx, r.fy, r.bd);
    auto sum = a;
    // The two predictions are added at full precision and rounded once; rounding each first could
    // change the result by one.
    if (r.ref1 > 0) {
      const auto b = reference_pred(second, r.plane, r.x * 16 + r.v1.col * scale, r.y * 16 + r.v1.row * scale, r.w,
                                    r.h, r.fx, r.fy, r.bd);
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += b[i];
    }
    // Nine bits undo the filter gain of 512, and the tenth halves the sum of two predictions.
    const int bits = r.ref1 > 0 ? 10 : 9;
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) ASSERT_EQ(f.at(x, y), final_round(sum[size_t(y) * r.w + x], bits, r.bd)) << x << "," << y;
  }
}

// Vectors far outside the frame are clamped so the block reads the
// replicated border: whole-sample vertical positions then copy the edge.
TEST(InterPrediction, FarVectorsReadTheReplicatedEdge) {
  ref_frame last(40, 24, 1, 1, false, 8, 3);
  pred_fixture f(false, 8);
  f.ctx.refs[ref_last] = &last.o.fb;
  const int w = 16, h = 8;
  // Left and right: rows at integer positions copy the first / last visible column.
  for (int dir : {-1, 1}) {
    // A row component of 16 eighths is two whole samples, which is why the expected row is 10 + y
    // for a block at y = 8. The column component is 2000 samples either way; the horizontal filter
    // then sees equal samples and returns their value whatever the phase.
    const block_info bi = inter_block(shape_16x8, ref_last, ref_none, {16, int16_t(dir * 16000)}, {}, 0, interp_sharp);
    ASSERT_TRUE(f.predict(bi, 0, 8, 8, w, h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(f.at(x, y), last.get(0, dir < 0 ? 0 : 39, 10 + y)) << dir << " " << x << "," << y;
  }
  // Up, in chroma: every row copies the top row.
  const block_info up = inter_block(shape_16x8, ref_last, ref_none, {-16000, 16}, {}, interp_sharp, 0);
  // The column component of 16 is two luma samples but one sample in this subsampled plane, hence
  // the + 1 in the expected column.
  ASSERT_TRUE(f.predict(up, 1, 4, 4, 8, 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(f.at(x, y), last.get(1, 4 + x + 1, 0)) << x << "," << y;
}

TEST(InterPrediction, RefusesWhatThisPathDoesNotForm) {
  // The second frame's border of 32 is less than the 32 + 8 that a 32x32 block needs.
  ref_frame last(64, 48, 1, 1, false, 8, 1), small_border(64, 48, 1, 1, false, 8, 1, 32);
  pred_fixture f(false, 8);
  f.ctx.refs[ref_last] = &last.o.fb;
  f.ctx.refs[ref_golden] = &small_border.o.fb;
  const block_info ok = inter_block(shape_8x8, ref_last, ref_none, {}, {}, 0, 0);
  // The plain block must succeed first, so that a refusal below can be put down to the one
  // property changed.
  ASSERT_TRUE(f.predict(ok, 0, 0, 0, 8, 8));
  struct row {
    const char* what;
    block_info bi;
  } rows[] = {
      {"switchable filter", inter_block(shape_8x8, ref_last, ref_none, {}, {}, 4, 0)},
      {"missing reference", inter_block(shape_8x8, ref_bwd, ref_none, {}, {}, 0, 0)},
      {"missing second reference", inter_block(shape_8x8, ref_last, ref_alt, {}, {}, 0, 0)},
      {"inter-intra", inter_block(shape_8x8, ref_last, ref_intra, {}, {}, 0, 0)},
      {"intra block", inter_block(shape_8x8, ref_intra, ref_none, {}, {}, 0, 0)},
      {"border below the block size + 8", inter_block(shape_32x32, ref_golden, ref_none, {}, {}, 0, 0)},
  };
  // The width follows the shape, while the height is 8 in each case.
  for (row& r : rows) EXPECT_FALSE(f.predict(r.bi, 0, 0, 0, r.bi.shape == shape_32x32 ? 32 : 8, 8)) << r.what;
  block_info masked = ok;
  masked.compound_type = 1;
  EXPECT_FALSE(f.predict(masked, 0, 0, 0, 8, 8));
  block_info warped = ok;
  warped.motion_mode = 2;
  EXPECT_FALSE(f.predict(warped, 0, 0, 0, 8, 8));
}

// Four 4x4 luma blocks of an 8x8 area in 4:2:0: the last one carries the
// 4x4 chroma, each 2x2 quarter from its own block's motion; with an intra
// block among them the whole area takes the last block's motion.
TEST(InterPrediction, SmallBlocksShareTheirChromaArea) {
  ref_frame last(64, 48, 1, 1, false, 8, 9), golden(64, 48, 1, 1, false, 8, 10);
  pred_fixture f(false, 8);
  f.ctx.refs[ref_last] = &last.o.fb;
  f.ctx.refs[ref_golden] = &golden.o.fb;
  const int stride = 16;  // grid stride in cells
  std::vector<block_info*> grid(size_t(stride) * 8, nullptr);
  block_info b[4] = {
      inter_block(shape_4x4, ref_last, ref_none, {3, -5}, {}, interp_sharp, interp_regular),
      inter_block(shape_4x4, ref_golden, ref_none, {-9, 14}, {}, interp_smooth, interp_sharp),
      inter_block(shape_4x4, ref_last, ref_golden, {20, 1}, {-2, -6}, interp_regular, interp_regular),
      inter_block(shape_4x4, ref_golden, ref_none, {7, 7}, {}, interp_bilinear, interp_smooth),
  };
  const int r0 = 2, c0 = 4;  // the 8x8 area's top-left cell
  // Blocks are placed in raster order, so b[3] sits at cell (3, 5), the bottom-right of the area.
  // The grid stores pointers, which lets later edits to b take effect without placing the blocks
  // again.
  for (int i = 0; i < 4; ++i) grid[size_t(r0 + i / 2) * stride + c0 + i % 2] = &b[i];
  std::vector<uint8_t> area(64 * 64), part(64 * 64);
  ASSERT_TRUE(predict_inter_plane(f.ctx, grid.data(), stride, b[3], r0 + 1, c0 + 1, 1, 1, 1, area.data(), 64));
  for (int i = 0; i < 4; ++i) {
    // The area starts at chroma (8, 4) and its quarters are two samples apart, so block 3 is
    // predicted at (10, 6). Each quarter lands at the origin of part but at its own offset in
    // area.
    const int px = (c0 * 4 >> 1) + 2 * (i % 2), py = (r0 * 4 >> 1) + 2 * (i / 2);
    ASSERT_TRUE(form_inter_prediction(f.ctx, b[i], {1, px, py, 2, 2, part.data(), 64}));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        ASSERT_EQ(area[(2 * (i / 2) + y) * 64 + 2 * (i % 2) + x], part[y * 64 + x]) << "part " << i << " " << x << "," << y;
  }
  // Sanity of the fixture: the parts' motions differ, so the whole-area
  // prediction from the last block is a different picture.
  ASSERT_TRUE(form_inter_prediction(f.ctx, b[3], {1, c0 * 2, r0 * 2, 4, 4, part.data(), 64}));
  bool differs = false;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) differs |= part[y * 64 + x] != area[y * 64 + x];
  // Without a difference here, the last comparison would pass even if the intra block had no
  // effect.
  EXPECT_TRUE(differs);

  // Changing one block to intra is enough to switch the whole area to b[3]'s motion, including the
  // quarters whose own blocks are still inter.
  b[1].ref[0] = ref_intra;
  b[1].mode = intra_dc;
  ASSERT_TRUE(predict_inter_plane(f.ctx, grid.data(), stride, b[3], r0 + 1, c0 + 1, 1, 1, 1, area.data(), 64));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(area[y * 64 + x], part[y * 64 + x]) << x << "," << y;
}

}  // namespace
}  // namespace zeb
