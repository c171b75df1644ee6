// AVX2 forms of the loop-restoration kernels: sixteen 16-bit or eight
// 32-bit lanes.
#include "common/filter/restoration_simd.h"

#if defined(__AVX2__)
#include "common/filter/restoration_simd_impl.h"

namespace zeb {

void restoration_fill_avx2(restoration_dsp* k) {
  fill_wiener<lr256>(k);
  fill_sgr<lr256>(k);
}

}  // namespace zeb

#else

namespace zeb {
void restoration_fill_avx2(restoration_dsp*) {}
}  // namespace zeb

#endif
