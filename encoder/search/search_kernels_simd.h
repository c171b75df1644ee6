// SIMD forms of the search kernels. Each fill overwrites the slots it has a
// form for and leaves the others.
#pragma once
#include "encoder/search/search_kernels.h"

namespace zeb {

void search_fill_sse2(search_kernels* k);
void search_fill_avx2(search_kernels* k);

}  // namespace zeb
