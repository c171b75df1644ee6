// AVX2 forms of the predictors for blocks 16 and 32 samples wide.
#include "common/intra/intra_pred_simd.h"

#if defined(__AVX2__)
#include "common/intra/intra_pred_simd_impl.h"

namespace zeb {

namespace {

// The high-depth constant fill 16 wide and at least 16 tall stays
// portable, as in the SSSE3 set: the rows are the same stores.
template <int W, int H>
void fill_size(intra_kernels* k, transform_size s) {
  if constexpr (W == 32) fill<bytes32, W, H>(k, s, dc_v_h{});
  fill<bytes32, W, H>(k, s, smooths{});
  fill<bytes32, W, H>(k, s, paeth_only{});
  fill<words32, W, H>(k, s, dc_sums{});
  fill<words32, W, H>(k, s, v_h{});
  if constexpr (W > 16 || H < 16) fill<words32, W, H>(k, s, dc_mid{});
  fill<words32, W, H>(k, s, smooths{});
  fill<words32, W, H>(k, s, paeth_only{});
}

}  // namespace

void intra_fill_avx2(intra_kernels* k) {
  fill_size<16, 16>(k, tsize_16x16);
  fill_size<32, 32>(k, tsize_32x32);
  fill_size<16, 8>(k, tsize_16x8);
  fill_size<16, 32>(k, tsize_16x32);
  fill_size<32, 16>(k, tsize_32x16);
  fill_size<16, 4>(k, tsize_16x4);
  fill_size<32, 8>(k, tsize_32x8);
}

}  // namespace zeb

#else

namespace zeb {
void intra_fill_avx2(intra_kernels*) {}
}  // namespace zeb

#endif
