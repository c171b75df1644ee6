// The inter mode decision on synthetic moving pictures: references placed
// exactly in their slots, sources made from them by the shared prediction
// with known vectors, one inter frame coded by the block search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "encoder/search/inter_rig.h"
#include "encoder/search/inter_search.h"
#include "encoder/search/rd_model.h"
#include "entropy/block_syntax.h"
#include "entropy/rate_tables.h"
#include "common/inter/inter_block.h"

namespace zeb {
namespace {

using test::inter_rig;
using test::picture;

// Re-predicts a block from its record: what a decoder forms from it.
int64_t block_prediction_error(inter_rig& rig, const block_info& b, int row, int col) {
  inter_kernels dsp{};
  inter_dsp_init(0, &dsp);
  std::vector<int32_t> conv(CONV_BUF_STRIDE * MAX_CONV_BLOCK);
  std::vector<uint8_t> buf(64 * 64);
  inter_pred_ctx ctx;
  ctx.dsp = &dsp;
  for (int r = ref_last; r < REF_FRAMES; ++r) {
    const int slot = rig.cm().hdr.ref_slot[r];
    ctx.refs[r] = &rig.pool.frames[rig.cm().slots[slot].buffer].buf;
  }
  ctx.conv_buf = conv.data();
  const block_shape s = static_cast<block_shape>(b.shape);
  const plane_area a{0, col * 4, row * 4, shape_width[s], shape_height[s], buf.data(), 64};
  EXPECT_TRUE(form_inter_prediction(ctx, b, a));
  const frame_buffer& rec = rig.recon();
  int64_t e = 0;
  for (int y = 0; y < a.h && row * 4 + y < rig.h; ++y)
    for (int x = 0; x < a.w && col * 4 + x < rig.w; ++x) {
      const int d = fb_plane(rec, 0)[(row * 4 + y) * fb_stride(rec, 0) + col * 4 + x] - buf[y * 64 + x];
      e += d * d;
    }
  return e;
}

struct motion_case {
  const char* name;
  int w, h, speed;
  mv v;  // 1/8 sample
};

class KnownMotion : public ::testing::TestWithParam<motion_case> {};

// The source is the last reference moved by v: every block takes ref_last
// with v, and a skipped block's reconstruction is its prediction.
TEST_P(KnownMotion, EveryBlockFindsTheVector) {
  const motion_case& c = GetParam();
  inter_rig rig(c.w, c.h, c.speed);
  picture a(c.w, c.h), src(c.w, c.h);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y); });
  test::predict_picture(&src, &a, c.v);
  rig.set_reference(ref_last, a);
  ASSERT_TRUE(rig.code_inter(src, 60, REF_FLAG_LAST));
  int inter_blocks = 0, blocks = 0;
  rig.for_each_block([&](const block_info& b, int r, int col) {
    ++blocks;
    if (b.ref[0] != ref_last) return;
    ++inter_blocks;
    EXPECT_EQ(mv_from(b.mv[0]), c.v) << "block at " << r << "," << col << " mode " << b.mode;
    if (b.skip) {
      EXPECT_EQ(block_prediction_error(rig, b, r, col), 0) << "block at " << r << "," << col;
    }
  });
  EXPECT_EQ(inter_blocks, blocks);
  // Nearly exact: at most the filter choice of a few blocks differs.
  EXPECT_LT(rig.plane_sse(0, src), (int64_t)c.w * c.h);
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, KnownMotion,
    ::testing::Values(motion_case{"whole", 128, 64, 0, {-16, 24}}, motion_case{"half", 96, 64, 0, {0, 4}},
                      motion_case{"eighths", 64, 64, 1, {-3, 5}}, motion_case{"edge", 72, 40, 4, {8, -12}}),
    [](const ::testing::TestParamInfo<motion_case>& i) { return std::string(i.param.name); });


// Two references: the left superblock moved from last, the right one from
// golden. Each block takes the reference it was made from; with golden
// masked by the frame's flags no block uses it.
TEST(InterSearch, EachRegionTakesItsReferenceAndMasksHold) {
  picture a(128, 64), g(128, 64), src(128, 64), from_a(128, 64), from_g(128, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 1); });
  g.fill([](int p, int x, int y) { return test::texture(p, x, y, 5); });
  const mv va{8, -16}, vg{-4, 10};
  test::predict_picture(&from_a, &a, va);
  test::predict_picture(&from_g, &g, vg);
  src.fill([&](int p, int x, int y) { return x < (p ? 32 : 64) ? from_a.at(p, x, y) : from_g.at(p, x, y); });
  for (const uint8_t flags : {uint8_t(REF_FLAG_LAST | REF_FLAG_GOLDEN), uint8_t(REF_FLAG_LAST)}) {
    SCOPED_TRACE(int(flags));
    inter_rig rig(128, 64, 2);
    rig.set_reference(ref_last, a);
    rig.set_reference(ref_golden, g);
    ASSERT_TRUE(rig.code_inter(src, 60, flags));
    int right_golden = 0, right_blocks = 0;
    rig.for_each_block([&](const block_info& b, int r, int col) {
      if (!(flags & REF_FLAG_GOLDEN)) {
        EXPECT_NE(b.ref[0], ref_golden) << r << "," << col;
        EXPECT_NE(b.ref[1], ref_golden) << r << "," << col;
      }
      if (col < 16 && col + shape_width_cells[b.shape] <= 16) {
        EXPECT_EQ(b.ref[0], ref_last) << r << "," << col;
        EXPECT_EQ(mv_from(b.mv[0]), va) << r << "," << col;
      } else if (col >= 16) {
        ++right_blocks;
        if (b.ref[0] == ref_golden && mv_from(b.mv[0]) == vg) ++right_golden;
      }
    });
    if (flags & REF_FLAG_GOLDEN)
      EXPECT_EQ(right_golden, right_blocks);
    else
      EXPECT_EQ(right_golden, 0);
  }
}

// A source that is the average of two predictions is coded with the
// compound average of both references.
TEST(InterSearch, AveragedSourceTakesTheCompound) {
  picture a(64, 64), g(64, 64), src(64, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 2); });
  g.fill([](int p, int x, int y) { return test::texture(p, x, y, 7); });
  const mv va{-8, 8}, vg{16, 0};
  test::predict_picture(&src, &a, va, 0, 0, &g, vg);
  inter_rig rig(64, 64, 1);
  rig.set_reference(ref_last, a);
  rig.set_reference(ref_golden, g);
  ASSERT_TRUE(rig.code_inter(src, 60, REF_FLAG_LAST | REF_FLAG_GOLDEN));
  rig.for_each_block([&](const block_info& b, int r, int col) {
    EXPECT_EQ(b.ref[0], ref_last) << r << "," << col;
    EXPECT_EQ(b.ref[1], ref_golden) << r << "," << col;
    EXPECT_EQ(mv_from(b.mv[0]), va);
    EXPECT_EQ(mv_from(b.mv[1]), vg);
  });
  EXPECT_LT(rig.plane_sse(0, src), 64 * 64);
}


// Content no reference holds (a flat area on a textured reference) is
// coded with intra modes inside the inter frame; the moved part stays
// inter.
TEST(InterSearch, NewContentTakesIntraModes) {
  picture a(128, 64), src(128, 64), moved(128, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 3); });
  test::predict_picture(&moved, &a, {0, 8});
  src.fill([&](int p, int x, int y) { return x < (p ? 32 : 64) ? moved.at(p, x, y) : 200 - p * 40; });
  inter_rig rig(128, 64, 1);
  rig.set_reference(ref_last, a);
  ASSERT_TRUE(rig.code_inter(src, 60, REF_FLAG_LAST));
  rig.for_each_block([&](const block_info& b, int r, int col) {
    if (col + shape_width_cells[b.shape] <= 16) {
      EXPECT_EQ(b.ref[0], ref_last) << r << "," << col;
    } else if (col >= 16) {
      EXPECT_EQ(b.ref[0], ref_intra) << r << "," << col;
    }
  });
  EXPECT_LT(rig.plane_sse(0, src), 128 * 64);
}

// A segment with the skip feature: its blocks are skipped inter_global
// blocks on ref_last, which for identity global motion is the zero vector.
TEST(InterSearch, SkipSegmentCodesSkippedGlobalBlocks) {
  picture a(128, 64), src(128, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 4); });
  src.fill([](int p, int x, int y) { return test::texture(p, x + 3, y, 4); });
  inter_rig rig(128, 64, 2);
  rig.set_reference(ref_last, a);
  ASSERT_TRUE(rig.code_inter(src, 60, REF_FLAG_LAST, [](compressor* cpi) {
    frame_header& h = cpi->common.hdr;
    std::memset(&h.seg, 0, sizeof h.seg);
    h.seg.enabled = 1;
    h.seg.update_map = 1;
    h.seg.feature_enabled[1][SEG_SKIP] = 1;
    const codec_common& cm = cpi->common;
    for (int r = 0; r < cm.cell_rows; ++r)
      for (int c = 0; c < cm.cell_cols; ++c) cpi->segmentation_map[(size_t)r * cm.cell_cols + c] = c >= 16 ? 1 : 0;
  }));
  rig.for_each_block([&](const block_info& b, int r, int col) {
    if (col < 16) return;
    EXPECT_EQ(b.shape, shape_64x64) << r << "," << col;
    EXPECT_EQ(b.mode, inter_global);
    EXPECT_EQ(b.ref[0], ref_last);
    EXPECT_EQ(b.skip, 1);
    EXPECT_EQ(mv_from(b.mv[0]), mv{});
  });
  // The skipped area is the reference copied.
  const frame_buffer& rec = rig.recon();
  for (int y = 0; y < 64; ++y)
    for (int x = 64; x < 128; ++x) ASSERT_EQ(fb_plane(rec, 0)[y * fb_stride(rec, 0) + x], a.at(0, x, y)) << x << "," << y;
}

// With adaptive thresholds, the entry the searches pick on a still picture
// gets cheaper to try, one never picked (intra DC) dearer.
TEST(InterSearch, ThresholdFactorsFollowTheOutcomes) {
  picture a(64, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 6); });
  inter_rig rig(64, 64, 2);
  rig.set_reference(ref_last, a);
  ASSERT_TRUE(rig.code_inter(a, 60, REF_FLAG_LAST));
  const block_info* b = rig.block_at(0, 0);
  ASSERT_EQ(b->shape, shape_64x64);
  ASSERT_EQ(b->ref[0], ref_last);
  EXPECT_EQ(mv_from(b->mv[0]), mv{});
  int entry = -1;
  for (int i = 0; i < MODE_ORDER_ENTRIES; ++i)
    if (candidate_order[i].mode == b->mode && candidate_order[i].ref0 == b->ref[0] &&
        candidate_order[i].ref1 == std::max<int>(b->ref[1], ref_none))
      entry = i;
  ASSERT_GE(entry, 0);
  const tile_search_data& t = rig.cpi->td.search->tiles[0];
  EXPECT_LT(t.threshold_factor[shape_64x64][entry], THRESHOLD_FACTOR_START);
  EXPECT_GT(t.threshold_factor[shape_64x64][7], THRESHOLD_FACTOR_START);  // intra_dc
}


// Morton order of a cell inside its superblock: the order blocks are
// coded in.
int coding_order(int r, int c) {
  int z = 0;
  for (int b = 0; b < 4; ++b) z |= (((c >> b) & 1) << (2 * b)) | (((r >> b) & 1) << (2 * b + 1));
  return z;
}

// The rates the search charges for the mode information of its chosen
// records equal what the writer's cost instance charges for them: the
// same contexts, candidate lists, trees and vector costs. (Transform trees
// are priced inside the transform search and left out here.)
TEST(InterSearch, RecordRatesEqualTheSyntaxCosts) {
  picture a(128, 64), g(128, 64), src(128, 64), from_a(128, 64), both(128, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 1); });
  g.fill([](int p, int x, int y) { return test::texture(p, x, y, 5); });
  test::predict_picture(&from_a, &a, {-6, 10});
  test::predict_picture(&both, &a, {8, 0}, 0, 0, &g, {0, -12});
  src.fill([&](int p, int x, int y) {
    const int v = x < (p ? 32 : 64) ? from_a.at(p, x, y) : both.at(p, x, y);
    return y >= (p ? 16 : 32) && ((x / 8 + y / 8) & 3) == 0 ? std::min(255, v + 9) : v;  // residual in places
  });
  for (const int speed : {1, 5}) {
    SCOPED_TRACE(speed);
    inter_rig rig(128, 64, speed);
    rig.set_reference(ref_last, a);
    rig.set_reference(ref_golden, g);
    ASSERT_TRUE(rig.code_inter(src, 80, REF_FLAG_LAST | REF_FLAG_GOLDEN));
    codec_common& cm = rig.cm();
    struct placed {
      int r, c;
      block_info bi;
    };
    std::vector<placed> blocks;
    blocks.reserve((size_t)cm.cell_rows * cm.cell_cols);
    rig.for_each_block([&](const block_info& b, int r, int col) { blocks.push_back({r, col, b}); });
    std::sort(blocks.begin(), blocks.end(), [](const placed& u, const placed& v) {
      const int su = (u.r / 16) * 64 + u.c / 16, sv = (v.r / 16) * 64 + v.c / 16;
      return su != sv ? su < sv : coding_order(u.r & 15, u.c & 15) < coding_order(v.r & 15, v.c & 15);
    });
    clear_block_grid(&cm);
    search_thread* th = rig.cpi->td.search->main.get();
    fill_mode_costs(&th->scratch->mc, *cm.fc);
    th->x->xd.fc = cm.fc.get();
    int compared = 0, skipped = 0, compound = 0;
    for (placed& p : blocks) {
      const block_shape shape = static_cast<block_shape>(p.bi.shape);
      if (p.bi.ref[0] > ref_intra && !uses_tx_tree(cm.hdr, p.bi)) {
        const int rate = inter_record_rate(rig.cpi, th, p.r, p.c, p.bi);
        block_ctx& xd = th->x->xd;
        set_block_position(&xd, p.r, p.c, shape, th->x->rec);
        block_info copy = p.bi;
        xd.bi = &copy;
        block_mv_cache mvs;
        EXPECT_EQ(rate, block_modes_rate(&xd, &mvs)) << p.r << "," << p.c << " mode " << p.bi.mode;
        ++compared;
        skipped += p.bi.skip;
        compound += p.bi.ref[1] > ref_intra;
      }
      install_block(&cm, &p.bi, p.r, p.c, shape);
    }
    EXPECT_GE(compared, 4);
    if (speed == 5) {
      EXPECT_GT(compound, 0);
      EXPECT_LT(skipped, compared);  // coded blocks with their transform types too
    }
  }
}


// The library's decoder rebuilds the inter frame the search coded, sample
// for sample: moved texture (skipped and coded inter blocks, transform
// trees or uniform sizes by speed) and new content (intra blocks).
TEST(InterSearch, DecoderRebuildsTheFrame) {
  for (const int depth : {8, 10})
    for (const int speed : {0, 2, 5}) {
      SCOPED_TRACE(testing::Message() << depth << "-bit speed " << speed);
      const int scale = depth - 8;
      inter_rig rig(
          128, 96, speed, [&](enc_config& c, extra_config&) {
            c.g_bit_depth = depth;
            c.g_input_bit_depth = (unsigned)depth;
            if (depth > 8) c.g_profile = 2;
          },
          [&](int p, int x, int y) { return test::texture(p, x, y, 8) << scale; });
      picture key(128, 96, rig.hbd), moved(128, 96, rig.hbd), src(128, 96, rig.hbd);
      const frame_buffer& k = rig.key_recon();
      key.fill([&](int p, int x, int y) {
        return rig.hbd ? samples16(fb_plane(k, p))[y * fb_stride(k, p) + x] : fb_plane(k, p)[y * fb_stride(k, p) + x];
      });
      test::predict_picture(&moved, &key, {5, -11});
      src.fill([&](int p, int x, int y) {
        const int s = p ? 1 : 0;
        if (x >= (96 >> s) && y >= (48 >> s)) return (60 + ((x >> (3 - s)) & 1) * 90) << scale;  // new content
        const int v = moved.at(p, x, y);
        // Some residual to code.
        return (y >> (4 - s)) == 1 ? std::min((255 << scale), v + (((x * 3 + y) % 11) << scale)) : v;
      });
      ASSERT_TRUE(rig.code_inter(src, 70, REF_FLAG_LAST));
      int inter = 0, intra = 0;
      rig.for_each_block([&](const block_info& b, int, int) { (b.ref[0] > ref_intra ? inter : intra)++; });
      EXPECT_GT(inter, 0);
      EXPECT_GT(intra, 0);
      EXPECT_EQ(rig.pack_and_decode(), "");
    }
}


// The shown copy of an alt-ref source: every block codes inter_global on
// the alt reference (its nearest and near, when they equal the global
// vector) or an intra mode, even where last would predict as well.
TEST(InterSearch, AltRefCopyCodesGlobalOnTheAltReference) {
  picture a(64, 64), alt(64, 64);
  a.fill([](int p, int x, int y) { return test::texture(p, x, y, 2); });
  alt.fill([](int p, int x, int y) { return test::texture(p, x, y, 3); });
  inter_rig rig(64, 64, 1);
  rig.set_reference(ref_last, alt);
  rig.set_reference(ref_alt, alt);
  ASSERT_TRUE(rig.code_inter(alt, 60, REF_FLAG_LAST | REF_FLAG_ALT, [](compressor* cpi) { cpi->rc.is_overlay = 1; }));
  int on_alt = 0;
  rig.for_each_block([&](const block_info& b, int r, int col) {
    if (b.ref[0] == ref_intra) return;
    on_alt += b.ref[0] == ref_alt;
    EXPECT_EQ(b.ref[0], ref_alt) << r << "," << col;
    EXPECT_EQ(b.ref[1], ref_none);
    EXPECT_TRUE(b.mode == inter_global || b.mode == inter_nearest || b.mode == inter_near) << b.mode;
    EXPECT_EQ(mv_from(b.mv[0]), mv{});
  });
  EXPECT_GT(on_alt, 0);
}

// The shown copy of an alt-ref source at the speeds that search the alt
// reference alone: the last reference holds the moved picture exactly, the
// alt reference a slightly noisy version of it (as the temporal filter
// leaves it). Last's better predicted-vector SAD must not mask the alt
// modes there: every block codes the alt reference with a zero vector.
TEST(InterSearch, AltRefCopySearchesEveryAltMode) {
  for (const int speed : {4, 8}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    picture a(64, 64), src(64, 64), alt(64, 64);
    a.fill([](int p, int x, int y) { return test::texture(p, x, y, 6); });
    test::predict_picture(&src, &a, mv{12, -20});
    alt.fill([&](int p, int x, int y) { return std::clamp(src.at(p, x, y) + ((x * 5 + y * 3) % 5) - 2, 0, 255); });
    inter_rig rig(64, 64, speed);
    rig.set_reference(ref_last, src);
    rig.set_reference(ref_alt, alt);
    ASSERT_TRUE(rig.code_inter(src, 60, REF_FLAG_LAST | REF_FLAG_ALT, [](compressor* cpi) { cpi->rc.is_overlay = 1; }));
    int zero_modes = 0;
    rig.for_each_block([&](const block_info& b, int r, int col) {
      EXPECT_EQ(b.ref[0], ref_alt) << r << "," << col;
      EXPECT_EQ(b.ref[1], ref_none) << r << "," << col;
      EXPECT_EQ(mv_from(b.mv[0]), mv{}) << r << "," << col;
      zero_modes += b.mode == inter_global || b.mode == inter_nearest || b.mode == inter_near;
    });
    EXPECT_GT(zero_modes, 0);
    // The noise is the only error: at most 2 per sample.
    EXPECT_LE(rig.plane_sse(0, src), 4 * 64 * 64);
  }
}

// A shown alt-ref copy whose alt reference the frame's flags dropped: with
// nothing to copy from, the frame is coded like any other (here from last,
// moved), at every speed, with or without the alt-only search. The frame
// packs and decodes to its reconstruction.
TEST(InterSearch, AltRefCopyWithoutTheAltReferenceStillCodes) {
  for (const int speed : {1, 4, 8}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    inter_rig rig(64, 64, speed, {}, [](int p, int x, int y) { return test::texture(p, x, y, 8); });
    picture key(64, 64), src(64, 64);
    const frame_buffer& k = rig.key_recon();
    key.fill([&](int p, int x, int y) { return fb_plane(k, p)[y * fb_stride(k, p) + x]; });
    const mv v{-8, 16};
    test::predict_picture(&src, &key, v);
    ASSERT_TRUE(rig.code_inter(src, 60, REF_FLAG_LAST, [](compressor* cpi) { cpi->rc.is_overlay = 1; }));
    int on_last = 0;
    rig.for_each_block(
        [&](const block_info& b, int, int) { on_last += b.ref[0] == ref_last && mv_from(b.mv[0]) == v; });
    EXPECT_GT(on_last, 0);
    EXPECT_EQ(rig.pack_and_decode(), "");
  }
}

// Masks that leave a block nothing: a segment whose reference feature
// names intra, with every intra mode masked by the speed setting. A block
// searched without a budget still codes intra_dc, so the frame has no
// holes and packs. When the segment names a reference the frame cannot
// use, no block can be coded at all: the frame fails while its blocks are
// coded, not at packing.
TEST(InterSearch, BlocksWithEveryCandidateMasked) {
  for (const int named : {int(ref_intra), int(ref_golden)}) {
    SCOPED_TRACE(testing::Message() << "segment reference " << named);
    inter_rig rig(64, 64, 1, {}, [](int p, int x, int y) { return test::texture(p, x, y, 9); });
    picture src(64, 64);
    src.fill([](int p, int x, int y) { return test::texture(p, x, y, 9) / 2 + 40; });
    const auto setup = [named](compressor* cpi) {
      frame_header& h = cpi->common.hdr;
      std::memset(&h.seg, 0, sizeof h.seg);
      h.seg.enabled = 1;
      h.seg.update_map = 1;
      h.seg.update_data = 1;
      h.seg.feature_enabled[0][SEG_REF] = 1;
      h.seg.feature_data[0][SEG_REF] = (int16_t)named;
      std::memset(cpi->segmentation_map.get(), 0, (size_t)cpi->common.cell_rows * cpi->common.cell_cols);
      for (uint16_t& m : cpi->sf.intra_y_mode_mask) m = 0;
    };
    const bool coded = rig.code_inter(src, 60, REF_FLAG_LAST, setup, named != ref_intra);
    if (named != ref_intra) {
      EXPECT_FALSE(coded);
      EXPECT_STREQ(rig.cpi->err.detail, "Failed to encode tile data");
      continue;
    }
    ASSERT_TRUE(coded);
    rig.for_each_block([&](const block_info& b, int r, int col) {
      EXPECT_EQ(b.ref[0], ref_intra) << r << "," << col;
      EXPECT_EQ(b.mode, intra_dc) << r << "," << col;
    });
    EXPECT_EQ(rig.pack_and_decode(), "");
  }
}

// Lossless inter blocks have the one 4x4 transform whatever their size, so
// blocks of 32x32 and up are coded too (the rule that keeps 4x4 transforms
// out of them holds for lossy blocks only). On a shown alt-ref copy at
// speed 8 only the alt reference is searched, and the blocks of 32x32 are
// the largest the speed allows.
TEST(InterSearch, LosslessFramesCodeLargeInterBlocks) {
  struct lossless_case {
    int speed;
    bool alt_copy;
  };
  for (const lossless_case c : {lossless_case{1, false}, lossless_case{5, false}, lossless_case{8, true}}) {
    SCOPED_TRACE(testing::Message() << "speed " << c.speed << (c.alt_copy ? " alt-ref copy" : ""));
    inter_rig rig(64, 64, c.speed, {}, [](int p, int x, int y) { return test::texture(p, x, y, 4); });
    // The source is the key frame, which the decoder holds in every slot;
    // the alt reference gets a buffer of its own (a duplicate is disabled).
    picture src(64, 64);
    const frame_buffer& k = rig.key_recon();
    src.fill([&](int p, int x, int y) { return fb_plane(k, p)[y * fb_stride(k, p) + x]; });
    rig.set_reference(ref_alt, src);
    ASSERT_TRUE(rig.code_inter(src, 0, REF_FLAG_LAST | REF_FLAG_ALT, [&](compressor* cpi) {
      if (c.alt_copy) cpi->rc.is_overlay = 1;
    }));
    ASSERT_TRUE(rig.cm().hdr.all_lossless);
    int large = 0;
    rig.for_each_block([&](const block_info& b, int, int) {
      if (b.ref[0] > ref_intra && b.shape >= shape_32x32) ++large;
    });
    EXPECT_GT(large, 0);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(rig.plane_sse(p, src), 0) << "plane " << p;
    EXPECT_EQ(rig.pack_and_decode(), "");
  }
}

}  // namespace
}  // namespace zeb
