// Inter frames end to end: streams from the inter stream maker (chosen
// records through the block writer and the shared reconstruction) must
// decode to the maker's reconstruction sample for sample, across formats,
// reference structures, modes, vectors, filters, transform trees,
// segmentation and error resilience; streams that use a tool this decoder
// does not build are refused with a detail that names it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"
#include "entropy/block_syntax.h"
#include "support/inter_stream.h"

namespace zeb {
namespace {

using test::inter_stream_maker;
using test::moved;
using test::plain_picture;
using test::stream_frame;
using test::inter_frame;
using test::key_frame;

struct decoder {
  codec_handle h{};
  decoder() {
    const dec_config cfg{1, 0, 0, 1};
    EXPECT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  }
  ~decoder() { codec_close(&h); }
  int decode(const std::vector<uint8_t>& p) { return decode_data(&h, p.data(), p.size(), nullptr, 0); }
  // The pictures the last decode produced.
  std::vector<plain_picture> outputs() {
    std::vector<plain_picture> out;
    frame_cursor c = nullptr;
    while (image_desc* img = take_frame(&h, &c)) out.push_back(test::picture_of(*img));
    return out;
  }
  std::string detail() {
    const char* d = status_detail(&h);
    return d ? d : "";
  }
};

// Codes the frame, decodes it and compares what the decoder shows with
// what the maker expects (nothing for hidden frames).
void code_and_check(inter_stream_maker& maker, decoder& dec, const plain_picture& src, const stream_frame& f,
                    const char* what) {
  SCOPED_TRACE(what);
  const auto bytes = maker.frame(src, f);
  ASSERT_FALSE(bytes.empty()) << maker.error();
  ASSERT_EQ(dec.decode(bytes), STATUS_OK) << dec.detail();
  const auto out = dec.outputs();
  const bool shown = f.kind != stream_frame::INTRA_ONLY && f.shown;
  ASSERT_EQ(out.size(), shown ? 1u : 0u);
  if (shown) {
    ASSERT_EQ(test::first_difference(out[0], maker.last_recon()), "");
  }
}

struct format_case {
  const char* name;
  int width, height, ss_x, ss_y, bit_depth;
  int tile_log2;
};

const format_case formats[] = {
    {"420 8-bit", 96, 80, 1, 1, 8, 0},
    {"420 odd size", 99, 71, 1, 1, 8, 0},
    {"422 10-bit", 96, 64, 1, 0, 10, 0},
    {"444 8-bit", 72, 64, 0, 0, 8, 0},
    {"440 10-bit", 64, 72, 0, 1, 10, 0},
    {"420 12-bit, 2x2 tiles", 520, 140, 1, 1, 12, 1},
};

// Single and compound references, every mode, fixed and switchable filters,
// both precisions, previous-frame vectors and transform trees.
TEST(DecodeInterFrames, MatchTheMakersReconstruction) {
  test::stream_stats total;
  for (const format_case& c : formats) {
    SCOPED_TRACE(c.name);
    inter_stream_maker maker;
    decoder dec;
    const plain_picture base = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 21);
    stream_frame k = key_frame();
    k.tile_col_log2 = k.tile_row_log2 = c.tile_log2;
    code_and_check(maker, dec, base, k, "key frame");

    stream_frame a = inter_frame(0, 0x02, 2);
    a.ref_mode = REF_SINGLE;
    a.tile_col_log2 = a.tile_row_log2 = c.tile_log2;
    code_and_check(maker, dec, moved(base, 3, 1), a, "single references, switchable filters, eighth-sample");

    stream_frame b = inter_frame(1, 0x01, 3);
    b.records.compound_percent = 60;
    b.tile_col_log2 = c.tile_log2;
    code_and_check(maker, dec, moved(base, 5, -2), b, "compound references by block");

    stream_frame d = inter_frame(0, 0x04, 4);
    d.ref_slot[ref_last2] = 1;
    d.use_previous_mvs = true;
    d.eighth_pel_mv = false;
    d.frame_filter = 2;
    d.ref_mode = REF_COMPOUND;
    d.base_q = 120;
    code_and_check(maker, dec, moved(base, 8, -3), d, "previous vectors, quarter-sample, sharp filter, compound only");

    stream_frame e = inter_frame(2, 0x08, 5);
    e.use_previous_mvs = true;
    e.tx_mode = policy_32x32;
    e.small_tx_set = true;
    e.frame_filter = 3;
    e.records.new_mv_range = 300;
    e.records.far_mv_percent = 20;
    code_and_check(maker, dec, moved(base, 10, 0), e, "uniform transforms, bilinear, vectors far beyond the frame");

    stream_frame g = inter_frame(3, 0x10, 6);
    g.records.intra_percent = 40;
    g.records.skip_percent = 40;
    g.records.split_percent = 70;
    g.base_q = 30;
    code_and_check(maker, dec, moved(base, 12, 2), g, "intra blocks, skips and deep trees");
    if (HasFatalFailure()) return;

    const test::stream_stats& s = maker.stats();
    for (int m = 0; m < MODE_COUNT; ++m) total.modes[m] += s.modes[m];
    total.compound += s.compound;
    total.intra += s.intra;
    total.skipped += s.skipped;
    total.tree_splits += s.tree_splits;
    total.dual_filters += s.dual_filters;
    total.subsample_mvs += s.subsample_mvs;
    total.outside_mvs += s.outside_mvs;
  }
  // The streams covered what this test claims.
  for (int m = 0; m < MODE_COUNT; ++m) EXPECT_GT(total.modes[m], 0) << "mode " << m;
  for (const int n : {total.compound, total.intra, total.skipped, total.tree_splits, total.dual_filters,
                      total.subsample_mvs, total.outside_mvs})
    EXPECT_GT(n, 0);
}

// Vectors chosen by hand: blocks at the frame's edges point beyond them at
// sub-sample positions, in both directions and both references.
TEST(DecodeInterFrames, SubsampleVectorsAcrossTheEdges) {
  for (const format_case& c : {formats[1], formats[2], formats[3]}) {
    SCOPED_TRACE(c.name);
    inter_stream_maker maker;
    decoder dec;
    const plain_picture base = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 31);
    code_and_check(maker, dec, base, key_frame(), "key frame");
    for (const bool hp : {true, false}) {
      stream_frame f = inter_frame(0, 0x01, hp ? 7 : 8);
      f.eighth_pel_mv = hp;
      f.records.intra_percent = 0;
      f.choose = [&](block_ctx* xd, block_mv_cache* mvs, block_info* bi) {
        const int rows = xd->cm->cell_rows, cols = xd->cm->cell_cols;
        const bool top = xd->cell_row == 0, left = xd->cell_col == 0;
        const bool bottom = xd->cell_row + xd->h_cells >= rows, right = xd->cell_col + xd->w_cells >= cols;
        if (!(top || left || bottom || right) || bi->skip) return;
        const bool pair = bi->ref[1] > ref_intra;
        bi->mode = pair ? comp_new_new : inter_new;
        bi->ref_mv_index = 0;
        // Up to 20 samples beyond the nearest edges, off the sample grid.
        const int odd = hp ? 3 : 2;
        const int row = top ? -(xd->cell_row * 32) - 160 - odd : bottom ? 150 + odd : odd;
        const int col = left ? -(xd->cell_col * 32) - 120 - odd : right ? 130 + odd : -odd;
        const mode_vectors v = reference_vectors(xd, mvs, *bi);
        mv d[2];
        for (int k = 0; k < 2; ++k) d[k] = {int16_t(row + 2 * k - v.ref[k].row), int16_t(col - 2 * k - v.ref[k].col)};
        ASSERT_TRUE(test::set_mode_vectors(xd, mvs, d));
      };
      code_and_check(maker, dec, moved(base, 2, 2), f, hp ? "eighth-sample" : "quarter-sample");
    }
    EXPECT_GT(maker.stats().outside_mvs, 10);
    EXPECT_GT(maker.stats().subsample_mvs, 10);
  }
}

// Lossless inter frames rebuild the source exactly: prediction plus the
// residual of every transform block, nothing lost on either side.
TEST(DecodeInterFrames, LosslessFramesReproduceTheSource) {
  for (const format_case& c : {formats[0], formats[4]}) {
    SCOPED_TRACE(c.name);
    inter_stream_maker maker;
    decoder dec;
    const plain_picture base = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 41);
    stream_frame k = key_frame();
    k.base_q = 0;
    code_and_check(maker, dec, base, k, "key frame");
    for (int i = 1; i <= 2; ++i) {
      stream_frame f = inter_frame(0, 0x01, 40 + i);
      f.base_q = 0;
      f.records.skip_percent = 0;
      const plain_picture src = moved(base, 3 * i, -i);
      code_and_check(maker, dec, src, f, "lossless inter frame");
      EXPECT_EQ(test::first_difference(maker.last_recon(), src), "");
    }
  }
}

// Hidden frames, refresh masks, shown stored frames, intra-only frames,
// error resilience with frame ids, context slots and frames that do not
// update the probabilities; at the end every slot holds what the maker
// holds.
TEST(DecodeInterFrames, ReferenceSlotsAndShownStoredFrames) {
  inter_stream_maker maker;
  decoder dec;
  const plain_picture base = test::make_test_picture(120, 72, 1, 1, 8, 51);
  code_and_check(maker, dec, base, key_frame(), "key frame");

  stream_frame hidden = inter_frame(0, 0x08, 11);
  hidden.shown = false;
  code_and_check(maker, dec, moved(base, 4, 0), hidden, "hidden frame into slot 3");
  {
    SCOPED_TRACE("slot 3 shown");
    ASSERT_EQ(dec.decode(maker.show_stored(3)), STATUS_OK) << dec.detail();
    const auto out = dec.outputs();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(test::first_difference(out[0], maker.slot_picture(3)), "");
  }

  stream_frame after = inter_frame(3, 0x01, 12);
  after.ref_slot[ref_golden] = 0;
  after.context_slot = 2;
  code_and_check(maker, dec, moved(base, 6, 1), after, "from the shown slot, context slot 2");

  stream_frame io;
  io.kind = stream_frame::INTRA_ONLY;
  io.refresh_mask = 0x20;
  io.seed = 13;
  code_and_check(maker, dec, moved(base, 1, 5), io, "intra-only frame into slot 5");

  stream_frame er = inter_frame(5, 0x04, 14);
  er.error_resilient = true;
  er.ref_slot[ref_alt] = 3;
  code_and_check(maker, dec, moved(base, 2, 6), er, "error resilient, from the intra-only frame");

  stream_frame nb = inter_frame(2, 0x40, 15);
  nb.no_backward_update = true;
  nb.use_previous_mvs = true;
  nb.context_slot = 2;
  code_and_check(maker, dec, moved(base, 3, 7), nb, "no backward update, previous vectors");

  stream_frame last = inter_frame(6, 0x81, 16);
  last.context_slot = 2;
  last.use_previous_mvs = true;
  code_and_check(maker, dec, moved(base, 5, 7), last, "context slot 2 after a frame that kept it");

  for (int s = 0; s < REF_SLOTS; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(dec.decode(maker.show_stored(s)), STATUS_OK) << dec.detail();
    const auto out = dec.outputs();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(test::first_difference(out[0], maker.slot_picture(s)), "");
  }
}

// Segment ids coded, predicted from the previous map and kept; reference
// and skip features; lossless and quantizer segments.
TEST(DecodeInterFrames, SegmentationWithPrediction) {
  inter_stream_maker maker;
  decoder dec;
  const plain_picture base = test::make_test_picture(128, 96, 1, 1, 8, 61);
  stream_frame k = key_frame();
  k.seg.enabled = 1;
  k.seg.update_data = 1;
  k.seg.feature_enabled[2][SEG_ALT_Q] = 1;
  k.seg.feature_data[2][SEG_ALT_Q] = -40;
  code_and_check(maker, dec, base, k, "key frame with segments");

  stream_frame f = inter_frame(0, 0x01, 21);
  f.seg.enabled = 1;
  f.seg.update_map = 1;
  f.seg.temporal_update = 1;
  f.seg.update_data = 1;
  f.seg.abs_delta = 0;
  f.seg.feature_enabled[1][SEG_REF] = 1;
  f.seg.feature_data[1][SEG_REF] = ref_last2;
  f.seg.feature_enabled[3][SEG_SKIP] = 1;
  f.seg.feature_enabled[4][SEG_REF] = 1;
  f.seg.feature_data[4][SEG_REF] = ref_intra;
  f.seg.feature_enabled[5][SEG_ALT_Q] = 1;
  f.seg.feature_data[5][SEG_ALT_Q] = -60;  // a lossless segment
  code_and_check(maker, dec, moved(base, 2, 1), f, "temporal prediction with features");

  stream_frame kept = inter_frame(0, 0x01, 22);
  kept.seg.enabled = 1;
  kept.seg.update_map = 0;
  code_and_check(maker, dec, moved(base, 4, 2), kept, "map kept from the previous frame");

  stream_frame again = inter_frame(0, 0x01, 23);
  again.seg.enabled = 1;
  again.seg.update_map = 1;
  again.seg.temporal_update = 1;
  code_and_check(maker, dec, moved(base, 6, 3), again, "predicted from the kept map");
  EXPECT_GT(maker.stats().predicted_segments, 0);
}

// Tools this decoder does not build: the frame is refused with the status
// for unsupported features and a detail that names the tool, and the
// decoder then waits for a key frame.
TEST(DecodeInterFrames, UnbuiltToolsAreRefused) {
  struct tool_case {
    const char* name;
    const char* detail;
    std::function<void(stream_frame&)> setup;
    int other_width;  // the refused frame's size when it differs from the key frame's
  };
  const auto force_motion = [](int mode) {
    return [mode](block_ctx* xd, block_mv_cache*, block_info* bi) {
      if (bi->ref[0] <= ref_intra || !motion_mode_coded(xd, *bi)) return;
      if (mode == 2 && (!has_warp_samples(xd, bi->ref[0]) || reference_is_scaled(*xd->cm, bi->ref[0]))) return;
      bi->motion_mode = mode;
      if (mode == 2) bi->interp_filter[0] = bi->interp_filter[1] = 0;
    };
  };
  const tool_case cases[] = {
      {"inter-intra", "Inter-intra", [](stream_frame& f) {
         f.ref_mode = REF_SINGLE;
         f.interintra_enabled = true;
         f.records.interintra = false;
       }, 0},
      {"masked compound", "Masked compound", [](stream_frame& f) {
         f.masked_compound_enabled = true;
         f.records.masked_compound = false;
       }, 0},
      {"global motion", "Global motion", [](stream_frame& f) {
         f.global_motion[ref_last2].type = WARP_TRANSLATION;
         f.global_motion[ref_last2].p[0] = 8192 * 6;
       }, 0},
      {"scaled reference", "Scaled reference", [](stream_frame& f) { f.ref_slot[ref_last] = 1; }, 80},
      {"overlapped motion", "Overlapped-block", [&](stream_frame& f) {
         f.ref_mode = REF_SINGLE;
         f.records.intra_percent = 0;
         f.choose = force_motion(1);
         f.tolerate_unbuilt = true;
       }, 0},
      {"warped motion", "Warped motion", [&](stream_frame& f) {
         f.ref_mode = REF_SINGLE;
         f.records.intra_percent = 0;
         f.choose = force_motion(2);
         f.tolerate_unbuilt = true;
       }, 0},
  };
  for (const tool_case& c : cases) {
    SCOPED_TRACE(c.name);
    inter_stream_maker maker;
    decoder dec;
    const plain_picture base = test::make_test_picture(64, 64, 1, 1, 8, 71);
    code_and_check(maker, dec, base, key_frame(), "key frame");
    plain_picture src = moved(base, 2, 2);
    if (c.other_width) {
      src = test::make_test_picture(c.other_width, 64, 1, 1, 8, 72);
      stream_frame io;
      io.kind = stream_frame::INTRA_ONLY;
      io.refresh_mask = 0x02;
      code_and_check(maker, dec, src, io, "intra-only frame of another size");
    }
    stream_frame f = inter_frame(0, 0x01, 81);
    c.setup(f);
    const auto bytes = maker.frame(src, f);
    ASSERT_FALSE(bytes.empty()) << maker.error();
    EXPECT_EQ(dec.decode(bytes), STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(dec.detail().find(c.detail), std::string::npos) << dec.detail();
    EXPECT_TRUE(dec.outputs().empty());
    // Nothing decodes until a key frame.
    const auto next = maker.frame(moved(base, 3, 3), inter_frame(0, 0x01, 82));
    ASSERT_FALSE(next.empty()) << maker.error();
    EXPECT_EQ(dec.decode(next), STATUS_FRAME_CORRUPT);
    code_and_check(maker, dec, base, key_frame(), "key frame after the refusal");
  }
}

}  // namespace
}  // namespace zeb
