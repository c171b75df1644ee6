/*
 * Scalar forms of the search's row-correlation and projection kernels, plus the table that selects
 * between them and the vector forms. The 8-bit and high-bit-depth entry points are thin wrappers
 * around shared templates, so both depths use the same arithmetic. A table is first filled with
 * the scalar forms, then each supported instruction set replaces the entries it implements.
 */
#include "encoder/filter/restoration_search_kernels.h"

#include <cstddef>

#include "common/filter/restoration_pieces.h"
#include "platform/cpu.h"

namespace zeb {

void row_dots_c(const int16_t* a, const int16_t* b, int n, int count, int64_t* out) {
  for (int d = 0; d < count; ++d) {
    int64_t sum = 0;
    // With values within +-4096 a product is at most 2^24 and fits 32 bits; only the running sum
    // needs 64.
    for (int j = 0; j < n; ++j) sum += int32_t(a[j]) * b[j + d];
    out[d] = sum;
  }
}

namespace {

template <class T>
void proj_sums_t(const T* dgd, ptrdiff_t ds, const T* src, ptrdiff_t ss, int w, int h, const int32_t* f1,
                 const int32_t* f2, int fs, int64_t sums[5]) {
  int64_t h11 = 0, h12 = 0, h22 = 0, c1 = 0, c2 = 0;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // Both targets are taken relative to u, in the filters' fixed-point scale. For dgd 100, src
      // 103 and f1 1616: u = 1600, t = 48 and a = 16, adding 256 to h11 and 768 to c1.
      const int64_t u = int64_t(dgd[i * ds + j]) << SGR_FLT_BITS;
      const int64_t t = (int64_t(src[i * ss + j]) << SGR_FLT_BITS) - u;
      const int64_t a = f1[i * fs + j] - u, b = f2[i * fs + j] - u;
      h11 += a * a;
      h12 += a * b;
      h22 += b * b;
      c1 += a * t;
      c2 += b * t;
    }
  sums[0] = h11;
  sums[1] = h12;
  sums[2] = h22;
  sums[3] = c1;
  sums[4] = c2;
}

template <class T>
int64_t proj_error_t(const T* dgd, ptrdiff_t ds, const T* src, ptrdiff_t ss, int w, int h, const int32_t* f1,
                     const int32_t* f2, int fs, int w0, int w1, int bd) {
  const int px_max = (1 << bd) - 1;
  int64_t sum = 0;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // The error is taken on the projected sample itself, one position at a time, rather than
      // derived from the least-squares sums. At 12 bits a difference within +-4095 squares to
      // below 2^24, so d * d fits an int.
      const int d = sgr_project_at(dgd[i * ds + j], f1[i * fs + j], f2[i * fs + j], w0, w1, px_max) - src[i * ss + j];
      sum += d * d;
    }
  return sum;
}

}  // namespace

void sgr_proj_sums_c(const uint8_t* dgd, ptrdiff_t dgd_stride, const uint8_t* src, ptrdiff_t src_stride, int w, int h,
                     const int32_t* f1, const int32_t* f2, int flt_stride, int64_t sums[5]) {
  proj_sums_t(dgd, dgd_stride, src, src_stride, w, h, f1, f2, flt_stride, sums);
}
void sgr_proj_sums_hbd_c(const uint16_t* dgd, ptrdiff_t dgd_stride, const uint16_t* src, ptrdiff_t src_stride, int w,
                         int h, const int32_t* f1, const int32_t* f2, int flt_stride, int64_t sums[5]) {
  proj_sums_t(dgd, dgd_stride, src, src_stride, w, h, f1, f2, flt_stride, sums);
}
int64_t sgr_proj_error_c(const uint8_t* dgd, ptrdiff_t dgd_stride, const uint8_t* src, ptrdiff_t src_stride, int w,
                         int h, const int32_t* f1, const int32_t* f2, int flt_stride, int w0, int w1) {
  return proj_error_t(dgd, dgd_stride, src, src_stride, w, h, f1, f2, flt_stride, w0, w1, 8);
}
int64_t sgr_proj_error_hbd_c(const uint16_t* dgd, ptrdiff_t dgd_stride, const uint16_t* src, ptrdiff_t src_stride,
                             int w, int h, const int32_t* f1, const int32_t* f2, int flt_stride, int w0, int w1,
                             int bd) {
  return proj_error_t(dgd, dgd_stride, src, src_stride, w, h, f1, f2, flt_stride, w0, w1, bd);
}

namespace {
constexpr restoration_search_kernels portable_kernels = {row_dots_c, sgr_proj_sums_c, sgr_proj_sums_hbd_c,
                                                         sgr_proj_error_c, sgr_proj_error_hbd_c};
}  // namespace

// Constant-initialized, so calls through the table work before restoration_search_dsp_init runs.
restoration_search_kernels restoration_search_dsp = portable_kernels;

void restoration_search_dsp_init(unsigned cpu_flags, restoration_search_kernels* k) {
  *k = portable_kernels;
  // Order matters: later fills overwrite earlier ones, so the AVX2 forms win where present. A fill
  // built without its instruction set is empty and keeps the earlier choice.
  if (cpu_flags & CPU_SSE2) restoration_search_fill_sse2(k);
  if (cpu_flags & CPU_SSE4_1) restoration_search_fill_sse41(k);
  if (cpu_flags & CPU_AVX2) restoration_search_fill_avx2(k);
}

std::vector<kernel_slot> restoration_search_dsp_slots() {
  using k = restoration_search_kernels;
  // Each offset must name the same field as its slot kind.
  return {{"dots", RESTORATION_SEARCH_SLOT_DOTS, {0, 0}, offsetof(k, dots)},
          {"proj_sums", RESTORATION_SEARCH_SLOT_PROJ_SUMS, {0, 0}, offsetof(k, proj_sums)},
          {"proj_sums_hbd", RESTORATION_SEARCH_SLOT_PROJ_SUMS_HBD, {0, 0}, offsetof(k, proj_sums_hbd)},
          {"proj_error", RESTORATION_SEARCH_SLOT_PROJ_ERROR, {0, 0}, offsetof(k, proj_error)},
          {"proj_error_hbd", RESTORATION_SEARCH_SLOT_PROJ_ERROR_HBD, {0, 0}, offsetof(k, proj_error_hbd)}};
}

}  // namespace zeb
