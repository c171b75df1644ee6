// Per-thread encoder state: the thread data `td` with the block-level state
// `x` and the preallocated partition tree. The frame-level code allocates
// these records once per frame size; the block search owns their meaning
// and grows them with the fields it needs.
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "platform/mem.h"

namespace zeb {

// Extended per-cell mode information the search keeps beside block_info.
struct mode_info_ext {
  uint8_t ref_mv_count[8];
  int16_t ref_mvs[8][2][2];
};

// Per-candidate buffers of one partition-tree node. Allocated once; the
// block loops never allocate.
struct partition_node {
  int16_t* coeffs[3] = {};  // quantized coefficients per plane
  int16_t* dqcoeffs[3] = {};
  uint16_t* eobs[3] = {};
};

struct partition_tree {
  block_ptr<partition_node[]> nodes;  // plain records: no destructors run
  int node_count = 0;
};

// Block-level encoder state ("x").
struct block_state {
  block_ctx xd;                       // shared block context
  const frame_buffer* src = nullptr;  // source picture of the frame
  int qindex = 0;                     // quantizer of the current block
  int rd_multiplier = 0;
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
};

// Per-thread data ("td").
struct thread_data {
  block_state mb;
  partition_tree* pc_tree = nullptr;
};

}  // namespace zeb
