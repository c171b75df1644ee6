// Kernels of the loop-restoration search: correlations of 16-bit rows at
// several offsets, for the Wiener statistics. The portable form defines
// the result; the SIMD forms (restoration_search_simd_impl.h) match it bit
// for bit.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/dispatch.h"

namespace zeb {

enum : int { RESTORATION_DOTS_MAX = 8 };

// out[d] = sum over j < n of a[j] * b[j + d], for d < count (count <=
// RESTORATION_DOTS_MAX). Values within +-4096; b is read up to
// b[n + count - 2].
using row_dots_fn = void (*)(const int16_t* a, const int16_t* b, int n, int count, int64_t* out);

struct restoration_search_kernels {
  row_dots_fn dots;
};

// The table the search calls through; portable until the kernel set-up.
extern restoration_search_kernels restoration_search_dsp;
void restoration_search_dsp_init(unsigned cpu_flags, restoration_search_kernels* k);
enum restoration_search_slot_kind { RESTORATION_SEARCH_SLOT_DOTS };
std::vector<kernel_slot> restoration_search_dsp_slots();

void row_dots_c(const int16_t* a, const int16_t* b, int n, int count, int64_t* out);

void restoration_search_fill_sse2(restoration_search_kernels* k);
void restoration_search_fill_avx2(restoration_search_kernels* k);

}  // namespace zeb
