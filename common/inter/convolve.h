// Separable sub-sample convolution. Block prediction filters at raised
// precision into a 32-bit buffer, so that two predictions can be summed
// before the one final rounding (convolve_round). A two-pass form with
// direct sample output serves callers that want samples straight away.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/inter/interp_filters.h"
#include "platform/dispatch.h"

namespace zeb {

inline constexpr int CONV_BUF_STRIDE = 64;
inline constexpr int MAX_CONV_BLOCK = 64;

struct conv_params {
  int ref = 0;           // 0: first prediction, 1: second of a compound
  int do_average = 0;    // add into dst instead of storing
  int32_t* dst = nullptr;
  int dst_stride = 0;
  int round_0 = 5;       // after the horizontal pass
  int round_1 = 0;       // after the vertical pass
};

// The parameters block prediction uses for reference `ref` of a block: the
// second reference of a compound adds into the first one's buffer.
inline conv_params block_conv_params(int ref, int32_t* dst, int dst_stride) {
  conv_params p;
  p.ref = ref;
  p.do_average = ref;
  p.dst = dst;
  p.dst_stride = dst_stride;
  return p;
}

// Bits the final rounding removes: 9 for one prediction, 10 for the sum of two.
inline int conv_round_bits(const conv_params& p, bool compound) {
  return 2 * FILTER_BITS - p.round_0 - p.round_1 + (compound ? 1 : 0);
}

// Which passes a block needs: a zero phase leaves a direction unfiltered.
enum conv_case : uint8_t { CONV_COPY = 0, CONV_X = 1, CONV_Y = 2, CONV_2D = 3, CONV_CASES = 4 };
inline conv_case conv_case_of(int phase_x, int phase_y) {
  return static_cast<conv_case>((phase_x ? 1 : 0) | (phase_y ? 2 : 0));
}

// Kernels of the table take 8-tap kernel rows (kx horizontal, ky vertical;
// a case ignores the row of a direction it does not filter) and blocks up to
// 64x64. src points at the sample of the block's integer position; the
// 2D and vertical cases read 3 rows above and 4 below, the 2D and
// horizontal cases 3 columns left and 4 right, and no kernel reads or
// writes anything else. 16-bit kernels take samples of `bd` bits.
using convolve_fn = void (*)(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx,
                             const int16_t* ky, const conv_params* cp);
using convolve_hbd_fn = void (*)(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx,
                                 const int16_t* ky, const conv_params* cp, int bd);
using conv_round_fn = void (*)(const int32_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                               int bits);
using conv_round_hbd_fn = void (*)(const int32_t* src, int src_stride, uint16_t* dst, int dst_stride, int w,
                                   int h, int bits, int bd);
using convolve_direct_fn = void (*)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w,
                                    int h, const int16_t* kx, const int16_t* ky, int do_average);
using convolve_direct_hbd_fn = void (*)(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride,
                                        int w, int h, const int16_t* kx, const int16_t* ky, int do_average,
                                        int bd);

struct inter_kernels {
  convolve_fn convolve[CONV_CASES];
  convolve_hbd_fn convolve_hbd[CONV_CASES];
  conv_round_fn round;
  conv_round_hbd_fn round_hbd;
  convolve_direct_fn direct[CONV_CASES];
  convolve_direct_hbd_fn direct_hbd[CONV_CASES];
};

// The table the codec calls through. It starts out holding the portable
// forms, so it is usable before the kernel set-up has run.
extern inter_kernels inter_dsp;

// Fills the table with the portable forms, then overlays the best SIMD
// form the flags allow per slot.
void inter_dsp_init(unsigned cpu_flags, inter_kernels* t);

// Every slot of the table; arg[0] is the case (CONV_COPY .. CONV_2D) of
// the convolution and direct slots.
enum inter_slot_kind {
  INTER_SLOT_CONVOLVE,
  INTER_SLOT_CONVOLVE_HBD,
  INTER_SLOT_ROUND,
  INTER_SLOT_ROUND_HBD,
  INTER_SLOT_DIRECT,
  INTER_SLOT_DIRECT_HBD,
};
std::vector<kernel_slot> inter_dsp_slots();

// Raised-precision 2D convolution with kernels of any even length up to 12
// taps. 8-tap kernels go through the table by case; when the horizontal
// kernel is shorter than the vertical one the block is transposed so that
// the longer kernel runs first.
void convolve_2d(const inter_kernels& dsp, const uint8_t* src, int src_stride, int w, int h,
                 const interp_filter_params& fx, const interp_filter_params& fy, int phase_x, int phase_y,
                 const conv_params& cp);
void convolve_2d_hbd(const inter_kernels& dsp, const uint16_t* src, int src_stride, int w, int h,
                     const interp_filter_params& fx, const interp_filter_params& fy, int phase_x, int phase_y,
                     const conv_params& cp, int bd);

// The portable forms.
void convolve_copy_c(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                     const conv_params* cp);
void convolve_x_c(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                  const conv_params* cp);
void convolve_y_c(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                  const conv_params* cp);
void convolve_2d_c(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                   const conv_params* cp);
void convolve_copy_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx,
                         const int16_t* ky, const conv_params* cp, int bd);
void convolve_x_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                      const conv_params* cp, int bd);
void convolve_y_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                      const conv_params* cp, int bd);
void convolve_2d_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx,
                       const int16_t* ky, const conv_params* cp, int bd);
// sample = clip((value + 2^(bits - 1)) >> bits).
void convolve_round_c(const int32_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h, int bits);
void convolve_round_hbd_c(const int32_t* src, int src_stride, uint16_t* dst, int dst_stride, int w, int h,
                          int bits, int bd);
// Two passes of clip((sum + 64) >> 7); averaging is (old + new + 1) >> 1.
void convolve_direct_copy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                            const int16_t* kx, const int16_t* ky, int do_average);
void convolve_direct_x_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                         const int16_t* kx, const int16_t* ky, int do_average);
void convolve_direct_y_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                         const int16_t* kx, const int16_t* ky, int do_average);
void convolve_direct_2d_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                          const int16_t* kx, const int16_t* ky, int do_average);
void convolve_direct_copy_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w,
                                int h, const int16_t* kx, const int16_t* ky, int do_average, int bd);
void convolve_direct_x_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w, int h,
                             const int16_t* kx, const int16_t* ky, int do_average, int bd);
void convolve_direct_y_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w, int h,
                             const int16_t* kx, const int16_t* ky, int do_average, int bd);
void convolve_direct_2d_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w,
                              int h, const int16_t* kx, const int16_t* ky, int do_average, int bd);

}  // namespace zeb
