// AVX2 forms of the search kernels: sixteen samples or eight coefficients
// a step.
#include "encoder/search/search_kernels_simd.h"

#if defined(__AVX2__)
#include "encoder/search/search_kernels_simd_impl.h"

namespace zeb {

void search_fill_avx2(search_kernels* k) {
  k->sse = sse_v<lanes256>;
  k->block_error = block_error_v<lanes256>;
}

}  // namespace zeb

#else

namespace zeb {
void search_fill_avx2(search_kernels*) {}
}  // namespace zeb

#endif
