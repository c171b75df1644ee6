// Quantizer step sizes per quantizer index and bit depth, the per-segment
// and per-block quantizer index, and the dequantization that encoder and
// decoder share.
#pragma once
#include <cstdint>

#include "common/frame_header.h"
#include "common/transform/transform_types.h"

namespace zeb {

constexpr int QINDEX_COUNT = 256, MAX_QINDEX = 255;

// Step of clamp(qindex + delta, 0, 255) for bit depth 8, 10 or 12; -1 for
// any other bit depth.
int dc_step(int qindex, int delta, int bit_depth);
int ac_step(int qindex, int delta, int bit_depth);

// The segment's quantizer feature replaces (absolute mode) or offsets the
// frame's index, clamped to 0..255; without it the frame's index.
inline int segment_qindex(const segmentation_params& seg, int segment, int frame_qindex) {
  return segment_qindex_of(seg, segment, frame_qindex);
}

// A block's index: the superblock delta (when delta-q is on) is added to
// the frame's index and clamped first, then the segment applies.
int block_qindex(const segmentation_params& seg, int segment, int frame_qindex, int sb_delta, bool delta_q_on);

// Transforms above 256 coefficients halve their effective step.
inline int extra_shift_of(transform_size size) {
  const int n = tsize_coeffs[size];
  return (n > 256) + (n > 1024);
}

// Dequantizer of a step under a matrix weight with 5 fractional bits (32
// is flat).
inline int32_t weighted_step(int step, int weight) { return (weight * step + 16) >> 5; }

// q * step / 2^extra_shift, truncated toward zero.
inline int32_t dequantize(int32_t q, int32_t step, int extra_shift) {
  const int64_t v = (int64_t)q * step;
  const int64_t bias = (v >> 63) & (((int64_t)1 << extra_shift) - 1);  // rounds negatives up
  return (int32_t)((v + bias) >> extra_shift);
}

}  // namespace zeb
