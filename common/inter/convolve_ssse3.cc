// SSSE3 forms of the inter convolutions: 16-byte vectors at every width.
#include "common/inter/convolve_simd.h"

#if defined(__SSSE3__)
#include "common/inter/convolve_simd_impl.h"

namespace zeb {
void inter_fill_ssse3(inter_kernels* k) { fill_inter<v128>(k); }
}  // namespace zeb

#else

namespace zeb {
void inter_fill_ssse3(inter_kernels*) {}
}  // namespace zeb

#endif
