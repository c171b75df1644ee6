/*
 * Holds the table of square-transform kernels and picks its entries by CPU flags. The portable
 * functions take the size as an argument, and thin templates bind it to fit the slot signatures.
 * The table is a mutable global that txfm_dsp_init rewrites in place.
 */
#include "common/txfm_dsp.h"

#include "common/txfm_2d.h"
#include "common/txfm_simd.h"
#include "platform/cpu.h"

namespace zeb {

void forward_square_c(transform_size size, const int16_t* residual, int32_t* coeff, int stride,
                      transform_kind kind, int bd) {
  int32_t scratch[64];
  forward_2d(residual, coeff, stride, forward_setup_of(kind, size), scratch, bd);
}

void inverse_square_c(transform_size size, const int32_t* coeff, uint16_t* dst, int stride,
                      transform_kind kind, int bd) {
  int32_t scratch[TXFM_SCRATCH_WORDS];
  inverse_2d_add(coeff, dst, stride, inverse_setup_of(kind, size), scratch, forward_shift_total(size), bd);
}

namespace {

template <transform_size S>
void forward_c(const int16_t* residual, int32_t* coeff, int stride, transform_kind kind, int bd) {
  forward_square_c(S, residual, coeff, stride, kind, bd);
}

template <transform_size S>
void inverse_c(const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind, int bd) {
  inverse_square_c(S, coeff, dst, stride, kind, bd);
}

constexpr txfm_kernels portable = {
    {forward_c<tsize_4x4>, forward_c<tsize_8x8>, forward_c<tsize_16x16>, forward_c<tsize_32x32>},
    {inverse_c<tsize_4x4>, inverse_c<tsize_8x8>, inverse_c<tsize_16x16>, inverse_c<tsize_32x32>},
};

}  // namespace

txfm_kernels txfm_dsp = portable;

void txfm_dsp_init(unsigned cpu_flags) {
  // Starting again from the portable table drops kernels left by an earlier call with other flags.
  txfm_dsp = portable;
  if (cpu_flags & CPU_SSE4_1) txfm_fill_sse41(&txfm_dsp);
  // Runs after the SSE4.1 fill so that AVX2 wins any slot both of them set.
  if (cpu_flags & CPU_AVX2) txfm_fill_avx2(&txfm_dsp);
}

}  // namespace zeb
