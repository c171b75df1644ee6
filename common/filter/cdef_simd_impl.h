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
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

inline int msb_of(int v) { return v > 0 ? 31 - __builtin_clz(unsigned(v)) : -1; }

// Offsets (row, column) of the first and second tap along each direction.
constexpr int kTaps[8][2][2] = {
    {{-1, 1}, {-2, 2}}, {{0, 1}, {-1, 2}}, {{0, 1}, {0, 2}}, {{0, 1}, {1, 2}},
    {{1, 1}, {2, 2}},   {{1, 0}, {2, 1}},  {{1, 0}, {2, 0}}, {{1, 0}, {2, -1}},
};
inline int tap_offset(int dir, int k) { return kTaps[dir][k][0] * CDEF_BSTRIDE + kTaps[dir][k][1]; }

// Lane types: 16-bit lanes, with the loads and stores of block rows.
#if defined(__SSE4_1__)
struct cdef_lanes8 : simd128 {
  // n16 / W rows of W samples, `stride` apart.
  template <int W>
  static reg load_rows(const uint16_t* p, int stride) {
    if constexpr (W == 8) {
      return load(p);
    } else {
      return unpacklo64(load_lo64(p), load_lo64(p + stride));
    }
  }
  template <int W>
  static void store_rows(uint16_t* p, int stride, reg v) {
    if constexpr (W == 8) {
      store(p, v);
    } else {
      store_lo64(p, v);
      store_lo64(p + stride, unpackhi64(v, v));
    }
  }
  template <int W>
  static void store_rows(uint8_t* p, int stride, reg v) {
    const reg b = packus16(v, v);
    if constexpr (W == 8) {
      store_lo64(p, b);
    } else {
      store_lo32(p, b);
      const int32_t r1 = extract32<1>(b);
      std::memcpy(p + stride, &r1, 4);
    }
  }
};
#endif

#if defined(__AVX2__)
struct cdef_lanes16 : simd256 {
  template <int W>
  static reg load_rows(const uint16_t* p, int stride) {
    const half lo = cdef_lanes8::load_rows<W>(p, stride);
    const half hi = cdef_lanes8::load_rows<W>(p + (W == 8 ? 1 : 2) * stride, stride);
    return join(lo, hi);
  }
  template <int W, class T>
  static void store_rows(T* p, int stride, reg v) {
    cdef_lanes8::store_rows<W>(p, stride, lo_half(v));
    cdef_lanes8::store_rows<W>(p + (W == 8 ? 1 : 2) * stride, stride, hi_half(v));
  }
};
#endif

// ---------------------------------------------------------------- filter

template <class V>
struct tap_strength {
  typename V::reg strength;
  simd128::reg shift;  // damping less the strength's highest bit, at least 0
};

template <class V>
tap_strength<V> strength_of(int strength, int damping) {
  return {V::set1_16(strength), simd128::from_i32(std::max(0, damping - msb_of(strength)))};
}

// sign(d) * min(|d|, max(0, strength - (|d| >> shift))); 0 for strength 0.
template <class V>
typename V::reg constrain(typename V::reg d, const tap_strength<V>& t) {
  const typename V::reg a = V::abs16(d);
  const typename V::reg m = V::min16(a, V::max16(V::zero(), V::sub16(t.strength, V::srl16(a, t.shift))));
  return V::sign16(m, d);
}

template <class V, class T, int W, int H>
void filter_block(T* dst, int dst_stride, const uint16_t* in, int primary, int secondary, int dir, int pri_damping,
                  int sec_damping, int coeff_shift) {
  using R = typename V::reg;
  constexpr int rows = V::n16 / W;  // rows per vector
  static_assert(H % rows == 0, "whole vectors per block");
  const bool odd = (primary >> coeff_shift) & 1;
  const R pt[2] = {V::set1_16(odd ? 3 : 4), V::set1_16(odd ? 3 : 2)};
  const R st[2] = {V::set1_16(2), V::set1_16(1)};
  const tap_strength<V> ps = strength_of<V>(primary, pri_damping), ss = strength_of<V>(secondary, sec_damping);
  // Shifted by this, the marker wraps to the lowest 16-bit value and every
  // sample stays positive, so a signed maximum passes over markers.
  const R lift = V::set1_16(32768 - CDEF_MARKER);
  int po[2], so[2][2];
  for (int k = 0; k < 2; ++k) {
    po[k] = tap_offset(dir, k);
    so[0][k] = tap_offset((dir + 2) & 7, k);
    so[1][k] = tap_offset((dir + 6) & 7, k);
  }
  for (int i = 0; i < H; i += rows) {
    const uint16_t* c = in + i * CDEF_BSTRIDE;
    const R x = V::template load_rows<W>(c, CDEF_BSTRIDE);
    R sum = V::zero(), lo = x, hi = V::add16(x, lift);  // hi lifted until the end
    auto take = [&](const R& v) {
      lo = V::min16(lo, v);
      hi = V::max16(hi, V::add16(v, lift));
    };
    for (int k = 0; k < 2; ++k) {
      const R p0 = V::template load_rows<W>(c + po[k], CDEF_BSTRIDE);
      const R p1 = V::template load_rows<W>(c - po[k], CDEF_BSTRIDE);
      const R taps = V::add16(constrain(V::sub16(p0, x), ps), constrain(V::sub16(p1, x), ps));
      sum = V::add16(sum, V::mullo16(pt[k], taps));
      take(p0);
      take(p1);
      for (int side = 0; side < 2; ++side) {
        const R s0 = V::template load_rows<W>(c + so[side][k], CDEF_BSTRIDE);
        const R s1 = V::template load_rows<W>(c - so[side][k], CDEF_BSTRIDE);
        const R taps = V::add16(constrain(V::sub16(s0, x), ss), constrain(V::sub16(s1, x), ss));
        sum = V::add16(sum, V::mullo16(st[k], taps));
        take(s0);
        take(s1);
      }
    }
    // x + (8 + sum - (sum < 0)) >> 4, within [lo, hi].
    const R rounded = V::template srai16<4>(V::add16(V::add16(sum, V::set1_16(8)), V::gt16(V::zero(), sum)));
    const R y = V::min16(V::max16(V::add16(x, rounded), lo), V::sub16(hi, lift));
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
// Adds v moved up by N lanes into the 16-lane line (lo: lanes 0..7, hi:
// lanes 8..15).
template <int N>
[[gnu::always_inline]] inline void add_shifted(simd128::reg* lo, simd128::reg* hi, simd128::reg v) {
  if constexpr (N == 0) {
    *lo = simd128::add16(*lo, v);
  } else {
    *lo = simd128::add16(*lo, simd128::slli_bytes<2 * N>(v));
    *hi = simd128::add16(*hi, simd128::srli_bytes<16 - 2 * N>(v));
  }
}

// Sums of adjacent 16-bit lanes: a's pairs in the low half, b's in the
// high half.
inline simd128::reg hadd16(simd128::reg a, simd128::reg b) { return _mm_hadd_epi16(a, b); }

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
  static simd128::reg weighted(simd128::reg v, const int32_t* w) {
    const simd128::reg a = simd128::unpacklo16(v, simd128::zero()), b = simd128::unpackhi16(v, simd128::zero());
    return simd128::add32(simd128::mullo32(simd128::madd16(a, a), simd128::load_aligned(w)),
                    simd128::mullo32(simd128::madd16(b, b), simd128::load_aligned(w + 4)));
  }
};
#if defined(__AVX2__)
struct squares256 {
  static simd128::reg weighted(simd128::reg v, const int32_t* w) {
    using L = simd256;
    const L::reg a = L::extend_u16_32(v);
    const L::reg p = L::mullo32(L::madd16(a, a), L::load_aligned(w));
    return simd128::add32(L::lo_half(p), L::hi_half(p));
  }
};
#endif

template <size_t... I>
[[gnu::always_inline]] inline void add_rows_shifted(simd128::reg* lo, simd128::reg* hi, const simd128::reg* r,
                                                    std::index_sequence<I...>) {
  (add_shifted<I>(lo, hi, r[I]), ...);
}

template <class Sq>
int direction_simd(const uint16_t* in, int stride, int* variance, int coeff_shift) {
  using S = simd128;
  const S::reg shift = S::from_i32(coeff_shift), bias = S::set1_16(128);
  const S::reg reverse = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  S::reg r[8], rr[8], pairs[8], rpairs[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = S::sub16(S::srl16(S::load(in + i * stride), shift), bias);
    rr[i] = S::shuffle8(r[i], reverse);
    pairs[i] = hadd16(r[i], S::zero());    // r[2m] + r[2m + 1] in lane m
    rpairs[i] = hadd16(rr[i], S::zero());  // the same from the right
  }
  const auto rows = std::make_index_sequence<8>{};
  S::reg lo[8], hi[8];
  for (int d = 0; d < 8; ++d) lo[d] = hi[d] = S::zero();
  // 0: i + j; 4: 7 + i - j; 1: i + j / 2; 3: 3 + i - j / 2.
  add_rows_shifted(&lo[0], &hi[0], r, rows);
  add_rows_shifted(&lo[4], &hi[4], rr, rows);
  add_rows_shifted(&lo[1], &hi[1], pairs, rows);
  add_rows_shifted(&lo[3], &hi[3], rpairs, rows);
  // 5: 3 - i / 2 + j; 7: i / 2 + j, from the sums of row pairs.
  S::reg two[4];
  for (int m = 0; m < 4; ++m) two[m] = S::add16(r[2 * m], r[2 * m + 1]);
  const S::reg two_rev[4] = {two[3], two[2], two[1], two[0]};
  add_rows_shifted(&lo[5], &hi[5], two_rev, std::make_index_sequence<4>{});
  add_rows_shifted(&lo[7], &hi[7], two, std::make_index_sequence<4>{});
  // 6: column sums; 2: row sums.
  for (int i = 0; i < 8; ++i) lo[6] = S::add16(lo[6], r[i]);
  const S::reg h01 = hadd16(r[0], r[1]), h23 = hadd16(r[2], r[3]);
  const S::reg h45 = hadd16(r[4], r[5]), h67 = hadd16(r[6], r[7]);
  lo[2] = hadd16(hadd16(h01, h23), hadd16(h45, h67));

  int32_t cost[8];
  cost[2] = S::hsum32(Sq::weighted(lo[2], kFull));
  cost[6] = S::hsum32(Sq::weighted(lo[6], kFull));
  for (int d : {0, 4}) cost[d] = S::hsum32(S::add32(Sq::weighted(lo[d], kDiagLo), Sq::weighted(hi[d], kDiagHi)));
  for (int d : {1, 3, 5, 7})
    cost[d] = S::hsum32(S::add32(Sq::weighted(lo[d], kOddLo), Sq::weighted(hi[d], kOddHi)));
  int best = 0;
  for (int d = 1; d < 8; ++d)
    if (cost[d] > cost[best]) best = d;
  *variance = (cost[best] - cost[(best + 4) & 7]) >> 10;
  return best;
}
#endif

}  // namespace
}  // namespace zeb
