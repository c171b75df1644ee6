// Vector forms of the inter convolutions, written once over a lane type and
// compiled per instruction set: convolve_ssse3.cc and convolve_avx2.cc
// include this header, which defines the lane types the file's instruction
// set allows. Everything here has internal linkage, so each file keeps its
// own copies.
//
// Chunks. A row is cut into chunks of C outputs: the block width when it is
// below the lane type's count of 16-bit lanes (widths 2 and 4 with 16-byte
// vectors, which then leave lanes unused), else that count. Blocks 2, 4 and
// 8 wide always take 16-byte vectors. Every load and store of the source and
// the destination covers exactly what the portable form reads and writes;
// only the kernels' own scratch rows are read and written in whole vectors.
//
// Lane orders. 16-bit values sit in column order. Pairs of 32-bit vectors
// hold columns in the order unpacking the low and high halves of a 16-bit
// vector leaves them: with 32-byte vectors that is (0-3, 8-11) and
// (4-7, 12-15), which a cross-lane permute sorts on store.
//
// 8-bit arithmetic. Samples are multiplied by halved taps in byte pairs
// (kernel_fits_bytes says when that is exact), so a horizontal half sum
// h = sum / 2 and:
//   first rounding   (sum + 16 + 2^14) >> 5 = (h + 8200) >> 4
//   direct rounding  (sum + 64) >> 7       = (h + 32) >> 6.
// A pass over samples s without filtering keeps 4 s + 2^(bd + 1), so the
// vertical-only case is 4 * sum + 2^(bd + 1) * (sum of taps) - 2^(bd + 8)
// and the copy is s << 9, at every depth.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "common/inter/convolve.h"
#include "common/inter/convolve_simd.h"
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

// The helpers below must melt into the kernels' loops, with the row windows
// in registers.
#define CONV_INLINE __attribute__((always_inline)) inline
#define CONV_UNROLL _Pragma("GCC unroll 8")

namespace zeb {
namespace {

// Shuffle masks that pick, for each output and tap pair j, the samples of
// taps 2j and 2j + 1 from the window, whose 128-bit lane `lane` holds sample
// p - 3 of its outputs in byte byte_of(lane, p).
struct hmask_table {
  alignas(32) int8_t b[4][32];
};

template <class ByteOf>
constexpr hmask_table make_hmasks(ByteOf byte_of) {
  hmask_table t{};
  for (int j = 0; j < 4; ++j)
    for (int lane = 0; lane < 2; ++lane)
      for (int i = 0; i < 8; ++i) {
        t.b[j][16 * lane + 2 * i] = static_cast<int8_t>(byte_of(lane, i + 2 * j));
        t.b[j][16 * lane + 2 * i + 1] = static_cast<int8_t>(byte_of(lane, i + 2 * j + 1));
      }
  return t;
}

inline int32_t read16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void write16(void* p, int32_t v) {
  const auto u = static_cast<uint16_t>(v);
  std::memcpy(p, &u, 2);
}

// ---------------------------------------------------------------------------
// Lane types.
#if defined(__SSSE3__)
struct v128 : simd128 {
  // The first C bytes (C = 2, 4, 8, 16) in the low bytes of a vector.
  template <int C>
  static reg load8(const uint8_t* p) {
    if constexpr (C == 16) return load(p);
    if constexpr (C == 8) return load_lo64(p);
    if constexpr (C == 4) return load_lo32(p);
    if constexpr (C == 2) return from_i32(read16(p));
  }
  template <int C>
  static void store8(uint8_t* p, reg v) {
    if constexpr (C == 16) store(p, v);
    if constexpr (C == 8) store_lo64(p, v);
    if constexpr (C == 4) store_lo32(p, v);
    if constexpr (C == 2) write16(p, to_i32(v));
  }
  // The first C 16-bit values.
  template <int C, class T>
  static reg load16(const T* p) {
    static_assert(sizeof(T) == 2);
    if constexpr (C == 8) return load(p);
    if constexpr (C == 4) return load_lo64(p);
    if constexpr (C == 2) return load_lo32(p);
  }
  template <int C, class T>
  static void store16(T* p, reg v) {
    static_assert(sizeof(T) == 2);
    if constexpr (C == 8) store(p, v);
    if constexpr (C == 4) store_lo64(p, v);
    if constexpr (C == 2) store_lo32(p, v);
  }
  // C 32-bit values as a pair.
  template <int C>
  static void load32(const int32_t* p, reg* lo, reg* hi) {
    if constexpr (C == 2) *lo = load_lo64(p);
    if constexpr (C >= 4) *lo = load(p);
    *hi = C == 8 ? load(p + 4) : zero();
  }
  template <int C>
  static void store32(int32_t* p, reg lo, reg hi) {
    if constexpr (C == 2) store_lo64(p, lo);
    if constexpr (C >= 4) store(p, lo);
    if constexpr (C == 8) store(p + 4, hi);
  }
  // The samples C horizontal outputs read, p[-3 .. C + 3]: p[-3 .. 4] in
  // bytes 0-7, the rest from byte 9 (byte 8 repeats p[4]).
  template <int C>
  static reg window(const uint8_t* p) {
    return unpacklo64(load8<8>(p - 3), load8<C>(p + 4));
  }
  static constexpr hmask_table mask_bytes = make_hmasks([](int, int p) { return p <= 7 ? p : p + 1; });
  static reg hmask(int j) { return load_aligned(mask_bytes.b[j]); }
  // C bytes zero-extended to 16 bits.
  template <int C>
  static reg widen8(const uint8_t* p) { return unpacklo8(load8<C>(p), zero()); }
  // A row of C bytes placed so that unpacklo8 of two rows pairs their
  // columns in order.
  template <int C>
  static reg row8(const uint8_t* p) { return load8<C>(p); }
  // 16-bit values narrowed to bytes with unsigned saturation, in the low
  // bytes.
  static reg pack8(reg v) { return packus16(v, v); }
};
#endif

#if defined(__AVX2__)
struct v256 : simd256 {
  // Chunks are always 16 columns.
  template <int C>
  static reg load8(const uint8_t* p) {
    static_assert(C == 16);
    return _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  template <int C>
  static void store8(uint8_t* p, reg v) {
    static_assert(C == 16);
    simd128::store(p, lo_half(v));
  }
  template <int C, class T>
  static reg load16(const T* p) {
    static_assert(C == 16 && sizeof(T) == 2);
    return load(p);
  }
  template <int C, class T>
  static void store16(T* p, reg v) {
    static_assert(C == 16 && sizeof(T) == 2);
    store(p, v);
  }
  template <int C>
  static void load32(const int32_t* p, reg* lo, reg* hi) {
    static_assert(C == 16);
    const reg a = load(p);
    const reg b = load(p + 8);
    *lo = _mm256_permute2x128_si256(a, b, 0x20);
    *hi = _mm256_permute2x128_si256(a, b, 0x31);
  }
  template <int C>
  static void store32(int32_t* p, reg lo, reg hi) {
    static_assert(C == 16);
    store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
    store(p + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  // Columns 0-7 from p[-3 .. 12] in the low lane, 8-15 from p[4 .. 19] in
  // the high lane.
  template <int C>
  static reg window(const uint8_t* p) {
    static_assert(C == 16);
    return join(simd128::load(p - 3), simd128::load(p + 4));
  }
  static constexpr hmask_table mask_bytes = make_hmasks([](int lane, int p) { return p + lane; });
  static reg hmask(int j) { return load_aligned(mask_bytes.b[j]); }
  template <int C>
  static reg widen8(const uint8_t* p) {
    static_assert(C == 16);
    return extend_u8_16(simd128::load(p));
  }
  // Bytes 0-7 low in the low lane, 8-15 low in the high lane.
  template <int C>
  static reg row8(const uint8_t* p) {
    return _mm256_permute4x64_epi64(load8<C>(p), 0x10);
  }
  static reg pack8(reg v) { return _mm256_permute4x64_epi64(packus16(v, v), 0x08); }
};
#endif

// ---------------------------------------------------------------------------
// Building blocks over a lane type.

template <class V>
using reg_t = typename V::reg;

// Chunk width of a block W wide.
template <class V, int W>
inline constexpr int chunk = W < V::n16 ? W : V::n16;

// Halved taps in byte pairs (for pmaddubsw) and whole taps in 16-bit pairs
// (for pmaddwd), one broadcast vector per pair of taps.
template <class V>
struct byte_taps {
  reg_t<V> t[4];
  explicit byte_taps(const int16_t* k) {
    CONV_UNROLL for (int j = 0; j < 4; ++j)
      t[j] = V::set1_16(((k[2 * j] / 2) & 0xFF) | ((k[2 * j + 1] / 2) << 8));
  }
};

template <class V>
struct word_taps {
  reg_t<V> t[4];
  explicit word_taps(const int16_t* k) {
    CONV_UNROLL for (int j = 0; j < 4; ++j)
      t[j] = V::set1_32(static_cast<uint16_t>(k[2 * j]) | (static_cast<uint32_t>(k[2 * j + 1]) << 16));
  }
};

template <class V>
struct hmasks {
  reg_t<V> m[4];
  hmasks() {
    CONV_UNROLL for (int j = 0; j < 4; ++j) m[j] = V::hmask(j);
  }
};

// Horizontal half sums of C 8-bit outputs starting at s.
template <class V, int C>
CONV_INLINE reg_t<V> hsum8(const uint8_t* s, const byte_taps<V>& k, const hmasks<V>& m) {
  const reg_t<V> w = V::template window<C>(s);
  reg_t<V> sum = V::maddubs16(V::shuffle8(w, m.m[0]), k.t[0]);
  CONV_UNROLL for (int j = 1; j < 4; ++j) sum = V::add16(sum, V::maddubs16(V::shuffle8(w, m.m[j]), k.t[j]));
  return sum;
}

// Vertical half sums over eight rows in row8 form.
template <class V>
CONV_INLINE reg_t<V> vsum8(const reg_t<V>* r, const byte_taps<V>& k) {
  reg_t<V> sum = V::maddubs16(V::unpacklo8(r[0], r[1]), k.t[0]);
  CONV_UNROLL for (int j = 1; j < 4; ++j)
    sum = V::add16(sum, V::maddubs16(V::unpacklo8(r[2 * j], r[2 * j + 1]), k.t[j]));
  return sum;
}

// Horizontal sums of C 16-bit outputs starting at s, as a pair: even
// outputs from pairs of samples starting at s - 3, odd ones at s - 2.
template <class V, int C, class T>
CONV_INLINE void hsum16(const T* s, const word_taps<V>& k, reg_t<V>* lo, reg_t<V>* hi) {
  reg_t<V> e = V::madd16(V::template load16<C>(s - 3), k.t[0]);
  reg_t<V> o = V::madd16(V::template load16<C>(s - 2), k.t[0]);
  CONV_UNROLL for (int j = 1; j < 4; ++j) {
    e = V::add32(e, V::madd16(V::template load16<C>(s - 3 + 2 * j), k.t[j]));
    o = V::add32(o, V::madd16(V::template load16<C>(s - 2 + 2 * j), k.t[j]));
  }
  *lo = V::unpacklo32(e, o);
  *hi = V::unpackhi32(e, o);
}

// Vertical sums over eight rows of 16-bit values, as a pair.
template <class V>
CONV_INLINE void vsum16(const reg_t<V>* r, const word_taps<V>& k, reg_t<V>* lo, reg_t<V>* hi) {
  *lo = V::madd16(V::unpacklo16(r[0], r[1]), k.t[0]);
  *hi = V::madd16(V::unpackhi16(r[0], r[1]), k.t[0]);
  CONV_UNROLL for (int j = 1; j < 4; ++j) {
    *lo = V::add32(*lo, V::madd16(V::unpacklo16(r[2 * j], r[2 * j + 1]), k.t[j]));
    *hi = V::add32(*hi, V::madd16(V::unpackhi16(r[2 * j], r[2 * j + 1]), k.t[j]));
  }
}

template <class V>
CONV_INLINE void widen16(reg_t<V> v, reg_t<V>* lo, reg_t<V>* hi) {
  const reg_t<V> s = V::template srai16<15>(v);
  *lo = V::unpacklo16(v, s);
  *hi = V::unpackhi16(v, s);
}

// Stores C values of a pair into the 32-bit buffer, or adds them to what
// it holds.
template <class V, int C>
CONV_INLINE void put32(int32_t* d, reg_t<V> lo, reg_t<V> hi, bool average) {
  if (average) {
    reg_t<V> a, b;
    V::template load32<C>(d, &a, &b);
    lo = V::add32(lo, a);
    hi = V::add32(hi, b);
  }
  V::template store32<C>(d, lo, hi);
}

template <class V, int C>
CONV_INLINE void put8(uint8_t* d, reg_t<V> bytes, bool average) {
  if (average) bytes = V::avg_u8(bytes, V::template load8<C>(d));
  V::template store8<C>(d, bytes);
}

template <class V, int C>
CONV_INLINE void put16(uint16_t* d, reg_t<V> v, bool average) {
  if (average) v = V::avg_u16(v, V::template load16<C>(d));
  V::template store16<C>(d, v);
}

// Eight consecutive rows kept in registers while a column of chunks moves
// down: load(i) gives row i of the column.
template <class V, class Load>
struct row_window {
  reg_t<V> r[8];
  Load load;
  CONV_INLINE explicit row_window(Load l) : load(l) {
    CONV_UNROLL for (int i = 0; i < 7; ++i) r[i] = load(i);
  }
  // Makes rows y .. y + 7 current.
  CONV_INLINE void fetch(int y) { r[7] = load(y + 7); }
  CONV_INLINE void advance() {
    CONV_UNROLL for (int i = 0; i < 7; ++i) r[i] = r[i + 1];
  }
};
template <class V, class Load>
CONV_INLINE row_window<V, Load> make_rows(Load l) {
  return row_window<V, Load>(l);
}

// ---------------------------------------------------------------------------
// Raised-precision kernels into the 32-bit buffer, block W wide.

template <class V, int W>
void copy8(const uint8_t* src, int ss, int h, const conv_params& cp) {
  constexpr int C = chunk<V, W>;
  for (int y = 0; y < h; ++y, src += ss)
    for (int x = 0; x < W; x += C) {
      const reg_t<V> v = V::template widen8<C>(src + x);
      const reg_t<V> lo = V::template slli32<9>(V::unpacklo16(v, V::zero()));
      const reg_t<V> hi = V::template slli32<9>(V::unpackhi16(v, V::zero()));
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, lo, hi, cp.do_average);
    }
}

template <class V, int W>
void x8(const uint8_t* src, int ss, int h, const int16_t* kx, const conv_params& cp) {
  constexpr int C = chunk<V, W>;
  const byte_taps<V> k(kx);
  const hmasks<V> m;
  const reg_t<V> round = V::set1_16(KERNEL_BYTE_ROUNDING), unbias = V::set1_16(512);
  for (int y = 0; y < h; ++y, src += ss)
    for (int x = 0; x < W; x += C) {
      // (im << 7) - 2^16 with im < 2^11 is (im - 512) << 7.
      const reg_t<V> im = V::template srai16<4>(V::add16(hsum8<V, C>(src + x, k, m), round));
      reg_t<V> lo, hi;
      widen16<V>(V::sub16(im, unbias), &lo, &hi);
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, V::template slli32<7>(lo),
                  V::template slli32<7>(hi), cp.do_average);
    }
}

inline int tap_sum(const int16_t* k) {
  int s = 0;
  for (int i = 0; i < 8; ++i) s += k[i];
  return s;
}

template <class V, int W>
void y8(const uint8_t* src, int ss, int h, const int16_t* ky, const conv_params& cp) {
  constexpr int C = chunk<V, W>;
  const byte_taps<V> k(ky);
  const reg_t<V> bias = V::set1_32(512 * tap_sum(ky) - 65536);
  for (int x = 0; x < W; x += C) {
    const uint8_t* col = src - 3 * static_cast<ptrdiff_t>(ss) + x;
    auto rows = make_rows<V>([=](int i) { return V::template row8<C>(col + static_cast<ptrdiff_t>(i) * ss); });
    for (int y = 0; y < h; ++y) {
      rows.fetch(y);
      reg_t<V> lo, hi;
      widen16<V>(vsum8<V>(rows.r, k), &lo, &hi);
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, V::add32(V::template slli32<3>(lo), bias),
                  V::add32(V::template slli32<3>(hi), bias), cp.do_average);
      rows.advance();
    }
  }
}

// Scratch rows of 16-bit intermediates: whole vectors even for narrow blocks.
template <int W>
inline constexpr int im_stride = W < 16 ? 16 : W;

// Vertical pass of the 2D kernels over the 16-bit intermediates.
template <class V, int W>
void vertical_from_im(const int16_t* im, int h, const int16_t* ky, const conv_params& cp, int32_t offset) {
  constexpr int C = chunk<V, W>, IS = im_stride<W>;
  const word_taps<V> k(ky);
  const reg_t<V> off = V::set1_32(offset);
  for (int x = 0; x < W; x += C) {
    auto rows = make_rows<V>([=](int i) { return V::template load16<V::n16>(im + i * IS + x); });
    for (int y = 0; y < h; ++y) {
      rows.fetch(y);
      reg_t<V> lo, hi;
      vsum16<V>(rows.r, k, &lo, &hi);
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, V::sub32(lo, off), V::sub32(hi, off),
                  cp.do_average);
      rows.advance();
    }
  }
}

template <class V, int W>
void conv2d8(const uint8_t* src, int ss, int h, const int16_t* kx, const int16_t* ky, const conv_params& cp) {
  constexpr int C = chunk<V, W>, IS = im_stride<W>;
  alignas(32) int16_t im[(MAX_CONV_BLOCK + 7) * IS];
  const byte_taps<V> k(kx);
  const hmasks<V> m;
  const reg_t<V> round = V::set1_16(KERNEL_BYTE_ROUNDING);
  const uint8_t* s = src - 3 * static_cast<ptrdiff_t>(ss);
  for (int y = 0; y < h + 7; ++y, s += ss)
    for (int x = 0; x < W; x += C)
      V::template store16<V::n16>(im + y * IS + x, V::template srai16<4>(V::add16(hsum8<V, C>(s + x, k, m), round)));
  vertical_from_im<V, W>(im, h, ky, cp, 1 << 16);
}

template <class V, int W>
void copy16(const uint16_t* src, int ss, int h, const conv_params& cp) {
  constexpr int C = chunk<V, W>;
  for (int y = 0; y < h; ++y, src += ss)
    for (int x = 0; x < W; x += C) {
      const reg_t<V> v = V::template load16<C>(src + x);
      const reg_t<V> lo = V::template slli32<9>(V::unpacklo16(v, V::zero()));
      const reg_t<V> hi = V::template slli32<9>(V::unpackhi16(v, V::zero()));
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, lo, hi, cp.do_average);
    }
}

// First rounding of 16-bit horizontal sums, saturated to 16 bits as the
// portable form stores them.
template <class V>
CONV_INLINE reg_t<V> first_round16(reg_t<V> lo, reg_t<V> hi, reg_t<V> add) {
  return V::packs32(V::template srai32<5>(V::add32(lo, add)), V::template srai32<5>(V::add32(hi, add)));
}

template <class V, int W>
void x16(const uint16_t* src, int ss, int h, const int16_t* kx, const conv_params& cp, int bd) {
  constexpr int C = chunk<V, W>;
  const word_taps<V> k(kx);
  const reg_t<V> add = V::set1_32(16 + (1 << (bd + 6))), off = V::set1_32(1 << (bd + 8));
  for (int y = 0; y < h; ++y, src += ss)
    for (int x = 0; x < W; x += C) {
      reg_t<V> lo, hi;
      hsum16<V, C>(src + x, k, &lo, &hi);
      widen16<V>(first_round16<V>(lo, hi, add), &lo, &hi);
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, V::sub32(V::template slli32<7>(lo), off),
                  V::sub32(V::template slli32<7>(hi), off), cp.do_average);
    }
}

template <class V, int W>
void y16(const uint16_t* src, int ss, int h, const int16_t* ky, const conv_params& cp, int bd) {
  constexpr int C = chunk<V, W>;
  const word_taps<V> k(ky);
  const reg_t<V> bias = V::set1_32((tap_sum(ky) << (bd + 1)) - (1 << (bd + 8)));
  for (int x = 0; x < W; x += C) {
    const uint16_t* col = src - 3 * static_cast<ptrdiff_t>(ss) + x;
    auto rows = make_rows<V>([=](int i) { return V::template load16<C>(col + static_cast<ptrdiff_t>(i) * ss); });
    for (int y = 0; y < h; ++y) {
      rows.fetch(y);
      reg_t<V> lo, hi;
      vsum16<V>(rows.r, k, &lo, &hi);
      put32<V, C>(cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x, V::add32(V::template slli32<2>(lo), bias),
                  V::add32(V::template slli32<2>(hi), bias), cp.do_average);
      rows.advance();
    }
  }
}

template <class V, int W>
void conv2d16(const uint16_t* src, int ss, int h, const int16_t* kx, const int16_t* ky, const conv_params& cp,
              int bd) {
  constexpr int C = chunk<V, W>, IS = im_stride<W>;
  alignas(32) int16_t im[(MAX_CONV_BLOCK + 7) * IS];
  const word_taps<V> k(kx);
  const reg_t<V> add = V::set1_32(16 + (1 << (bd + 6)));
  const uint16_t* s = src - 3 * static_cast<ptrdiff_t>(ss);
  for (int y = 0; y < h + 7; ++y, s += ss)
    for (int x = 0; x < W; x += C) {
      reg_t<V> lo, hi;
      hsum16<V, C>(s + x, k, &lo, &hi);
      V::template store16<V::n16>(im + y * IS + x, first_round16<V>(lo, hi, add));
    }
  vertical_from_im<V, W>(im, h, ky, cp, 1 << (bd + 8));
}

// ---------------------------------------------------------------------------
// Final rounding.

template <class V, int C>
CONV_INLINE reg_t<V> rounded16(const int32_t* src, reg_t<V> half, simd128::reg bits) {
  reg_t<V> lo, hi;
  V::template load32<C>(src, &lo, &hi);
  return V::packs32(V::sra32(V::add32(lo, half), bits), V::sra32(V::add32(hi, half), bits));
}

template <class V, int W>
void round8(const int32_t* src, int ss, uint8_t* dst, int ds, int h, int bits) {
  constexpr int C = chunk<V, W>;
  const reg_t<V> half = V::set1_32((1 << bits) >> 1);
  const simd128::reg n = simd128::from_i32(bits);
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < W; x += C) V::template store8<C>(dst + x, V::pack8(rounded16<V, C>(src + x, half, n)));
}

template <class V, int W>
void round16(const int32_t* src, int ss, uint16_t* dst, int ds, int h, int bits, int bd) {
  constexpr int C = chunk<V, W>;
  const reg_t<V> half = V::set1_32((1 << bits) >> 1), max = V::set1_16((1 << bd) - 1);
  const simd128::reg n = simd128::from_i32(bits);
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < W; x += C)
      V::template store16<C>(dst + x, V::min16(V::max16(rounded16<V, C>(src + x, half, n), V::zero()), max));
}

// ---------------------------------------------------------------------------
// The two-pass form with direct samples.

template <class V, int W>
void direct_copy8(const uint8_t* src, int ss, uint8_t* dst, int ds, int h, bool average) {
  constexpr int C = chunk<V, W>;
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < W; x += C) put8<V, C>(dst + x, V::template load8<C>(src + x), average);
}

// One horizontal pass of clip((sum + 64) >> 7) into rows of bytes.
template <class V, int W>
void direct_h8(const uint8_t* src, int ss, uint8_t* dst, int ds, int rows, const int16_t* kx, bool average) {
  constexpr int C = chunk<V, W>;
  const byte_taps<V> k(kx);
  const hmasks<V> m;
  const reg_t<V> scale = V::set1_16(1 << 9);  // mulhrs by 2^9: (h + 32) >> 6
  for (int y = 0; y < rows; ++y, src += ss, dst += ds)
    for (int x = 0; x < W; x += C)
      put8<V, C>(dst + x, V::pack8(V::mulhrs16(hsum8<V, C>(src + x, k, m), scale)), average);
}

template <class V, int W>
void direct_v8(const uint8_t* src, int ss, uint8_t* dst, int ds, int h, const int16_t* ky, bool average) {
  constexpr int C = chunk<V, W>;
  const byte_taps<V> k(ky);
  const reg_t<V> scale = V::set1_16(1 << 9);
  for (int x = 0; x < W; x += C) {
    const uint8_t* col = src - 3 * static_cast<ptrdiff_t>(ss) + x;
    auto rows = make_rows<V>([=](int i) { return V::template row8<C>(col + static_cast<ptrdiff_t>(i) * ss); });
    for (int y = 0; y < h; ++y) {
      rows.fetch(y);
      put8<V, C>(dst + static_cast<ptrdiff_t>(y) * ds + x, V::pack8(V::mulhrs16(vsum8<V>(rows.r, k), scale)), average);
      rows.advance();
    }
  }
}

template <class V, int W>
void direct_2d8(const uint8_t* src, int ss, uint8_t* dst, int ds, int h, const int16_t* kx, const int16_t* ky,
                bool average) {
  alignas(32) uint8_t im[(MAX_CONV_BLOCK + 7) * W];
  direct_h8<V, W>(src - 3 * static_cast<ptrdiff_t>(ss), ss, im, W, h + 7, kx, false);
  direct_v8<V, W>(im + 3 * W, W, dst, ds, h, ky, average);
}

template <class V, int W>
void direct_copy16(const uint16_t* src, int ss, uint16_t* dst, int ds, int h, bool average) {
  constexpr int C = chunk<V, W>;
  for (int y = 0; y < h; ++y, src += ss, dst += ds)
    for (int x = 0; x < W; x += C) put16<V, C>(dst + x, V::template load16<C>(src + x), average);
}

// clip((sum + 64) >> 7) of a pair of 32-bit sums, in column order.
template <class V>
CONV_INLINE reg_t<V> direct_round16(reg_t<V> lo, reg_t<V> hi, reg_t<V> max) {
  const reg_t<V> r = V::set1_32(64);
  const reg_t<V> v = V::packs32(V::template srai32<7>(V::add32(lo, r)), V::template srai32<7>(V::add32(hi, r)));
  return V::min16(V::max16(v, V::zero()), max);
}

template <class V, int W>
void direct_h16(const uint16_t* src, int ss, uint16_t* dst, int ds, int rows, const int16_t* kx, bool average,
                int bd) {
  constexpr int C = chunk<V, W>;
  const word_taps<V> k(kx);
  const reg_t<V> max = V::set1_16((1 << bd) - 1);
  for (int y = 0; y < rows; ++y, src += ss, dst += ds)
    for (int x = 0; x < W; x += C) {
      reg_t<V> lo, hi;
      hsum16<V, C>(src + x, k, &lo, &hi);
      put16<V, C>(dst + x, direct_round16<V>(lo, hi, max), average);
    }
}

template <class V, int W>
void direct_v16(const uint16_t* src, int ss, uint16_t* dst, int ds, int h, const int16_t* ky, bool average, int bd) {
  constexpr int C = chunk<V, W>;
  const word_taps<V> k(ky);
  const reg_t<V> max = V::set1_16((1 << bd) - 1);
  for (int x = 0; x < W; x += C) {
    const uint16_t* col = src - 3 * static_cast<ptrdiff_t>(ss) + x;
    auto rows = make_rows<V>([=](int i) { return V::template load16<C>(col + static_cast<ptrdiff_t>(i) * ss); });
    for (int y = 0; y < h; ++y) {
      rows.fetch(y);
      reg_t<V> lo, hi;
      vsum16<V>(rows.r, k, &lo, &hi);
      put16<V, C>(dst + static_cast<ptrdiff_t>(y) * ds + x, direct_round16<V>(lo, hi, max), average);
      rows.advance();
    }
  }
}

template <class V, int W>
void direct_2d16(const uint16_t* src, int ss, uint16_t* dst, int ds, int h, const int16_t* kx, const int16_t* ky,
                 bool average, int bd) {
  alignas(32) uint16_t im[(MAX_CONV_BLOCK + 7) * W];
  direct_h16<V, W>(src - 3 * static_cast<ptrdiff_t>(ss), ss, im, W, h + 7, kx, false, bd);
  direct_v16<V, W>(im + 3 * W, W, dst, ds, h, ky, average, bd);
}

// ---------------------------------------------------------------------------
// Slot forms: the block widths go to the vector kernels, everything else to
// the portable form.

// Calls f.operator()<V, W>() for the block width w, with 16-byte vectors up
// to width 8 and Wide above; false for a width without a vector kernel.
template <class Wide, class F>
bool by_width(int w, F&& f) {
  switch (w) {
    case 2: f.template operator()<v128, 2>(); return true;
    case 4: f.template operator()<v128, 4>(); return true;
    case 8: f.template operator()<v128, 8>(); return true;
    case 16: f.template operator()<Wide, 16>(); return true;
    case 32: f.template operator()<Wide, 32>(); return true;
    case 64: f.template operator()<Wide, 64>(); return true;
    default: return false;
  }
}

// The rounding block prediction uses; the vector kernels are written for it.
inline bool block_rounding(const conv_params& cp) { return cp.round_0 == 5 && cp.round_1 == 0; }
// Up to 12 bits no intermediate of the vector kernels saturates unless the
// portable form's does.
inline bool vector_depth(int bd) { return bd >= 8 && bd <= 12; }

template <class Wide>
void convolve_copy_simd(const uint8_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                        const conv_params* cp) {
  if (block_rounding(*cp) && by_width<Wide>(w, [&]<class V, int W>() { copy8<V, W>(src, ss, h, *cp); })) return;
  convolve_copy_c(src, ss, w, h, kx, ky, cp);
}
template <class Wide>
void convolve_x_simd(const uint8_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                     const conv_params* cp) {
  if (block_rounding(*cp) && kernel_fits_bytes(kx) &&
      by_width<Wide>(w, [&]<class V, int W>() { x8<V, W>(src, ss, h, kx, *cp); }))
    return;
  convolve_x_c(src, ss, w, h, kx, ky, cp);
}
template <class Wide>
void convolve_y_simd(const uint8_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                     const conv_params* cp) {
  if (block_rounding(*cp) && kernel_fits_bytes(ky) &&
      by_width<Wide>(w, [&]<class V, int W>() { y8<V, W>(src, ss, h, ky, *cp); }))
    return;
  convolve_y_c(src, ss, w, h, kx, ky, cp);
}
template <class Wide>
void convolve_2d_simd(const uint8_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                      const conv_params* cp) {
  if (block_rounding(*cp) && kernel_fits_bytes(kx) &&
      by_width<Wide>(w, [&]<class V, int W>() { conv2d8<V, W>(src, ss, h, kx, ky, *cp); }))
    return;
  convolve_2d_c(src, ss, w, h, kx, ky, cp);
}

template <class Wide>
void convolve_copy_hbd_simd(const uint16_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                            const conv_params* cp, int bd) {
  if (block_rounding(*cp) && vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { copy16<V, W>(src, ss, h, *cp); }))
    return;
  convolve_copy_hbd_c(src, ss, w, h, kx, ky, cp, bd);
}
template <class Wide>
void convolve_x_hbd_simd(const uint16_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                         const conv_params* cp, int bd) {
  if (block_rounding(*cp) && vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { x16<V, W>(src, ss, h, kx, *cp, bd); }))
    return;
  convolve_x_hbd_c(src, ss, w, h, kx, ky, cp, bd);
}
template <class Wide>
void convolve_y_hbd_simd(const uint16_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                         const conv_params* cp, int bd) {
  if (block_rounding(*cp) && vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { y16<V, W>(src, ss, h, ky, *cp, bd); }))
    return;
  convolve_y_hbd_c(src, ss, w, h, kx, ky, cp, bd);
}
template <class Wide>
void convolve_2d_hbd_simd(const uint16_t* src, int ss, int w, int h, const int16_t* kx, const int16_t* ky,
                          const conv_params* cp, int bd) {
  if (block_rounding(*cp) && vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { conv2d16<V, W>(src, ss, h, kx, ky, *cp, bd); }))
    return;
  convolve_2d_hbd_c(src, ss, w, h, kx, ky, cp, bd);
}

inline bool vector_bits(int bits) { return bits >= 0 && bits <= 30; }

template <class Wide>
void round_simd(const int32_t* src, int ss, uint8_t* dst, int ds, int w, int h, int bits) {
  if (vector_bits(bits) && by_width<Wide>(w, [&]<class V, int W>() { round8<V, W>(src, ss, dst, ds, h, bits); }))
    return;
  convolve_round_c(src, ss, dst, ds, w, h, bits);
}
template <class Wide>
void round_hbd_simd(const int32_t* src, int ss, uint16_t* dst, int ds, int w, int h, int bits, int bd) {
  if (vector_bits(bits) && vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { round16<V, W>(src, ss, dst, ds, h, bits, bd); }))
    return;
  convolve_round_hbd_c(src, ss, dst, ds, w, h, bits, bd);
}

template <class Wide>
void direct_copy_simd(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, const int16_t* kx,
                      const int16_t* ky, int avg) {
  if (by_width<Wide>(w, [&]<class V, int W>() { direct_copy8<V, W>(src, ss, dst, ds, h, avg); })) return;
  convolve_direct_copy_c(src, ss, dst, ds, w, h, kx, ky, avg);
}
template <class Wide>
void direct_x_simd(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, const int16_t* kx,
                   const int16_t* ky, int avg) {
  if (kernel_fits_bytes(kx) &&
      by_width<Wide>(w, [&]<class V, int W>() { direct_h8<V, W>(src, ss, dst, ds, h, kx, avg); }))
    return;
  convolve_direct_x_c(src, ss, dst, ds, w, h, kx, ky, avg);
}
template <class Wide>
void direct_y_simd(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, const int16_t* kx,
                   const int16_t* ky, int avg) {
  if (kernel_fits_bytes(ky) &&
      by_width<Wide>(w, [&]<class V, int W>() { direct_v8<V, W>(src, ss, dst, ds, h, ky, avg); }))
    return;
  convolve_direct_y_c(src, ss, dst, ds, w, h, kx, ky, avg);
}
template <class Wide>
void direct_2d_simd(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, const int16_t* kx,
                    const int16_t* ky, int avg) {
  if (kernel_fits_bytes(kx) && kernel_fits_bytes(ky) &&
      by_width<Wide>(w, [&]<class V, int W>() { direct_2d8<V, W>(src, ss, dst, ds, h, kx, ky, avg); }))
    return;
  convolve_direct_2d_c(src, ss, dst, ds, w, h, kx, ky, avg);
}

template <class Wide>
void direct_copy_hbd_simd(const uint16_t* src, int ss, uint16_t* dst, int ds, int w, int h, const int16_t* kx,
                          const int16_t* ky, int avg, int bd) {
  if (by_width<Wide>(w, [&]<class V, int W>() { direct_copy16<V, W>(src, ss, dst, ds, h, avg); })) return;
  convolve_direct_copy_hbd_c(src, ss, dst, ds, w, h, kx, ky, avg, bd);
}
template <class Wide>
void direct_x_hbd_simd(const uint16_t* src, int ss, uint16_t* dst, int ds, int w, int h, const int16_t* kx,
                       const int16_t* ky, int avg, int bd) {
  if (vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { direct_h16<V, W>(src, ss, dst, ds, h, kx, avg, bd); }))
    return;
  convolve_direct_x_hbd_c(src, ss, dst, ds, w, h, kx, ky, avg, bd);
}
template <class Wide>
void direct_y_hbd_simd(const uint16_t* src, int ss, uint16_t* dst, int ds, int w, int h, const int16_t* kx,
                       const int16_t* ky, int avg, int bd) {
  if (vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { direct_v16<V, W>(src, ss, dst, ds, h, ky, avg, bd); }))
    return;
  convolve_direct_y_hbd_c(src, ss, dst, ds, w, h, kx, ky, avg, bd);
}
template <class Wide>
void direct_2d_hbd_simd(const uint16_t* src, int ss, uint16_t* dst, int ds, int w, int h, const int16_t* kx,
                        const int16_t* ky, int avg, int bd) {
  if (vector_depth(bd) &&
      by_width<Wide>(w, [&]<class V, int W>() { direct_2d16<V, W>(src, ss, dst, ds, h, kx, ky, avg, bd); }))
    return;
  convolve_direct_2d_hbd_c(src, ss, dst, ds, w, h, kx, ky, avg, bd);
}

template <class Wide>
void fill_inter(inter_kernels* k) {
  k->convolve[CONV_COPY] = convolve_copy_simd<Wide>;
  k->convolve[CONV_X] = convolve_x_simd<Wide>;
  k->convolve[CONV_Y] = convolve_y_simd<Wide>;
  k->convolve[CONV_2D] = convolve_2d_simd<Wide>;
  k->convolve_hbd[CONV_COPY] = convolve_copy_hbd_simd<Wide>;
  k->convolve_hbd[CONV_X] = convolve_x_hbd_simd<Wide>;
  k->convolve_hbd[CONV_Y] = convolve_y_hbd_simd<Wide>;
  k->convolve_hbd[CONV_2D] = convolve_2d_hbd_simd<Wide>;
  k->round = round_simd<Wide>;
  k->round_hbd = round_hbd_simd<Wide>;
  k->direct[CONV_COPY] = direct_copy_simd<Wide>;
  k->direct[CONV_X] = direct_x_simd<Wide>;
  k->direct[CONV_Y] = direct_y_simd<Wide>;
  k->direct[CONV_2D] = direct_2d_simd<Wide>;
  k->direct_hbd[CONV_COPY] = direct_copy_hbd_simd<Wide>;
  k->direct_hbd[CONV_X] = direct_x_hbd_simd<Wide>;
  k->direct_hbd[CONV_Y] = direct_y_hbd_simd<Wide>;
  k->direct_hbd[CONV_2D] = direct_2d_hbd_simd<Wide>;
}

}  // namespace
}  // namespace zeb

#undef CONV_INLINE
#undef CONV_UNROLL
