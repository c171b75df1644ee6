// Probability adaptation: the per-symbol update of a CDF and the once-a-frame
// merge of an 8-bit probability with its decision counts.
//
// A CDF of N symbols (2..16) is N + 1 unsigned 16-bit entries in tail form:
// cdf[i] = 32768 * P(symbol > i), falling to cdf[N-1] = 0, and cdf[N] counts
// the updates so far (saturating at 32) to slow the adaptation down.
#pragma once
#include <bit>
#include <cstdint>

namespace zeb {

enum : int {
  CDF_PROB_TOP = 32768,  // probability 1 in CDF units
  CDF_MIN_PROB = 32,     // every symbol keeps at least this share
  CDF_MAX_SYMBOLS = 16,
  CDF_COUNT_LIMIT = 32,
  ADAPT_COUNT_SAT = 20,  // counts beyond this adapt no faster
};

// Adapts cdf after coding `symbol`: each entry moves part of the way towards
// a target that keeps every symbol's share at least CDF_MIN_PROB.
inline void update_cdf(uint16_t* cdf, int symbol, int n) {
  const int count = cdf[n];
  const int rate = 4 + (std::bit_width(static_cast<unsigned>(n)) - 1) + (count > CDF_COUNT_LIMIT - 1);
  // Entries from the symbol on aim this much lower (whole 2^rate steps).
  const int drop = ((CDF_PROB_TOP - CDF_MIN_PROB * n) >> rate) << rate;
  for (int i = 0; i < n - 1; ++i) {
    const int target = CDF_PROB_TOP - CDF_MIN_PROB * (i + 1) - (i >= symbol ? drop : 0);
    const int c = cdf[i];
    cdf[i] = static_cast<uint16_t>(c + ((target - c) >> rate));
  }
  if (count < CDF_COUNT_LIMIT) cdf[n] = static_cast<uint16_t>(count + 1);
}

// Weight of the frame's own statistics against the starting probability,
// in 1/256, by the number of decisions (saturated at ADAPT_COUNT_SAT).
extern const uint8_t adapt_factor[ADAPT_COUNT_SAT + 1];

// Probability (of a 0, 1..255) that z0 zeros among z0 + z1 decisions give;
// 128 when there are none.
int prob_from_counts(uint32_t z0, uint32_t z1);

// End-of-frame adaptation of one 8-bit probability. `p` is its value now
// (after any compressed-header update), `p_pre` the value the frame started
// with. Without decisions p is kept as it is; otherwise the result blends
// p_pre with the observed probability.
uint8_t adapt_prob(uint8_t p, uint8_t p_pre, uint32_t z0, uint32_t z1);

}  // namespace zeb
