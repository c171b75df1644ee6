// Deblocking filter: the level and threshold tables, the edge decisions on
// the transform and prediction grid, and the frame pass. Encoder and
// decoder run the same code on the same reconstruction.
//
// Samples are addressed in each plane's own sampling on its 4x4 grid. The
// plane's extent is the block-info grid (cell counts rounded to 8x8 luma,
// scaled by the subsampling), the area every coded block reconstructs, so
// the filters never read samples that encoder and decoder could disagree on.
#pragma once
#include <cstdint>
#include <vector>

#include "common/codec_common.h"
#include "platform/dispatch.h"
#include "platform/frame_buffer.h"

namespace zeb {

constexpr int DEBLOCK_MAX_LEVEL = 63, DEBLOCK_LEVELS = 64, DEBLOCK_MAX_SHARPNESS = 7;
enum deblock_dir : int { EDGE_VERTICAL = 0, EDGE_HORIZONTAL = 1 };

// One level's thresholds, each a 16-byte vector of equal bytes so that a
// SIMD form can load it as is.
struct deblock_thresholds {
  alignas(16) uint8_t outer_limit[16];
  alignas(16) uint8_t inner_limit[16];
  alignas(16) uint8_t hev_threshold[16];
};

struct deblock_info {
  deblock_thresholds thr[DEBLOCK_LEVELS];
  int sharpness_built = -1;  // sharpness the inner and outer limits are built for
  // [segment][direction][reference][mode class]; both directions are equal.
  uint8_t level[MAX_SEGMENTS][2][REF_FRAMES][2] = {};
};

// Sets the high-edge-variance thresholds and builds the inner and outer
// limits for `sharpness` unless they were built for it already.
void deblock_thresholds_update(deblock_info* info, int sharpness);
// Level table from the frame level, the segment loop-filter features and
// the reference and mode deltas of h.
void deblock_levels_init(deblock_info* info, const frame_header& h, int level);

// Mode class of the mode deltas: 0 for the global-motion modes, 1 for the
// other inter modes (intra blocks use the intra entry only).
inline int deblock_mode_class(int mode) {
  return mode == inter_global || mode == comp_global_global ? 0 : 1;
}
// A block's level from the table.
int deblock_block_level(const deblock_info& info, const block_info& bi, int dir);

// What filters one 4-sample edge segment: length 0 (none), 4, 8 or 16 and
// the level whose thresholds apply.
struct deblock_edge {
  int length;
  int level;
};
// Decision for the segment on the left (vertical) or top (horizontal) side
// of the 4x4 unit (unit_row, unit_col) of plane p.
deblock_edge deblock_edge_at(const codec_common& cm, const deblock_info& info, int plane, int dir,
                             int unit_row, int unit_col);

// Luma transform size of a block at one of its cells: inter blocks coded
// with the transform split tree keep one size per cell, the others one size.
transform_size deblock_luma_tx_at(const codec_common& cm, const block_info& bi, int cell_row, int cell_col);

// Rows of the partial trial band in cells: [*first, *end).
void deblock_partial_rows(int cell_rows, int* first, int* end);

// Filters the frame at `level` (nothing when 0): every vertical edge of the
// frame, then every horizontal edge; luma only or all three planes; the
// whole frame or the partial band. hdr.lf gives sharpness and deltas.
void deblock_frame(frame_buffer* frame, const codec_common& cm, int level, bool luma_only, bool partial);

// ---- kernels ----

// A kernel filters `count` 4-line segments that follow one another along
// one edge: `s` points at q0 of the first line across the edge (lines are
// rows for a vertical edge, columns for a horizontal one) and p samples lie
// at negative offsets. Segment i (lines 4i..4i+3) filters with the
// thresholds thr[level[i]]. A length-L kernel reads, and may store back,
// L/2 samples on each side of the edge; it changes at most L/2 - 1 of them
// (all for length 4), so edges of one direction never overlap.
using deblock_edge_fn = void (*)(uint8_t* s, int pitch, const deblock_thresholds* thr, const uint8_t* level,
                                 int count);
using deblock_edge_hbd_fn = void (*)(uint16_t* s, int pitch, const deblock_thresholds* thr, const uint8_t* level,
                                     int count, int bd);

enum { DEBLOCK_LEN4 = 0, DEBLOCK_LEN8 = 1, DEBLOCK_LEN16 = 2, DEBLOCK_LENGTHS = 3 };
// Samples across the edge of each length slot.
constexpr int deblock_slot_length[DEBLOCK_LENGTHS] = {4, 8, 16};
// Segments the frame pass hands a kernel at most: one superblock's edge.
constexpr int DEBLOCK_MAX_RUN = 16;

struct deblock_dsp {
  deblock_edge_fn vertical[DEBLOCK_LENGTHS];
  deblock_edge_fn horizontal[DEBLOCK_LENGTHS];
  deblock_edge_hbd_fn vertical_hbd[DEBLOCK_LENGTHS];
  deblock_edge_hbd_fn horizontal_hbd[DEBLOCK_LENGTHS];
};

// The table the frame pass calls through; holds the portable forms until
// deblock_dsp_init fills it for the processor.
extern deblock_dsp deblock_kernels;
void deblock_dsp_init(unsigned cpu_flags, deblock_dsp* table);
// The portable forms, which define the results.
const deblock_dsp& deblock_dsp_portable();

// Every slot of the table: arg[0] is the length slot, arg[1] the direction.
enum deblock_slot_kind { DEBLOCK_SLOT_EDGE, DEBLOCK_SLOT_EDGE_HBD };
std::vector<kernel_slot> deblock_dsp_slots();

}  // namespace zeb
