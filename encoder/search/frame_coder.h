// The frame-level entry of block coding. The frame driver calls it once per
// trial encode, after the coded size, the quantizer (cm->hdr.quant, the
// dequantizers of set_dequantizers) and the frame header fields are set and
// the block-info grid is cleared. For every tile (cm->hdr.tiles, raster
// order) and superblock it must:
// - choose partitions, modes and transforms and leave them in the grid: one
//   block_info per block at info_at(cm, row, col), installed with
//   install_block, in a form the block writer accepts (bi->qindex equal to
//   the running block quantizer, transform sizes that hdr.tx_mode allows,
//   which the coder may set);
// - write the reconstruction into the coding buffer, cur_frame(cm), exactly
//   as the decoder rebuilds it (prediction per transform block in the order
//   of block_tx_blocks, the decoder's dequantization, inverse transform);
// - fill the tile's token store, tile_tokens_of(cpi, tile index), with the
//   final pass's runs in coding order (token_store_reset first).
// The packer (write_frame) then writes the frame from the grid and the
// stores; nothing of it may run here, since the recode loop packs trial
// frames to measure them.
#pragma once

namespace zeb {

struct compressor;

// Returns normally or leaves through raise_fault on cpi->err.
void code_frame_blocks(compressor* cpi);

}  // namespace zeb
