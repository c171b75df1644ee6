// Quantizer step sizes per quantizer index and bit depth, and the
// per-segment and per-block quantizer index. Dequantization is
// common/quant/dequant.h.
#pragma once
#include <cstdint>

#include "common/frame_header.h"
#include "common/quant/dequant.h"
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

}  // namespace zeb
