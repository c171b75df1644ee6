// How rate and distortion are weighed: the rate multiplier of a quantizer,
// the per-mode thresholds and their adaptation, the model that estimates
// rate and distortion from a prediction without coding it, the distortion
// metrics of the dist-8x8 path, and the inter transform-kind pruning.
#pragma once
#include <climits>
#include <cstdint>

#include "common/block_geometry.h"
#include "common/frame_header.h"

namespace zeb {

struct compressor;

// ---- mode order (candidate_order) ----

enum { MODE_ORDER_ENTRIES = 197 };
struct mode_order_entry {
  uint8_t mode;  // block_mode
  int8_t ref0;   // reference_frame
  int8_t ref1;   // -1 none, 0 inter-intra
};
extern const mode_order_entry candidate_order[MODE_ORDER_ENTRIES];

// ---- rate multiplier and penalties ----

// Rate multiplier of a quantizer index at the frame's bit depth (at least 1).
int multiplier_from_q(const compressor* cpi, int qindex);
// Multiplier from the DC step alone (what multiplier_from_q starts from).
int multiplier_from_dc_step(int dc_step_size, int bit_depth);
inline int bit_error_weight_of(int rd_multiplier) { return rd_multiplier >> 6 > 1 ? rd_multiplier >> 6 : 1; }
// Added to the rate of intra candidates in inter frames (not DC or Paeth).
int intra_rate_penalty(int qindex, int delta, int bit_depth);

// ---- thresholds ----

// threshold_scale of every mode-order entry; adaptive = threshold adaptation
// on, good_quality = the base of 1.
void fill_threshold_scale(int scale[MODE_ORDER_ENTRIES], bool adaptive, bool good_quality);
// Thresholds of one segment: [shape][entry].
void fill_rd_thresholds(int thresholds[SHAPE_COUNT][MODE_ORDER_ENTRIES], const int scale[MODE_ORDER_ENTRIES],
                        int dc_step_size, int bit_depth);
// Threshold factors start at 32 (thresholds as computed).
enum { THRESHOLD_FACTOR_START = 32 };
void adapt_thresholds(int factors[SHAPE_COUNT][MODE_ORDER_ENTRIES], int strength, block_shape shape,
                      int best_entry, block_shape largest);
// Whether an entry may be tried under the budget.
inline bool threshold_allows(int64_t rd_budget, int threshold, int factor) {
  return threshold == INT_MAX ? false : rd_budget >= ((int64_t)threshold * factor >> 5);
}

// ---- model ----

struct model_result {
  int64_t rate;
  int64_t dist;  // x 16
};
// Laplacian model of one plane block: `sse` of the prediction error over
// 2^n_log2 samples, `qstep` the AC step (already at 8-bit scale).
model_result model_laplacian(uint64_t sse, int n_log2, int qstep);
// Simple model (speed 6 and up): `qstep` the AC step at 8-bit scale.
model_result model_simple(uint64_t sse, int qstep);

// Tables of the Laplacian model (104 entries each).
extern const int32_t model_rate_curve[104];
extern const int32_t model_dist_curve[104];
int32_t model_base(int i);

// ---- dist-8x8 metrics ----

enum tuning_metric : int { TUNE_PSNR = 0, TUNE_SSIM = 1, TUNE_CDEF_DIST = 2, TUNE_DAALA_DIST = 3 };

// Distortion of a w x h area (multiples of 8) between two 16-bit blocks
// under a tuning metric; `qindex` calibrates the daala metric. Not scaled
// by 16.
int64_t metric_distortion(const uint16_t* src, int src_stride, const uint16_t* rec, int rec_stride, int w, int h,
                          int bit_depth, int tuning, int qindex);

// ---- inter transform-kind pruning ----

// Bit k prunes vertical kind k, bit 8 + k horizontal kind k (0 DCT, 1 ADST,
// 2 flipped ADST, 3 identity). `src` / `pred` are 16-bit w x h blocks.
int prune_tx_kinds(int method, const int16_t* residual, int res_stride, const uint16_t* src, int src_stride,
                   const uint16_t* pred, int pred_stride, int w, int h);

}  // namespace zeb
