// AVX2 forms of the rectangular transforms: eight 32-bit lanes where both
// sides are at least 8, the four-lane form (VEX-encoded) where one side
// is 4.
#include "common/transform/txfm_simd.h"

#if defined(__AVX2__)
#include "common/transform/txfm_simd_impl.h"

namespace zeb {

namespace {

template <class V, int W, int H>
void put(txfm_kernels* k) {
  k->forward[size_of(W, H)] = forward_v<V, W, H>;
  k->inverse[size_of(W, H)] = inverse_v<V, W, H>;
}

}  // namespace

void txfm_fill_rect_avx2(txfm_kernels* k) {
  put<vec4, 4, 8>(k);
  put<vec4, 8, 4>(k);
  put<vec8, 8, 16>(k);
  put<vec8, 16, 8>(k);
  put<vec8, 16, 32>(k);
  put<vec8, 32, 16>(k);
  put<vec4, 4, 16>(k);
  put<vec4, 16, 4>(k);
  put<vec8, 8, 32>(k);
  put<vec8, 32, 8>(k);
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_rect_avx2(txfm_kernels*) {}
}  // namespace zeb

#endif
