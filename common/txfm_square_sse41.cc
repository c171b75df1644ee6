// SSE4.1 forms of the square transforms: four 32-bit lanes for every size.
#include "common/txfm_simd.h"

#if defined(__SSE4_1__)
#include "common/txfm_simd_impl.h"

namespace zeb {

void txfm_fill_sse41(txfm_kernels* k) {
  k->forward[tsize_4x4] = forward_square_v<vec4, 4>;
  k->forward[tsize_8x8] = forward_square_v<vec4, 8>;
  k->forward[tsize_16x16] = forward_square_v<vec4, 16>;
  k->forward[tsize_32x32] = forward_square_v<vec4, 32>;
  k->inverse[tsize_4x4] = inverse_square_v<vec4, 4>;
  k->inverse[tsize_8x8] = inverse_square_v<vec4, 8>;
  k->inverse[tsize_16x16] = inverse_square_v<vec4, 16>;
  k->inverse[tsize_32x32] = inverse_square_v<vec4, 32>;
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_sse41(txfm_kernels*) {}
}  // namespace zeb

#endif
