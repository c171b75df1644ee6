#include "entropy/coder.h"

#include <cmath>

namespace zeb {

namespace {

std::array<uint16_t, 32769> make_interval_costs() {
  std::array<uint16_t, 32769> t{};
  t[0] = 15 * 512;
  for (int i = 1; i <= 32768; ++i) t[i] = uint16_t(std::lround(-std::log2(double(i) / 32768.0) * 512.0));
  return t;
}

}  // namespace

// Built before main: the cost coders run on it without a first-use check.
const std::array<uint16_t, 32769> interval_cost = make_interval_costs();

}  // namespace zeb
