#include "entropy/prob_adapt.h"

#include <algorithm>

namespace zeb {

// (128 * k) / 20 for k = 0..20.
const uint8_t adapt_factor[ADAPT_COUNT_SAT + 1] = {0,  6,  12, 19, 25, 32,  38,  44,  51,  57, 64,
                                                   70, 76, 83, 89, 96, 102, 108, 115, 121, 128};

int prob_from_counts(uint32_t z0, uint32_t z1) {
  // 64-bit: frame counts are 32-bit and their sum or 256 * z0 may not fit.
  const uint64_t n = uint64_t(z0) + z1;
  if (n == 0) return 128;
  const uint64_t q = (256 * uint64_t(z0) + n / 2) / n;
  return static_cast<int>(std::clamp<uint64_t>(q, 1, 255));
}

uint8_t adapt_prob(uint8_t p, uint8_t p_pre, uint32_t z0, uint32_t z1) {
  const uint64_t n = uint64_t(z0) + z1;
  if (n == 0) return p;
  const int q = prob_from_counts(z0, z1);
  const int f = adapt_factor[std::min<uint64_t>(n, ADAPT_COUNT_SAT)];
  return static_cast<uint8_t>((p_pre * (256 - f) + q * f + 128) >> 8);
}

}  // namespace zeb
