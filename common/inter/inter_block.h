// One inter block as encoder and decoder both rebuild it: the luma
// transform tree of inter blocks, the prediction of every plane and the
// residual added over the transform blocks. The decoder calls it with the
// coefficients it read, the encoder with those of its final pass, so the
// two reconstructions cannot drift.
//
// Usage (decoder or encoder, after set_block_position with the frame being
// reconstructed and xd->bi holding the block's record):
//   inter_pred_ctx ctx;  ctx.dsp = ...; ctx.bit_depth = ...; ctx.conv_buf = scratch;
//   reference_buffers_of(*cm, ctx.refs);
//   tx_residual tx[...];  // per plane, in the order of block_tx_blocks
//   reconstruct_inter_block(ctx, xd, hbd, tx, n);
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "common/inter/inter_pred.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform_sets.h"

namespace zeb {

// ---- the luma transform tree of inter blocks ----

enum { TX_TREE_MAX_DEPTH = 2 };

// Whether a block codes its luma transforms with the split tree: an inter
// block of 4x8 and up with a residual, in a frame that chooses transform
// sizes per block, outside lossless segments.
inline bool uses_tx_tree(const frame_header& h, const block_info& bi) {
  return bi.ref[0] > ref_intra && !bi.skip && h.tx_mode == policy_select &&
         !h.seg_lossless[bi.segment_id & (MAX_SEGMENTS - 1)] && bi.shape != shape_4x4;
}

// What a split transform becomes: a square one the next smaller square
// size (four of them), a rectangle (2:1) its two squares of the smaller
// side. tsize_invalid for 4x4.
transform_size tx_split_size(transform_size size);

// The final transforms of a tree block in coding order: the block is
// tiled by its largest rectangular transform in raster order, each split
// as bi.inter_tx_sizes says (the size recorded at a transform's top-left
// cell is its own size when it is final), at most TX_TREE_MAX_DEPTH times;
// transforms starting outside the visible extent (in 4-sample units from
// the block's top-left) are left out. Returns the count.
int tx_tree_blocks(const block_info& bi, int units_wide, int units_high, tx_block_pos* out);

// Fills bi.inter_tx_sizes with one size over the whole block (blocks
// without a tree, and encoders choosing a tree from there).
void set_uniform_inter_tx_sizes(block_info* bi, transform_size size);

// ---- prediction and reconstruction ----

// The frames the reference names 1..7 of the frame being coded stand for:
// each name's slot's pool buffer (null where the slot is empty).
void reference_buffers_of(const codec_common& cm, const frame_buffer* refs[REF_FRAMES]);

// Predicts every plane of the block xd is set to (set_block_position with
// the frame being reconstructed; xd->bi its record) into that frame: luma
// over the block, chroma over the area the block carries (none when
// xd->has_chroma is 0). False for what inter prediction does not form.
bool predict_inter_block(const inter_pred_ctx& ctx, const block_ctx* xd);

// One transform block's dequantized coefficients (coefficient-index order)
// at its place in the block's plane area (4-sample units, as tx_block_pos).
struct tx_residual {
  uint8_t plane;
  transform_size size;
  transform_kind kind;
  int row, col;
  int eob;
  const int32_t* coeffs;
};

// Adds the inverse transform of t to the reconstruction (nothing for an
// empty block). hbd: the reconstruction holds 16-bit samples.
void add_tx_residual(const block_ctx* xd, const tx_residual& t, bool hbd);

// The whole block: predict_inter_block, then every transform block of txs
// (none for a skipped block).
bool reconstruct_inter_block(const inter_pred_ctx& ctx, const block_ctx* xd, bool hbd, const tx_residual* txs,
                             int count);

// The decoder's dequantization of quantized values in scan order (values[p]
// at scan position p, eob of them) into coefficient-index order, for coders
// that hold levels: out (tsize_coeffs entries) is cleared first.
void dequantize_tx(const int32_t* values, int eob, const scan_order& scan, const int16_t dequant[2],
                   const uint16_t* iqm, transform_size size, int bit_depth, int32_t* out);

}  // namespace zeb
