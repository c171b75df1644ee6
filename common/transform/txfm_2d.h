// Portable separable 2-D transforms for every type and size: columns then
// rows forward, rows then columns inverse, with the flips of the flipped
// ADST, one root2 factor for 2:1 rectangles and clipping to the bit depth.
// These define the results the dispatched SIMD forms must reproduce.
#pragma once
#include <cstdint>

#include "common/transform/txfm_kernels.h"

namespace zeb {

// Scratch the 2-D routines need, in 32-bit words: a whole block of row
// results plus two 1-D lines.
enum { TXFM_SCRATCH_WORDS = 32 * 32 + 2 * 32 };

// Sum of the forward shifts of a transform's smaller side (2, 1, 0, -2 for
// 4, 8, 16, 32): the inverse adds it to its stage ranges.
int forward_shift_total(transform_size size);

// Inverse input coefficients are clamped to +-(2^(bd + 8) - 1). Every
// coefficient the forward transform makes from bd-bit residuals lies well
// inside; the bound keeps hostile input from overflowing 32 bits.
inline int32_t inverse_input_limit(int bd) { return (1 << (bd + 8)) - 1; }

// s > 0: every element becomes R(a[i], s); s < 0: shifted left by -s.
void round_shift_all(int32_t* a, int n, int s);

// Residual (row stride `stride`) to coefficients, row-major H x W with DC
// first. `output` doubles as the column buffer.
void forward_2d(const int16_t* input, int32_t* output, int stride, const transform_setup& setup,
                int32_t* scratch, int bd);

// Adds the inverse of `input` (row-major H x W) to the 16-bit samples at
// `output` and clips them to [0, 2^bd - 1].
void inverse_2d_add(const int32_t* input, uint16_t* output, int stride, const transform_setup& setup,
                    int32_t* scratch, int forward_shift_total, int bd);

}  // namespace zeb
