// SSE2 forms of the search kernels.
#include "encoder/search/search_kernels_simd.h"

#if defined(__SSE2__)
#include "encoder/search/search_kernels_simd_impl.h"

namespace zeb {

namespace {

// Squared error of 16-bit samples: differences of up to 12 bits, so the
// squares are summed in 64-bit lanes.
uint64_t sse16_sse2(const uint16_t* a, int a_stride, const uint16_t* b, int b_stride, int w, int h) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc64 = zero;
  for (int r = 0; r < h; ++r, a += a_stride, b += b_stride) {
    for (int c = 0; c + 4 <= w; c += 4) {
      const __m128i va = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + c)), zero);
      const __m128i vb = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + c)), zero);
      acc64 = lanes128::square_acc(acc64, lanes128::abs32(_mm_sub_epi32(va, vb)));
    }
  }
  return lanes128::hsum64(acc64);
}

}  // namespace

void search_fill_sse2(search_kernels* k) {
  k->sse = sse_v<lanes128>;
  k->sse16 = sse16_sse2;
  k->block_error = block_error_v<lanes128>;
}

}  // namespace zeb

#else

namespace zeb {
void search_fill_sse2(search_kernels*) {}
}  // namespace zeb

#endif
