#include "entropy/coef_syntax.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

namespace {

inline int neighbor_context(const uint8_t* cache, const int16_t* nb, int p) {
  return (cache[nb[2 * p]] + cache[nb[2 * p + 1]] + 1) >> 1;
}

// Extra-bit probabilities of a category token, most significant first.
inline const uint8_t* extra_probs(int token, transform_size size, int bit_depth, int* count) {
  if (token == TOKEN_CAT6) {
    *count = cat6_bit_count(size, bit_depth);
    return cat6_probs + 18 - *count;
  }
  *count = token_extra_bits[token];
  return cat_probs[token - TOKEN_CAT1];
}

}  // namespace

int decode_coefficients(symbol_reader* r, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                        const int16_t dequant[2], const uint16_t* iqm, int32_t* out, int* max_index) {
  const int e = tsize_coeffs[b.size];
  const int16_t* scan = b.scan->scan;
  const int16_t* nb = b.scan->neighbors;
  uint16_t(*head)[COEF_CONTEXTS][COEF_CDF_SLOT] = coef_head_cdfs(fc, b);
  uint16_t(*tail)[COEF_CONTEXTS][COEF_CDF_SLOT] = coef_tail_cdfs(fc, b);
  const int sc = tsize_square_of_min[b.size];
  uint32_t(*head_counts)[COEF_CONTEXTS][HEAD_TOKENS_FIRST] =
      counts ? counts->coef_head[sc][b.plane_type][b.ref_type] : nullptr;
  uint32_t(*tail_counts)[COEF_CONTEXTS][TAIL_TOKENS] =
      counts ? counts->coef_tail[sc][b.plane_type][b.ref_type] : nullptr;
  const int shift = dequant_shift(b.size);
  const int32_t limit = max_dequantized(b.bit_depth);
  uint8_t cache[1024];
  int max_idx = -1;
  int p = 0, ctx = b.ctx0;

  // Head token at p: u = 0 empty block, 1 zero, 2/3 one (last / more),
  // 4/5 two or more (last / more).
  const auto read_head = [&](bool first) {
    const int band = coef_band(b.size, p);
    int u;
    if (p == e - 1) {
      u = 2 + 2 * decode_bit(r);
    } else if (first) {
      u = decode_symbol(r, head[band][ctx], HEAD_TOKENS_FIRST);
      if (head_counts) ++head_counts[band][ctx][u];
    } else {
      u = decode_symbol(r, head[band][ctx], HEAD_TOKENS) + 1;
      if (head_counts) ++head_counts[band][ctx][u];
    }
    return u;
  };

  int u = read_head(true);
  if (u == 0) {
    *max_index = -1;
    return 0;
  }
  for (;;) {
    while (u == 1) {
      cache[scan[p]] = 0;
      ++p;
      ctx = neighbor_context(cache, nb, p);
      u = read_head(false);
    }
    const int band = coef_band(b.size, p);
    int token = TOKEN_ONE;
    if ((u >> 1) == 2) {
      const int s = decode_symbol(r, tail[band][ctx], TAIL_TOKENS);
      if (tail_counts) ++tail_counts[band][ctx][s];
      token = TOKEN_TWO + s;
    }
    const int idx = scan[p];
    cache[idx] = token_energy[token];
    int32_t mag = token_base[token];
    if (token >= TOKEN_CAT1) {
      int n;
      const uint8_t* probs = extra_probs(token, b.size, b.bit_depth, &n);
      int32_t extra = 0;
      for (int i = 0; i < n; ++i) extra = (extra << 1) | decode_bool8(r, probs[i]);
      mag += extra;
    }
    const int32_t q = decode_bit(r) ? -mag : mag;
    out[idx] = dequantize(q, dequant_step_at(dequant, iqm, p, idx), shift, limit);
    max_idx = std::max(max_idx, idx);
    ++p;
    if ((u & 1) == 0 || p >= e) break;
    ctx = neighbor_context(cache, nb, p);
    u = read_head(false);
  }
  *max_index = max_idx;
  return p;
}

void encode_coefficients(symbol_writer* w, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                         const int32_t* values, int eob) {
  const int e = tsize_coeffs[b.size];
  const int16_t* scan = b.scan->scan;
  const int16_t* nb = b.scan->neighbors;
  uint16_t(*head)[COEF_CONTEXTS][COEF_CDF_SLOT] = coef_head_cdfs(fc, b);
  uint16_t(*tail)[COEF_CONTEXTS][COEF_CDF_SLOT] = coef_tail_cdfs(fc, b);
  const int sc = tsize_square_of_min[b.size];
  uint32_t(*head_counts)[COEF_CONTEXTS][HEAD_TOKENS_FIRST] =
      counts ? counts->coef_head[sc][b.plane_type][b.ref_type] : nullptr;
  uint32_t(*tail_counts)[COEF_CONTEXTS][TAIL_TOKENS] =
      counts ? counts->coef_tail[sc][b.plane_type][b.ref_type] : nullptr;
  const int32_t max_mag = max_coef_magnitude(b.size, b.bit_depth);
  eob = std::clamp(eob, 0, e);
  while (eob > 0 && values[eob - 1] == 0) --eob;
  uint8_t cache[1024];
  int ctx = b.ctx0;

  const auto write_head = [&](int p, int u, bool first) {
    const int band = coef_band(b.size, p);
    if (p == e - 1) {
      encode_bit(w, (u >> 1) == 2);
    } else if (first) {
      encode_symbol(w, u, head[band][ctx], HEAD_TOKENS_FIRST);
      if (head_counts) ++head_counts[band][ctx][u];
    } else {
      encode_symbol(w, u - 1, head[band][ctx], HEAD_TOKENS);
      if (head_counts) ++head_counts[band][ctx][u];
    }
  };

  if (eob == 0) {
    write_head(0, 0, true);
    return;
  }
  for (int p = 0; p < eob; ++p) {
    const int32_t v = values[p];
    const int32_t mag = int32_t(std::min<int64_t>(std::abs(int64_t(v)), max_mag));
    const bool last = p == eob - 1;
    const int idx = scan[p];
    if (mag == 0) {
      write_head(p, 1, p == 0);
      cache[idx] = 0;
    } else {
      const coef_token token = token_of(mag);
      write_head(p, (token == TOKEN_ONE ? 2 : 4) + (last ? 0 : 1), p == 0);
      if (token >= TOKEN_TWO) {
        const int band = coef_band(b.size, p);
        const int s = token - TOKEN_TWO;
        encode_symbol(w, s, tail[band][ctx], TAIL_TOKENS);
        if (tail_counts) ++tail_counts[band][ctx][s];
      }
      if (token >= TOKEN_CAT1) {
        int n;
        const uint8_t* probs = extra_probs(token, b.size, b.bit_depth, &n);
        const int32_t extra = mag - token_base[token];
        for (int i = 0; i < n; ++i) encode_bool8(w, (extra >> (n - 1 - i)) & 1, probs[i]);
      }
      encode_bit(w, v < 0);
      cache[idx] = token_energy[token];
    }
    if (!last) ctx = neighbor_context(cache, nb, p + 1);
  }
}

}  // namespace zeb
