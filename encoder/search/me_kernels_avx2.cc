// AVX2 forms of the block-matching kernels, 32 bytes a step: 8-bit blocks
// from 16 samples wide (narrower ones gain nothing over the SSE2 forms) and
// 16-bit blocks of every width.
#include "encoder/search/me_kernels_simd.h"

#if defined(__AVX2__)
#include "encoder/search/me_kernels_simd_impl.h"

namespace zeb {

namespace {

struct fill256 {
  template <int W, int H>
  static void put(me_shape_kernels* k) {
    if constexpr (W >= 16) put8<lanes256, W, H>(k);
    put16<lanes256, W, H>(k);
  }
};

}  // namespace

void me_fill_avx2(me_kernels* k) { for_each_shape<fill256>(k); }

}  // namespace zeb

#else

namespace zeb {
void me_fill_avx2(me_kernels*) {}
}  // namespace zeb

#endif
