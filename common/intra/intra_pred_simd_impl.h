// Vector forms of the DC family, V, H and the smooth family, written once
// over a lane type of 16 or 32 bytes; intra_pred_ssse3.cc and
// intra_pred_avx2.cc include this header, which defines the lane types the
// file's instruction set allows. Everything here has internal linkage.
//
// A block W samples wide takes W / bytes vectors a row, or the low half of
// one when W is half a vector. The smooth predictors widen `cols` samples
// (half a vector) to 16 bits at a time; with 32-byte vectors unpack and
// pack both work inside 128-bit halves, so their lane orders cancel and
// the columns come out in order.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "common/intra/intra_pred.h"

namespace zeb {
namespace {

#if defined(__SSSE3__)
struct bytes16 {
  using reg = __m128i;
  static constexpr int bytes = 16, cols = 8;
  static reg load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static reg load_half(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint8_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static void store_half(uint8_t* p, reg v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
  static reg set1_8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static reg set1_16(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  static reg set1_32(int v) { return _mm_set1_epi32(v); }
  // Byte sums in 64-bit lanes, and the sum of those lanes.
  static reg sad(reg v) { return _mm_sad_epu8(v, _mm_setzero_si128()); }
  static reg add64(reg a, reg b) { return _mm_add_epi64(a, b); }
  static int total64(reg s) { return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)); }
  // `cols` samples zero-extended to 16 bits.
  static reg widen(const uint8_t* p) { return _mm_unpacklo_epi8(load_half(p), _mm_setzero_si128()); }
  static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
  static reg madd(reg a, reg b) { return _mm_madd_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  template <int S>
  static reg srai32(reg a) { return _mm_srai_epi32(a, S); }
  static reg packs32(reg lo, reg hi) { return _mm_packs_epi32(lo, hi); }
  // `cols` 16-bit values saturated to bytes.
  static void store_cols(uint8_t* p, reg v) { store_half(p, _mm_packus_epi16(v, v)); }
};
#endif

#if defined(__AVX2__)
struct bytes32 {
  using reg = __m256i;
  static constexpr int bytes = 32, cols = 16;
  static reg load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint8_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static reg set1_8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static reg set1_16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  static reg set1_32(int v) { return _mm256_set1_epi32(v); }
  static reg sad(reg v) { return _mm256_sad_epu8(v, _mm256_setzero_si256()); }
  static reg add64(reg a, reg b) { return _mm256_add_epi64(a, b); }
  static int total64(reg s) {
    return bytes16::total64(_mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1)));
  }
  static reg widen(const uint8_t* p) { return _mm256_cvtepu8_epi16(bytes16::load(p)); }
  static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
  static reg madd(reg a, reg b) { return _mm256_madd_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  template <int S>
  static reg srai32(reg a) { return _mm256_srai_epi32(a, S); }
  static reg packs32(reg lo, reg hi) { return _mm256_packs_epi32(lo, hi); }
  static void store_cols(uint8_t* p, reg v) {
    bytes16::store(p, _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
};
#endif

// Sum of N = 4, 8, 16 or 32 samples: whole vectors, or 128-bit pieces when
// N is shorter than one.
template <class V, int N>
int sum_samples(const uint8_t* p) {
  if constexpr (N >= V::bytes) {
    typename V::reg s = V::sad(V::load(p));
    for (int i = V::bytes; i < N; i += V::bytes) s = V::add64(s, V::sad(V::load(p + i)));
    return V::total64(s);
  } else if constexpr (N == 16) {
    return bytes16::total64(bytes16::sad(bytes16::load(p)));
  } else if constexpr (N == 8) {
    return bytes16::total64(bytes16::sad(bytes16::load_half(p)));
  } else {
    static_assert(N == 4);
    int32_t v;
    std::memcpy(&v, p, 4);
    return bytes16::total64(bytes16::sad(_mm_cvtsi32_si128(v)));
  }
}

// One row of W samples, all equal to the vector's bytes.
template <class V, int W>
void store_row(uint8_t* d, typename V::reg v) {
  static_assert(W % V::bytes == 0 || 2 * W == V::bytes, "whole vectors or half of one");
  if constexpr (2 * W == V::bytes) {
    V::store_half(d, v);
  } else {
    for (int i = 0; i < W; i += V::bytes) V::store(d + i, v);
  }
}

template <class V, int K, int W, int H>
void dc_family(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  int v;
  if constexpr (K == ipred_dc)
    v = (sum_samples<V, W>(above) + sum_samples<V, H>(left) + (W + H) / 2) / (W + H);
  else if constexpr (K == ipred_dc_top)
    v = (sum_samples<V, W>(above) + W / 2) / W;
  else if constexpr (K == ipred_dc_left)
    v = (sum_samples<V, H>(left) + H / 2) / H;
  else
    v = 128;
  const typename V::reg row = V::set1_8(v);
  for (int r = 0; r < H; ++r, dst += stride) store_row<V, W>(dst, row);
}

template <class V, int W, int H>
void vertical(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t*) {
  if constexpr (2 * W == V::bytes) {
    const typename V::reg row = V::load_half(above);
    for (int r = 0; r < H; ++r, dst += stride) V::store_half(dst, row);
  } else {
    constexpr int n = W / V::bytes;
    typename V::reg row[n];
    for (int i = 0; i < n; ++i) row[i] = V::load(above + V::bytes * i);
    for (int r = 0; r < H; ++r, dst += stride)
      for (int i = 0; i < n; ++i) V::store(dst + V::bytes * i, row[i]);
  }
}

template <class V, int W, int H>
void horizontal(uint8_t* dst, ptrdiff_t stride, const uint8_t*, const uint8_t* left) {
  for (int r = 0; r < H; ++r, dst += stride) store_row<V, W>(dst, V::set1_8(left[r]));
}

// pred = (pair_v . (w_y, 256 - w_y) + pair_h . (w_x, 256 - w_x) + round) >> shift,
// pair_v = (above[c], bottom-left), pair_h = (left[r], top-right).
template <class V, int K, int W, int H>
void smooth_family(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  using reg = typename V::reg;
  constexpr int groups = W / V::cols;
  static_assert(groups * V::cols == W);
  const uint8_t* wx = smooth_weights(W);
  const uint8_t* wy = smooth_weights(H);
  const int bottom_left = left[H - 1], top_right = above[W - 1];
  const reg c256 = V::set1_16(256);
  const reg bl = V::set1_16(bottom_left);
  reg ab_lo[groups], ab_hi[groups], wx_lo[groups], wx_hi[groups];
  for (int g = 0; g < groups; ++g) {
    const reg a = V::widen(above + V::cols * g);
    ab_lo[g] = V::unpacklo16(a, bl);
    ab_hi[g] = V::unpackhi16(a, bl);
    const reg w = V::widen(wx + V::cols * g);
    const reg iw = V::sub16(c256, w);
    wx_lo[g] = V::unpacklo16(w, iw);
    wx_hi[g] = V::unpackhi16(w, iw);
  }
  constexpr int shift = K == ipred_smooth ? 9 : 8;
  const reg round = V::set1_32(1 << (shift - 1));
  for (int r = 0; r < H; ++r, dst += stride) {
    const reg wyp = V::set1_32(((256 - wy[r]) << 16) | wy[r]);
    const reg lt = V::set1_32((top_right << 16) | left[r]);
    for (int g = 0; g < groups; ++g) {
      reg lo, hi;
      if constexpr (K == ipred_smooth) {
        lo = V::add32(V::madd(ab_lo[g], wyp), V::madd(lt, wx_lo[g]));
        hi = V::add32(V::madd(ab_hi[g], wyp), V::madd(lt, wx_hi[g]));
      } else if constexpr (K == ipred_smooth_v) {
        lo = V::madd(ab_lo[g], wyp);
        hi = V::madd(ab_hi[g], wyp);
      } else {
        lo = V::madd(lt, wx_lo[g]);
        hi = V::madd(lt, wx_hi[g]);
      }
      lo = V::template srai32<shift>(V::add32(lo, round));
      hi = V::template srai32<shift>(V::add32(hi, round));
      V::store_cols(dst + V::cols * g, V::packs32(lo, hi));
    }
  }
}

template <class V, int W, int H>
void fill_dc_v_h(intra_pred_fn (*table)[TSIZE_COUNT], transform_size s) {
  table[ipred_dc][s] = dc_family<V, ipred_dc, W, H>;
  table[ipred_dc_top][s] = dc_family<V, ipred_dc_top, W, H>;
  table[ipred_dc_left][s] = dc_family<V, ipred_dc_left, W, H>;
  table[ipred_dc_128][s] = dc_family<V, ipred_dc_128, W, H>;
  table[ipred_v][s] = vertical<V, W, H>;
  table[ipred_h][s] = horizontal<V, W, H>;
}

template <class V, int W, int H>
void fill_smooth(intra_pred_fn (*table)[TSIZE_COUNT], transform_size s) {
  table[ipred_smooth][s] = smooth_family<V, ipred_smooth, W, H>;
  table[ipred_smooth_v][s] = smooth_family<V, ipred_smooth_v, W, H>;
  table[ipred_smooth_h][s] = smooth_family<V, ipred_smooth_h, W, H>;
}

}  // namespace
}  // namespace zeb
