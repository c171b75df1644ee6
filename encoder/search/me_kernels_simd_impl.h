// Vector forms of the block-matching kernels, written once over a lane
// type of 16 or 32 bytes; me_kernels_sse2.cc and me_kernels_avx2.cc
// include this header, which defines the lane types the file's instruction
// set allows. Everything here has internal linkage.
//
// A register holds `bytes` bytes of a block: a block at least that wide
// takes one register per piece of a row, a narrower one packs the rows
// that fill a register (bytes / row bytes of them). Every sum here is
// exact, so the order of the additions cannot change a result:
// - 8-bit absolute differences are summed by psadbw into 64-bit lanes;
// - squared differences are summed in 32-bit lanes that cannot wrap (8-bit:
//   at most 260100 a step over at most 256 steps; 16-bit: emptied into
//   64-bit lanes every 32 steps of at most 2 * 4095^2);
// - the bilinear filter is computed as (a * (8 - k) + b * k + 4) >> 3,
//   which equals (a * (128 - 16k) + b * 16k + 64) >> 7 and keeps 12-bit
//   samples within 16-bit lanes (at most 8 * 4095 + 4).
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "encoder/search/me_kernels.h"

namespace zeb {
namespace {

constexpr int log2_of(int v) { return v <= 1 ? 0 : 1 + log2_of(v / 2); }

#if defined(__SSE2__)
inline __m128i load4(const void* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i loadl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

struct lanes128 {
  using reg = __m128i;
  static constexpr int bytes = 16;
  static reg zero() { return _mm_setzero_si128(); }
  // One register of 8-bit samples of a block W wide.
  template <int W>
  static reg rows8(const uint8_t* p, int stride) {
    if constexpr (W >= 16) {
      return loadu(p);
    } else if constexpr (W == 8) {
      return _mm_unpacklo_epi64(loadl(p), loadl(p + stride));
    } else {
      static_assert(W == 4);
      const reg a = _mm_unpacklo_epi32(load4(p), load4(p + stride));
      const reg b = _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride));
      return _mm_unpacklo_epi64(a, b);
    }
  }
  // One register of 16-bit samples of a block W wide.
  template <int W>
  static reg rows16(const uint16_t* p, int stride) {
    if constexpr (W >= 8) {
      return loadu(p);
    } else {
      static_assert(W == 4);
      return _mm_unpacklo_epi64(loadl(p), loadl(p + stride));
    }
  }
  static reg sad8(reg a, reg b) { return _mm_sad_epu8(a, b); }
  static reg avg8(reg a, reg b) { return _mm_avg_epu8(a, b); }
  static reg avg16(reg a, reg b) { return _mm_avg_epu16(a, b); }
  static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  static reg add64(reg a, reg b) { return _mm_add_epi64(a, b); }
  static reg madd(reg a, reg b) { return _mm_madd_epi16(a, b); }
  static reg ones16() { return _mm_set1_epi16(1); }
  static reg lo8(reg v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
  static reg hi8(reg v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
  // |a - b| of unsigned 16-bit lanes (SSE2 has no unsigned max).
  static reg absdiff16(reg a, reg b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); }
  // Non-negative 32-bit lanes widened and added into 64-bit lanes.
  static reg widen_add64(reg acc, reg v) {
    acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(v, _mm_setzero_si128()));
    return _mm_add_epi64(acc, _mm_unpackhi_epi32(v, _mm_setzero_si128()));
  }
  static uint64_t total64(reg v) {
    alignas(16) uint64_t l[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return l[0] + l[1];
  }
  static int64_t total32s(reg v) {
    alignas(16) int32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return int64_t(l[0]) + l[1] + l[2] + l[3];
  }
  static uint64_t total32u(reg v) {
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
    return uint64_t(l[0]) + l[1] + l[2] + l[3];
  }
  // Averages n samples (n * sample size a multiple of 16 bytes) of two
  // contiguous blocks into the first.
  static void average8(uint8_t* p, const uint8_t* q, int n) {
    for (int i = 0; i < n; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), avg8(loadu(p + i), loadu(q + i)));
  }
  static void average16(uint16_t* p, const uint16_t* q, int n) {
    for (int i = 0; i < n; i += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), avg16(loadu(p + i), loadu(q + i)));
  }
};

// The bilinear step (a * t0 + b * t1 + 4) >> 3 of 16-bit lanes.
inline __m128i bilinear16(__m128i a, __m128i b, __m128i t0, __m128i t1) {
  const __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, t0), _mm_mullo_epi16(b, t1));
  return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(4)), 3);
}
#endif

#if defined(__AVX2__)
inline __m256i loadu256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m256i pair128(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

struct lanes256 {
  using reg = __m256i;
  static constexpr int bytes = 32;
  static reg zero() { return _mm256_setzero_si256(); }
  template <int W>
  static reg rows8(const uint8_t* p, int stride) {
    if constexpr (W >= 32) {
      return loadu256(p);
    } else if constexpr (W == 16) {
      return pair128(loadu(p), loadu(p + stride));
    } else {
      static_assert(W == 8);
      return pair128(lanes128::rows8<8>(p, stride), lanes128::rows8<8>(p + 2 * stride, stride));
    }
  }
  template <int W>
  static reg rows16(const uint16_t* p, int stride) {
    if constexpr (W >= 16) {
      return loadu256(p);
    } else if constexpr (W == 8) {
      return pair128(loadu(p), loadu(p + stride));
    } else {
      static_assert(W == 4);
      return pair128(lanes128::rows16<4>(p, stride), lanes128::rows16<4>(p + 2 * stride, stride));
    }
  }
  static reg sad8(reg a, reg b) { return _mm256_sad_epu8(a, b); }
  static reg avg8(reg a, reg b) { return _mm256_avg_epu8(a, b); }
  static reg avg16(reg a, reg b) { return _mm256_avg_epu16(a, b); }
  static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static reg add64(reg a, reg b) { return _mm256_add_epi64(a, b); }
  static reg madd(reg a, reg b) { return _mm256_madd_epi16(a, b); }
  static reg ones16() { return _mm256_set1_epi16(1); }
  static reg lo8(reg v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
  static reg hi8(reg v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
  static reg absdiff16(reg a, reg b) { return _mm256_sub_epi16(_mm256_max_epu16(a, b), _mm256_min_epu16(a, b)); }
  static reg widen_add64(reg acc, reg v) {
    acc = _mm256_add_epi64(acc, _mm256_unpacklo_epi32(v, _mm256_setzero_si256()));
    return _mm256_add_epi64(acc, _mm256_unpackhi_epi32(v, _mm256_setzero_si256()));
  }
  static __m128i lo(reg v) { return _mm256_castsi256_si128(v); }
  static __m128i hi(reg v) { return _mm256_extracti128_si256(v, 1); }
  static uint64_t total64(reg v) { return lanes128::total64(_mm_add_epi64(lo(v), hi(v))); }
  static int64_t total32s(reg v) { return lanes128::total32s(lo(v)) + lanes128::total32s(hi(v)); }
  static uint64_t total32u(reg v) { return lanes128::total32u(lo(v)) + lanes128::total32u(hi(v)); }
  static void average8(uint8_t* p, const uint8_t* q, int n) { lanes128::average8(p, q, n); }
  static void average16(uint16_t* p, const uint16_t* q, int n) { lanes128::average16(p, q, n); }
};
#endif

// Rows of a block W wide that one register of V holds.
template <class V, int W, int SampleBytes>
constexpr int rows_per_reg() {
  return W * SampleBytes >= V::bytes ? 1 : V::bytes / (W * SampleBytes);
}

// Calls f(src offset, ref offset, second offset) for every register of
// the block (8-bit or 16-bit samples as T); the offsets are in samples.
template <class V, int W, int H, class T, class F>
inline void for_each_reg(int ss, int rs, F&& f) {
  constexpr int R = rows_per_reg<V, W, sizeof(T)>();
  constexpr int per = V::bytes / sizeof(T);
  constexpr int pieces = W >= per ? W / per : 1;
  static_assert(H % R == 0, "the rows of a register must divide the height");
  // Whole rows in straight-line code: the loop over a row's pieces would
  // cost as much as the work in it.
  for (int y = 0; y < H; y += R) {
#pragma GCC unroll 8
    for (int c = 0; c < pieces; ++c) f(ptrdiff_t(y) * ss + c * per, ptrdiff_t(y) * rs + c * per, y * W + c * per);
  }
}

template <class V, int W>
inline typename V::reg rows(const uint8_t* p, int stride) {
  return V::template rows8<W>(p, stride);
}
template <class V, int W>
inline typename V::reg rows(const uint16_t* p, int stride) {
  return V::template rows16<W>(p, stride);
}

template <class V, int W, int H>
uint32_t sad8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    acc = V::add64(acc, V::sad8(rows<V, W>(src + so, ss), rows<V, W>(ref + ro, rs)));
  });
  return static_cast<uint32_t>(V::total64(acc));
}

template <class V, int W, int H>
uint32_t sad_avg8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, const uint8_t* second) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int qo) {
    const typename V::reg pred = V::avg8(rows<V, W>(ref + ro, rs), rows<V, W>(second + qo, W));
    acc = V::add64(acc, V::sad8(rows<V, W>(src + so, ss), pred));
  });
  return static_cast<uint32_t>(V::total64(acc));
}

template <class V, int W, int H>
void sad_x4_8_v(const uint8_t* src, int ss, const uint8_t* const ref[4], int rs, uint32_t out[4]) {
  typename V::reg a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
  const uint8_t *r0 = ref[0], *r1 = ref[1], *r2 = ref[2], *r3 = ref[3];
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg a = rows<V, W>(src + so, ss);
    a0 = V::add64(a0, V::sad8(a, rows<V, W>(r0 + ro, rs)));
    a1 = V::add64(a1, V::sad8(a, rows<V, W>(r1 + ro, rs)));
    a2 = V::add64(a2, V::sad8(a, rows<V, W>(r2 + ro, rs)));
    a3 = V::add64(a3, V::sad8(a, rows<V, W>(r3 + ro, rs)));
  });
  out[0] = static_cast<uint32_t>(V::total64(a0));
  out[1] = static_cast<uint32_t>(V::total64(a1));
  out[2] = static_cast<uint32_t>(V::total64(a2));
  out[3] = static_cast<uint32_t>(V::total64(a3));
}

// |a - b| of 16-bit samples summed in pairs into 32-bit lanes.
template <class V>
inline typename V::reg abs_sum16(typename V::reg a, typename V::reg b) {
  return V::madd(V::absdiff16(a, b), V::ones16());
}

template <class V, int W, int H>
uint32_t sad16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    acc = V::add32(acc, abs_sum16<V>(rows<V, W>(src + so, ss), rows<V, W>(ref + ro, rs)));
  });
  return static_cast<uint32_t>(V::total32u(acc));
}

template <class V, int W, int H>
uint32_t sad_avg16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, const uint16_t* second) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int qo) {
    const typename V::reg pred = V::avg16(rows<V, W>(ref + ro, rs), rows<V, W>(second + qo, W));
    acc = V::add32(acc, abs_sum16<V>(rows<V, W>(src + so, ss), pred));
  });
  return static_cast<uint32_t>(V::total32u(acc));
}

template <class V, int W, int H>
void sad_x4_16_v(const uint16_t* src, int ss, const uint16_t* const ref[4], int rs, uint32_t out[4]) {
  typename V::reg a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
  const uint16_t *r0 = ref[0], *r1 = ref[1], *r2 = ref[2], *r3 = ref[3];
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg a = rows<V, W>(src + so, ss);
    a0 = V::add32(a0, abs_sum16<V>(a, rows<V, W>(r0 + ro, rs)));
    a1 = V::add32(a1, abs_sum16<V>(a, rows<V, W>(r1 + ro, rs)));
    a2 = V::add32(a2, abs_sum16<V>(a, rows<V, W>(r2 + ro, rs)));
    a3 = V::add32(a3, abs_sum16<V>(a, rows<V, W>(r3 + ro, rs)));
  });
  out[0] = static_cast<uint32_t>(V::total32u(a0));
  out[1] = static_cast<uint32_t>(V::total32u(a1));
  out[2] = static_cast<uint32_t>(V::total32u(a2));
  out[3] = static_cast<uint32_t>(V::total32u(a3));
}

// Sum and squared error of 8-bit blocks (ref may be a contiguous block).
template <class V, int W, int H>
void sums8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, int64_t* sum, uint64_t* sse) {
  typename V::reg sq = V::zero(), sm = V::zero();
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg a = rows<V, W>(src + so, ss), b = rows<V, W>(ref + ro, rs);
    const typename V::reg dl = V::sub16(V::lo8(a), V::lo8(b)), dh = V::sub16(V::hi8(a), V::hi8(b));
    sq = V::add32(sq, V::add32(V::madd(dl, dl), V::madd(dh, dh)));
    sm = V::add32(sm, V::madd(V::add16(dl, dh), V::ones16()));
  });
  *sum = V::total32s(sm);
  *sse = V::total32u(sq);
}

template <class V, int W, int H>
void sums16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, int64_t* sum, uint64_t* sse) {
  typename V::reg sq64 = V::zero(), sq = V::zero(), sm = V::zero();
  int steps = 0;
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg d = V::sub16(rows<V, W>(src + so, ss), rows<V, W>(ref + ro, rs));
    sq = V::add32(sq, V::madd(d, d));
    sm = V::add32(sm, V::madd(d, V::ones16()));
    if (++steps == 32) {
      sq64 = V::widen_add64(sq64, sq);
      sq = V::zero();
      steps = 0;
    }
  });
  *sum = V::total32s(sm);
  *sse = V::total64(V::widen_add64(sq64, sq));
}

template <class V, int W, int H>
uint32_t variance8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, uint32_t* sse) {
  int64_t sum;
  uint64_t sq;
  sums8_v<V, W, H>(src, ss, ref, rs, &sum, &sq);
  return me_variance_of(sum, sq, log2_of(W * H), 8, sse);
}

template <class V, int W, int H>
uint32_t variance16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, int bd, uint32_t* sse) {
  int64_t sum;
  uint64_t sq;
  sums16_v<V, W, H>(src, ss, ref, rs, &sum, &sq);
  return me_variance_of(sum, sq, log2_of(W * H), bd, sse);
}

// One bilinear pass at k eighths (k > 0) over `out_h` rows into a
// contiguous block W wide; `step` is 1 (horizontal) or the row stride.
// Reads the W + 1 columns (horizontal) or the out_h + 1 rows (vertical)
// the portable pass reads, no more.
template <class V, int W>
void bilinear_pass8(const uint8_t* in, int in_stride, int step, int k, uint8_t* out, int out_h) {
  const __m128i t0 = _mm_set1_epi16(static_cast<int16_t>(8 - k)), t1 = _mm_set1_epi16(static_cast<int16_t>(k));
  const __m128i z = _mm_setzero_si128();
  for (int r = 0; r < out_h; ++r, in += in_stride, out += W) {
    if constexpr (W == 4) {
      const __m128i v = bilinear16(_mm_unpacklo_epi8(load4(in), z), _mm_unpacklo_epi8(load4(in + step), z), t0, t1);
      const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
      std::memcpy(out, &packed, 4);
    } else {
      int c = 0;
#if defined(__AVX2__)
      if constexpr (V::bytes == 32 && W >= 16) {
        const __m256i u0 = _mm256_set1_epi16(static_cast<int16_t>(8 - k)),
                      u1 = _mm256_set1_epi16(static_cast<int16_t>(k));
        for (; c < W; c += 16) {
          const __m256i a = _mm256_cvtepu8_epi16(loadu(in + c)), b = _mm256_cvtepu8_epi16(loadu(in + c + step));
          const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(a, u0), _mm256_mullo_epi16(b, u1));
          const __m256i v = _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(4)), 3);
          const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm256_castsi256_si128(p));
        }
      }
#endif
      for (; c < W; c += 8) {
        const __m128i v =
            bilinear16(_mm_unpacklo_epi8(loadl(in + c), z), _mm_unpacklo_epi8(loadl(in + c + step), z), t0, t1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), _mm_packus_epi16(v, v));
      }
    }
  }
}

template <class V, int W>
void bilinear_pass16(const uint16_t* in, int in_stride, int step, int k, uint16_t* out, int out_h) {
  const __m128i t0 = _mm_set1_epi16(static_cast<int16_t>(8 - k)), t1 = _mm_set1_epi16(static_cast<int16_t>(k));
  for (int r = 0; r < out_h; ++r, in += in_stride, out += W) {
    if constexpr (W == 4) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bilinear16(loadl(in), loadl(in + step), t0, t1));
    } else {
      int c = 0;
#if defined(__AVX2__)
      if constexpr (V::bytes == 32 && W >= 16) {
        const __m256i u0 = _mm256_set1_epi16(static_cast<int16_t>(8 - k)),
                      u1 = _mm256_set1_epi16(static_cast<int16_t>(k));
        for (; c < W; c += 16) {
          const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(loadu256(in + c), u0),
                                             _mm256_mullo_epi16(loadu256(in + c + step), u1));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                              _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(4)), 3));
        }
      }
#endif
      for (; c < W; c += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), bilinear16(loadu(in + c), loadu(in + c + step), t0, t1));
    }
  }
}

template <class V, int W, class T>
void bilinear_pass(const T* in, int in_stride, int step, int k, T* out, int out_h) {
  if constexpr (sizeof(T) == 1)
    bilinear_pass8<V, W>(in, in_stride, step, k, out, out_h);
  else
    bilinear_pass16<V, W>(in, in_stride, step, k, out, out_h);
}

// The shifted (and averaged) reference as a contiguous W x H block, or
// the reference itself when neither is needed. A zero offset leaves its
// pass out: the portable pass at offset 0 reproduces its input.
template <class V, int W, int H, class T>
const T* shifted_reference(const T* ref, int rs, int xoff, int yoff, const T* second, T* first, T* out, int* stride) {
  const T* p = ref;
  int ps = rs;
  if (xoff && yoff) {
    bilinear_pass<V, W>(ref, rs, 1, xoff, first, H + 1);
    bilinear_pass<V, W>(first, W, W, yoff, out, H);
    p = out, ps = W;
  } else if (xoff) {
    bilinear_pass<V, W>(ref, rs, 1, xoff, out, H);
    p = out, ps = W;
  } else if (yoff) {
    bilinear_pass<V, W>(ref, rs, rs, yoff, out, H);
    p = out, ps = W;
  }
  if (second) {
    if (p != out)
      for (int y = 0; y < H; ++y) std::memcpy(out + y * W, p + y * ps, W * sizeof(T));
    if constexpr (sizeof(T) == 1)
      V::average8(out, second, W * H);
    else
      V::average16(out, second, W * H);
    p = out, ps = W;
  }
  *stride = ps;
  return p;
}

template <class V, int W, int H>
uint32_t subpel_avg_variance8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, int xoff, int yoff,
                                const uint8_t* second, uint32_t* sse) {
  alignas(32) uint8_t first[(H + 1) * W];
  alignas(32) uint8_t out[H * W];
  int ps;
  const uint8_t* p = shifted_reference<V, W, H>(ref, rs, xoff, yoff, second, first, out, &ps);
  return variance8_v<V, W, H>(src, ss, p, ps, sse);
}

template <class V, int W, int H>
uint32_t subpel_variance8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, int xoff, int yoff, uint32_t* sse) {
  return subpel_avg_variance8_v<V, W, H>(src, ss, ref, rs, xoff, yoff, nullptr, sse);
}

template <class V, int W, int H>
uint32_t subpel_avg_variance16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, int xoff, int yoff,
                                 const uint16_t* second, int bd, uint32_t* sse) {
  alignas(32) uint16_t first[(H + 1) * W];
  alignas(32) uint16_t out[H * W];
  int ps;
  const uint16_t* p = shifted_reference<V, W, H>(ref, rs, xoff, yoff, second, first, out, &ps);
  return variance16_v<V, W, H>(src, ss, p, ps, bd, sse);
}

template <class V, int W, int H>
uint32_t subpel_variance16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, int xoff, int yoff, int bd,
                             uint32_t* sse) {
  return subpel_avg_variance16_v<V, W, H>(src, ss, ref, rs, xoff, yoff, nullptr, bd, sse);
}

// Every 8-bit kernel of one shape over V.
template <class V, int W, int H>
void put8(me_shape_kernels* k) {
  k->sad = sad8_v<V, W, H>;
  k->sad_avg = sad_avg8_v<V, W, H>;
  k->sad_x4 = sad_x4_8_v<V, W, H>;
  k->variance = variance8_v<V, W, H>;
  k->subpel_variance = subpel_variance8_v<V, W, H>;
  k->subpel_avg_variance = subpel_avg_variance8_v<V, W, H>;
}

template <class V, int W, int H>
void put16(me_shape_kernels* k) {
  k->sad16 = sad16_v<V, W, H>;
  k->sad_avg16 = sad_avg16_v<V, W, H>;
  k->sad_x4_16 = sad_x4_16_v<V, W, H>;
  k->variance16 = variance16_v<V, W, H>;
  k->subpel_variance16 = subpel_variance16_v<V, W, H>;
  k->subpel_avg_variance16 = subpel_avg_variance16_v<V, W, H>;
}

// Calls F::template put<W, H>(kernels of the shape) for every shape.
template <class F>
void for_each_shape(me_kernels* k) {
  auto at = [k](block_shape s) { return &k->shape[s - ME_FIRST_SHAPE]; };
  F::template put<4, 4>(at(shape_4x4));
  F::template put<4, 8>(at(shape_4x8));
  F::template put<8, 4>(at(shape_8x4));
  F::template put<8, 8>(at(shape_8x8));
  F::template put<8, 16>(at(shape_8x16));
  F::template put<16, 8>(at(shape_16x8));
  F::template put<16, 16>(at(shape_16x16));
  F::template put<16, 32>(at(shape_16x32));
  F::template put<32, 16>(at(shape_32x16));
  F::template put<32, 32>(at(shape_32x32));
  F::template put<32, 64>(at(shape_32x64));
  F::template put<64, 32>(at(shape_64x32));
  F::template put<64, 64>(at(shape_64x64));
  F::template put<4, 16>(at(shape_4x16));
  F::template put<16, 4>(at(shape_16x4));
  F::template put<8, 32>(at(shape_8x32));
  F::template put<32, 8>(at(shape_32x8));
  F::template put<16, 64>(at(shape_16x64));
  F::template put<64, 16>(at(shape_64x16));
}

}  // namespace
}  // namespace zeb
