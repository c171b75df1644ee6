/*
 * Sums squared differences of sample blocks and coefficient blocks in scalar code, and keeps the
 * table of function pointers through which the sums are called. The table starts with the scalar
 * forms, so it can be called before any set-up.
 */
#include "encoder/search/search_kernels.h"

#include <cstddef>

#include "encoder/search/search_kernels_simd.h"
#include "platform/cpu.h"

namespace zeb {

uint64_t sse_c(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h) {
  uint64_t sum = 0;
  for (int r = 0; r < h; ++r, a += a_stride, b += b_stride) {
    uint32_t row = 0;  // 64 squares of at most 255^2 fit 32 bits
    for (int c = 0; c < w; ++c) {
      const int d = a[c] - b[c];
      row += (uint32_t)(d * d);
    }
    sum += row;
  }
  return sum;
}

uint64_t sse16_c(const uint16_t* a, int a_stride, const uint16_t* b, int b_stride, int w, int h) {
  uint64_t sum = 0;
  for (int r = 0; r < h; ++r, a += a_stride, b += b_stride)
    for (int c = 0; c < w; ++c) {
      // The difference is widened before the multiply: 65535 squared is 4294836225, which does not
      // fit a signed 32-bit int.
      const int64_t d = (int)a[c] - (int)b[c];
      sum += (uint64_t)(d * d);
    }
  return sum;
}

int64_t block_error_c(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift) {
  int64_t err = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t d = (int64_t)coeff[i] - dqcoeff[i];
    err += d * d;
    sq += (int64_t)coeff[i] * coeff[i];
  }
  return block_error_finish(err, sq, shift, ssz);
}

search_kernels search_dsp = {sse_c, sse16_c, block_error_c};

// Later fills win. With both flags set, AVX2 replaces sse and block_error, while sse16 keeps its
// SSE2 form because the AVX2 fill leaves that slot alone.
void search_dsp_init(unsigned cpu_flags, search_kernels* k) {
  *k = search_kernels{sse_c, sse16_c, block_error_c};
  if (cpu_flags & CPU_SSE2) search_fill_sse2(k);
  if (cpu_flags & CPU_AVX2) search_fill_avx2(k);
}

std::vector<kernel_slot> search_dsp_slots() {
  return {{"sse", SEARCH_SLOT_SSE, {0, 0}, offsetof(search_kernels, sse)},
          {"sse16", SEARCH_SLOT_SSE16, {0, 0}, offsetof(search_kernels, sse16)},
          {"block_error", SEARCH_SLOT_BLOCK_ERROR, {0, 0}, offsetof(search_kernels, block_error)}};
}

}  // namespace zeb
