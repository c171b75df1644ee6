// Vector forms of the deblocking edge kernels, written once over a lane
// type of 16-bit lanes and compiled per instruction set: deblock_sse2.cc
// and deblock_avx2.cc include this header, which defines the lane types the
// file's instruction set allows. Everything here has internal linkage.
//
// One lane is one line across the edge, so a vector holds 2 (SSE2) or 4
// (AVX2) segments, each with its own thresholds. 8-bit samples are widened
// to 16 bits, so one body serves every bit depth: the largest sum, the wide
// filter's 16 samples of 12 bits plus rounding, stays below 2^16 and is
// shifted down unsigned. Vertical edges load rows and transpose them so
// that each vector holds one position across the edge; horizontal edges
// load each position's row as it lies.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "common/filter/deblock.h"

namespace zeb {
namespace {

// Four 16-bit lanes of v: one segment's lanes.
inline int64_t segment_lanes(int v) { return int64_t(uint64_t(uint16_t(v)) * 0x0001000100010001ull); }

#if defined(__SSE2__)
struct lanes8 {
  using reg = __m128i;
  static constexpr int lanes = 8;

  static reg zero() { return _mm_setzero_si128(); }
  static reg ones() { return _mm_set1_epi32(-1); }
  static reg set1(int v) { return _mm_set1_epi16(int16_t(v)); }
  // v[j] in the four lanes of segment j.
  static reg per_segment(const int* v) { return _mm_set_epi64x(segment_lanes(v[1]), segment_lanes(v[0])); }
  static reg add(reg a, reg b) { return _mm_add_epi16(a, b); }
  static reg sub(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg min(reg a, reg b) { return _mm_min_epi16(a, b); }
  static reg max(reg a, reg b) { return _mm_max_epi16(a, b); }
  static reg gt(reg a, reg b) { return _mm_cmpgt_epi16(a, b); }
  static reg bit_and(reg a, reg b) { return _mm_and_si128(a, b); }
  static reg bit_or(reg a, reg b) { return _mm_or_si128(a, b); }
  static reg and_not(reg a, reg b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static reg select(reg m, reg a, reg b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
  // |a - b| of non-negative values.
  static reg absdiff(reg a, reg b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); }
  template <int S>
  static reg srai(reg a) { return _mm_srai_epi16(a, S); }
  template <int S>
  static reg srli(reg a) { return _mm_srli_epi16(a, S); }
  static bool none(reg m) { return _mm_movemask_epi8(m) == 0; }

  // n = 4 or 8 consecutive samples into the first lanes.
  static reg load(const uint8_t* p, int n) {
    reg v;
    if (n == 8) {
      v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
      int32_t w;
      std::memcpy(&w, p, 4);
      v = _mm_cvtsi32_si128(w);
    }
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
  }
  static reg load(const uint16_t* p, int n) {
    return n == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                  : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
  static void store(uint8_t* p, reg v, int n) {
    const reg b = _mm_packus_epi16(v, v);
    if (n == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), b);
    } else {
      const int32_t w = _mm_cvtsi128_si32(b);
      std::memcpy(p, &w, 4);
    }
  }
  static void store(uint16_t* p, reg v, int n) {
    if (n == 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }

  // Rows become columns.
  static void transpose(reg* r) {
    const reg a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const reg a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const reg a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const reg a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const reg b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const reg b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const reg b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const reg b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
  }

  // A vertical edge: `rows` (4 or 8) rows of N samples centred on the edge
  // at s become N vectors, one per position (p(N/2 - 1) first).
  template <class T, int N>
  static void load_across(const T* s, int pitch, int rows, reg* out) {
    reg r[8];
    if constexpr (N == 16) {
      for (int i = 0; i < 8; ++i) r[i] = i < rows ? load(s + (ptrdiff_t)i * pitch - 8, 8) : zero();
      transpose(r);
      for (int i = 0; i < 8; ++i) out[i] = r[i];
      for (int i = 0; i < 8; ++i) r[i] = i < rows ? load(s + (ptrdiff_t)i * pitch, 8) : zero();
      transpose(r);
      for (int i = 0; i < 8; ++i) out[8 + i] = r[i];
    } else {
      for (int i = 0; i < 8; ++i) r[i] = i < rows ? load(s + (ptrdiff_t)i * pitch - N / 2, N) : zero();
      transpose(r);
      for (int i = 0; i < N; ++i) out[i] = r[i];
    }
  }
  template <class T, int N>
  static void store_across(T* s, int pitch, int rows, const reg* v) {
    reg r[8];
    if constexpr (N == 16) {
      for (int i = 0; i < 8; ++i) r[i] = v[i];
      transpose(r);
      for (int i = 0; i < rows; ++i) store(s + (ptrdiff_t)i * pitch - 8, r[i], 8);
      for (int i = 0; i < 8; ++i) r[i] = v[8 + i];
      transpose(r);
      for (int i = 0; i < rows; ++i) store(s + (ptrdiff_t)i * pitch, r[i], 8);
    } else {
      for (int i = 0; i < 8; ++i) r[i] = i < N ? v[i] : zero();
      transpose(r);
      for (int i = 0; i < rows; ++i) store(s + (ptrdiff_t)i * pitch - N / 2, r[i], N);
    }
  }
};
#endif

#if defined(__AVX2__)
struct lanes16 {
  using reg = __m256i;
  static constexpr int lanes = 16;

  static reg zero() { return _mm256_setzero_si256(); }
  static reg ones() { return _mm256_set1_epi32(-1); }
  static reg set1(int v) { return _mm256_set1_epi16(int16_t(v)); }
  static reg per_segment(const int* v) {
    return _mm256_set_epi64x(segment_lanes(v[3]), segment_lanes(v[2]), segment_lanes(v[1]), segment_lanes(v[0]));
  }
  static reg add(reg a, reg b) { return _mm256_add_epi16(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg min(reg a, reg b) { return _mm256_min_epi16(a, b); }
  static reg max(reg a, reg b) { return _mm256_max_epi16(a, b); }
  static reg gt(reg a, reg b) { return _mm256_cmpgt_epi16(a, b); }
  static reg bit_and(reg a, reg b) { return _mm256_and_si256(a, b); }
  static reg bit_or(reg a, reg b) { return _mm256_or_si256(a, b); }
  static reg and_not(reg a, reg b) { return _mm256_andnot_si256(a, b); }
  static reg select(reg m, reg a, reg b) { return _mm256_blendv_epi8(b, a, m); }
  static reg absdiff(reg a, reg b) { return _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a)); }
  template <int S>
  static reg srai(reg a) { return _mm256_srai_epi16(a, S); }
  template <int S>
  static reg srli(reg a) { return _mm256_srli_epi16(a, S); }
  static bool none(reg m) { return _mm256_testz_si256(m, m); }

  // Whole vectors only: shorter runs go to lanes8.
  static reg load(const uint8_t* p, int) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static reg load(const uint16_t* p, int) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint8_t* p, reg v, int) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  static void store(uint16_t* p, reg v, int) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

  // 16 rows: two stacks of 8 transposed apart, joined per position.
  template <class T, int N>
  static void load_across(const T* s, int pitch, int, reg* out) {
    __m128i lo[N], hi[N];
    lanes8::load_across<T, N>(s, pitch, 8, lo);
    lanes8::load_across<T, N>(s + (ptrdiff_t)8 * pitch, pitch, 8, hi);
    for (int i = 0; i < N; ++i) out[i] = _mm256_set_m128i(hi[i], lo[i]);
  }
  template <class T, int N>
  static void store_across(T* s, int pitch, int, const reg* v) {
    __m128i lo[N], hi[N];
    for (int i = 0; i < N; ++i) {
      lo[i] = _mm256_castsi256_si128(v[i]);
      hi[i] = _mm256_extracti128_si256(v[i], 1);
    }
    lanes8::store_across<T, N>(s, pitch, 8, lo);
    lanes8::store_across<T, N>(s + (ptrdiff_t)8 * pitch, pitch, 8, hi);
  }
};
#endif

// Thresholds of every lane, and the constants of the bit depth.
template <class V>
struct lane_limits {
  typename V::reg outer, inner, hev, flat, offset, low, high;
};

// Filters the positions p[0..N-1], q[0..N-1] (N = L / 2) of every lane.
// False when no lane passes the mask, so nothing needs storing.
template <class V, int L>
bool filter_lanes(typename V::reg* p, typename V::reg* q, const lane_limits<V>& t) {
  using R = typename V::reg;
  const R d_p1p0 = V::absdiff(p[1], p[0]), d_q1q0 = V::absdiff(q[1], q[0]);
  const R d_p0q0 = V::absdiff(p[0], q[0]);
  R over = V::bit_or(V::gt(d_p1p0, t.inner), V::gt(d_q1q0, t.inner));
  over = V::bit_or(over, V::gt(V::add(V::add(d_p0q0, d_p0q0), V::template srli<1>(V::absdiff(p[1], q[1]))), t.outer));
  if constexpr (L >= 8) {
    over = V::bit_or(over, V::bit_or(V::gt(V::absdiff(p[3], p[2]), t.inner), V::gt(V::absdiff(p[2], p[1]), t.inner)));
    over = V::bit_or(over, V::bit_or(V::gt(V::absdiff(q[2], q[1]), t.inner), V::gt(V::absdiff(q[3], q[2]), t.inner)));
  }
  const R mask = V::and_not(over, V::ones());
  if (V::none(mask)) return false;

  R flat = V::zero(), flat2 = V::zero();
  if constexpr (L >= 8) {
    R m = V::max(V::max(d_p1p0, d_q1q0), V::max(V::absdiff(p[2], p[0]), V::absdiff(q[2], q[0])));
    m = V::max(m, V::max(V::absdiff(p[3], p[0]), V::absdiff(q[3], q[0])));
    flat = V::and_not(V::gt(m, t.flat), mask);
    if constexpr (L == 16) {
      R m2 = V::zero();
      for (int k = 4; k < 8; ++k) m2 = V::max(m2, V::max(V::absdiff(p[k], p[0]), V::absdiff(q[k], q[0])));
      flat2 = V::and_not(V::gt(m2, t.flat), flat);
    }
  }

  // Narrow filter on signed values with saturation.
  const R narrow = V::and_not(flat, mask);
  if (!V::none(narrow)) {
    auto sat = [&](R v) { return V::min(V::max(v, t.low), t.high); };
    const R hev = V::bit_or(V::gt(d_p1p0, t.hev), V::gt(d_q1q0, t.hev));
    const R ps1 = V::sub(p[1], t.offset), ps0 = V::sub(p[0], t.offset);
    const R qs0 = V::sub(q[0], t.offset), qs1 = V::sub(q[1], t.offset);
    R f = V::bit_and(sat(V::sub(ps1, qs1)), hev);
    const R d = V::sub(qs0, ps0);
    f = sat(V::add(f, V::add(d, V::add(d, d))));
    const R f1 = V::template srai<3>(sat(V::add(f, V::set1(4))));
    const R f2 = V::template srai<3>(sat(V::add(f, V::set1(3))));
    const R g = V::template srai<1>(V::add(f1, V::set1(1)));
    const R np0 = V::add(sat(V::add(ps0, f2)), t.offset), nq0 = V::add(sat(V::sub(qs0, f1)), t.offset);
    const R np1 = V::select(hev, p[1], V::add(sat(V::add(ps1, g)), t.offset));
    const R nq1 = V::select(hev, q[1], V::add(sat(V::sub(qs1, g)), t.offset));
    p[0] = V::select(narrow, np0, p[0]);
    q[0] = V::select(narrow, nq0, q[0]);
    p[1] = V::select(narrow, np1, p[1]);
    q[1] = V::select(narrow, nq1, q[1]);
  }
  if constexpr (L >= 8) {
    if (V::none(flat)) return true;
    // Flat filter: each output's 8-term sum follows from the one before.
    // The narrow filter left the lanes it leaves to this one alone, so the
    // inputs are still the unfiltered samples there.
    R in[8];
    for (int k = 0; k < 4; ++k) in[3 - k] = p[k], in[4 + k] = q[k];  // p3..p0, q0..q3
    R w = V::add(V::add(V::add(in[0], in[0]), V::add(in[0], in[1])),
                 V::add(V::add(in[1], in[2]), V::add(V::add(in[3], in[4]), V::set1(4))));
    R out[6];
    out[0] = V::template srli<3>(w);  // p2
    w = V::add(V::sub(w, V::add(in[0], in[1])), V::add(in[2], in[5]));
    out[1] = V::template srli<3>(w);  // p1
    w = V::add(V::sub(w, V::add(in[0], in[2])), V::add(in[3], in[6]));
    out[2] = V::template srli<3>(w);  // p0
    w = V::add(V::sub(w, V::add(in[0], in[3])), V::add(in[4], in[7]));
    out[3] = V::template srli<3>(w);  // q0
    w = V::add(V::sub(w, V::add(in[1], in[4])), V::add(in[5], in[7]));
    out[4] = V::template srli<3>(w);  // q1
    w = V::add(V::sub(w, V::add(in[2], in[5])), V::add(in[6], in[7]));
    out[5] = V::template srli<3>(w);  // q2
    // Positions p[2..0], q[0..2]: narrow lanes are not flat, so selecting
    // on flat keeps what the narrow filter wrote.
    R keep[6] = {p[2], p[1], p[0], q[0], q[1], q[2]};
    if constexpr (L == 16) {
      if (!V::none(flat2)) {
        // Wide filter over v = p7..p0, q0..q7: a 15-sample window sliding
        // one position at a time, ends repeated, centre counted twice.
        // The narrow filter did not touch flat2 lanes, so p[0..1] and
        // q[0..1] hold their inputs there.
        R v[16];
        for (int k = 0; k < 8; ++k) v[7 - k] = p[k], v[8 + k] = q[k];
        R wide[16];
        R sum = V::add(V::add(V::add(v[0], v[0]), V::add(v[0], v[0])), V::add(V::add(v[0], v[0]), v[0]));
        for (int k = 1; k <= 8; ++k) sum = V::add(sum, v[k]);
        const R round = V::set1(8);
        for (int i = 1; i <= 14; ++i) {
          wide[i] = V::template srli<4>(V::add(V::add(sum, v[i]), round));
          sum = V::add(V::sub(sum, v[i - 7 < 0 ? 0 : i - 7]), v[i + 8 > 15 ? 15 : i + 8]);
        }
        for (int k = 0; k < 6; ++k) keep[k] = V::select(flat, out[k], keep[k]);
        for (int k = 3; k <= 6; ++k) p[k] = V::select(flat2, wide[7 - k], p[k]);
        for (int k = 3; k <= 6; ++k) q[k] = V::select(flat2, wide[8 + k], q[k]);
        p[0] = V::select(flat2, wide[7], keep[2]);
        q[0] = V::select(flat2, wide[8], keep[3]);
        p[1] = V::select(flat2, wide[6], keep[1]);
        q[1] = V::select(flat2, wide[9], keep[4]);
        p[2] = V::select(flat2, wide[5], keep[0]);
        q[2] = V::select(flat2, wide[10], keep[5]);
        return true;
      }
    }
    p[2] = V::select(flat, out[0], keep[0]);
    p[1] = V::select(flat, out[1], keep[1]);
    p[0] = V::select(flat, out[2], keep[2]);
    q[0] = V::select(flat, out[3], keep[3]);
    q[1] = V::select(flat, out[4], keep[4]);
    q[2] = V::select(flat, out[5], keep[5]);
  }
  return true;
}

// Filters `segs` segments (V::lanes / 4 at most) from s on.
template <class V, class T, int L, bool Vertical>
void filter_chunk(T* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int segs, int shift) {
  using R = typename V::reg;
  constexpr int N = L / 2, S = V::lanes / 4;
  int outer[S], inner[S], hev[S];
  for (int j = 0; j < S; ++j) {
    const deblock_thresholds& t = thr[level[j < segs ? j : 0]];
    outer[j] = t.outer_limit[0] << shift;
    inner[j] = t.inner_limit[0] << shift;
    hev[j] = t.hev_threshold[0] << shift;
  }
  const int offset = 128 << shift;
  const lane_limits<V> lim = {V::per_segment(outer), V::per_segment(inner), V::per_segment(hev),
                              V::set1(1 << shift),   V::set1(offset),       V::set1(-offset),
                              V::set1(offset - 1)};
  const int lines = 4 * segs;
  R v[L];  // p(N-1)..p0, q0..q(N-1)
  if constexpr (Vertical) {
    V::template load_across<T, L>(s, pitch, lines, v);
  } else {
    for (int k = 0; k < N; ++k) {
      v[N - 1 - k] = V::load(s - (ptrdiff_t)(k + 1) * pitch, lines);
      v[N + k] = V::load(s + (ptrdiff_t)k * pitch, lines);
    }
  }
  R p[N], q[N];
  for (int k = 0; k < N; ++k) p[k] = v[N - 1 - k], q[k] = v[N + k];
  if (!filter_lanes<V, L>(p, q, lim)) return;
  if constexpr (Vertical) {
    for (int k = 0; k < N; ++k) v[N - 1 - k] = p[k], v[N + k] = q[k];
    V::template store_across<T, L>(s, pitch, lines, v);
  } else {
    // Length 4 writes p1..q1, the others every position but the outermost.
    constexpr int written = L == 4 ? 2 : N - 1;
    for (int k = 0; k < written; ++k) {
      V::store(s - (ptrdiff_t)(k + 1) * pitch, p[k], lines);
      V::store(s + (ptrdiff_t)k * pitch, q[k], lines);
    }
  }
}

// A run of `count` segments: whole vectors of V, then 8-lane vectors, then
// one segment in half of one.
template <class V, class T, int L, bool Vertical>
void filter_run(T* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count, int bd) {
  const int shift = bd - 8;
  auto at = [&](int seg) { return Vertical ? s + (ptrdiff_t)seg * 4 * pitch : s + seg * 4; };
  constexpr int S = V::lanes / 4;
  int i = 0;
  for (; i + S <= count; i += S) filter_chunk<V, T, L, Vertical>(at(i), pitch, thr, level + i, S, shift);
  if constexpr (S > 2)
    for (; i + 2 <= count; i += 2) filter_chunk<lanes8, T, L, Vertical>(at(i), pitch, thr, level + i, 2, shift);
  if (i < count) filter_chunk<lanes8, T, L, Vertical>(at(i), pitch, thr, level + i, 1, shift);
}

template <class V, int L, bool Vertical>
void edge_simd(uint8_t* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count) {
  filter_run<V, uint8_t, L, Vertical>(s, pitch, thr, level, count, 8);
}

template <class V, int L, bool Vertical>
void edge_hbd_simd(uint16_t* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count, int bd) {
  filter_run<V, uint16_t, L, Vertical>(s, pitch, thr, level, count, bd);
}

template <class V>
void fill_deblock(deblock_dsp* t) {
  t->vertical[DEBLOCK_LEN4] = edge_simd<V, 4, true>;
  t->vertical[DEBLOCK_LEN8] = edge_simd<V, 8, true>;
  t->vertical[DEBLOCK_LEN16] = edge_simd<V, 16, true>;
  t->horizontal[DEBLOCK_LEN4] = edge_simd<V, 4, false>;
  t->horizontal[DEBLOCK_LEN8] = edge_simd<V, 8, false>;
  t->horizontal[DEBLOCK_LEN16] = edge_simd<V, 16, false>;
  t->vertical_hbd[DEBLOCK_LEN4] = edge_hbd_simd<V, 4, true>;
  t->vertical_hbd[DEBLOCK_LEN8] = edge_hbd_simd<V, 8, true>;
  t->vertical_hbd[DEBLOCK_LEN16] = edge_hbd_simd<V, 16, true>;
  t->horizontal_hbd[DEBLOCK_LEN4] = edge_hbd_simd<V, 4, false>;
  t->horizontal_hbd[DEBLOCK_LEN8] = edge_hbd_simd<V, 8, false>;
  t->horizontal_hbd[DEBLOCK_LEN16] = edge_hbd_simd<V, 16, false>;
}

}  // namespace
}  // namespace zeb
