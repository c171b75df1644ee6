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
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

// Lane types: the squares and sums of this family.
#if defined(__SSE2__)
struct lanes128 : simd128 {
  // Squares of the 32-bit magnitudes of m, summed into the 64-bit lanes.
  static reg square_acc(reg acc, reg m) {
    acc = add64(acc, mul_even_u32(m, m));
    const reg hi = srli64<32>(m);
    return add64(acc, mul_even_u32(hi, hi));
  }
  // Squared differences of 16 samples, as 32-bit partial sums.
  static reg square_diff16(const uint8_t* a, const uint8_t* b) {
    const reg va = load(a), vb = load(b);
    const reg dl = sub16(unpacklo8(va, zero()), unpacklo8(vb, zero()));
    const reg dh = sub16(unpackhi8(va, zero()), unpackhi8(vb, zero()));
    return add32(madd16(dl, dl), madd16(dh, dh));
  }
  static uint64_t sum32(reg v) { return hsum_u32_wide(v); }
};

// Squared differences of the last 8 or 4 samples of a row (widths are
// multiples of 4), for every lane type.
inline __m128i square_diff_tail(const uint8_t* a, const uint8_t* b, int n, __m128i acc) {
  using S = simd128;
  for (int c = 0; c + 4 <= n;) {
    S::reg va, vb;
    if (c + 8 <= n) {
      va = S::load_lo64(a + c);
      vb = S::load_lo64(b + c);
      c += 8;
    } else {
      va = S::load_lo32(a + c);
      vb = S::load_lo32(b + c);
      c += 4;
    }
    const S::reg d = S::sub16(S::unpacklo8(va, S::zero()), S::unpacklo8(vb, S::zero()));
    acc = S::add32(acc, S::madd16(d, d));
  }
  return acc;
}
#endif

#if defined(__AVX2__)
struct lanes256 : simd256 {
  static reg square_acc(reg acc, reg m) {
    acc = add64(acc, mul_even_u32(m, m));
    const reg hi = srli64<32>(m);
    return add64(acc, mul_even_u32(hi, hi));
  }
  static reg square_diff16(const uint8_t* a, const uint8_t* b) {
    const reg d = sub16(extend_u8_16(simd128::load(a)), extend_u8_16(simd128::load(b)));
    return madd16(d, d);
  }
  // A lane here gains half of what a 128-bit lane does per 16 samples, so
  // the halves add in 32 bits without wrapping.
  static uint64_t sum32(reg v) { return simd128::hsum_u32_wide(simd128::add32(lo_half(v), hi_half(v))); }
};
#endif

// Squared differences of 8 samples held in the low halves.
inline __m128i square_diff8(__m128i va, __m128i vb) {
  using S = simd128;
  const S::reg d = S::sub16(S::unpacklo8(va, S::zero()), S::unpacklo8(vb, S::zero()));
  return S::madd16(d, d);
}

// Blocks 4 or 8 samples wide, the most common: one row of 8 or two rows of
// 4 a step, without the loops of wider blocks. A lane gains at most
// 2 * 255^2 a step, so 16384 steps cannot wrap it.
inline uint64_t sse_narrow(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h) {
  using S = simd128;
  uint64_t sum = 0;
  S::reg acc = S::zero();
  int r = 0, steps = 0;
  auto step = [&](S::reg va, S::reg vb) {
    acc = S::add32(acc, square_diff8(va, vb));
    if (++steps == 16384) {
      sum += lanes128::sum32(acc);
      acc = S::zero();
      steps = 0;
    }
  };
  if (w == 8) {
    for (; r < h; ++r, a += a_stride, b += b_stride) step(S::load_lo64(a), S::load_lo64(b));
  } else {
    for (; r + 2 <= h; r += 2, a += 2 * a_stride, b += 2 * b_stride)
      step(S::unpacklo32(S::load_lo32(a), S::load_lo32(a + a_stride)),
           S::unpacklo32(S::load_lo32(b), S::load_lo32(b + b_stride)));
    if (r < h) step(S::load_lo32(a), S::load_lo32(b));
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
  __m128i tail = simd128::zero();
  for (int r = 0, left = rows_per_flush; r < h; ++r, a += a_stride, b += b_stride) {
    for (int c = 0; c < wide; c += 16) acc = V::add32(acc, V::square_diff16(a + c, b + c));
    if (wide < w) tail = square_diff_tail(a + wide, b + wide, w - wide, tail);
    if (--left == 0) {
      sum += V::sum32(acc) + lanes128::sum32(tail);
      acc = V::zero();
      tail = simd128::zero();
      left = rows_per_flush;
    }
  }
  return sum + V::sum32(acc) + lanes128::sum32(tail);
}

template <class V>
int64_t block_error_v(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift) {
  if (n % V::n32) return block_error_c(coeff, dqcoeff, n, ssz, shift);
  typename V::reg err = V::zero(), sq = V::zero();
  for (int i = 0; i < n; i += V::n32) {
    const typename V::reg c = V::load(coeff + i), d = V::load(dqcoeff + i);
    err = V::square_acc(err, V::abs32(V::sub32(c, d)));
    sq = V::square_acc(sq, V::abs32(c));
  }
  return block_error_finish((int64_t)V::hsum64(err), (int64_t)V::hsum64(sq), shift, ssz);
}

}  // namespace
}  // namespace zeb
