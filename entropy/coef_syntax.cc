/*
 * Runs the shared token walk, the coefficients template, for real reading and writing, and holds
 * its tables and the flag context between blocks. ctx0 comes from first_token_context, and
 * set_coefficient_flags stores what later blocks read there. Reading dequantizes while it parses;
 * writing takes quantized values that are already in scan order.
 */
#include "entropy/coef_syntax.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "entropy/coder.h"
#include "entropy/range_coder.h"

namespace zeb {

const uint8_t token_energy[TOKEN_COUNT] = {0, 1, 2, 3, 3, 4, 4, 5, 5, 5, 5};
const uint16_t token_base[TOKEN_COUNT] = {0, 1, 2, 3, 4, 5, 7, 11, 19, 35, 67};
const uint8_t token_extra_bits[TOKEN_COUNT] = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0};
const uint8_t cat_probs[5][5] = {
    {159}, {165, 145}, {173, 148, 140}, {176, 155, 140, 135}, {180, 157, 141, 134, 130},
};
const uint8_t cat6_probs[18] = {255, 255, 255, 255, 254, 254, 254, 252, 249,
                                243, 230, 196, 177, 153, 140, 133, 130, 129};
// With 12-bit samples the largest entry gives 3 + 3 + 12 = 18 bits, the whole of cat6_probs; a
// larger entry would make extra_probs point before the table.
const uint8_t tsize_cat6_extra[TSIZE_COUNT] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

int first_token_context(const uint8_t* above, const uint8_t* left, transform_size size) {
  if (size >= tsize_4x16) return 0;
  const int w = tsize_width[size] >> 2, h = tsize_height[size] >> 2;
  int a = 0, l = 0;
  for (int i = 0; i < w; ++i) a |= above[i];
  for (int i = 0; i < h; ++i) l |= left[i];
  return (a != 0) + (l != 0);
}

void set_coefficient_flags(uint8_t* above, uint8_t* left, transform_size size, bool has_coefficients,
                           int visible_cols, int visible_rows) {
  const int w = tsize_width[size] >> 2, h = tsize_height[size] >> 2;
  const uint8_t v = has_coefficients ? 1 : 0;
  for (int i = 0; i < w; ++i) above[i] = i < visible_cols ? v : 0;
  for (int i = 0; i < h; ++i) left[i] = i < visible_rows ? v : 0;
}

const uint8_t* coef_bands(transform_size size) {
  // The three band layouts: 4x4, the 4x8 kind, and every larger size.
  struct tables {
    uint8_t small[16], oblong[32], rest[1024];
    tables() {
      for (int p = 0; p < 16; ++p) small[p] = uint8_t(coef_band(tsize_4x4, p));
      for (int p = 0; p < 32; ++p) oblong[p] = uint8_t(coef_band(tsize_4x8, p));
      for (int p = 0; p < 1024; ++p) rest[p] = uint8_t(coef_band(tsize_32x32, p));
    }
  };
  // Built once on the first call; C++ makes that initialization thread-safe. Sizes with fewer than
  // 1024 coefficients read just the front of the last table.
  static const tables t;
  if (size == tsize_4x4) return t.small;
  if (size == tsize_4x8 || size == tsize_8x4) return t.oblong;
  return t.rest;
}

int decode_coefficients(symbol_reader* r, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                        const int16_t dequant[2], const uint16_t* iqm, int32_t* out, int* max_index) {
  symbol_read_coder c(r, nullptr);
  const int shift = dequant_shift(b.size);
  const int32_t limit = max_dequantized(b.bit_depth);
  int max_idx = -1;
  const int eob = coefficients(c, coef_cdfs_of(fc, b), coef_counts_of(counts, b), b, 0, [](int) { return 0; },
                               [&](int p, int idx, int32_t mag, int negative) {
                                 out[idx] = dequantize(negative ? -mag : mag, dequant_step_at(dequant, iqm, p, idx),
                                                       shift, limit);
                                 max_idx = std::max(max_idx, idx);
                               });
  *max_index = max_idx;
  return eob;
}

void encode_coefficients(symbol_writer* w, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                         const int32_t* values, int eob) {
  // The walk marks the end on the token at eob - 1, and a zero there carries no end mark, so it
  // would run on past the values. Trailing zeros are therefore dropped: 5, 0, 3, 0 with eob 4
  // becomes eob 3, and all zeros become eob 0, the empty block.
  eob = std::clamp(eob, 0, int(tsize_coeffs[b.size]));
  while (eob > 0 && values[eob - 1] == 0) --eob;
  symbol_write_coder c(w);
  coefficients(c, coef_cdfs_of(fc, b), coef_counts_of(counts, b), b, eob, [&](int p) { return values[p]; },
               [](int, int, int32_t, int) {});
}

}  // namespace zeb
