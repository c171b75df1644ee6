// Compressed-header updates of 8-bit probabilities: a flag, then a delta
// index remapped so that small moves and round values are cheap. The syntax
// is written once over a coder (entropy/coder.h); the encoder's choice of
// the new value is separate (choose_prob_update).
#pragma once
#include <array>
#include <cstdint>

#include "entropy/codes.h"
#include "entropy/coder.h"

namespace zeb {

enum : int {
  PROB_UPDATE_FLAG_PROB = 252,  // 8-bit probability of "no update"
  PROB_UPDATE_INDICES = 254,
  PROB_UPDATE_LONG_INDICES = PROB_UPDATE_INDICES - 64,  // near-uniform from index 64 on
};

// Delta index to folded distance: indices 0..19 are the coarse steps
// 7, 20, ..., 254; the rest are the other values 1..253 in order.
extern const std::array<uint8_t, PROB_UPDATE_INDICES> prob_update_remap;

// The probability that delta index v turns p (1..255) into; never p itself.
int apply_prob_update(int p, int v);
// The delta index that turns p into q (q != p, both 1..255).
int prob_update_index(int p, int q);

// The delta index v: 4 bits below 16, then 16 + 4 bits, 32 + 5 bits, and
// 64 + a near-uniform value, each group behind one more 1 bit.
template <class C>
int prob_update_delta(C& c, int v) {
  if (!c.bit(v >= 16)) return int(c.bits(uint32_t(v), 4));
  if (!c.bit(v >= 32)) return 16 + int(c.bits(uint32_t(v - 16), 4));
  if (!c.bit(v >= 64)) return 32 + int(c.bits(uint32_t(v - 32), 5));
  return 64 + near_uniform(c, PROB_UPDATE_LONG_INDICES, v - 64);
}

// Bits the delta code of index v takes (the flag not included).
int prob_update_length(int v);

// One probability: the update flag and, when set, the delta that replaces
// *p. A writer codes the change to `want` (no update when it equals *p).
template <class C>
void prob_update(C& c, uint8_t* p, int want) {
  if (!c.bool8(want != *p, PROB_UPDATE_FLAG_PROB)) return;
  const int v = prob_update_delta(c, C::reading ? 0 : prob_update_index(*p, want));
  *p = uint8_t(apply_prob_update(*p, v));
}

// The value a probability p should take given the frame's counts of 0s and
// 1s (counts[0], counts[1]): the one whose saving pays for its cost in each
// of group_count copies of the header, else p.
int choose_prob_update(int p, const uint32_t counts[2], int group_count);

// The update of one probability as the compressed header codes it.
void read_prob_update(symbol_reader* r, uint8_t* p);
void write_prob_update(symbol_writer* w, uint8_t* p, const uint32_t counts[2], int group_count);

}  // namespace zeb
