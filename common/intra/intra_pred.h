// Intra predictor kernels: the DC family, V, H, the smooth family and Paeth
// per transform size, and the directional predictor. Every kernel reads two
// prepared edge arrays: `above` (index -1 is the above-left sample) and
// `left` (index -1 is the above-left sample too). All of them, with the
// edge filter and the edge doubling, are slots of one kernel table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/intra/intra_edge.h"
#include "common/transform/transform_types.h"
#include "platform/dispatch.h"

namespace zeb {

// Non-directional predictor kinds of the kernel tables.
enum intra_kernel : uint8_t {
  ipred_dc = 0,    // both edges
  ipred_dc_top,    // above only
  ipred_dc_left,   // left only
  ipred_dc_128,    // neither: the middle of the sample range
  ipred_v,
  ipred_h,
  ipred_smooth,
  ipred_smooth_v,
  ipred_smooth_h,
  ipred_paeth,
  IPRED_KINDS,
};

using intra_pred_fn = void (*)(uint8_t* dst, ptrdiff_t stride, const uint8_t* above,
                               const uint8_t* left);
using intra_pred_hbd_fn = void (*)(uint16_t* dst, ptrdiff_t stride, const uint16_t* above,
                                   const uint16_t* left, int bd);
// `upsample_above` / `upsample_left` (0 or 1) say the edge was doubled and
// starts at index -2; angle is in degrees, 0 < angle < 270, not 90 or 180.
// Both edges must be readable from index -16 (the prepared edge arrays are):
// the SIMD forms copy the middle zone's edges from there.
using dr_pred_fn = void (*)(uint8_t* dst, ptrdiff_t stride, transform_size size,
                            const uint8_t* above, const uint8_t* left, int upsample_above,
                            int upsample_left, int angle);
using dr_pred_hbd_fn = void (*)(uint16_t* dst, ptrdiff_t stride, transform_size size,
                                const uint16_t* above, const uint16_t* left, int upsample_above,
                                int upsample_left, int angle, int bd);

// Kernel family: every predictor and the two edge kernels, 8-bit and high
// depth. The live table holds the portable forms until the kernel set-up
// refills it; afterwards it is only read.
struct intra_kernels {
  intra_pred_fn pred[IPRED_KINDS][TSIZE_COUNT];
  intra_pred_hbd_fn pred_hbd[IPRED_KINDS][TSIZE_COUNT];
  dr_pred_fn dr;
  dr_pred_hbd_fn dr_hbd;
  intra_edge_filter_fn filter_edge;
  intra_edge_filter_hbd_fn filter_edge_hbd;
  intra_edge_upsample_fn upsample_edge;
  intra_edge_upsample_hbd_fn upsample_edge_hbd;
};

extern intra_kernels intra_dsp;

// Fills `k` with the portable forms, then overlays the SIMD forms the
// flags allow.
void intra_dsp_init(unsigned cpu_flags, intra_kernels* k);

// Every slot of the table; for the predictors arg[0] is the intra_kernel
// and arg[1] the transform size.
enum intra_slot_kind {
  INTRA_SLOT_PRED,
  INTRA_SLOT_PRED_HBD,
  INTRA_SLOT_DR,
  INTRA_SLOT_DR_HBD,
  INTRA_SLOT_EDGE_FILTER,
  INTRA_SLOT_EDGE_FILTER_HBD,
  INTRA_SLOT_EDGE_UPSAMPLE,
  INTRA_SLOT_EDGE_UPSAMPLE_HBD,
};
std::vector<kernel_slot> intra_dsp_slots();

// The portable directional forms, which define every result.
void dr_prediction_c(uint8_t* dst, ptrdiff_t stride, transform_size size, const uint8_t* above,
                     const uint8_t* left, int upsample_above, int upsample_left, int angle);
void dr_prediction_hbd_c(uint16_t* dst, ptrdiff_t stride, transform_size size,
                         const uint16_t* above, const uint16_t* left, int upsample_above,
                         int upsample_left, int angle, int bd);

// floor(256 / tan(a degrees)) for a = 1..89; entry 0 is 1.
extern const uint16_t dr_derivative[90];

// Smooth-predictor weights for a side of n = 2, 4, 8, 16 or 32 samples (n entries).
const uint8_t* smooth_weights(int n);

}  // namespace zeb
