// Kernels of the block searches: the sum of squared differences of two
// sample blocks (8-bit and 16-bit samples) and the block error of a
// quantized transform block. The portable forms define the results; the
// SIMD forms (search_kernels_simd_impl.h) must match them bit for bit.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/dispatch.h"
#include "platform/mem.h"

namespace zeb {

// Sum over w x h samples of (a - b)^2. Widths are multiples of 4.
using sse_fn = uint64_t (*)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h);
using sse16_fn = uint64_t (*)(const uint16_t* a, int a_stride, const uint16_t* b, int b_stride, int w, int h);
// Sum of (coeff - dqcoeff)^2 over n coefficients (n a multiple of 16);
// *ssz receives the sum of coeff^2. Both are shifted right by `shift` bits
// with rounding (2 * (bd - 8) for high bit depth).
using block_error_fn = int64_t (*)(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift);

struct search_kernels {
  sse_fn sse;
  sse16_fn sse16;
  block_error_fn block_error;
};

// The table the codec calls through; portable until the kernel set-up.
extern search_kernels search_dsp;
// Fills `k` with the portable forms, then overlays the SIMD forms the
// flags allow.
void search_dsp_init(unsigned cpu_flags, search_kernels* k);
// Every slot of the table, one kind each.
enum search_slot_kind { SEARCH_SLOT_SSE, SEARCH_SLOT_SSE16, SEARCH_SLOT_BLOCK_ERROR };
std::vector<kernel_slot> search_dsp_slots();

uint64_t sse_c(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h);
uint64_t sse16_c(const uint16_t* a, int a_stride, const uint16_t* b, int b_stride, int w, int h);
int64_t block_error_c(const int32_t* coeff, const int32_t* dqcoeff, int n, int64_t* ssz, int shift);
// The common tail of every block-error form: both sums rounded by `shift`
// bits (the high-bit-depth scaling), the coefficient energy stored in ssz.
inline int64_t block_error_finish(int64_t err, int64_t sq, int shift, int64_t* ssz) {
  if (shift > 0) {
    const int64_t half = (int64_t)1 << (shift - 1);
    err = (err + half) >> shift;
    sq = (sq + half) >> shift;
  }
  *ssz = sq;
  return err;
}

// Samples of either kind: pointers are stored pointers when hbd. Any
// width; widths that are not multiples of 4 take the portable forms.
inline uint64_t plane_sse(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int w, int h, bool hbd) {
  if (w <= 0 || h <= 0) return 0;
  if ((w & 3) == 0) {
    if (hbd) return search_dsp.sse16(samples16(a), a_stride, samples16(b), b_stride, w, h);
    return search_dsp.sse(a, a_stride, b, b_stride, w, h);
  }
  if (hbd) return sse16_c(samples16(a), a_stride, samples16(b), b_stride, w, h);
  return sse_c(a, a_stride, b, b_stride, w, h);
}

}  // namespace zeb
