/*
 * Constant tables that turn a transform size or block shape into dimensions and derived sizes.
 * They are indexed directly by enum value, so a change in either enum's order must be made in
 * every table here.
 */
#include "common/transform/transform_types.h"

namespace zeb {

// Order: 4x4 8x8 16x16 32x32 4x8 8x4 8x16 16x8 16x32 32x16 4x16 16x4 8x32 32x8.
const uint8_t tsize_width[TSIZE_COUNT] = {4, 8, 16, 32, 4, 8, 8, 16, 16, 32, 4, 16, 8, 32};
const uint8_t tsize_height[TSIZE_COUNT] = {4, 8, 16, 32, 8, 4, 16, 8, 32, 16, 16, 4, 32, 8};
const uint16_t tsize_coeffs[TSIZE_COUNT] = {16, 64, 256, 1024, 32, 32, 128, 128, 512, 512, 64, 64, 256, 256};
// Every entry is one of the four squares, so it can index a four-entry table: 8x32 gives
// tsize_8x8.
const uint8_t tsize_square_of_min[TSIZE_COUNT] = {
    tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32, tsize_4x4, tsize_4x4, tsize_8x8,
    tsize_8x8, tsize_16x16, tsize_16x16, tsize_4x4, tsize_4x4, tsize_8x8, tsize_8x8};
const uint8_t tsize_width_log2[TSIZE_COUNT] = {2, 3, 4, 5, 2, 3, 3, 4, 4, 5, 2, 4, 3, 5};
const uint8_t tsize_height_log2[TSIZE_COUNT] = {2, 3, 4, 5, 3, 2, 4, 3, 5, 4, 4, 2, 5, 3};

// Block-shape order of block_geometry.h.
const uint8_t max_square_tsize[SHAPE_COUNT] = {
    tsize_4x4,   tsize_4x4,   tsize_4x4,   tsize_4x4,   tsize_4x4,   tsize_4x4,
    tsize_8x8,   tsize_8x8,   tsize_8x8,   tsize_16x16, tsize_16x16, tsize_16x16,
    tsize_32x32, tsize_32x32, tsize_32x32, tsize_32x32, tsize_4x4,   tsize_4x4,
    tsize_8x8,   tsize_8x8,   tsize_16x16, tsize_16x16};
// No entry is a 4:1 size; the last six shapes take 2:1 transforms. Both shape tables stop at
// 32x32.
const uint8_t max_rect_tsize[SHAPE_COUNT] = {
    tsize_4x4,   tsize_4x4,   tsize_4x4,   tsize_4x4,   tsize_4x8,   tsize_8x4,
    tsize_8x8,   tsize_8x16,  tsize_16x8,  tsize_16x16, tsize_16x32, tsize_32x16,
    tsize_32x32, tsize_32x32, tsize_32x32, tsize_32x32, tsize_4x8,   tsize_8x4,
    tsize_8x16,  tsize_16x8,  tsize_16x32, tsize_32x16};

}  // namespace zeb
