// The compressor's link to the shared bitstream code: probability-context
// and token-store allocation, and the frame-coding hooks the driver uses
// by default (the block coder of search/ and the frame packer).
#pragma once

#include "encoder/encoder.h"

namespace zeb {

const frame_coding_ops* default_frame_coding_ops();

// cm->fc and the eight stored contexts; false on allocation failure.
bool alloc_contexts(compressor* cpi);
void free_contexts(compressor* cpi);
// The packer's state (token stores, tile buffers); false on allocation failure.
bool alloc_token_store(compressor* cpi);
void free_token_store(compressor* cpi);
// The token store of tile `index` (raster order).
token_store* tile_tokens_of(compressor* cpi, int index);

}  // namespace zeb
