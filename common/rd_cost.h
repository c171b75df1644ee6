// Rate-distortion cost record and the cost of binary decisions.
#pragma once
#include <climits>
#include <cstdint>

namespace zeb {

// rate in 1/512 bit (INT_MAX = invalid), dist as squared error x 16
// (INT64_MAX = invalid), cost = rd_total(rate, dist).
struct rd_outcome {
  int32_t rate;
  int64_t dist;
  int64_t rdcost;
};

inline rd_outcome invalid_rd() { return {INT_MAX, INT64_MAX, INT64_MAX}; }
inline bool rd_is_valid(const rd_outcome& r) { return r.rate != INT_MAX && r.dist != INT64_MAX; }

inline int64_t rd_total(int64_t rate, int64_t dist, int rd_multiplier) {
  return dist * 128 + ((rate * rd_multiplier + 256) >> 9);
}

// Cost in 1/512 bit of a decision of probability p/256: round(-log2(p/256) * 512).
extern const uint16_t prob_cost[256];

// Cost of coding `bit` with an 8-bit probability p (of a 0).
inline int bit_cost(int p, int bit) { return prob_cost[bit ? 256 - p : p]; }

}  // namespace zeb
