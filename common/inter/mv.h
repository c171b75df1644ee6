// A motion vector: row then column, in 1/8 luma sample.
#pragma once
#include <cstdint>

namespace zeb {

struct mv {
  int16_t row = 0, col = 0;
  bool operator==(const mv&) const = default;
};

inline mv mv_from(const int16_t v[2]) { return {v[0], v[1]}; }
inline void mv_to(mv v, int16_t out[2]) {
  out[0] = v.row;
  out[1] = v.col;
}

// Quarter-sample precision: an odd component moves one eighth towards zero.
inline mv lower_mv_precision(mv v) {
  auto lower = [](int16_t c) { return static_cast<int16_t>((c & 1) ? (c > 0 ? c - 1 : c + 1) : c); };
  return {lower(v.row), lower(v.col)};
}

}  // namespace zeb
