// What the block search keeps per thread and per frame beside the block
// state: the scratch of the residual pipeline and the mode searches, the
// cost tables, the per-tile adaptive state and the tile workers.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/frame_header.h"
#include "encoder/search/block_state.h"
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
};

// One thread of the tile loop.
struct search_thread {
  block_state* x = nullptr;       // the thread's block state
  partition_tree* tree = nullptr;
  search_scratch* scratch = nullptr;
  search_counts counts{};
  superblock_state sb{};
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
  block_ptr<int16_t[]> residual;
  block_ptr<int32_t[]> coeff, qcoeff, dqcoeff;
  int first_tile = 0, tile_step = 1;
  struct compressor* cpi = nullptr;
  int failed = 0;
  // Last, so that a worker's thread stops before the data it uses goes.
  scoped_worker thread;
};

}  // namespace zeb
