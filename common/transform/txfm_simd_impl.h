// Vector forms of the 2-D transforms of every size and type, written once
// over a lane type and compiled per instruction set: the txfm_square_* and
// txfm_rect_* files include this header, which defines the lane types the
// file's instruction set allows. Everything here has internal linkage, so
// each file keeps its own copies.
//
// Layout. Lanes hold 32-bit values, and both sides of a block are whole
// multiples of the lane count. The column pass runs with lanes across
// columns (one vector per row); its results are transposed in tiles so the
// row pass runs with lanes across rows (one vector per column), and
// transposed back. Every 1-D network therefore works on whole vectors and
// mirrors the portable network step by step; flips become a choice of
// which row or column a vector is loaded from or stored to.
//
// Rotations. The portable form rounds w0 * x0 + w1 * x1 formed in 64 bits,
// and hostile inverse input (clamped to 2^(bd + 8)) drives that sum past
// 32 bits. The vector form is exact without 64-bit lanes: each input splits
// as x = xh * 2^16 + xl with xl its signed low half, so
//   w0 x0 + w1 x1 = 2^16 (w0 xh0 + w1 xh1) + (w0 xl0 + w1 xl1),
// both brackets are 16-bit multiply-adds of at most 2^29 for |w| <= 2^13,
// and for b <= 16
//   R(w0 x0 + w1 x1, b) = ((w0 xh0 + w1 xh1) << (16 - b)) + R(w0 xl0 + w1 xl1, b).
// The sum wraps exactly like the portable form's cast to 32 bits; xh fits
// 16 bits for every |x| < 2^31 - 2^15, far above any stage value.
//
// Cosine precision: the kernels are instantiated for 12 and 13 bits, the
// precisions the configurations use; a pass whose precision is anything
// else, or varies by stage, sends the block to the portable form.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/transform/txfm_2d.h"
#include "common/transform/txfm_dsp.h"
#include "common/transform/txfm_kernels.h"
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

#define ZEB_UNROLL _Pragma("GCC unroll 32")

namespace zeb {
namespace {

// ---------------------------------------------------------------------------
// Lane types: 32-bit lanes, with the loads, stores and transposes of the
// block layouts.
#if defined(__SSE4_1__)
struct vec4 : simd128 {
  static reg first_lane_clear() { return _mm_setr_epi32(0, -1, -1, -1); }
  static reg load_residual(const int16_t* p) {
    return _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  // px[i] = clip(px[i] + v[i], 0, max): saturating to 16 bits first leaves
  // only the upper bound.
  static void add_clip(uint16_t* px, reg v, reg max) {
    const reg s = _mm_add_epi32(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px))), v);
    const reg m = _mm_packus_epi32(max, max);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(px), _mm_min_epu16(_mm_packus_epi32(s, s), m));
  }
  static void transpose(reg* r) {
    const reg t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const reg t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
  }
};

#endif

#if defined(__AVX2__)
struct vec8 : simd256 {
  static reg first_lane_clear() { return _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1); }
  static reg load_residual(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void add_clip(uint16_t* px, reg v, reg max) {
    const reg s = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px))), v);
    const __m128i m = _mm_packus_epi32(_mm256_castsi256_si128(max), _mm256_castsi256_si128(max));
    const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm_min_epu16(w, m));
  }
  static void transpose(reg* r) {
    const reg t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const reg t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const reg t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const reg t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const reg u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const reg u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const reg u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const reg u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }
};
#endif

// Low 16-bit halves from a, high halves from b.
template <class V>
[[gnu::always_inline]] inline typename V::reg pair16(typename V::reg a, typename V::reg b) {
  return V::template blend16<0xAA>(a, b);
}

// ---------------------------------------------------------------------------
// Packed weight pairs: w[b - 12][i][s] holds (w0, w1) = (+-c[i], +-c[64 - i])
// of cos_table[b] as two 16-bit halves; bit 0 of s negates w0, bit 1 w1.
// Every rotation of the networks pairs an angle with its complement.
enum sign_pair : int { PP = 0, MP = 1, PM = 2, MM = 3 };

struct weight_table {
  int32_t w[2][65][4];
  weight_table() : w() {
    for (int b = 0; b < 2; ++b) {
      const int32_t* c = cospi_of(12 + b);
      for (int i = 0; i <= 64; ++i) {
        const int32_t a = i < 64 ? c[i] : 0, d = 64 - i < 64 ? c[64 - i] : 0;
        for (int s = 0; s < 4; ++s) {
          const int32_t w0 = s & 1 ? -a : a, w1 = s & 2 ? -d : d;
          w[b][i][s] = (int32_t)((uint32_t)(uint16_t)w0 | ((uint32_t)(uint16_t)w1 << 16));
        }
      }
    }
  }
};
const weight_table kWeights;

// ---------------------------------------------------------------------------
// 1-D networks, the portable ones transcribed onto vectors.
template <class V, int BIT>
struct net {
  using reg = typename V::reg;
  static_assert(BIT >= 12 && BIT <= 13);

  [[gnu::always_inline]] static reg wt(int i, int s) { return V::set1_32(kWeights.w[BIT - 12][i][s]); }

  // o0 = R(w(i0, s0) . (x0, x1)), o1 = R(w(i1, s1) . (x0, x1)).
  [[gnu::always_inline]] static void rot(reg x0, reg x1, int i0, int s0, int i1, int s1, reg& o0, reg& o1) {
    const reg bias = V::set1_32(1 << 15);
    const reg half = V::set1_32(1 << (BIT - 1));
    const reg lo = pair16<V>(x0, V::template slli32<16>(x1));
    const reg hi = pair16<V>(V::template srai32<16>(V::add32(x0, bias)), V::add32(x1, bias));
    const reg w0 = wt(i0, s0), w1 = wt(i1, s1);
    o0 = V::add32(V::template slli32<16 - BIT>(V::madd16(hi, w0)),
                V::template srai32<BIT>(V::add32(V::madd16(lo, w0), half)));
    o1 = V::add32(V::template slli32<16 - BIT>(V::madd16(hi, w1)),
                V::template srai32<BIT>(V::add32(V::madd16(lo, w1), half)));
  }

  // --- DCT ---------------------------------------------------------------
  template <int M, int B>
  [[gnu::always_inline]] static void odd_butterflies(reg* v) {
    ZEB_UNROLL
    for (int g = 0; g < M; g += B) {
      const bool upper = (g / B) & 1;
      ZEB_UNROLL
      for (int i = 0; i < B / 2; ++i) {
        const int p = g + i, q = g + B - 1 - i;
        const reg a = v[p], b = v[q];
        if (!upper) {
          v[p] = V::add32(a, b);
          v[q] = V::sub32(a, b);
        } else {
          v[p] = V::sub32(b, a);
          v[q] = V::add32(b, a);
        }
      }
    }
  }

  template <int M, int B>
  [[gnu::always_inline]] static void odd_rotations(reg* v) {
    ZEB_UNROLL
    for (int b = 0; b < M / 2 / B; ++b) {
      const int g = b * B;
      const int ang = (4 * b + 1) * 32 * B / M;
      ZEB_UNROLL
      for (int p = g + B / 4; p < g + B / 2; ++p) rot(v[p], v[M - 1 - p], ang, MP, 64 - ang, PP, v[p], v[M - 1 - p]);
      ZEB_UNROLL
      for (int p = g + B / 2; p < g + 3 * B / 4; ++p)
        rot(v[p], v[M - 1 - p], 64 - ang, MM, ang, MP, v[p], v[M - 1 - p]);
    }
  }

  template <int M>
  [[gnu::always_inline]] static void odd_middle_c32(reg* v) {
    ZEB_UNROLL
    for (int p = M / 4; p < M / 2; ++p) rot(v[p], v[M - 1 - p], 32, MP, 32, PP, v[p], v[M - 1 - p]);
  }

  template <int M, int B>
  [[gnu::always_inline]] static void odd_levels_forward(reg* v) {
    odd_butterflies<M, B>(v);
    if constexpr (B > 2) {
      odd_rotations<M, B>(v);
      odd_levels_forward<M, B / 2>(v);
    }
  }

  template <int M, int B>
  [[gnu::always_inline]] static void odd_levels_inverse(reg* v) {
    if constexpr (B > 2) {
      odd_levels_inverse<M, B / 2>(v);
      odd_rotations<M, B>(v);
    }
    odd_butterflies<M, B>(v);
  }

  static constexpr int bit_reverse(int v, int bits) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r = (r << 1) | ((v >> i) & 1);
    return r;
  }
  static constexpr int log2_of(int n) { return n <= 1 ? 0 : 1 + log2_of(n / 2); }
  // Output pair of the final odd rotation j: k and N - k.
  static constexpr int odd_k(int j, int m) { return 2 * bit_reverse(j, log2_of(m)) + 1; }

  template <int M>
  [[gnu::always_inline]] static void fdct_odd(reg* v, reg* y) {
    constexpr int N = 2 * M;
    odd_middle_c32<M>(v);
    odd_levels_forward<M, M / 2>(v);
    ZEB_UNROLL
    for (int j = 0; j < M / 2; ++j) {
      const int k = odd_k(j, M), ang = 32 * k / M;
      rot(v[j], v[M - 1 - j], 64 - ang, PP, ang, MP, y[k], y[N - k]);
    }
  }

  template <int N>
  [[gnu::always_inline]] static void fdct_core(const reg* x, reg* y) {
    if constexpr (N == 4) {
      const reg s0 = V::add32(x[0], x[3]), s1 = V::add32(x[1], x[2]);
      const reg s2 = V::sub32(x[1], x[2]), s3 = V::sub32(x[0], x[3]);
      rot(s0, s1, 32, PP, 32, PM, y[0], y[2]);
      rot(s2, s3, 48, PP, 16, MP, y[1], y[3]);
    } else {
      constexpr int M = N / 2;
      reg e[M], v[M], ye[M];
      ZEB_UNROLL
      for (int i = 0; i < M; ++i) {
        e[i] = V::add32(x[i], x[N - 1 - i]);
        v[i] = V::sub32(x[M - 1 - i], x[M + i]);
      }
      fdct_core<M>(e, ye);
      ZEB_UNROLL
      for (int k = 0; k < M; ++k) y[2 * k] = ye[k];
      fdct_odd<M>(v, y);
    }
  }

  template <int M>
  [[gnu::always_inline]] static void idct_odd(const reg* y, reg* v) {
    constexpr int N = 2 * M;
    ZEB_UNROLL
    for (int j = 0; j < M / 2; ++j) {
      const int k = odd_k(j, M), ang = 32 * k / M;
      rot(y[k], y[N - k], 64 - ang, PM, ang, PP, v[j], v[M - 1 - j]);
    }
    odd_levels_inverse<M, M / 2>(v);
    odd_middle_c32<M>(v);
  }

  template <int N>
  [[gnu::always_inline]] static void idct_core(const reg* y, reg* x) {
    if constexpr (N == 4) {
      reg a, d, e, g;
      rot(y[0], y[2], 32, PP, 32, PM, a, d);
      rot(y[1], y[3], 48, PM, 16, PP, e, g);
      x[0] = V::add32(a, g);
      x[1] = V::add32(d, e);
      x[2] = V::sub32(d, e);
      x[3] = V::sub32(a, g);
    } else {
      constexpr int M = N / 2;
      reg ye[M], xe[M], v[M];
      ZEB_UNROLL
      for (int k = 0; k < M; ++k) ye[k] = y[2 * k];
      idct_odd<M>(y, v);
      idct_core<M>(ye, xe);
      ZEB_UNROLL
      for (int i = 0; i < M; ++i) {
        x[i] = V::add32(xe[i], v[M - 1 - i]);
        x[N - 1 - i] = V::sub32(xe[i], v[M - 1 - i]);
      }
    }
  }

  // --- ADST --------------------------------------------------------------
  [[gnu::always_inline]] static void rotate_pair_a(reg* u, int p, int ang) {
    rot(u[p], u[p + 1], ang, PP, 64 - ang, PM, u[p], u[p + 1]);
  }
  [[gnu::always_inline]] static void rotate_pair_b(reg* u, int p, int ang) {
    rot(u[p], u[p + 1], 64 - ang, MP, ang, PP, u[p], u[p + 1]);
  }

  template <int N>
  [[gnu::always_inline]] static void adst_first_rotations(reg* u) {
    ZEB_UNROLL
    for (int k = 0; k < N / 2; ++k) rotate_pair_a(u, 2 * k, (4 * k + 1) * 32 / N);
  }

  template <int N, int G>
  [[gnu::always_inline]] static void adst_butterflies(reg* u) {
    ZEB_UNROLL
    for (int g = 0; g < N; g += G) {
      ZEB_UNROLL
      for (int i = 0; i < G / 2; ++i) {
        const reg a = u[g + i], b = u[g + i + G / 2];
        u[g + i] = V::add32(a, b);
        u[g + i + G / 2] = V::sub32(a, b);
      }
    }
  }

  template <int N, int G>
  [[gnu::always_inline]] static void adst_half_rotations(reg* u) {
    ZEB_UNROLL
    for (int g = 0; g < N; g += G) {
      const int h = g + G / 2;
      if constexpr (G == 4) {
        rotate_pair_a(u, h, 32);
      } else {
        constexpr int pairs = G / 8;
        ZEB_UNROLL
        for (int j = 0; j < pairs; ++j) rotate_pair_a(u, h + 2 * j, (4 * j + 1) * 128 / G);
        ZEB_UNROLL
        for (int j = 0; j < pairs; ++j) rotate_pair_b(u, h + 2 * (pairs + j), (4 * j + 1) * 128 / G);
      }
    }
  }

  template <int N, int G>
  [[gnu::always_inline]] static void adst_groups_forward(reg* u) {
    adst_butterflies<N, G>(u);
    adst_half_rotations<N, G>(u);
    if constexpr (G > 4) adst_groups_forward<N, G / 2>(u);
  }

  template <int N, int G>
  [[gnu::always_inline]] static void adst_groups_inverse(reg* u) {
    if constexpr (G > 4) adst_groups_inverse<N, G / 2>(u);
    adst_half_rotations<N, G>(u);
    adst_butterflies<N, G>(u);
  }

  // Output k is element bitrev(gray(k)), odd outputs negated.
  static constexpr int adst_index(int k, int n) { return bit_reverse(k ^ (k >> 1), log2_of(n)); }

  template <int N>
  [[gnu::always_inline]] static void fadst(const reg* x, reg* y) {
    reg u[N];
    ZEB_UNROLL
    for (int k = 0; k < N / 2; ++k) {
      u[2 * k] = x[N - 1 - 2 * k];
      u[2 * k + 1] = x[2 * k];
    }
    adst_first_rotations<N>(u);
    adst_groups_forward<N, N>(u);
    const reg zero = V::zero();
    ZEB_UNROLL
    for (int k = 0; k < N; ++k) {
      const reg v = u[adst_index(k, N)];
      y[k] = (k & 1) ? V::sub32(zero, v) : v;
    }
  }

  template <int N>
  [[gnu::always_inline]] static void iadst(const reg* y, reg* x) {
    reg u[N];
    const reg zero = V::zero();
    ZEB_UNROLL
    for (int k = 0; k < N; ++k) u[adst_index(k, N)] = (k & 1) ? V::sub32(zero, y[k]) : y[k];
    adst_groups_inverse<N, N>(u);
    adst_first_rotations<N>(u);
    ZEB_UNROLL
    for (int k = 0; k < N / 2; ++k) {
      x[N - 1 - 2 * k] = u[2 * k];
      x[2 * k] = u[2 * k + 1];
    }
  }
};

// mul_root2 on every lane, exact for the same inputs as the rotations:
// x = xh * 2^16 + xl gives R(23170 x, 14) = 4 (23170 xh) + R(23170 xl, 14).
template <class V>
[[gnu::always_inline]] inline typename V::reg mul_root2_v(typename V::reg x) {
  const typename V::reg w = V::set1_32(23170);  // (23170, 0) as 16-bit halves
  const typename V::reg lo = pair16<V>(x, V::zero());
  const typename V::reg hi = pair16<V>(V::template srai32<16>(V::add32(x, V::set1_32(1 << 15))), V::zero());
  return V::add32(V::template slli32<2>(V::madd16(hi, w)),
                V::template srai32<14>(V::add32(V::madd16(lo, w), V::set1_32(1 << 13))));
}

// The identity kernels, both directions.
template <class V, int N>
[[gnu::always_inline]] inline void identity_v(const typename V::reg* in, typename V::reg* out) {
  ZEB_UNROLL
  for (int i = 0; i < N; ++i) {
    if constexpr (N == 4) out[i] = mul_root2_v<V>(in[i]);
    if constexpr (N == 8) out[i] = V::template slli32<1>(in[i]);
    if constexpr (N == 16) out[i] = mul_root2_v<V>(V::template slli32<1>(in[i]));
    if constexpr (N == 32) out[i] = V::template slli32<2>(in[i]);
  }
}

// One 1-D pass over a group of vectors (family 0 DCT, 1 ADST, 2 identity);
// in and out do not overlap.
template <class V, int N, bool FWD, int FAM, int BIT>
[[gnu::always_inline]] inline void kernel_1d(const typename V::reg* in, typename V::reg* out) {
  if constexpr (FWD && FAM == 0) net<V, BIT>::template fdct_core<N>(in, out);
  if constexpr (FWD && FAM == 1) net<V, BIT>::template fadst<N>(in, out);
  if constexpr (!FWD && FAM == 0) net<V, BIT>::template idct_core<N>(in, out);
  if constexpr (!FWD && FAM == 1) net<V, BIT>::template iadst<N>(in, out);
  if constexpr (FAM == 2) identity_v<V, N>(in, out);
}

template <class V>
using vec_kernel = void (*)(const typename V::reg* in, typename V::reg* out);

template <class V, int N, bool FWD, int FAM, int BIT>
void kernel_out_of_line(const typename V::reg* in, typename V::reg* out) {
  kernel_1d<V, N, FWD, FAM, BIT>(in, out);
}


// ---------------------------------------------------------------------------
// Per type and size (W wide, H high): the two passes' kernels, the shifts
// and the flips, read from the portable configuration, and the 2-D routine
// that runs them. A configuration the forms do not cover has no routine and
// takes the portable form.
template <class V>
struct txfm_plan;
template <class V>
using forward_body_fn = void (*)(const int16_t* residual, int32_t* coeff, int stride, const txfm_plan<V>& p);
template <class V>
using inverse_body_fn = void (*)(const int32_t* coeff, uint16_t* dst, int stride, int bd, const txfm_plan<V>& p);

template <class V>
struct txfm_plan {
  forward_body_fn<V> forward = nullptr;
  inverse_body_fn<V> inverse = nullptr;
  vec_kernel<V> col = nullptr, row = nullptr;
  int8_t col_family = 0, row_family = 0, col_bits = 0, row_bits = 0;
  int8_t shift[3] = {0, 0, 0};
  bool flip_v = false, flip_h = false;
};

// round_shift_all(-s) on one vector: s > 0 shifts left, s < 0 rounds right.
template <class V>
[[gnu::always_inline]] inline typename V::reg apply_shift(typename V::reg v, int s) {
  if (s > 0) return V::sll32(v, s);
  if (s < 0) return V::sra32(V::add32(v, V::set1_32(1 << (-s - 1))), -s);
  return v;
}

// round_shift_all(-s) on one value.
inline int32_t shift_value(int32_t v, int s) {
  if (s > 0) return (int32_t)((uint32_t)v << s);
  if (s < 0) return (v + (1 << (-s - 1))) >> -s;
  return v;
}

// The factor of non-square blocks: root2 for 2:1, exactly 2 for 4:1.
template <int W, int H>
constexpr bool four_to_one = W == 4 * H || H == 4 * W;

template <class V, int W, int H>
[[gnu::always_inline]] inline typename V::reg scale_rect(typename V::reg v) {
  if constexpr (four_to_one<W, H>) return V::template slli32<1>(v);
  else return mul_root2_v<V>(v);
}

template <int W, int H>
inline int32_t scale_rect_value(int32_t v) {
  if constexpr (four_to_one<W, H>) return (int32_t)((uint32_t)v << 1);
  else return mul_root2(v);
}

// R(c32 * v, bits) as the networks' rotations form it.
inline int32_t mul_c32(int32_t v, int bits) {
  return (int32_t)(((int64_t)cospi_of(bits)[32] * v + ((int64_t)1 << (bits - 1))) >> bits);
}

// True when every coefficient but the DC is zero.
template <class V, int COUNT>
bool dc_only(const int32_t* coeff) {
  typename V::reg any = V::bit_and(V::load(coeff), V::first_lane_clear());
  for (int i = V::n32; i < COUNT; i += V::n32) any = V::bit_or(any, V::load(coeff + i));
  return V::all_zero(any);
}

// How a 2-D routine reaches its kernels and flips: through the plan (large
// sizes, where a call per group of lines costs little), or fixed at
// compile time and inlined.
template <class V>
struct kernels_by_pointer {
  using reg = typename V::reg;
  static void col(const txfm_plan<V>& p, const reg* in, reg* out) { p.col(in, out); }
  static void row(const txfm_plan<V>& p, const reg* in, reg* out) { p.row(in, out); }
  static bool flip_v(const txfm_plan<V>& p) { return p.flip_v; }
  static bool flip_h(const txfm_plan<V>& p) { return p.flip_h; }
};
template <class V, int W, int H, bool FWD, int CF, int RF, bool FV, bool FH, int BIT>
struct kernels_inlined {
  using reg = typename V::reg;
  [[gnu::always_inline]] static void col(const txfm_plan<V>&, const reg* in, reg* out) {
    kernel_1d<V, H, FWD, CF, BIT>(in, out);
  }
  [[gnu::always_inline]] static void row(const txfm_plan<V>&, const reg* in, reg* out) {
    kernel_1d<V, W, FWD, RF, BIT>(in, out);
  }
  static constexpr bool flip_v(const txfm_plan<V>&) { return FV; }
  static constexpr bool flip_h(const txfm_plan<V>&) { return FH; }
};

template <class V, int W, int H, class K>
void forward_body(const int16_t* residual, int32_t* coeff, int stride, const txfm_plan<V>& p) {
  using reg = typename V::reg;
  constexpr int L = V::n32;
  constexpr int MAXN = W > H ? W : H;
  alignas(32) int32_t t[W * H];  // column results, one line of H per column
  reg x[MAXN], y[MAXN];
  const bool flip_v = K::flip_v(p), flip_h = K::flip_h(p);
  ZEB_UNROLL
  for (int g = 0; g < W; g += L) {
    ZEB_UNROLL
    for (int r = 0; r < H; ++r) {
      x[r] = apply_shift<V>(V::load_residual(residual + (flip_v ? H - 1 - r : r) * stride + g), p.shift[0]);
      if constexpr (W > H) x[r] = scale_rect<V, W, H>(x[r]);
    }
    K::col(p, x, y);
    ZEB_UNROLL
    for (int r = 0; r < H; ++r) y[r] = apply_shift<V>(y[r], p.shift[1]);
    ZEB_UNROLL
    for (int r0 = 0; r0 < H; r0 += L) {
      V::transpose(y + r0);
      ZEB_UNROLL
      for (int j = 0; j < L; ++j) {
        const int c = g + j;
        V::store(t + (flip_h ? W - 1 - c : c) * H + r0, y[r0 + j]);
      }
    }
  }
  ZEB_UNROLL
  for (int g = 0; g < H; g += L) {
    ZEB_UNROLL
    for (int k = 0; k < W; ++k) {
      x[k] = V::load(t + k * H + g);
      if constexpr (H > W) x[k] = scale_rect<V, W, H>(x[k]);
    }
    K::row(p, x, y);
    ZEB_UNROLL
    for (int k0 = 0; k0 < W; k0 += L) {
      ZEB_UNROLL
      for (int j = 0; j < L; ++j) y[k0 + j] = apply_shift<V>(y[k0 + j], p.shift[2]);
      V::transpose(y + k0);
      ZEB_UNROLL
      for (int j = 0; j < L; ++j) V::store(coeff + (g + j) * W + k0, y[k0 + j]);
    }
  }
}

template <class V, int W, int H, class K>
void inverse_body(const int32_t* coeff, uint16_t* dst, int stride, int bd, const txfm_plan<V>& p) {
  using reg = typename V::reg;
  constexpr int L = V::n32;
  constexpr int MAXN = W > H ? W : H;
  const int32_t limit = inverse_input_limit(bd);
  const reg max = V::set1_32((1 << bd) - 1);
  // A DCT block with only its DC: the row pass turns row 0 into one value
  // and the column pass every column into another, since each other
  // rotation sees zeros. The same roundings give the same constant.
  if (p.col_family == 0 && p.row_family == 0 && dc_only<V, W * H>(coeff)) {
    int32_t v = shift_value(mul_c32(std::clamp(coeff[0], -limit, limit), p.row_bits), p.shift[0]);
    if constexpr (W != H) v = scale_rect_value<W, H>(v);
    v = shift_value(mul_c32(v, p.col_bits), p.shift[1]);
    const reg add = V::set1_32(v);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; c += L) V::add_clip(dst + r * stride + c, add, max);
    return;
  }
  const reg hi = V::set1_32(limit), lo = V::set1_32(-limit);
  const bool flip_v = K::flip_v(p), flip_h = K::flip_h(p);
  alignas(32) int32_t t[W * H];  // row results, row-major, in the column order the column pass reads
  reg x[MAXN], y[MAXN];
  ZEB_UNROLL
  for (int g = 0; g < H; g += L) {
    reg any = V::zero();
    ZEB_UNROLL
    for (int k0 = 0; k0 < W; k0 += L) {
      ZEB_UNROLL
      for (int j = 0; j < L; ++j) x[k0 + j] = V::load(coeff + (g + j) * W + k0);
      V::transpose(x + k0);
    }
    ZEB_UNROLL
    for (int k = 0; k < W; ++k) {
      any = V::bit_or(any, x[k]);
      x[k] = V::min32(V::max32(x[k], lo), hi);
    }
    if (V::all_zero(any)) {  // every kernel maps zeros to zeros
      for (int j = 0; j < L; ++j)
        for (int c0 = 0; c0 < W; c0 += L) V::store(t + (g + j) * W + c0, V::zero());
      continue;
    }
    K::row(p, x, y);
    ZEB_UNROLL
    for (int c0 = 0; c0 < W; c0 += L) {
      reg z[L];
      ZEB_UNROLL
      for (int j = 0; j < L; ++j) {
        z[j] = apply_shift<V>(y[flip_h ? W - 1 - (c0 + j) : c0 + j], p.shift[0]);
        if constexpr (W != H) z[j] = scale_rect<V, W, H>(z[j]);
      }
      V::transpose(z);
      ZEB_UNROLL
      for (int j = 0; j < L; ++j) V::store(t + (g + j) * W + c0, z[j]);
    }
  }
  ZEB_UNROLL
  for (int g = 0; g < W; g += L) {
    ZEB_UNROLL
    for (int r = 0; r < H; ++r) x[r] = V::load(t + r * W + g);
    K::col(p, x, y);
    ZEB_UNROLL
    for (int r = 0; r < H; ++r)
      V::add_clip(dst + (flip_v ? H - 1 - r : r) * stride + g, apply_shift<V>(y[r], p.shift[1]), max);
  }
}

// The routines with inlined kernels and flips, one per type, at the 13-bit
// precision the small sizes use (another precision takes the routine with
// kernel pointers). Families (0 DCT, 1 ADST, 2 identity) and flips of each
// type:
constexpr int8_t kind_col_family[TKIND_COUNT] = {0, 1, 0, 1, 1, 0, 1, 1, 1, 2, 0, 2, 1, 2, 1, 2};
constexpr int8_t kind_row_family[TKIND_COUNT] = {0, 0, 1, 1, 0, 1, 1, 1, 1, 2, 2, 0, 2, 1, 2, 1};
constexpr bool kind_flip_v[TKIND_COUNT] = {false, false, false, false, true,  false, true,  false,
                                           true,  false, false, false, false, false, true,  false};
constexpr bool kind_flip_h[TKIND_COUNT] = {false, false, false, false, false, true,  true,  true,
                                           false, false, false, false, false, false, false, true};
constexpr int INLINE_BITS = 13;

template <class V, int W, int H>
struct inlined_bodies {
  template <bool FWD, int K>
  using ks = kernels_inlined<V, W, H, FWD, kind_col_family[K], kind_row_family[K], kind_flip_v[K], kind_flip_h[K],
                             INLINE_BITS>;
  forward_body_fn<V> forward[TKIND_COUNT];
  inverse_body_fn<V> inverse[TKIND_COUNT];
  template <int... K>
  constexpr inlined_bodies(std::integer_sequence<int, K...>)
      : forward{forward_body<V, W, H, ks<true, K>>...}, inverse{inverse_body<V, W, H, ks<false, K>>...} {}
};

template <class V, int W, int H>
constexpr inlined_bodies<V, W, H> kInlined{std::make_integer_sequence<int, TKIND_COUNT>{}};

// Family (0 DCT, 1 ADST, 2 identity) of a kernel the forms cover, else -1.
template <int N>
int family_of(const kernel_setup& k) {
  if (k.points != N || k.stages == 0) return -1;
  if (k.id >= kid_idt4 && k.id <= kid_idt32) return 2;
  for (int s = 1; s < k.stages; ++s)
    if (k.cos_bits[s] != k.cos_bits[0]) return -1;
  if (k.cos_bits[0] != 12 && k.cos_bits[0] != 13) return -1;
  if (k.id >= kid_dct4 && k.id <= kid_dct32) return 0;
  if (k.id >= kid_adst4 && k.id <= kid_adst32) return 1;
  return -1;
}

template <class V, int N, bool FWD>
vec_kernel<V> kernel_pointer(int family, int bits) {
  if (family == 2) return kernel_out_of_line<V, N, FWD, 2, INLINE_BITS>;
  if (family == 0) return bits == 12 ? kernel_out_of_line<V, N, FWD, 0, 12> : kernel_out_of_line<V, N, FWD, 0, 13>;
  return bits == 12 ? kernel_out_of_line<V, N, FWD, 1, 12> : kernel_out_of_line<V, N, FWD, 1, 13>;
}

constexpr transform_size size_of(int w, int h) {
  constexpr transform_size sizes[4][4] = {{tsize_4x4, tsize_4x8, tsize_4x16, tsize_invalid},
                                          {tsize_8x4, tsize_8x8, tsize_8x16, tsize_8x32},
                                          {tsize_16x4, tsize_16x8, tsize_16x16, tsize_16x32},
                                          {tsize_invalid, tsize_32x8, tsize_32x16, tsize_32x32}};
  const int lw = w == 4 ? 0 : w == 8 ? 1 : w == 16 ? 2 : 3, lh = h == 4 ? 0 : h == 8 ? 1 : h == 16 ? 2 : 3;
  return sizes[lw][lh];
}

// Sizes whose longer side is at most this inline their kernels into the
// 2-D routines.
constexpr int INLINE_MAX_POINTS = 8;

template <class V, int W, int H>
struct txfm_plans {
  static_assert(W % V::n32 == 0 && H % V::n32 == 0, "blocks hold whole tiles of lanes");
  static_assert(size_of(W, H) != tsize_invalid);
  txfm_plan<V> fwd[TKIND_COUNT], inv[TKIND_COUNT];
  txfm_plans() {
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      fill<true>(fwd[k], forward_setup_of(kind, size_of(W, H)), k);
      fill<false>(inv[k], inverse_setup_of(kind, size_of(W, H)), k);
    }
  }
  template <bool FWD>
  static void fill(txfm_plan<V>& p, const transform_setup& s, int kind) {
    const int cf = family_of<H>(*s.col), rf = family_of<W>(*s.row);
    if (cf < 0 || rf < 0) return;
    p.col_family = static_cast<int8_t>(cf);
    p.row_family = static_cast<int8_t>(rf);
    p.col_bits = cf == 2 ? INLINE_BITS : s.col->cos_bits[0];
    p.row_bits = rf == 2 ? INLINE_BITS : s.row->cos_bits[0];
    // The longer side's pass carries the shifts of the whole block.
    const kernel_setup& longer = W > H ? *s.row : *s.col;
    for (int i = 0; i < 3; ++i) p.shift[i] = longer.shift[i];
    p.flip_v = s.mirror_vertical;
    p.flip_h = s.mirror_horizontal;
    p.col = kernel_pointer<V, H, FWD>(cf, p.col_bits);
    p.row = kernel_pointer<V, W, FWD>(rf, p.row_bits);
    if constexpr (FWD) p.forward = forward_body<V, W, H, kernels_by_pointer<V>>;
    else p.inverse = inverse_body<V, W, H, kernels_by_pointer<V>>;
    const bool as_listed = cf == kind_col_family[kind] && rf == kind_row_family[kind] &&
                           p.flip_v == kind_flip_v[kind] && p.flip_h == kind_flip_h[kind] &&
                           p.col_bits == INLINE_BITS && p.row_bits == INLINE_BITS;
    if constexpr (W <= INLINE_MAX_POINTS && H <= INLINE_MAX_POINTS) {
      if (as_listed) {
        if constexpr (FWD) p.forward = kInlined<V, W, H>.forward[kind];
        else p.inverse = kInlined<V, W, H>.inverse[kind];
      }
    }
  }
};

template <class V, int W, int H>
const txfm_plans<V, W, H> kPlans;

// ---------------------------------------------------------------------------
template <class V, int W, int H>
void forward_v(const int16_t* residual, int32_t* coeff, int stride, transform_kind kind, int bd) {
  const txfm_plan<V>* p = kind < TKIND_COUNT ? &kPlans<V, W, H>.fwd[kind] : nullptr;
  if (!p || !p->forward) {
    forward_txfm_c(size_of(W, H), residual, coeff, stride, kind, bd);
    return;
  }
  p->forward(residual, coeff, stride, *p);
}

template <class V, int W, int H>
void inverse_v(const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind, int bd) {
  const txfm_plan<V>* p = kind < TKIND_COUNT ? &kPlans<V, W, H>.inv[kind] : nullptr;
  if (!p || !p->inverse || bd < 8 || bd > 12) {
    inverse_txfm_c(size_of(W, H), coeff, dst, stride, kind, bd);
    return;
  }
  p->inverse(coeff, dst, stride, bd, *p);
}

// ---------------------------------------------------------------------------
// Filling a table: Wide lanes where both sides of a block hold whole vectors
// of them, Narrow lanes elsewhere.
template <class Wide, class Narrow, int W, int H>
void put(txfm_kernels* k) {
  using V = std::conditional_t<W % Wide::n32 == 0 && H % Wide::n32 == 0, Wide, Narrow>;
  k->forward[size_of(W, H)] = forward_v<V, W, H>;
  k->inverse[size_of(W, H)] = inverse_v<V, W, H>;
}

// Sizes as width, height pairs.
template <class Wide, class Narrow, int W, int H, int... Rest>
void put_sizes(txfm_kernels* k) {
  put<Wide, Narrow, W, H>(k);
  if constexpr (sizeof...(Rest) > 0) put_sizes<Wide, Narrow, Rest...>(k);
}

template <class Wide, class Narrow>
void fill_squares(txfm_kernels* k) {
  put_sizes<Wide, Narrow, 4, 4, 8, 8, 16, 16, 32, 32>(k);
}

template <class Wide, class Narrow>
void fill_rectangles(txfm_kernels* k) {
  put_sizes<Wide, Narrow, 4, 8, 8, 4, 8, 16, 16, 8, 16, 32, 32, 16, 4, 16, 16, 4, 8, 32, 32, 8>(k);
}

}  // namespace
}  // namespace zeb

#undef ZEB_UNROLL
