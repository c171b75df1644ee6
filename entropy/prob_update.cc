/*
 * Converts between a probability and the delta index that replaces it, and picks the new value
 * worth sending. An index goes through the remap table to a folded distance and then, by unfold,
 * to a probability; fold and the inverse table lead back. The writer weighs each candidate's
 * saving against its code length, then runs the same prob_update as the reader, so *p ends as the
 * value the index decodes to.
 */
#include "entropy/prob_update.h"

#include <array>

#include "common/rd_cost.h"
#include "entropy/prob_adapt.h"

namespace zeb {

namespace {

constexpr std::array<uint8_t, PROB_UPDATE_INDICES> make_remap() {
  std::array<uint8_t, PROB_UPDATE_INDICES> t{};
  int j = 0;
  for (int i = 0; i < 20; ++i) t[j++] = uint8_t(7 + 13 * i);
  for (int v = 1; v <= 253; ++v)
    if (v % 13 != 7) t[j++] = uint8_t(v);
  return t;
}

// Slot 0 matches no remapped value and stays 0, so the two probabilities must differ before this
// table is used.
constexpr std::array<uint8_t, PROB_UPDATE_INDICES + 1> make_inverse_remap() {
  const std::array<uint8_t, PROB_UPDATE_INDICES> remap = make_remap();
  std::array<uint8_t, PROB_UPDATE_INDICES + 1> t{};
  for (int i = 0; i < PROB_UPDATE_INDICES; ++i) t[remap[i]] = uint8_t(i);
  return t;
}

constexpr std::array<uint8_t, PROB_UPDATE_INDICES + 1> inverse_remap = make_inverse_remap();

// The delta code's lengths, counted once from the code itself.
const std::array<uint8_t, PROB_UPDATE_INDICES>& delta_lengths() {
  static const std::array<uint8_t, PROB_UPDATE_INDICES> t = [] {
    std::array<uint8_t, PROB_UPDATE_INDICES> lengths{};
    for (int v = 0; v < PROB_UPDATE_INDICES; ++v) {
      bit_count_coder c;
      prob_update_delta(c, v);
      lengths[v] = uint8_t(int(c.cost));
    }
    return lengths;
  }();
  return t;
}

}  // namespace

constinit const std::array<uint8_t, PROB_UPDATE_INDICES> prob_update_remap = make_remap();

// Distances are folded around the nearer end of the range. For p = 200, m = 199 and 2 * m exceeds
// 255, so the distance is unfolded around 254 - 199 = 55 and the result is taken from 255.
int apply_prob_update(int p, int v) {
  const int m = p - 1;
  const int x = prob_update_remap[v];
  return 2 * m <= 255 ? 1 + unfold(m, x) : 255 - unfold(254 - m, x);
}

int prob_update_index(int p, int q) {
  const int m = p - 1;
  const int x = 2 * m <= 255 ? fold(m, q - 1) : fold(254 - m, 255 - q);
  return inverse_remap[x];
}

int prob_update_length(int v) { return delta_lengths()[v]; }

int choose_prob_update(int p, const uint32_t counts[2], int group_count) {
  const int64_t z0 = counts[0], z1 = counts[1];
  const int candidate = prob_from_counts(counts[0], counts[1]);
  const int64_t old_cost = z0 * prob_cost[p] + z1 * prob_cost[256 - p];
  const int flag_overhead = prob_cost[256 - PROB_UPDATE_FLAG_PROB] - prob_cost[PROB_UPDATE_FLAG_PROB];
  int best_p = p;
  int64_t best_saving = 0;
  // Below this no delta code, however short, could pay for itself.
  if (old_cost > flag_overhead + 5 * 512) {
    // Walks from the observed probability back towards p, because a nearer value may have a
    // shorter delta code. A tie keeps the value met first, and candidate == p skips the loop.
    const int step = candidate < p ? 1 : -1;
    for (int q = candidate; q != p; q += step) {
      const int64_t new_cost = z0 * prob_cost[q] + z1 * prob_cost[256 - q];
      const int64_t overhead = int64_t(group_count) * (flag_overhead + 512 * prob_update_length(prob_update_index(p, q)));
      const int64_t saving = old_cost - new_cost - overhead;
      if (saving > best_saving) {
        best_saving = saving;
        best_p = q;
      }
    }
  }
  return best_p;
}

void read_prob_update(symbol_reader* r, uint8_t* p) {
  symbol_read_coder c(r, nullptr);
  prob_update(c, p, *p);
}

void write_prob_update(symbol_writer* w, uint8_t* p, const uint32_t counts[2], int group_count) {
  symbol_write_coder c(w);
  prob_update(c, p, choose_prob_update(*p, counts, group_count));
}

}  // namespace zeb
