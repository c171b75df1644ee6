// Transform size and type choice of a block: the types a block may try,
// the luma rate and distortion of one size and type, the full and the fast
// size searches, the lossless path, and the chroma evaluation that follows
// from the luma choice.
#pragma once
#include <cstdint>

#include "encoder/search/residual.h"

namespace zeb {

struct compressor;
struct block_state;

// Result of a luma or chroma transform evaluation.
struct tx_choice {
  tx_tally t;
  transform_size size = tsize_4x4;
  transform_kind kind = vdct_hdct;
  int64_t token_rate = 0;  // coefficient tokens and the type symbol: what a skipped block does not code
  int64_t size_rate = 0;   // the size symbol (coded even when skipped)
  int64_t rd = INT64_MAX;  // invalid when the budget stopped it
};

// Whether a transform type is left out for the block (true = not tried).
bool tx_kind_filtered(const compressor* cpi, const block_state& x, block_shape shape, transform_kind kind,
                      transform_size size);

// Luma rd of one size and type, with the skip flag and size costs.
tx_choice rate_luma_choice(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                           transform_kind kind, transform_size size, const intra_choice& pred);

// The size of a block when the frame's mode does not select per block.
transform_size fixed_tx_size(block_shape shape, int tx_mode);

// The full search over sizes and types (policy_select).
tx_choice search_tx_size_kind(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                              const intra_choice& pred);
// The largest size only, every allowed type.
tx_choice take_largest_tx_size(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                               const intra_choice& pred);
// The block's transform decision (lossless: 4x4 DCT only); sets
// x->mbmi.tx_size / tx_kind to the choice.
tx_choice luma_tx_decision(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                           const intra_choice& pred);

// Chroma of both planes at the chroma size and type that follow from
// x->mbmi (luma size, chroma mode).
tx_choice chroma_tx_rd(const compressor* cpi, block_state* x, int64_t budget, block_shape shape,
                       const intra_choice& u_pred, const intra_choice& v_pred);

}  // namespace zeb
