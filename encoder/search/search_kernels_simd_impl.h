// Vector forms of the squared error of 8-bit blocks and of the block error,
// written once over a lane type; search_kernels_sse2.cc and
// search_kernels_avx2.cc include this header, which defines the lane types
// the file's instruction set allows. Everything here has internal linkage.
//
// Both sums are exact, so the order of the additions cannot change a
// result: squared differences of 8-bit samples are summed in 32-bit lanes
// that are emptied before they could wrap, and the block error squares
// 32-bit magnitudes into 64-bit lanes.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "encoder/search/search_kernels.h"

namespace zeb {
namespace {

#if defined(__SSE2__)
struct lanes128 {
  using reg = __m128i;
  static constexpr int words = 4;  // 32-bit lanes
  static reg zero() { return _mm_setzero_si128(); }
  static reg load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  static reg sub32(reg a, reg b) { return _mm_sub_epi32(a, b); }
  static reg abs32(reg v) {  // SSE2 has no absolute value
    const reg sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
  }
  // Squares of the 32-bit magnitudes of m, summed into the 64-bit lanes.
  static reg square_acc(reg acc, reg m) {
    acc = _mm_add_epi64(acc, _mm_mul_epu32(m, m));
    const reg hi = _mm_srli_epi64(m, 32);
    return _mm_add_epi64(acc, _mm_mul_epu32(hi, hi));
  }
  // Squared differences of 16 samples, as 32-bit partial sums.
  static reg square_diff16(const uint8_t* a, const uint8_t* b) {
    const reg va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const reg vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const reg z = _mm_setzero_si128();
    const reg dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
    const reg dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z));
    return _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh));
  }
  static uint64_t sum32(reg v) {
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return (uint64_t)l[0] + l[1] + l[2] + l[3];
  }
  static uint64_t sum64(reg v) {
    alignas(16) uint64_t l[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return l[0] + l[1];
  }
};

// Squared differences of the last 8 or 4 samples of a row (widths are
// multiples of 4), for every lane type.
inline __m128i square_diff_tail(const uint8_t* a, const uint8_t* b, int n, __m128i acc) {
  const __m128i z = _mm_setzero_si128();
  for (int c = 0; c + 4 <= n;) {
    __m128i va, vb;
    if (c + 8 <= n) {
      va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + c));
      vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + c));
      c += 8;
    } else {
      int32_t wa, wb;
      std::memcpy(&wa, a + c, 4);
      std::memcpy(&wb, b + c, 4);
      va = _mm_cvtsi32_si128(wa);
      vb = _mm_cvtsi32_si128(wb);
      c += 4;
    }
    const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
  }
  return acc;
}
#endif

#if defined(__AVX2__)
struct lanes256 {
  using reg = __m256i;
  static constexpr int words = 8;
  static reg zero() { return _mm256_setzero_si256(); }
  static reg load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static reg sub32(reg a, reg b) { return _mm256_sub_epi32(a, b); }
  static reg abs32(reg v) { return _mm256_abs_epi32(v); }
  static reg square_acc(reg acc, reg m) {
    acc = _mm256_add_epi64(acc, _mm256_mul_epu32(m, m));
    const reg hi = _mm256_srli_epi64(m, 32);
    return _mm256_add_epi64(acc, _mm256_mul_epu32(hi, hi));
  }
  static reg square_diff16(const uint8_t* a, const uint8_t* b) {
    const reg va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const reg vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const reg d = _mm256_sub_epi16(va, vb);
    return _mm256_madd_epi16(d, d);
  }
  static uint64_t sum32(reg v) {
    return lanes128::sum32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  static uint64_t sum64(reg v) {
    return lanes128::sum64(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
};
#endif

// Squared differences of 8 samples held in the low halves.
inline __m128i square_diff8(__m128i va, __m128i vb) {
  const __m128i z = _mm_setzero_si128();
  const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
  return _mm_madd_epi16(d, d);
}

inline __m128i load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Blocks 4 or 8 samples wide, the most common: one row of 8 or two rows of
// 4 a step, without the loops of wider blocks. A lane gains at most
// 2 * 255^2 a step, so 16384 steps cannot wrap it.
inline uint64_t sse_narrow(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h) {
  uint64_t sum = 0;
  __m128i acc = _mm_setzero_si128();
  int r = 0, steps = 0;
  auto step = [&](__m128i va, __m128i vb) {
    acc = _mm_add_epi32(acc, square_diff8(va, vb));
    if (++steps == 16384) {
      sum += lanes128::sum32(acc);
      acc = _mm_setzero_si128();
      steps = 0;
    }
  };
  if (w == 8) {
    for (; r < h; ++r, a += a_stride, b += b_stride)
      step(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
  } else {
    for (; r + 2 <= h; r += 2, a += 2 * a_stride, b += 2 * b_stride)
      step(_mm_unpacklo_epi32(load4(a), load4(a + a_stride)), _mm_unpacklo_epi32(load4(b), load4(b + b_stride)));
    if (r < h) step(load4(a), load4(b));
  }
  return sum + lanes128::sum32(acc);
}

// The 32-bit lanes gather whole rows; a lane gains at most 4 * 255^2 per
// step of 16 samples and as much from a row's tail, so they are emptied
// into the 64-bit total before 16384 steps could wrap them.
template <class V>
uint64_t sse_v(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h) {
  if (w == 4 || w == 8) return sse_narrow(a, a_stride, b, b_stride, w, h);
  const int wide = w & ~15;
  const int rows_per_flush = std::max(1, 16384 / (wide / 16 + 1));
  uint64_t sum = 0;
  typename V::reg acc = V::zero();
  __m128i tail = _mm_setzero_si128();
  for (int r = 0, left = rows_per_flush; r < h; ++r, a += a_stride, b += b_stride) {
    for (int c = 0; c < wide; c += 16) acc = V::add32(acc, V::square_diff16(a + c, b + c));
    if (wide < w) tail = square_diff_tail(a + wide, b + wide, w - wide, tail);
    if (--left == 0) {
      sum += V::sum32(acc) + lanes128::sum32(tail);
      acc = V::zero();
      tail = _mm_setzero_si128();
      left = rows_per_flush;
    }
  }
  return sum + V::sum32(acc) + lanes128::sum32(tail);
}

template <class V>
int64_t block_error_v(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift) {
  if (n % V::words) return block_error_c(coeff, dqcoeff, n, ssz, shift);
  typename V::reg err = V::zero(), sq = V::zero();
  for (int i = 0; i < n; i += V::words) {
    const typename V::reg c = V::load(coeff + i), d = V::load(dqcoeff + i);
    err = V::square_acc(err, V::abs32(V::sub32(c, d)));
    sq = V::square_acc(sq, V::abs32(c));
  }
  return block_error_finish((int64_t)V::sum64(err), (int64_t)V::sum64(sq), shift, ssz);
}

}  // namespace
}  // namespace zeb
