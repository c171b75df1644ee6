// SIMD forms of the intra predictor kernels. Each fill overwrites the
// entries of the table that it has a form for and leaves the others.
#pragma once
#include "common/intra_pred.h"

namespace zeb {

void intra_pred_fill_ssse3(intra_pred_fn table[IPRED_KINDS][TSIZE_COUNT]);
void intra_pred_fill_avx2(intra_pred_fn table[IPRED_KINDS][TSIZE_COUNT]);

}  // namespace zeb
