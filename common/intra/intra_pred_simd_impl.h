// Vector forms of the non-directional predictors (the DC family, V, H, the
// smooth family and Paeth), written once over a lane type: 8-bit or 16-bit
// samples in 16- or 32-byte vectors. intra_pred_ssse3.cc and
// intra_pred_avx2.cc include this header, which defines the lane types the
// file's instruction set allows. Everything here has internal linkage.
//
// A lane type holds `lanes` samples a vector; a block W samples wide takes
// W / lanes vectors a row, or half or a quarter of one. The smooth
// predictors and Paeth work on `cols` samples (half a vector of bytes, a
// whole vector of 16-bit samples) widened to 16-bit lanes at a time, or on
// half of that for blocks 4 wide. With 32-byte vectors unpack and pack both
// work inside 128-bit halves, so their lane orders cancel and the columns
// come out in order.
//
// High depths go up to 12 bits: every sample and every difference Paeth
// takes fits a signed 16-bit lane, and smooth sums (at most 512 x 4095 +
// 256) fit the 32-bit lanes of a multiply-add.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/intra/intra_pred.h"
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

// Lane types by sample size: the broadcast of a sample, the sums of DC and
// the loads and stores of samples widened to 16 bits.
#if defined(__SSSE3__)
struct bytes16 : simd128 {
  using sample = uint8_t;
  static constexpr int lanes = 16, cols = 8;
  static reg set1(int v) { return set1_8(v); }
  // Byte sums in 64-bit lanes, and the sum of those lanes.
  static reg sad(reg v) { return sad_u8(v, zero()); }
  static int total64(reg s) { return to_i32(s) + to_i32(srli_bytes<8>(s)); }
  // `cols` samples (or weights) zero-extended to 16 bits, or cols / 2 of them.
  static reg widen(const uint8_t* p) { return unpacklo8(load_lo64(p), zero()); }
  static reg widen_half(const uint8_t* p) { return unpacklo8(load_lo32(p), zero()); }
  static reg weights(const uint8_t* w) { return widen(w); }
  static reg weights_half(const uint8_t* w) { return widen_half(w); }
  // `cols` (or cols / 2) 16-bit values saturated to bytes.
  static void store_cols(uint8_t* p, reg v) { store_lo64(p, packus16(v, v)); }
  static void store_cols_half(uint8_t* p, reg v) { store_lo32(p, packus16(v, v)); }
};

struct words16 : simd128 {
  using sample = uint16_t;
  static constexpr int lanes = 8, cols = 8;
  static reg set1(int v) { return set1_16(v); }
  static reg widen(const uint16_t* p) { return load(p); }
  static reg widen_half(const uint16_t* p) { return load_lo64(p); }
  static reg weights(const uint8_t* w) { return bytes16::widen(w); }
  static reg weights_half(const uint8_t* w) { return bytes16::widen_half(w); }
  static void store_cols(uint16_t* p, reg v) { store(p, v); }
  static void store_cols_half(uint16_t* p, reg v) { store_lo64(p, v); }
};
#endif

#if defined(__AVX2__)
struct bytes32 : simd256 {
  using sample = uint8_t;
  static constexpr int lanes = 32, cols = 16;
  static reg set1(int v) { return set1_8(v); }
  static reg sad(reg v) { return sad_u8(v, zero()); }
  static int total64(reg s) { return bytes16::total64(simd128::add64(lo_half(s), hi_half(s))); }
  static reg widen(const uint8_t* p) { return extend_u8_16(simd128::load(p)); }
  static reg weights(const uint8_t* w) { return widen(w); }
  static void store_cols(uint8_t* p, reg v) { simd128::store(p, simd128::packus16(lo_half(v), hi_half(v))); }
};

struct words32 : simd256 {
  using sample = uint16_t;
  static constexpr int lanes = 16, cols = 16;
  static reg set1(int v) { return set1_16(v); }
  static reg widen(const uint16_t* p) { return load(p); }
  static reg weights(const uint8_t* w) { return bytes32::widen(w); }
  static void store_cols(uint16_t* p, reg v) { store(p, v); }
};
#endif

// Sum of N = 4, 8, 16 or 32 samples: whole vectors, or 16-byte pieces when
// N is shorter than one.
template <class V, int N>
int sum_samples(const uint8_t* p) {
  if constexpr (N >= V::lanes) {
    typename V::reg s = V::sad(V::load(p));
    for (int i = V::lanes; i < N; i += V::lanes) s = V::add64(s, V::sad(V::load(p + i)));
    return V::total64(s);
  } else if constexpr (N == 16) {
    return bytes16::total64(bytes16::sad(bytes16::load(p)));
  } else if constexpr (N == 8) {
    return bytes16::total64(bytes16::sad(bytes16::load_lo64(p)));
  } else {
    static_assert(N == 4);
    return bytes16::total64(bytes16::sad(bytes16::load_lo32(p)));
  }
}

// 16-bit samples are added in pairs into 32-bit lanes.
template <class V, int N>
int sum_samples(const uint16_t* p) {
  if constexpr (N >= V::lanes) {
    const typename V::reg one = V::set1_16(1);
    typename V::reg s = V::madd16(V::load(p), one);
    for (int i = V::lanes; i < N; i += V::lanes) s = V::add32(s, V::madd16(V::load(p + i), one));
    return V::hsum32(s);
  } else if constexpr (N == 8) {
    return sum_samples<words16, 8>(p);
  } else {
    static_assert(N == 4);
    return words16::hsum32(words16::madd16(words16::load_lo64(p), words16::set1_16(1)));
  }
}

// N samples into a register: whole, half or a quarter of one.
template <class V, int N, class T>
typename V::reg load_part(const T* p) {
  if constexpr (N == V::lanes) {
    return V::load(p);
  } else if constexpr (2 * N == V::lanes) {
    return V::load_lo64(p);
  } else {
    static_assert(4 * N == V::lanes);
    return V::load_lo32(p);
  }
}

template <class V, int N, class T>
void store_part(T* p, typename V::reg v) {
  if constexpr (N == V::lanes) {
    V::store(p, v);
  } else if constexpr (2 * N == V::lanes) {
    V::store_lo64(p, v);
  } else {
    static_assert(4 * N == V::lanes);
    V::store_lo32(p, v);
  }
}

// One row of W samples, all equal to the vector's samples.
template <class V, int W, class T>
void store_row(T* d, typename V::reg v) {
  if constexpr (W >= V::lanes) {
    static_assert(W % V::lanes == 0);
    for (int i = 0; i < W; i += V::lanes) V::store(d + i, v);
  } else {
    store_part<V, W>(d, v);
  }
}

template <class V, int K, int W, int H, class T>
void dc_family(T* dst, ptrdiff_t stride, const T* above, const T* left, int bd) {
  int v;
  if constexpr (K == ipred_dc)
    v = (sum_samples<V, W>(above) + sum_samples<V, H>(left) + (W + H) / 2) / (W + H);
  else if constexpr (K == ipred_dc_top)
    v = (sum_samples<V, W>(above) + W / 2) / W;
  else if constexpr (K == ipred_dc_left)
    v = (sum_samples<V, H>(left) + H / 2) / H;
  else
    v = 1 << (bd - 1);
  const typename V::reg row = V::set1(v);
  // Small blocks are a few stores; unrolled, no loop is left around them.
#pragma GCC unroll 8
  for (int r = 0; r < H; ++r, dst += stride) store_row<V, W>(dst, row);
}

template <class V, int W, int H, class T>
void vertical(T* dst, ptrdiff_t stride, const T* above) {
  if constexpr (W < V::lanes) {
    const typename V::reg row = load_part<V, W>(above);
#pragma GCC unroll 8
    for (int r = 0; r < H; ++r, dst += stride) store_part<V, W>(dst, row);
  } else {
    constexpr int n = W / V::lanes;
    typename V::reg row[n];
    for (int i = 0; i < n; ++i) row[i] = V::load(above + V::lanes * i);
#pragma GCC unroll 8
    for (int r = 0; r < H; ++r, dst += stride)
      for (int i = 0; i < n; ++i) V::store(dst + V::lanes * i, row[i]);
  }
}

template <class V, int W, int H, class T>
void horizontal(T* dst, ptrdiff_t stride, const T* left) {
#pragma GCC unroll 8
  for (int r = 0; r < H; ++r, dst += stride) store_row<V, W>(dst, V::set1(left[r]));
}

// pred = (pair_v . (w_y, 256 - w_y) + pair_h . (w_x, 256 - w_x) + round) >> shift,
// pair_v = (above[c], bottom-left), pair_h = (left[r], top-right). Blocks
// half of `cols` wide use the low half of one group.
template <class V, int K, int W, int H, class T>
void smooth_family(T* dst, ptrdiff_t stride, const T* above, const T* left) {
  using reg = typename V::reg;
  constexpr bool half = 2 * W == V::cols;
  constexpr int groups = half ? 1 : W / V::cols;
  static_assert(half || groups * V::cols == W);
  const uint8_t* wx = smooth_weights(W);
  const uint8_t* wy = smooth_weights(H);
  const int bottom_left = left[H - 1], top_right = above[W - 1];
  const reg c256 = V::set1_16(256);
  const reg bl = V::set1_16(bottom_left);
  reg ab_lo[groups], ab_hi[groups], wx_lo[groups], wx_hi[groups];
  for (int g = 0; g < groups; ++g) {
    reg a, w;
    if constexpr (half) {
      a = V::widen_half(above);
      w = V::weights_half(wx);
    } else {
      a = V::widen(above + V::cols * g);
      w = V::weights(wx + V::cols * g);
    }
    ab_lo[g] = V::unpacklo16(a, bl);
    ab_hi[g] = V::unpackhi16(a, bl);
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
      auto weigh = [&](reg ab, reg wxp) {
        reg s;
        if constexpr (K == ipred_smooth)
          s = V::add32(V::madd16(ab, wyp), V::madd16(lt, wxp));
        else if constexpr (K == ipred_smooth_v)
          s = V::madd16(ab, wyp);
        else
          s = V::madd16(lt, wxp);
        return V::template srai32<shift>(V::add32(s, round));
      };
      const reg lo = weigh(ab_lo[g], wx_lo[g]);
      if constexpr (half) {
        V::store_cols_half(dst, V::packs32(lo, lo));
      } else {
        V::store_cols(dst + V::cols * g, V::packs32(lo, weigh(ab_hi[g], wx_hi[g])));
      }
    }
  }
}

// With base = above[c] + left[r] - above-left, the distances to left[r],
// above[c] and above-left are |above[c] - above-left| (fixed per column),
// |left[r] - above-left| (fixed per row) and the absolute sum of the two
// differences.
template <class V, int W, int H, class T>
void paeth(T* dst, ptrdiff_t stride, const T* above, const T* left) {
  using reg = typename V::reg;
  constexpr bool half = 2 * W == V::cols;
  constexpr int groups = half ? 1 : W / V::cols;
  static_assert(half || groups * V::cols == W);
  const int above_left = above[-1];
  const reg al = V::set1_16(above_left);
  reg a[groups], da[groups], to_left[groups];
  for (int g = 0; g < groups; ++g) {
    if constexpr (half)
      a[g] = V::widen_half(above);
    else
      a[g] = V::widen(above + V::cols * g);
    da[g] = V::sub16(a[g], al);
    to_left[g] = V::abs16(da[g]);
  }
  for (int r = 0; r < H; ++r, dst += stride) {
    const int dl = left[r] - above_left;
    const reg l = V::set1_16(left[r]), dlv = V::set1_16(dl), to_above = V::set1_16(std::abs(dl));
    for (int g = 0; g < groups; ++g) {
      const reg to_corner = V::abs16(V::add16(da[g], dlv));
      // Ties go to left, then to above.
      const reg not_left = V::bit_or(V::gt16(to_left[g], to_above), V::gt16(to_left[g], to_corner));
      const reg not_above = V::gt16(to_above, to_corner);
      const reg p = V::select(not_left, V::select(not_above, al, a[g]), l);
      if constexpr (half)
        V::store_cols_half(dst, p);
      else
        V::store_cols(dst + V::cols * g, p);
    }
  }
}

template <class V, int K, int W, int H, class T>
void predict_simd(T* dst, ptrdiff_t stride, const T* above, const T* left, int bd) {
  if constexpr (K <= ipred_dc_128)
    dc_family<V, K, W, H>(dst, stride, above, left, bd);
  else if constexpr (K == ipred_v)
    vertical<V, W, H>(dst, stride, above);
  else if constexpr (K == ipred_h)
    horizontal<V, W, H>(dst, stride, left);
  else if constexpr (K == ipred_paeth)
    paeth<V, W, H>(dst, stride, above, left);
  else
    smooth_family<V, K, W, H>(dst, stride, above, left);
}

template <class V, int K, int W, int H>
void predict_simd8(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  predict_simd<V, K, W, H>(dst, stride, above, left, 8);
}
template <class V, int K, int W, int H>
void predict_simd16(uint16_t* dst, ptrdiff_t stride, const uint16_t* above, const uint16_t* left, int bd) {
  predict_simd<V, K, W, H>(dst, stride, above, left, bd);
}

// Sets of predictor kinds that a fill installs together.
template <int... K>
struct kinds {};
using dc_v_h = kinds<ipred_dc, ipred_dc_top, ipred_dc_left, ipred_dc_128, ipred_v, ipred_h>;
using dc_sums = kinds<ipred_dc, ipred_dc_top, ipred_dc_left>;
using dc_mid = kinds<ipred_dc_128>;
using v_h = kinds<ipred_v, ipred_h>;
using smooths = kinds<ipred_smooth, ipred_smooth_v, ipred_smooth_h>;
using paeth_only = kinds<ipred_paeth>;

// Installs the kinds' forms for one size into the 8-bit table or, for a
// lane type of 16-bit samples, the high-depth one.
template <class V, int W, int H, int... K>
void fill(intra_kernels* k, transform_size s, kinds<K...>) {
  if constexpr (sizeof(typename V::sample) == 1)
    ((k->pred[K][s] = predict_simd8<V, K, W, H>), ...);
  else
    ((k->pred_hbd[K][s] = predict_simd16<V, K, W, H>), ...);
}

}  // namespace
}  // namespace zeb
