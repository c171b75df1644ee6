// Small codes built on plain bits: near-uniform literals and sub-exponential
// codes with a reference. Each has a bit-writer form (put_/get_) and a
// symbol-coder form (encode_/decode_, every bit uniform); both code the same
// bit string.
#pragma once
#include <cstdint>

#include "entropy/bit_io.h"
#include "entropy/range_coder.h"

namespace zeb {

// Maps v (0 <= r, v) so that values near the reference r get small codes:
// r, r+1, r-1, r+2, ... become 0, 2, 1, 4, ...; beyond 2r values stay.
inline int fold(int r, int v) {
  if (v > 2 * r) return v;
  return v >= r ? 2 * (v - r) : 2 * (r - v) - 1;
}
inline int unfold(int r, int x) {
  if (x > 2 * r) return x;
  return (x & 1) ? r - ((x + 1) >> 1) : r + (x >> 1);
}
// Within 0..n-1: a reference in the upper half folds from the top end.
inline int fold_finite(int n, int r, int v) {
  return 2 * r <= n ? fold(r, v) : fold(n - 1 - r, n - 1 - v);
}
inline int unfold_finite(int n, int r, int x) {
  return 2 * r <= n ? unfold(r, x) : n - 1 - unfold(n - 1 - r, x);
}

// 0 <= v < n; nothing is coded for n <= 1.
void put_near_uniform(bit_writer* w, int n, int v);
int get_near_uniform(bit_reader* r, int n);
void encode_near_uniform(symbol_writer* w, int n, int v);
int decode_near_uniform(symbol_reader* r, int n);

// 0 <= v < n, parameter k.
void put_subexp(bit_writer* w, int n, int k, int v);
int get_subexp(bit_reader* r, int n, int k);
void encode_subexp(symbol_writer* w, int n, int k, int v);
int decode_subexp(symbol_reader* r, int n, int k);

// 0 <= ref, v < n.
void put_subexp_ref(bit_writer* w, int n, int k, int ref, int v);
int get_subexp_ref(bit_reader* r, int n, int k, int ref);
void encode_subexp_ref(symbol_writer* w, int n, int k, int ref, int v);
int decode_subexp_ref(symbol_reader* r, int n, int k, int ref);

// -n < ref, v < n.
void put_signed_subexp_ref(bit_writer* w, int n, int k, int ref, int v);
int get_signed_subexp_ref(bit_reader* r, int n, int k, int ref);
void encode_signed_subexp_ref(symbol_writer* w, int n, int k, int ref, int v);
int decode_signed_subexp_ref(symbol_reader* r, int n, int k, int ref);

// Bits the codes take, for the encoder's parameter searches.
int subexp_ref_bit_count(int n, int k, int ref, int v);
int signed_subexp_ref_bit_count(int n, int k, int ref, int v);

}  // namespace zeb
