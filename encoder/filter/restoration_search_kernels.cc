#include "encoder/filter/restoration_search_kernels.h"

#include <cstddef>

#include "platform/cpu.h"

namespace zeb {

void row_dots_c(const int16_t* a, const int16_t* b, int n, int count, int64_t* out) {
  for (int d = 0; d < count; ++d) {
    int64_t sum = 0;
    for (int j = 0; j < n; ++j) sum += int32_t(a[j]) * b[j + d];
    out[d] = sum;
  }
}

restoration_search_kernels restoration_search_dsp = {row_dots_c};

void restoration_search_dsp_init(unsigned cpu_flags, restoration_search_kernels* k) {
  *k = restoration_search_kernels{row_dots_c};
  if (cpu_flags & CPU_SSE2) restoration_search_fill_sse2(k);
  if (cpu_flags & CPU_AVX2) restoration_search_fill_avx2(k);
}

std::vector<kernel_slot> restoration_search_dsp_slots() {
  return {{"dots", RESTORATION_SEARCH_SLOT_DOTS, {0, 0}, offsetof(restoration_search_kernels, dots)}};
}

}  // namespace zeb
