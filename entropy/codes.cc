/*
 * Prices the two reference codes in bits by running their own templates over a counting coder.
 */
#include "entropy/codes.h"

namespace zeb {

int subexp_ref_bit_count(int n, int k, int ref, int v) {
  bit_count_coder c;
  subexp_ref(c, n, k, ref, v);
  return int(c.cost);
}

int signed_subexp_ref_bit_count(int n, int k, int ref, int v) {
  bit_count_coder c;
  signed_subexp_ref(c, n, k, ref, v);
  return int(c.cost);
}

}  // namespace zeb
