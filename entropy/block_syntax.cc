#include "entropy/block_syntax.h"

#include <algorithm>

namespace zeb {

// Palettes pay off mostly on screen content, more so where neighbours use
// them and in larger blocks.
const uint8_t palette_y_flag_prob[PALETTE_SIZE_CONTEXTS][3] = {
    {240, 180, 100}, {240, 175, 95}, {240, 175, 95}, {244, 180, 90}, {244, 175, 85},
    {244, 175, 85},  {248, 185, 85}, {248, 180, 80}, {248, 180, 80}, {250, 190, 80},
};
const uint8_t palette_uv_flag_prob[2] = {253, 160};

void restore_type_cdf(const frame_context& fc, uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1]) {
  const int64_t one = int64_t(1) << 24;
  const int64_t none = (one * fc.restore_type_tree[0]) >> 8;
  const int64_t rest = one - none;
  const int64_t wiener = (rest * fc.restore_type_tree[1]) >> 8;
  const int64_t sgr = rest - wiener;
  const int c1 = int(std::clamp<int64_t>((sgr + 256) >> 9, 1, 32766));
  const int c0 = int(std::clamp<int64_t>((rest + 256) >> 9, c1 + 1, 32767));
  cdf[0] = uint16_t(c0);
  cdf[1] = uint16_t(c1);
  cdf[2] = 0;
  cdf[3] = 0;
}

}  // namespace zeb
