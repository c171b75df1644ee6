/*
 * Runs the separable transforms by feeding single lines to 1-D kernels chosen by the setup. The
 * forward pass stores column results in the output and then transforms its rows in place; the
 * inverse keeps row results in scratch and adds each finished column to the picture. Setup shifts
 * count left shifts as positive while shift_line counts right shifts as positive, so they are
 * negated at each call.
 */
#include "common/transform/txfm_2d.h"

#include <algorithm>

namespace zeb {

namespace {

inline bool is_four_to_one(int w, int h) { return w == 4 * h || h == 4 * w; }

// 2:1 rectangles take one root2 factor per direction. 4:1 rectangles take
// an exact factor 2 instead: with a single root2 their forward and inverse
// gains multiply to 1/2 and the pair would return half the residual.
inline void scale_rectangular(int32_t* a, int n, bool four_to_one) {
  if (four_to_one) {
    for (int i = 0; i < n; ++i) a[i] *= 2;
  } else {
    for (int i = 0; i < n; ++i) a[i] = mul_root2(a[i]);
  }
}

void fill_ranges(int8_t* range, const kernel_setup& k, int base) {
  for (int s = 0; s < k.stages; ++s) range[s] = static_cast<int8_t>(k.stage_growth[s] + base);
}

// Halves round upward: with s = 2, 2 becomes 1 and -2 becomes 0. Negative s multiplies, since
// left-shifting a negative value is undefined before C++20.
inline void shift_line(int32_t* a, int n, int s) {
  if (s > 0) {
    const int32_t half = 1 << (s - 1);
    for (int i = 0; i < n; ++i) a[i] = (a[i] + half) >> s;
  } else if (s < 0) {
    for (int i = 0; i < n; ++i) a[i] = a[i] * (1 << -s);
  }
}

inline uint16_t clip_sample(int32_t v, int bd) {
  const int32_t max = (1 << bd) - 1;
  return static_cast<uint16_t>(v < 0 ? 0 : v > max ? max : v);
}

}  // namespace

// The smaller side's square has index 0 to 3, so four totals cover all sizes; 8x32 uses the entry
// for 8.
int forward_shift_total(transform_size size) {
  static const int8_t totals[4] = {2, 1, 0, -2};
  return totals[tsize_square_of_min[size]];
}

void round_shift_all(int32_t* a, int n, int s) { shift_line(a, n, s); }

void forward_2d(const int16_t* input, int32_t* output, int stride, const transform_setup& setup,
                int32_t* scratch, int bd) {
  const kernel_setup& col = *setup.col;
  const kernel_setup& row = *setup.row;
  const int w = row.points, h = col.points;
  // The longer side supplies the shifts, so 8x16 and 16x8 both use those of 16 points.
  const int8_t* shift = w > h ? row.shift : col.shift;
  const bool quad = is_four_to_one(w, h);
  const txfm_kernel_fn col_fn = forward_kernel_of(col.id);
  const txfm_kernel_fn row_fn = forward_kernel_of(row.id);
  int8_t col_range[MAX_TXFM_STAGES], row_range[MAX_TXFM_STAGES];
  // For 8-bit video the base is 2 + 8 + 1 = 11: a 9-bit signed residual after its shift by 2.
  fill_ranges(col_range, col, shift[0] + bd + 1);
  fill_ranges(row_range, row, shift[0] + shift[1] + bd + 1);
  int32_t* line_in = scratch;
  int32_t* line_out = scratch + 32;

  for (int c = 0; c < w; ++c) {
    for (int r = 0; r < h; ++r) {
      const int src_row = setup.mirror_vertical ? h - 1 - r : r;
      line_in[r] = input[src_row * stride + c];
    }
    shift_line(line_in, h, -shift[0]);
    // A wide block is scaled here and a tall one before the row pass, so each rectangle is scaled
    // exactly once and squares not at all.
    if (w > h) scale_rectangular(line_in, h, quad);
    col_fn(line_in, line_out, col.cos_bits, col_range);
    shift_line(line_out, h, -shift[1]);
    // Storing the column at its mirrored place flips the input of the row pass; the vertical flip
    // was made while reading.
    const int dst_col = setup.mirror_horizontal ? w - 1 - c : c;
    for (int r = 0; r < h; ++r) output[r * w + dst_col] = line_out[r];
  }
  for (int r = 0; r < h; ++r) {
    int32_t* line = output + r * w;
    // The row is copied out first because row_fn writes its result over the same row of output.
    for (int c = 0; c < w; ++c) line_in[c] = line[c];
    if (h > w) scale_rectangular(line_in, w, quad);
    row_fn(line_in, line, row.cos_bits, row_range);
    shift_line(line, w, -shift[2]);
  }
}

// A lone DC of 1024 in an 8x8 DCT becomes 724 along row 0, then 512 in every column, and rounding
// by 5 bits adds 16 to each sample.
void inverse_2d_add(const int32_t* input, uint16_t* output, int stride, const transform_setup& setup,
                    int32_t* scratch, int forward_shift_total, int bd) {
  const kernel_setup& col = *setup.col;
  const kernel_setup& row = *setup.row;
  const int w = row.points, h = col.points;
  const int8_t* shift = w > h ? row.shift : col.shift;
  const bool quad = is_four_to_one(w, h);
  const txfm_kernel_fn col_fn = inverse_kernel_of(col.id);
  const txfm_kernel_fn row_fn = inverse_kernel_of(row.id);
  int8_t col_range[MAX_TXFM_STAGES], row_range[MAX_TXFM_STAGES];
  fill_ranges(row_range, row, forward_shift_total + bd + 1);
  fill_ranges(col_range, col, forward_shift_total + shift[0] + bd + 1);
  const int32_t limit = inverse_input_limit(bd);
  int32_t* rows = scratch;
  int32_t* line_in = scratch + 32 * 32;
  int32_t* line_out = line_in + 32;

  for (int r = 0; r < h; ++r) {
    const int32_t* in = input + r * w;
    int32_t* out = rows + r * w;
    bool zero = true;
    for (int c = 0; c < w; ++c) {
      line_in[c] = std::clamp(in[c], -limit, limit);
      zero = zero && in[c] == 0;
    }
    if (zero) {  // every kernel maps zeros to zeros
      std::fill(out, out + w, 0);
      continue;
    }
    row_fn(line_in, out, row.cos_bits, row_range);
    shift_line(out, w, -shift[0]);
    // Unlike the forward pass, both orientations are scaled here, between the two passes.
    if (w != h) scale_rectangular(out, w, quad);
  }
  for (int c = 0; c < w; ++c) {
    // The flips are undone in reverse order: horizontally while reading the row results,
    // vertically while writing samples.
    const int src_col = setup.mirror_horizontal ? w - 1 - c : c;
    for (int r = 0; r < h; ++r) line_in[r] = rows[r * w + src_col];
    col_fn(line_in, line_out, col.cos_bits, col_range);
    shift_line(line_out, h, -shift[1]);
    for (int r = 0; r < h; ++r) {
      const int dst_row = setup.mirror_vertical ? h - 1 - r : r;
      uint16_t* px = output + dst_row * stride + c;
      *px = clip_sample(*px + line_out[r], bd);
    }
  }
}

}  // namespace zeb
