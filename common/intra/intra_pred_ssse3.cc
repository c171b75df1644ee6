// SSSE3 forms of the DC family, V, H and the smooth family for blocks 8, 16
// and 32 samples wide. Bit-identical to the portable forms.
#include "common/intra/intra_pred_simd.h"

#if defined(__SSSE3__)
#include <tmmintrin.h>

#include <cstring>

namespace zeb {

namespace {

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Sum of n = 4, 8, 16 or 32 bytes.
template <int N>
inline int sum_bytes(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (N == 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi32_si128(v), zero));
  } else if constexpr (N == 8) {
    return _mm_cvtsi128_si32(_mm_sad_epu8(load8(p), zero));
  } else {
    __m128i s = zero;
    for (int i = 0; i < N; i += 16) s = _mm_add_epi64(s, _mm_sad_epu8(load16(p + i), zero));
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
  }
}

template <int W>
inline void store_row(uint8_t* d, __m128i v) {
  if constexpr (W == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
  } else {
    for (int i = 0; i < W; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
  }
}

template <int K, int W, int H>
void dc_family(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  int v;
  if constexpr (K == ipred_dc)
    v = (sum_bytes<W>(above) + sum_bytes<H>(left) + (W + H) / 2) / (W + H);
  else if constexpr (K == ipred_dc_top)
    v = (sum_bytes<W>(above) + W / 2) / W;
  else if constexpr (K == ipred_dc_left)
    v = (sum_bytes<H>(left) + H / 2) / H;
  else
    v = 128;
  const __m128i row = _mm_set1_epi8(static_cast<char>(v));
  for (int r = 0; r < H; ++r, dst += stride) store_row<W>(dst, row);
}

template <int W, int H>
void vertical(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t*) {
  if constexpr (W == 8) {
    const __m128i row = load8(above);
    for (int r = 0; r < H; ++r, dst += stride) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), row);
  } else {
    __m128i row[W / 16];
    for (int i = 0; i < W / 16; ++i) row[i] = load16(above + 16 * i);
    for (int r = 0; r < H; ++r, dst += stride)
      for (int i = 0; i < W / 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * i), row[i]);
  }
}

template <int W, int H>
void horizontal(uint8_t* dst, ptrdiff_t stride, const uint8_t*, const uint8_t* left) {
  for (int r0 = 0; r0 < H; r0 += 16) {
    const int n = H - r0 < 16 ? H - r0 : 16;
    __m128i col;
    if (n == 4) {
      int32_t v;
      std::memcpy(&v, left + r0, 4);
      col = _mm_cvtsi32_si128(v);
    } else if (n == 8) {
      col = load8(left + r0);
    } else {
      col = load16(left + r0);
    }
    for (int r = 0; r < n; ++r, dst += stride)
      store_row<W>(dst, _mm_shuffle_epi8(col, _mm_set1_epi8(static_cast<char>(r))));
  }
}

// pred = (pair_v . (w_y, 256 - w_y) + pair_h . (w_x, 256 - w_x) + round) >> shift,
// pair_v = (above[c], bottom-left), pair_h = (left[r], top-right).
template <int K, int W, int H>
void smooth_family(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  constexpr int groups = W / 8;
  const uint8_t* wx = smooth_weights(W);
  const uint8_t* wy = smooth_weights(H);
  const int bottom_left = left[H - 1], top_right = above[W - 1];
  const __m128i zero = _mm_setzero_si128();
  const __m128i c256 = _mm_set1_epi16(256);
  const __m128i bl = _mm_set1_epi16(static_cast<int16_t>(bottom_left));
  __m128i ab_lo[groups], ab_hi[groups], wx_lo[groups], wx_hi[groups];
  for (int g = 0; g < groups; ++g) {
    const __m128i a = _mm_unpacklo_epi8(load8(above + 8 * g), zero);
    ab_lo[g] = _mm_unpacklo_epi16(a, bl);
    ab_hi[g] = _mm_unpackhi_epi16(a, bl);
    const __m128i w = _mm_unpacklo_epi8(load8(wx + 8 * g), zero);
    const __m128i iw = _mm_sub_epi16(c256, w);
    wx_lo[g] = _mm_unpacklo_epi16(w, iw);
    wx_hi[g] = _mm_unpackhi_epi16(w, iw);
  }
  constexpr int shift = K == ipred_smooth ? 9 : 8;
  const __m128i round = _mm_set1_epi32(1 << (shift - 1));
  for (int r = 0; r < H; ++r, dst += stride) {
    const __m128i wyp = _mm_set1_epi32(((256 - wy[r]) << 16) | wy[r]);
    const __m128i lt = _mm_set1_epi32((top_right << 16) | left[r]);
    for (int g = 0; g < groups; ++g) {
      __m128i lo, hi;
      if constexpr (K == ipred_smooth) {
        lo = _mm_add_epi32(_mm_madd_epi16(ab_lo[g], wyp), _mm_madd_epi16(lt, wx_lo[g]));
        hi = _mm_add_epi32(_mm_madd_epi16(ab_hi[g], wyp), _mm_madd_epi16(lt, wx_hi[g]));
      } else if constexpr (K == ipred_smooth_v) {
        lo = _mm_madd_epi16(ab_lo[g], wyp);
        hi = _mm_madd_epi16(ab_hi[g], wyp);
      } else {
        lo = _mm_madd_epi16(lt, wx_lo[g]);
        hi = _mm_madd_epi16(lt, wx_hi[g]);
      }
      lo = _mm_srai_epi32(_mm_add_epi32(lo, round), shift);
      hi = _mm_srai_epi32(_mm_add_epi32(hi, round), shift);
      const __m128i p16 = _mm_packs_epi32(lo, hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 8 * g), _mm_packus_epi16(p16, p16));
    }
  }
}

template <int W, int H>
void fill_size(intra_pred_fn (*table)[TSIZE_COUNT], transform_size s) {
  table[ipred_dc][s] = dc_family<ipred_dc, W, H>;
  table[ipred_dc_top][s] = dc_family<ipred_dc_top, W, H>;
  table[ipred_dc_left][s] = dc_family<ipred_dc_left, W, H>;
  table[ipred_dc_128][s] = dc_family<ipred_dc_128, W, H>;
  table[ipred_v][s] = vertical<W, H>;
  table[ipred_h][s] = horizontal<W, H>;
  table[ipred_smooth][s] = smooth_family<ipred_smooth, W, H>;
  table[ipred_smooth_v][s] = smooth_family<ipred_smooth_v, W, H>;
  table[ipred_smooth_h][s] = smooth_family<ipred_smooth_h, W, H>;
}

}  // namespace

void intra_fill_ssse3(intra_kernels* k) {
  intra_pred_fn (*table)[TSIZE_COUNT] = k->pred;
  fill_size<8, 8>(table, tsize_8x8);
  fill_size<16, 16>(table, tsize_16x16);
  fill_size<32, 32>(table, tsize_32x32);
  fill_size<8, 4>(table, tsize_8x4);
  fill_size<8, 16>(table, tsize_8x16);
  fill_size<16, 8>(table, tsize_16x8);
  fill_size<16, 32>(table, tsize_16x32);
  fill_size<32, 16>(table, tsize_32x16);
  fill_size<16, 4>(table, tsize_16x4);
  fill_size<8, 32>(table, tsize_8x32);
  fill_size<32, 8>(table, tsize_32x8);
  k->dr = dr_prediction_ssse3;
  k->dr_hbd = dr_prediction_hbd_ssse3;
  k->filter_edge = filter_intra_edge_ssse3;
  k->upsample_edge = upsample_intra_edge_ssse3;
}

}  // namespace zeb

#else

namespace zeb {
void intra_fill_ssse3(intra_kernels*) {}
}  // namespace zeb

#endif
