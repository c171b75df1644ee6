// AVX2 forms of the square transforms: eight 32-bit lanes from 8x8 up, the
// four-lane form (VEX-encoded) for 4x4.
#include "common/transform/txfm_simd.h"

#if defined(__AVX2__)
#include "common/transform/txfm_simd_impl.h"

namespace zeb {

void txfm_fill_avx2(txfm_kernels* k) {
  fill_squares<vec8, vec4>(k);
  txfm_fill_rect_avx2(k);
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_avx2(txfm_kernels*) {}
}  // namespace zeb

#endif
