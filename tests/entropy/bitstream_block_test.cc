// Block syntax end to end: random intra decisions on a block-info grid and
// token stores are written by write_frame (write_superblock for every
// superblock) and read back by read_superblock; every block, colour map,
// coefficient, CDEF index and restoration unit must come back, and encoder
// and decoder must end with identical contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/quant/quant_matrix.h"
#include "entropy/block_syntax.h"
#include "entropy/coef_syntax.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/range_coder.h"
#include "entropy/superblock_syntax.h"
#include "support/codec_pair.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::codec_side;

// Used for both sides of the round trip. The two forms of values are not directly comparable;
// expect_same_block dequantizes the encoder's and maps its scan positions to indices.
struct tx_record {
  int plane;
  transform_size size;
  transform_kind kind;
  std::vector<int32_t> values;  // quantized, scan order (encoder) / dequantized, index order (decoder)
  int eob;
};

// bi is a copy of the block's decisions, so the record stays valid on its own after the grid moves
// on or is rewritten.
struct block_record {
  int row, col;
  block_info bi;
  std::vector<uint8_t> map[2];  // encoder: visible part; decoder: whole block plane area
  std::vector<tx_record> txs;
};

// Generates random but codable decisions for every block of a tile, in the
// order the writer will walk them.
struct grid_generator {
  // The references and pointers are borrowed. out is shared by all tiles, so blocks pile up there
  // in tile order, the order in which decoding is expected to deliver them.
  codec_common* cm;
  test::rng& rng;
  token_store* store;
  std::vector<block_record>* out;
  block_ctx xd;
  // The quantizer index and loop-filter delta in force. They carry over from block to block and
  // from one superblock to the next, and start anew at each tile.
  int running_q = 0, running_lf = 0;
  bool sb_first = true;

  // Some splits give a block whose chroma part has no valid shape under the frame's subsampling;
  // such a split cannot be chosen.
  bool allowed(block_shape square, split_kind s) const {
    const block_shape sub = subsize_of(square, s);
    return chroma_shape_valid(sub, cm->hdr.ss_x, cm->hdr.ss_y);
  }

  split_kind pick(int row, int col, block_shape square) {
    const int half = shape_width_cells[square] >> 1;
    // True when the lower or right half starts inside the frame. Where one does not, only splits
    // that cut along that edge are listed, and at a corner only the quad split.
    const bool lower = row + half < cm->cell_rows, right = col + half < cm->cell_cols;
    std::vector<split_kind> options;
    // split_quad is listed twice to favour smaller blocks. With the extra entry below, a whole
    // 64x64 square draws it in three of six cases.
    if (lower && right) options = {split_none, split_horizontal, split_vertical, split_quad, split_quad};
    else if (right) options = {split_horizontal, split_quad};
    else if (lower) options = {split_vertical, split_quad};
    else options = {split_quad};
    if (square == shape_64x64 && lower && right) options.push_back(split_quad);
    // Draws again until a split is allowed, so it ends only if the list holds at least one allowed
    // split.
    for (;;) {
      const split_kind s = options[rng.range(0, int(options.size()) - 1)];
      if (allowed(square, s)) return s;
    }
  }

  void partition(int row, int col, block_shape square) {
    // A quad split near an edge also visits quadrants outside the frame; these hold no blocks.
    if (row >= cm->cell_rows || col >= cm->cell_cols) return;
    const split_kind s = pick(row, col, square);
    const block_shape sub = subsize_of(square, s);
    const int half = shape_width_cells[square] >> 1;
    switch (s) {
      case split_none: block(row, col, sub); break;
      case split_horizontal:
        block(row, col, sub);
        // The second half exists only if it starts inside the frame. The same test guards the
        // vertical split below.
        if (row + half < cm->cell_rows) block(row + half, col, sub);
        break;
      case split_vertical:
        block(row, col, sub);
        if (col + half < cm->cell_cols) block(row, col + half, sub);
        break;
      default:
        // Visits the quadrants in raster order: k = 0 to 3 gives top left, top right, bottom left,
        // bottom right.
        for (int k = 0; k < 4; ++k) {
          const int r = row + (k >> 1) * half, c = col + (k & 1) * half;
          // An 8x8 square is the end of the recursion: its quadrants are coded as blocks directly,
          // with no further partition choice.
          if (square == shape_8x8) {
            if (r < cm->cell_rows && c < cm->cell_cols) block(r, c, sub);
          } else {
            partition(r, c, sub);
          }
        }
    }
  }

  // Decides one block, pushes its colour maps and tokens to the store, then records it. The order
  // of pushes matters, since the store is later consumed in the same block order.
  void block(int row, int col, block_shape shape) {
    const frame_header& h = cm->hdr;
    set_block_position(&xd, row, col, shape, nullptr);
    block_info* bi = info_at(cm, row, col);
    // Starts from zeros, so that choices not made for this block, such as palette sizes and angle
    // deltas, hold the value that the comparison expects of an uncoded field.
    std::memset(bi, 0, sizeof *bi);
    xd.bi = bi;
    install_block(cm, bi, row, col, shape);
    bi->shape = shape;
    bi->ref[0] = ref_intra;
    bi->ref[1] = ref_none;
    bi->segment_id = uint8_t(h.seg.enabled ? rng.range(0, 7) : 0);
    const int seg = bi->segment_id;
    // Forced when the segment carries the skip feature; otherwise one block in four skips.
    bi->skip = seg_feature_active(h.seg, seg, SEG_SKIP) ? 1 : uint8_t(rng.range(0, 3) == 0);
    // Cleared even if no deltas are coded here, because only the first block of a superblock may
    // change them.
    if (sb_first) {
      sb_first = false;
      if (block_deltas_coded(h, row, col, shape, bi->skip)) {
        // The change is a multiple of the coded resolution: with q_res_log2 = 1 it lies between -6
        // and 6 in steps of 2. The lower bound of 1 keeps the index from reaching 0.
        running_q = std::clamp(running_q + rng.range(-3, 3) * (1 << h.delta.q_res_log2), 1, 255);
        if (h.delta.lf_present) running_lf = std::clamp(running_lf + rng.range(-2, 3) * (1 << h.delta.lf_res_log2), 0, 63);
      }
    }
    // Stored in each block, also where nothing is coded, so the comparison checks that the reader
    // carries the values forward.
    bi->qindex = running_q;
    bi->lf_delta = running_lf;
    const bool lossless = h.seg_lossless[seg];
    // Lossless blocks have just the 4x4 transform, so no size is drawn.
    if (lossless) {
      bi->tx_size = tsize_4x4;
    } else if (intra_tx_size_coded(h, shape, false)) {
      bi->tx_size = tx_size_of_symbol(shape, rng.range(0, tx_size_category(shape) + 1));
    } else {
      bi->tx_size = uniform_tx_size(shape, h.tx_mode);
    }
    // One draw in four forces DC, on top of the random modes, so that enough blocks qualify for a
    // palette.
    bi->mode = rng.range(0, 3) ? rng.range(0, INTRA_MODES - 1) : int(intra_dc);
    // Without chroma the mode stays at DC, as nothing is coded for it.
    bi->uv_mode = xd.has_chroma ? (rng.range(0, 2) ? rng.range(0, INTRA_MODES - 1) : int(intra_dc)) : int(intra_dc);
    if (angle_deltas_coded(shape)) {
      if (is_directional_mode(bi->mode)) bi->angle_delta[0] = int8_t(rng.range(-3, 3));
      if (is_directional_mode(bi->uv_mode)) bi->angle_delta[1] = int8_t(rng.range(-3, 3));
    }
    const int max_color = (1 << h.bit_depth) - 1;
    if (palette_allowed_for(h, shape)) {
      // A palette needs the DC mode. Luma and chroma decide separately, each with an even chance.
      if (bi->mode == intra_dc && rng.range(0, 1)) {
        bi->palette_size[0] = uint8_t(rng.range(2, 8));
        for (int i = 0; i < bi->palette_size[0]; ++i) bi->palette_colors[0][i] = uint16_t(rng.range(0, max_color));
      }
      if (xd.has_chroma && bi->uv_mode == intra_dc && rng.range(0, 1)) {
        // One size covers both chroma planes: entry i of colours 1 and 2 together forms one colour
        // pair.
        bi->palette_size[1] = uint8_t(rng.range(2, 8));
        for (int i = 0; i < bi->palette_size[1]; ++i) {
          bi->palette_colors[1][i] = uint16_t(rng.range(0, max_color));
          bi->palette_colors[2][i] = uint16_t(rng.range(0, max_color));
        }
      }
    }
    const transform_size tx = static_cast<transform_size>(bi->tx_size);
    // When no kind is coded, tx_kind keeps its zero. Otherwise the kind comes from the set that
    // applies to this transform size, since others have no symbol.
    if (tx_kind_coded(h, *bi, false, tx)) {
      const int set = tx_set_of(tx, false, h.small_tx_set);
      bi->tx_kind = tx_set_members[set][rng.range(0, tx_set_size[set] - 1)];
    }

    block_record rec;
    rec.row = row;
    rec.col = col;
    for (int t = 0; t < 2; ++t) {
      const int n = bi->palette_size[t];
      if (!n) continue;
      int vw, vh, bw, bh;
      // vw and vh are the part inside the frame, bw and bh the whole block. Only the visible part
      // is generated and stored.
      palette_plane_size(&xd, t, &vw, &vh, &bw, &bh);
      std::vector<uint8_t>& m = rec.map[t];
      m.resize(vw * vh);
      // Runs of equal colours so that every context occurs.
      for (int i = 0; i < vh; ++i)
        for (int j = 0; j < vw; ++j)
          m[i * vw + j] = (i || j) && rng.range(0, 2) ? m[i ? (i - 1) * vw + j : j - 1] : uint8_t(rng.range(0, n - 1));
      ASSERT_TRUE(push_color_map(store, t, m.data(), vw, vw, vh));
    }
    // Skipped blocks push no tokens, and their record keeps an empty transform list.
    if (!bi->skip) {
      for (int p = 0; p < (xd.has_chroma ? 3 : 1); ++p) {
        tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
        transform_kind kind;
        // Lists the plane's transform blocks in coding order along with the kind they share.
        const int n = block_tx_blocks(&xd, p, pos, &kind);
        for (int i = 0; i < n; ++i) {
          const int count = tsize_coeffs[pos[i].size];
          tx_record t{p, pos[i].size, kind, std::vector<int32_t>(count, 0), 0};
          const int mode = rng.range(0, 4);
          // One block in five is empty, one may end anywhere, and three end within the first 24
          // positions, which keeps most blocks short.
          t.eob = mode == 0 ? 0 : mode == 1 ? rng.range(1, count) : rng.range(1, std::min(count, 24));
          const int32_t max_mag = max_coef_magnitude(pos[i].size, h.bit_depth);
          for (int k = 0; k < t.eob; ++k) {
            // Half of the magnitudes are 0, 30 percent are 1, 15 percent lie in 2 to 20, and the
            // rest go up to 5000 or the size's maximum if that is lower.
            const int r = rng.range(0, 99);
            const int32_t m = r < 50 ? 0 : r < 80 ? 1 : r < 95 ? rng.range(2, 20) : rng.range(21, std::min(max_mag, 5000));
            t.values[k] = rng.range(0, 1) ? -m : m;
          }
          // The coefficient before the end of block must be nonzero, or the position would not
          // mark the true end.
          if (t.eob) t.values[t.eob - 1] = t.values[t.eob - 1] ? t.values[t.eob - 1] : 1;
          // Store from coefficient-index order, as the encoder's pass holds them.
          const scan_order& so = get_scan(false, pos[i].size, kind);
          // Undoes the scan: the value at scan position k goes to index scan[k], and positions
          // past the end remain 0.
          std::vector<int32_t> raster(count, 0);
          for (int k = 0; k < t.eob; ++k) raster[so.scan[k]] = t.values[k];
          ASSERT_TRUE(push_tx_tokens(store, p, pos[i].size, kind, raster.data(), t.eob, so.scan));
          rec.txs.push_back(std::move(t));
        }
      }
    }
    // Copied last, after the mode, palette and transform choices are complete.
    rec.bi = *bi;
    out->push_back(std::move(rec));
  }

  void tile(const tile_bounds& b) {
    // Resets the block context and the running deltas, because a tile is coded without reference
    // to the state of the one before it.
    start_tile(&xd, cm, b);
    running_q = cm->hdr.quant.base_q;
    running_lf = 0;
    for (int row = b.row_start; row < b.row_end; row += SB_CELLS)
      for (int col = b.col_start; col < b.col_end; col += SB_CELLS) {
        // Set again for each superblock, so that its first block in coding order may change the
        // deltas.
        sb_first = true;
        partition(row, col, shape_64x64);
      }
  }
};

struct decoded_frame {
  std::vector<block_record> blocks;
  int32_t max_dequant;
};

// Called for each decoded block. It copies maps and coefficients into a record, so the later
// comparison does not use the decoder's pointers.
bool collect(void* user, block_ctx* xd, const decoded_block& b) {
  auto* f = static_cast<decoded_frame*>(user);
  block_record rec;
  rec.row = b.cell_row;
  rec.col = b.cell_col;
  rec.bi = *b.bi;
  for (int t = 0; t < 2; ++t) {
    // No map means no palette for this plane type, and the record's map stays empty.
    if (!b.color_map[t]) continue;
    int vw, vh, bw, bh;
    palette_plane_size(xd, t, &vw, &vh, &bw, &bh);
    // Drops the stride and packs the full block area, including the part beyond the frame edge
    // that the decoder fills in.
    for (int i = 0; i < bh; ++i)
      for (int j = 0; j < bw; ++j) rec.map[t].push_back(b.color_map[t][i * b.map_stride + j]);
  }
  // Goes plane by plane in coding order, the same order in which the generator records transforms,
  // so entry i on both sides is the same block.
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < b.tx_count[p]; ++i) {
      const decoded_tx& t = b.tx[p][i];
      rec.txs.push_back({p, t.size, t.kind, std::vector<int32_t>(t.coeffs, t.coeffs + tsize_coeffs[t.size]), t.eob});
    }
  f->blocks.push_back(std::move(rec));
  return true;
}

struct frame_setup {
  const char* name;
  int width, height;
  // Changes the default key-frame header into the wanted kind of frame before anything is derived
  // from it.
  std::function<void(frame_header&)> setup;
};

void expect_same_block(const codec_common& dec, const block_record& e, const block_record& d) {
  // Position and shape must match before going on: the map and transform checks below index by
  // them, and a mismatch would make each later difference meaningless.
  ASSERT_EQ(e.row, d.row);
  ASSERT_EQ(e.col, d.col);
  const block_info &a = e.bi, &b = d.bi;
  ASSERT_EQ(a.shape, b.shape);
  EXPECT_EQ(a.segment_id, b.segment_id);
  EXPECT_EQ(a.skip, b.skip);
  EXPECT_EQ(a.qindex, b.qindex);
  EXPECT_EQ(a.lf_delta, b.lf_delta);
  EXPECT_EQ(a.tx_size, b.tx_size);
  EXPECT_EQ(a.tx_kind, b.tx_kind);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uv_mode, b.uv_mode);
  EXPECT_EQ(a.angle_delta[0], b.angle_delta[0]);
  EXPECT_EQ(a.angle_delta[1], b.angle_delta[1]);
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(a.palette_size[t], b.palette_size[t]);
    for (int i = 0; i < a.palette_size[t]; ++i) {
      EXPECT_EQ(a.palette_colors[t][i], b.palette_colors[t][i]);
      // The second palette also has its colours in array 2, which has no size of its own.
      if (t) {
        EXPECT_EQ(a.palette_colors[2][i], b.palette_colors[2][i]);
      }
    }
  }
  // Colour maps: the visible part, then copies of the last visible column and row.
  for (int t = 0; t < 2; ++t) {
    if (!a.palette_size[t]) continue;
    const int ss_x = t ? dec.hdr.ss_x : 0, ss_y = t ? dec.hdr.ss_y : 0;
    const int bw = shape_width[a.shape] >> ss_x, bh = shape_height[a.shape] >> ss_y;
    // Visible samples are limited by the 4-sample cells left in the frame. A 64-wide block with 2
    // cells left shows 8 luma columns, or 4 in horizontally subsampled chroma.
    const int vw = std::min(int(shape_width[a.shape]), (dec.cell_cols - e.col) * 4) >> ss_x;
    const int vh = std::min(int(shape_height[a.shape]), (dec.cell_rows - e.row) * 4) >> ss_y;
    ASSERT_EQ(int(d.map[t].size()), bw * bh);
    for (int i = 0; i < bh; ++i)
      for (int j = 0; j < bw; ++j)
        ASSERT_EQ(d.map[t][i * bw + j], e.map[t][std::min(i, vh - 1) * vw + std::min(j, vw - 1)]) << i << "," << j;
  }
  ASSERT_EQ(e.txs.size(), d.txs.size());
  // The step tables are indexed by the final quantizer index, after the segment's change to the
  // block's own index.
  const int q = segment_qindex_of(dec.hdr.seg, a.segment_id, a.qindex);
  for (size_t i = 0; i < e.txs.size(); ++i) {
    const tx_record &x = e.txs[i], &y = d.txs[i];
    ASSERT_EQ(x.plane, y.plane);
    ASSERT_EQ(x.size, y.size);
    ASSERT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.eob, y.eob);
    const int16_t* dq = x.plane ? dec.uv_dequant[q] : dec.y_dequant[q];
    // Matrices apply only to kinds up to vfadst_hadst; the later kinds keep the flat step. A null
    // entry also means a flat step.
    const uint16_t* iqm = x.kind <= vfadst_hadst ? dec.seg_iqm[a.segment_id][x.plane ? 1 : 0][x.size] : nullptr;
    const scan_order& so = get_scan(false, x.size, x.kind);
    // Covers the whole block, so positions past the end of block are checked to be 0 as well.
    for (int k = 0; k < tsize_coeffs[x.size]; ++k) {
      const int idx = so.scan[k];
      // The first scan position uses the DC step, the rest the AC step.
      int64_t step = k ? dq[1] : dq[0];
      // A weight of 32 leaves the step as it is. A weight of 40 turns step 100 into (4000 + 16) >>
      // 5 = 125.
      if (iqm) step = (iqm[idx] * step + 16) >> 5;
      // Shifts and clamps the magnitude before the sign goes back on, so rounding is toward zero:
      // 15 >> 1 gives 7 and thus -7, whereas shifting -15 would give -8.
      const int64_t mag = std::min<int64_t>((int64_t(std::abs(x.values[k])) * step) >> dequant_shift(x.size),
                                            max_dequantized(dec.hdr.bit_depth));
      ASSERT_EQ(y.values[idx], x.values[k] < 0 ? -mag : mag) << "tx " << i << " pos " << k;
    }
  }
}

TEST(BlockSyntax, RandomIntraFramesRoundTrip) {
  const frame_setup setups[] = {
      {"4:2:0 8-bit with palettes and partial superblocks", 200, 136,
       [](frame_header& h) { h.palette_allowed = 1; }},
      {"odd size 4:2:2 10-bit, segments with lossless and skip", 99, 57,
       [](frame_header& h) {
         h.profile = 3;
         h.bit_depth = 10;
         h.ss_x = 1;
         h.ss_y = 0;
         h.palette_allowed = 1;
         h.seg.enabled = 1;
         h.seg.update_data = 1;
         h.seg.abs_delta = 1;
         for (int s = 0; s < 8; ++s) {
           // With absolute values the segments use 10, 0, 70, 100 and so on up to 220. The 0 in
           // segment 1 is what makes that segment lossless.
           h.seg.feature_enabled[s][SEG_ALT_Q] = 1;
           h.seg.feature_data[s][SEG_ALT_Q] = int16_t(s == 1 ? 0 : 30 * s + 10);
         }
         // Blocks of segment 2 are skipped without a skip flag of their own, which the generator
         // mirrors.
         h.seg.feature_enabled[2][SEG_SKIP] = 1;
         h.quant.qm_enabled = 1;
         h.quant.qm_min = 2;
         h.quant.qm_max = 9;
       }},
      {"4:4:4 12-bit with block deltas, small transform sets, restoration and CDEF", 130, 70,
       [](frame_header& h) {
         h.profile = 3;
         h.bit_depth = 12;
         h.ss_x = h.ss_y = 0;
         // Quantizer changes come in steps of 2 and loop-filter changes in steps of 4, as the two
         // log2 resolutions are 1 and 2.
         h.delta.q_present = 1;
         h.delta.q_res_log2 = 1;
         h.delta.lf_present = 1;
         h.delta.lf_res_log2 = 2;
         h.small_tx_set = 1;
         // A fixed transform policy, so the generator takes the uniform size for the shape instead
         // of drawing one.
         h.tx_mode = policy_16x16;
         // Each plane tests a different restoration syntax: a choice per unit, Wiener only and
         // self-guided only.
         h.lr.type[0] = RESTORE_SWITCHABLE;
         h.lr.type[1] = RESTORE_WIENER;
         h.lr.type[2] = RESTORE_SGRPROJ;
         h.lr.unit_size[0] = 64;
         // Two index bits give four CDEF presets for a superblock to choose from.
         h.cdef.index_bits = 2;
       }},
      {"4:4:0 with 2x2 tiles, palettes and deltas", 640, 256,
       [](frame_header& h) {
         h.profile = 1;
         h.ss_x = 0;
         h.ss_y = 1;
         h.palette_allowed = 1;
         h.tiles.col_log2 = 1;
         h.tiles.row_log2 = 1;
         h.delta.q_present = 1;
         h.lr.type[0] = RESTORE_WIENER;
         h.lr.unit_size[0] = 64;
         h.cdef.index_bits = 3;
       }},
      {"all-lossless 4:2:0", 72, 40, [](frame_header& h) { h.quant.base_q = 0; }},
  };
  // A fixed seed makes failures repeatable. The generator is shared by all frames, so each
  // repetition of a setup still sees different decisions.
  test::rng rng(77);
  // Three random frames of every kind.
  const auto run = [&](const frame_setup& fs) {
    SCOPED_TRACE(fs.name);
    codec_side enc, dec;
    frame_header h = test::key_frame_header(fs.width, fs.height);
    fs.setup(h);
    // Derive what the header fixes (tiles, lossless segments) before deciding blocks.
    enc.cm->hdr = h;
    uint8_t scratch[512];
    bit_writer bw{scratch, 0};
    // The bytes in scratch are not used; the call matters for the fields it derives in the header.
    // It must come before the allocation and the tile bounds, which depend on them.
    ASSERT_EQ(write_frame_header(enc.cm.get(), &bw), STATUS_OK);
    ASSERT_TRUE(alloc_frame_arrays(enc.cm.get()));
    clear_block_grid(enc.cm.get());
    const tile_params& tp = enc.cm->hdr.tiles;
    const int tiles = tp.cols * tp.rows;
    std::vector<std::unique_ptr<token_store>> stores;
    std::vector<token_store*> store_ptrs;
    std::vector<block_record> expected;
    for (int t = 0; t < tiles; ++t) {
      // Tiles are numbered in raster order: with two columns, tile 3 is row 1, column 1.
      const tile_bounds b = tile_bounds_of(tp, t / tp.cols, t % tp.cols, enc.cm->cell_cols, enc.cm->cell_rows);
      stores.push_back(std::make_unique<token_store>());
      // Each tile gets its own store, sized for that tile in cells and for the frame's
      // subsampling.
      ASSERT_TRUE(token_store_alloc(stores.back().get(), b.col_end - b.col_start, b.row_end - b.row_start,
                                    enc.cm->hdr.ss_x, enc.cm->hdr.ss_y));
      store_ptrs.push_back(stores.back().get());
      grid_generator g{enc.cm.get(), rng, stores.back().get(), &expected, {}};
      g.tile(b);
    }
    // CDEF presets and restoration units as the encoder's searches would set them.
    for (int i = 0; i < enc.cm->sb_rows * enc.cm->sb_cols; ++i)
      enc.cm->cdef_index[i] = int8_t(rng.range(0, (1 << enc.cm->hdr.cdef.index_bits) - 1));
    // Planes without restoration have no units to fill or compare.
    for (int p = 0; p < 3; ++p) {
      if (!enc.cm->hdr.lr.type[p]) continue;
      const lr_grid g = lr_unit_grid(enc.cm.get(), p);
      for (int u = 0; u < g.cols * g.rows; ++u) {
        lr_unit& x = enc.cm->lr_units[p][u];
        x.type = uint8_t(rng.range(0, 2));
        for (int d = 0; d < 2; ++d)
          for (int k = 0; k < 3; ++k)
            x.wiener[d][k] = int8_t(rng.range(-wiener_tap_offset[k], wiener_tap_n[k] - 1 - wiener_tap_offset[k]));
        // The self-guided parameters are filled for every unit whatever its type. The comparison
        // later looks only at those that belong to the unit's type.
        x.sgr_set = uint8_t(rng.range(0, 15));
        x.sgr[0] = int8_t(rng.range(-96, 31));
        x.sgr[1] = int8_t(rng.range(-32, 95));
      }
    }

    // Puts back the header as it was before the derivation, so write_frame has to derive the same
    // fields itself from the setup.
    enc.cm->hdr = h;
    std::vector<uint8_t> frame(1 << 22);
    tile_buffers buffers;
    pack_result res;
    // The call runs under the test's error wrapper, and the detail text is printed if the status
    // is not OK.
    ASSERT_EQ(test::armed(enc, [&] {
                return write_frame(enc.cm.get(), store_ptrs.data(), nullptr, pack_options{}, &buffers, frame.data(),
                                   uint32_t(frame.size()), &res);
              }),
              STATUS_OK)
        << enc.err.detail;
    // Cut to the written size, so the decoder sees exactly the frame and no zeros behind it.
    frame.resize(res.frame_size);

    decoded_frame got;
    ASSERT_EQ(test::armed(dec, [&] { return test::read_frame_blocks(dec.cm.get(), frame, collect, &got); }),
              STATUS_OK)
        << dec.err.detail;

    // The counts must agree first, since the loop below indexes both lists together.
    ASSERT_EQ(got.blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same_block(*dec.cm, expected[i], got.blocks[i]);
    }
    // A superblock of skipped blocks (or an all-lossless frame) has no CDEF index.
    std::vector<int> coded_blocks(dec.cm->sb_rows * dec.cm->sb_cols, 0);
    // Counts the blocks that are not skipped in each superblock. A block belongs to the superblock
    // that holds its top left cell.
    for (const block_record& b : expected)
      if (!b.bi.skip) ++coded_blocks[(b.row / SB_CELLS) * dec.cm->sb_cols + b.col / SB_CELLS];
    for (int i = 0; i < dec.cm->sb_rows * dec.cm->sb_cols; ++i) {
      // Presets were drawn for all superblocks, yet the decoder has a negative index where none is
      // coded. Equality therefore also requires the writer to replace the drawn value there.
      EXPECT_EQ(enc.cm->cdef_index[i], dec.cm->cdef_index[i]);
      EXPECT_EQ(dec.cm->cdef_index[i] < 0, dec.cm->hdr.all_lossless || coded_blocks[i] == 0) << "superblock " << i;
    }
    for (int p = 0; p < 3; ++p) {
      if (!dec.cm->hdr.lr.type[p]) continue;
      const lr_grid g = lr_unit_grid(dec.cm.get(), p);
      for (int u = 0; u < g.cols * g.rows; ++u) {
        const lr_unit &a = enc.cm->lr_units[p][u], &b = dec.cm->lr_units[p][u];
        ASSERT_EQ(a.type, b.type) << "plane " << p << " unit " << u;
        // Only the parameters of the coded type are in the stream; the others were random on the
        // encoder side and cannot match.
        if (a.type == RESTORE_WIENER) {
          EXPECT_EQ(0, std::memcmp(a.wiener, b.wiener, sizeof a.wiener));
        }
        if (a.type == RESTORE_SGRPROJ) {
          EXPECT_EQ(a.sgr_set, b.sgr_set);
          EXPECT_EQ(a.sgr[0], b.sgr[0]);
          EXPECT_EQ(a.sgr[1], b.sgr[1]);
        }
      }
    }
    // Compares the saved contexts byte for byte, so a single probability adapted differently on
    // the two sides is found even if this frame decoded correctly.
    for (int i = 0; i < FRAME_CONTEXTS; ++i)
      EXPECT_EQ(0, std::memcmp(&enc.cm->frame_contexts[i], &dec.cm->frame_contexts[i], sizeof(frame_context)));
  };
  for (int rep = 0; rep < 3; ++rep)
    for (const frame_setup& fs : setups) run(fs);
}

TEST(BlockSyntax, PartitionsAtFrameEdgesAreNonAdaptiveOrImplied) {
  codec_side side;
  codec_common* cm = side.cm.get();
  // 96 samples are 24 cells. The superblock that starts at cell 16 has its middle at cell 24, so
  // its second half begins exactly outside the frame.
  cm->hdr = test::key_frame_header(96, 96);  // superblock (1, 1) straddles both edges
  set_frame_dims(cm);
  ASSERT_TRUE(alloc_frame_arrays(cm));
  block_ctx xd;
  start_tile(&xd, cm, tile_bounds_of(cm->hdr.tiles, 0, 0, cm->cell_cols, cm->cell_rows));
  load_default_context(cm->fc.get());
  xd.fc = cm->fc.get();
  // A copy of the default context from before any coding, kept for the check at the end.
  auto start = std::make_unique<frame_context>(*cm->fc);
  struct edge_case {
    int row, col;
    split_kind split;
    bool codable;
  };
  // (0, 16): right half outside, lower inside: vertical or split.
  // (16, 0): lower half outside: horizontal or split.  (16, 16): corner: split only.
  const edge_case cases[] = {
      {0, 16, split_vertical, true},  {0, 16, split_quad, true},  {0, 16, split_horizontal, false},
      {16, 0, split_horizontal, true}, {16, 0, split_quad, true}, {16, 0, split_none, false},
      {16, 16, split_quad, true},     {16, 16, split_vertical, false},
  };
  for (const edge_case& c : cases) {
    // Each case has a new buffer and writer, so w.size belongs to that one partition.
    std::vector<uint8_t> buf(64);
    symbol_writer w;
    open_symbol_writer(&w, buf.data());
    // A split that cannot occur at this position must be refused through the return value, and
    // there is then nothing to read back.
    EXPECT_EQ(write_partition(&w, &xd, c.row, c.col, shape_64x64, c.split), c.codable);
    close_symbol_writer(&w);
    if (!c.codable) continue;
    if (c.row == 16 && c.col == 16) {
      // Outside in both directions, the quad split is the only possibility. The reader below gets
      // zero bytes and must find it from the position alone.
      EXPECT_EQ(w.size, 0u);  // nothing coded at the corner
    }
    symbol_reader r;
    open_symbol_reader(&r, buf.data(), w.size);
    EXPECT_EQ(read_partition(&r, &xd, c.row, c.col, shape_64x64), c.split);
  }
  // None of these reads adapted the partition CDFs.
  EXPECT_EQ(0, std::memcmp(cm->fc->partition, start->partition, sizeof start->partition));
}

}  // namespace
}  // namespace zeb
