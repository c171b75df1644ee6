// Dequantization, the one rule for the decoder's coefficient reading and
// the encoder's quantizers and reconstruction: a quantized value q stands
// for q x step / 2^shift, truncated toward zero, where the step is the DC
// (scan position 0) or AC dequantizer of the block's quantizer index,
// weighted by the dequantization matrix when one applies, and the shift
// halves the step of transforms above 256 coefficients.
#pragma once
#include <algorithm>
#include <cstdint>

#include "common/transform/transform_types.h"

namespace zeb {

// 1 for transforms of more than 256 coefficients (and 2 above 1024, which
// no transform size has).
inline int dequant_shift(transform_size size) {
  const int n = tsize_coeffs[size];
  return (n > 256) + (n > 1024);
}

// The step under a matrix weight with 5 fractional bits (32 is flat).
inline int32_t dequant_step(int32_t step, int weight) { return int32_t((int64_t(weight) * step + 16) >> 5); }

// The step of scan position p (coefficient index idx) of a block with the
// dequantizers {DC, AC} and the weights iqm (null = flat).
inline int32_t dequant_step_at(const int16_t dequant[2], const uint16_t* iqm, int p, int idx) {
  const int32_t step = dequant[p != 0];
  return iqm ? dequant_step(step, iqm[idx]) : step;
}

// Decoded values are kept within what valid streams produce, so that
// corrupt data cannot overflow the inverse transform.
inline int32_t max_dequantized(int bit_depth) { return (int32_t(1) << (bit_depth + 8)) - 1; }

// magnitude x step / 2^shift.
inline int64_t dequantize_magnitude(int32_t magnitude, int32_t step, int shift) {
  return (int64_t(magnitude) * step) >> shift;
}

// The value of q, its magnitude kept within limit.
inline int32_t dequantize(int32_t q, int32_t step, int shift, int32_t limit = INT32_MAX) {
  const int32_t neg = q >> 31;  // all ones when negative
  const int32_t m = int32_t(std::min<int64_t>(dequantize_magnitude((q ^ neg) - neg, step, shift), limit));
  return (m ^ neg) - neg;
}

}  // namespace zeb
