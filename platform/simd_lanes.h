// The lane types the SIMD forms of every kernel family are written over:
// simd128 (platform/simd_lanes_sse.h) and simd256
// (platform/simd_lanes_avx2.h). A family writes a kernel once as a template
// over a lane type V and instantiates it per instruction set; it derives
// its own lane types from these when it needs operations of its own (loads
// of its block layouts, transposes and the like).
//
// Each operation is a thin inline wrapper of one intrinsic or a fixed short
// sequence, so a kernel compiles to what it would be written out by hand.
// The two widths offer the same operations under the same names; simd256
// works inside its two 128-bit halves wherever the instructions do
// (unpack, pack, byte shuffles, pair sums), and adds a few operations that
// cross them.
//
// Names:
// - the number in a name is the lane width in bits: add16 adds 16-bit
//   lanes, packs32 narrows 32-bit lanes; signed unless marked _u
//   (min_u16, avg_u8);
// - srai32<S>, srli32<S>, slli32<S> shift by an immediate, sra32(v, n) and
//   sll32(v, n) by a count in an int or in the low lane of a register;
//   srli_bytes<N>, slli_bytes<N> move whole 128-bit vectors (or halves) by
//   N bytes;
// - load, store: a whole vector, unaligned; load_lo64, load_lo32: the low
//   8 or 4 bytes, the rest zero (128 bits only);
// - masks are lanes of all ones or all zeros, as the comparisons leave
//   them: select(m, a, b) takes a where m is set; none(m) is true when no
//   lane of a mask is set, all_zero(v) when no bit of any value is;
// - hsum32 adds the 32-bit lanes in 32 bits (wrapping), hsum32_wide and
//   hsum_u32_wide add signed or unsigned 32-bit lanes exactly in 64 bits,
//   hsum64 adds the 64-bit lanes (wrapping).
//
// Everything is defined with internal linkage, in the files compiled for
// one instruction set only: an inline function shared between files built
// for different sets could be linked in its AVX2 encoding for an SSE2
// caller. The 128-bit type offers what the file's instruction set allows;
// an operation used above it fails to compile.
#pragma once
#include <concepts>
#include <cstdint>

namespace zeb {

// What every lane type offers at the lowest level (SSE2).
template <class V>
concept simd_lanes = requires(typename V::reg a, const void* p, void* q, int n) {
  requires V::bytes == V::n8 && V::n8 == 2 * V::n16 && V::n16 == 2 * V::n32;
  { V::zero() } -> std::same_as<typename V::reg>;
  { V::ones() } -> std::same_as<typename V::reg>;
  { V::set1_8(n) } -> std::same_as<typename V::reg>;
  { V::set1_16(n) } -> std::same_as<typename V::reg>;
  { V::set1_32(n) } -> std::same_as<typename V::reg>;
  { V::load(p) } -> std::same_as<typename V::reg>;
  { V::load_aligned(p) } -> std::same_as<typename V::reg>;
  V::store(q, a);
  { V::add16(a, a) } -> std::same_as<typename V::reg>;
  { V::sub16(a, a) } -> std::same_as<typename V::reg>;
  { V::add32(a, a) } -> std::same_as<typename V::reg>;
  { V::sub32(a, a) } -> std::same_as<typename V::reg>;
  { V::add64(a, a) } -> std::same_as<typename V::reg>;
  { V::avg_u8(a, a) } -> std::same_as<typename V::reg>;
  { V::avg_u16(a, a) } -> std::same_as<typename V::reg>;
  { V::sad_u8(a, a) } -> std::same_as<typename V::reg>;
  { V::mullo16(a, a) } -> std::same_as<typename V::reg>;
  { V::madd16(a, a) } -> std::same_as<typename V::reg>;
  { V::mul_even_u32(a, a) } -> std::same_as<typename V::reg>;
  { V::min16(a, a) } -> std::same_as<typename V::reg>;
  { V::max16(a, a) } -> std::same_as<typename V::reg>;
  { V::absdiff_u16(a, a) } -> std::same_as<typename V::reg>;
  { V::abs32(a) } -> std::same_as<typename V::reg>;
  { V::gt16(a, a) } -> std::same_as<typename V::reg>;
  { V::gt32(a, a) } -> std::same_as<typename V::reg>;
  { V::eq32(a, a) } -> std::same_as<typename V::reg>;
  { V::bit_and(a, a) } -> std::same_as<typename V::reg>;
  { V::bit_or(a, a) } -> std::same_as<typename V::reg>;
  { V::bit_xor(a, a) } -> std::same_as<typename V::reg>;
  { V::and_not(a, a) } -> std::same_as<typename V::reg>;
  { V::select(a, a, a) } -> std::same_as<typename V::reg>;
  { V::template srai16<1>(a) } -> std::same_as<typename V::reg>;
  { V::template srli16<1>(a) } -> std::same_as<typename V::reg>;
  { V::template srai32<1>(a) } -> std::same_as<typename V::reg>;
  { V::template srli32<1>(a) } -> std::same_as<typename V::reg>;
  { V::template slli32<1>(a) } -> std::same_as<typename V::reg>;
  { V::template srli64<1>(a) } -> std::same_as<typename V::reg>;
  { V::template srli_bytes<1>(a) } -> std::same_as<typename V::reg>;
  { V::template slli_bytes<1>(a) } -> std::same_as<typename V::reg>;
  { V::sra32(a, n) } -> std::same_as<typename V::reg>;
  { V::sll32(a, n) } -> std::same_as<typename V::reg>;
  { V::unpacklo8(a, a) } -> std::same_as<typename V::reg>;
  { V::unpackhi8(a, a) } -> std::same_as<typename V::reg>;
  { V::unpacklo16(a, a) } -> std::same_as<typename V::reg>;
  { V::unpackhi16(a, a) } -> std::same_as<typename V::reg>;
  { V::unpacklo32(a, a) } -> std::same_as<typename V::reg>;
  { V::unpackhi32(a, a) } -> std::same_as<typename V::reg>;
  { V::unpacklo64(a, a) } -> std::same_as<typename V::reg>;
  { V::unpackhi64(a, a) } -> std::same_as<typename V::reg>;
  { V::packs32(a, a) } -> std::same_as<typename V::reg>;
  { V::packus16(a, a) } -> std::same_as<typename V::reg>;
  { V::none(a) } -> std::same_as<bool>;
  { V::hsum32(a) } -> std::same_as<int32_t>;
  { V::hsum32_wide(a) } -> std::same_as<int64_t>;
  { V::hsum_u32_wide(a) } -> std::same_as<uint64_t>;
  { V::hsum64(a) } -> std::same_as<int64_t>;
};

// What they add from SSSE3 and SSE4.1 on.
template <class V>
concept simd_lanes_sse41 = simd_lanes<V> && requires(typename V::reg a) {
  { V::abs16(a) } -> std::same_as<typename V::reg>;
  { V::sign16(a, a) } -> std::same_as<typename V::reg>;
  { V::shuffle8(a, a) } -> std::same_as<typename V::reg>;
  { V::maddubs16(a, a) } -> std::same_as<typename V::reg>;
  { V::mulhrs16(a, a) } -> std::same_as<typename V::reg>;
  { V::mullo32(a, a) } -> std::same_as<typename V::reg>;
  { V::mul_even32(a, a) } -> std::same_as<typename V::reg>;
  { V::min32(a, a) } -> std::same_as<typename V::reg>;
  { V::max32(a, a) } -> std::same_as<typename V::reg>;
  { V::min_u16(a, a) } -> std::same_as<typename V::reg>;
  { V::min_u32(a, a) } -> std::same_as<typename V::reg>;
  { V::packus32(a, a) } -> std::same_as<typename V::reg>;
  { V::template blend16<1>(a, a) } -> std::same_as<typename V::reg>;
  { V::all_zero(a) } -> std::same_as<bool>;
};

}  // namespace zeb
