// Entry points of the transform stage: the forward transform of a residual
// block and the inverse transform added to a reconstruction, for every
// type, size and bit depth, the lossless Walsh-Hadamard pair, and the
// first-pass analysis's own 4x4 inverse DCT.
#pragma once
#include <cstdint>

#include "common/transform/transform_types.h"

namespace zeb {

struct tx_block_params {
  transform_kind kind;
  transform_size size;
  uint8_t lossless;   // with 4x4: the Walsh-Hadamard pair
  uint8_t bit_depth;  // 8, 10 or 12
  uint8_t is_16bit;   // the destination holds 16-bit samples (stored pointer)
  uint16_t eob;       // inverse only: end of block in scan order
};

// Residual (int16, `stride` samples per row) to row-major coefficients.
// Every type and size goes through the dispatched kernels.
void forward_transform(const int16_t* residual, int32_t* coeff, int stride, const tx_block_params& p);

// Adds the inverse of `coeff` to the block at `dst` (8-bit samples, or the
// stored pointer of 16-bit samples when p.is_16bit) and clips to the bit
// depth. 8-bit blocks run the same arithmetic through a 16-bit copy.
void inverse_transform_add(const int32_t* coeff, uint8_t* dst, int stride, const tx_block_params& p);

// Lossless 4x4 Walsh-Hadamard: the forward output carries the factor 4 of
// the unit quantizer, which the inverse removes again.
void forward_wht4x4(const int16_t* residual, int32_t* coeff, int stride);
void inverse_wht4x4_add(const int32_t* coeff, uint16_t* dst, int stride, int bd);
// The same result when only coefficient 0 can be non-zero (eob < 2).
void inverse_wht4x4_dc_add(const int32_t* coeff, uint16_t* dst, int stride, int bd);

// First-pass reconstruction of 8-bit 4x4 blocks: an inverse DCT with 14-bit
// cosines (11585, 15137, 6270) and a final rounding by 4 bits; eob <= 1
// takes the DC-only form.
void first_pass_idct4x4_add(const int32_t* coeff, uint8_t* dst, int stride, int eob);

}  // namespace zeb
