/*
 * Maps a frame's warp model to one vector for a block: zero for identity, shifted offsets for
 * translation, otherwise the displacement of the block's centre, rounded and saturated to 16 bits.
 */
#include "common/inter/global_mv.h"

#include <algorithm>

namespace zeb {

namespace {

// Rounds the magnitude, so results are symmetric about zero: with n = 1, 3 gives 2 and -3 gives
// -2. n must be at least 1.
int64_t round_half_away(int64_t v, int n) {
  const int64_t half = int64_t(1) << (n - 1);
  return v < 0 ? -((-v + half) >> n) : (v + half) >> n;
}

int16_t to_component(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

}  // namespace

mv global_motion_vector(const warp_model& m, bool high_precision, block_shape shape, int cell_row,
                        int cell_col) {
  if (m.type == WARP_IDENTITY) return {};
  if (m.type == WARP_TRANSLATION) {
    const mv v{to_component(m.p[0] >> 13), to_component(m.p[1] >> 13)};
    return high_precision ? v : lower_mv_precision(v);
  }
  const int64_t x = 4 * cell_col + shape_width[shape] / 2 - 1;
  const int64_t y = 4 * cell_row + shape_height[shape] / 2 - 1;
  // 65536 stands for a factor of one, so just the departure from identity counts. With p[2] =
  // 66560, x = 31 and the rest neutral, dx is 31744, which rounds to 4 eighths.
  const int64_t dx = (int64_t(m.p[2]) - 65536) * x + int64_t(m.p[3]) * y + m.p[0];
  const int64_t dy = int64_t(m.p[4]) * x + (int64_t(m.p[5]) - 65536) * y + m.p[1];
  if (high_precision) return {to_component(round_half_away(dy, 13)), to_component(round_half_away(dx, 13))};
  // Rounding one bit further and doubling keeps components even: 24576 gives 4 here but 3 at high
  // precision.
  return {to_component(round_half_away(dy, 14) * 2), to_component(round_half_away(dx, 14) * 2)};
}

}  // namespace zeb
