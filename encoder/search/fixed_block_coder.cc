// The bring-up block path: a fixed partition (16x16 blocks where they fit
// inside the frame, 8x8 at the frame edges), DC prediction, the DCT (the
// Walsh-Hadamard transform when lossless) and the fast quantizer. It writes
// the reconstruction and fills the token store exactly as the packer and
// the decoder read them; the full search replaces it.
#include <algorithm>
#include <cstring>

#include "common/intra_block.h"
#include "common/quant_matrix.h"
#include "common/quant_tables.h"
#include "common/scan_tables.h"
#include "common/transform.h"
#include "common/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "encoder/quantize.h"
#include "encoder/search/frame_coder.h"
#include "entropy/coef_syntax.h"
#include "entropy/superblock_syntax.h"
#include "entropy/token_store.h"

namespace zeb {

namespace {

// Shared by the helpers during one frame. tokens and tile change with each tile, the rest is set
// once in code_frame_blocks. bq[0] serves luma and bq[1] both chroma planes.
struct block_coder {
  compressor* cpi;
  codec_common* cm;
  block_ctx* xd;
  token_store* tokens;
  frame_buffer* rec;
  const frame_buffer* src;
  intra_tile_geometry tile;
  block_quantizer bq[2];
  bool lossless;
  bool hbd;
  int bit_depth;
};

// The decoder's dequantization of one transform block, so that both sides
// reconstruct from the same values.
void dequantize_like_decoder(const block_coder& c, int plane, transform_size size, transform_kind kind,
                             const int16_t* scan, int32_t* qcoeff, int eob, int32_t* dq_out) {
  // Only scan positions below eob are written later, so the rest must be zeroed here. Magnitudes
  // above the limit are also clamped in qcoeff itself, which makes the tokens pushed afterwards
  // carry the values that were reconstructed.
  const int n = tsize_coeffs[size];
  std::memset(dq_out, 0, sizeof(int32_t) * (size_t)n);
  const int pt = plane ? 1 : 0;
  const int q = c.cm->hdr.quant.base_q;
  const int16_t* dq = plane ? c.cm->uv_dequant[q] : c.cm->y_dequant[q];
  const uint16_t* iqm = kind_uses_matrix(kind) ? c.cm->seg_iqm[0][pt][size] : nullptr;
  const int shift = dequant_shift(size);
  const int32_t limit = max_dequantized(c.bit_depth);
  const int32_t max_mag = max_coef_magnitude(size, c.bit_depth);
  for (int p = 0; p < eob; ++p) {
    const int idx = scan[p];
    int32_t v = qcoeff[idx];
    const int32_t mag = std::min(v < 0 ? -v : v, max_mag);
    qcoeff[idx] = v < 0 ? -mag : mag;
    // Scan position 0 takes the first step, later positions the second. Matrix weights have 5
    // fractional bits: weight 48 on step 40 gives (1920 + 16) >> 5 = 60, and weight 32 leaves 40.
    const int64_t step = iqm ? (int64_t(iqm[idx]) * dq[p == 0 ? 0 : 1] + 16) >> 5 : dq[p == 0 ? 0 : 1];
    // Shifting the magnitude rounds both signs towards zero: 3 x 15 >> 1 is 22, restored as -22
    // for a negative coefficient, where shifting -45 would give -23.
    const int64_t value = std::min<int64_t>((int64_t(mag) * step) >> shift, limit);
    dq_out[idx] = v < 0 ? -int32_t(value) : int32_t(value);
  }
}

// Source minus prediction over a transform block.
void residual_of(const block_coder& c, int plane, int x, int y, int w, int h, int16_t* out) {
  // rec must hold the prediction, not yet the reconstruction, when this runs. The output is packed
  // with a stride of w, whatever the picture strides are. Even 12-bit samples differ by at most
  // 4095, which fits int16_t.
  const int ss = fb_stride(*c.src, plane), rs = fb_stride(*c.rec, plane);
  for (int r = 0; r < h; ++r) {
    if (c.hbd) {
      const uint16_t* s = samples16(fb_plane(*c.src, plane)) + (ptrdiff_t)(y + r) * ss + x;
      const uint16_t* p = samples16(fb_plane(*c.rec, plane)) + (ptrdiff_t)(y + r) * rs + x;
      for (int k = 0; k < w; ++k) out[r * w + k] = (int16_t)(s[k] - p[k]);
    } else {
      const uint8_t* s = fb_plane(*c.src, plane) + (ptrdiff_t)(y + r) * ss + x;
      const uint8_t* p = fb_plane(*c.rec, plane) + (ptrdiff_t)(y + r) * rs + x;
      for (int k = 0; k < w; ++k) out[r * w + k] = (int16_t)(s[k] - p[k]);
    }
  }
}

// Prediction, coding and reconstruction finish for one transform block before the next starts,
// because intra prediction reads neighbouring reconstructed samples. Splitting the loop into
// separate passes would predict from unfinished samples.
void code_block(block_coder& c, int row, int col, block_shape shape) {
  codec_common* cm = c.cm;
  block_ctx* xd = c.xd;
  block_state& x = c.cpi->td.mb;
  set_block_position(xd, row, col, shape, c.rec);
  block_info* bi = info_at(cm, row, col);
  std::memset(bi, 0, sizeof *bi);
  bi->shape = shape;
  bi->mode = intra_dc;
  bi->uv_mode = intra_dc;
  bi->ref[0] = ref_intra;
  bi->ref[1] = ref_none;
  bi->interintra_mode = -1;
  bi->qindex = cm->hdr.quant.base_q;
  // An 8x8 block gets an 8x8 transform and a 16x16 block a 16x16 one; lossless forces 4x4. This
  // has to agree with the tx_mode set in code_frame_blocks.
  bi->tx_size = c.lossless ? tsize_4x4 : std::min<int>(max_square_tsize[shape], tsize_16x16);
  bi->tx_kind = vdct_hdct;
  xd->bi = bi;
  install_block(cm, bi, row, col, shape);

  // Remembered so that the block's tokens can be withdrawn if no plane has a coefficient.
  const uint32_t runs_before = c.tokens->run_count, values_before = c.tokens->value_count;
  bool any = false;
  const int planes = xd->has_chroma ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int ss_x = p ? cm->hdr.ss_x : 0, ss_y = p ? cm->hdr.ss_y : 0;
    const intra_plane_area area = intra_block_area(row, col, shape, ss_x, ss_y);
    tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
    transform_kind kind;
    const int n = block_tx_blocks(xd, p, pos, &kind);
    intra_plane_ref plane{fb_plane(*c.rec, p), fb_stride(*c.rec, p), ss_x, ss_y, c.bit_depth, c.hbd};
    for (int i = 0; i < n; ++i) {
      const transform_size size = pos[i].size;
      const int tw = tsize_width[size], th = tsize_height[size];
      const int tx_x = pos[i].col * 4, tx_y = pos[i].row * 4;
      intra_tx_block tx{};
      tx.cell_row = row;
      tx.cell_col = col;
      tx.shape = shape;
      tx.tx_size = size;
      tx.tx_x = tx_x;
      tx.tx_y = tx_y;
      tx.mode = p ? bi->uv_mode : bi->mode;
      const int px = area.x + tx_x, py = area.y + tx_y;
      uint8_t* dst = plane.buf + (ptrdiff_t)py * plane.stride + px;
      if (!form_intra_prediction(c.tile, plane, tx, dst, plane.stride))
        raise_fault(&c.cpi->err, STATUS_ERROR, "Intra prediction refused a transform block");
      residual_of(c, p, px, py, tw, th, x.residual);
      tx_block_params tp{};
      tp.kind = kind;
      tp.size = size;
      tp.lossless = c.lossless;
      tp.bit_depth = (uint8_t)c.bit_depth;
      tp.is_16bit = c.hbd;
      forward_transform(x.residual, x.coeff, tw, tp);
      const scan_order& scan = get_scan(false, size, kind);
      uint16_t eob = 0;
      quantize_block(QUANT_FAST, c.bq[p ? 1 : 0], size, kind, c.bit_depth, x.coeff, x.qcoeff, x.dqcoeff, &eob,
                     scan.scan);
      // Overwrites the dqcoeff that quantize_block produced, so that the inverse transform sees
      // the decoder's clamping and rounding.
      dequantize_like_decoder(c, p, size, kind, scan.scan, x.qcoeff, eob, x.dqcoeff);
      // Trailing zeros are cut so that the last coded coefficient is nonzero: eob 5 with zeros at
      // scan positions 3 and 4 becomes 3. The inverse transform and the tokens share this count.
      // At 0 the prediction in dst already is the reconstruction.
      int e = eob;
      while (e > 0 && x.qcoeff[scan.scan[e - 1]] == 0) --e;
      if (e > 0) {
        tp.eob = (uint16_t)e;
        inverse_transform_add(x.dqcoeff, dst, plane.stride, tp);
        any = true;
      }
      // Also called with e = 0: an empty transform block still has to be recorded when another one
      // in the block has coefficients.
      if (!push_tx_tokens(c.tokens, p, size, kind, x.qcoeff, e, scan.scan))
        raise_fault(&c.cpi->err, STATUS_ERROR, "Failed to allocate cpi->tile_tok[0][0]");
    }
  }
  if (!any) {
    // Nothing coded: a skipped block carries no runs.
    bi->skip = 1;
    // Both counters go back together, or the next block's runs and values would no longer line up.
    c.tokens->run_count = runs_before;
    c.tokens->value_count = values_before;
  }
}

// Fixed partition of one square: 16x16 blocks where the square lies inside
// the frame, quarters otherwise, 8x8 at the smallest.
void code_square(block_coder& c, int row, int col, block_shape square) {
  // Squares that start outside the frame produce nothing. With 18 cell columns, the 16x16 square
  // at column 16 would reach 20, so it splits: the 8x8 blocks at column 16 are coded and those at
  // 18 dropped.
  const codec_common* cm = c.cm;
  if (row >= cm->cell_rows || col >= cm->cell_cols) return;
  const int cells = shape_width_cells[square];
  const bool inside = row + cells <= cm->cell_rows && col + cells <= cm->cell_cols;
  if (square == shape_8x8 || (square == shape_16x16 && inside)) {
    code_block(c, row, col, square);
    return;
  }
  const block_shape sub = subsize_of(square, split_quad);
  const int half = cells / 2;
  // Quarters go top left, top right, bottom left, bottom right, so the neighbours above and to the
  // left are reconstructed first.
  for (int k = 0; k < 4; ++k) code_square(c, row + (k >> 1) * half, col + (k & 1) * half, sub);
}

}  // namespace

// Sets tx_mode in the frame header as well as coding the blocks, so the header can only be written
// after this call.
void code_frame_blocks(compressor* cpi) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  block_coder c{};
  c.cpi = cpi;
  c.cm = cm;
  c.rec = cur_frame(cm);
  c.src = cpi->src;
  c.hbd = fb_is_hbd(*c.rec);
  c.bit_depth = h.bit_depth;
  c.lossless = h.all_lossless != 0;
  h.tx_mode = c.lossless ? policy_4x4 : policy_16x16;

  // The tables depend on bit depth and are kept between frames; the base q-index only selects from
  // them below. The depth is recorded after the derivation has succeeded.
  if (!cpi->quant || cpi->quant_bit_depth != c.bit_depth) {
    if (!cpi->quant) cpi->quant.reset(static_cast<quant_tables*>(alloc_or_raise(cpi, sizeof(quant_tables), "cpi->quant")));
    if (!derive_quant_constants(cpi->quant.get(), c.bit_depth, 0, 0, 0))
      raise_fault(&cpi->err, STATUS_ERROR, "Unsupported bit depth %d", c.bit_depth);
    cpi->quant_bit_depth = c.bit_depth;
  }
  const int level = qm_level_of(c.lossless, h.quant.qm_enabled, h.quant.qm_min, h.quant.qm_max, h.quant.base_q);
  for (int pt = 0; pt < 2; ++pt) set_block_quantizer(&c.bq[pt], *cpi->quant, pt, h.quant.base_q, level, false);

  const tile_params& t = h.tiles;
  block_ctx& xd = cpi->td.mb.xd;
  c.xd = &xd;
  for (int tr = 0; tr < t.rows; ++tr)
    for (int tc = 0; tc < t.cols; ++tc) {
      const tile_bounds b = tile_bounds_of(t, tr, tc, cm->cell_cols, cm->cell_rows);
      token_store* store = tile_tokens_of(cpi, tr * t.cols + tc);
      // Each tile has its own store, sized from its bounds and emptied before use. Store, geometry
      // and block context must all be switched to the tile before its first superblock is coded.
      if (!token_store_alloc(store, b.col_end - b.col_start, b.row_end - b.row_start, h.ss_x, h.ss_y))
        raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_tok[0][0]");
      token_store_reset(store);
      c.tokens = store;
      c.tile = intra_tile_geometry{cm->cell_rows, cm->cell_cols, b.row_start, b.row_end, b.col_start, b.col_end};
      start_tile(&xd, cm, b);
      for (int row = b.row_start; row < b.row_end; row += SB_CELLS) {
        start_superblock_row(&xd);
        for (int col = b.col_start; col < b.col_end; col += SB_CELLS) code_square(c, row, col, shape_64x64);
      }
    }
}

}  // namespace zeb
