// Coefficient tokens of one transform block: head tokens (zero / one /
// two-or-more, with an end-of-block mark), tail tokens for magnitudes of two
// and more, fixed-probability extra bits for the category tokens and raw
// sign bits. Contexts come from the energy of two earlier coefficients of the
// same block (the scan's neighbour table) and, for the first token, from the
// neighbouring transform blocks' coefficient flags.
#pragma once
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


// Context (0, 1, 2) of the first token: whether any above flag over the
// transform's width and any left flag over its height is set. The 4:1 sizes
// always use 0.
int first_token_context(const uint8_t* above, const uint8_t* left, transform_size size);

// Sets the coefficient flags a transform block covers: above[0 .. width) and
// left[0 .. height) in 4-sample units become `has_coefficients`, except the
// units at and beyond visible_cols / visible_rows, which become 0.
void set_coefficient_flags(uint8_t* above, uint8_t* left, transform_size size, bool has_coefficients,
                           int visible_cols, int visible_rows);

// What both directions need to code one transform block.
struct coef_block_params {
  transform_size size;
  int plane_type;  // 0 luma, 1 chroma
  int ref_type;    // 0 intra, 1 inter
  const scan_order* scan;
  int ctx0;        // first_token_context
  int bit_depth;
};

// Decodes one block's tokens. `out` (tsize_coeffs entries, coefficient index
// order) must be zero on entry; the dequantized values are written at their
// coefficient indices: magnitude x dq' >> dequant_shift, with dq' the DC
// (scan position 0) or AC step, weighted by iqm[index] ((w dq + 16) >> 5)
// when iqm is not null, then clamped to max_dequantized. Returns the end of
// block (scan positions used, 0 for an empty block) and sets *max_index to
// the largest coefficient index written (-1 when none).
int decode_coefficients(symbol_reader* r, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                        const int16_t dequant[2], const uint16_t* iqm, int32_t* out, int* max_index);

// Encodes one block: `values` are the eob quantized values in scan order
// (the last one non-zero; a trailing zero shortens eob), each magnitude at
// most max_coef_magnitude. Adapts the CDFs exactly as the decoder does.
void encode_coefficients(symbol_writer* w, frame_context* fc, frame_counts* counts, const coef_block_params& b,
                         const int32_t* values, int eob);

// The CDF slots a block's tokens use.
inline uint16_t (*coef_head_cdfs(frame_context* fc, const coef_block_params& b))[COEF_CONTEXTS][COEF_CDF_SLOT] {
  return fc->coef_head[tsize_square_of_min[b.size]][b.plane_type][b.ref_type];
}
inline uint16_t (*coef_tail_cdfs(frame_context* fc, const coef_block_params& b))[COEF_CONTEXTS][COEF_CDF_SLOT] {
  return fc->coef_tail[tsize_square_of_min[b.size]][b.plane_type][b.ref_type];
}

}  // namespace zeb
