// AVX2 forms of every deblocking edge kernel: four segments per vector,
// shorter runs in 8-lane vectors.
#include "common/filter/deblock_simd.h"

#if defined(__AVX2__)
#include "common/filter/deblock_simd_impl.h"

namespace zeb {
void deblock_fill_avx2(deblock_dsp* table) { fill_deblock<lanes16>(table); }
}  // namespace zeb

#else

namespace zeb {
void deblock_fill_avx2(deblock_dsp*) {}
}  // namespace zeb

#endif
