// SIMD forms of the square transforms (types 0..8). Each fill overwrites
// the slots it has a form for and leaves the others; configurations a form
// does not cover fall back to the portable form inside the slot.
#pragma once
#include "common/txfm_dsp.h"

namespace zeb {

void txfm_fill_sse41(txfm_kernels* k);
void txfm_fill_avx2(txfm_kernels* k);

}  // namespace zeb
