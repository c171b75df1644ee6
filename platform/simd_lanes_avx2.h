// simd256: 32-byte vectors of 8-, 16-, 32- and 64-bit integer lanes, for
// the files compiled for AVX2. Names and conventions:
// platform/simd_lanes.h; unpack, pack, byte shuffles and pair sums work
// inside each 128-bit half.
#pragma once
#if !defined(__AVX2__)
#error "simd_lanes_avx2.h belongs in files compiled for AVX2"
#endif
#include <immintrin.h>

#include <cstdint>

#include "platform/simd_lanes.h"
#include "platform/simd_lanes_sse.h"

namespace zeb {
namespace {

// A stateless set of static wrappers with the same interface as simd128, so a kernel template can
// take either type. Code that depends on lane order across the whole vector must allow for the
// operations that stay inside each half.
struct simd256 {
  using reg = __m256i;
  using half = __m128i;
  static constexpr int bytes = 32, n8 = 32, n16 = 16, n32 = 8;

  static reg zero() { return _mm256_setzero_si256(); }
  static reg ones() { return _mm256_set1_epi32(-1); }
  static reg set1_8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  // The cast keeps the low 16 bits, so 65535 fills the lanes with all ones, which signed
  // operations read as -1.
  static reg set1_16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  static reg set1_32(int32_t v) { return _mm256_set1_epi32(v); }

  static reg load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  // The address must be a multiple of 32, otherwise the load faults; load has no such requirement.
  static reg load_aligned(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
  static void store(void* p, reg v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

  // The halves, and a vector of two halves. from_half leaves the upper
  // half undefined: for values whose upper half is never read.
  static half lo_half(reg v) { return _mm256_castsi256_si128(v); }
  static half hi_half(reg v) { return _mm256_extracti128_si256(v, 1); }
  static reg join(half lo, half hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }
  static reg from_half(half v) { return _mm256_castsi128_si256(v); }
  // 64-bit lane i from lane (M >> 2i) & 3.
  template <int M>
  static reg permute4x64(reg a) { return _mm256_permute4x64_epi64(a, M); }
  // Each half from a half of a or b chosen by a nibble of M.
  template <int M>
  static reg permute2x128(reg a, reg b) { return _mm256_permute2x128_si256(a, b, M); }

  static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
  static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
  static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
  static reg sub32(reg a, reg b) { return _mm256_sub_epi32(a, b); }
  static reg add64(reg a, reg b) { return _mm256_add_epi64(a, b); }
  // Both averages round halves up, computing (a + b + 1) >> 1 without overflow: 3 and 4 give 4.
  static reg avg_u8(reg a, reg b) { return _mm256_avg_epu8(a, b); }
  static reg avg_u16(reg a, reg b) { return _mm256_avg_epu16(a, b); }
  // Gives four sums, each of eight absolute byte differences, in the 64-bit lanes.
  static reg sad_u8(reg a, reg b) { return _mm256_sad_epu8(a, b); }
  // Keeps only the low 16 bits of each product: 300 * 300 = 90000 leaves 24464.
  static reg mullo16(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
  // Multiplies 16-bit lanes and adds neighbouring products into 32 bits: (1, 2) with (3, 4) gives
  // 3 + 8 = 11.
  static reg madd16(reg a, reg b) { return _mm256_madd_epi16(a, b); }
  // Uses only the low 32 bits of each 64-bit lane and yields full 64-bit products; odd lanes must
  // be shifted down first.
  static reg mul_even_u32(reg a, reg b) { return _mm256_mul_epu32(a, b); }
  static reg mul_even32(reg a, reg b) { return _mm256_mul_epi32(a, b); }
  // The operands are not interchangeable: a is read as unsigned bytes, b as signed. Pair sums
  // saturate, so 255 * 127 twice gives 32767 instead of 64770.
  static reg maddubs16(reg a, reg b) { return _mm256_maddubs_epi16(a, b); }
  // Rounded product scaled down by 15 bits: 101 * 16384 is 50.5 after scaling and gives 51.
  static reg mulhrs16(reg a, reg b) { return _mm256_mulhrs_epi16(a, b); }
  static reg mullo32(reg a, reg b) { return _mm256_mullo_epi32(a, b); }
  static reg min16(reg a, reg b) { return _mm256_min_epi16(a, b); }
  static reg max16(reg a, reg b) { return _mm256_max_epi16(a, b); }
  static reg min32(reg a, reg b) { return _mm256_min_epi32(a, b); }
  static reg max32(reg a, reg b) { return _mm256_max_epi32(a, b); }
  static reg min_u16(reg a, reg b) { return _mm256_min_epu16(a, b); }
  static reg min_u32(reg a, reg b) { return _mm256_min_epu32(a, b); }
  // max - min rather than the two saturating differences: either operand
  // can come straight from memory.
  static reg absdiff_u16(reg a, reg b) { return _mm256_sub_epi16(_mm256_max_epu16(a, b), _mm256_min_epu16(a, b)); }
  // The value -32768 has no positive counterpart and comes back unchanged.
  static reg abs16(reg a) { return _mm256_abs_epi16(a); }
  static reg abs32(reg a) { return _mm256_abs_epi32(a); }
  // Negates a where s is negative, zeroes it where s is zero, and keeps it otherwise.
  static reg sign16(reg a, reg s) { return _mm256_sign_epi16(a, s); }
  // The comparison is signed, so an unsigned 16-bit value above 32767 counts as negative.
  static reg gt16(reg a, reg b) { return _mm256_cmpgt_epi16(a, b); }
  static reg gt32(reg a, reg b) { return _mm256_cmpgt_epi32(a, b); }
  static reg eq32(reg a, reg b) { return _mm256_cmpeq_epi32(a, b); }

  static reg bit_and(reg a, reg b) { return _mm256_and_si256(a, b); }
  static reg bit_or(reg a, reg b) { return _mm256_or_si256(a, b); }
  static reg bit_xor(reg a, reg b) { return _mm256_xor_si256(a, b); }
  static reg and_not(reg a, reg b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  // The intrinsic takes the unset choice first, hence the swapped arguments. It decides per byte
  // by the top bit, so a mask for wider lanes must fill each lane completely.
  static reg select(reg m, reg a, reg b) { return _mm256_blendv_epi8(b, a, m); }

  template <int S>
  static reg srai16(reg a) { return _mm256_srai_epi16(a, S); }
  template <int S>
  static reg srli16(reg a) { return _mm256_srli_epi16(a, S); }
  // One count, from the low 64 bits of n, applies to all lanes; a count above 15 gives zero.
  static reg srl16(reg a, half n) { return _mm256_srl_epi16(a, n); }
  template <int S>
  static reg srai32(reg a) { return _mm256_srai_epi32(a, S); }
  template <int S>
  static reg srli32(reg a) { return _mm256_srli_epi32(a, S); }
  template <int S>
  static reg slli32(reg a) { return _mm256_slli_epi32(a, S); }
  // Counts above 31 leave only copies of the sign bit.
  static reg sra32(reg a, int n) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(n)); }
  static reg sra32(reg a, half n) { return _mm256_sra_epi32(a, n); }
  static reg sll32(reg a, int n) { return _mm256_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  template <int S>
  static reg srli64(reg a) { return _mm256_srli_epi64(a, S); }
  // Each half shifted by N bytes.
  template <int N>
  static reg srli_bytes(reg a) { return _mm256_srli_si256(a, N); }
  template <int N>
  static reg slli_bytes(reg a) { return _mm256_slli_si256(a, N); }

  // Interleaves the low parts of each half, so unpacklo16 gives a0 b0 to a3 b3, then a8 b8 to a11
  // b11. The lanes a4 to a7 come from unpackhi16.
  static reg unpacklo8(reg a, reg b) { return _mm256_unpacklo_epi8(a, b); }
  static reg unpackhi8(reg a, reg b) { return _mm256_unpackhi_epi8(a, b); }
  static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
  static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
  static reg unpacklo32(reg a, reg b) { return _mm256_unpacklo_epi32(a, b); }
  static reg unpackhi32(reg a, reg b) { return _mm256_unpackhi_epi32(a, b); }
  static reg unpacklo64(reg a, reg b) { return _mm256_unpacklo_epi64(a, b); }
  static reg unpackhi64(reg a, reg b) { return _mm256_unpackhi_epi64(a, b); }
  // Narrows with signed saturation, so 40000 becomes 32767. The result order is a0-a3, b0-b3,
  // a4-a7, b4-b7; permute4x64<0xD8> puts all of a before b.
  static reg packs32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
  // Reads signed 16-bit input and clamps it to 0..255: -5 becomes 0 and 300 becomes 255.
  static reg packus16(reg a, reg b) { return _mm256_packus_epi16(a, b); }
  static reg packus32(reg a, reg b) { return _mm256_packus_epi32(a, b); }
  // The low four bits of each index pick a byte within the same half; an index with its top bit
  // set writes zero.
  static reg shuffle8(reg a, reg m) { return _mm256_shuffle_epi8(a, m); }
  // The eight bits of M serve both halves, so lanes i and i + 8 follow the same bit; a set bit
  // takes b.
  template <int M>
  static reg blend16(reg a, reg b) { return _mm256_blend_epi16(a, b, M); }
  // 32-bit lane i from b where bit i of M is set, else from a.
  template <int M>
  static reg blend32(reg a, reg b) { return _mm256_blend_epi32(a, b, M); }
  // The lanes of a half zero- or sign-extended to the next width.
  static reg extend_u8_16(half a) { return _mm256_cvtepu8_epi16(a); }
  // Only the low 8 bytes of the half are used.
  static reg extend_u8_32(half a) { return _mm256_cvtepu8_epi32(a); }
  static reg extend_u16_32(half a) { return _mm256_cvtepu16_epi32(a); }
  static reg extend_i16_32(half a) { return _mm256_cvtepi16_epi32(a); }

  static bool none(reg m) { return _mm256_testz_si256(m, m); }
  static bool all_zero(reg a) { return _mm256_testz_si256(a, a); }
  // Adding the halves first leaves four lanes for the 128-bit sum.
  static int32_t hsum32(reg a) { return simd128::hsum32(_mm_add_epi32(lo_half(a), hi_half(a))); }
  static int64_t hsum32_wide(reg a) {
    alignas(32) int32_t l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), a);
    // Widening the first term makes the whole left-to-right sum 64-bit, so eight lanes of
    // 2147483647 add up exactly.
    return int64_t(l[0]) + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
  }
  static uint64_t hsum_u32_wide(reg a) {
    // Unsigned elements keep lanes with the top bit set positive, which is the difference from
    // hsum32_wide.
    alignas(32) uint32_t l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), a);
    return uint64_t(l[0]) + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
  }
  static int64_t hsum64(reg a) { return simd128::hsum64(_mm_add_epi64(lo_half(a), hi_half(a))); }
};

// A missing operation or wrong return type among those the concept lists fails here instead of
// deep inside a kernel template.
static_assert(simd_lanes_sse41<simd256>);

}  // namespace
}  // namespace zeb
