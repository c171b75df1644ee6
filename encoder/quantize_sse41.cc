// SSE4.1 forms of the dispatched quantizers: four 32-bit lanes.
#include "encoder/quantize_simd.h"

#if defined(__SSE4_1__)
#include "encoder/quantize_simd_impl.h"

namespace zeb {

void quant_fill_sse41(quant_kernels* k) {
  k->fast = quantize_v<qvec4, false>;
  k->dead_zone = quantize_v<qvec4, true>;
}

}  // namespace zeb

#else

namespace zeb {
void quant_fill_sse41(quant_kernels*) {}
}  // namespace zeb

#endif
