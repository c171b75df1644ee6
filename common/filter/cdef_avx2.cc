// AVX2 forms of the CDEF kernels: the direction search with its costs in
// eight 32-bit lanes, and the block filters with two rows of 8 or four rows
// of 4 per vector.
#include "common/filter/cdef_simd.h"

#if defined(__AVX2__)
#include "common/filter/cdef_simd_impl.h"

namespace zeb {
void cdef_fill_avx2(cdef_dsp* table) {
  table->direction = direction_simd<squares256>;
  fill_cdef_filters<cdef_lanes16>(table);
}
}  // namespace zeb

#else

namespace zeb {
void cdef_fill_avx2(cdef_dsp*) {}
}  // namespace zeb

#endif
