// The frame-level entry of block coding. The frame driver calls it once per
// trial encode after the quantizer and the frame header fields are set:
// for every tile and superblock it chooses partitions, modes and transforms,
// writes the reconstruction into the coding buffer (cur_frame(&cpi->common))
// and fills the token store (cpi->tokens) that the packer reads.
#pragma once

namespace zeb {

struct compressor;

// Returns normally or leaves through raise_fault on cpi->common.err.
void code_frame_blocks(compressor* cpi);

}  // namespace zeb
