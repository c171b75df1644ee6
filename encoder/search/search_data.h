// What the block search keeps per thread and per frame beside the block
// state: the scratch of the residual pipeline and the mode searches, the
// cost tables, the per-tile adaptive state and the tile workers.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/frame_header.h"
#include "common/inter/convolve.h"
#include "common/inter/mv_candidates.h"
#include "encoder/search/block_state.h"
#include "encoder/search/motion_search.h"
#include "encoder/search/rd_model.h"
#include "entropy/frame_context.h"
#include "entropy/range_coder.h"
#include "entropy/rate_tables.h"
#include "entropy/token_store.h"
#include "platform/job_runner.h"
#include "platform/mem.h"
#include "platform/worker.h"

namespace zeb {

struct token_store;

enum { PALETTE_MAX_SAMPLES = 4096, PALETTE_KMEANS_ITERATIONS = 50 };

// Fixed-size scratch of one thread; allocated once.
struct search_scratch {
  alignas(32) int32_t dq_decoder[32 * 32];
  alignas(32) int32_t plain_q[32 * 32];
  alignas(32) int32_t plain_dq[32 * 32];
  alignas(32) int32_t values[32 * 32];
  alignas(32) uint16_t src16[64 * 64];
  alignas(32) uint16_t rec16[64 * 64];
  alignas(32) uint8_t color_maps[2][64 * 64];       // working maps, stride 64
  alignas(32) uint8_t best_color_maps[2][64 * 64];  // the best candidate's
  uint8_t seen_values[4096];
  float palette_data[2 * PALETTE_MAX_SAMPLES];
  float palette_centroids[2 * 8];
  uint8_t palette_index[PALETTE_MAX_SAMPLES];
  uint8_t palette_saved_index[PALETTE_MAX_SAMPLES];
  mode_costs mc;
  coef_cost_tables cc;
};

// Scratch of the inter mode decision of one thread: the candidate's
// predictions (64-sample stride; 8-bit samples use them as bytes), the
// convolution and motion-search scratch, and the block's candidate lists.
struct inter_scratch {
  alignas(32) uint16_t luma[2][64 * 64];  // the filter search alternates between the two
  alignas(32) uint16_t chroma[2][64 * 64];
  alignas(32) uint16_t second[64 * 64];  // the other reference's prediction, at the block's width
  alignas(32) int32_t conv[CONV_BUF_STRIDE * MAX_CONV_BLOCK];
  me_scratch me;
  block_mv_cache mvs;  // the block's candidate lists, as the syntax reads them
};

// Per-tile adaptive state of the mode searches.
struct tile_search_data {
  tile_bounds bounds;
  int threshold_factor[SHAPE_COUNT][MODE_ORDER_ENTRIES];
  uint8_t mode_map[SHAPE_COUNT][MODE_ORDER_ENTRIES];
};

// What a thread gathers over a frame and the main thread merges.
struct search_counts {
  int64_t ref_mode_diff[3];        // single, compound, select totals
  uint32_t tx_below_largest;       // blocks that chose a size below their largest
  uint32_t compound_used, single_used;
  uint32_t global_motion_use[8];   // 4x4 units per reference
  // Interpolation filters of the coded inter blocks (per direction), and
  // per filter the totals of (best cost with it - best cost of the block).
  uint32_t filter_use[3];
  int64_t filter_diff[3];
};

// Frame-wide state of the inter mode decision, set once per inter frame.
struct inter_frame_data {
  const frame_buffer* refs[REF_FRAMES] = {};  // by reference name
  uint8_t ref_flags = 0;  // REF_FLAG_* bits of the references the search may use
  int frame_step = 0;     // first step of the full-sample searches
  bool alt_ref_source = false;  // the source is the copy of an alt-ref frame
  bool shown = true;
  int intra_penalty = 0;
  const frame_mv_record* prev_field = nullptr;
  motion_search_settings ms{};
  search_sites sites[REF_FRAMES];
  // One per vector context, at the frame's vector precision, made from
  // the vector syntax's costs.
  block_ptr<vector_cost_tables[]> mv_tables;
  block_ptr<mv_cost_table> syntax_mv_costs;
};

// The superblock being coded: its quantizer and loop-filter delta (the
// running values the block deltas reach, and those before it), whether a
// skip segment covers it, and the partition-size range of the search.
struct superblock_state {
  int qindex = 0, lf_delta = 0;
  int start_qindex = 0, start_lf_delta = 0;
  bool segment_skip = false;
  bool range_active = false;
  int min_shape = 3, max_shape = 15;  // shape_4x4, shape_64x64
  // A given partition being evaluated: the block shape at each cell of the
  // superblock (shape_invalid where no block starts or covers).
  uint8_t given[SB_CELLS][SB_CELLS] = {};
};

struct search_thread;

// Frame-wide state of the search.
struct search_context {
  block_ptr<tile_search_data[]> tiles;
  int tile_capacity = 0;
  // Thresholds per segment: [segment][shape][entry].
  block_ptr<int[]> thresholds;  // MAX_SEGMENTS * SHAPE_COUNT * MODE_ORDER_ENTRIES
  int threshold_scale[MODE_ORDER_ENTRIES] = {};
  // The main thread's scratch, and the tile workers with their own (see
  // tile_threads.h), with one job record per worker and the main thread.
  block_obj<search_thread> main;
  object_array<search_thread> workers;
  object_array<fenced_job> jobs;
  uint8_t screen_content = 0;  // the last intra frame's decision
  // Reference-mode thresholds per frame class (0 intra, 1 other, 4 golden,
  // 7 alt-ref copy): single, compound, select.
  int64_t ref_mode_threshold[8][3] = {};
  int64_t time_total_us = 0;
  inter_frame_data inter;
};

// One thread of the tile loop.
struct search_thread {
  block_state* x = nullptr;       // the thread's block state
  partition_tree* tree = nullptr;
  search_scratch* scratch = nullptr;
  search_counts counts{};
  superblock_state sb{};
  tile_search_data* tile = nullptr;  // the tile being coded
  search_counters me_counters{};     // motion searches of the tile
  // The tile's adapting probabilities: each finished superblock is run
  // through the block writer (bytes discarded) so that the costs follow the
  // probabilities the packer will code the next superblock with.
  block_ptr<frame_context> tile_fc;
  symbol_writer shadow;
  block_ctx shadow_xd;
  token_cursor shadow_cursor;
  block_ptr<uint8_t[]> shadow_above;  // private above contexts of shadow_xd
  int shadow_above_size = 0;
  bool shadow_ok = false;
  // Worker-owned storage (the main thread's lives in the compressor).
  block_state own_x;
  partition_tree own_tree;
  block_ptr<search_scratch> own_scratch;
  block_ptr<inter_scratch> own_inter;
  block_ptr<int16_t[]> residual;
  block_ptr<int32_t[]> coeff, qcoeff, dqcoeff;
  int first_tile = 0, tile_step = 1;
  struct compressor* cpi = nullptr;
  int failed = 0;
  // Last, so that a worker's thread stops before the data it uses goes.
  scoped_worker thread;
};

}  // namespace zeb
