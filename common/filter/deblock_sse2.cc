// SSE2 forms of every deblocking edge kernel: two segments per vector.
#include "common/filter/deblock_simd.h"

#if defined(__SSE2__)
#include "common/filter/deblock_simd_impl.h"

namespace zeb {
void deblock_fill_sse2(deblock_dsp* table) { fill_deblock<lanes8>(table); }
}  // namespace zeb

#else

namespace zeb {
void deblock_fill_sse2(deblock_dsp*) {}
}  // namespace zeb

#endif
