// SSE2 forms of the restoration search's kernels: eight 16-bit lanes.
#include "encoder/filter/restoration_search_kernels.h"

#if defined(__SSE2__)
#include "encoder/filter/restoration_search_simd_impl.h"

namespace zeb {

void restoration_search_fill_sse2(restoration_search_kernels* k) { k->dots = row_dots_v<simd128>; }

}  // namespace zeb

#else

namespace zeb {
void restoration_search_fill_sse2(restoration_search_kernels*) {}
}  // namespace zeb

#endif
