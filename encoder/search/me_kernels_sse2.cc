// SSE2 forms of the block-matching kernels: every kernel of every shape,
// 16 bytes a step.
#include "encoder/search/me_kernels_simd.h"

#if defined(__SSE2__)
#include "encoder/search/me_kernels_simd_impl.h"

namespace zeb {

namespace {

struct fill128 {
  template <int W, int H>
  static void put(me_shape_kernels* k) {
    put8<lanes128, W, H>(k);
    put16<lanes128, W, H>(k);
  }
};

}  // namespace

void me_fill_sse2(me_kernels* k) { for_each_shape<fill128>(k); }

}  // namespace zeb

#else

namespace zeb {
void me_fill_sse2(me_kernels*) {}
}  // namespace zeb

#endif
