// SIMD forms of the dispatched quantizers (no matrices, extra_shift 0 or
// 1). Each fill overwrites the slots it has a form for; calls outside
// those options fall back to the portable forms inside the slot.
#pragma once
#include "encoder/quantize.h"

namespace zeb {

void quant_fill_sse41(quant_kernels* k);
void quant_fill_avx2(quant_kernels* k);

}  // namespace zeb
