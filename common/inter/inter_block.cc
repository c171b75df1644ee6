/*
 * Rebuilds an inter block in two stages: the prediction of its planes is written into the frame
 * being reconstructed, then the inverse transforms are added on top of it. The transform tree walk
 * turns the sizes recorded per cell into a list of final luma transforms. The reference table of
 * the prediction context has to be filled from the frame's slots before predicting, and the
 * dequantizer can supply the coefficients that the residual records point to.
 */
#include "common/inter/inter_block.h"

#include <algorithm>
#include <cstring>

#include "common/quant/dequant.h"
#include "common/transform/transform.h"

namespace zeb {

transform_size tx_split_size(transform_size size) {
  if (size == tsize_4x4 || size >= TSIZE_COUNT) return tsize_invalid;
  // Relies on the square sizes coming first in the enum in ascending order, so the value below is
  // the next smaller square.
  if (size <= tsize_32x32) return static_cast<transform_size>(size - 1);
  return static_cast<transform_size>(tsize_square_of_min[size]);
}

namespace {

void tree_node(const block_info& bi, int row, int col, transform_size size, int depth, int units_wide,
               int units_high, tx_block_pos* out, int* n) {
  if (row >= units_high || col >= units_wide) return;
  const transform_size sub = tx_split_size(size);
  // A recorded size that differs from the node's own means split. A 16x16 node whose cell holds
  // 8x8 becomes four nodes, and one of those is final if its own top-left cell holds 8x8. At depth
  // 2 a node is final whatever is recorded.
  if (depth < TX_TREE_MAX_DEPTH && sub != tsize_invalid && bi.inter_tx_sizes[row][col] != size) {
    const int tw = tsize_width[size] >> 2, th = tsize_height[size] >> 2;
    const int sw = tsize_width[sub] >> 2, sh = tsize_height[sub] >> 2;
    for (int r = 0; r < th; r += sh)
      for (int c = 0; c < tw; c += sw) tree_node(bi, row + r, col + c, sub, depth + 1, units_wide, units_high, out, n);
    return;
  }
  tx_block_pos& p = out[(*n)++];
  p.row = row;
  p.col = col;
  p.size = size;
  // A transform may start inside the visible extent and end outside it: 4 units wide at col 4 with
  // units_wide 6 leaves 2 visible columns.
  p.visible_cols = std::min(tsize_width[size] >> 2, units_wide - col);
  p.visible_rows = std::min(tsize_height[size] >> 2, units_high - row);
}

}  // namespace

int tx_tree_blocks(const block_info& bi, int units_wide, int units_high, tx_block_pos* out) {
  const auto shape = static_cast<block_shape>(bi.shape);
  const auto top = static_cast<transform_size>(max_rect_tsize[shape]);
  const int bw = shape_width_cells[shape], bh = shape_height_cells[shape];
  const int tw = tsize_width[top] >> 2, th = tsize_height[top] >> 2;
  int n = 0;
  for (int r = 0; r < bh; r += th)
    for (int c = 0; c < bw; c += tw) tree_node(bi, r, c, top, 0, units_wide, units_high, out, &n);
  return n;
}

void set_uniform_inter_tx_sizes(block_info* bi, transform_size size) {
  // memset writes single bytes, so this depends on one-byte entries in the array.
  std::memset(bi->inter_tx_sizes, size, sizeof bi->inter_tx_sizes);
}

void reference_buffers_of(const codec_common& cm, const frame_buffer* refs[REF_FRAMES]) {
  refs[0] = nullptr;
  for (int r = ref_last; r < REF_FRAMES; ++r) {
    const int slot = cm.hdr.ref_slot[r];
    const int buffer = slot >= 0 && slot < REF_SLOTS ? cm.slots[slot].buffer : -1;
    // The pointer is borrowed from the pool and must not outlive the buffer's use there. A missing
    // pool or an index out of range gives null, which prediction reports as failure.
    refs[r] = cm.pool && buffer >= 0 && buffer < FB_POOL_SIZE ? &cm.pool->frames[buffer].buf : nullptr;
  }
}

bool predict_inter_block(const inter_pred_ctx& ctx, const block_ctx* xd) {
  const codec_common* cm = xd->cm;
  const int planes = xd->has_chroma ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const plane_state& ps = xd->planes[p];
    // Stops at the first plane that fails, so on false the earlier planes have already been
    // overwritten.
    if (!predict_inter_plane(ctx, cm->grid, cm->grid_stride, *xd->bi, xd->cell_row, xd->cell_col, p, ps.ss_x,
                             ps.ss_y, ps.dst, ps.dst_stride))
      return false;
  }
  return true;
}

void add_tx_residual(const block_ctx* xd, const tx_residual& t, bool hbd) {
  if (t.eob <= 0) return;
  const frame_header& h = xd->cm->hdr;
  const plane_state& ps = xd->planes[t.plane];
  tx_block_params tp{};
  tp.kind = t.kind;
  tp.size = t.size;
  tp.lossless = h.seg_lossless[xd->bi->segment_id & (MAX_SEGMENTS - 1)];
  tp.bit_depth = uint8_t(h.bit_depth);
  tp.is_16bit = hbd;
  tp.eob = uint16_t(t.eob);
  // Offsets count samples at both depths, without doubling for 16-bit frames, because dst is a
  // stored pointer.
  uint8_t* dst = ps.dst + (ptrdiff_t)t.row * 4 * ps.dst_stride + t.col * 4;
  inverse_transform_add(t.coeffs, dst, ps.dst_stride, tp);
}

bool reconstruct_inter_block(const inter_pred_ctx& ctx, const block_ctx* xd, bool hbd, const tx_residual* txs,
                             int count) {
  if (!predict_inter_block(ctx, xd)) return false;
  // The transforms add to what is in the frame, so the whole prediction has to be there first.
  for (int i = 0; i < count; ++i) add_tx_residual(xd, txs[i], hbd);
  return true;
}

void dequantize_tx(const int32_t* values, int eob, const scan_order& scan, const int16_t dequant[2],
                   const uint16_t* iqm, transform_size size, int bit_depth, int32_t* out) {
  // The loop writes just the eob scanned places, so stale values would otherwise remain in the
  // rest. With eob = 2 and a scan starting 0, 4, out[0] and out[4] are set. eob must not exceed
  // the scan's length.
  std::memset(out, 0, sizeof(int32_t) * tsize_coeffs[size]);
  const int shift = dequant_shift(size);
  const int32_t limit = max_dequantized(bit_depth);
  for (int p = 0; p < eob; ++p) {
    const int idx = scan.scan[p];
    out[idx] = dequantize(values[p], dequant_step_at(dequant, iqm, p, idx), shift, limit);
  }
}

}  // namespace zeb
