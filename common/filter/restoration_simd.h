// SIMD forms of the loop-restoration kernels. Each fill overwrites the
// slots it has a form for: the Wiener convolution from SSE2, the
// self-guided kernels from SSE4.1, all of them with AVX2. Blocks narrower
// than one vector fall back to the portable forms inside the slot.
#pragma once
#include "common/filter/restoration.h"

namespace zeb {

void restoration_fill_sse2(restoration_dsp* k);
void restoration_fill_sse41(restoration_dsp* k);
void restoration_fill_avx2(restoration_dsp* k);

}  // namespace zeb
