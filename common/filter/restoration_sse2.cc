// SSE2 forms of the loop-restoration kernels: the Wiener convolution, eight
// 16-bit lanes.
#include "common/filter/restoration_simd.h"

#if defined(__SSE2__)
#include "common/filter/restoration_simd_impl.h"

namespace zeb {

void restoration_fill_sse2(restoration_dsp* k) { fill_wiener<lr128>(k); }

}  // namespace zeb

#else

namespace zeb {
void restoration_fill_sse2(restoration_dsp*) {}
}  // namespace zeb

#endif
