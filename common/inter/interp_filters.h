// Sub-sample interpolation kernels: one 8-tap row per 1/16-sample phase for
// each filter family a block can select.
#pragma once
#include <cstdint>

namespace zeb {

enum interp_family : uint8_t {
  interp_regular = 0,
  interp_smooth = 1,
  interp_sharp = 2,
  interp_bilinear = 3,
  INTERP_FAMILIES = 4,
};

inline constexpr int SUBPEL_PHASES = 16;
inline constexpr int SUBPEL_BITS = 4;
inline constexpr int FILTER_BITS = 7;
inline constexpr int MAX_FILTER_TAPS = 12;

// Kernel rows of one family; tap j of a row applies to the sample at offset
// j - (taps / 2 - 1) from the integer position. Every row sums to 128.
struct interp_filter_params {
  const int16_t* coeffs;  // SUBPEL_PHASES rows of `taps` entries
  int taps;
};

extern const int16_t interp_kernels[INTERP_FAMILIES][SUBPEL_PHASES][8];

// The family of a block's filter index; null when the index names none.
const interp_filter_params* interp_filter_of(int index);

inline const int16_t* kernel_row(const interp_filter_params& f, int phase) {
  return f.coeffs + phase * f.taps;
}

}  // namespace zeb
