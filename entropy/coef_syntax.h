// Coefficient tokens of one transform block: head tokens (zero / one /
// two-or-more, with an end-of-block mark), tail tokens for magnitudes of two
// and more, fixed-probability extra bits for the category tokens and raw
// sign bits. Contexts come from the energy of two earlier coefficients of the
// same block (the scan's neighbour table) and, for the first token, from the
// neighbouring transform blocks' coefficient flags.
#pragma once
#include <algorithm>
#include <cstdint>

#include "common/quant/dequant.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform_types.h"
#include "entropy/frame_context.h"

namespace zeb {

struct symbol_reader;
struct symbol_writer;

enum coef_token : uint8_t {
  TOKEN_ZERO = 0,
  TOKEN_ONE,
  TOKEN_TWO,
  TOKEN_THREE,
  TOKEN_FOUR,
  TOKEN_CAT1,  // 5..6
  TOKEN_CAT2,  // 7..10
  TOKEN_CAT3,  // 11..18
  TOKEN_CAT4,  // 19..34
  TOKEN_CAT5,  // 35..66
  TOKEN_CAT6,  // 67 + n extra bits
  TOKEN_COUNT,
};

// Energy class of a token (what later contexts see): 0, 1, 2, 3, 3, 4, 4, 5...
extern const uint8_t token_energy[TOKEN_COUNT];
// Smallest magnitude of each token.
extern const uint16_t token_base[TOKEN_COUNT];
// Extra bits of the category tokens (cat6: see cat6_bit_count).
extern const uint8_t token_extra_bits[TOKEN_COUNT];
// The fixed 8-bit probabilities of the extra bits, most significant first:
// cat1..cat5, and the 18 values of which cat6 uses the last n.
extern const uint8_t cat_probs[5][5];
extern const uint8_t cat6_probs[18];

// Extra cat6 bits of a transform size (0..3) and the cat6 bit count
// 3 + that + bit depth.
extern const uint8_t tsize_cat6_extra[TSIZE_COUNT];
inline int cat6_bit_count(transform_size size, int bit_depth) { return 3 + tsize_cat6_extra[size] + bit_depth; }
// Largest magnitude a transform block can code; the encoder never asks for
// more (encode_coefficients clamps).
inline int32_t max_coef_magnitude(transform_size size, int bit_depth) {
  return 67 + (int32_t(1) << cat6_bit_count(size, bit_depth)) - 1;
}

// Token of a magnitude (any magnitude from 67 on is cat6).
inline coef_token token_of(int32_t magnitude) {
  if (magnitude <= 4) return static_cast<coef_token>(magnitude);
  if (magnitude <= 6) return TOKEN_CAT1;
  if (magnitude <= 10) return TOKEN_CAT2;
  if (magnitude <= 18) return TOKEN_CAT3;
  if (magnitude <= 34) return TOKEN_CAT4;
  if (magnitude <= 66) return TOKEN_CAT5;
  return TOKEN_CAT6;
}

// Extra-bit probabilities of a category token, most significant first, and
// their number.
inline const uint8_t* extra_probs(int token, transform_size size, int bit_depth, int* count) {
  if (token == TOKEN_CAT6) {
    *count = cat6_bit_count(size, bit_depth);
    return cat6_probs + 18 - *count;
  }
  *count = token_extra_bits[token];
  return cat_probs[token - TOKEN_CAT1];
}

// Head tokens by their meaning u: 0 the block has no coefficients, 1 zero,
// 2 / 3 one (last / more follow), 4 / 5 two or more (last / more follow).
// So u >> 1 tells zero, one or more, and an even u from 2 up ends the block.
inline int head_meaning(int32_t magnitude, bool last) {
  return magnitude == 0 ? 1 : (magnitude == 1 ? 2 : 4) + (last ? 0 : 1);
}

// The band of every scan position of a transform size (coef_band), as a table.
const uint8_t* coef_bands(transform_size size);

// Context (0, 1, 2) of the first token: whether any above flag over the
// transform's width and any left flag over its height is set. The 4:1 sizes
// always use 0.
int first_token_context(const uint8_t* above, const uint8_t* left, transform_size size);

// Sets the coefficient flags a transform block covers: above[0 .. width) and
// left[0 .. height) in 4-sample units become `has_coefficients`, except the
// units at and beyond visible_cols / visible_rows, which become 0.
void set_coefficient_flags(uint8_t* above, uint8_t* left, transform_size size, bool has_coefficients,
                           int visible_cols, int visible_rows);

// The context of a token after the first: the rounded mean energy of its
// two neighbours in the scan's table (already coded).
inline int token_context(const uint8_t* energy, const int16_t* neighbors, int p) {
  return (energy[neighbors[2 * p]] + energy[neighbors[2 * p + 1]] + 1) >> 1;
}

// What every coder needs to code one transform block.
struct coef_block_params {
  transform_size size;
  int plane_type;  // 0 luma, 1 chroma
  int ref_type;    // 0 intra, 1 inter
  const scan_order* scan;
  int ctx0;        // first_token_context
  int bit_depth;
};

// ---- the token syntax, once for every coder ----

// The head token at a scan position, of meaning u for a writer: the last
// position of the block codes only "one" against "two or more" (a uniform
// bit, always the end); the first token of a block has the 6-symbol
// alphabet (u itself), every other the 5-symbol one (u - 1). `row` is the
// CDF (or the cost row) of the band and context. Returns the meaning.
template <class C, class Row>
int head_token(C& c, Row row, uint32_t* counts, int u, bool first, bool at_last) {
  if (at_last) return 2 + 2 * c.bit((u >> 1) == 2);
  u = first ? c.symbol(u, row, HEAD_TOKENS_FIRST) : c.symbol(u - 1, row, HEAD_TOKENS) + 1;
  if (counts) ++counts[u];
  return u;
}

// The tail token of a magnitude of two or more: two, three, four or a
// category. Returns the token.
template <class C, class Row>
int tail_token(C& c, Row row, uint32_t* counts, int token) {
  const int s = c.symbol(token - TOKEN_TWO, row, TAIL_TOKENS);
  if (counts) ++counts[s];
  return TOKEN_TWO + s;
}

// The extra bits of a category token (the magnitude above its base).
template <class C>
int32_t extra_bits(C& c, int token, int32_t extra, transform_size size, int bit_depth) {
  int n;
  const uint8_t* probs = extra_probs(token, size, bit_depth, &n);
  int32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | c.bool8((extra >> (n - 1 - i)) & 1, probs[i]);
  return v;
}

// The CDFs a block's tokens use.
struct coef_cdfs {
  uint16_t (*head)[COEF_CONTEXTS][COEF_CDF_SLOT];
  uint16_t (*tail)[COEF_CONTEXTS][COEF_CDF_SLOT];
  uint16_t* head_row(int band, int ctx, bool) const { return head[band][ctx]; }
  uint16_t* tail_row(int band, int ctx) const { return tail[band][ctx]; }
  template <class C>
  int32_t extra(C& c, int token, int32_t v, transform_size size, int bit_depth) const {
    return extra_bits(c, token, v, size, bit_depth);
  }
};
inline coef_cdfs coef_cdfs_of(frame_context* fc, const coef_block_params& b) {
  const int sc = tsize_square_of_min[b.size];
  return {fc->coef_head[sc][b.plane_type][b.ref_type], fc->coef_tail[sc][b.plane_type][b.ref_type]};
}

// Where a block's token counts go (both null when the frame gathers none).
struct coef_counts {
  uint32_t (*head)[COEF_CONTEXTS][HEAD_TOKENS_FIRST] = nullptr;
  uint32_t (*tail)[COEF_CONTEXTS][TAIL_TOKENS] = nullptr;
};
inline coef_counts coef_counts_of(frame_counts* counts, const coef_block_params& b) {
  if (!counts) return {};
  const int sc = tsize_square_of_min[b.size];
  return {counts->coef_head[sc][b.plane_type][b.ref_type], counts->coef_tail[sc][b.plane_type][b.ref_type]};
}

// One transform block's tokens in scan order. A writer codes the eob
// values value(p) of scan positions 0 .. eob - 1 (the last non-zero;
// magnitudes beyond max_coef_magnitude are clamped); a reader reads until
// the end mark and hands every non-zero coefficient to
// sink(p, coefficient index, magnitude, negative). Returns the end of block.
// `probs` gives the rows of the head and tail tokens and codes the extra
// bits (coef_cdfs, or the cost rows of table_cost_coder).
template <class C, class Probs, class Value, class Sink>
int coefficients(C& c, const Probs& probs, const coef_counts& counts, const coef_block_params& b, int eob,
                 Value&& value, Sink&& sink) {
  const int e = tsize_coeffs[b.size];
  const int16_t* scan = b.scan->scan;
  const int16_t* nb = b.scan->neighbors;
  const uint8_t* bands = coef_bands(b.size);
  const int32_t max_mag = max_coef_magnitude(b.size, b.bit_depth);
  // A writer's magnitude at the position of the last head token.
  int32_t want = 0;
  const auto head = [&](int p, int ctx) {
    int u = 0;
    if constexpr (!C::reading) {
      if (eob > 0) {
        const int64_t v = value(p);
        want = int32_t(std::min<int64_t>(v < 0 ? -v : v, max_mag));
        u = head_meaning(want, p == eob - 1);
      }
    }
    return head_token(c, probs.head_row(bands[p], ctx, p == 0), counts.head ? counts.head[bands[p]][ctx] : nullptr, u,
                      p == 0, p == e - 1);
  };
  uint8_t energy[1024];
  int p = 0, ctx = b.ctx0;
  int u = head(0, ctx);
  if (u == 0) return 0;
  for (;;) {
    while (u == 1) {
      energy[scan[p]] = 0;
      ++p;
      ctx = token_context(energy, nb, p);
      u = head(p, ctx);
    }
    const int band = bands[p];
    int token = TOKEN_ONE;
    if ((u >> 1) == 2)
      token = tail_token(c, probs.tail_row(band, ctx), counts.tail ? counts.tail[band][ctx] : nullptr,
                         C::reading ? int(TOKEN_TWO) : int(token_of(want)));
    const int idx = scan[p];
    energy[idx] = token_energy[token];
    int32_t mag = token_base[token];
    if (token >= TOKEN_CAT1) mag += probs.extra(c, token, C::reading ? 0 : want - mag, b.size, b.bit_depth);
    const int negative = c.bit(!C::reading && value(p) < 0);
    sink(p, idx, mag, negative);
    ++p;
    if ((u & 1) == 0 || p >= e) break;
    ctx = token_context(energy, nb, p);
    u = head(p, ctx);
  }
  return p;
}

// Decodes one block's tokens. `out` (tsize_coeffs entries, coefficient index
// order) must be zero on entry; the dequantized values (common/quant/
// dequant.h: the DC or AC step of dequant, weighted by iqm when not null,
// kept within max_dequantized) are written at their coefficient indices.
// Returns the end of block (scan positions used, 0 for an empty block) and
// sets *max_index to the largest coefficient index written (-1 when none).
int decode_coefficients(symbol_reader* r, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                        const int16_t dequant[2], const uint16_t* iqm, int32_t* out, int* max_index);

// Encodes one block: `values` are the eob quantized values in scan order (a
// trailing zero shortens eob). Adapts the CDFs exactly as the decoder does.
void encode_coefficients(symbol_writer* w, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                         const int32_t* values, int eob);

}  // namespace zeb
