// Intra mode decision of one block: the luma mode with its angle delta and
// palette, the chroma mode with its own angle delta and palette, each with
// the transform choice of the residual pipeline, and the whole-block
// decision of intra-only frames.
#pragma once
#include <cstdint>

#include "common/rd_cost.h"
#include "encoder/search/block_state.h"
#include "encoder/search/tx_search.h"

namespace zeb {

struct compressor;

// The intra search order of luma and chroma modes.
extern const uint8_t intra_search_order[INTRA_MODES];

// Rate, distortion and cost of a luma or chroma decision.
struct intra_rd {
  int64_t rate = 0;        // everything the plane codes, without the skip flag
  int64_t token_rate = 0;  // what a skipped block leaves out
  int64_t dist = 0;
  int64_t rd = INT64_MAX;
  uint8_t skippable = 0;
};

// Whole-block decision for intra-only frames. x is positioned on the block
// (xd, quantizers, x->mbmi defaults); the choice goes to ctx. Invalid when
// no candidate beats rd_budget.
rd_outcome choose_intra_block(const compressor* cpi, block_state* x, block_shape shape, candidate_context* ctx,
                              int64_t rd_budget);

intra_rd search_luma_intra(const compressor* cpi, block_state* x, block_shape shape, int64_t rd_budget);
// What the intra candidates of one block inside an inter frame share: the
// gradient test's skip flags of the directional modes and the best model
// cost so far, which gate each candidate as they gate the modes of the
// intra-frame search.
struct intra_candidate_state {
  bool flags_ready = false;
  uint8_t skip_flags[INTRA_MODES] = {};
  int64_t best_model = -1;
};

// One luma mode inside an inter frame: the transform decision (the angle
// search for directional modes on 8x8 and up, the palette on intra_dc when
// allowed), with the default transform type when the speed settings say
// so; extra_rate is added to the mode's own cost. Invalid when the gates
// of `st` or the budget stop it. Leaves the choice in x->mbmi.
intra_rd search_luma_intra_mode(const compressor* cpi, block_state* x, block_shape shape, int mode,
                                int64_t extra_rate, int64_t rd_budget, intra_candidate_state* st);
// The luma mode and angle of x->mbmi (no palette) once more with every
// transform type.
intra_rd retry_luma_all_types(const compressor* cpi, block_state* x, block_shape shape, int64_t extra_rate,
                              int64_t rd_budget);
intra_rd search_chroma_intra(const compressor* cpi, block_state* x, block_shape shape, int64_t rd_budget);
// Model estimate of the current luma candidate (x->mbmi) plus mode_cost.
int64_t model_intra_luma(const compressor* cpi, block_state* x, block_shape shape, int64_t mode_cost);

// Gradient test: skip_flags[m] is set for the directional modes the
// block's gradients make unlikely. Samples are stored pointers when hbd.
void direction_histogram_test(const uint8_t* src, int stride, int rows, int cols, bool hbd,
                              uint8_t skip_flags[INTRA_MODES]);

// K-means over `count` points of `dim` (1 or 2) floats: centroids in / out
// (k of them, dim floats each), indices out. At most max_iter iterations.
void palette_kmeans(const float* data, int count, int dim, float* centroids, int k, uint8_t* indices,
                    uint8_t* scratch_indices, int max_iter);
// Nearest centroid of every point (the lowest index on ties).
void palette_assign(const float* data, int count, int dim, const float* centroids, int k, uint8_t* indices);

// Cost of a colour map (visible vw x vh of a block, stride) under the
// colour costs of a palette size: the first index and every token.
int64_t color_map_cost(const int (*costs)[PALETTE_MAX_COLORS], const uint8_t* map, int stride, int vw, int vh,
                       int n);

}  // namespace zeb
