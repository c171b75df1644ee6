// A global or per-block motion model: x' = p2 x + p3 y + p0,
// y' = p4 x + p5 y + p1, parameters in units of 1/65536.
#pragma once
#include <array>
#include <cstdint>

namespace zeb {

enum warp_type : uint8_t { WARP_IDENTITY = 0, WARP_TRANSLATION = 1, WARP_ROTZOOM = 2, WARP_AFFINE = 3 };

enum { WARP_PREC_BITS = 16 };

struct warp_model {
  int32_t type;
  int32_t p[8];
  int16_t alpha, beta, gamma, delta;
  int8_t invalid;
};

// Reciprocal table: entry i = round(2^14 * 256 / (256 + i)).
extern const std::array<uint16_t, 257> div_lut;

// Shear parameters of an affine model: fills alpha..delta (rounded to
// multiples of 64) and returns whether the model can be warped (p2 > 0 and
// the shears small enough for the 8-tap warp filter).
bool get_shear_params(warp_model* m);

inline warp_model identity_warp() {
  warp_model m{};
  m.p[2] = m.p[5] = 1 << WARP_PREC_BITS;
  return m;
}

}  // namespace zeb
