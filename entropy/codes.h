// Small codes built on plain bits: near-uniform literals and sub-exponential
// codes with a reference. Each is one template over a coder (entropy/coder.h):
// over a bit coder it is the plain-bit form of the uncompressed header, over
// a symbol coder every bit is a uniform bit. Both forms code the same bit
// string; the counters give its length.
#pragma once
#include <bit>
#include <cstdint>

#include "entropy/coder.h"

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

// 0 <= v < n; nothing is coded for n <= 1. The first m = 2^l - n values take
// l - 1 bits, the others one more.
template <class C>
int near_uniform(C& c, int n, int v) {
  if (n <= 1) return 0;
  const int l = std::bit_width(unsigned(n - 1));
  const int64_t m = (int64_t(1) << l) - n;
  const int64_t w = c.bits(uint32_t(v < m ? v : m + ((v - m) >> 1)), l - 1);
  if (w < m) return int(w);
  return int(2 * w - m + c.bit(int((v - m) & 1)));
}

// 0 <= v < n, parameter k: groups of 2^k, 2^k, 2^(k+1), ... values, each
// announced by a bit, the last (at most three groups' worth) near-uniform.
// 64-bit bounds so that large n cannot overflow them.
template <class C>
int subexp(C& c, int n, int k, int v) {
  int64_t mk = 0;
  for (int i = 0;; ++i) {
    const int b = i == 0 ? k : k + i - 1;
    const int64_t a = int64_t(1) << b;
    if (n <= mk + 3 * a) return int(mk + near_uniform(c, int(n - mk), int(v - mk)));
    if (!c.bit(v >= mk + a)) return int(mk + c.bits(uint32_t(v - mk), b));
    mk += a;
  }
}

// 0 <= ref, v < n: values near ref code short.
template <class C>
int subexp_ref(C& c, int n, int k, int ref, int v) {
  return unfold_finite(n, ref, subexp(c, n, k, fold_finite(n, ref, v)));
}

// -n < ref, v < n.
template <class C>
int signed_subexp_ref(C& c, int n, int k, int ref, int v) {
  return subexp_ref(c, 2 * n - 1, k, ref + n - 1, v + n - 1) - (n - 1);
}

// Bits the codes take, for the encoder's parameter searches.
int subexp_ref_bit_count(int n, int k, int ref, int v);
int signed_subexp_ref_bit_count(int n, int k, int ref, int v);

}  // namespace zeb
