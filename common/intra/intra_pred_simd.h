// SIMD forms of the intra kernels. Each fill overwrites the slots that it
// has a form for and leaves the others.
#pragma once
#include "common/intra/intra_pred.h"

namespace zeb {

void intra_fill_ssse3(intra_kernels* k);
void intra_fill_avx2(intra_kernels* k);

// Directional predictor and edge kernels (same contracts as the portable forms).
void dr_prediction_ssse3(uint8_t* dst, ptrdiff_t stride, transform_size size,
                         const uint8_t* above, const uint8_t* left, int upsample_above,
                         int upsample_left, int angle);
// High depths (up to 12 bits): the zones along one edge; the middle zone
// is the portable code.
void dr_prediction_hbd_ssse3(uint16_t* dst, ptrdiff_t stride, transform_size size,
                             const uint16_t* above, const uint16_t* left, int upsample_above,
                             int upsample_left, int angle, int bd);
void filter_intra_edge_ssse3(uint8_t* edge, int length, int strength);
void upsample_intra_edge_ssse3(uint8_t* edge, int length);
// High depths: samples below 2^12.
void filter_intra_edge_hbd_ssse3(uint16_t* edge, int length, int strength);
void upsample_intra_edge_hbd_ssse3(uint16_t* edge, int length, int bd);

}  // namespace zeb
