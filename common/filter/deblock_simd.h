// SIMD forms of the deblocking edge kernels. Each fill overwrites the slots
// it has a form for and leaves the others.
#pragma once
#include "common/filter/deblock.h"

namespace zeb {

void deblock_fill_sse2(deblock_dsp* table);
void deblock_fill_avx2(deblock_dsp* table);

}  // namespace zeb
