// SSE4.1 forms of the self-guided kernels: four 32-bit lanes.
#include "common/filter/restoration_simd.h"

#if defined(__SSE4_1__)
#include "common/filter/restoration_simd_impl.h"

namespace zeb {

void restoration_fill_sse41(restoration_dsp* k) { fill_sgr<lr128>(k); }

}  // namespace zeb

#else

namespace zeb {
void restoration_fill_sse41(restoration_dsp*) {}
}  // namespace zeb

#endif
