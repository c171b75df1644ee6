// A global or per-block motion model: x' = p2 x + p3 y + p0,
// y' = p4 x + p5 y + p1, parameters in units of 1/65536.
#pragma once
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

inline warp_model identity_warp() {
  warp_model m{};
  m.p[2] = m.p[5] = 1 << WARP_PREC_BITS;
  return m;
}

}  // namespace zeb
