/*
 * Decodes the tiles of a frame one after another and reconstructs each block as soon as its syntax
 * is read. decode_all_tiles checks the tile layout, prepares per-tile state and hands
 * reconstruct_block to read_superblock as a callback, with a recon_state as its user pointer. The
 * callback predicts samples and adds residuals straight into the frame buffer. Corrupt data ends
 * in raise_fault, and the code after each such call relies on control not coming back.
 */
#include "decoder/decode_tiles.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/intra/intra_block.h"
#include "common/inter/inter_block.h"
#include "common/inter/motion_field.h"
#include "common/transform/transform.h"
#include "common/transform/transform_sets.h"
#include "entropy/frame_packing.h"
#include "entropy/superblock_syntax.h"

namespace zeb {

namespace {

// What the block callback needs besides the block context.
struct recon_state {
  decoder_instance* pbi;
  frame_buffer* fb;
  frame_mv_record* mvs;
  // Rewritten for every tile, as is the convolution buffer inside pred; the three pointers above
  // hold for the whole frame.
  intra_tile_geometry geom;
  inter_pred_ctx pred;
};

// Reconstructs one inter block: the prediction of every plane, then the
// residual of each transform block.
bool reconstruct_inter(recon_state& rs, block_ctx* xd, const decoded_block& b) {
  const block_info* bi = b.bi;
  if (bi->motion_mode == 1)
    raise_fault(&rs.pbi->err, STATUS_FEATURE_UNSUPPORTED, "Overlapped-block motion compensation is not supported yet");
  if (bi->motion_mode == 2) raise_fault(&rs.pbi->err, STATUS_FEATURE_UNSUPPORTED, "Warped motion is not supported yet");
  // A second reference counts only when ref[1] is above ref_intra, so a single-reference block
  // checks one entry and a compound block two. The check must precede prediction, which reads
  // through these references.
  for (int k = 0; k < (bi->ref[1] > ref_intra ? 2 : 1); ++k)
    if (!rs.pred.refs[bi->ref[k]])
      raise_fault(&rs.pbi->err, STATUS_FRAME_CORRUPT, "Reference frame has invalid dimensions");
  // Sized for three full planes. The loop packs the planes back to back in plane order, so n ends
  // as the sum of the three tx_count values.
  tx_residual txs[3 * MAX_TX_BLOCKS_PER_PLANE];
  int n = 0;
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < b.tx_count[p]; ++i) {
      const decoded_tx& t = b.tx[p][i];
      txs[n++] = {t.plane, t.size, t.kind, t.row, t.col, t.eob, t.coeffs};
    }
  return reconstruct_inter_block(rs.pred, xd, fb_is_hbd(*rs.fb), txs, n);
}

// Reconstructs one block; intra blocks per plane and transform block in
// coding order, the prediction from the samples decoded so far, then the
// residual. Every block leaves its motion for the next frame's candidate
// lists.
bool reconstruct_block(void* user, block_ctx* xd, const decoded_block& b) {
  recon_state& rs = *static_cast<recon_state*>(user);
  const codec_common& cm = rs.pbi->cm;
  const frame_header& h = cm.hdr;
  const block_info* bi = b.bi;
  // Must stay ahead of the inter return below, or inter blocks would leave no motion behind.
  store_block_motion(rs.mvs, cm.cell_rows, cm.cell_cols, *bi, b.cell_row, b.cell_col, shape_width_cells[b.shape],
                     shape_height_cells[b.shape]);
  if (bi->ref[0] > ref_intra) return reconstruct_inter(rs, xd, b);
  const bool hbd = fb_is_hbd(*rs.fb);
  // The mask keeps the segment index within 0..7.
  const bool lossless = h.seg_lossless[bi->segment_id & 7] != 0;
  const int planes = b.has_chroma ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int pt = p ? 1 : 0;
    // Luma is never subsampled, so its shifts are zero; both chroma planes take theirs from the
    // frame header.
    const intra_plane_ref plane{fb_plane(*rs.fb, p), fb_stride(*rs.fb, p), p ? h.ss_x : 0, p ? h.ss_y : 0,
                                h.bit_depth, hbd};
    intra_palette_ref palette{};
    const bool has_palette = bi->palette_size[pt] > 0;
    if (has_palette) {
      // A palette block without a colour map cannot be predicted, so the block fails here.
      if (!b.color_map[pt]) return false;
      palette = {bi->palette_colors[p], bi->palette_size[pt], b.color_map[pt], b.map_stride};
    }
    // Skipped blocks carry no coefficients but are still predicted in
    // transform-block steps.
    tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
    transform_kind skip_kind = vdct_hdct;
    // With no decoded transform blocks, the positions come from block_tx_blocks, and t stays null
    // in the loop below. skip_kind only satisfies the call and is not read afterwards.
    const int count = b.tx_count[p] > 0 ? b.tx_count[p] : block_tx_blocks(xd, p, pos, &skip_kind);
    const int stride = xd->planes[p].dst_stride;
    for (int i = 0; i < count; ++i) {
      const decoded_tx* t = b.tx_count[p] > 0 ? &b.tx[p][i] : nullptr;
      const transform_size size = t ? t->size : pos[i].size;
      const int row = t ? t->row : pos[i].row, col = t ? t->col : pos[i].col;
      intra_tx_block tx{};
      tx.cell_row = b.cell_row;
      tx.cell_col = b.cell_col;
      tx.shape = b.shape;
      tx.tx_size = size;
      // Transform positions count units of four samples: column 3, row 2 becomes x 12, y 8.
      tx.tx_x = col * 4;
      tx.tx_y = row * 4;
      tx.mode = p ? bi->uv_mode : bi->mode;
      tx.angle_delta = bi->angle_delta[pt];
      tx.palette = has_palette ? &palette : nullptr;
      // Widening before the multiplication keeps the row offset from overflowing int.
      uint8_t* dst = xd->planes[p].dst + (ptrdiff_t)tx.tx_y * stride + tx.tx_x;
      if (!form_intra_prediction(rs.geom, plane, tx, dst, stride)) return false;
      // Without coefficients the prediction stands as the final samples.
      if (t && t->eob > 0) {
        tx_block_params tp{};
        tp.kind = t->kind;
        tp.size = size;
        tp.lossless = lossless;
        tp.bit_depth = (uint8_t)h.bit_depth;
        tp.is_16bit = hbd;
        tp.eob = (uint16_t)t->eob;
        inverse_transform_add(t->coeffs, dst, stride, tp);
      }
    }
  }
  return true;
}

}  // namespace

// Returns the end of the tile data as found by the layout reader, or the end of the input if it
// recorded none.
const uint8_t* decode_all_tiles(decoder_instance* pbi, const uint8_t* data, const uint8_t* end) {
  codec_common* cm = &pbi->cm;
  const frame_header& h = cm->hdr;
  if (read_tile_layout(cm, data, (uint32_t)(end - data), pbi->layout, &pbi->tiles) != 0)
    raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Truncated packet or corrupt tile length");
  const int count = h.tiles.cols * h.tiles.rows;
  // The loop below indexes spans up to count - 1, so the layout must have produced exactly that
  // many.
  if (pbi->tiles.tile_count != count)
    raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Data ended before all tiles were read.");

  // The array only grows, so its entries can carry state over from an earlier frame; the loop
  // below resets what each tile needs.
  if ((size_t)count > pbi->tile_data.size() &&
      !pbi->tile_data.create((size_t)count, alignof(tile_worker_data)))
    raise_fault(&pbi->err, STATUS_NO_MEMORY, "Failed to allocate pbi->tile_data");

  recon_state rs{};
  rs.pbi = pbi;
  rs.fb = cur_frame(cm);
  rs.mvs = static_cast<frame_mv_record*>(pbi->pool->frames[cm->cur_buffer].mvs);
  rs.pred.dsp = &inter_dsp;
  rs.pred.bit_depth = h.bit_depth;
  // Intra frames load no references.
  if (!frame_is_intra(h)) reference_buffers_of(*cm, rs.pred.refs);

  for (int n = 0; n < count; ++n) {
    // Tiles are numbered row by row: with four columns, index 5 is row 1, column 1. In inverse
    // order a count of 8 starts at index 7 and ends at 0.
    const int index = pbi->inverse_tile_order ? count - 1 - n : n;
    const int tile_row = index / h.tiles.cols, tile_col = index % h.tiles.cols;
    const tile_span& span = pbi->tiles.tiles[index];
    if (span.size == 0 || !span.data || span.data < data || span.data + span.size > end)
      raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Truncated packet or corrupt tile length");

    if (pbi->tile_probe) pbi->tile_probe(pbi, tile_row, tile_col);
    tile_worker_data& td = pbi->tile_data[index];
    const tile_bounds bounds = tile_bounds_of(h.tiles, tile_row, tile_col, cm->cell_cols, cm->cell_rows);
    td.xd = block_ctx{};
    // A frame abandoned inside a block leaves its coefficients behind.
    std::memset(td.scratch.coeffs, 0, sizeof td.scratch.coeffs);
    start_tile(&td.xd, cm, bounds);
    td.xd.bit_depth = h.bit_depth;
    // Each tile adapts its own copy of the frame's probabilities, so no tile depends on what
    // another one decoded. The counts are shared by all tiles instead, and are absent when
    // backward updates are off.
    std::memcpy(&td.fc, cm->fc.get(), sizeof td.fc);
    td.xd.fc = &td.fc;
    td.xd.counts = h.no_backward_update ? nullptr : cm->counts.get();
    if (open_symbol_reader(&td.reader, span.data, span.size) != 0)
      raise_fault(&pbi->err, STATUS_NO_MEMORY, "Failed to allocate bool decoder %d", index);
    // Points into tile_data, so it goes stale once that array is reallocated.
    pbi->tile_contexts[index] = &td.fc;

    rs.pred.conv_buf = td.conv_buf;
    td.scratch.mvs.sync = nullptr;
    rs.geom = intra_tile_geometry{cm->cell_rows, cm->cell_cols, bounds.row_start, bounds.row_end,
                                  bounds.col_start, bounds.col_end};
    // Steps are whole superblocks from the tile's start, so the last one in a row or column may
    // reach past the tile's bounds.
    for (int row = bounds.row_start; row < bounds.row_end; row += SB_CELLS) {
      start_superblock_row(&td.xd);
      for (int col = bounds.col_start; col < bounds.col_end; col += SB_CELLS)
        if (read_superblock(&td.reader, &td.xd, &td.scratch, row, col, reconstruct_block, &rs) != 0)
          td.xd.corrupted = 1;
      // Symbols decoded from beyond the tile's data: the data ran out.
      if (symbol_reader_overran(&td.reader)) td.xd.corrupted = 1;
      // The flag is sticky and is tested once per superblock row, so after a bad superblock the
      // rest of its row is still read before the fault is raised.
      pbi->corrupted |= (uint8_t)(td.xd.corrupted != 0);
      if (pbi->corrupted) raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Failed to decode tile data");
    }
  }
  pbi->tile_count = count;
  return pbi->tiles.end ? pbi->tiles.end : end;
}

}  // namespace zeb
