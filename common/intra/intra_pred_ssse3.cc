// SSSE3 forms of the intra kernels: the DC family, V, H and the smooth
// family for blocks 8, 16 and 32 samples wide, and the directional
// predictor with the edge kernels (intra_dir_ssse3.cc).
#include "common/intra/intra_pred_simd.h"

#if defined(__SSSE3__)
#include "common/intra/intra_pred_simd_impl.h"

namespace zeb {

namespace {

template <int W, int H>
void fill_size(intra_pred_fn (*table)[TSIZE_COUNT], transform_size s) {
  fill_dc_v_h<bytes16, W, H>(table, s);
  fill_smooth<bytes16, W, H>(table, s);
}

}  // namespace

void intra_fill_ssse3(intra_kernels* k) {
  fill_size<8, 8>(k->pred, tsize_8x8);
  fill_size<16, 16>(k->pred, tsize_16x16);
  fill_size<32, 32>(k->pred, tsize_32x32);
  fill_size<8, 4>(k->pred, tsize_8x4);
  fill_size<8, 16>(k->pred, tsize_8x16);
  fill_size<16, 8>(k->pred, tsize_16x8);
  fill_size<16, 32>(k->pred, tsize_16x32);
  fill_size<32, 16>(k->pred, tsize_32x16);
  fill_size<16, 4>(k->pred, tsize_16x4);
  fill_size<8, 32>(k->pred, tsize_8x32);
  fill_size<32, 8>(k->pred, tsize_32x8);
  k->dr = dr_prediction_ssse3;
  k->dr_hbd = dr_prediction_hbd_ssse3;
  k->filter_edge = filter_intra_edge_ssse3;
  k->upsample_edge = upsample_intra_edge_ssse3;
}

}  // namespace zeb

#else

namespace zeb {
void intra_fill_ssse3(intra_kernels*) {}
}  // namespace zeb

#endif
