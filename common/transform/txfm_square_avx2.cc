// AVX2 forms of the square transforms: eight 32-bit lanes from 8x8 up, the
// four-lane form (VEX-encoded) for 4x4.
#include "common/transform/txfm_simd.h"

#if defined(__AVX2__)
#include "common/transform/txfm_simd_impl.h"

namespace zeb {

void txfm_fill_avx2(txfm_kernels* k) {
  k->forward[tsize_4x4] = forward_v<vec4, 4, 4>;
  k->forward[tsize_8x8] = forward_v<vec8, 8, 8>;
  k->forward[tsize_16x16] = forward_v<vec8, 16, 16>;
  k->forward[tsize_32x32] = forward_v<vec8, 32, 32>;
  k->inverse[tsize_4x4] = inverse_v<vec4, 4, 4>;
  k->inverse[tsize_8x8] = inverse_v<vec8, 8, 8>;
  k->inverse[tsize_16x16] = inverse_v<vec8, 16, 16>;
  k->inverse[tsize_32x32] = inverse_v<vec8, 32, 32>;
  txfm_fill_rect_avx2(k);
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_avx2(txfm_kernels*) {}
}  // namespace zeb

#endif
