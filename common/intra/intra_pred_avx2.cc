// AVX2 forms of the DC family, V and H for blocks 32 samples wide and of the
// smooth family for blocks 16 and 32 wide.
#include "common/intra/intra_pred_simd.h"

#if defined(__AVX2__)
#include "common/intra/intra_pred_simd_impl.h"

namespace zeb {

void intra_fill_avx2(intra_kernels* k) {
  fill_dc_v_h<bytes32, 32, 32>(k->pred, tsize_32x32);
  fill_dc_v_h<bytes32, 32, 16>(k->pred, tsize_32x16);
  fill_dc_v_h<bytes32, 32, 8>(k->pred, tsize_32x8);
  fill_smooth<bytes32, 16, 16>(k->pred, tsize_16x16);
  fill_smooth<bytes32, 32, 32>(k->pred, tsize_32x32);
  fill_smooth<bytes32, 16, 8>(k->pred, tsize_16x8);
  fill_smooth<bytes32, 16, 32>(k->pred, tsize_16x32);
  fill_smooth<bytes32, 32, 16>(k->pred, tsize_32x16);
  fill_smooth<bytes32, 16, 4>(k->pred, tsize_16x4);
  fill_smooth<bytes32, 32, 8>(k->pred, tsize_32x8);
}

}  // namespace zeb

#else

namespace zeb {
void intra_fill_avx2(intra_kernels*) {}
}  // namespace zeb

#endif
