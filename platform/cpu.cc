/*
 * Derives the CPU_* flags in two steps: one function gathers the raw CPUID and XCR0 values, the
 * other turns them into flags without touching the processor. On other architectures the answers
 * stay zero, so no flag is set.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZEB_X86 1
#endif

namespace zeb {

unsigned cpu_flags_from(const cpuid_answers& a) {
  if (a.max_leaf == 0) return 0;
  unsigned flags = 0;
  if (a.leaf1_edx & (1u << 23)) flags |= CPU_MMX;
  if (a.leaf1_edx & (1u << 25)) flags |= CPU_SSE;
  if (a.leaf1_edx & (1u << 26)) flags |= CPU_SSE2;
  if (a.leaf1_ecx & (1u << 0)) flags |= CPU_SSE3;
  if (a.leaf1_ecx & (1u << 9)) flags |= CPU_SSSE3;
  if (a.leaf1_ecx & (1u << 19)) flags |= CPU_SSE4_1;
  // AVX needs the OS to save XMM and YMM state, not just the instructions.
  const bool osxsave = (a.leaf1_ecx & (1u << 27)) != 0;
  const bool avx = (a.leaf1_ecx & (1u << 28)) != 0;
  // Bits 1 and 2 of XCR0 (mask 6) stand for XMM and YMM state, and both must be set. AVX2 is
  // nested here because it needs the same state.
  if (osxsave && avx && (a.xcr0 & 6) == 6) {
    flags |= CPU_AVX;
    if (a.max_leaf >= 7 && (a.leaf7_ebx & (1u << 5))) flags |= CPU_AVX2;
  }
  return flags;
}

cpuid_answers cpu_query() {
  cpuid_answers a{};
#ifdef ZEB_X86
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  a.max_leaf = eax;
  if (a.max_leaf == 0) return a;
  __cpuid(1, eax, ebx, ecx, edx);
  a.leaf1_ecx = ecx;
  a.leaf1_edx = edx;
  if (a.max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    a.leaf7_ebx = ebx;
  }
  // XGETBV raises an invalid-opcode exception unless OSXSAVE is set.
  if (a.leaf1_ecx & (1u << 27)) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    a.xcr0 = ((uint64_t)hi << 32) | lo;
  }
#endif
  return a;
}

unsigned cpu_features() { return cpu_flags_from(cpu_query()); }

}  // namespace zeb
