// AVX2 forms of the rectangular transforms: eight 32-bit lanes where both
// sides are at least 8, the four-lane form (VEX-encoded) where one side
// is 4.
#include "common/transform/txfm_simd.h"

#if defined(__AVX2__)
#include "common/transform/txfm_simd_impl.h"

namespace zeb {

void txfm_fill_rect_avx2(txfm_kernels* k) {
  fill_rectangles<vec8, vec4>(k);
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_rect_avx2(txfm_kernels*) {}
}  // namespace zeb

#endif
