// Processor feature flags that select the SIMD forms of the kernels.
#pragma once
#include <cstdint>

namespace zeb {

enum : unsigned {
  CPU_MMX = 0x01,
  CPU_SSE = 0x02,
  CPU_SSE2 = 0x04,
  CPU_SSE3 = 0x08,
  CPU_SSSE3 = 0x10,
  CPU_SSE4_1 = 0x20,
  CPU_AVX = 0x40,
  CPU_AVX2 = 0x80,
};

// The raw answers the flags are derived from, so the derivation can be
// checked without the processor that gives them.
struct cpuid_answers {
  uint32_t max_leaf;       // leaf 0 EAX
  uint32_t leaf1_ecx, leaf1_edx;
  uint32_t leaf7_ebx;      // leaf 7 sub-leaf 0 (valid when max_leaf >= 7)
  uint64_t xcr0;           // XGETBV(0) (valid when OSXSAVE is set)
};

unsigned cpu_flags_from(const cpuid_answers& a);
cpuid_answers cpu_query();
unsigned cpu_features();  // cpu_flags_from(cpu_query())

}  // namespace zeb
