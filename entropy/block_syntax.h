// Block-level syntax inside a tile: partition symbols, the mode information
// of a block (intra-frame form), palette colour maps, the superblock's CDEF
// preset index and the loop-restoration units. Each element has a reader
// and a writer that derive the same contexts from the block context (xd)
// and adapt the same CDFs; the superblock walkers (superblock_syntax.h)
// call them in stream order.
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "entropy/frame_context.h"

namespace zeb {

struct symbol_reader;
struct symbol_writer;

// Fixed probabilities of the palette flags: luma [block size - 8x8][number
// of neighbours with a luma palette], chroma [the block has a luma palette].
extern const uint8_t palette_y_flag_prob[PALETTE_SIZE_CONTEXTS][3];
extern const uint8_t palette_uv_flag_prob[2];

// The non-adaptive 3-symbol CDF (none, Wiener, self-guided) of restoration
// units in frames that choose the type per unit, from the two tree
// probabilities: P(none) = p0/256, P(Wiener) = (1 - p0/256) p1/256, in
// 24-bit fixed point (2^24 scaled by each branch's probability and shifted
// right by 8), scaled to 15 bits with rounding and every symbol kept at
// least 1/32768.
void restore_type_cdf(const frame_context& fc, uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1]);

}  // namespace zeb
