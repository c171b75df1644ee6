// AVX2 forms of the DC family, V and H for blocks 32 samples wide and of the
// smooth family for blocks 16 and 32 wide. Bit-identical to the portable forms.
#include "common/intra/intra_pred_simd.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace zeb {

namespace {

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline int sum32(const uint8_t* p) {
  const __m256i s = _mm256_sad_epu8(load32(p), _mm256_setzero_si256());
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return _mm_cvtsi128_si32(t) + _mm_cvtsi128_si32(_mm_srli_si128(t, 8));
}

// Sum of the left column of n = 8, 16 or 32 samples.
template <int N>
inline int sum_left(const uint8_t* p) {
  if constexpr (N == 32) {
    return sum32(p);
  } else {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = N == 16 ? load16(p) : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i s = _mm_sad_epu8(v, zero);
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
  }
}

template <int K, int H>
void dc_family32(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  int v;
  if constexpr (K == ipred_dc)
    v = (sum32(above) + sum_left<H>(left) + (32 + H) / 2) / (32 + H);
  else if constexpr (K == ipred_dc_top)
    v = (sum32(above) + 16) / 32;
  else if constexpr (K == ipred_dc_left)
    v = (sum_left<H>(left) + H / 2) / H;
  else
    v = 128;
  const __m256i row = _mm256_set1_epi8(static_cast<char>(v));
  for (int r = 0; r < H; ++r, dst += stride) store32(dst, row);
}

template <int H>
void vertical32(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t*) {
  const __m256i row = load32(above);
  for (int r = 0; r < H; ++r, dst += stride) store32(dst, row);
}

template <int H>
void horizontal32(uint8_t* dst, ptrdiff_t stride, const uint8_t*, const uint8_t* left) {
  for (int r = 0; r < H; ++r, dst += stride) store32(dst, _mm256_set1_epi8(static_cast<char>(left[r])));
}

// As the SSSE3 form, 16 columns per step. unpack works inside 128-bit lanes,
// so "lo" holds columns 0-3 and 8-11 and "hi" 4-7 and 12-15; packs_epi32
// restores the column order.
template <int K, int W, int H>
void smooth_family(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  constexpr int groups = W / 16;
  const uint8_t* wx = smooth_weights(W);
  const uint8_t* wy = smooth_weights(H);
  const int bottom_left = left[H - 1], top_right = above[W - 1];
  const __m256i c256 = _mm256_set1_epi16(256);
  const __m256i bl = _mm256_set1_epi16(static_cast<int16_t>(bottom_left));
  __m256i ab_lo[groups], ab_hi[groups], wx_lo[groups], wx_hi[groups];
  for (int g = 0; g < groups; ++g) {
    const __m256i a = _mm256_cvtepu8_epi16(load16(above + 16 * g));
    ab_lo[g] = _mm256_unpacklo_epi16(a, bl);
    ab_hi[g] = _mm256_unpackhi_epi16(a, bl);
    const __m256i w = _mm256_cvtepu8_epi16(load16(wx + 16 * g));
    const __m256i iw = _mm256_sub_epi16(c256, w);
    wx_lo[g] = _mm256_unpacklo_epi16(w, iw);
    wx_hi[g] = _mm256_unpackhi_epi16(w, iw);
  }
  constexpr int shift = K == ipred_smooth ? 9 : 8;
  const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
  for (int r = 0; r < H; ++r, dst += stride) {
    const __m256i wyp = _mm256_set1_epi32(((256 - wy[r]) << 16) | wy[r]);
    const __m256i lt = _mm256_set1_epi32((top_right << 16) | left[r]);
    for (int g = 0; g < groups; ++g) {
      __m256i lo, hi;
      if constexpr (K == ipred_smooth) {
        lo = _mm256_add_epi32(_mm256_madd_epi16(ab_lo[g], wyp), _mm256_madd_epi16(lt, wx_lo[g]));
        hi = _mm256_add_epi32(_mm256_madd_epi16(ab_hi[g], wyp), _mm256_madd_epi16(lt, wx_hi[g]));
      } else if constexpr (K == ipred_smooth_v) {
        lo = _mm256_madd_epi16(ab_lo[g], wyp);
        hi = _mm256_madd_epi16(ab_hi[g], wyp);
      } else {
        lo = _mm256_madd_epi16(lt, wx_lo[g]);
        hi = _mm256_madd_epi16(lt, wx_hi[g]);
      }
      lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), shift);
      hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), shift);
      const __m256i p16 = _mm256_packs_epi32(lo, hi);
      const __m128i p8 = _mm_packus_epi16(_mm256_castsi256_si128(p16), _mm256_extracti128_si256(p16, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * g), p8);
    }
  }
}

template <int H>
void fill_wide(intra_pred_fn (*table)[TSIZE_COUNT], transform_size s) {
  table[ipred_dc][s] = dc_family32<ipred_dc, H>;
  table[ipred_dc_top][s] = dc_family32<ipred_dc_top, H>;
  table[ipred_dc_left][s] = dc_family32<ipred_dc_left, H>;
  table[ipred_dc_128][s] = dc_family32<ipred_dc_128, H>;
  table[ipred_v][s] = vertical32<H>;
  table[ipred_h][s] = horizontal32<H>;
}

template <int W, int H>
void fill_smooth(intra_pred_fn (*table)[TSIZE_COUNT], transform_size s) {
  table[ipred_smooth][s] = smooth_family<ipred_smooth, W, H>;
  table[ipred_smooth_v][s] = smooth_family<ipred_smooth_v, W, H>;
  table[ipred_smooth_h][s] = smooth_family<ipred_smooth_h, W, H>;
}

}  // namespace

void intra_fill_avx2(intra_kernels* k) {
  intra_pred_fn (*table)[TSIZE_COUNT] = k->pred;
  fill_wide<32>(table, tsize_32x32);
  fill_wide<16>(table, tsize_32x16);
  fill_wide<8>(table, tsize_32x8);
  fill_smooth<16, 16>(table, tsize_16x16);
  fill_smooth<32, 32>(table, tsize_32x32);
  fill_smooth<16, 8>(table, tsize_16x8);
  fill_smooth<16, 32>(table, tsize_16x32);
  fill_smooth<32, 16>(table, tsize_32x16);
  fill_smooth<16, 4>(table, tsize_16x4);
  fill_smooth<32, 8>(table, tsize_32x8);
}

}  // namespace zeb

#else

namespace zeb {
void intra_fill_avx2(intra_kernels*) {}
}  // namespace zeb

#endif
