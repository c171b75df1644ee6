// SIMD forms of the inter convolutions. Each fill overwrites every slot of
// the table; a form hands what its vector code does not cover (other
// widths, other rounding parameters, kernel rows that do not fit its
// arithmetic) to the portable form.
#pragma once
#include <cstdint>

#include "common/inter/convolve.h"

namespace zeb {

void inter_fill_ssse3(inter_kernels* k);
void inter_fill_avx2(inter_kernels* k);

// What the first rounding of the 8-bit kernels adds to a half sum:
// (2^(round_0 - 1) + 2^14) / 2.
inline constexpr int KERNEL_BYTE_ROUNDING = (16 + (1 << 14)) / 2;

// The 8-bit vector forms multiply samples by halved taps in 16-bit sums.
// A kernel row qualifies when every tap is even with a half that fits a
// signed byte, and 255 times the larger of its positive and negative
// half-sums, plus KERNEL_BYTE_ROUNDING, fits 16 bits: then no partial sum
// overflows, in any order of addition.
bool kernel_fits_bytes(const int16_t* k);

}  // namespace zeb
