// AVX2 forms of the restoration search's kernels: sixteen 16-bit or eight
// 32-bit lanes.
#include "encoder/filter/restoration_search_kernels.h"

#if defined(__AVX2__)
#include "encoder/filter/restoration_search_simd_impl.h"

namespace zeb {

void restoration_search_fill_avx2(restoration_search_kernels* k) {
  k->dots = row_dots_v<simd256>;
  fill_projection<lr256>(k);
}

}  // namespace zeb

#else

namespace zeb {
void restoration_search_fill_avx2(restoration_search_kernels*) {}
}  // namespace zeb

#endif
