// Inter-frame block syntax: random codable inter records (references,
// modes, candidate indices, vectors, filters, transform trees, segment
// prediction, intra blocks) written by write_frame and read back by
// read_tile must come back field by field with identical contexts; the cost
// coder prices what the writer codes without touching any state; the writer
// refuses records the syntax cannot express; vector differences code every
// class and refuse what they cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/inter/inter_block.h"
#include "common/inter/motion_field.h"
#include "entropy/block_syntax.h"
#include "entropy/coef_syntax.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/range_coder.h"
#include "entropy/rate_tables.h"
#include "entropy/superblock_syntax.h"
#include "support/codec_pair.h"
#include "support/inter_records.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::codec_side;

// The two sides store their values in different orders and scales, so a comparison can use plane,
// size, eob and the number of non-zero values, but not the values one by one.
struct tx_record {
  int plane;
  transform_size size;
  int eob;
  std::vector<int32_t> values;  // encoder: quantized in scan order; decoder: dequantized by index
};

// The block information is held by value, so the record stays valid after the grid cell or the
// reader's buffers it came from are used again.
struct block_record {
  int row, col;
  block_info bi;
  std::vector<tx_record> txs;
};

// Both sides of an inter frame: the key frame before it (headers only) set
// up the slots, and a pool holds the same previous motion field.
struct inter_pair {
  // The codecs keep pointers into the pools below, so an inter_pair has to stay where it was
  // constructed.
  codec_side enc, dec;
  buffer_pool pools[2];

  inter_pair(int w, int h, int ss_x, int ss_y, int bit_depth, test::rng& rng) {
    frame_header k = test::key_frame_header(w, h);
    // High bit depth adds 2 and any format other than 4:2:0 adds 1: 8-bit 4:2:2 gives profile 1,
    // 10-bit 4:2:0 gives 2 and 10-bit 4:4:4 gives 3.
    k.profile = (bit_depth > 8 ? 2 : 0) + (ss_x && ss_y ? 0 : 1);
    k.bit_depth = bit_depth;
    k.ss_x = ss_x;
    k.ss_y = ss_y;
    k.frame_ids_present = 1;
    k.frame_id_bits = 15;
    k.delta_id_bits = 14;
    k.current_frame_id = 7;
    k.palette_allowed = 1;
    enc.cm->hdr = k;
    std::vector<uint8_t> bytes(256);
    bit_writer bw{bytes.data(), 0};
    // The written bytes are thrown away. The call is made for its effect on enc.cm->hdr, which the
    // decoder side then copies.
    EXPECT_EQ(test::armed(enc, [&] { return write_frame_header(enc.cm.get(), &bw); }), STATUS_OK);
    // The decoder would hold the same after reading it.
    dec.cm->hdr = enc.cm->hdr;
    for (codec_side* s : {&enc, &dec}) {
      reset_frame_contexts(s->cm.get());
      set_frame_dims(s->cm.get());
      EXPECT_TRUE(alloc_frame_arrays(s->cm.get()));
      test::finish_frame(s->cm.get());
      for (auto& slot : s->cm->slots) {
        // All slots get the same id as the key frame, so an inter frame with id 8 is one step away
        // from each reference.
        slot.frame_id = 7;
        slot.id_valid = 1;
      }
    }
    // The previous frame's motion field and segment map, alike on both sides.
    const int cells = enc.cm->cell_rows * enc.cm->cell_cols;
    std::vector<frame_mv_record> field(cells);
    for (frame_mv_record& rec : field) {
      // Zero stands for an intra cell, so some cells offer no vector to the blocks that look at
      // them.
      rec.ref_frame[0] = int8_t(rng.range(0, 7));
      // Two cells in three have one reference; the rest get a second one from 5 to 7, the backward
      // group.
      rec.ref_frame[1] = rng.range(0, 2) ? int8_t(ref_none) : int8_t(rng.range(5, 7));
      for (int k2 = 0; k2 < 2; ++k2)
        for (int c = 0; c < 2; ++c) {
          rec.mv[k2][c] = int16_t(rng.range(-40, 40));
          rec.predicted_vector[k2][c] = int16_t(rng.range(-40, 40));
        }
    }
    // The map is as large as the decoder's own array, since it is copied there in full below.
    std::vector<uint8_t> seg(enc.cm->grid_capacity);
    for (uint8_t& s : seg) s = uint8_t(rng.range(0, 7));
    // Index 0 is the encoder and 1 the decoder. Each gets its own pool with a copy of the same
    // field, so neither side can pass a test by reading the other's memory.
    for (int i = 0; i < 2; ++i) {
      codec_common* cm = (i ? dec : enc).cm.get();
      pool_entry& e = pools[i].frames[0];
      e.ref_count = 1;
      EXPECT_EQ(pool_reserve_mvs(&e, field.size() * sizeof(frame_mv_record)), 0);
      std::memcpy(e.mvs, field.data(), field.size() * sizeof(frame_mv_record));
      cm->pool = &pools[i];
      // The previous frame is named by its index in the pool, so this must match the frames[0]
      // entry filled above.
      cm->prev_buffer = 0;
      std::memcpy(cm->prev_seg_map, seg.data(), seg.size());
    }
  }
  // The vector arrays belong to the pool entries and are released here.
  ~inter_pair() {
    for (auto& p : pools) pool_destroy(&p);
  }
};

// Writes the inter header once on the encoder side, which leaves in cm->hdr
// what the frame will carry (tiles, lossless segments); the slots' ids are
// put back so that the frame can be written again.
int inter_headers(inter_pair& p, const frame_header& want) {
  p.enc.cm->hdr = want;
  uint8_t scratch[1024];
  bit_writer bw{scratch, 0};
  const int s = test::armed(p.enc, [&] { return write_frame_header(p.enc.cm.get(), &bw); });
  // Every reference distance is then 8 - 7 = 1 again when write_frame codes the same header a
  // second time.
  for (auto& slot : p.enc.cm->slots) slot.frame_id = 7;
  return s;
}

// Builds on the header that the key frame left in the codec, which already holds the size, format
// and id settings. The result turns most inter tools on, and the individual cases switch them off
// or replace them.
frame_header inter_template(const codec_common& cm) {
  frame_header h = cm.hdr;
  h.is_inter = 1;
  h.is_shown = 1;
  h.intra_only = 0;
  h.error_resilient = 0;
  h.context_reset = 0;
  h.refresh_mask = 0x01;
  h.current_frame_id = 8;
  for (int r = 1; r < REF_FRAMES; ++r) {
    // Each reference uses the slot of its own number, so no two of them share one.
    h.ref_slot[r] = r;
    h.ref_sign[r] = r >= ref_bwd;
  }
  h.eighth_pel_mv = 1;
  h.frame_filter = FILTER_SWITCHABLE;
  h.use_previous_mvs = 1;
  h.tx_mode = policy_select;
  h.ref_mode = REF_SELECT;
  // The base index is well above 0, so blocks are lossy unless a segment feature changes that.
  h.quant.base_q = 90;
  for (auto& m : h.global_motion) m = identity_warp();
  return h;
}

// Random records in coding order with random tokens for their transform
// blocks; blocks are installed as they are made, as the writer sees them.
struct inter_generator {
  // The generator works directly on the encoder's grid. It does the writer's walk in advance,
  // because candidate lists, contexts and chroma positions of a block depend on the blocks before
  // it.
  codec_common* cm;
  test::rng& rng;
  token_store* store;
  std::vector<block_record>* out;
  test::inter_record_options opt;
  block_ctx xd;
  block_mv_cache mvs;
  test::delta_state deltas;

  // Makes one block in four steps: choose a random record at this position, install it as a
  // neighbour for later blocks, store its colour maps, then store tokens for its transform blocks.
  // The order of the pushes matters, as the writer takes them from the store in sequence.
  void block(int row, int col, block_shape shape) {
    set_block_position(&xd, row, col, shape, nullptr);
    block_info* bi = info_at(cm, row, col);
    // Clearing the cell first gives fields that the record leaves unset a known zero, which the
    // comparison of both vectors relies on for blocks with one reference.
    std::memset(bi, 0, sizeof *bi);
    xd.bi = bi;
    // The candidate lists belong to the previous position and have to be rebuilt for this one.
    mvs.built = 0;
    test::random_inter_record(rng, &xd, &mvs, &deltas, opt);
    install_block(cm, bi, row, col, shape);
    // The record is copied after the block is final; the palette and token steps below only read
    // it.
    block_record rec{row, col, *bi, {}};
    for (int t = 0; t < 2; ++t) {
      if (!bi->palette_size[t]) continue;
      int vw, vh, bw, bh;
      palette_plane_size(&xd, t, &vw, &vh, &bw, &bh);
      std::vector<uint8_t> m(vw * vh);
      // A colour index has to lie below the palette size: for 4 colours the draw is 0 to 3.
      for (uint8_t& v : m) v = uint8_t(rng.range(0, bi->palette_size[t] - 1));
      ASSERT_TRUE(push_color_map(store, t, m.data(), vw, vw, vh));
    }
    // A skipped block has no transform blocks in the stream, and its record keeps an empty list.
    if (!bi->skip) {
      const bool inter = bi->ref[0] > ref_intra;
      // Small blocks in subsampled formats may have no chroma of their own, in which case only
      // luma is coded.
      for (int p = 0; p < (xd.has_chroma ? 3 : 1); ++p) {
        tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
        transform_kind kind;
        const int n = block_tx_blocks(&xd, p, pos, &kind);
        for (int i = 0; i < n; ++i) {
          const int count = tsize_coeffs[pos[i].size];
          tx_record t{p, pos[i].size, 0, std::vector<int32_t>(count, 0)};
          // One transform block in three is empty; the others end within the first 20 scan
          // positions, which keeps the frames small.
          t.eob = rng.range(0, 2) ? rng.range(1, std::min(count, 20)) : 0;
          for (int k = 0; k < t.eob; ++k) t.values[k] = rng.range(0, 2) ? 0 : rng.range(-30, 30);
          // The end position is defined by the last non-zero value, so a zero drawn there is
          // replaced by -1. With eob 3, the draws {0, 5, 0} become {0, 5, -1}; left alone, the
          // real end would be 2.
          if (t.eob) t.values[t.eob - 1] = t.values[t.eob - 1] ? t.values[t.eob - 1] : -1;
          const scan_order& so = get_scan(inter, pos[i].size, kind);
          std::vector<int32_t> raster(count, 0);
          // The values were drawn in scan order, but the token builder takes them by position in
          // the block, so each is moved through the scan table.
          for (int k = 0; k < t.eob; ++k) raster[so.scan[k]] = t.values[k];
          ASSERT_TRUE(push_tx_tokens(store, p, pos[i].size, kind, raster.data(), t.eob, so.scan));
          rec.txs.push_back(std::move(t));
        }
      }
    }
    out->push_back(std::move(rec));
  }

  // Chooses a random split that the syntax can code at this position and recurses in coding order.
  // A square that starts outside the frame produces nothing, exactly as nothing is coded for it.
  void partition(int row, int col, block_shape square) {
    if (row >= cm->cell_rows || col >= cm->cell_cols) return;
    const int half = shape_width_cells[square] >> 1;
    // A half counts as present when its first cell is inside the frame. If the lower half is
    // missing, only a horizontal or quad split can be chosen; if the right one is missing,
    // vertical or quad; with both missing the quad split is forced.
    const bool lower = row + half < cm->cell_rows, right = col + half < cm->cell_cols;
    std::vector<split_kind> options;
    if (lower && right) options = {split_none, split_horizontal, split_vertical, split_quad};
    else if (right) options = {split_horizontal, split_quad};
    else if (lower) options = {split_vertical, split_quad};
    else options = {split_quad};
    split_kind s;
    // Draws again until the resulting shape has a valid chroma counterpart, so the loop depends on
    // at least one option being valid.
    do s = options[rng.range(0, int(options.size()) - 1)];
    while (!chroma_shape_valid(subsize_of(square, s), cm->hdr.ss_x, cm->hdr.ss_y));
    const block_shape sub = subsize_of(square, s);
    switch (s) {
      case split_none: block(row, col, sub); break;
      case split_horizontal:
        block(row, col, sub);
        // The first part is coded in any case, while the second exists only when it begins inside
        // the frame.
        if (row + half < cm->cell_rows) block(row + half, col, sub);
        break;
      case split_vertical:
        block(row, col, sub);
        if (col + half < cm->cell_cols) block(row, col + half, sub);
        break;
      default:
        for (int k = 0; k < 4; ++k) {
          // The quarters run in raster order: k = 2 gives row offset half and column offset 0, the
          // lower left.
          const int r = row + (k >> 1) * half, c = col + (k & 1) * half;
          // An 8x8 square is the end of the recursion. Its quarters are blocks themselves and need
          // the frame check here, which partition would otherwise make.
          if (square == shape_8x8) {
            if (r < cm->cell_rows && c < cm->cell_cols) block(r, c, sub);
          } else {
            partition(r, c, sub);
          }
        }
    }
  }

  void tile(const tile_bounds& b) {
    start_tile(&xd, cm, b);
    // The previous field has to be connected before the first block, as the candidate search reads
    // it.
    mvs.prev_field = previous_motion_field(cm);
    // The running quantizer and loop-filter values start over in each tile, so that tiles do not
    // depend on one another.
    deltas.q = cm->hdr.quant.base_q;
    deltas.lf = 0;
    for (int row = b.row_start; row < b.row_end; row += SB_CELLS) {
      start_superblock_row(&xd);
      for (int col = b.col_start; col < b.col_end; col += SB_CELLS) {
        // Set once per superblock, ahead of its first block, since the deltas are tied to that
        // point.
        deltas.sb_first = true;
        partition(row, col, shape_64x64);
      }
    }
  }
};

struct decoded_frame {
  std::vector<block_record> blocks;
};

// Called by the reader for each block. It copies the block information and coefficients out at
// once, and lists the transform blocks plane by plane, the same order in which the generator
// recorded them.
bool collect(void* user, block_ctx*, const decoded_block& b) {
  auto* f = static_cast<decoded_frame*>(user);
  block_record rec{b.cell_row, b.cell_col, *b.bi, {}};
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < b.tx_count[p]; ++i) {
      const decoded_tx& t = b.tx[p][i];
      rec.txs.push_back({p, t.size, t.eob, std::vector<int32_t>(t.coeffs, t.coeffs + tsize_coeffs[t.size])});
    }
  f->blocks.push_back(std::move(rec));
  return true;
}

// Compares only fields that the syntax carries for this kind of block; others may differ without
// meaning anything. The ASSERT macros leave just this function, so the caller has to check
// HasFatalFailure.
void expect_same_inter_block(const codec_common& cm, const block_record& e, const block_record& d) {
  ASSERT_EQ(e.row, d.row);
  ASSERT_EQ(e.col, d.col);
  const block_info &a = e.bi, &b = d.bi;
  ASSERT_EQ(a.shape, b.shape);
  EXPECT_EQ(a.segment_id, b.segment_id);
  EXPECT_EQ(a.skip, b.skip);
  EXPECT_EQ(a.qindex, b.qindex);
  EXPECT_EQ(a.lf_delta, b.lf_delta);
  // This has to stop on a mismatch, because the first reference decides which set of fields is
  // compared below.
  ASSERT_EQ(a.ref[0], b.ref[0]);
  EXPECT_EQ(a.ref[1], b.ref[1]);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.tx_size, b.tx_size);
  EXPECT_EQ(a.min_tx_square, b.min_tx_square);
  EXPECT_EQ(a.tx_kind, b.tx_kind);
  if (a.ref[0] <= ref_intra) {
    EXPECT_EQ(a.uv_mode, b.uv_mode);
    EXPECT_EQ(a.angle_delta[0], b.angle_delta[0]);
    EXPECT_EQ(a.angle_delta[1], b.angle_delta[1]);
  } else {
    EXPECT_EQ(a.ref_mv_index, b.ref_mv_index);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(a.mv[k][0], b.mv[k][0]) << "vector " << k;
      EXPECT_EQ(a.mv[k][1], b.mv[k][1]) << "vector " << k;
      EXPECT_EQ(a.predicted_mv[k][0], b.predicted_mv[k][0]);
      EXPECT_EQ(a.predicted_mv[k][1], b.predicted_mv[k][1]);
    }
    EXPECT_EQ(a.interp_filter[0], b.interp_filter[0]);
    EXPECT_EQ(a.interp_filter[1], b.interp_filter[1]);
    EXPECT_EQ(a.interintra_mode, b.interintra_mode);
    EXPECT_EQ(a.interintra_wedge, b.interintra_wedge);
    EXPECT_EQ(a.motion_mode, b.motion_mode);
    EXPECT_EQ(a.compound_type, b.compound_type);
    // A wedge index is coded for the wedge compound type and for a wedge inter-intra block; for
    // any other block it is not compared.
    if (a.compound_type == 1 || a.interintra_wedge) {
      EXPECT_EQ(a.wedge_index, b.wedge_index);
    }
    if (a.compound_type == 1) {
      EXPECT_EQ(a.wedge_sign, b.wedge_sign);
    }
    if (a.compound_type == 2) {
      EXPECT_EQ(a.mask_type, b.mask_type);
    }
    if (uses_tx_tree(cm.hdr, a)) {
      // Only cells inside the frame carry a transform size that both sides must agree on. In a
      // frame of 34 cell rows, a block 8 cells high at row 32 is compared over 34 - 32 = 2 rows.
      const int rows = std::min<int>(shape_height_cells[a.shape], cm.cell_rows - e.row);
      const int cols = std::min<int>(shape_width_cells[a.shape], cm.cell_cols - e.col);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) ASSERT_EQ(a.inter_tx_sizes[r][c], b.inter_tx_sizes[r][c]) << r << "," << c;
    }
  }
  ASSERT_EQ(e.txs.size(), d.txs.size());
  for (size_t i = 0; i < e.txs.size(); ++i) {
    ASSERT_EQ(e.txs[i].plane, d.txs[i].plane);
    ASSERT_EQ(e.txs[i].size, d.txs[i].size);
    EXPECT_EQ(e.txs[i].eob, d.txs[i].eob);
    // Non-zero exactly where a value was coded (the dequantization is the intra test's).
    int coded = 0, decoded = 0;
    for (int32_t v : e.txs[i].values) coded += v != 0;
    for (int32_t v : d.txs[i].values) decoded += v != 0;
    EXPECT_EQ(coded, decoded) << "tx " << i;
  }
}

struct inter_case {
  const char* name;
  int width, height, ss_x, ss_y, bit_depth;
  std::function<void(frame_header&)> setup;
  test::inter_record_options opt;
};

std::vector<inter_case> inter_cases() {
  // Both option sets are shared between rows: the first brings in motion modes and long vector
  // differences, the second narrows the references and raises the share of intra blocks.
  test::inter_record_options motion;
  motion.motion_modes = true;
  motion.new_mv_range = 400;
  test::inter_record_options restricted;
  // Bit r - 1 admits reference r, so 0x11 leaves references 1 and 5.
  restricted.allowed_refs = 0x11;  // last and bwd only
  restricted.intra_percent = 30;
  return {
      {"4:2:0 8-bit, compound by block, eighth-pel, switchable filters, previous vectors, trees", 200, 136, 1, 1, 8,
       [](frame_header&) {}, motion},
      {"4:4:4 10-bit, temporal segment ids with reference and skip features, block deltas", 130, 70, 0, 0, 10,
       [](frame_header& h) {
         h.seg.enabled = 1;
         h.seg.update_map = 1;
         // Ids are predicted from the previous map, which inter_pair filled with random values
         // from 0 to 7, so both right and wrong predictions can occur.
         h.seg.temporal_update = 1;
         h.seg.update_data = 1;
         // Segments 1 and 2 fix the reference, one to an inter reference and one to intra, and
         // segment 3 fixes the skip flag. Blocks in them omit the matching syntax, which the
         // reader has to infer.
         h.seg.feature_enabled[1][SEG_REF] = 1;
         h.seg.feature_data[1][SEG_REF] = ref_last2;
         h.seg.feature_enabled[2][SEG_REF] = 1;
         h.seg.feature_data[2][SEG_REF] = ref_intra;
         h.seg.feature_enabled[3][SEG_SKIP] = 1;
         h.seg.feature_enabled[4][SEG_ALT_LF] = 1;
         h.seg.feature_data[4][SEG_ALT_LF] = 5;
         // Possible only because no segment here changes the quantizer, as the header does not
         // allow both together.
         h.delta.q_present = 1;
         h.delta.q_res_log2 = 1;
         h.delta.lf_present = 1;
       },
       {}},
      {"4:2:2 compound only, quarter-pel, inter-intra and masked compound, 2 tile columns", 520, 90, 1, 0, 8,
       [](frame_header& h) {
         h.ref_mode = REF_COMPOUND;
         h.eighth_pel_mv = 0;
         h.interintra_enabled = 1;
         h.masked_compound_enabled = 1;
         // At 520 samples the frame is wide enough for two columns, so contexts and candidates
         // have to stop at a tile border.
         h.tiles.col_log2 = 1;
       },
       motion},
      {"4:2:0 single references out of two, fixed smooth filter, uniform 16x16 transforms, small sets, map kept", 99,
       57, 1, 1, 8,
       [](frame_header& h) {
         h.ref_mode = REF_SINGLE;
         h.frame_filter = 1;
         h.tx_mode = policy_16x16;
         h.small_tx_set = 1;
         h.use_previous_mvs = 0;
         h.seg.enabled = 1;
         // Segmentation stays on but no ids are coded, so each block has to take its id from the
         // previous map.
         h.seg.update_map = 0;
       },
       restricted},
      {"4:2:0 with lossless segments and select, inter-intra by single-reference frames", 72, 40, 1, 1, 8,
       [](frame_header& h) {
         h.ref_mode = REF_SINGLE;
         h.interintra_enabled = 1;
         h.seg.enabled = 1;
         h.seg.update_map = 1;
         h.seg.update_data = 1;
         h.seg.abs_delta = 1;
         for (int s = 0; s < 8; ++s) {
           h.seg.feature_enabled[s][SEG_ALT_Q] = 1;
           // With absolute values the number is the quantizer index itself: odd segments get 0 and
           // are lossless, even ones get 40, 42, 44 and 46. One frame thus mixes lossless and
           // lossy blocks.
           h.seg.feature_data[s][SEG_ALT_Q] = int16_t(s & 1 ? 0 : 40 + s);
         }
       },
       {}},
  };
}

TEST(InterSyntax, RandomInterFramesRoundTrip) {
  test::rng rng(101);
  // One total for each group of inter syntax. They add up over all cases and are checked at the
  // end, so that a group which the random records never reach cannot go unnoticed.
  uint64_t refs = 0, compound = 0, modes = 0, indices = 0, vectors = 0, splits = 0, filters = 0, segments = 0,
           motion = 0;
  for (const inter_case& ic : inter_cases())
    for (int rep = 0; rep < 2; ++rep) {
      SCOPED_TRACE(ic.name);
      inter_pair p(ic.width, ic.height, ic.ss_x, ic.ss_y, ic.bit_depth, rng);
      // The template is taken after the constructor has written the key header, since it inherits
      // that header's fields.
      frame_header h = inter_template(*p.enc.cm);
      ic.setup(h);
      // What the header fixes (tiles, lossless segments) before deciding blocks.
      ASSERT_EQ(inter_headers(p, h), STATUS_OK) << p.enc.err.detail;
      codec_common* cm = p.enc.cm.get();
      // The blocks are generated against an empty grid, so no cell left from earlier use acts as a
      // neighbour.
      clear_block_grid(cm);
      const tile_params& tp = cm->hdr.tiles;
      const int tiles = tp.cols * tp.rows;
      std::vector<std::unique_ptr<token_store>> stores;
      std::vector<token_store*> store_ptrs;
      std::vector<block_record> expected;
      // Saved so that the header which write_frame arrives at can be checked against the one the
      // blocks were generated for.
      const frame_header decided = cm->hdr;
      for (int t = 0; t < tiles; ++t) {
        // Tiles are numbered row by row: with 2 columns, tile 3 is row 1, column 1.
        const tile_bounds b = tile_bounds_of(tp, t / tp.cols, t % tp.cols, cm->cell_cols, cm->cell_rows);
        stores.push_back(std::make_unique<token_store>());
        ASSERT_TRUE(token_store_alloc(stores.back().get(), b.col_end - b.col_start, b.row_end - b.row_start,
                                      cm->hdr.ss_x, cm->hdr.ss_y));
        store_ptrs.push_back(stores.back().get());
        auto g = std::make_unique<inter_generator>(
            inter_generator{cm, rng, stores.back().get(), &expected, ic.opt, {}, {}, {}});
        g->tile(b);
        // A failed ASSERT inside the generator returns only from its own method, so the test has
        // to look for it before it writes incomplete records.
        if (HasFatalFailure()) return;
      }
      // The header goes back to what was requested, because write_frame codes it anew and has to
      // reach the same decisions as the first time.
      cm->hdr = h;
      std::vector<uint8_t> frame(1 << 22);
      tile_buffers buffers;
      pack_result res;
      ASSERT_EQ(test::armed(p.enc, [&] {
                  return write_frame(cm, store_ptrs.data(), nullptr, pack_options{}, &buffers, frame.data(),
                                     uint32_t(frame.size()), &res);
                }),
                STATUS_OK)
          << p.enc.err.detail;
      ASSERT_TRUE(test::same_header(decided, cm->hdr));
      frame.resize(res.frame_size);

      decoded_frame got;
      codec_common* dm = p.dec.cm.get();
      ASSERT_EQ(test::armed(p.dec, [&] { return test::read_frame_blocks(dm, frame, collect, &got); }), STATUS_OK)
          << p.dec.err.detail;
      ASSERT_TRUE(test::same_header(cm->hdr, dm->hdr));
      ASSERT_EQ(got.blocks.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        // The block number goes into the trace, as the helper's messages do not say which block
        // differed.
        SCOPED_TRACE(i);
        expect_same_inter_block(*dm, expected[i], got.blocks[i]);
        if (HasFatalFailure()) return;
      }
      // Segment maps as both sides leave them.
      if (dm->hdr.seg.enabled) {
        // Rows are compared one at a time over the visible columns, since each side has its own
        // stride and the cells beyond the frame edge do not matter.
        for (int r = 0; r < dm->cell_rows; ++r)
          ASSERT_EQ(0, std::memcmp(cm->seg_map + r * cm->grid_stride, dm->seg_map + r * dm->grid_stride,
                                   size_t(dm->cell_cols)));
      }
      // Every stored context is compared, not just the one this frame saved, so an adaptation
      // result written to a wrong place is found as well.
      for (int i = 0; i < FRAME_CONTEXTS; ++i)
        EXPECT_EQ(0, std::memcmp(&cm->frame_contexts[i], &dm->frame_contexts[i], sizeof(frame_context)));
      // What the reader counted, over all frames.
      const frame_counts& n = *dm->counts;
      for (const auto& c : n.single_ref) for (const auto& k : c) refs += k[0] + k[1];
      for (const auto& c : n.comp_dir) compound += c[0] + c[1];
      for (const auto& c : n.newmv) modes += c[0] + c[1];
      for (const auto& c : n.compound_mode) for (uint32_t v : c) modes += v;
      for (const auto& c : n.drl) indices += c[0] + c[1];
      for (const auto& c : n.mv) for (uint32_t v : c.joints) vectors += v;
      // Only the branch that splits is counted; a tree that never splits would otherwise satisfy
      // the check.
      for (const auto& c : n.tx_split) splits += c[1];
      for (const auto& c : n.interp_filter) for (uint32_t v : c) filters += v;
      for (const auto& c : n.seg_pred) segments += c[1];
      for (const auto& c : n.motion_mode) for (uint32_t v : c) motion += v;
    }
  // Every inter group was read and counted somewhere.
  for (const uint64_t total : {refs, compound, modes, indices, vectors, splits, filters, segments, motion})
    EXPECT_GT(total, 0u);
}

// The cost coder prices each block's mode information as the writer then
// codes it, and leaves every context, the segment map and the counts alone.
TEST(InterSyntax, CostCoderPricesWhatTheWriterCodes) {
  test::rng rng(5);
  inter_pair p(256, 128, 1, 1, 8, rng);
  frame_header h = inter_template(*p.enc.cm);
  h.seg.enabled = 1;
  h.seg.update_map = 1;
  h.seg.temporal_update = 1;
  ASSERT_EQ(inter_headers(p, h), STATUS_OK);
  codec_common* cm = p.enc.cm.get();
  clear_block_grid(cm);
  // The frame's probabilities have to be loaded before the copy below is made from them.
  ASSERT_EQ(setup_frame_context(cm), 0);
  // The writer adapts this private copy as it codes, and the cost coder reads the same one, so
  // each price uses the probabilities that the writer is about to use.
  auto fc = std::make_unique<frame_context>(*cm->fc);
  auto counts = std::make_unique<frame_counts>();
  std::memset(counts.get(), 0, sizeof *counts);
  std::vector<uint8_t> buf(1 << 20);
  symbol_writer w;
  open_symbol_writer(&w, buf.data());
  test::inter_record_options opt;
  opt.motion_modes = true;
  // Palettes stay off because this walk has no token store to hold their colour maps.
  opt.palettes = false;
  auto xd = std::make_unique<block_ctx>();
  start_tile(xd.get(), cm, tile_bounds_of(cm->hdr.tiles, 0, 0, cm->cell_cols, cm->cell_rows));
  xd->fc = fc.get();
  xd->counts = counts.get();
  auto mvs = std::make_unique<block_mv_cache>();
  mvs->prev_field = previous_motion_field(cm);
  test::delta_state deltas{cm->hdr.quant.base_q, 0, true};
  int64_t priced = 0;
  // 8x8 and 4x8 blocks in raster order: a plain walk the syntax accepts.
  for (int row = 0; row < cm->cell_rows; row += 2) {
    if ((row & (SB_CELLS - 1)) == 0) start_superblock_row(xd.get());
    for (int col = 0; col < cm->cell_cols; col += 2) {
      // Row and column are both even, so their sum modulo 6 is 0, 2 or 4, and one position in
      // three is split into two 4x8 blocks. In row 0 these are columns 0, 6 and 12.
      const block_shape shape = (row + col) % 6 == 0 ? shape_4x8 : shape_8x8;
      for (int half = 0; half < (shape == shape_4x8 ? 2 : 1); ++half) {
        set_block_position(xd.get(), row, col + half, shape, nullptr);
        block_info* bi = info_at(cm, row, col + half);
        std::memset(bi, 0, sizeof *bi);
        xd->bi = bi;
        mvs->built = 0;
        deltas.sb_first = false;
        test::random_inter_record(rng, xd.get(), mvs.get(), &deltas, opt);
        // The snapshot is taken as raw bytes, so a change to any member of the context is noticed,
        // including those that no accessor shows.
        std::vector<uint8_t> before(sizeof(block_ctx));
        std::memcpy(before.data(), xd.get(), sizeof(block_ctx));
        const std::vector<uint8_t> seg_before(cm->seg_map, cm->seg_map + cm->grid_capacity);
        // This array lives in the codec and not in block_ctx, so the byte copy above does not
        // cover it.
        const std::vector<uint8_t> txfm_before(cm->above_txfm.get(), cm->above_txfm.get() + cm->above_capacity);
        const frame_counts counts_before = *counts;
        // The price has to be taken before the writer runs, because writing adapts the
        // probabilities and updates the contexts on which the price depends.
        const int64_t rate = block_modes_rate(xd.get(), mvs.get());
        ASSERT_GE(rate, 0);
        EXPECT_EQ(0, std::memcmp(before.data(), xd.get(), sizeof(block_ctx)));
        EXPECT_EQ(seg_before, std::vector<uint8_t>(cm->seg_map, cm->seg_map + cm->grid_capacity));
        EXPECT_EQ(txfm_before, std::vector<uint8_t>(cm->above_txfm.get(), cm->above_txfm.get() + cm->above_capacity));
        EXPECT_EQ(0, std::memcmp(&counts_before, counts.get(), sizeof counts_before));
        priced += rate;
        symbol_write_coder c(&w);
        ASSERT_TRUE(block_modes(c, xd.get(), mvs.get()));
        // Installed only after it is coded, so that the block does not become its own neighbour
        // but is there for the next one.
        install_block(cm, bi, row, col + half, shape);
      }
    }
  }
  close_symbol_writer(&w);
  // Prices are in units of 1/512 bit, so bytes are multiplied by 8 and 512: 100 bytes correspond
  // to 409600.
  const double coded = double(w.size) * 8 * 512;
  // Table prices are rounded and the coder adds a few closing bits, so the totals are compared
  // within 2 percent.
  EXPECT_NEAR(double(priced) / coded, 1.0, 0.02);
}

// Records the syntax cannot express are refused by the writer (and by the
// cost coder alike), leaving nothing half-coded to the caller.
TEST(InterSyntax, WriterRefusesRecordsItCannotCode) {
  test::rng rng(17);
  inter_pair p(128, 64, 1, 1, 8, rng);
  frame_header h = inter_template(*p.enc.cm);
  // At quarter-sample precision an odd vector difference cannot be coded, which one of the cases
  // depends on.
  h.eighth_pel_mv = 0;
  h.use_previous_mvs = 0;
  ASSERT_EQ(inter_headers(p, h), STATUS_OK);
  codec_common* cm = p.enc.cm.get();
  clear_block_grid(cm);
  ASSERT_EQ(setup_frame_context(cm), 0);
  block_ctx xd;
  start_tile(&xd, cm, tile_bounds_of(cm->hdr.tiles, 0, 0, cm->cell_cols, cm->cell_rows));
  xd.fc = cm->fc.get();
  // A moving neighbour on the left of the blocks under test.
  block_info left{};
  left.shape = shape_16x16;
  left.ref[0] = ref_last;
  left.ref[1] = ref_none;
  left.mode = inter_new;
  left.mv[0][0] = 8;
  left.mv[0][1] = -8;
  install_block(cm, &left, 0, 0, shape_16x16);
  block_mv_cache mvs;
  struct bad_case {
    const char* what;
    int row, col;
    block_shape shape;
    // Receives a block that both coders have just accepted and makes it impossible to code in one
    // respect.
    std::function<void(block_ctx*, block_mv_cache*, block_info*)> spoil;
  };
  const bad_case cases[] = {
      {"nearest vector that is not the candidate", 0, 4, shape_16x16,
       [](block_ctx* x, block_mv_cache* m, block_info* bi) {
         bi->mode = inter_nearest;
         const mv d[2] = {};
         test::set_mode_vectors(x, m, d);
         // A step of 2 is legal at this precision, so the refusal can only come from the
         // difference to the candidate.
         bi->mv[0][1] = int16_t(bi->mv[0][1] + 2);
       }},
      {"odd new-vector difference at quarter-sample precision", 0, 4, shape_16x16,
       [](block_ctx* x, block_mv_cache* m, block_info* bi) {
         bi->mode = inter_new;
         // The row difference 2 is valid, so just the odd 3 in the column is at fault.
         const mv d[2] = {{2, 3}, {}};
         test::set_mode_vectors(x, m, d);
       }},
      {"new-vector difference beyond the largest class", 0, 4, shape_16x16,
       [](block_ctx* x, block_mv_cache* m, block_info* bi) {
         bi->mode = inter_new;
         const mv d[2] = {};
         test::set_mode_vectors(x, m, d);
         // The vectors were set for a zero difference first, so the added amount is the whole
         // difference. It lies 2 beyond the maximum.
         bi->mv[0][0] = int16_t(bi->mv[0][0] + MV_DIFF_MAX + 2);
       }},
      {"compound pair on a 4x8 block", 0, 4, shape_4x8,
       [](block_ctx*, block_mv_cache*, block_info* bi) {
         bi->ref[1] = ref_alt;
         bi->mode = comp_global_global;
       }},
      {"pair that is no reference type", 0, 4, shape_16x16,
       [](block_ctx*, block_mv_cache*, block_info* bi) {
         bi->ref[0] = ref_last2;
         bi->ref[1] = ref_last3;
         bi->mode = comp_global_global;
       }},
      {"bilinear filter chosen per block", 0, 4, shape_16x16,
       [](block_ctx*, block_mv_cache*, block_info* bi) { bi->interp_filter[1] = 3; }},
      {"candidate index beyond the list", 0, 4, shape_16x16,
       [](block_ctx*, block_mv_cache*, block_info* bi) { bi->ref_mv_index = 1; }},
      {"transform tree with a size its node cannot have", 0, 4, shape_32x32,
       [](block_ctx*, block_mv_cache*, block_info* bi) {
         // The plain block is skipped and codes no transform tree, so skip has to be cleared
         // before the wrong size can matter.
         bi->skip = 0;
         bi->inter_tx_sizes[0][1] = tsize_4x4;  // inside the final 32x32 node
       }},
      {"motion mode without neighbours to overlap", 8, 8, shape_16x16,
       [](block_ctx*, block_mv_cache*, block_info* bi) { bi->motion_mode = 1; }},
  };
  for (const bad_case& bc : cases) {
    SCOPED_TRACE(bc.what);
    set_block_position(&xd, bc.row, bc.col, bc.shape, nullptr);
    // The block stays a local variable and is not installed in the grid, so the cases do not
    // influence each other.
    block_info bi{};
    xd.bi = &bi;
    mvs.built = 0;
    // A plain inter block first, which both coders accept.
    bi.shape = bc.shape;
    bi.qindex = cm->hdr.quant.base_q;
    bi.ref[0] = ref_last;
    bi.ref[1] = ref_none;
    bi.mode = inter_global;
    bi.skip = 1;
    // With -1 the block has no inter-intra part; a zero would name the first mode.
    bi.interintra_mode = -1;
    bi.tx_size = max_rect_tsize[bc.shape];
    set_uniform_inter_tx_sizes(&bi, static_cast<transform_size>(bi.tx_size));
    const mv none[2] = {};
    ASSERT_TRUE(test::set_mode_vectors(&xd, &mvs, none));
    symbol_cost_coder fine;
    // Proves that the block is codable before it is spoiled. Without this, a mistake in the plain
    // block would make every refusal below pass for the wrong reason.
    ASSERT_TRUE(block_modes(fine, &xd, &mvs));
    bc.spoil(&xd, &mvs, &bi);
    std::vector<uint8_t> buf(4096);
    symbol_writer w;
    open_symbol_writer(&w, buf.data());
    symbol_write_coder c(&w);
    EXPECT_FALSE(block_modes(c, &xd, &mvs));
    close_symbol_writer(&w);
    symbol_cost_coder cost;
    // The search uses the cost coder to judge a record, so it has to reject exactly what the
    // writer would reject.
    EXPECT_FALSE(block_modes(cost, &xd, &mvs));
  }
}

// Reference, filter and intra/inter contexts of hand-made neighbour
// pairs, worked out from the rules by hand.
TEST(InterSyntax, ContextsFollowTheNeighbours) {
  // Builds a neighbour with one reference; the filters default to 0 and matter only in the filter
  // checks further down.
  const auto single = [](int r, int fy = 0, int fx = 0) {
    block_info b{};
    b.shape = shape_8x8;
    b.ref[0] = int8_t(r);
    b.ref[1] = ref_none;
    b.interp_filter[0] = uint16_t(fy);
    b.interp_filter[1] = uint16_t(fx);
    return b;
  };
  const auto pair = [](int r0, int r1) {
    block_info b{};
    b.shape = shape_8x8;
    b.ref[0] = int8_t(r0);
    b.ref[1] = int8_t(r1);
    return b;
  };
  const block_info intra = single(ref_intra);
  struct ctx_case {
    const char* what;
    const block_info* above;
    const block_info* left;
    // comp, single A..F, comp_dir, uni 0..2, fwd 0..2
    int want[14];
  };
  const block_info s_last = single(ref_last), s_bwd = single(ref_bwd), s_golden = single(ref_golden);
  const block_info c_last_alt = pair(ref_last, ref_alt), c_bwd_alt = pair(ref_bwd, ref_alt);
  const block_info c_last_golden = pair(ref_last, ref_golden), c_last2_bwd = pair(ref_last2, ref_bwd);
  const ctx_case cases[] = {
      {"no neighbours", nullptr, nullptr, {1, 2, 1, 2, 2, 2, 1, 2, 1, 1, 1, 2, 2, 2}},
      {"last above and left", &s_last, &s_last, {0, 4, 1, 4, 4, 3, 1, 3, 2, 1, 1, 3, 0, 2}},
      {"two-sided pair above, intra left", &c_last_alt, &intra, {3, 2, 0, 3, 3, 1, 1, 1, 1, 1, 1, 3, 1, 3}},
      {"backward reference above only", &s_bwd, nullptr, {1, 0, 2, 2, 2, 2, 2, 2, 0, 1, 1, 3, 2, 2}},
      {"one-sided pairs on both sides", &c_bwd_alt, &c_last_golden, {4, 2, 1, 2, 2, 2, 2, 3, 1, 0, 0, 2, 2, 4}},
      {"golden above, two-sided pair left", &s_golden, &c_last2_bwd, {2, 4, 2, 1, 1, 0, 2, 1, 2, 1, 0, 2, 4, 2}},
  };
  // One empty codec is enough, since the neighbours are set by hand and no frame data is read.
  codec_common cm;
  for (const ctx_case& k : cases) {
    SCOPED_TRACE(k.what);
    block_ctx xd;
    xd.cm = &cm;
    // The neighbours are given directly and not through the grid; a null pointer stands for one
    // that is not available.
    xd.above_bi = k.above;
    xd.left_bi = k.left;
    const ref_contexts rc = reference_contexts(&xd);
    // The order has to match the columns of want: 1 + 6 + 1 + 3 + 3 = 14 values.
    const int got[14] = {rc.comp,   rc.single[0], rc.single[1], rc.single[2], rc.single[3], rc.single[4], rc.single[5],
                         rc.comp_dir, rc.uni[0],  rc.uni[1],    rc.uni[2],    rc.fwd[0],    rc.fwd[1],    rc.fwd[2]};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(got[i], k.want[i]) << "context " << i;
    // The backward contexts are not listed in the table because they equal two of the
    // single-reference ones.
    EXPECT_EQ(rc.bwd[0], rc.single[1]);
    EXPECT_EQ(rc.bwd[1], rc.single[5]);
  }

  // Filters: a neighbour counts only when it shares a reference.
  const block_info left = single(ref_last, 1, 2), above = single(ref_alt, 0, 0);
  block_ctx xd;
  xd.cm = &cm;
  xd.left_bi = &left;
  xd.above_bi = &above;
  EXPECT_EQ(interp_filter_context(&xd, 0, ref_last, ref_none), 1);
  // Only the left block shares the reference. The second direction starts at 8 and its filter is
  // 2, giving 10; the first direction above gives plain 1.
  EXPECT_EQ(interp_filter_context(&xd, 1, ref_last, ref_none), 10);
  EXPECT_EQ(interp_filter_context(&xd, 0, ref_last, ref_alt), 7);   // 1 against 0: none
  // No neighbour uses golden, so neither filter counts: 8 for the direction plus 3 for no agreed
  // filter. In the line before, a compound block starts at 4 and the two filters disagree, giving
  // 4 + 3 = 7.
  EXPECT_EQ(interp_filter_context(&xd, 1, ref_golden, ref_none), 11);

  // Intra/inter: both intra 3, one of two 1, none 0; a lone intra neighbour 2.
  const struct {
    const block_info *a, *l;
    int want;
  } ii[] = {{&intra, &intra, 3}, {&intra, &s_last, 1}, {&s_last, &c_bwd_alt, 0}, {&intra, nullptr, 2},
            {nullptr, &s_bwd, 0}, {nullptr, nullptr, 0}};
  for (const auto& k : ii) {
    xd.above_bi = k.a;
    xd.left_bi = k.l;
    EXPECT_EQ(intra_inter_context(&xd), k.want);
  }
}

// Vector differences: every class boundary round-trips at both precisions;
// at quarter-sample precision the eighth bit is implied (even values only);
// magnitudes beyond the last class are refused.
TEST(InterSyntax, VectorDifferencesCodeEveryClass) {
  auto fc = std::make_unique<frame_context>();
  load_default_context(fc.get());
  // The values stand in pairs on both sides of a class limit, such as 16 and 18 or 32 and 34, up
  // to the largest, 16384. All are even, so the same list serves both precisions.
  const int values[] = {0, 2, -2, 16, -16, 18, 32, 34, 64, 66, 128, 130, 1024, 1026, 8192, 8194, 16384, -16384};
  for (const bool hp : {true, false}) {
    std::vector<mv> diffs;
    for (int a : values)
      for (int b : {0, 6, -34}) diffs.push_back({int16_t(a), int16_t(b)});
    if (hp) {
      // Odd differences exist only at eighth-sample precision. The column is paired with the row:
      // 15 goes with -14, 1 with 0, and -1 with 3.
      for (int a : {1, -1, 15, 17, 31, 33, 16383}) diffs.push_back({int16_t(a), int16_t(a > 0 ? 1 - a : 3)});
    }
    // A reference other than zero makes sure that the difference is coded and not the vector
    // itself.
    const mv ref{-40, 72};
    std::vector<uint8_t> buf(1 << 16);
    symbol_writer w;
    open_symbol_writer(&w, buf.data());
    auto wfc = std::make_unique<frame_context>(*fc);
    for (const mv& d : diffs)
      ASSERT_TRUE(write_mv(&w, wfc.get(), nullptr, {int16_t(ref.row + d.row), int16_t(ref.col + d.col)}, ref, 1, hp));
    close_symbol_writer(&w);
    symbol_reader r;
    open_symbol_reader(&r, buf.data(), w.size);
    // The reader starts from the same untouched context as the writer did, so that both adapt
    // through the same sequence of states.
    auto rfc = std::make_unique<frame_context>(*fc);
    for (const mv& d : diffs) {
      const mv got = read_mv(&r, rfc.get(), nullptr, ref, 1, hp);
      EXPECT_EQ(got.row - ref.row, d.row) << (hp ? "eighth" : "quarter");
      EXPECT_EQ(got.col - ref.col, d.col) << (hp ? "eighth" : "quarter");
    }
    EXPECT_FALSE(symbol_reader_failed(&r));
    // Equal contexts at the end mean that both sides adapted the same symbols in the same order.
    EXPECT_EQ(0, std::memcmp(wfc.get(), rfc.get(), sizeof(frame_context)));
  }
  std::vector<uint8_t> buf(64);
  symbol_writer w;
  open_symbol_writer(&w, buf.data());
  // One reason per call: one step too large at the fine precision, too large but even at the
  // coarse one, and within range but odd at the coarse one.
  EXPECT_FALSE(write_mv(&w, fc.get(), nullptr, {16385, 0}, {}, 0, true));
  EXPECT_FALSE(write_mv(&w, fc.get(), nullptr, {0, -16386}, {}, 0, false));
  EXPECT_FALSE(write_mv(&w, fc.get(), nullptr, {3, 0}, {}, 0, false));
  close_symbol_writer(&w);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// The search's vector prices are the syntax's: every table entry is what
// the cost coder gives for that difference, and a run of vectors coded
// with the tables' probabilities takes what they add up to.
TEST(InterSyntax, VectorCostTablesAreTheSyntaxPrices) {
  test::rng rng(8);
  auto fc = std::make_unique<frame_context>();
  load_default_context(fc.get());
  {
    // Adapted CDFs, so that the contexts and components differ.
    std::vector<uint8_t> buf(1 << 16);
    symbol_writer w;
    open_symbol_writer(&w, buf.data());
    for (int i = 0; i < 400; ++i)
      write_mv(&w, fc.get(), nullptr, {int16_t(rng.range(-300, 300) * 2), int16_t(rng.range(-20, 20) * 2)}, {},
               i % MV_CONTEXTS, true);
    close_symbol_writer(&w);
  }
  // The 8-bit probabilities adapt only between frames: skew them so that
  // each sign, bit and eighth has two different prices.
  for (mv_context_probs& m : fc->mv)
    for (mv_component_probs& p : m.comps) {
      // The range 20 to 235 stays away from the extremes of an 8-bit probability while making the
      // two outcomes of a bit differ in price.
      p.sign = uint8_t(rng.range(20, 235));
      p.class0 = uint8_t(rng.range(20, 235));
      p.class0_hp = uint8_t(rng.range(20, 235));
      p.hp = uint8_t(rng.range(20, 235));
      for (uint8_t& b : p.bits) b = uint8_t(rng.range(20, 235));
    }
  auto table = std::make_unique<mv_cost_table>();
  for (int ctx = 0; ctx < MV_CONTEXTS; ++ctx)
    for (const bool hp : {true, false}) {
      SCOPED_TRACE(ctx);
      // The same table is filled again for every context and precision, so each fill has to
      // replace all entries, including those that are invalid only at the coarser precision.
      fill_mv_cost_table(table.get(), *fc, ctx, hp);
      // The entry for a difference v sits at index MV_DIFF_RANGE + v, so that negative ones have a
      // place too.
      EXPECT_EQ(table->comp[0][MV_DIFF_RANGE + 3] == MV_COST_INVALID, !hp);  // odd eighths
      // Every entry, both components: the table is built from per-symbol
      // prices, so each class, integer bit and fraction must add up as the
      // coder prices them.
      for (int k = 0; k < 2; ++k)
        for (int v = -MV_DIFF_RANGE; v <= MV_DIFF_RANGE; ++v) {
          // A zero component is expressed by the joint symbol and has no component price of its
          // own, and odd values have none at quarter precision.
          if (v == 0 || (!hp && (v & 1))) continue;
          // A fresh copy for every value, as the coder takes the probabilities by reference.
          mv_component_probs p = fc->mv[ctx].comps[k];
          symbol_cost_coder exact;
          mv_component(exact, p, nullptr, hp, v);
          ASSERT_EQ(table->comp[k][MV_DIFF_RANGE + v], exact.cost) << k << " " << v;
        }
      std::vector<mv> diffs;
      for (int i = 0; i < 300; ++i) {
        // Every fifth vector covers the whole range and the others stay within 200, so both the
        // rare large classes and the common small ones are used.
        const int range = i % 5 == 0 ? MV_DIFF_RANGE : 200;
        // Every third column difference is zero, which exercises the joint symbols for vectors
        // that move in one direction only.
        int dr = rng.range(-range, range), dc = i % 3 ? rng.range(-range, range) : 0;
        if (!hp) {
          // Clearing the lowest bit makes the value even, rounding downwards: 7 becomes 6 and -7
          // becomes -8.
          dr &= ~1;
          dc &= ~1;
        }
        diffs.push_back({int16_t(dr), int16_t(dc)});
      }
      int64_t priced = 0;
      for (const mv& d : diffs) {
        mv_context_probs probs = fc->mv[ctx];
        mv copy = d;
        symbol_cost_coder exact;
        ASSERT_TRUE(mv_difference(exact, probs, nullptr, hp, &copy));
        // The prediction (5, -7) is arbitrary; the rate must depend only on the difference from
        // it.
        ASSERT_EQ(mv_rate(*table, 5, -7, 5 + d.row, -7 + d.col), exact.cost) << d.row << "," << d.col;
        priced += exact.cost;
      }
      // One step beyond the table has to give the invalid price and must not be looked up.
      EXPECT_EQ(mv_rate(*table, 0, 0, MV_DIFF_RANGE + 1, 0), int(MV_COST_INVALID));
      // Coded with probabilities held still (a fresh copy per vector).
      std::vector<uint8_t> buf(1 << 16);
      symbol_writer w;
      open_symbol_writer(&w, buf.data());
      for (const mv& d : diffs) {
        auto still = std::make_unique<frame_context>(*fc);
        ASSERT_TRUE(write_mv(&w, still.get(), nullptr, d, {}, ctx, hp));
      }
      close_symbol_writer(&w);
      // The sum of the prices is compared with the bytes really written, at 512 units per bit, so
      // an error shared by the table and the cost coder would still show.
      EXPECT_NEAR(double(priced) / (double(w.size) * 8 * 512), 1.0, 0.02);
    }
}

}  // namespace
}  // namespace zeb
