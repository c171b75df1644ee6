// SSSE3 forms of the intra kernels: the DC family, V, H, the smooth family
// and Paeth at every size, 8-bit and high depth, and the directional
// predictor with the edge kernels (intra_dir_ssse3.cc).
#include "common/intra/intra_pred_simd.h"

#if defined(__SSSE3__)
#include "common/intra/intra_pred_simd_impl.h"

namespace zeb {

namespace {

// The DC family stays portable where the portable loops compile to the
// same stores and add the few edge samples as fast: 8-bit 4x16 blocks and
// the 8-bit constant fill 4 wide; high-depth blocks 4 wide, and the
// high-depth constant fill 8 or 16 wide and at least 16 tall.
template <int W, int H>
void fill_size(intra_kernels* k, transform_size s) {
  fill<bytes16, W, H>(k, s, v_h{});
  fill<bytes16, W, H>(k, s, smooths{});
  fill<bytes16, W, H>(k, s, paeth_only{});
  if constexpr (W > 4 || H < 16) fill<bytes16, W, H>(k, s, dc_sums{});
  if constexpr (W > 4) fill<bytes16, W, H>(k, s, dc_mid{});
  fill<words16, W, H>(k, s, v_h{});
  fill<words16, W, H>(k, s, smooths{});
  fill<words16, W, H>(k, s, paeth_only{});
  if constexpr (W > 4) fill<words16, W, H>(k, s, dc_sums{});
  if constexpr (W > 4 && (W > 16 || H < 16)) fill<words16, W, H>(k, s, dc_mid{});
}

}  // namespace

void intra_fill_ssse3(intra_kernels* k) {
  fill_size<4, 4>(k, tsize_4x4);
  fill_size<8, 8>(k, tsize_8x8);
  fill_size<16, 16>(k, tsize_16x16);
  fill_size<32, 32>(k, tsize_32x32);
  fill_size<4, 8>(k, tsize_4x8);
  fill_size<8, 4>(k, tsize_8x4);
  fill_size<8, 16>(k, tsize_8x16);
  fill_size<16, 8>(k, tsize_16x8);
  fill_size<16, 32>(k, tsize_16x32);
  fill_size<32, 16>(k, tsize_32x16);
  fill_size<4, 16>(k, tsize_4x16);
  fill_size<16, 4>(k, tsize_16x4);
  fill_size<8, 32>(k, tsize_8x32);
  fill_size<32, 8>(k, tsize_32x8);
  k->dr = dr_prediction_ssse3;
  k->dr_hbd = dr_prediction_hbd_ssse3;
  k->filter_edge = filter_intra_edge_ssse3;
  k->upsample_edge = upsample_intra_edge_ssse3;
  k->filter_edge_hbd = filter_intra_edge_hbd_ssse3;
  k->upsample_edge_hbd = upsample_intra_edge_hbd_ssse3;
}

}  // namespace zeb

#else

namespace zeb {
void intra_fill_ssse3(intra_kernels*) {}
}  // namespace zeb

#endif
