// Vector forms of quantize_fast and quantize_dead_zone without matrices,
// written once over a lane type; quantize_sse41.cc and quantize_avx2.cc
// include this header. Everything here has internal linkage.
//
// Each coefficient's result depends only on its own value and on whether it
// is DC, so the blocks are quantized in coefficient order, a vector at a
// time; only the end of block needs the scan. The zero-bin quantizer's
// trimming of trailing in-bin coefficients changes nothing in the flat
// case (a trimmed coefficient fails the bin test of the main loop too), so
// it is left out.
//
// Exactness in 32-bit lanes. Magnitudes are clamped to 2^30 before use
// (every magnitude above the largest clamp limit plus rounding gives the
// same result), so |c| of INT32_MIN is harmless. The portable products are
// 64-bit; here they are split so that every partial product fits 32 bits:
//   fast:      (a * 32 * mult) >> (21 - es) = (a * mult) >> (16 - es), and
//              with a = ah * 2^16 + al (0 <= al < 2^16)
//              = ((ah * mult) << es) + ((al * mult) >> (16 - es));
//   dead zone: (32a * mult) >> 16 = (a * mult) >> 11, with a = ah * 2^11 + al
//              = ah * mult + ((al * mult) >> 11); then with b = 32a + that
//              = bh * 2^16 + bl, (post * b) >> (21 - es)
//              = (bh * post + ((bl * post) >> 16)) >> (5 - es).
// At 8 bits the clamp keeps a below 2^15 and the first products fit whole.
// The dequantized product q * step stays below 2^22 for the constants
// derive_quant_constants makes (mult and post divide by the step), and is
// formed in 32 bits.
//
// The scan must be a permutation of the block's coefficient indices, as
// every scan table is.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "encoder/quantize.h"
#include "platform/simd_lanes_sse.h"
#if defined(__AVX2__)
#include "platform/simd_lanes_avx2.h"
#endif

namespace zeb {
namespace {

// Lane types: 32-bit lanes, and the vector of a block's first lanes.
#if defined(__SSE4_1__)
struct qvec4 : simd128 {
  // Lane 0 from first, every other lane from rest.
  static reg first_lane(int32_t first, int32_t rest) { return _mm_insert_epi32(_mm_set1_epi32(rest), first, 0); }
};
#endif

#if defined(__AVX2__)
struct qvec8 : simd256 {
  static reg first_lane(int32_t first, int32_t rest) {
    return _mm256_blend_epi32(_mm256_set1_epi32(rest), _mm256_castsi128_si256(_mm_cvtsi32_si128(first)), 1);
  }
};
#endif

inline int32_t round_by(int32_t v, int s) { return (v + ((1 << s) >> 1)) >> s; }

// The constants of one vector: lane 0 of a block's first vector takes the
// DC values, every other lane the AC values.
template <class V>
struct lane_constants {
  using reg = typename V::reg;
  reg thr_less1;  // magnitudes above this pass the bin test
  reg rnd, mult, post, step;
  lane_constants(const int32_t (&v)[5][2], bool first)
      : thr_less1(make(v[0], first)),
        rnd(make(v[1], first)),
        mult(make(v[2], first)),
        post(make(v[3], first)),
        step(make(v[4], first)) {}
  static reg make(const int32_t (&dc_ac)[2], bool first) {
    return first ? V::first_lane(dc_ac[0], dc_ac[1]) : V::set1_32(dc_ac[1]);
  }
};

// Quantizes a whole block in coefficient order, then finds the end of
// block in the scan. kDeadZone picks the zero-bin arithmetic; kWide the
// split products that magnitude limits above 2^15 need.
template <class V, bool kDeadZone, bool kWide>
void quantize_block_v(const int32_t* coeff, int count, const int32_t (&k)[5][2], int es, int32_t limit,
                      int32_t* qcoeff, int32_t* dqcoeff, uint16_t* eob, const int16_t* scan) {
  using reg = typename V::reg;
  constexpr int L = V::n32;
  const lane_constants<V> first(k, true), rest(k, false);
  const reg cap = V::set1_32(1 << 30), lim = V::set1_32(limit);
  const reg low16 = V::set1_32(0xFFFF), low11 = V::set1_32(0x7FF);
  reg zeros = V::set1_32(0);  // minus the number of zero levels, per lane
  for (int i = 0; i < count; i += L) {
    const lane_constants<V>& kc = i == 0 ? first : rest;
    const reg c = V::load(coeff + i);
    const reg mag = V::min_u32(V::abs32(c), cap);
    const reg pass = V::gt32(mag, kc.thr_less1);
    if (V::all_zero(pass)) {  // all inside the bin: the common case of high frequencies
      V::store(qcoeff + i, V::set1_32(0));
      V::store(dqcoeff + i, V::set1_32(0));
      zeros = V::add32(zeros, V::set1_32(-1));
      continue;
    }
    const reg a = V::min32(V::add32(mag, kc.rnd), lim);
    reg t;
    if constexpr (!kDeadZone) {
      if constexpr (kWide) {
        const reg hi = V::mullo32(V::template srai32<16>(a), kc.mult);
        const reg lo = V::mullo32(V::bit_and(a, low16), kc.mult);
        t = V::add32(V::sll32(hi, es), V::sra32(lo, 16 - es));
      } else {
        t = V::sra32(V::mullo32(a, kc.mult), 16 - es);
      }
    } else {
      reg p;
      if constexpr (kWide) {
        const reg hi = V::mullo32(V::template srai32<11>(a), kc.mult);
        const reg lo = V::mullo32(V::bit_and(a, low11), kc.mult);
        p = V::add32(hi, V::template srai32<11>(lo));
      } else {
        p = V::template srai32<11>(V::mullo32(a, kc.mult));
      }
      const reg b = V::add32(V::template slli32<5>(a), p);
      const reg x = V::mullo32(V::template srai32<16>(b), kc.post);
      const reg y = V::mullo32(V::bit_and(b, low16), kc.post);
      t = V::sra32(V::add32(x, V::template srai32<16>(y)), 5 - es);
    }
    const reg sign = V::template srai32<31>(c);
    const reg q = V::bit_and(V::sub32(V::bit_xor(t, sign), sign), pass);
    reg dq = V::mullo32(q, kc.step);
    if (es) dq = V::template srai32<1>(V::add32(dq, V::template srli32<31>(dq)));  // toward zero
    V::store(qcoeff + i, q);
    V::store(dqcoeff + i, dq);
    zeros = V::add32(zeros, V::eq32(q, V::zero()));
  }
  // The end of block is one past the scan position of the last non-zero
  // level. The scan is walked from both ends at once: from the front until
  // every non-zero level has been met, from the back until the first one;
  // whichever ends first gives it, so short and full blocks are both quick.
  // (The bound on i only matters for a scan that is not a permutation.)
  int nz = count + V::hsum32(zeros);
  int end = 0;
  for (int i = 0, j = count - 1; nz > 0 && i < count; ++i, --j) {
    if (qcoeff[scan[j]] != 0) {
      end = j + 1;
      break;
    }
    nz -= qcoeff[scan[i]] != 0;
    end = i + 1;
  }
  *eob = static_cast<uint16_t>(end);
}

template <class V, bool kDeadZone>
void quantize_v(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff, int32_t* dqcoeff,
                uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  const int es = opt.extra_shift;
  if ((opt.qm && opt.inverse_qm) || es < 0 || es > 1 || count <= 0 || count % V::n32 ||
      count > 1024) {
    (kDeadZone ? quantize_dead_zone_c : quantize_fast_c)(coeff, count, pq, qcoeff, dqcoeff, eob, scan, opt);
    return;
  }
  // [0] bin threshold minus one, [1] rounding, [2] multiplier, [3] post
  // multiplier (zero bin only), [4] dequantizer; [DC, AC].
  int32_t k[5][2];
  for (int j = 0; j < 2; ++j) {
    int64_t thr;
    if (kDeadZone) {
      thr = round_by(pq.dead_zone[j], es);  // |c| * 32 >= zb * 32
      k[1][j] = round_by(pq.zb_round[j], es);
      k[2][j] = pq.zb_mult[j];
      k[3][j] = pq.zb_post[j];
    } else {
      const int64_t t = (int64_t)pq.step_size[j] << (4 - es);  // |c| * 32 >= t
      thr = t <= 0 ? 0 : (t + 31) >> 5;
      k[1][j] = round_by(pq.fast_round[j], es);
      k[2][j] = pq.fast_mult[j];
      k[3][j] = 0;
    }
    k[0][j] = (int32_t)(thr < 0 ? 0 : thr) - 1;
    k[4][j] = pq.step_size[j];
  }
  const int32_t limit = quant_magnitude_limit(opt.bit_depth);
  if (limit < (1 << 15))
    quantize_block_v<V, kDeadZone, false>(coeff, count, k, es, limit, qcoeff, dqcoeff, eob, scan);
  else
    quantize_block_v<V, kDeadZone, true>(coeff, count, k, es, limit, qcoeff, dqcoeff, eob, scan);
}

}  // namespace
}  // namespace zeb
