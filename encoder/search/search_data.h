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
#include "entropy/rate_tables.h"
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

struct search_thread;

// Frame-wide state of the search.
struct search_context {
  block_ptr<tile_search_data[]> tiles;
  int tile_capacity = 0;
  // Thresholds per segment: [segment][shape][entry].
  block_ptr<int[]> thresholds;  // MAX_SEGMENTS * SHAPE_COUNT * MODE_ORDER_ENTRIES
  int threshold_scale[MODE_ORDER_ENTRIES] = {};
  // The main thread's scratch, and the tile workers with their own.
  search_thread* main = nullptr;
  search_thread* workers = nullptr;  // worker_count entries
  int worker_count = 0;
  uint8_t screen_content = 0;  // the last intra frame's decision
  int64_t time_total_us = 0;
};

// One thread of the tile loop.
struct search_thread {
  block_state* x = nullptr;       // the thread's block state
  partition_tree* tree = nullptr;
  search_scratch* scratch = nullptr;
  search_counts counts{};
  // Worker-owned storage (the main thread's lives in the compressor).
  block_state own_x;
  partition_tree own_tree;
  block_ptr<search_scratch> own_scratch;
  block_ptr<int16_t[]> residual;
  block_ptr<int32_t[]> coeff, qcoeff, dqcoeff;
  worker w{};
  int first_tile = 0, tile_step = 1;
  struct compressor* cpi = nullptr;
  int failed = 0;
};

}  // namespace zeb
