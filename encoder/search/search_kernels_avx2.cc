#include <immintrin.h>

#include "encoder/search/search_kernels.h"

namespace zeb {

namespace {

inline uint64_t hsum_epi32(__m256i v) {
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  uint64_t s = 0;
  for (uint32_t l : lanes) s += l;
  return s;
}

inline uint64_t hsum_epi64(__m256i v) {
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

inline __m256i square_acc(__m256i acc, __m256i m) {
  acc = _mm256_add_epi64(acc, _mm256_mul_epu32(m, m));
  const __m256i hi = _mm256_srli_epi64(m, 32);
  return _mm256_add_epi64(acc, _mm256_mul_epu32(hi, hi));
}

}  // namespace

uint64_t sse_avx2(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h) {
  if (w < 16) return sse_sse2(a, a_stride, b, b_stride, w, h);
  uint64_t sum = 0;
  for (int r = 0; r < h; ++r, a += a_stride, b += b_stride) {
    __m256i acc = _mm256_setzero_si256();
    int c = 0;
    for (; c + 16 <= w; c += 16) {
      const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c)));
      const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c)));
      const __m256i d = _mm256_sub_epi16(va, vb);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
    }
    sum += hsum_epi32(acc);
    if (c < w) sum += sse_sse2(a + c, a_stride, b + c, b_stride, w - c, 1);
  }
  return sum;
}

int64_t block_error_avx2(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift) {
  if (n & 7) return block_error_sse2(coeff, dqcoeff, n, ssz, shift);
  __m256i err = _mm256_setzero_si256(), sq = _mm256_setzero_si256();
  for (int i = 0; i < n; i += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coeff + i));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dqcoeff + i));
    err = square_acc(err, _mm256_abs_epi32(_mm256_sub_epi32(c, d)));
    sq = square_acc(sq, _mm256_abs_epi32(c));
  }
  return block_error_finish((int64_t)hsum_epi64(err), (int64_t)hsum_epi64(sq), shift, ssz);
}

}  // namespace zeb
