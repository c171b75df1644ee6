// SIMD forms of the CDEF kernels. Each fill overwrites the slots it has a
// form for and leaves the others.
#pragma once
#include "common/filter/cdef.h"

namespace zeb {

void cdef_fill_sse41(cdef_dsp* table);
void cdef_fill_avx2(cdef_dsp* table);

}  // namespace zeb
