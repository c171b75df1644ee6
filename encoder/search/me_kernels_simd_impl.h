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
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

constexpr int log2_of(int v) { return v <= 1 ? 0 : 1 + log2_of(v / 2); }

// Lane types: the loads of block rows, and the sums and averages of whole
// blocks.
#if defined(__SSE2__)
struct lanes128 : simd128 {
  // One register of the samples of a block W wide: a piece of a row, or
  // the rows that fill it.
  template <int W, class T>
  static reg rows(const T* p, int stride) {
    constexpr int row_bytes = W * int(sizeof(T));
    if constexpr (row_bytes >= 16) {
      return load(p);
    } else if constexpr (row_bytes == 8) {
      return unpacklo64(load_lo64(p), load_lo64(p + stride));
    } else {
      static_assert(row_bytes == 4);
      const reg a = unpacklo32(load_lo32(p), load_lo32(p + stride));
      const reg b = unpacklo32(load_lo32(p + 2 * stride), load_lo32(p + 3 * stride));
      return unpacklo64(a, b);
    }
  }
  // Non-negative 32-bit lanes widened and added into 64-bit lanes.
  static reg widen_add64(reg acc, reg v) {
    acc = add64(acc, unpacklo32(v, zero()));
    return add64(acc, unpackhi32(v, zero()));
  }
  // Averages n samples (n * sample size a multiple of 16 bytes) of two
  // contiguous blocks into the first.
  static void average8(uint8_t* p, const uint8_t* q, int n) {
    for (int i = 0; i < n; i += 16) store(p + i, avg_u8(load(p + i), load(q + i)));
  }
  static void average16(uint16_t* p, const uint16_t* q, int n) {
    for (int i = 0; i < n; i += 8) store(p + i, avg_u16(load(p + i), load(q + i)));
  }
};

// The bilinear step (a * t0 + b * t1 + 4) >> 3 of 16-bit lanes.
template <class S>
inline typename S::reg bilinear16(typename S::reg a, typename S::reg b, typename S::reg t0, typename S::reg t1) {
  const typename S::reg s = S::add16(S::mullo16(a, t0), S::mullo16(b, t1));
  return S::template srli16<3>(S::add16(s, S::set1_16(4)));
}
#endif

#if defined(__AVX2__)
struct lanes256 : simd256 {
  template <int W, class T>
  static reg rows(const T* p, int stride) {
    constexpr int row_bytes = W * int(sizeof(T));
    if constexpr (row_bytes >= 32) {
      return load(p);
    } else if constexpr (row_bytes == 16) {
      return join(simd128::load(p), simd128::load(p + stride));
    } else {
      static_assert(row_bytes == 8);
      return join(lanes128::rows<W>(p, stride), lanes128::rows<W>(p + 2 * stride, stride));
    }
  }
  static reg widen_add64(reg acc, reg v) {
    acc = add64(acc, unpacklo32(v, zero()));
    return add64(acc, unpackhi32(v, zero()));
  }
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

template <class V, int W, class T>
inline typename V::reg rows(const T* p, int stride) {
  return V::template rows<W>(p, stride);
}

template <class V, int W, int H>
uint32_t sad8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    acc = V::add64(acc, V::sad_u8(rows<V, W>(src + so, ss), rows<V, W>(ref + ro, rs)));
  });
  return static_cast<uint32_t>(V::hsum64(acc));
}

template <class V, int W, int H>
uint32_t sad_avg8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, const uint8_t* second) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int qo) {
    const typename V::reg pred = V::avg_u8(rows<V, W>(ref + ro, rs), rows<V, W>(second + qo, W));
    acc = V::add64(acc, V::sad_u8(rows<V, W>(src + so, ss), pred));
  });
  return static_cast<uint32_t>(V::hsum64(acc));
}

template <class V, int W, int H>
void sad_x4_8_v(const uint8_t* src, int ss, const uint8_t* const ref[4], int rs, uint32_t out[4]) {
  typename V::reg a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
  const uint8_t *r0 = ref[0], *r1 = ref[1], *r2 = ref[2], *r3 = ref[3];
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg a = rows<V, W>(src + so, ss);
    a0 = V::add64(a0, V::sad_u8(a, rows<V, W>(r0 + ro, rs)));
    a1 = V::add64(a1, V::sad_u8(a, rows<V, W>(r1 + ro, rs)));
    a2 = V::add64(a2, V::sad_u8(a, rows<V, W>(r2 + ro, rs)));
    a3 = V::add64(a3, V::sad_u8(a, rows<V, W>(r3 + ro, rs)));
  });
  out[0] = static_cast<uint32_t>(V::hsum64(a0));
  out[1] = static_cast<uint32_t>(V::hsum64(a1));
  out[2] = static_cast<uint32_t>(V::hsum64(a2));
  out[3] = static_cast<uint32_t>(V::hsum64(a3));
}

// |a - b| of 16-bit samples summed in pairs into 32-bit lanes.
template <class V>
inline typename V::reg abs_sum16(typename V::reg a, typename V::reg b) {
  return V::madd16(V::absdiff_u16(a, b), V::set1_16(1));
}

template <class V, int W, int H>
uint32_t sad16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    acc = V::add32(acc, abs_sum16<V>(rows<V, W>(src + so, ss), rows<V, W>(ref + ro, rs)));
  });
  return static_cast<uint32_t>(V::hsum_u32_wide(acc));
}

template <class V, int W, int H>
uint32_t sad_avg16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, const uint16_t* second) {
  typename V::reg acc = V::zero();
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int qo) {
    const typename V::reg pred = V::avg_u16(rows<V, W>(ref + ro, rs), rows<V, W>(second + qo, W));
    acc = V::add32(acc, abs_sum16<V>(rows<V, W>(src + so, ss), pred));
  });
  return static_cast<uint32_t>(V::hsum_u32_wide(acc));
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
  out[0] = static_cast<uint32_t>(V::hsum_u32_wide(a0));
  out[1] = static_cast<uint32_t>(V::hsum_u32_wide(a1));
  out[2] = static_cast<uint32_t>(V::hsum_u32_wide(a2));
  out[3] = static_cast<uint32_t>(V::hsum_u32_wide(a3));
}

// Sum and squared error of 8-bit blocks (ref may be a contiguous block).
template <class V, int W, int H>
void sums8_v(const uint8_t* src, int ss, const uint8_t* ref, int rs, int64_t* sum, uint64_t* sse) {
  typename V::reg sq = V::zero(), sm = V::zero();
  for_each_reg<V, W, H, uint8_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg a = rows<V, W>(src + so, ss), b = rows<V, W>(ref + ro, rs);
    const typename V::reg dl = V::sub16(V::unpacklo8(a, V::zero()), V::unpacklo8(b, V::zero()));
    const typename V::reg dh = V::sub16(V::unpackhi8(a, V::zero()), V::unpackhi8(b, V::zero()));
    sq = V::add32(sq, V::add32(V::madd16(dl, dl), V::madd16(dh, dh)));
    sm = V::add32(sm, V::madd16(V::add16(dl, dh), V::set1_16(1)));
  });
  *sum = V::hsum32_wide(sm);
  *sse = V::hsum_u32_wide(sq);
}

template <class V, int W, int H>
void sums16_v(const uint16_t* src, int ss, const uint16_t* ref, int rs, int64_t* sum, uint64_t* sse) {
  typename V::reg sq64 = V::zero(), sq = V::zero(), sm = V::zero();
  int steps = 0;
  for_each_reg<V, W, H, uint16_t>(ss, rs, [&](ptrdiff_t so, ptrdiff_t ro, int) {
    const typename V::reg d = V::sub16(rows<V, W>(src + so, ss), rows<V, W>(ref + ro, rs));
    sq = V::add32(sq, V::madd16(d, d));
    sm = V::add32(sm, V::madd16(d, V::set1_16(1)));
    if (++steps == 32) {
      sq64 = V::widen_add64(sq64, sq);
      sq = V::zero();
      steps = 0;
    }
  });
  *sum = V::hsum32_wide(sm);
  *sse = V::hsum64(V::widen_add64(sq64, sq));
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
  using S = simd128;
  const S::reg t0 = S::set1_16(8 - k), t1 = S::set1_16(k), z = S::zero();
  for (int r = 0; r < out_h; ++r, in += in_stride, out += W) {
    if constexpr (W == 4) {
      const S::reg v =
          bilinear16<S>(S::unpacklo8(S::load_lo32(in), z), S::unpacklo8(S::load_lo32(in + step), z), t0, t1);
      S::store_lo32(out, S::packus16(v, v));
    } else {
      int c = 0;
#if defined(__AVX2__)
      if constexpr (V::bytes == 32 && W >= 16) {
        using L = simd256;
        const L::reg u0 = L::set1_16(8 - k), u1 = L::set1_16(k);
        for (; c < W; c += 16) {
          const L::reg a = L::extend_u8_16(S::load(in + c)), b = L::extend_u8_16(S::load(in + c + step));
          const L::reg v = bilinear16<L>(a, b, u0, u1);
          S::store(out + c, L::lo_half(L::permute4x64<0x08>(L::packus16(v, v))));
        }
      }
#endif
      for (; c < W; c += 8) {
        const S::reg v =
            bilinear16<S>(S::unpacklo8(S::load_lo64(in + c), z), S::unpacklo8(S::load_lo64(in + c + step), z), t0, t1);
        S::store_lo64(out + c, S::packus16(v, v));
      }
    }
  }
}

template <class V, int W>
void bilinear_pass16(const uint16_t* in, int in_stride, int step, int k, uint16_t* out, int out_h) {
  using S = simd128;
  const S::reg t0 = S::set1_16(8 - k), t1 = S::set1_16(k);
  for (int r = 0; r < out_h; ++r, in += in_stride, out += W) {
    if constexpr (W == 4) {
      S::store_lo64(out, bilinear16<S>(S::load_lo64(in), S::load_lo64(in + step), t0, t1));
    } else {
      int c = 0;
#if defined(__AVX2__)
      if constexpr (V::bytes == 32 && W >= 16) {
        using L = simd256;
        const L::reg u0 = L::set1_16(8 - k), u1 = L::set1_16(k);
        for (; c < W; c += 16) L::store(out + c, bilinear16<L>(L::load(in + c), L::load(in + c + step), u0, u1));
      }
#endif
      for (; c < W; c += 8) S::store(out + c, bilinear16<S>(S::load(in + c), S::load(in + c + step), t0, t1));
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
