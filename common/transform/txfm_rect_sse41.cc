// SSE4.1 forms of the rectangular transforms: four 32-bit lanes for every
// size.
#include "common/transform/txfm_simd.h"

#if defined(__SSE4_1__)
#include "common/transform/txfm_simd_impl.h"

namespace zeb {

namespace {

template <int W, int H>
void put(txfm_kernels* k) {
  k->forward[size_of(W, H)] = forward_v<vec4, W, H>;
  k->inverse[size_of(W, H)] = inverse_v<vec4, W, H>;
}

}  // namespace

void txfm_fill_rect_sse41(txfm_kernels* k) {
  put<4, 8>(k);
  put<8, 4>(k);
  put<8, 16>(k);
  put<16, 8>(k);
  put<16, 32>(k);
  put<32, 16>(k);
  put<4, 16>(k);
  put<16, 4>(k);
  put<8, 32>(k);
  put<32, 8>(k);
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_rect_sse41(txfm_kernels*) {}
}  // namespace zeb

#endif
