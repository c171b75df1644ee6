// Kernel family: the square 2-D transforms that SIMD forms may replace.
// The slots start out holding the portable forms, so they are usable
// before the dispatch set-up has run; txfm_dsp_init refills them for the
// given CPU flags.
#pragma once
#include <cstdint>

#include "common/transform_types.h"

namespace zeb {

// Square forward transform of one size, types 0..8.
using forward_square_fn = void (*)(const int16_t* residual, int32_t* coeff, int stride, transform_kind kind,
                                   int bd);
// Square inverse transform added to 16-bit samples (types 0..8; 32x32 only
// type 0 is routed here).
using inverse_square_fn = void (*)(const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind,
                                   int bd);

struct txfm_kernels {
  forward_square_fn forward[TSIZE_SQUARES];
  inverse_square_fn inverse[TSIZE_SQUARES];
};

extern txfm_kernels txfm_dsp;

void txfm_dsp_init(unsigned cpu_flags);

// The portable forms.
void forward_square_c(transform_size size, const int16_t* residual, int32_t* coeff, int stride,
                      transform_kind kind, int bd);
void inverse_square_c(transform_size size, const int32_t* coeff, uint16_t* dst, int stride,
                      transform_kind kind, int bd);

}  // namespace zeb
