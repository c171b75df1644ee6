// SIMD forms of the 2-D transforms. Each fill overwrites the slots it has a
// form for and leaves the others; configurations a form does not cover fall
// back to the portable form inside the slot. txfm_fill_sse41 and
// txfm_fill_avx2 fill every size (squares, then the rectangles through the
// _rect fills).
#pragma once
#include "common/transform/txfm_dsp.h"

namespace zeb {

void txfm_fill_sse41(txfm_kernels* k);
void txfm_fill_avx2(txfm_kernels* k);
void txfm_fill_rect_sse41(txfm_kernels* k);
void txfm_fill_rect_avx2(txfm_kernels* k);

}  // namespace zeb
