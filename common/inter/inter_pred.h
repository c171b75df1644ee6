// Translational inter prediction of one plane of a block from one reference
// or the average of two, shared by the encoder and the decoder.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/inter/convolve.h"
#include "platform/frame_buffer.h"

namespace zeb {

// Samples a block position may lie beyond the plane edge (its own size plus
// this many): the filter taps then still read inside a border of at least
// the block size + 8 samples.
inline constexpr int INTERP_EXTEND = 4;

struct inter_pred_ctx {
  const inter_kernels* dsp = nullptr;
  const frame_buffer* refs[REF_FRAMES] = {};  // by reference name (1..7)
  int bit_depth = 8;
  // CONV_BUF_STRIDE x 64 values: the raised-precision sum of the predictions.
  int32_t* conv_buf = nullptr;
  // 0: raised-precision path of block prediction; 1: the two-pass form with
  // direct samples (the second reference averages into the first).
  uint8_t direct = 0;
};

// An area of one plane at plane resolution; dst is the stored pointer of
// its first sample in the destination (16-bit samples for high bit depth).
struct plane_area {
  int plane;
  int x, y;
  int w, h;  // up to 64
  uint8_t* dst;
  int dst_stride;
};

// Predicts `area` from bi's references, vectors and filters (vertical
// filter in interp_filter[0], horizontal in [1]). The vector is scaled to
// the plane's 1/16-sample grid and the position clamped so that the block
// stays within INTERP_EXTEND samples of the plane: its right edge at most
// that far left of the left edge, its left edge at most that far right of
// the (8-aligned) right edge, and likewise vertically. False when the block asks for
// something this path does not form (a filter index above 3, a missing or
// mismatched reference, a border too small, masked compound, inter-intra or
// warped motion).
bool form_inter_prediction(const inter_pred_ctx& ctx, const block_info& bi, const plane_area& area);

// Predicts plane `plane` of the block at (cell_row, cell_col). Luma covers
// the block. A block below 8 samples in a subsampled direction carries the
// chroma of its whole 8x8 area (xd->has_chroma): each luma block of that
// area then predicts its own part of the chroma with its own motion when all
// of them are inter, else the whole area takes bi's motion. `grid` is the
// frame's block-info grid; dst points at the area's first sample.
bool predict_inter_plane(const inter_pred_ctx& ctx, block_info* const* grid, int grid_stride, const block_info& bi,
                         int cell_row, int cell_col, int plane, int ss_x, int ss_y, uint8_t* dst, int dst_stride);

}  // namespace zeb
