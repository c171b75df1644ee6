// AVX2 forms of the inter convolutions: 32-byte vectors for blocks 16 wide
// and above, 16-byte vectors (with the AVX2 encoding) below.
#include "common/inter/convolve_simd.h"

#if defined(__AVX2__)
#include "common/inter/convolve_simd_impl.h"

namespace zeb {
void inter_fill_avx2(inter_kernels* k) { fill_inter<v256>(k); }
}  // namespace zeb

#else

namespace zeb {
void inter_fill_avx2(inter_kernels*) {}
}  // namespace zeb

#endif
