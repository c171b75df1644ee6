#include <emmintrin.h>

#include "encoder/search/search_kernels.h"

namespace zeb {

namespace {

inline uint64_t hsum_epi32(__m128i v) {
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return (uint64_t)lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

inline uint64_t hsum_epi64(__m128i v) {
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[0] + lanes[1];
}

// |v| of 32-bit lanes.
inline __m128i abs_epi32(__m128i v) {
  const __m128i sign = _mm_srai_epi32(v, 31);
  return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

// Squares of the four 32-bit magnitudes of m, summed into two 64-bit lanes.
inline __m128i square_acc(__m128i acc, __m128i m) {
  acc = _mm_add_epi64(acc, _mm_mul_epu32(m, m));
  const __m128i hi = _mm_srli_epi64(m, 32);
  return _mm_add_epi64(acc, _mm_mul_epu32(hi, hi));
}

}  // namespace

uint64_t sse_sse2(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t sum = 0;
  for (int r = 0; r < h; ++r, a += a_stride, b += b_stride) {
    __m128i acc = zero;
    int c = 0;
    for (; c + 16 <= w; c += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c));
      const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
      const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(dl, dl));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(dh, dh));
    }
    for (; c + 8 <= w; c += 8) {
      const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + c));
      const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + c));
      const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    for (; c + 4 <= w; c += 4) {
      int32_t wa, wb;
      __builtin_memcpy(&wa, a + c, 4);
      __builtin_memcpy(&wb, b + c, 4);
      const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(wa), zero),
                                      _mm_unpacklo_epi8(_mm_cvtsi32_si128(wb), zero));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    sum += hsum_epi32(acc);
  }
  return sum;
}

uint64_t sse16_sse2(const uint16_t* a, int a_stride, const uint16_t* b, int b_stride, int w, int h) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc64 = zero;
  for (int r = 0; r < h; ++r, a += a_stride, b += b_stride) {
    for (int c = 0; c + 4 <= w; c += 4) {
      const __m128i va = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + c)), zero);
      const __m128i vb = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + c)), zero);
      acc64 = square_acc(acc64, abs_epi32(_mm_sub_epi32(va, vb)));
    }
  }
  return hsum_epi64(acc64);
}

int64_t block_error_sse2(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift) {
  __m128i err = _mm_setzero_si128(), sq = _mm_setzero_si128();
  for (int i = 0; i < n; i += 4) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeff + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dqcoeff + i));
    err = square_acc(err, abs_epi32(_mm_sub_epi32(c, d)));
    sq = square_acc(sq, abs_epi32(c));
  }
  return block_error_finish((int64_t)hsum_epi64(err), (int64_t)hsum_epi64(sq), shift, ssz);
}

}  // namespace zeb
