// Vector forms of the CDEF kernels, written once over a lane type of 16-bit
// lanes and compiled per instruction set: cdef_sse41.cc and cdef_avx2.cc
// include this header, which defines the lane types the file's
// instruction set allows. Everything here has internal linkage.
//
// Block filter: a vector holds whole rows of the block (one or two rows of
// 8, two or four rows of 4), and every tap is a load at the tap's offset
// from those rows. All values fit 16 bits: samples are below 2^12 or the
// marker 30000, differences below 2^15, and the tap sum is bounded by the
// strengths (at most 6 * 2 * (19 << 4) + 3 * 4 * (7 << 4) in magnitude).
//
// Direction search: the eight partial-sum lines of each direction are
// built from the eight rows by lane shifts, and the costs in 32 bits: a
// line of n samples of magnitude 128 squares to (128 n)^2 and is weighted
// by 840 / n, so all lines of a block add up to at most 128^2 * 840 * 64,
// below 2^31.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/filter/cdef.h"

namespace zeb {
namespace {

inline int msb_of(int v) { return v > 0 ? 31 - __builtin_clz(unsigned(v)) : -1; }

// Offsets (row, column) of the first and second tap along each direction.
constexpr int kTaps[8][2][2] = {
    {{-1, 1}, {-2, 2}}, {{0, 1}, {-1, 2}}, {{0, 1}, {0, 2}}, {{0, 1}, {1, 2}},
    {{1, 1}, {2, 2}},   {{1, 0}, {2, 1}},  {{1, 0}, {2, 0}}, {{1, 0}, {2, -1}},
};
inline int tap_offset(int dir, int k) { return kTaps[dir][k][0] * CDEF_BSTRIDE + kTaps[dir][k][1]; }

#if defined(__SSE4_1__)
struct cdef_lanes8 {
  using reg = __m128i;
  static constexpr int lanes = 8;
  static reg zero() { return _mm_setzero_si128(); }
  static reg set1(int v) { return _mm_set1_epi16(int16_t(v)); }
  static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
  static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg mul(reg a, reg b) { return _mm_mullo_epi16(a, b); }
  static reg min(reg a, reg b) { return _mm_min_epi16(a, b); }
  static reg max(reg a, reg b) { return _mm_max_epi16(a, b); }
  static reg abs(reg a) { return _mm_abs_epi16(a); }
  static reg sign(reg a, reg s) { return _mm_sign_epi16(a, s); }
  static reg srl(reg a, __m128i count) { return _mm_srl_epi16(a, count); }
  template <int S>
  static reg srai(reg a) { return _mm_srai_epi16(a, S); }
  static reg lt_zero(reg a) { return _mm_cmpgt_epi16(_mm_setzero_si128(), a); }

  // lanes / W rows of W samples, `stride` apart.
  template <int W>
  static reg load_rows(const uint16_t* p, int stride) {
    if constexpr (W == 8) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
    }
  }
  template <int W>
  static void store_rows(uint16_t* p, int stride, reg v) {
    if constexpr (W == 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(v, v));
    }
  }
  template <int W>
  static void store_rows(uint8_t* p, int stride, reg v) {
    const reg b = _mm_packus_epi16(v, v);
    if constexpr (W == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), b);
    } else {
      const int32_t r0 = _mm_cvtsi128_si32(b), r1 = _mm_extract_epi32(b, 1);
      std::memcpy(p, &r0, 4);
      std::memcpy(p + stride, &r1, 4);
    }
  }
};
#endif

#if defined(__AVX2__)
struct cdef_lanes16 {
  using reg = __m256i;
  static constexpr int lanes = 16;
  static reg zero() { return _mm256_setzero_si256(); }
  static reg set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
  static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
  static reg min(reg a, reg b) { return _mm256_min_epi16(a, b); }
  static reg max(reg a, reg b) { return _mm256_max_epi16(a, b); }
  static reg abs(reg a) { return _mm256_abs_epi16(a); }
  static reg sign(reg a, reg s) { return _mm256_sign_epi16(a, s); }
  static reg srl(reg a, __m128i count) { return _mm256_srl_epi16(a, count); }
  template <int S>
  static reg srai(reg a) { return _mm256_srai_epi16(a, S); }
  static reg lt_zero(reg a) { return _mm256_cmpgt_epi16(_mm256_setzero_si256(), a); }

  template <int W>
  static reg load_rows(const uint16_t* p, int stride) {
    const __m128i lo = cdef_lanes8::load_rows<W>(p, stride);
    const __m128i hi = cdef_lanes8::load_rows<W>(p + (W == 8 ? 1 : 2) * stride, stride);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  template <int W, class T>
  static void store_rows(T* p, int stride, reg v) {
    cdef_lanes8::store_rows<W>(p, stride, _mm256_castsi256_si128(v));
    cdef_lanes8::store_rows<W>(p + (W == 8 ? 1 : 2) * stride, stride, _mm256_extracti128_si256(v, 1));
  }
};
#endif

// ---------------------------------------------------------------- filter

template <class V>
struct tap_strength {
  typename V::reg strength;
  __m128i shift;  // damping less the strength's highest bit, at least 0
};

template <class V>
tap_strength<V> strength_of(int strength, int damping) {
  return {V::set1(strength), _mm_cvtsi32_si128(std::max(0, damping - msb_of(strength)))};
}

// sign(d) * min(|d|, max(0, strength - (|d| >> shift))); 0 for strength 0.
template <class V>
typename V::reg constrain(typename V::reg d, const tap_strength<V>& t) {
  const typename V::reg a = V::abs(d);
  const typename V::reg m = V::min(a, V::max(V::zero(), V::sub(t.strength, V::srl(a, t.shift))));
  return V::sign(m, d);
}

template <class V, class T, int W, int H>
void filter_block(T* dst, int dst_stride, const uint16_t* in, int primary, int secondary, int dir, int pri_damping,
                  int sec_damping, int coeff_shift) {
  using R = typename V::reg;
  constexpr int rows = V::lanes / W;  // rows per vector
  static_assert(H % rows == 0, "whole vectors per block");
  const bool odd = (primary >> coeff_shift) & 1;
  const R pt[2] = {V::set1(odd ? 3 : 4), V::set1(odd ? 3 : 2)};
  const R st[2] = {V::set1(2), V::set1(1)};
  const tap_strength<V> ps = strength_of<V>(primary, pri_damping), ss = strength_of<V>(secondary, sec_damping);
  // Shifted by this, the marker wraps to the lowest 16-bit value and every
  // sample stays positive, so a signed maximum passes over markers.
  const R lift = V::set1(32768 - CDEF_MARKER);
  int po[2], so[2][2];
  for (int k = 0; k < 2; ++k) {
    po[k] = tap_offset(dir, k);
    so[0][k] = tap_offset((dir + 2) & 7, k);
    so[1][k] = tap_offset((dir + 6) & 7, k);
  }
  for (int i = 0; i < H; i += rows) {
    const uint16_t* c = in + i * CDEF_BSTRIDE;
    const R x = V::template load_rows<W>(c, CDEF_BSTRIDE);
    R sum = V::zero(), lo = x, hi = V::add(x, lift);  // hi lifted until the end
    auto take = [&](const R& v) {
      lo = V::min(lo, v);
      hi = V::max(hi, V::add(v, lift));
    };
    for (int k = 0; k < 2; ++k) {
      const R p0 = V::template load_rows<W>(c + po[k], CDEF_BSTRIDE);
      const R p1 = V::template load_rows<W>(c - po[k], CDEF_BSTRIDE);
      sum = V::add(sum, V::mul(pt[k], V::add(constrain(V::sub(p0, x), ps), constrain(V::sub(p1, x), ps))));
      take(p0);
      take(p1);
      for (int side = 0; side < 2; ++side) {
        const R s0 = V::template load_rows<W>(c + so[side][k], CDEF_BSTRIDE);
        const R s1 = V::template load_rows<W>(c - so[side][k], CDEF_BSTRIDE);
        sum = V::add(sum, V::mul(st[k], V::add(constrain(V::sub(s0, x), ss), constrain(V::sub(s1, x), ss))));
        take(s0);
        take(s1);
      }
    }
    // x + (8 + sum - (sum < 0)) >> 4, within [lo, hi].
    const R rounded = V::template srai<4>(V::add(V::add(sum, V::set1(8)), V::lt_zero(sum)));
    const R y = V::min(V::max(V::add(x, rounded), lo), V::sub(hi, lift));
    V::template store_rows<W>(dst + (ptrdiff_t)i * dst_stride, dst_stride, y);
  }
}

template <class V>
void fill_cdef_filters(cdef_dsp* t) {
  t->filter8[CDEF_8X8] = filter_block<V, uint8_t, 8, 8>;
  t->filter8[CDEF_8X4] = filter_block<V, uint8_t, 8, 4>;
  t->filter8[CDEF_4X8] = filter_block<V, uint8_t, 4, 8>;
  t->filter8[CDEF_4X4] = filter_block<V, uint8_t, 4, 4>;
  t->filter16[CDEF_8X8] = filter_block<V, uint16_t, 8, 8>;
  t->filter16[CDEF_8X4] = filter_block<V, uint16_t, 8, 4>;
  t->filter16[CDEF_4X8] = filter_block<V, uint16_t, 4, 8>;
  t->filter16[CDEF_4X4] = filter_block<V, uint16_t, 4, 4>;
}

// ---------------------------------------------------------------- direction

#if defined(__SSE4_1__)
// Adds v moved up by S lanes into the 16-lane line (lo: lanes 0..7, hi:
// lanes 8..15).
template <int S>
[[gnu::always_inline]] inline void add_shifted(__m128i* lo, __m128i* hi, __m128i v) {
  if constexpr (S == 0) {
    *lo = _mm_add_epi16(*lo, v);
  } else {
    *lo = _mm_add_epi16(*lo, _mm_slli_si128(v, 2 * S));
    *hi = _mm_add_epi16(*hi, _mm_srli_si128(v, 16 - 2 * S));
  }
}

// Line weights 840 / (samples on the line), by line index: lines 0..7 and
// 8..15 of the diagonal directions, of the odd ones, and full lines.
alignas(32) constexpr int32_t kDiagLo[8] = {840, 420, 280, 210, 168, 140, 120, 105};
alignas(32) constexpr int32_t kDiagHi[8] = {120, 140, 168, 210, 280, 420, 840, 0};
alignas(32) constexpr int32_t kOddLo[8] = {420, 210, 140, 105, 105, 105, 105, 105};
alignas(32) constexpr int32_t kOddHi[8] = {140, 210, 420, 0, 0, 0, 0, 0};
alignas(32) constexpr int32_t kFull[8] = {105, 105, 105, 105, 105, 105, 105, 105};

// v^2 * w over the 8 lanes of v, summed to 4 lanes: in two halves of four
// 32-bit lanes, or (AVX2) in one vector of eight. Each lane zero-extended
// is the pair (v, 0) to a 16-bit multiply-add, which gives v^2.
struct squares128 {
  static __m128i weighted(__m128i v, const int32_t* w) {
    const __m128i a = _mm_unpacklo_epi16(v, _mm_setzero_si128()), b = _mm_unpackhi_epi16(v, _mm_setzero_si128());
    const __m128i wa = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i wb = _mm_load_si128(reinterpret_cast<const __m128i*>(w + 4));
    return _mm_add_epi32(_mm_mullo_epi32(_mm_madd_epi16(a, a), wa), _mm_mullo_epi32(_mm_madd_epi16(b, b), wb));
  }
};
#if defined(__AVX2__)
struct squares256 {
  static __m128i weighted(__m128i v, const int32_t* w) {
    const __m256i a = _mm256_cvtepu16_epi32(v);
    const __m256i p =
        _mm256_mullo_epi32(_mm256_madd_epi16(a, a), _mm256_load_si256(reinterpret_cast<const __m256i*>(w)));
    return _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
  }
};
#endif

inline int32_t lane_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

template <size_t... I>
[[gnu::always_inline]] inline void add_rows_shifted(__m128i* lo, __m128i* hi, const __m128i* r,
                                                    std::index_sequence<I...>) {
  (add_shifted<I>(lo, hi, r[I]), ...);
}

template <class Sq>
int direction_simd(const uint16_t* in, int stride, int* variance, int coeff_shift) {
  const __m128i shift = _mm_cvtsi32_si128(coeff_shift), bias = _mm_set1_epi16(128);
  const __m128i reverse = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  __m128i r[8], rr[8], pairs[8], rpairs[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm_sub_epi16(_mm_srl_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * stride)), shift),
                         bias);
    rr[i] = _mm_shuffle_epi8(r[i], reverse);
    pairs[i] = _mm_hadd_epi16(r[i], _mm_setzero_si128());    // r[2m] + r[2m + 1] in lane m
    rpairs[i] = _mm_hadd_epi16(rr[i], _mm_setzero_si128());  // the same from the right
  }
  const auto rows = std::make_index_sequence<8>{};
  __m128i lo[8], hi[8];
  for (int d = 0; d < 8; ++d) lo[d] = hi[d] = _mm_setzero_si128();
  // 0: i + j; 4: 7 + i - j; 1: i + j / 2; 3: 3 + i - j / 2.
  add_rows_shifted(&lo[0], &hi[0], r, rows);
  add_rows_shifted(&lo[4], &hi[4], rr, rows);
  add_rows_shifted(&lo[1], &hi[1], pairs, rows);
  add_rows_shifted(&lo[3], &hi[3], rpairs, rows);
  // 5: 3 - i / 2 + j; 7: i / 2 + j, from the sums of row pairs.
  __m128i two[4];
  for (int m = 0; m < 4; ++m) two[m] = _mm_add_epi16(r[2 * m], r[2 * m + 1]);
  const __m128i two_rev[4] = {two[3], two[2], two[1], two[0]};
  add_rows_shifted(&lo[5], &hi[5], two_rev, std::make_index_sequence<4>{});
  add_rows_shifted(&lo[7], &hi[7], two, std::make_index_sequence<4>{});
  // 6: column sums; 2: row sums.
  for (int i = 0; i < 8; ++i) lo[6] = _mm_add_epi16(lo[6], r[i]);
  const __m128i h01 = _mm_hadd_epi16(r[0], r[1]), h23 = _mm_hadd_epi16(r[2], r[3]);
  const __m128i h45 = _mm_hadd_epi16(r[4], r[5]), h67 = _mm_hadd_epi16(r[6], r[7]);
  lo[2] = _mm_hadd_epi16(_mm_hadd_epi16(h01, h23), _mm_hadd_epi16(h45, h67));

  int32_t cost[8];
  cost[2] = lane_sum(Sq::weighted(lo[2], kFull));
  cost[6] = lane_sum(Sq::weighted(lo[6], kFull));
  for (int d : {0, 4}) cost[d] = lane_sum(_mm_add_epi32(Sq::weighted(lo[d], kDiagLo), Sq::weighted(hi[d], kDiagHi)));
  for (int d : {1, 3, 5, 7})
    cost[d] = lane_sum(_mm_add_epi32(Sq::weighted(lo[d], kOddLo), Sq::weighted(hi[d], kOddHi)));
  int best = 0;
  for (int d = 1; d < 8; ++d)
    if (cost[d] > cost[best]) best = d;
  *variance = (cost[best] - cost[(best + 4) & 7]) >> 10;
  return best;
}
#endif

}  // namespace
}  // namespace zeb
