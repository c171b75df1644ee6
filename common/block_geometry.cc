/*
 * Answers questions about block shapes, splits, compound modes and reference pairs, largely from
 * constant tables whose entry order must follow the enumerations that index them. The partition
 * context is the part that works on running state: split_context_of reads the bytes
 * mark_split_context left in the caller's above and left arrays. A block must therefore be marked
 * before the blocks below it and to its right ask for their context.
 */
#include "common/block_geometry.h"

#include <cstring>

namespace zeb {

// Order: 2x2 2x4 4x2 4x4 4x8 8x4 8x8 8x16 16x8 16x16 16x32 32x16 32x32 32x64
// 64x32 64x64 4x16 16x4 8x32 32x8 16x64 64x16.
const uint8_t shape_width[SHAPE_COUNT] = {2, 2, 4, 4, 4, 8, 8, 8, 16, 16, 16,
                                          32, 32, 32, 64, 64, 4, 16, 8, 32, 16, 64};
const uint8_t shape_height[SHAPE_COUNT] = {2, 4, 2, 4, 8, 4, 8, 16, 8, 16, 32,
                                           16, 32, 64, 32, 64, 16, 4, 32, 8, 64, 16};
// Sides shorter than 4 samples still occupy one whole cell.
const uint8_t shape_width_cells[SHAPE_COUNT] = {1, 1, 1, 1, 1, 2, 2, 2, 4, 4, 4,
                                                8, 8, 8, 16, 16, 1, 4, 2, 8, 4, 16};
const uint8_t shape_height_cells[SHAPE_COUNT] = {1, 1, 1, 1, 2, 1, 2, 4, 2, 4, 8,
                                                 4, 8, 16, 8, 16, 4, 1, 8, 2, 16, 4};
const uint8_t shape_width_log2[SHAPE_COUNT] = {0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2,
                                               3, 3, 3, 4, 4, 0, 2, 1, 3, 2, 4};
const uint8_t shape_height_log2[SHAPE_COUNT] = {0, 0, 0, 0, 1, 0, 1, 2, 1, 2, 3,
                                                2, 3, 4, 3, 4, 2, 0, 3, 1, 4, 2};
const uint8_t shape_size_group[SHAPE_COUNT] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2,
                                               2, 3, 3, 3, 3, 0, 0, 1, 1, 2, 2};
const uint8_t shape_samples_log2[SHAPE_COUNT] = {2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9,
                                                 9, 10, 11, 11, 12, 6, 6, 8, 8, 10, 10};

#define X shape_invalid
// Only square shapes from 4x4 up can be halved, and quad splits start at 8x8; the other
// combinations give shape_invalid. For example, split_vertical of 16x16 gives 8x16.
const uint8_t subsize_table[SPLIT_KINDS][SHAPE_COUNT] = {
    // split_none: every shape is its own sub-size
    {shape_2x2, shape_2x4, shape_4x2, shape_4x4, shape_4x8, shape_8x4, shape_8x8, shape_8x16,
     shape_16x8, shape_16x16, shape_16x32, shape_32x16, shape_32x32, shape_32x64, shape_64x32,
     shape_64x64, shape_4x16, shape_16x4, shape_8x32, shape_32x8, shape_16x64, shape_64x16},
    // split_horizontal
    {X, X, X, shape_4x2, X, X, shape_8x4, X, X, shape_16x8, X, X, shape_32x16, X, X, shape_64x32,
     X, X, X, X, X, X},
    // split_vertical
    {X, X, X, shape_2x4, X, X, shape_4x8, X, X, shape_8x16, X, X, shape_16x32, X, X, shape_32x64,
     X, X, X, X, X, X},
    // split_quad
    {X, X, X, X, X, X, shape_4x4, X, X, shape_8x8, X, X, shape_16x16, X, X, shape_32x32, X, X, X,
     X, X, X},
};
#undef X

// Bytes left in the above and left partition-context arrays by a sub-size:
// bit k set means "narrower than 8 << k".
static const uint8_t ctx_above[SHAPE_COUNT] = {15, 15, 15, 15, 15, 14, 14, 14, 12, 12, 12,
                                               8,  8,  8,  0,  0,  15, 12, 14, 8,  12, 0};
// Here the bits measure height: 8x32 is 32 high, so only bit 3 (less than 64) is set, giving 8.
static const uint8_t ctx_left[SHAPE_COUNT] = {15, 15, 15, 15, 14, 15, 14, 12, 14, 12, 8,
                                              12, 8,  0,  8,  0,  12, 15, 8,  14, 0,  12};

int split_context_of(const uint8_t* above, const uint8_t* left, int cell_row, int cell_col,
                     block_shape shape) {
  const int l = shape_width_log2[shape];  // 1..4 for 8x8..64x64
  // Bit l - 1 tells whether the neighbour is narrower than this block: for 32x32, l is 3 and bit 2
  // means narrower than 32. A shape 4 samples wide has l = 0 and must not be passed.
  const int above_bit = (above[cell_col] >> (l - 1)) & 1;
  const int left_bit = (left[cell_row & (SB_CELLS - 1)] >> (l - 1)) & 1;
  // Each block size has four contexts: 32x32 with only the left bit set gives 4 * 2 + 2 = 10.
  return 4 * (l - 1) + 2 * left_bit + above_bit;
}

void mark_split_context(uint8_t* above, uint8_t* left, int cell_row, int cell_col, block_shape subsize,
                        block_shape shape) {
  // One length serves both arrays, so shape must be square. The whole parent is marked with the
  // sub-size's value: 32x32 split into 16x32 writes 12 over 8 above cells and 8 over 8 left cells.
  const int n = shape_width_cells[shape];
  std::memset(above + cell_col, ctx_above[subsize], n);
  std::memset(left + (cell_row & (SB_CELLS - 1)), ctx_left[subsize], n);
}

const uint8_t mode_angle[INTRA_MODES] = {0, 90, 180, 45, 135, 111, 157, 203, 67, 0, 0, 0, 0};

#define N MODE_COUNT
const uint8_t compound_first[MODE_COUNT] = {
    N, N, N, N, N, N, N, N, N, N, N, N, N,  // intra
    N, N, N, N,                             // single reference
    inter_nearest, inter_near, inter_nearest, inter_new,
    inter_near, inter_new, inter_global, inter_new};
// Read in step with compound_first: comp_near_new is inter_near there and inter_new here.
const uint8_t compound_second[MODE_COUNT] = {
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N,
    inter_nearest, inter_near, inter_new, inter_nearest,
    inter_new, inter_near, inter_global, inter_new};
#undef N

int ref_pair_index(int r0, int r1) {
  if (r1 <= ref_intra) return r0;
  // Covers 8 to 19: ref_last2 with ref_alt gives 8 + 1 + 4 * 2 = 17.
  if (r0 >= ref_last && r0 <= ref_golden && r1 >= ref_bwd && r1 <= ref_alt)
    return 8 + (r0 - 1) + 4 * (r1 - ref_bwd);
  if (r0 == ref_last && r1 == ref_last2) return 20;
  if (r0 == ref_last && r1 == ref_last3) return 21;
  if (r0 == ref_last && r1 == ref_golden) return 22;
  if (r0 == ref_bwd && r1 == ref_alt) return 23;
  // Order counts: ref_bwd with ref_alt is 23, but the reverse ends here.
  return -1;
}

}  // namespace zeb
