// SSE4.1 forms of the CDEF kernels: the direction search, and the block
// filters with one row of 8 or two rows of 4 per vector.
#include "common/filter/cdef_simd.h"

#if defined(__SSE4_1__)
#include "common/filter/cdef_simd_impl.h"

namespace zeb {
void cdef_fill_sse41(cdef_dsp* table) {
  table->direction = direction_simd<squares128>;
  fill_cdef_filters<cdef_lanes8>(table);
}
}  // namespace zeb

#else

namespace zeb {
void cdef_fill_sse41(cdef_dsp*) {}
}  // namespace zeb

#endif
