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
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

// Four 16-bit lanes of v: one segment's lanes.
inline int64_t segment_lanes(int v) { return int64_t(uint64_t(uint16_t(v)) * 0x0001000100010001ull); }

// Lane types: 16-bit lanes, with the per-segment constants and the loads,
// stores and transposes of the lines across an edge.
#if defined(__SSE2__)
struct lanes8 : simd128 {
  // v[j] in the four lanes of segment j.
  static reg per_segment(const int* v) { return _mm_set_epi64x(segment_lanes(v[1]), segment_lanes(v[0])); }

  // n = 4 or 8 consecutive samples into the first lanes.
  static reg load_samples(const uint8_t* p, int n) { return unpacklo8(n == 8 ? load_lo64(p) : load_lo32(p), zero()); }
  static reg load_samples(const uint16_t* p, int n) { return n == 8 ? load(p) : load_lo64(p); }
  static void store_samples(uint8_t* p, reg v, int n) {
    const reg b = packus16(v, v);
    if (n == 8) store_lo64(p, b);
    else store_lo32(p, b);
  }
  static void store_samples(uint16_t* p, reg v, int n) {
    if (n == 8) store(p, v);
    else store_lo64(p, v);
  }

  // Rows become columns.
  static void transpose(reg* r) {
    const reg a0 = unpacklo16(r[0], r[1]), a1 = unpackhi16(r[0], r[1]);
    const reg a2 = unpacklo16(r[2], r[3]), a3 = unpackhi16(r[2], r[3]);
    const reg a4 = unpacklo16(r[4], r[5]), a5 = unpackhi16(r[4], r[5]);
    const reg a6 = unpacklo16(r[6], r[7]), a7 = unpackhi16(r[6], r[7]);
    const reg b0 = unpacklo32(a0, a2), b1 = unpackhi32(a0, a2);
    const reg b2 = unpacklo32(a1, a3), b3 = unpackhi32(a1, a3);
    const reg b4 = unpacklo32(a4, a6), b5 = unpackhi32(a4, a6);
    const reg b6 = unpacklo32(a5, a7), b7 = unpackhi32(a5, a7);
    r[0] = unpacklo64(b0, b4);
    r[1] = unpackhi64(b0, b4);
    r[2] = unpacklo64(b1, b5);
    r[3] = unpackhi64(b1, b5);
    r[4] = unpacklo64(b2, b6);
    r[5] = unpackhi64(b2, b6);
    r[6] = unpacklo64(b3, b7);
    r[7] = unpackhi64(b3, b7);
  }

  // A vertical edge: `rows` (4 or 8) rows of N samples centred on the edge
  // at s become N vectors, one per position (p(N/2 - 1) first).
  template <class T, int N>
  static void load_across(const T* s, int pitch, int rows, reg* out) {
    reg r[8];
    if constexpr (N == 16) {
      for (int i = 0; i < 8; ++i) r[i] = i < rows ? load_samples(s + (ptrdiff_t)i * pitch - 8, 8) : zero();
      transpose(r);
      for (int i = 0; i < 8; ++i) out[i] = r[i];
      for (int i = 0; i < 8; ++i) r[i] = i < rows ? load_samples(s + (ptrdiff_t)i * pitch, 8) : zero();
      transpose(r);
      for (int i = 0; i < 8; ++i) out[8 + i] = r[i];
    } else {
      for (int i = 0; i < 8; ++i) r[i] = i < rows ? load_samples(s + (ptrdiff_t)i * pitch - N / 2, N) : zero();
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
      for (int i = 0; i < rows; ++i) store_samples(s + (ptrdiff_t)i * pitch - 8, r[i], 8);
      for (int i = 0; i < 8; ++i) r[i] = v[8 + i];
      transpose(r);
      for (int i = 0; i < rows; ++i) store_samples(s + (ptrdiff_t)i * pitch, r[i], 8);
    } else {
      for (int i = 0; i < 8; ++i) r[i] = i < N ? v[i] : zero();
      transpose(r);
      for (int i = 0; i < rows; ++i) store_samples(s + (ptrdiff_t)i * pitch - N / 2, r[i], N);
    }
  }
};
#endif

#if defined(__AVX2__)
struct lanes16 : simd256 {
  static reg per_segment(const int* v) {
    return _mm256_set_epi64x(segment_lanes(v[3]), segment_lanes(v[2]), segment_lanes(v[1]), segment_lanes(v[0]));
  }

  // Whole vectors only: shorter runs go to lanes8.
  static reg load_samples(const uint8_t* p, int) { return extend_u8_16(simd128::load(p)); }
  static reg load_samples(const uint16_t* p, int) { return load(p); }
  static void store_samples(uint8_t* p, reg v, int) { simd128::store(p, simd128::packus16(lo_half(v), hi_half(v))); }
  static void store_samples(uint16_t* p, reg v, int) { store(p, v); }

  // 16 rows: two stacks of 8 transposed apart, joined per position.
  template <class T, int N>
  static void load_across(const T* s, int pitch, int, reg* out) {
    __m128i lo[N], hi[N];
    lanes8::load_across<T, N>(s, pitch, 8, lo);
    lanes8::load_across<T, N>(s + (ptrdiff_t)8 * pitch, pitch, 8, hi);
    for (int i = 0; i < N; ++i) out[i] = join(lo[i], hi[i]);
  }
  template <class T, int N>
  static void store_across(T* s, int pitch, int, const reg* v) {
    __m128i lo[N], hi[N];
    for (int i = 0; i < N; ++i) {
      lo[i] = lo_half(v[i]);
      hi[i] = hi_half(v[i]);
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
  const R d_p1p0 = V::absdiff_u16(p[1], p[0]), d_q1q0 = V::absdiff_u16(q[1], q[0]);
  const R d_p0q0 = V::absdiff_u16(p[0], q[0]);
  R over = V::bit_or(V::gt16(d_p1p0, t.inner), V::gt16(d_q1q0, t.inner));
  const R edge = V::add16(V::add16(d_p0q0, d_p0q0), V::template srli16<1>(V::absdiff_u16(p[1], q[1])));
  over = V::bit_or(over, V::gt16(edge, t.outer));
  if constexpr (L >= 8) {
    auto steep = [&](R a, R b) { return V::gt16(V::absdiff_u16(a, b), t.inner); };
    over = V::bit_or(over, V::bit_or(steep(p[3], p[2]), steep(p[2], p[1])));
    over = V::bit_or(over, V::bit_or(steep(q[2], q[1]), steep(q[3], q[2])));
  }
  const R mask = V::and_not(over, V::ones());
  if (V::none(mask)) return false;

  R flat = V::zero(), flat2 = V::zero();
  if constexpr (L >= 8) {
    R m = V::max16(V::max16(d_p1p0, d_q1q0), V::max16(V::absdiff_u16(p[2], p[0]), V::absdiff_u16(q[2], q[0])));
    m = V::max16(m, V::max16(V::absdiff_u16(p[3], p[0]), V::absdiff_u16(q[3], q[0])));
    flat = V::and_not(V::gt16(m, t.flat), mask);
    if constexpr (L == 16) {
      R m2 = V::zero();
      for (int k = 4; k < 8; ++k) m2 = V::max16(m2, V::max16(V::absdiff_u16(p[k], p[0]), V::absdiff_u16(q[k], q[0])));
      flat2 = V::and_not(V::gt16(m2, t.flat), flat);
    }
  }

  // Narrow filter on signed values with saturation.
  const R narrow = V::and_not(flat, mask);
  if (!V::none(narrow)) {
    auto sat = [&](R v) { return V::min16(V::max16(v, t.low), t.high); };
    const R hev = V::bit_or(V::gt16(d_p1p0, t.hev), V::gt16(d_q1q0, t.hev));
    const R ps1 = V::sub16(p[1], t.offset), ps0 = V::sub16(p[0], t.offset);
    const R qs0 = V::sub16(q[0], t.offset), qs1 = V::sub16(q[1], t.offset);
    R f = V::bit_and(sat(V::sub16(ps1, qs1)), hev);
    const R d = V::sub16(qs0, ps0);
    f = sat(V::add16(f, V::add16(d, V::add16(d, d))));
    const R f1 = V::template srai16<3>(sat(V::add16(f, V::set1_16(4))));
    const R f2 = V::template srai16<3>(sat(V::add16(f, V::set1_16(3))));
    const R g = V::template srai16<1>(V::add16(f1, V::set1_16(1)));
    const R np0 = V::add16(sat(V::add16(ps0, f2)), t.offset), nq0 = V::add16(sat(V::sub16(qs0, f1)), t.offset);
    const R np1 = V::select(hev, p[1], V::add16(sat(V::add16(ps1, g)), t.offset));
    const R nq1 = V::select(hev, q[1], V::add16(sat(V::sub16(qs1, g)), t.offset));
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
    R w = V::add16(V::add16(V::add16(in[0], in[0]), V::add16(in[0], in[1])),
                 V::add16(V::add16(in[1], in[2]), V::add16(V::add16(in[3], in[4]), V::set1_16(4))));
    R out[6];
    out[0] = V::template srli16<3>(w);  // p2
    w = V::add16(V::sub16(w, V::add16(in[0], in[1])), V::add16(in[2], in[5]));
    out[1] = V::template srli16<3>(w);  // p1
    w = V::add16(V::sub16(w, V::add16(in[0], in[2])), V::add16(in[3], in[6]));
    out[2] = V::template srli16<3>(w);  // p0
    w = V::add16(V::sub16(w, V::add16(in[0], in[3])), V::add16(in[4], in[7]));
    out[3] = V::template srli16<3>(w);  // q0
    w = V::add16(V::sub16(w, V::add16(in[1], in[4])), V::add16(in[5], in[7]));
    out[4] = V::template srli16<3>(w);  // q1
    w = V::add16(V::sub16(w, V::add16(in[2], in[5])), V::add16(in[6], in[7]));
    out[5] = V::template srli16<3>(w);  // q2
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
        R sum = V::add16(V::add16(V::add16(v[0], v[0]), V::add16(v[0], v[0])), V::add16(V::add16(v[0], v[0]), v[0]));
        for (int k = 1; k <= 8; ++k) sum = V::add16(sum, v[k]);
        const R round = V::set1_16(8);
        for (int i = 1; i <= 14; ++i) {
          wide[i] = V::template srli16<4>(V::add16(V::add16(sum, v[i]), round));
          sum = V::add16(V::sub16(sum, v[i - 7 < 0 ? 0 : i - 7]), v[i + 8 > 15 ? 15 : i + 8]);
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

// Filters `segs` segments (V::n16 / 4 at most) from s on.
template <class V, class T, int L, bool Vertical>
void filter_chunk(T* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int segs, int shift) {
  using R = typename V::reg;
  constexpr int N = L / 2, S = V::n16 / 4;
  int outer[S], inner[S], hev[S];
  for (int j = 0; j < S; ++j) {
    const deblock_thresholds& t = thr[level[j < segs ? j : 0]];
    outer[j] = t.outer_limit[0] << shift;
    inner[j] = t.inner_limit[0] << shift;
    hev[j] = t.hev_threshold[0] << shift;
  }
  const int offset = 128 << shift;
  const lane_limits<V> lim = {V::per_segment(outer), V::per_segment(inner), V::per_segment(hev),
                              V::set1_16(1 << shift),   V::set1_16(offset),       V::set1_16(-offset),
                              V::set1_16(offset - 1)};
  const int lines = 4 * segs;
  R v[L];  // p(N-1)..p0, q0..q(N-1)
  if constexpr (Vertical) {
    V::template load_across<T, L>(s, pitch, lines, v);
  } else {
    for (int k = 0; k < N; ++k) {
      v[N - 1 - k] = V::load_samples(s - (ptrdiff_t)(k + 1) * pitch, lines);
      v[N + k] = V::load_samples(s + (ptrdiff_t)k * pitch, lines);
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
      V::store_samples(s - (ptrdiff_t)(k + 1) * pitch, p[k], lines);
      V::store_samples(s + (ptrdiff_t)k * pitch, q[k], lines);
    }
  }
}

// A run of `count` segments: whole vectors of V, then 8-lane vectors, then
// one segment in half of one.
template <class V, class T, int L, bool Vertical>
void filter_run(T* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count, int bd) {
  const int shift = bd - 8;
  auto at = [&](int seg) { return Vertical ? s + (ptrdiff_t)seg * 4 * pitch : s + seg * 4; };
  constexpr int S = V::n16 / 4;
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
