// SSE4.1 forms of the square transforms: four 32-bit lanes for every size.
#include "common/transform/txfm_simd.h"

#if defined(__SSE4_1__)
#include "common/transform/txfm_simd_impl.h"

namespace zeb {

void txfm_fill_sse41(txfm_kernels* k) {
  fill_squares<vec4, vec4>(k);
  txfm_fill_rect_sse41(k);
}

}  // namespace zeb

#else

namespace zeb {
void txfm_fill_sse41(txfm_kernels*) {}
}  // namespace zeb

#endif
