/*
 * Provides the portable 2-D transforms and the table of function pointers, one per size and
 * direction, through which they are called. The table starts with the portable forms, and set-up
 * may replace entries according to the CPU flags.
 */
#include "common/transform/txfm_dsp.h"

#include <cstddef>
#include <string>
#include <utility>

#include "common/transform/txfm_2d.h"
#include "common/transform/txfm_simd.h"
#include "platform/cpu.h"

namespace zeb {

void forward_txfm_c(transform_size size, const int16_t* residual, int32_t* coeff, int stride, transform_kind kind,
                    int bd) {
  // Two 32-word lines are enough because forward_2d uses coeff as its column buffer.
  int32_t scratch[64];
  forward_2d(residual, coeff, stride, forward_setup_of(kind, size), scratch, bd);
}

void inverse_txfm_c(transform_size size, const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind,
                    int bd) {
  int32_t scratch[TXFM_SCRATCH_WORDS];
  inverse_2d_add(coeff, dst, stride, inverse_setup_of(kind, size), scratch, forward_shift_total(size), bd);
}

namespace {

template <transform_size S>
void forward_c(const int16_t* residual, int32_t* coeff, int stride, transform_kind kind, int bd) {
  forward_txfm_c(S, residual, coeff, stride, kind, bd);
}

template <transform_size S>
void inverse_c(const int32_t* coeff, uint16_t* dst, int stride, transform_kind kind, int bd) {
  inverse_txfm_c(S, coeff, dst, stride, kind, bd);
}

// Slot signatures carry no size, so each index S becomes its own instantiation with the size built
// in. Position in the table therefore equals the transform_size value.
template <int... S>
constexpr txfm_kernels make_portable(std::integer_sequence<int, S...>) {
  return {{forward_c<static_cast<transform_size>(S)>...}, {inverse_c<static_cast<transform_size>(S)>...}};
}

constexpr txfm_kernels portable = make_portable(std::make_integer_sequence<int, TSIZE_COUNT>{});

}  // namespace

txfm_kernels txfm_dsp = portable;

void txfm_dsp_init(unsigned cpu_flags, txfm_kernels* k) {
  *k = portable;
  if (cpu_flags & CPU_SSE4_1) txfm_fill_sse41(k);
  // AVX2 comes last so that its entries replace SSE4.1 ones; slots that neither fills stay
  // portable.
  if (cpu_flags & CPU_AVX2) txfm_fill_avx2(k);
}

std::vector<kernel_slot> txfm_dsp_slots() {
  std::vector<kernel_slot> slots;
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const std::string size = std::to_string(tsize_width[s]) + "x" + std::to_string(tsize_height[s]);
    // Size 6 is named forward_8x16 and lies six pointers into the forward array.
    slots.push_back({"forward_" + size, TXFM_SLOT_FORWARD, {s, 0},
                     offsetof(txfm_kernels, forward) + s * sizeof(forward_txfm_fn)});
    slots.push_back({"inverse_" + size, TXFM_SLOT_INVERSE, {s, 0},
                     offsetof(txfm_kernels, inverse) + s * sizeof(inverse_txfm_fn)});
  }
  return slots;
}

}  // namespace zeb
