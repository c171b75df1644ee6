// AVX2 forms of the dispatched quantizers: eight 32-bit lanes.
#include "encoder/quantize_simd.h"

#if defined(__AVX2__)
#include "encoder/quantize_simd_impl.h"

namespace zeb {

void quant_fill_avx2(quant_kernels* k) {
  k->fast = quantize_v<qvec8, false>;
  k->dead_zone = quantize_v<qvec8, true>;
}

}  // namespace zeb

#else

namespace zeb {
void quant_fill_avx2(quant_kernels*) {}
}  // namespace zeb

#endif
