// The residual of an inter candidate whose prediction is made: the luma
// transform decision (with a frame that chooses sizes per block, the
// transform tree: each transform of the block's largest size evaluated
// whole and split, at most two levels down), the transform type, and the
// chroma planes at the size and type that follow from the luma choice.
#pragma once
#include <cstdint>

#include "encoder/search/tx_search.h"

namespace zeb {

struct compressor;
struct block_state;

// The candidate's prediction: per plane the block's area (chroma of a pair
// of one-cell blocks from the pair's origin), stored pointers when 16-bit.
struct inter_prediction {
  const uint8_t* plane[3] = {};
  int stride = 64;
};

// Largest transform of an inter block and whether the frame codes its
// luma transforms as a tree.
transform_size inter_uniform_tx_size(const compressor* cpi, const block_state& x, block_shape shape);
bool inter_tree_allowed(const compressor* cpi, const block_state& x, block_shape shape);

// Rate of the transform-type symbol of an inter block whose smallest
// luma transform is `smallest` (0 when the type is not coded).
int inter_tx_type_rate(const compressor* cpi, const block_state& x, transform_size smallest, transform_kind kind);

// Luma of the candidate in x->mbmi: sets tx_size, tx_kind, inter_tx_sizes
// and min_tx_square. token_rate holds the tokens and the type symbol,
// size_rate the split flags (neither is coded for a skipped block); rd is
// the cost of coding them (INT64_MAX when the budget stopped it). The
// entropy contexts of the tile are left as they were.
tx_choice inter_luma_tx_decision(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                                 const inter_prediction& pred);

// Both chroma planes at the size and type of x->mbmi's luma choice.
tx_choice inter_chroma_rd(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                          const inter_prediction& pred);

}  // namespace zeb
