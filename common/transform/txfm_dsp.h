// Kernel family: the 2-D transforms of every size, which SIMD forms may
// replace.
// The live table starts out holding the portable forms, so it is usable
// before the kernel set-up has run.
#pragma once
#include <cstdint>
#include <vector>

#include "common/transform/transform_types.h"
#include "platform/dispatch.h"

namespace zeb {

// Forward transform of one size, any type.
using forward_txfm_fn = void (*)(const int16_t* residual, int32_t* coeff, int stride, transform_kind kind,
                                   int bd);
// Inverse transform of one size added to 16-bit samples, any type.
using inverse_txfm_fn = void (*)(const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind,
                                   int bd);

struct txfm_kernels {
  forward_txfm_fn forward[TSIZE_COUNT];
  inverse_txfm_fn inverse[TSIZE_COUNT];
};

// The table the codec calls through.
extern txfm_kernels txfm_dsp;

// Fills `k` with the portable forms, then overlays the best SIMD form the
// flags allow per slot.
void txfm_dsp_init(unsigned cpu_flags, txfm_kernels* k);

// Every slot of the table; arg[0] is the transform size.
enum txfm_slot_kind { TXFM_SLOT_FORWARD, TXFM_SLOT_INVERSE };
std::vector<kernel_slot> txfm_dsp_slots();

// The portable forms.
void forward_txfm_c(transform_size size, const int16_t* residual, int32_t* coeff, int stride, transform_kind kind,
                    int bd);
void inverse_txfm_c(transform_size size, const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind,
                    int bd);

}  // namespace zeb
