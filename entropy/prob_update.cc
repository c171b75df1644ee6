#include "entropy/prob_update.h"

#include <array>

#include "common/rd_cost.h"
#include "entropy/codes.h"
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

constexpr std::array<uint8_t, PROB_UPDATE_INDICES + 1> make_inverse_remap() {
  const std::array<uint8_t, PROB_UPDATE_INDICES> remap = make_remap();
  std::array<uint8_t, PROB_UPDATE_INDICES + 1> t{};
  for (int i = 0; i < PROB_UPDATE_INDICES; ++i) t[remap[i]] = uint8_t(i);
  return t;
}

constexpr std::array<uint8_t, PROB_UPDATE_INDICES + 1> inverse_remap = make_inverse_remap();

// Indices from 64 on take a near-uniform code over the remaining 190.
constexpr int LONG_INDICES = PROB_UPDATE_INDICES - 64;

}  // namespace

constinit const std::array<uint8_t, PROB_UPDATE_INDICES> prob_update_remap = make_remap();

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

int prob_update_length(int v) {
  if (v < 16) return 5;
  if (v < 32) return 6;
  if (v < 64) return 8;
  return v < 130 ? 10 : 11;
}

void encode_prob_update_index(symbol_writer* w, int v) {
  if (v < 16) {
    encode_bit(w, 0);
    encode_bits(w, uint32_t(v), 4);
  } else if (v < 32) {
    encode_bits(w, 2, 2);
    encode_bits(w, uint32_t(v - 16), 4);
  } else if (v < 64) {
    encode_bits(w, 6, 3);
    encode_bits(w, uint32_t(v - 32), 5);
  } else {
    encode_bits(w, 7, 3);
    symbol_write_coder c(w);
    near_uniform(c, LONG_INDICES, v - 64);
  }
}

int decode_prob_update_index(symbol_reader* r) {
  if (!decode_bit(r)) return int(decode_bits(r, 4));
  if (!decode_bit(r)) return 16 + int(decode_bits(r, 4));
  if (!decode_bit(r)) return 32 + int(decode_bits(r, 5));
  symbol_read_coder c(r, nullptr);
  return 64 + near_uniform(c, LONG_INDICES, 0);
}

void read_prob_update(symbol_reader* r, uint8_t* p) {
  if (decode_bool8(r, PROB_UPDATE_FLAG_PROB)) *p = uint8_t(apply_prob_update(*p, decode_prob_update_index(r)));
}

void write_prob_update(symbol_writer* w, uint8_t* p, const uint32_t counts[2], int group_count) {
  const int old_p = *p;
  const int64_t z0 = counts[0], z1 = counts[1];
  const int candidate = prob_from_counts(counts[0], counts[1]);
  const int64_t old_cost = z0 * prob_cost[old_p] + z1 * prob_cost[256 - old_p];
  const int flag_overhead = prob_cost[256 - PROB_UPDATE_FLAG_PROB] - prob_cost[PROB_UPDATE_FLAG_PROB];
  int best_p = old_p;
  int64_t best_saving = 0;
  // Below this no delta code, however short, could pay for itself.
  if (old_cost > flag_overhead + 5 * 512) {
    const int step = candidate < old_p ? 1 : -1;
    for (int q = candidate; q != old_p; q += step) {
      const int64_t new_cost = z0 * prob_cost[q] + z1 * prob_cost[256 - q];
      const int64_t overhead = int64_t(group_count) * (flag_overhead + 512 * prob_update_length(prob_update_index(old_p, q)));
      const int64_t saving = old_cost - new_cost - overhead;
      if (saving > best_saving) {
        best_saving = saving;
        best_p = q;
      }
    }
  }
  if (best_p == old_p) {
    encode_bool8(w, 0, PROB_UPDATE_FLAG_PROB);
    return;
  }
  encode_bool8(w, 1, PROB_UPDATE_FLAG_PROB);
  encode_prob_update_index(w, prob_update_index(old_p, best_p));
  *p = uint8_t(best_p);
}

}  // namespace zeb
