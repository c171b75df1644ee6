// SSE4.1 forms of the restoration search's projection kernels: four 32-bit
// lanes.
#include "encoder/filter/restoration_search_kernels.h"

#if defined(__SSE4_1__)
#include "encoder/filter/restoration_search_simd_impl.h"

namespace zeb {

void restoration_search_fill_sse41(restoration_search_kernels* k) { fill_projection<lr128>(k); }

}  // namespace zeb

#else

namespace zeb {
void restoration_search_fill_sse41(restoration_search_kernels*) {}
}  // namespace zeb

#endif
