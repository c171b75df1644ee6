// Kernels of the loop-restoration search: correlations of 16-bit rows at
// several offsets, for the Wiener statistics, and the sums and the error of
// the self-guided projection. The portable forms define the results; the
// SIMD forms (restoration_search_simd_impl.h) match them bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dispatch.h"

namespace zeb {

enum : int { RESTORATION_DOTS_MAX = 8 };

// out[d] = sum over j < n of a[j] * b[j + d], for d < count (count <=
// RESTORATION_DOTS_MAX). Values within +-4096; b is read up to
// b[n + count - 2].
using row_dots_fn = void (*)(const int16_t* a, const int16_t* b, int n, int count, int64_t* out);

// The least-squares sums of a w x h block's projection, with u = 16 x of
// the degraded samples, a = f1 - u, b = f2 - u and t = 16 src - u: sums
// gets the sums of a a, a b, b b, a t and b t.
using sgr_proj_sums_fn = void (*)(const uint8_t* dgd, ptrdiff_t dgd_stride, const uint8_t* src, ptrdiff_t src_stride,
                                  int w, int h, const int32_t* f1, const int32_t* f2, int flt_stride,
                                  int64_t sums[5]);
using sgr_proj_sums_hbd_fn = void (*)(const uint16_t* dgd, ptrdiff_t dgd_stride, const uint16_t* src,
                                      ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                                      int flt_stride, int64_t sums[5]);
// Squared error against src of the degraded block projected with weights
// w0, w1 (what the projection kernel would write).
using sgr_proj_error_fn = int64_t (*)(const uint8_t* dgd, ptrdiff_t dgd_stride, const uint8_t* src,
                                      ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                                      int flt_stride, int w0, int w1);
using sgr_proj_error_hbd_fn = int64_t (*)(const uint16_t* dgd, ptrdiff_t dgd_stride, const uint16_t* src,
                                          ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                                          int flt_stride, int w0, int w1, int bd);

struct restoration_search_kernels {
  row_dots_fn dots;
  sgr_proj_sums_fn proj_sums;
  sgr_proj_sums_hbd_fn proj_sums_hbd;
  sgr_proj_error_fn proj_error;
  sgr_proj_error_hbd_fn proj_error_hbd;
};

// The table the search calls through; portable until the kernel set-up.
extern restoration_search_kernels restoration_search_dsp;
void restoration_search_dsp_init(unsigned cpu_flags, restoration_search_kernels* k);
enum restoration_search_slot_kind {
  RESTORATION_SEARCH_SLOT_DOTS,
  RESTORATION_SEARCH_SLOT_PROJ_SUMS,
  RESTORATION_SEARCH_SLOT_PROJ_SUMS_HBD,
  RESTORATION_SEARCH_SLOT_PROJ_ERROR,
  RESTORATION_SEARCH_SLOT_PROJ_ERROR_HBD,
};
std::vector<kernel_slot> restoration_search_dsp_slots();

void row_dots_c(const int16_t* a, const int16_t* b, int n, int count, int64_t* out);
void sgr_proj_sums_c(const uint8_t* dgd, ptrdiff_t dgd_stride, const uint8_t* src, ptrdiff_t src_stride, int w, int h,
                     const int32_t* f1, const int32_t* f2, int flt_stride, int64_t sums[5]);
void sgr_proj_sums_hbd_c(const uint16_t* dgd, ptrdiff_t dgd_stride, const uint16_t* src, ptrdiff_t src_stride, int w,
                         int h, const int32_t* f1, const int32_t* f2, int flt_stride, int64_t sums[5]);
int64_t sgr_proj_error_c(const uint8_t* dgd, ptrdiff_t dgd_stride, const uint8_t* src, ptrdiff_t src_stride, int w,
                         int h, const int32_t* f1, const int32_t* f2, int flt_stride, int w0, int w1);
int64_t sgr_proj_error_hbd_c(const uint16_t* dgd, ptrdiff_t dgd_stride, const uint16_t* src, ptrdiff_t src_stride,
                             int w, int h, const int32_t* f1, const int32_t* f2, int flt_stride, int w0, int w1,
                             int bd);

void restoration_search_fill_sse2(restoration_search_kernels* k);
void restoration_search_fill_sse41(restoration_search_kernels* k);
void restoration_search_fill_avx2(restoration_search_kernels* k);

}  // namespace zeb
