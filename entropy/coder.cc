#include "entropy/coder.h"

#include <cmath>
#include <mutex>

namespace zeb {

namespace {

// Cost of an interval of i / 32768, i = 1..32768; an empty interval costs
// as much as the narrowest.
uint16_t g_interval_cost[32769];
std::once_flag g_interval_once;

void build_interval_costs() {
  g_interval_cost[0] = 15 * 512;
  for (int i = 1; i <= 32768; ++i)
    g_interval_cost[i] = uint16_t(std::lround(-std::log2(double(i) / 32768.0) * 512.0));
}

inline int interval_cost(int interval) {
  std::call_once(g_interval_once, build_interval_costs);
  return g_interval_cost[interval > 0 ? interval : 0];
}

}  // namespace

int cdf_symbol_cost(const uint16_t* cdf, int s) {
  const int hi = s == 0 ? 32768 : cdf[s - 1];
  return interval_cost(hi - cdf[s]);
}

int bool15_cost(uint32_t f, int bit) { return interval_cost(bit ? int(f) : 32768 - int(f)); }

}  // namespace zeb
