// Compressed-header updates of 8-bit probabilities: a flag, then a delta
// index remapped so that small moves and round values are cheap.
#pragma once
#include <array>
#include <cstdint>

#include "entropy/range_coder.h"

namespace zeb {

enum : int {
  PROB_UPDATE_FLAG_PROB = 252,  // 8-bit probability of "no update"
  PROB_UPDATE_INDICES = 254,
};

// Delta index to folded distance: indices 0..19 are the coarse steps
// 7, 20, ..., 254; the rest are the other values 1..253 in order.
extern const std::array<uint8_t, PROB_UPDATE_INDICES> prob_update_remap;

// The probability that delta index v turns p (1..255) into; never p itself.
int apply_prob_update(int p, int v);
// The delta index that turns p into q (q != p, both 1..255).
int prob_update_index(int p, int q);
// Bits the delta code of index v takes (the flag not included).
int prob_update_length(int v);

void encode_prob_update_index(symbol_writer* w, int v);
int decode_prob_update_index(symbol_reader* r);

// Reads the flag and, when set, the delta that replaces *p.
void read_prob_update(symbol_reader* r, uint8_t* p);
// Decides from the frame's counts of 0s and 1s (counts[0], counts[1])
// whether a new *p pays for its cost in each of group_count copies of the
// header; writes the flag and the delta and updates *p accordingly.
void write_prob_update(symbol_writer* w, uint8_t* p, const uint32_t counts[2], int group_count);

}  // namespace zeb
