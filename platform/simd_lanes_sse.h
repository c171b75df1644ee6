// simd128: 16-byte vectors of 8-, 16-, 32- and 64-bit integer lanes, for
// the files compiled for SSE2, SSSE3, SSE4.1 (and AVX2, whose 128-bit
// forms take the VEX encoding). Names and conventions: platform/simd_lanes.h.
#pragma once
#if !defined(__SSE2__)
#error "simd_lanes_sse.h belongs in files compiled for SSE2 or above"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/simd_lanes.h"

namespace zeb {
namespace {

struct simd128 {
  using reg = __m128i;
  static constexpr int bytes = 16, n8 = 16, n16 = 8, n32 = 4;

  static reg zero() { return _mm_setzero_si128(); }
  static reg ones() { return _mm_set1_epi32(-1); }
  static reg set1_8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static reg set1_16(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  static reg set1_32(int32_t v) { return _mm_set1_epi32(v); }
  // v in lane 0, the rest zero; and lane 0 back.
  static reg from_i32(int32_t v) { return _mm_cvtsi32_si128(v); }
  static int32_t to_i32(reg v) { return _mm_cvtsi128_si32(v); }

  static reg load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static reg load_aligned(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
  static void store(void* p, reg v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static reg load_lo64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
  static void store_lo64(void* p, reg v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
  static reg load_lo32(const void* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  }
  static void store_lo32(void* p, reg v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
  }

  static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
  static reg sub32(reg a, reg b) { return _mm_sub_epi32(a, b); }
  static reg add64(reg a, reg b) { return _mm_add_epi64(a, b); }
  static reg avg_u8(reg a, reg b) { return _mm_avg_epu8(a, b); }
  static reg avg_u16(reg a, reg b) { return _mm_avg_epu16(a, b); }
  // Sums of |a - b| of the bytes of each 64-bit lane, in that lane.
  static reg sad_u8(reg a, reg b) { return _mm_sad_epu8(a, b); }
  static reg mullo16(reg a, reg b) { return _mm_mullo_epi16(a, b); }
  // Products of 16-bit lanes, adjacent pairs summed into 32-bit lanes.
  static reg madd16(reg a, reg b) { return _mm_madd_epi16(a, b); }
  // Products of the even 32-bit lanes, in 64-bit lanes.
  static reg mul_even_u32(reg a, reg b) { return _mm_mul_epu32(a, b); }
  static reg min16(reg a, reg b) { return _mm_min_epi16(a, b); }
  static reg max16(reg a, reg b) { return _mm_max_epi16(a, b); }
  static reg absdiff_u16(reg a, reg b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); }
  static reg abs32(reg a) {
#if defined(__SSSE3__)
    return _mm_abs_epi32(a);
#else
    const reg sign = _mm_srai_epi32(a, 31);
    return _mm_sub_epi32(_mm_xor_si128(a, sign), sign);
#endif
  }
  static reg gt16(reg a, reg b) { return _mm_cmpgt_epi16(a, b); }
  static reg gt32(reg a, reg b) { return _mm_cmpgt_epi32(a, b); }
  static reg eq32(reg a, reg b) { return _mm_cmpeq_epi32(a, b); }

  static reg bit_and(reg a, reg b) { return _mm_and_si128(a, b); }
  static reg bit_or(reg a, reg b) { return _mm_or_si128(a, b); }
  static reg bit_xor(reg a, reg b) { return _mm_xor_si128(a, b); }
  static reg and_not(reg a, reg b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static reg select(reg m, reg a, reg b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }

  template <int S>
  static reg srai16(reg a) { return _mm_srai_epi16(a, S); }
  template <int S>
  static reg srli16(reg a) { return _mm_srli_epi16(a, S); }
  static reg srl16(reg a, reg n) { return _mm_srl_epi16(a, n); }
  template <int S>
  static reg srai32(reg a) { return _mm_srai_epi32(a, S); }
  template <int S>
  static reg srli32(reg a) { return _mm_srli_epi32(a, S); }
  template <int S>
  static reg slli32(reg a) { return _mm_slli_epi32(a, S); }
  static reg sra32(reg a, int n) { return _mm_sra_epi32(a, _mm_cvtsi32_si128(n)); }
  static reg sra32(reg a, reg n) { return _mm_sra_epi32(a, n); }
  static reg sll32(reg a, int n) { return _mm_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  template <int S>
  static reg srli64(reg a) { return _mm_srli_epi64(a, S); }
  // The whole vector shifted by N bytes, zeros shifted in.
  template <int N>
  static reg srli_bytes(reg a) { return _mm_srli_si128(a, N); }
  template <int N>
  static reg slli_bytes(reg a) { return _mm_slli_si128(a, N); }

  static reg unpacklo8(reg a, reg b) { return _mm_unpacklo_epi8(a, b); }
  static reg unpackhi8(reg a, reg b) { return _mm_unpackhi_epi8(a, b); }
  static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
  static reg unpacklo32(reg a, reg b) { return _mm_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm_unpackhi_epi64(a, b); }
  // Narrowed with saturation: a's lanes, then b's.
  static reg packs32(reg a, reg b) { return _mm_packs_epi32(a, b); }
  static reg packus16(reg a, reg b) { return _mm_packus_epi16(a, b); }

  static bool none(reg m) { return _mm_movemask_epi8(m) == 0; }
  // Dword shuffles rather than byte shifts: without VEX they need no copies.
  static int32_t hsum32(reg a) {
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1)));
  }
  static int64_t hsum32_wide(reg a) {
    alignas(16) int32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), a);
    return int64_t(l[0]) + l[1] + l[2] + l[3];
  }
  static uint64_t hsum_u32_wide(reg a) {
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), a);
    return uint64_t(l[0]) + l[1] + l[2] + l[3];
  }
  static int64_t hsum64(reg a) {
    alignas(16) uint64_t l[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), a);
    return int64_t(l[0] + l[1]);
  }

#if defined(__SSSE3__)
  static reg abs16(reg a) { return _mm_abs_epi16(a); }
  // a negated where s is negative, zero where s is zero.
  static reg sign16(reg a, reg s) { return _mm_sign_epi16(a, s); }
  // Bytes of a picked by the byte indices of m (zero where an index is
  // negative).
  static reg shuffle8(reg a, reg m) { return _mm_shuffle_epi8(a, m); }
  // Unsigned bytes of a times signed bytes of b, adjacent pairs summed
  // with saturation into 16-bit lanes.
  static reg maddubs16(reg a, reg b) { return _mm_maddubs_epi16(a, b); }
  // (a * b + 2^14) >> 15 of 16-bit lanes.
  static reg mulhrs16(reg a, reg b) { return _mm_mulhrs_epi16(a, b); }
#endif

#if defined(__SSE4_1__)
  static reg mullo32(reg a, reg b) { return _mm_mullo_epi32(a, b); }
  static reg mul_even32(reg a, reg b) { return _mm_mul_epi32(a, b); }
  static reg min32(reg a, reg b) { return _mm_min_epi32(a, b); }
  static reg max32(reg a, reg b) { return _mm_max_epi32(a, b); }
  static reg min_u16(reg a, reg b) { return _mm_min_epu16(a, b); }
  static reg min_u32(reg a, reg b) { return _mm_min_epu32(a, b); }
  static reg packus32(reg a, reg b) { return _mm_packus_epi32(a, b); }
  // 16-bit lane i from b where bit i of M is set, else from a.
  template <int M>
  static reg blend16(reg a, reg b) { return _mm_blend_epi16(a, b, M); }
  template <int I>
  static int32_t extract32(reg a) { return _mm_extract_epi32(a, I); }
  // The low lanes zero- or sign-extended to the next width.
  static reg extend_u8_16(reg a) { return _mm_cvtepu8_epi16(a); }
  static reg extend_u8_32(reg a) { return _mm_cvtepu8_epi32(a); }
  static reg extend_u16_32(reg a) { return _mm_cvtepu16_epi32(a); }
  static reg extend_i16_32(reg a) { return _mm_cvtepi16_epi32(a); }
  static bool all_zero(reg a) { return _mm_testz_si128(a, a); }
#endif
};

static_assert(simd_lanes<simd128>);
#if defined(__SSE4_1__)
static_assert(simd_lanes_sse41<simd128>);
#endif

}  // namespace
}  // namespace zeb
