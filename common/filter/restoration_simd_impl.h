// Vector forms of the loop-restoration kernels, written once over a lane
// type; restoration_sse2.cc, restoration_sse41.cc and restoration_avx2.cc
// include this header, which defines the lane types the file's instruction
// set allows. Everything here has internal linkage.
//
// Columns are independent in every kernel, so a row is done a vector at a
// time and its last vector is moved left to end at the block's edge (it
// recomputes a few outputs with the same values instead of reading past
// the block's reach); the coefficients, which may work in place, finish a
// row one position at a time instead. Blocks narrower than a vector take
// the portable form.
//
// Exactness in 16- and 32-bit lanes:
// - Wiener: samples (at most 12 bits) and taps (within +-4096, the centre's
//   128 included) meet in pairs of 16-bit products summed in 32 bits, at
//   most 8 * 4096 * 4095 in the first stage; the intermediates are clamped
//   below 2^15 and the second stage's sums stay below 8 * 4096 * 2^15. The
//   clamps of both stages are taken after a saturating pack to 16 bits,
//   which keeps every value that the clamp would keep and sends the others
//   to the same bound.
// - Box sums: at most 25 samples of 12 bits, and their squares (a 16-bit
//   square through a pair product with a zero high half) below 2^29.
// - Coefficients: n Q' and S'^2 stay below 2^26. p is clamped at the
//   smallest value whose z reaches 255 (the same A), which keeps p e_table
//   below 2^29. B = ((256 - A) S one_over_n + 2^11) >> 12 stays below 2^31
//   up to 10 bits; at 12 bits it needs 35 bits, so with c = (256 - A)
//   one_over_n and S = 16 s1 + s0 it is formed as (s1 c + ((s0 c + 2^11)
//   >> 4)) >> 8, every term below 2^29.
// - Weighting: A is at most 256, so a weighted A is below 2^14 and its
//   product with a sample is one 16-bit pair product; the weighted B adds
//   at most 2^25. Corners and the side columns are done one at a time.
// - Projection: the weights of projection values in their ranges times
//   box-output differences below 2^17; up to 10 bits as 16-bit pair
//   products (see projector).
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/filter/restoration.h"
#include "common/filter/restoration_pieces.h"
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

constexpr std::array<int32_t, 256> make_a_table() {
  std::array<int32_t, 256> t{};
  for (int z = 0; z < 256; ++z) t[z] = x_over_x_plus_1[z];
  return t;
}
// The A table widened to 32 bits, for reads by a vector of indices.
alignas(32) constexpr std::array<int32_t, 256> a_table = make_a_table();

// Lane types: the loads and stores of samples widened to 16 or 32 bits,
// and the A table.
#if defined(__SSE2__)
struct lr128 : simd128 {
  // n16 samples widened to 16 bits.
  static reg load_16(const uint8_t* p) { return unpacklo8(load_lo64(p), zero()); }
  static reg load_16(const uint16_t* p) { return load(p); }
  // n16 values of 16 bits stored as samples (bytes saturate to 0..255).
  static void store_16(uint8_t* p, reg v) { store_lo64(p, packus16(v, v)); }
  static void store_16(uint16_t* p, reg v) { store(p, v); }
#if defined(__SSE4_1__)
  // n32 samples widened to 32 bits.
  static reg load_32(const uint8_t* p) { return extend_u8_32(load_lo32(p)); }
  static reg load_32(const uint16_t* p) { return extend_u16_32(load_lo64(p)); }
  // n32 values within the sample range stored as samples.
  static void store_32(uint8_t* p, reg v) { store_lo32(p, packus16(packs32(v, v), v)); }
  static void store_32(uint16_t* p, reg v) { store_lo64(p, packus32(v, v)); }
  // x_over_x_plus_1[z] for z in 0..255: four table reads.
  static reg a_of_z(reg z) {
    return _mm_setr_epi32(a_table[to_i32(z)], a_table[extract32<1>(z)], a_table[extract32<2>(z)],
                          a_table[extract32<3>(z)]);
  }
#endif
};
#endif

#if defined(__AVX2__)
struct lr256 : simd256 {
  static reg load_16(const uint8_t* p) { return extend_u8_16(simd128::load(p)); }
  static reg load_16(const uint16_t* p) { return load(p); }
  static void store_16(uint8_t* p, reg v) { simd128::store(p, lo_half(permute4x64<0x08>(packus16(v, v)))); }
  static void store_16(uint16_t* p, reg v) { store(p, v); }
  static reg load_32(const uint8_t* p) { return extend_u8_32(simd128::load_lo64(p)); }
  static reg load_32(const uint16_t* p) { return extend_u16_32(simd128::load(p)); }
  static void store_32(uint8_t* p, reg v) {
    const reg b = packus16(packs32(v, v), v);  // bytes 0..3 of each half
    const reg g = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
    simd128::store_lo64(p, lo_half(g));
  }
  static void store_32(uint16_t* p, reg v) { simd128::store(p, lo_half(permute4x64<0x08>(packus32(v, v)))); }
  // x_over_x_plus_1[z] for z in 0..255, faster than a gather: 256 z / (z +
  // 1) rounded is (513 z + 1) / (2 z + 2) rounded down, and a quotient of
  // integers below 2^24 whose fraction is at least 1 / 512 away from the
  // next integer truncates right in single precision; 255 maps to 256.
  static reg a_of_z(reg z) {
    const __m256 f = _mm256_cvtepi32_ps(z);
    const __m256 num = _mm256_add_ps(_mm256_mul_ps(f, _mm256_set1_ps(513.f)), _mm256_set1_ps(1.f));
    const __m256 den = _mm256_add_ps(_mm256_mul_ps(f, _mm256_set1_ps(2.f)), _mm256_set1_ps(2.f));
    const reg a = _mm256_cvttps_epi32(_mm256_div_ps(num, den));
    return add32(a, srli32<31>(eq32(z, set1_32(255))));
  }
};
#endif

// Starts of the vectors of L columns that cover [0, n) for n >= L: every
// L-th column, and the last vector moved left to end at n.
template <int L, class F>
inline void for_each_vector(int n, F&& f) {
  // One call site, so that the body is inlined.
  for (int x = 0; x < n; x += L) f(std::min(x, n - L));
}

// ---------------------------------------------------------------- Wiener

// Both stages over blocks of at most 64 x 64 outputs; a last block narrower
// than a vector moves left to take a whole one.
constexpr int WIENER_SIMD_BLOCK = 64;

// Two taps of a filter as the 16-bit pair a pair product takes, the centre
// with its 128.
template <class V>
typename V::reg tap_pair(const int16_t* f, int k) {
  const int lo = f[k] + (k == 3 ? 128 : 0), hi = f[k + 1] + (k + 1 == 3 ? 128 : 0);
  return V::set1_32(int32_t(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16)));
}

template <class V, class T>
void wiener_v(const T* src, ptrdiff_t src_stride, T* dst, ptrdiff_t dst_stride, const int16_t* hf, const int16_t* vf,
              int w, int h, int bd) {
  using reg = typename V::reg;
  constexpr int L = V::n16, B = WIENER_SIMD_BLOCK;
  if (w < L) {
    if constexpr (sizeof(T) == 1)
      wiener_convolve_c(src, src_stride, dst, dst_stride, hf, vf, w, h);
    else
      wiener_convolve_hbd_c(src, src_stride, dst, dst_stride, hf, vf, w, h, bd);
    return;
  }
  alignas(32) int16_t im[(B + 7) * B];
  const reg hc[4] = {tap_pair<V>(hf, 0), tap_pair<V>(hf, 2), tap_pair<V>(hf, 4), tap_pair<V>(hf, 6)};
  const reg vc[4] = {tap_pair<V>(vf, 0), tap_pair<V>(vf, 2), tap_pair<V>(vf, 4), tap_pair<V>(vf, 6)};
  const reg h_round = V::set1_32((1 << (bd + 6)) + 16);
  const reg im_max = V::set1_16((1 << (bd + 3)) - 1);
  const reg v_offset = V::set1_32(256 - (1 << (bd + 8)));
  const reg px_max = V::set1_16((1 << bd) - 1);
  const reg zero = V::zero();
  for (int by = 0; by < h; by += B) {
    const int bh = std::min(B, h - by);
    for (int bx = 0; bx < w; bx += B) {
      int bw = std::min(B, w - bx);
      if (bw < L) {
        bx = w - L;
        bw = L;
      }
      // Horizontal: even outputs from the pairs starting at even taps,
      // odd outputs from the same pairs one sample on.
      for (int i = 0; i < bh + 7; ++i) {
        const T* s = src + (ptrdiff_t)(by + i - 3) * src_stride + bx - 3;
        int16_t* o = im + i * B;
        for_each_vector<L>(bw, [&](int x) {
          reg even = h_round, odd = h_round;
          for (int k = 0; k < 4; ++k) {
            even = V::add32(even, V::madd16(V::load_16(s + x + 2 * k), hc[k]));
            odd = V::add32(odd, V::madd16(V::load_16(s + x + 2 * k + 1), hc[k]));
          }
          even = V::template srai32<5>(even);
          odd = V::template srai32<5>(odd);
          const reg v = V::packs32(V::unpacklo32(even, odd), V::unpackhi32(even, odd));
          V::store(o + x, V::min16(V::max16(v, zero), im_max));
        });
      }
      for (int i = 0; i < bh; ++i) {
        T* d = dst + (ptrdiff_t)(by + i) * dst_stride + bx;
        for_each_vector<L>(bw, [&](int x) {
          reg lo = v_offset, hi = v_offset;
          for (int k = 0; k < 4; ++k) {
            const reg r0 = V::load(im + (i + 2 * k) * B + x), r1 = V::load(im + (i + 2 * k + 1) * B + x);
            lo = V::add32(lo, V::madd16(V::unpacklo16(r0, r1), vc[k]));
            hi = V::add32(hi, V::madd16(V::unpackhi16(r0, r1), vc[k]));
          }
          const reg v = V::packs32(V::template srai32<9>(lo), V::template srai32<9>(hi));
          if constexpr (sizeof(T) == 1)
            V::store_16(d + x, v);  // the byte pack clamps to 0..255
          else
            V::store_16(d + x, V::min16(V::max16(v, zero), px_max));
        });
      }
    }
  }
}

template <class V>
void wiener8_v(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride, const int16_t* hf,
               const int16_t* vf, int w, int h) {
  wiener_v<V>(src, src_stride, dst, dst_stride, hf, vf, w, h, 8);
}
template <class V>
void wiener16_v(const uint16_t* src, ptrdiff_t src_stride, uint16_t* dst, ptrdiff_t dst_stride, const int16_t* hf,
                const int16_t* vf, int w, int h, int bd) {
  wiener_v<V>(src, src_stride, dst, dst_stride, hf, vf, w, h, bd);
}

#if defined(__SSE4_1__)

// ---------------------------------------------------------------- box sums

// Like for_each_vector, for updates in place: the moved last vector is
// computed before the others change what it reads, and stored after them.
template <int L, class Compute, class Store>
inline void for_each_vector_in_place(int n, Compute&& compute, Store&& store) {
  const bool moved = n % L != 0;
  const auto tail = compute(moved ? n - L : 0);
  for (int x = 0; x + L <= n; x += L) store(x, compute(x));
  if (moved) store(n - L, tail);
}

// Column sums over the box's rows for the columns of a block and r on each
// side (for the first row in full, then from the row above: the row that
// enters the box added, the row that leaves it taken away), and the sums
// of 2r + 1 neighbouring columns; in column blocks so that the column sums
// fit on the stack.
template <class V, class T, int R>
void box_sums_r(const T* src, ptrdiff_t stride, int w, int h, int32_t* S, int32_t* Q, int sum_stride) {
  using reg = typename V::reg;
  struct sums {
    reg s, q;
  };
  constexpr int L = V::n32, B = 64;
  alignas(32) int32_t cs[B + 2 * R], cq[B + 2 * R];
  for (int bx = 0; bx < w; bx += B) {
    int bw = std::min(B, w - bx);
    if (bw < L) {
      bx = w - L;
      bw = L;
    }
    const int cols = bw + 2 * R;
    const T* top = src - R * stride + bx - R;
    for_each_vector<L>(cols, [&](int x) {
      reg sum = V::zero(), sq = V::zero();
      for (int dy = 0; dy <= 2 * R; ++dy) {
        const reg v = V::load_32(top + dy * stride + x);
        sum = V::add32(sum, v);
        sq = V::add32(sq, V::madd16(v, v));
      }
      V::store(cs + x, sum);
      V::store(cq + x, sq);
    });
    for (int i = 0; i < h; ++i) {
      if (i > 0) {
        const T* in = src + (ptrdiff_t)(i + R) * stride + bx - R;
        const T* out = src + (ptrdiff_t)(i - R - 1) * stride + bx - R;
        for_each_vector_in_place<L>(
            cols,
            [&](int x) {
              const reg a = V::load_32(in + x), b = V::load_32(out + x);
              return sums{V::add32(V::sub32(V::load(cs + x), b), a),
                          V::add32(V::sub32(V::load(cq + x), V::madd16(b, b)), V::madd16(a, a))};
            },
            [&](int x, const sums& v) {
              V::store(cs + x, v.s);
              V::store(cq + x, v.q);
            });
      }
      int32_t* so = S + (ptrdiff_t)i * sum_stride + bx;
      int32_t* qo = Q + (ptrdiff_t)i * sum_stride + bx;
      for_each_vector<L>(bw, [&](int x) {
        reg sum = V::load(cs + x), sq = V::load(cq + x);
        for (int dx = 1; dx <= 2 * R; ++dx) {
          sum = V::add32(sum, V::load(cs + x + dx));
          sq = V::add32(sq, V::load(cq + x + dx));
        }
        V::store(so + x, sum);
        V::store(qo + x, sq);
      });
    }
  }
}

template <class V, class T>
void box_sums_v(const T* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q, int sum_stride) {
  if (w < V::n32) {
    if constexpr (sizeof(T) == 1)
      sgr_box_sums_c(src, stride, w, h, r, S, Q, sum_stride);
    else
      sgr_box_sums_hbd_c(src, stride, w, h, r, S, Q, sum_stride);
    return;
  }
  if (r == 1)
    box_sums_r<V, T, 1>(src, stride, w, h, S, Q, sum_stride);
  else
    box_sums_r<V, T, 2>(src, stride, w, h, S, Q, sum_stride);
}

template <class V>
void box_sums8_v(const uint8_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q, int sum_stride) {
  box_sums_v<V>(src, stride, w, h, r, S, Q, sum_stride);
}
template <class V>
void box_sums16_v(const uint16_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q,
                  int sum_stride) {
  box_sums_v<V>(src, stride, w, h, r, S, Q, sum_stride);
}

// ---------------------------------------------------------------- coefficients

// n x for the box of radius R.
template <class V, int R>
typename V::reg times_n(typename V::reg x) {
  if constexpr (R == 1) return V::add32(V::template slli32<3>(x), x);
  return V::add32(V::add32(V::template slli32<4>(x), V::template slli32<3>(x)), x);
}

// Up to 10 bits (Narrow) (256 - A) one_over_n S + 2^11 stays below 2^31 and
// B is one product.
template <class V, int R, bool Narrow>
void coefficient_rows(const int32_t* S, const int32_t* Q, int w, int h, int sum_stride, int e, int bd, int32_t* A,
                      int32_t* B) {
  using reg = typename V::reg;
  constexpr int L = V::n32, n = (2 * R + 1) * (2 * R + 1);
  const uint32_t en = e_table[e - 1][n - 1];
  // The smallest p whose z is 255: p e_table + 2^19 >= 255 * 2^20.
  const int32_t p_top = int32_t(((255u << 20) - (1u << 19) + en - 1) / en);
  const int sq_shift = 2 * (bd - 8), s_shift = bd - 8;
  const reg ven = V::set1_32(int32_t(en)), vtop = V::set1_32(p_top);
  const reg q_round = V::set1_32(sq_shift ? 1 << (sq_shift - 1) : 0), s_round = V::set1_32(s_shift ? 1 << (s_shift - 1) : 0);
  const reg z_round = V::set1_32(1 << 19), inv_n = V::set1_32(one_over_n[n - 1]), a_full = V::set1_32(256);
  const reg low4 = V::set1_32(15), b_round = V::set1_32(1 << 11), zero = V::zero();
  for (int i = 0; i < h; ++i) {
    const int32_t* s = S + (ptrdiff_t)i * sum_stride;
    const int32_t* q = Q + (ptrdiff_t)i * sum_stride;
    int32_t* a = A + (ptrdiff_t)i * sum_stride;
    int32_t* b = B + (ptrdiff_t)i * sum_stride;
    int j = 0;
    for (; j + L <= w; j += L) {
      const reg vs = V::load(s + j), vq = V::load(q + j);
      reg qs = vq, ss = vs;
      if (bd > 8) {
        qs = V::sra32(V::add32(vq, q_round), sq_shift);
        ss = V::sra32(V::add32(vs, s_round), s_shift);
      }
      const reg p = V::min32(V::max32(V::sub32(times_n<V, R>(qs), V::mullo32(ss, ss)), zero), vtop);
      const reg z = V::template srli32<20>(V::add32(V::mullo32(p, ven), z_round));
      const reg va = V::a_of_z(z);
      const reg c = V::mullo32(V::sub32(a_full, va), inv_n);
      reg vb;
      if constexpr (Narrow) {
        vb = V::template srli32<12>(V::add32(V::mullo32(c, vs), b_round));
      } else {
        const reg hi = V::mullo32(V::template srli32<4>(vs), c);
        const reg lo = V::mullo32(V::bit_and(vs, low4), c);
        vb = V::template srli32<8>(V::add32(hi, V::template srli32<4>(V::add32(lo, b_round))));
      }
      V::store(a + j, va);
      V::store(b + j, vb);
    }
    for (; j < w; ++j) sgr_coefficient_at(s[j], q[j], n, en, bd, &a[j], &b[j]);
  }
}

template <class V>
void coefficients_v(const int32_t* S, const int32_t* Q, int w, int h, int sum_stride, int r, int e, int bd, int32_t* A,
                    int32_t* B) {
  if (r == 1) {
    if (bd <= 10)
      coefficient_rows<V, 1, true>(S, Q, w, h, sum_stride, e, bd, A, B);
    else
      coefficient_rows<V, 1, false>(S, Q, w, h, sum_stride, e, bd, A, B);
  } else if (bd <= 10) {
    coefficient_rows<V, 2, true>(S, Q, w, h, sum_stride, e, bd, A, B);
  } else {
    coefficient_rows<V, 2, false>(S, Q, w, h, sum_stride, e, bd, A, B);
  }
}

// ---------------------------------------------------------------- weighting

// A row of a vector of positions: the centre, the sum of its left and
// right neighbours, and of all three.
template <class V>
struct weigh_row {
  typename V::reg c, sides, all;
  explicit weigh_row(const int32_t* m) {
    c = V::load(m);
    sides = V::add32(V::load(m - 1), V::load(m + 1));
    all = V::add32(sides, c);
  }
  weigh_row() = default;
};

// The edge-row form (the row r with its inner neighbour row n): 1 (centre)
// + 2 (row neighbours) + 1 (the three inner neighbours).
template <class V>
typename V::reg weigh_edge(const weigh_row<V>& r, const weigh_row<V>& n) {
  return V::add32(V::add32(r.c, V::template slli32<1>(r.sides)), n.all);
}
// The interior form: 4 (centre and direct neighbours) + 3 (diagonals).
template <class V>
typename V::reg weigh_inner(const weigh_row<V>& u, const weigh_row<V>& r, const weigh_row<V>& d) {
  const auto diag = V::add32(u.sides, d.sides);
  const auto cross = V::add32(V::add32(r.all, u.c), d.c);
  return V::add32(V::template slli32<2>(cross), V::add32(diag, V::template slli32<1>(diag)));
}

// Columns 1..w - 2 a vector at a time, down the block: each row's loads
// serve the three outputs that read it. The side columns and corners are
// done one at a time.
template <class V, class T>
void weigh_v(const T* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab, int32_t* flt,
             int flt_stride) {
  using reg = typename V::reg;
  using row = weigh_row<V>;
  constexpr int L = V::n32;
  const int inner = w - 2;
  sgr_weigh_corners(src, stride, w, h, A, B, ab, flt, flt_stride);
  sgr_weigh_edge_col(src, stride, A, B, ab, flt, flt_stride, 0, 1, 1, h - 1);
  sgr_weigh_edge_col(src, stride, A, B, ab, flt, flt_stride, w - 1, -1, 1, h - 1);
  if (inner < L) {
    sgr_weigh_edge_row(src, stride, A, B, ab, flt, flt_stride, 0, 1, 1, w - 1);
    sgr_weigh_edge_row(src, stride, A, B, ab, flt, flt_stride, h - 1, -1, 1, w - 1);
    for (int i = 1; i < h - 1; ++i) sgr_weigh_inner(src, stride, A, B, ab, flt, flt_stride, i, 1, w - 1);
    return;
  }
  const reg round7 = V::set1_32(1 << 6), round9 = V::set1_32(1 << 8);
  auto out = [&](int i, int x, reg a, reg b, reg round, auto shift) {
    const reg v = V::add32(V::add32(V::madd16(a, V::load_32(src + (ptrdiff_t)i * stride + 1 + x)), b), round);
    V::store(flt + (ptrdiff_t)i * flt_stride + 1 + x, V::template srai32<decltype(shift)::value>(v));
  };
  using shift7 = std::integral_constant<int, 7>;
  using shift9 = std::integral_constant<int, 9>;
  for_each_vector<L>(inner, [&](int x) {
    const int32_t* am = A + 1 + x;
    const int32_t* bm = B + 1 + x;
    row au(am), ac(am + ab), bu(bm), bc(bm + ab);
    out(0, x, weigh_edge<V>(au, ac), weigh_edge<V>(bu, bc), round7, shift7{});
    for (int i = 1; i < h - 1; ++i) {
      const row ad(am + (ptrdiff_t)(i + 1) * ab), bd(bm + (ptrdiff_t)(i + 1) * ab);
      out(i, x, weigh_inner<V>(au, ac, ad), weigh_inner<V>(bu, bc, bd), round9, shift9{});
      au = ac;
      ac = ad;
      bu = bc;
      bc = bd;
    }
    out(h - 1, x, weigh_edge<V>(ac, au), weigh_edge<V>(bc, bu), round7, shift7{});
  });
}

template <class V>
void weigh8_v(const uint8_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab,
              int32_t* flt, int flt_stride) {
  weigh_v<V>(src, stride, w, h, A, B, ab, flt, flt_stride);
}
template <class V>
void weigh16_v(const uint16_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab,
               int32_t* flt, int flt_stride) {
  weigh_v<V>(src, stride, w, h, A, B, ab, flt, flt_stride);
}

// ---------------------------------------------------------------- projection

// Vectors of samples x (in 32-bit lanes) projected with the box outputs
// f1, f2 and the weights w0, w1, clamped to 0..px_max. v = w0 (f1 - u) +
// w1 (f2 - u) + 128 u with u = 16 x is w0 f1 + w1 f2 + q1 u with q1 = 128 -
// w0 - w1; up to 10 bits the box outputs (at most 16 times the largest
// sample) and the sample fit 16 bits, so v + 1024 is two pair products,
// (f1, f2) . (w0, w1) and (x, 1) . (16 q1, 1024). Deeper samples take the
// 32-bit products.
template <class V>
struct projector {
  using reg = typename V::reg;
  bool narrow;
  reg w0, w1, pair_w, pair_u, high_one, px_max;
  projector(int w0_, int w1_, int bd)
      : narrow(bd <= 10),
        w0(V::set1_32(w0_)),
        w1(V::set1_32(w1_)),
        pair_w(V::set1_32(int32_t(uint32_t(uint16_t(w0_)) | (uint32_t(uint16_t(w1_)) << 16)))),
        pair_u(V::set1_32(int32_t(uint32_t(uint16_t(16 * (128 - w0_ - w1_))) | (1024u << 16)))),
        high_one(V::set1_32(1 << 16)),
        px_max(V::set1_32((1 << bd) - 1)) {}
  template <bool Narrow>
  reg project(reg x, reg f1, reg f2) const {
    reg v;
    if constexpr (Narrow) {
      v = V::add32(V::madd16(V::bit_or(V::template slli32<16>(f2), f1), pair_w), V::madd16(V::bit_or(x, high_one), pair_u));
    } else {
      const reg u = V::template slli32<SGR_FLT_BITS>(x);
      v = V::add32(V::mullo32(w0, V::sub32(f1, u)), V::mullo32(w1, V::sub32(f2, u)));
      v = V::add32(V::add32(v, V::template slli32<SGR_PROJ_BITS>(u)), V::set1_32(1024));
    }
    return V::min32(V::max32(V::template srai32<11>(v), V::zero()), px_max);
  }
};

template <class V, bool Narrow, class T>
void project_rows(const T* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                  int flt_stride, const projector<V>& pr, T* dst, ptrdiff_t dst_stride) {
  for (int i = 0; i < h; ++i) {
    const T* s = src + (ptrdiff_t)i * src_stride;
    const int32_t* a = f1 + (ptrdiff_t)i * flt_stride;
    const int32_t* b = f2 + (ptrdiff_t)i * flt_stride;
    T* d = dst + (ptrdiff_t)i * dst_stride;
    for_each_vector<V::n32>(w, [&](int x) {
      V::store_32(d + x, pr.template project<Narrow>(V::load_32(s + x), V::load(a + x), V::load(b + x)));
    });
  }
}

template <class V, class T>
void project_v(const T* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2, int flt_stride,
               int w0, int w1, int bd, T* dst, ptrdiff_t dst_stride) {
  if (w < V::n32) {
    if constexpr (sizeof(T) == 1)
      sgr_project_c(src, src_stride, w, h, f1, f2, flt_stride, w0, w1, dst, dst_stride);
    else
      sgr_project_hbd_c(src, src_stride, w, h, f1, f2, flt_stride, w0, w1, bd, dst, dst_stride);
    return;
  }
  const projector<V> pr(w0, w1, bd);
  if (pr.narrow)
    project_rows<V, true>(src, src_stride, w, h, f1, f2, flt_stride, pr, dst, dst_stride);
  else
    project_rows<V, false>(src, src_stride, w, h, f1, f2, flt_stride, pr, dst, dst_stride);
}

template <class V>
void project8_v(const uint8_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                int flt_stride, int w0, int w1, uint8_t* dst, ptrdiff_t dst_stride) {
  project_v<V>(src, src_stride, w, h, f1, f2, flt_stride, w0, w1, 8, dst, dst_stride);
}
template <class V>
void project16_v(const uint16_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                 int flt_stride, int w0, int w1, int bd, uint16_t* dst, ptrdiff_t dst_stride) {
  project_v<V>(src, src_stride, w, h, f1, f2, flt_stride, w0, w1, bd, dst, dst_stride);
}

// Every self-guided slot in the lane type's forms.
template <class V>
void fill_sgr(restoration_dsp* k) {
  k->box_sums = box_sums8_v<V>;
  k->box_sums_hbd = box_sums16_v<V>;
  k->coefficients = coefficients_v<V>;
  k->weigh = weigh8_v<V>;
  k->weigh_hbd = weigh16_v<V>;
  k->sgr_project = project8_v<V>;
  k->sgr_project_hbd = project16_v<V>;
}

#endif  // __SSE4_1__

template <class V>
void fill_wiener(restoration_dsp* k) {
  k->wiener = wiener8_v<V>;
  k->wiener_hbd = wiener16_v<V>;
}

}  // namespace
}  // namespace zeb
