// Vector forms of the restoration search's kernels, written once over a
// lane type; restoration_search_sse2.cc and restoration_search_avx2.cc
// include this header. Everything here has internal linkage.
//
// Row correlations: one vector of a against count vectors of b, each a step
// further, as 16-bit pair products (below 2^25 for values within +-4096)
// summed in 32-bit lanes; the lanes go to 64-bit sums every 32 vectors,
// before 64 pairs could wrap them, and the last partial vector is summed
// one product at a time.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "encoder/filter/restoration_search_kernels.h"

namespace zeb {
namespace {

#if defined(__SSE2__)
struct rs128 {
  using reg = __m128i;
  static constexpr int n16 = 8;
  static reg zero() { return _mm_setzero_si128(); }
  static reg load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static reg madd16(reg a, reg b) { return _mm_madd_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  static int64_t sum32(reg v) {
    alignas(16) int32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return int64_t(l[0]) + l[1] + l[2] + l[3];
  }
};
#endif

#if defined(__AVX2__)
struct rs256 {
  using reg = __m256i;
  static constexpr int n16 = 16;
  static reg zero() { return _mm256_setzero_si256(); }
  static reg load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static reg madd16(reg a, reg b) { return _mm256_madd_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static int64_t sum32(reg v) {
    alignas(32) int32_t l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
    return int64_t(l[0]) + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
  }
};
#endif

template <class V, int C>
void row_dots_n(const int16_t* a, const int16_t* b, int n, int64_t* out) {
  using reg = typename V::reg;
  constexpr int L = V::n16, FLUSH = 32;
  int64_t total[C] = {};
  int j = 0;
  while (j + L <= n) {
    reg acc[C];
    for (int d = 0; d < C; ++d) acc[d] = V::zero();
    for (int step = 0; step < FLUSH && j + L <= n; ++step, j += L) {
      const reg va = V::load(a + j);
      for (int d = 0; d < C; ++d) acc[d] = V::add32(acc[d], V::madd16(va, V::load(b + j + d)));
    }
    for (int d = 0; d < C; ++d) total[d] += V::sum32(acc[d]);
  }
  for (; j < n; ++j)
    for (int d = 0; d < C; ++d) total[d] += int32_t(a[j]) * b[j + d];
  for (int d = 0; d < C; ++d) out[d] = total[d];
}

template <class V>
void row_dots_v(const int16_t* a, const int16_t* b, int n, int count, int64_t* out) {
  switch (count) {
    case 1: return row_dots_n<V, 1>(a, b, n, out);
    case 2: return row_dots_n<V, 2>(a, b, n, out);
    case 3: return row_dots_n<V, 3>(a, b, n, out);
    case 4: return row_dots_n<V, 4>(a, b, n, out);
    case 5: return row_dots_n<V, 5>(a, b, n, out);
    case 6: return row_dots_n<V, 6>(a, b, n, out);
    case 7: return row_dots_n<V, 7>(a, b, n, out);
    case 8: return row_dots_n<V, 8>(a, b, n, out);
    default: return row_dots_c(a, b, n, count, out);
  }
}

}  // namespace
}  // namespace zeb
