// Vector forms of the restoration search's kernels, written once over a
// lane type; restoration_search_sse2.cc and restoration_search_avx2.cc
// include this header. Everything here has internal linkage.
//
// Row correlations: one vector of a against count vectors of b, each a step
// further, as 16-bit pair products (below 2^25 for values within +-4096)
// summed in 32-bit lanes; the lanes go to 64-bit sums every 32 vectors,
// before 64 pairs could wrap them, and the last partial vector is summed
// one product at a time.
//
// Projection sums: the differences (below 2^17 in magnitude) multiplied
// into 64-bit lanes, even and odd lanes apart. Projection error: the
// projected samples as the projection kernel makes them
// (restoration_simd_impl.h), their squared differences (below 2^24) summed
// in 32-bit lanes for at most 64 vectors. Both finish a row's last partial
// vector one position at a time: a moved vector would count some twice.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "common/filter/restoration_pieces.h"
#include "common/filter/restoration_simd_impl.h"
#include "encoder/filter/restoration_search_kernels.h"

namespace zeb {
namespace {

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
    for (int d = 0; d < C; ++d) total[d] += V::hsum32_wide(acc[d]);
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

#if defined(__SSE4_1__)

template <class V, class T>
void proj_sums_v(const T* dgd, ptrdiff_t ds, const T* src, ptrdiff_t ss, int w, int h, const int32_t* f1,
                 const int32_t* f2, int fs, int64_t sums[5]) {
  using reg = typename V::reg;
  constexpr int L = V::n32;
  auto product = [](reg p, reg q) {
    return V::add64(V::mul_even32(p, q), V::mul_even32(V::template srli64<32>(p), V::template srli64<32>(q)));
  };
  reg acc[5];
  for (reg& a : acc) a = V::zero();
  int64_t rest[5] = {};
  for (int i = 0; i < h; ++i) {
    const T* d = dgd + i * ds;
    const T* s = src + i * ss;
    const int32_t* p1 = f1 + (ptrdiff_t)i * fs;
    const int32_t* p2 = f2 + (ptrdiff_t)i * fs;
    int j = 0;
    for (; j + L <= w; j += L) {
      const reg u = V::template slli32<SGR_FLT_BITS>(V::load_32(d + j));
      const reg t = V::sub32(V::template slli32<SGR_FLT_BITS>(V::load_32(s + j)), u);
      const reg a = V::sub32(V::load(p1 + j), u), b = V::sub32(V::load(p2 + j), u);
      acc[0] = V::add64(acc[0], product(a, a));
      acc[1] = V::add64(acc[1], product(a, b));
      acc[2] = V::add64(acc[2], product(b, b));
      acc[3] = V::add64(acc[3], product(a, t));
      acc[4] = V::add64(acc[4], product(b, t));
    }
    for (; j < w; ++j) {
      const int64_t u = int64_t(d[j]) << SGR_FLT_BITS, t = (int64_t(s[j]) << SGR_FLT_BITS) - u;
      const int64_t a = p1[j] - u, b = p2[j] - u;
      rest[0] += a * a;
      rest[1] += a * b;
      rest[2] += b * b;
      rest[3] += a * t;
      rest[4] += b * t;
    }
  }
  for (int k = 0; k < 5; ++k) sums[k] = V::hsum64(acc[k]) + rest[k];
}

template <class V>
void proj_sums8_v(const uint8_t* dgd, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, const int32_t* f1,
                  const int32_t* f2, int fs, int64_t sums[5]) {
  proj_sums_v<V>(dgd, ds, src, ss, w, h, f1, f2, fs, sums);
}
template <class V>
void proj_sums16_v(const uint16_t* dgd, ptrdiff_t ds, const uint16_t* src, ptrdiff_t ss, int w, int h,
                   const int32_t* f1, const int32_t* f2, int fs, int64_t sums[5]) {
  proj_sums_v<V>(dgd, ds, src, ss, w, h, f1, f2, fs, sums);
}

template <class V, bool Narrow, class T>
int64_t proj_error_rows(const T* dgd, ptrdiff_t ds, const T* src, ptrdiff_t ss, int w, int h, const int32_t* f1,
                        const int32_t* f2, int fs, int w0, int w1, int bd, const projector<V>& pr) {
  using reg = typename V::reg;
  constexpr int L = V::n32, FLUSH = 64;
  const int max = (1 << bd) - 1;
  int64_t total = 0;
  for (int i = 0; i < h; ++i) {
    const T* d = dgd + i * ds;
    const T* s = src + i * ss;
    const int32_t* p1 = f1 + (ptrdiff_t)i * fs;
    const int32_t* p2 = f2 + (ptrdiff_t)i * fs;
    int j = 0;
    while (j + L <= w) {
      reg acc = V::zero();
      for (int step = 0; step < FLUSH && j + L <= w; ++step, j += L) {
        const reg p = pr.template project<Narrow>(V::load_32(d + j), V::load(p1 + j), V::load(p2 + j));
        const reg e = V::abs32(V::sub32(p, V::load_32(s + j)));
        acc = V::add32(acc, V::madd16(e, e));
      }
      total += V::hsum32_wide(acc);
    }
    for (; j < w; ++j) {
      const int e = sgr_project_at(d[j], p1[j], p2[j], w0, w1, max) - s[j];
      total += e * e;
    }
  }
  return total;
}

template <class V, class T>
int64_t proj_error_v(const T* dgd, ptrdiff_t ds, const T* src, ptrdiff_t ss, int w, int h, const int32_t* f1,
                     const int32_t* f2, int fs, int w0, int w1, int bd) {
  const projector<V> pr(w0, w1, bd);
  if (pr.narrow) return proj_error_rows<V, true>(dgd, ds, src, ss, w, h, f1, f2, fs, w0, w1, bd, pr);
  return proj_error_rows<V, false>(dgd, ds, src, ss, w, h, f1, f2, fs, w0, w1, bd, pr);
}

template <class V>
int64_t proj_error8_v(const uint8_t* dgd, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h,
                      const int32_t* f1, const int32_t* f2, int fs, int w0, int w1) {
  return proj_error_v<V>(dgd, ds, src, ss, w, h, f1, f2, fs, w0, w1, 8);
}
template <class V>
int64_t proj_error16_v(const uint16_t* dgd, ptrdiff_t ds, const uint16_t* src, ptrdiff_t ss, int w, int h,
                       const int32_t* f1, const int32_t* f2, int fs, int w0, int w1, int bd) {
  return proj_error_v<V>(dgd, ds, src, ss, w, h, f1, f2, fs, w0, w1, bd);
}

template <class V>
void fill_projection(restoration_search_kernels* k) {
  k->proj_sums = proj_sums8_v<V>;
  k->proj_sums_hbd = proj_sums16_v<V>;
  k->proj_error = proj_error8_v<V>;
  k->proj_error_hbd = proj_error16_v<V>;
}

#endif  // __SSE4_1__

}  // namespace
}  // namespace zeb
