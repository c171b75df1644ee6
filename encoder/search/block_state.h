// Per-thread encoder state: the thread data `td` with the block-level state
// `x` and the preallocated partition tree. The compressor allocates the
// main thread's records; the block search sizes their buffers on first use
// (never inside the block loops) and the tile workers get their own.
#pragma once
#include <cstdint>
#include <memory>

#include "common/block_context.h"
#include "common/inter/mv.h"
#include "common/intra/intra_block.h"
#include "encoder/quantize.h"
#include "platform/mem.h"

namespace zeb {

struct mode_costs;
struct coef_cost_tables;
struct search_scratch;
struct search_context;
struct inter_scratch;

// Extended per-cell mode information the search keeps beside block_info.
struct mode_info_ext {
  uint8_t ref_mv_count[8];
  int16_t ref_mvs[8][2][2];
};

// One candidate block shape of a partition-tree node: the best modes found
// for it and what committing them needs.
struct candidate_context {
  block_info info;
  mode_info_ext ext;
  uint8_t* color_index_map[2];  // luma, chroma: one byte per sample of the block
  int cells;                    // 4x4 units of the block
  uint8_t skippable;            // every transform block quantized to zero
  int rate;
  int64_t dist;
  int pred_filter;              // predicted interpolation filter (inter search)
  uint8_t coded_skip;           // inter: the residual is not coded (decided by the search)
  // What the block adds to the frame's reference-mode and filter
  // statistics when it is coded.
  int64_t ref_mode_diff[3];
  int64_t filter_diff[3];
  int16_t pred_mv[8][2];        // vector predictions of the adaptive motion search
};

// One node of the per-thread partition tree (341 nodes: 256 of 4x4, 64 of
// 8x8, 16 of 16x16, 4 of 32x32 and the 64x64 root).
struct partition_node {
  int index;  // within the parent, 0..3; the root's never counts as the fourth
  uint8_t partition;  // split_kind chosen
  uint8_t shape;      // block_shape of the node
  candidate_context whole;
  candidate_context horz_halves[2];
  candidate_context vert_halves[2];
  partition_node* quarters[4];
};

struct partition_tree {
  block_ptr<partition_node[]> nodes;  // plain records: no destructors run
  int node_count = 0;
  block_ptr<uint8_t[]> maps;  // colour-map storage of every candidate context
  partition_node* root = nullptr;  // set once the contexts are wired
};

// Wires the tree's nodes and colour maps (allocating the nodes when absent);
// false on allocation failure.
bool build_partition_tree(partition_tree* tree);

// Block-level encoder state ("x").
struct block_state {
  block_ctx xd;                       // shared block context
  const frame_buffer* src = nullptr;  // source picture of the frame
  frame_buffer* rec = nullptr;        // reconstruction (cur_frame)
  int qindex = 0;                     // quantizer of the current block
  int rd_multiplier = 0;
  int bit_error_weight = 1;
  uint8_t* palette_buffer = nullptr;  // colour cache of the palette search
  uint16_t* above_pred_buf = nullptr; // 3 planes x 64x64 samples
  uint16_t* left_pred_buf = nullptr;
  int32_t* wsrc_buf = nullptr;        // 64x64
  int32_t* mask_buf = nullptr;        // 64x64
  // Scratch of the residual pipeline for one 64x64 block per plane.
  int16_t* residual = nullptr;        // 64x64
  int32_t* coeff = nullptr;           // 64x64
  int32_t* qcoeff = nullptr;
  int32_t* dqcoeff = nullptr;

  // Set by the block search.
  search_scratch* scratch = nullptr;
  inter_scratch* inter = nullptr;
  const mode_costs* mc = nullptr;
  const coef_cost_tables* cc = nullptr;
  intra_tile_geometry tile{};
  block_quantizer bq[2]{};  // luma, chroma quantizers of the current block
  int bq_qindex = -1, bq_segment = -1;  // what bq was set for
  int segment_id = 0;
  uint8_t lossless = 0;      // the block's segment is lossless
  uint8_t seg_skip = 0;      // the block's segment has the skip feature
  uint8_t source_variance_valid = 0;
  block_info mbmi{};         // the candidate being evaluated (xd.bi)
  uint8_t* color_map[2] = {};  // working colour maps, 64 x 64 each
  // Residual-pipeline switches for the block.
  uint8_t default_intra_kind_only = 0;
  uint8_t default_inter_kind_only = 0;  // inter: only vdct_hdct is tried
  uint8_t transform_domain_dist = 0;
  uint8_t dist_8x8 = 0;
  int tuning = 0;
  int prune_kinds = 0;  // inter: pruned vertical / horizontal kinds
  // Vector predictions of the adaptive motion search, per reference.
  mv pred_mv[REF_FRAMES] = {};
};

// Per-thread data ("td").
struct thread_data {
  block_state mb;
  partition_tree* pc_tree = nullptr;
  // Frame-wide search state the main thread owns (tile data, workers);
  // released with the compressor.
  struct context_deleter {
    void operator()(search_context* s) const;
  };
  std::unique_ptr<search_context, context_deleter> search;
};

}  // namespace zeb
