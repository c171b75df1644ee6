// Inter mode decision of one block of an inter frame: the walk over the
// fixed candidate order (single-reference modes, compound averages, the
// intra modes), pruned by reference and mode masks and by the adaptive
// thresholds; new vectors from the motion search, the interpolation filter
// search, the inter residual with its transform tree, and the skip
// decision. The frame-level set-up (references, vector costs, search
// settings) runs once per inter frame.
#pragma once
#include <cstdint>

#include "common/inter/inter_pred.h"
#include "common/rd_cost.h"
#include "encoder/search/block_state.h"

namespace zeb {

struct compressor;
struct search_context;
struct search_thread;
struct mode_costs;
struct inter_frame_data;

// What the frame level decides and the search reads, per inter frame: the
// references (their pool buffers and the REF_FLAG_* mask the block search
// may use), the vector cost tables of the frame's probabilities, the
// motion-search settings and sites.
void prepare_inter_frame(compressor* cpi, search_context* sc);

// The prediction context of the frame's references.
inter_pred_ctx inter_prediction_context(const inter_frame_data& fd, const block_state& x, int32_t* conv_buf);

// Best modes of the block x is positioned on (begin_block done), leaving
// them in ctx; invalid when nothing beats rd_budget.
rd_outcome search_inter_block(compressor* cpi, search_thread* th, block_shape shape, candidate_context* ctx,
                              int64_t rd_budget);

// The rate of the inter record bi at (row, col) as the search prices its
// mode information, in the syntax's measure of vectors: the intra/inter
// flag, references, mode, candidate index, vectors, filters, the skip flag
// and (coded blocks) the transform type; not the transform sizes, segment
// ids or block deltas. Positions th's block state on the block.
int inter_record_rate(compressor* cpi, search_thread* th, int row, int col, const block_info& bi);

// A block of a segment with the skip feature: inter_global on ref_last,
// skipped, with the frame's interpolation filter (or the cheapest one).
rd_outcome decide_skip_segment_block(compressor* cpi, search_thread* th, block_shape shape, candidate_context* ctx);

// Rate of an inter mode: single modes (13..16) under the mode context of
// their reference (nearest and near cannot be coded when the context says
// every candidate is the global vector: INT_MAX), compound modes (17..24)
// under the compound mode context.
int inter_mode_rate(const mode_costs& mc, int mode, int mode_context);

}  // namespace zeb
