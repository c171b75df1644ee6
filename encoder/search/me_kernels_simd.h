// SIMD forms of the block-matching kernels. Each fill overwrites the slots
// it has a form for and leaves the others.
#pragma once
#include "encoder/search/me_kernels.h"

namespace zeb {

void me_fill_sse2(me_kernels* k);
void me_fill_avx2(me_kernels* k);

}  // namespace zeb
