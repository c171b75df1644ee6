/*
 * Codes the syntax of a block (partition, mode information, palette maps) and the CDEF and
 * restoration data of a superblock, with one template body per element for all directions. The
 * coder type C sets the direction: its calls return the decoded value or the one passed in, keep
 * stores what a reader decoded, and fits lets a writer refuse a value the syntax cannot express.
 * The order of the coder calls is therefore the stream order, and reader and writer stay in step
 * because they run the same lines. block_modes branches into the intra-frame or inter-frame form,
 * where segment, skip flag and references come first because later elements depend on them.
 * Contexts come from the above and left neighbours, and only the reader and the writer update the
 * state that later blocks see.
 */
#include "entropy/block_syntax.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/inter/global_mv.h"
#include "common/inter/inter_block.h"
#include "common/transform/transform_sets.h"
#include "entropy/range_coder.h"

namespace zeb {

// Palettes pay off mostly on screen content, more so where neighbours use
// them and in larger blocks.
const uint8_t palette_y_flag_prob[PALETTE_SIZE_CONTEXTS][3] = {
    {240, 180, 100}, {240, 175, 95}, {240, 175, 95}, {244, 180, 90}, {244, 175, 85},
    {244, 175, 85},  {248, 185, 85}, {248, 180, 80}, {248, 180, 80}, {250, 190, 80},
};
// Indexed by whether the block's luma plane has a palette.
const uint8_t palette_uv_flag_prob[2] = {253, 160};

// Turns two 8-bit tree probabilities into a three-symbol table whose entries fall from 32768, each
// holding the chance of a later symbol. With both tree entries at 128, none gets one half and the
// other two one quarter each, so the table is 16384, 8192, 0.
void restore_type_cdf(const frame_context& fc, uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1]) {
  // With 24 fractional bits both products divide by 256 exactly, so rounding happens only in the
  // final shift by 9 to 15 bits.
  const int64_t one = int64_t(1) << 24;
  const int64_t none = (one * fc.restore_type_tree[0]) >> 8;
  const int64_t rest = one - none;
  const int64_t wiener = (rest * fc.restore_type_tree[1]) >> 8;
  const int64_t sgr = rest - wiener;
  // The clamps keep the entries strictly falling (c0 above c1, c1 above 0, c0 below 32768), so no
  // type ends up with zero probability.
  const int c1 = int(std::clamp<int64_t>((sgr + 256) >> 9, 1, 32766));
  const int c0 = int(std::clamp<int64_t>((rest + 256) >> 9, c1 + 1, 32767));
  cdf[0] = uint16_t(c0);
  cdf[1] = uint16_t(c1);
  cdf[2] = 0;
  cdf[3] = 0;
}

}  // namespace zeb

namespace zeb {

// ---------------------------------------------------------------- partition

namespace {

// Whether the lower and the right half of a square start inside the frame.
struct edge_state {
  bool lower_inside, right_inside;
};

// Tests the middle of the square, not its far edge: a 16-cell square at column 40 of a 45-column
// frame has its right half starting at 48, so right_inside is false although part of the square is
// visible.
edge_state partition_edges(const block_ctx* xd, int cell_row, int cell_col, block_shape square) {
  const int half = shape_width_cells[square] >> 1;
  return {cell_row + half < xd->cm->cell_rows, cell_col + half < xd->cm->cell_cols};
}

}  // namespace

// Folds the full partition table into a two-way one. Entries are chances of a later symbol, so
// two[0] is the sum for symbols 2 and 3 when the right half is inside, else for 1 and 3. With
// entries 28000, 20000, 8000, 3000 that gives 17000 (12000 + 5000) or 13000 (8000 + 5000). The
// caller reads symbol 1 as the quad split.
void partition_edge_cdf(const uint16_t* cdf, bool right_inside, uint16_t two[2]) {
  two[0] = right_inside ? uint16_t(cdf[1] - cdf[3]) : uint16_t(cdf[0] + cdf[2] - cdf[1] - cdf[3]);
  two[1] = 0;
}

template <class C>
bool partition(C& c, block_ctx* xd, int cell_row, int cell_col, block_shape square, split_kind* split) {
  // What is coded depends on which halves lie in the frame: with both, the full symbol; with
  // neither, nothing, since the quad split is implied; with one, a two-way choice between the quad
  // split and the split along the frame edge.
  const edge_state e = partition_edges(xd, cell_row, cell_col, square);
  const int ctx = split_context_of(xd->above_part, xd->left_part, cell_row, cell_col, square);
  uint16_t* cdf = xd->fc->partition[ctx];
  if (e.lower_inside && e.right_inside) {
    const int s = c.symbol(*split, cdf, SPLIT_KINDS);
    // Only the full symbol is counted. The edge form codes from a local two-entry table, so it
    // neither counts nor touches the context's probabilities.
    if (xd->counts) ++xd->counts->partition[ctx][s];
    *split = static_cast<split_kind>(s);
    return true;
  }
  if (!e.lower_inside && !e.right_inside) {
    if (!c.fits(*split == split_quad)) return false;
    *split = split_quad;
    return true;
  }
  // When the lower half is outside, the alternative to the quad split is the horizontal split;
  // when the right half is outside, the vertical one. A writer asking for anything else is refused
  // before any symbol goes out.
  const split_kind other = e.right_inside ? split_horizontal : split_vertical;
  if (!c.fits(*split == split_quad || *split == other)) return false;
  uint16_t two[2];
  partition_edge_cdf(cdf, e.right_inside, two);
  *split = c.cdf(*split == split_quad, two, 2) ? split_quad : other;
  return true;
}

split_kind read_partition(symbol_reader* r, block_ctx* xd, int cell_row, int cell_col, block_shape square) {
  symbol_read_coder c(r, xd->cm->err);
  split_kind split = split_none;
  partition(c, xd, cell_row, cell_col, square, &split);
  return split;
}

// Returns false with nothing written when the split cannot be expressed at the frame edge, for
// example split_none on a square whose right half is outside.
bool write_partition(symbol_writer* w, block_ctx* xd, int cell_row, int cell_col, block_shape square,
                     split_kind split) {
  symbol_write_coder c(w);
  return partition(c, xd, cell_row, cell_col, square, &split);
}

// ---------------------------------------------------------------- contexts

int skip_context(const block_ctx* xd) {
  // 0 to 2; a missing neighbour counts as not skipped.
  return (xd->above_bi ? xd->above_bi->skip : 0) + (xd->left_bi ? xd->left_bi->skip : 0);
}

namespace {
// Missing and inter neighbours stand in as DC, so the result can always index the tables of the
// key-frame luma mode.
int intra_mode_of(const block_info* bi) {
  return bi && bi->ref[0] <= ref_intra && is_intra_mode(bi->mode) ? bi->mode : int(intra_dc);
}
}  // namespace

int above_intra_mode(const block_ctx* xd) { return intra_mode_of(xd->above_bi); }
int left_intra_mode(const block_ctx* xd) { return intra_mode_of(xd->left_bi); }

int palette_y_context(const block_ctx* xd) {
  return (xd->above_bi && xd->above_bi->palette_size[0] > 0) + (xd->left_bi && xd->left_bi->palette_size[0] > 0);
}

transform_size uniform_tx_size(block_shape shape, int tx_mode) {
  // Indexed by the frame's transform mode; the clamp keeps an out-of-range mode inside the table.
  static const uint8_t mode_biggest[5] = {tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32, tsize_32x32};
  const int biggest = mode_biggest[std::clamp(tx_mode, 0, 4)];
  const transform_size rect = static_cast<transform_size>(max_rect_tsize[shape]);
  // The cap looks at the shorter side only, so a rectangular size may be longer than the mode's
  // square: at mode 2 (16x16) a 16x32 transform stays, while at mode 1 the block falls back to
  // 8x8.
  if (tsize_square_of_min[rect] > biggest) return static_cast<transform_size>(biggest);
  return rect;
}

// The category plus two is the number of sizes a block can signal. An 8x8 block has two (4x4 and
// 8x8), an 8x16 block three (4x4, 8x8 and its rectangular size), and the default shapes four.
int tx_size_category(block_shape shape) {
  switch (shape) {
    case shape_4x8:
    case shape_8x4:
    case shape_8x8:
    case shape_4x16:
    case shape_16x4:
    case shape_8x32:
    case shape_32x8: return 0;
    case shape_8x16:
    case shape_16x8:
    case shape_16x16:
    case shape_16x64:
    case shape_64x16: return 1;
    default: return 2;
  }
}

// Context 1 when the neighbours' sizes together exceed this block's largest square. For a 16x16
// block (index 2), neighbours of 8x8 and 16x16 give 1 + 2 > 2, so 1; two 8x8 neighbours give 2 >
// 2, so 0.
int tx_size_context(const block_ctx* xd, block_shape shape) {
  const int m = max_square_tsize[shape];
  // A skipped neighbour says nothing about a size, so it counts as this block's largest.
  const auto size_of = [m](const block_info* bi) {
    return bi->skip ? m : int(tsize_square_of_min[bi->tx_size]);
  };
  int a = xd->above_bi ? size_of(xd->above_bi) : -1;
  int l = xd->left_bi ? size_of(xd->left_bi) : -1;
  // One missing neighbour copies the other; with both missing, each counts as the largest size.
  if (a < 0) a = l >= 0 ? l : m;
  if (l < 0) l = a;
  return a + l > m;
}

bool intra_tx_size_coded(const frame_header& h, block_shape shape, bool lossless) {
  return !lossless && h.tx_mode == policy_select && shape != shape_4x4;
}

// Symbols up to the largest square are the square sizes themselves, and the one after it is the
// rectangular size. For 8x16 the symbols 0, 1 and 2 mean 4x4, 8x8 and the entry of max_rect_tsize.
transform_size tx_size_of_symbol(block_shape shape, int s) {
  if (s > max_square_tsize[shape]) return static_cast<transform_size>(max_rect_tsize[shape]);
  return static_cast<transform_size>(s);
}

// Inverts tx_size_of_symbol by trying each symbol of the category. The result is -1 when no symbol
// reaches the size; intra_tx_size makes a writer refuse such a block, and the search prices it at
// zero.
int tx_size_symbol(block_shape shape, transform_size size) {
  const int n = tx_size_category(shape) + 2;
  for (int s = 0; s < n; ++s)
    if (tx_size_of_symbol(shape, s) == size) return s;
  return -1;
}

// Reads skip and segment_id from bi, so both must already hold the block's values; the callers
// below store them before the type is coded. A set with a single member needs no symbol.
bool tx_kind_coded(const frame_header& h, const block_info& bi, bool is_inter, transform_size size) {
  const int set = tx_set_of(size, is_inter, h.small_tx_set);
  return tx_set_size[set] > 1 && h.seg_qindex[bi.segment_id & 7] > 0 && !bi.skip &&
         !seg_feature_active(h.seg, bi.segment_id & 7, SEG_SKIP);
}

// The above array spans the frame's columns and is clipped to its capacity. The left array covers
// one superblock, so rows are taken modulo SB_CELLS and the loop stops at the superblock's end.
void mark_tx_size_context(block_ctx* xd, int tx_w, int tx_h) {
  const codec_common* cm = xd->cm;
  const int cols = std::min(xd->w_cells, cm->above_capacity - xd->cell_col);
  for (int c = 0; c < cols; ++c) xd->above_txfm[xd->cell_col + c] = uint8_t(tx_w);
  const int r0 = xd->cell_row & (SB_CELLS - 1);
  for (int r = 0; r < xd->h_cells && r0 + r < SB_CELLS; ++r) xd->left_txfm[r0 + r] = uint8_t(tx_h);
}

// ---------------------------------------------------------------- mode info

namespace {

// The reader and the writer code the stream and keep the state it leaves
// (contexts, segment map, counts); the cost coders only price.
template <class C>
inline constexpr bool updates_state = C::reading || std::is_same_v<C, symbol_write_coder>;

// Clipped to the frame on both axes, since a block at the right or bottom edge reaches past the
// last cell.
void store_segment_id(block_ctx* xd, int id) {
  codec_common* cm = xd->cm;
  const int rows = std::min(xd->h_cells, cm->cell_rows - xd->cell_row);
  const int cols = std::min(xd->w_cells, cm->cell_cols - xd->cell_col);
  for (int r = 0; r < rows; ++r)
    std::memset(cm->seg_map + (ptrdiff_t)(xd->cell_row + r) * cm->grid_stride + xd->cell_col, id, (size_t)cols);
}

void mark_seg_pred_context(block_ctx* xd, int flag) {
  const codec_common* cm = xd->cm;
  const int cols = std::min(xd->w_cells, cm->above_capacity - xd->cell_col);
  // The count is held at zero or above because memset takes an unsigned size, and a negative count
  // would become a huge one.
  std::memset(xd->above_seg_pred + xd->cell_col, flag, (size_t)std::max(cols, 0));
  const int r0 = xd->cell_row & (SB_CELLS - 1);
  for (int r = 0; r < xd->h_cells && r0 + r < SB_CELLS; ++r) xd->left_seg_pred[r0 + r] = uint8_t(flag);
}

// Block-delta magnitude: symbols 0..2 are the magnitude, 3 escapes to 3
// uniform bits b and b + 1 uniform bits v: magnitude v + 2^(b+1) + 1.
template <class C>
int delta_magnitude(C& c, int mag, uint16_t* cdf, uint32_t* counts) {
  const int s = c.symbol(std::min(mag, DELTA_SYMBOLS - 1), cdf, DELTA_SYMBOLS);
  if (counts) ++counts[s];
  if (s < DELTA_SYMBOLS - 1) return s;
  const int m = mag - 1;  // 2^(b+1) + v with v below 2^(b+1)
  // Finds the largest b whose 2^(b+1) is not above m. For a magnitude of 10, m is 9 and b becomes
  // 2; v is then 9 - 8 = 1, sent in 3 bits, and 1 + 8 + 1 gives 10 back. The smallest escaped
  // magnitude, 3, has m = 2, b = 0 and v = 0.
  int b = 0;
  while ((2 << (b + 1)) <= m) ++b;
  // Reassigned because a reader learns b only here, and the width of v in the next step depends on
  // it.
  b = int(c.bits(uint32_t(b), 3));
  const int v = int(c.bits(uint32_t(m - (1 << (b + 1))), b + 1));
  return v + (1 << (b + 1)) + 1;
}

// The sign bit follows only a non-zero magnitude, so zero has a single coded form and costs no
// sign.
template <class C>
int signed_delta(C& c, int delta, uint16_t* cdf, uint32_t* counts) {
  const int mag = delta_magnitude(c, std::abs(delta), cdf, counts);
  return mag && c.bit(delta < 0) ? -mag : mag;
}

// Smallest delta of the running value toward target: the coded steps are
// 2^res apart and the result is clamped; -1 (flag) when unreachable.
bool delta_for(int current, int target, int res_log2, int lo, int hi, int* delta) {
  const int step = 1 << res_log2;
  const int diff = target - current;
  // Rounds the step count away from zero. With a step of 4, going from 250 to 255 under an upper
  // bound of 255 gives d = 2: 258 is clamped to 255, which is exact. Going from 100 to 102 lands
  // on 104 and is not reachable.
  int d = diff >= 0 ? (diff + step - 1) / step : -((-diff + step - 1) / step);
  // Clamping makes overshooting toward a bound exact.
  if (std::clamp(current + d * step, lo, hi) != target) {
    d = diff / step;
    if (std::clamp(current + d * step, lo, hi) != target) return false;
  }
  if (std::abs(d) > DELTA_MAX_MAGNITUDE) return false;
  *delta = d;
  return true;
}

// Skip flag and the block deltas, the same in both forms.
template <class C>
bool skip_and_deltas(C& c, block_ctx* xd, frame_counts* counts, int seg_id, int* skip_out) {
  const frame_header& h = xd->cm->hdr;
  block_info* bi = xd->bi;
  frame_context* fc = xd->fc;
  // A segment with the skip feature codes no flag and implies 1, so a writer's block that is not
  // skipped is refused there.
  int skip = 1;
  if (seg_feature_active(h.seg, seg_id, SEG_SKIP)) {
    if (!c.fits(bi->skip != 0)) return false;
  } else {
    const int ctx = skip_context(xd);
    skip = c.bool8(bi->skip != 0, fc->skip[ctx]);
    if (counts) ++counts->skip[ctx][skip];
  }
  c.keep(bi->skip, skip);

  // Quantizer index and filter delta are running values carried from block to block in xd. A block
  // that codes no delta inherits them unchanged.
  int q = xd->current_qindex, lf = xd->current_lf_delta;
  if (block_deltas_coded(h, xd->cell_row, xd->cell_col, xd->shape, skip)) {
    int dq = 0;
    // A reader has no target yet, so it bypasses the delta computation and lets the decoded value
    // replace dq. The bounds 1 and 255 are those of the clamp two steps below, which is why the
    // coded delta lands exactly on the writer's target.
    if (!c.fits(C::reading || delta_for(q, bi->qindex, h.delta.q_res_log2, 1, 255, &dq))) return false;
    dq = signed_delta(c, dq, fc->delta_q, counts ? counts->delta_q : nullptr);
    q = std::clamp(q + dq * (1 << h.delta.q_res_log2), 1, 255);
    if (h.delta.lf_present) {
      int dl = 0;
      if (!c.fits(C::reading || delta_for(lf, bi->lf_delta, h.delta.lf_res_log2, 0, 63, &dl))) return false;
      dl = signed_delta(c, dl, fc->delta_lf, counts ? counts->delta_lf : nullptr);
      lf = std::clamp(lf + dl * (1 << h.delta.lf_res_log2), 0, 63);
    }
  }
  // A writer's block must carry the values a reader will derive. This catches a block that wants
  // another quantizer or filter delta where none could be coded.
  if (!c.fits(bi->qindex == q && bi->lf_delta == lf)) return false;
  // The cost coder leaves the running values alone, so the same block can be priced repeatedly
  // from one starting state.
  if constexpr (updates_state<C>) {
    xd->current_qindex = q;
    xd->current_lf_delta = lf;
  }
  c.keep(bi->qindex, q);
  c.keep(bi->lf_delta, lf);
  *skip_out = skip;
  return true;
}

// Transform size of intra blocks: 4x4 when lossless, the uniform size
// where none is coded, else the coded symbol.
template <class C>
bool intra_tx_size(C& c, block_ctx* xd, frame_counts* counts, bool lossless, transform_size* out) {
  const frame_header& h = xd->cm->hdr;
  block_info* bi = xd->bi;
  const block_shape shape = xd->shape;
  transform_size tx;
  if (lossless) {
    tx = tsize_4x4;
  } else if (!intra_tx_size_coded(h, shape, lossless)) {
    tx = uniform_tx_size(shape, h.tx_mode);
  } else {
    const int cat = tx_size_category(shape);
    const int ctx = tx_size_context(xd, shape);
    // A reader has no size yet and passes a dummy symbol, which the decoded one replaces.
    const int want = C::reading ? 0 : tx_size_symbol(shape, static_cast<transform_size>(bi->tx_size));
    if (!c.fits(want >= 0)) return false;
    // Tables come in pairs per category, one for each context: category 1 with context 1 uses
    // entry 3.
    const int s = c.symbol(want, xd->fc->tx_size[2 * cat + ctx], cat + 2);
    if (counts) ++counts->tx_size[2 * cat + ctx][s];
    tx = tx_size_of_symbol(shape, s);
  }
  // Also covers the branches that code nothing: a writer's size has to equal the 4x4 or uniform
  // size a reader would infer.
  if (!c.fits(tx == bi->tx_size)) return false;
  *out = tx;
  return true;
}

// Chroma mode, angle deltas and palette of an intra block whose luma mode
// is coded.
template <class C>
bool intra_block_rest(C& c, block_ctx* xd, frame_counts* counts, int y_mode) {
  const frame_header& h = xd->cm->hdr;
  block_info* bi = xd->bi;
  frame_context* fc = xd->fc;
  const block_shape shape = xd->shape;
  // A block without chroma codes no chroma mode and is treated as DC, which also gets stored.
  int uv_mode = xd->has_chroma ? bi->uv_mode : int(intra_dc);
  if (!c.fits(is_intra_mode(uv_mode))) return false;
  if (xd->has_chroma) {
    uv_mode = c.symbol(uv_mode, fc->uv_mode[y_mode], INTRA_MODES);
    if (counts) ++counts->uv_mode[y_mode][uv_mode];
  }
  // Stored before the rest is coded, so the stored luma and chroma modes are in place when this
  // function returns to code the transform type.
  c.keep(bi->mode, y_mode);
  c.keep(bi->uv_mode, uv_mode);

  int angles[2] = {0, 0};
  if (angle_deltas_coded(shape)) {
    const int modes[2] = {y_mode, uv_mode};
    for (int k = 0; k < 2; ++k) {
      // Modes without a direction code nothing and leave their angle at zero.
      if (!is_directional_mode(modes[k])) continue;
      const int d = bi->angle_delta[k];
      if (!c.fits(d >= -ANGLE_DELTA_RANGE && d <= ANGLE_DELTA_RANGE)) return false;
      // The signed delta is shifted to start at zero, so -ANGLE_DELTA_RANGE is coded as 0 and no
      // delta as ANGLE_DELTA_RANGE.
      angles[k] = near_uniform(c, 2 * ANGLE_DELTA_RANGE + 1, d + ANGLE_DELTA_RANGE) - ANGLE_DELTA_RANGE;
      if (counts) ++counts->angle_delta[k][angles[k] + ANGLE_DELTA_RANGE];
    }
  }
  c.keep(bi->angle_delta[0], angles[0]);
  c.keep(bi->angle_delta[1], angles[1]);

  int sizes[2] = {0, 0};
  if (palette_allowed_for(h, shape)) {
    // Palette tables have no rows for shapes below 8x8, so the index starts there.
    const int bs = shape - shape_8x8;
    const uint32_t max_color = (1u << xd->bit_depth) - 1;
    if (y_mode == intra_dc) {
      const int ctx = palette_y_context(xd);
      int n = bi->palette_size[0];
      // A one-colour palette has no code: the size symbol is n - 2, so 2 is the smallest size and
      // 0 means no palette.
      if (!c.fits(n != 1 && n <= PALETTE_MAX_COLORS)) return false;
      const int on = c.bool8(n > 0, palette_y_flag_prob[bs][ctx]);
      if (counts) ++counts->palette_y_flag[bs][ctx][on];
      if (on) {
        n = c.symbol(n - 2, fc->palette_y_size[bs], PALETTE_SIZES) + 2;
        if (counts) ++counts->palette_y_size[bs][n - 2];
        for (int i = 0; i < n; ++i) {
          // Colours go out as raw values of bit_depth bits in index order, so a writer's colour
          // must fit that depth.
          uint16_t& color = bi->palette_colors[0][i];
          if (!c.fits(color <= max_color)) return false;
          c.keep(color, c.bits(color, xd->bit_depth));
        }
      }
      sizes[0] = on ? n : 0;
    } else if (!c.fits(bi->palette_size[0] == 0)) {
      return false;
    }
    c.keep(bi->palette_size[0], sizes[0]);
    if (xd->has_chroma && uv_mode == intra_dc) {
      // The context is this block's own luma palette, so the luma part must be settled first.
      const int ctx = sizes[0] > 0;
      int n = bi->palette_size[1];
      if (!c.fits(n != 1 && n <= PALETTE_MAX_COLORS)) return false;
      const int on = c.bool8(n > 0, palette_uv_flag_prob[ctx]);
      if (counts) ++counts->palette_uv_flag[ctx][on];
      if (on) {
        n = c.symbol(n - 2, fc->palette_uv_size[bs], PALETTE_SIZES) + 2;
        if (counts) ++counts->palette_uv_size[bs][n - 2];
        for (int i = 0; i < n; ++i) {
          // One size covers both chroma planes, and their colours alternate: u then v for each
          // index.
          uint16_t& u = bi->palette_colors[1][i];
          uint16_t& v = bi->palette_colors[2][i];
          if (!c.fits(u <= max_color && v <= max_color)) return false;
          c.keep(u, c.bits(u, xd->bit_depth));
          c.keep(v, c.bits(v, xd->bit_depth));
        }
      }
      sizes[1] = on ? n : 0;
    } else if (!c.fits(bi->palette_size[1] == 0)) {
      return false;
    }
  } else if (!c.fits(bi->palette_size[0] == 0 && bi->palette_size[1] == 0)) {
    return false;
  }
  c.keep(bi->palette_size[1], sizes[1]);
  return true;
}

// Transform type of the block's luma transforms, from the set of `size`.
template <class C>
bool tx_type(C& c, block_ctx* xd, frame_counts* counts, bool inter, transform_size size, int y_mode) {
  const frame_header& h = xd->cm->hdr;
  block_info* bi = xd->bi;
  // Where no symbol is coded the type is the DCT, and a writer's block with any other type is
  // refused.
  int kind = vdct_hdct;
  if (tx_kind_coded(h, *bi, inter, size)) {
    const int set = tx_set_of(size, inter, h.small_tx_set);
    // The symbol is the position of the type within its set, not the type itself. A type outside
    // the set has no position and is refused.
    const int want = C::reading ? 0 : tx_set_symbol(set, static_cast<transform_kind>(bi->tx_kind));
    if (!c.fits(want >= 0)) return false;
    const int z = tsize_square_of_min[size];
    int s;
    if (inter) {
      const int slot = inter_tx_set_slot(set);
      s = c.symbol(want, xd->fc->inter_tx_type[slot][z], tx_set_size[set]);
      if (counts) ++counts->inter_tx_type[slot][z][s];
    } else {
      const int slot = intra_tx_set_slot(set);
      s = c.symbol(want, xd->fc->intra_tx_type[slot][z][y_mode], tx_set_size[set]);
      if (counts) ++counts->intra_tx_type[slot][z][y_mode][s];
    }
    // Maps the symbol back through the same set, so reader and writer end on the same type.
    kind = tx_set_members[set][s];
  } else if (!c.fits(bi->tx_kind == vdct_hdct)) {
    return false;
  }
  c.keep(bi->tx_kind, kind);
  return true;
}

// Flattened: the coder's calls are a handful of instructions each, and
// the block's mode information is on every block's path.
template <class C>
__attribute__((flatten)) bool intra_frame_mode_info(C& c, block_ctx* xd) {
  codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  block_info* bi = xd->bi;
  frame_context* fc = xd->fc;
  // Null for the cost coder, which turns every counting step in the helpers off.
  frame_counts* counts = updates_state<C> ? xd->counts : nullptr;
  const block_shape shape = xd->shape;
  c.keep(bi->shape, shape);
  c.keep(bi->ref[0], ref_intra);
  c.keep(bi->ref[1], ref_none);

  // The segment comes first because the skip feature, the lossless flag and the type's quantizer
  // test are all looked up by it. Without segmentation it is 0 whatever the block holds.
  int seg_id = h.seg.enabled ? bi->segment_id & 7 : 0;
  if (h.seg.enabled) {
    seg_id = c.symbol(seg_id, fc->seg_id, MAX_SEGMENTS);
    if (counts) ++counts->seg_id[seg_id];
    if constexpr (updates_state<C>) store_segment_id(xd, seg_id);
  }
  c.keep(bi->segment_id, seg_id);

  int skip;
  if (!skip_and_deltas(c, xd, counts, seg_id, &skip)) return false;

  const bool lossless = h.seg_lossless[seg_id];
  if constexpr (updates_state<C>) xd->lossless = lossless;
  transform_size tx;
  if (!intra_tx_size(c, xd, counts, lossless, &tx)) return false;
  c.keep(bi->tx_size, tx);
  c.keep(bi->min_tx_square, tsize_square_of_min[tx]);

  int y_mode = bi->mode;
  if (!c.fits(is_intra_mode(y_mode))) return false;
  // In intra frames the luma mode is conditioned on the modes above and to the left; in inter
  // frames the table is chosen by the block's size group instead.
  const int above = above_intra_mode(xd), left = left_intra_mode(xd);
  y_mode = c.symbol(y_mode, fc->kf_y_mode[above][left], INTRA_MODES);
  if (counts) ++counts->kf_y_mode[above][left][y_mode];
  if (!intra_block_rest(c, xd, counts, y_mode)) return false;
  if (!tx_type(c, xd, counts, false, tx, y_mode)) return false;
  if constexpr (updates_state<C>) mark_tx_size_context(xd, tsize_width[tx], tsize_height[tx]);
  return true;
}

// ---- inter frames ----

bool is_inter_block(const block_info* b) { return b && b->ref[0] > ref_intra; }
// Inter-intra blocks have ref_intra as their second reference, so they count as single here and in
// the contexts built on this test.
bool is_compound_block(const block_info* b) { return b && b->ref[1] > ref_intra; }
// References are ordered with intra first, then the forward ones from last to golden, then the
// backward ones, so a comparison decides the side and intra counts as not backward.
bool is_bwd(int r) { return r >= ref_bwd; }
bool is_fwd(int r) { return r >= ref_last && r <= ref_golden; }
// The forward references split into two groups that the first forward bit tells apart: last and
// last2 here, last3 and golden below.
bool in_f(int r) { return r == ref_last || r == ref_last2; }
bool in_g(int r) { return r == ref_last3 || r == ref_golden; }
// Both references on one side (compound neighbours), or two references of
// single neighbours on one side.
bool same_side(int a, int b) { return is_bwd(a) == is_bwd(b); }
// True for a pair with one forward and one backward reference.
bool two_sided(const block_info* b) { return !same_side(b->ref[0], b->ref[1]); }

// Compares how often the inter neighbours' references (both of a compound
// one) fall in two sets: 1 when equal, 0 when the first is rarer, else 2.
template <class First, class Second>
int count_context(const block_info* a, const block_info* l, First first, Second second) {
  // For forward against backward, a compound (last, alt) above and a single golden to the left
  // give n1 = 2 and n2 = 1, so the context is 2. With no inter neighbour both are 0 and the
  // context is the neutral 1.
  int n1 = 0, n2 = 0;
  for (const block_info* b : {a, l}) {
    if (!is_inter_block(b)) continue;
    for (int k = 0; k < 2; ++k) {
      const int r = b->ref[k];
      if (r <= ref_intra) continue;
      n1 += first(r) ? 1 : 0;
      n2 += second(r) ? 1 : 0;
    }
  }
  return n1 == n2 ? 1 : n1 < n2 ? 0 : 2;
}

// Context of the compound flag. 4 means both neighbours are compound, and 3 or 2 that one is,
// picked by the side of the single one. Between two single neighbours it is 1 when their sides
// differ and 0 when they agree.
int comp_flag_context(const block_info* a, const block_info* l) {
  if (a && l) {
    const bool ac = is_compound_block(a), lc = is_compound_block(l);
    if (ac && lc) return 4;
    if (ac || lc) return is_fwd((ac ? l : a)->ref[0]) ? 2 : 3;
    return is_bwd(a->ref[0]) != is_bwd(l->ref[0]);
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (is_compound_block(b)) return 3;
    return is_bwd(b->ref[0]) ? 1 : 0;
  }
  return 1;
}

// Context of the first single-reference bit, forward against backward. The scale runs from 0, both
// neighbours backward, to 4, both forward, so one of each gives 4 - 2 = 2. Beside a compound
// neighbour the single one decides, and 2 also serves wherever the neighbours say nothing.
int single_a_context(const block_info* a, const block_info* l) {
  if (a && l) {
    const bool ai = is_inter_block(a), li = is_inter_block(l);
    if (ai && li) {
      const bool ac = is_compound_block(a), lc = is_compound_block(l);
      if (ac && lc) return 2;
      if (!ac && !lc) return 4 - 2 * (is_bwd(a->ref[0]) + is_bwd(l->ref[0]));
      return is_bwd((ac ? l : a)->ref[0]) ? 1 : 4;
    }
    if (ai || li) {
      const block_info* b = ai ? a : l;
      if (is_compound_block(b)) return 2;
      return is_bwd(b->ref[0]) ? 0 : 4;
    }
    return 2;
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (!is_inter_block(b) || is_compound_block(b)) return 2;
    return is_bwd(b->ref[0]) ? 0 : 4;
  }
  return 2;
}

// Context of the flag that tells two-sided pairs from one-sided ones. Two neighbours with
// two-sided pairs give 0, and one-sided pairs move it up to 3 or 4. Neighbours that are single
// beside intra, or missing, give 2.
int comp_dir_context(const block_info* a, const block_info* l) {
  if (a && l) {
    const bool ai = is_inter_block(a), li = is_inter_block(l);
    if (ai && li) {
      const bool ac = is_compound_block(a), lc = is_compound_block(l);
      const int side = same_side(a->ref[0], l->ref[0]) ? 1 : 0;
      if (!ac && !lc) return side ? 3 : 1;
      // One compound and one single neighbour: a two-sided pair gives 1, else 3, or 4 when the
      // first references lie on the same side.
      if (ac != lc) return two_sided(ac ? a : l) ? 1 : 3 + side;
      const int sided = two_sided(a) + two_sided(l);
      if (sided == 2) return 0;
      if (sided == 1) return 2;
      return 3 + ((a->ref[0] == ref_bwd) == (l->ref[0] == ref_bwd) ? 1 : 0);
    }
    if (ai || li) {
      const block_info* b = ai ? a : l;
      if (!is_compound_block(b)) return 2;
      return two_sided(b) ? 1 : 3;
    }
    return 2;
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (!is_compound_block(b)) return 2;
    return two_sided(b) ? 0 : 4;
  }
  return 2;
}

// Single bit C: the F group against the G group.
int single_c_context(const block_info* a, const block_info* l) {
  if (a && l) {
    const bool ai = is_inter_block(a), li = is_inter_block(l);
    if (ai && li) {
      const bool ac = is_compound_block(a), lc = is_compound_block(l);
      const int a0 = a->ref[0], l0 = l->ref[0];
      if (!ac && !lc) {
        if (is_bwd(a0) && is_bwd(l0)) return 2 + (a0 == l0);
        // Each forward single neighbour in the first group adds 2, so the context is 0, 2 or 4.
        // When only one neighbour is forward, it alone picks between 0 and 4 in the next step.
        if (!is_bwd(a0) && !is_bwd(l0)) return 2 * (in_f(a0) + in_f(l0));
        return in_f(is_bwd(a0) ? l0 : a0) ? 4 : 0;
      }
      if (ac && lc) {
        // Two compound neighbours with the same pair act as one piece of evidence: 3 if it
        // contains last or last2, else 0. Different pairs cancel out to 2.
        if (a0 == l0 && a->ref[1] == l->ref[1])
          return in_f(a0) || in_f(a->ref[1]) || in_f(l0) || in_f(l->ref[1]) ? 3 : 0;
        return 2;
      }
      // In the mixed case the single reference sets the direction and the pair refines it: a
      // single of the first group gives 3 or 4, one of the second 0 or 1, and a backward one
      // leaves it to the pair, 3 or 1.
      const block_info* cb = ac ? a : l;
      const int s = (ac ? l : a)->ref[0];
      const bool k = in_f(cb->ref[0]) || in_f(cb->ref[1]);
      if (in_f(s)) return k ? 4 : 3;
      if (in_g(s)) return k ? 1 : 0;
      return k ? 3 : 1;
    }
    if (ai || li) {
      const block_info* b = ai ? a : l;
      if (!is_compound_block(b)) return is_bwd(b->ref[0]) ? 3 : in_f(b->ref[0]) ? 4 : 0;
      return in_f(b->ref[0]) || in_f(b->ref[1]) ? 3 : 1;
    }
    return 2;
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (!is_inter_block(b)) return 2;
    if (!is_compound_block(b)) {
      if (is_bwd(b->ref[0])) return 2;
      return in_f(b->ref[0]) ? 4 : 0;
    }
    return in_f(b->ref[0]) || in_f(b->ref[1]) ? 3 : 0;
  }
  return 2;
}

// Single bits D (x = last, y = last2) and E (x = last3, y = golden).
int single_xy_context(const block_info* a, const block_info* l, int x, int y) {
  // The same ladder as for the group bit, one level down: higher contexts mean the neighbours
  // favour x, lower ones y.
  const auto in = [&](int r) { return r == x || r == y; };
  const auto has_x = [&](const block_info* b) { return b->ref[0] == x || b->ref[1] == x; };
  if (a && l) {
    const bool ai = is_inter_block(a), li = is_inter_block(l);
    if (ai && li) {
      const bool ac = is_compound_block(a), lc = is_compound_block(l);
      const int a0 = a->ref[0], l0 = l->ref[0];
      if (!ac && !lc) {
        // For x = last and y = last2, a neighbour on each gives 2 * (1 + 0) = 2. If the left one
        // uses golden instead, only the above one belongs to the pair of choices and gives 4.
        if (in(a0) && in(l0)) return 2 * ((a0 == x) + (l0 == x));
        if (!in(a0) && !in(l0)) return 2 + (a0 == l0);
        return (in(a0) ? a0 : l0) == x ? 4 : 0;
      }
      if (ac && lc) {
        if (a0 == l0 && a->ref[1] == l->ref[1]) return has_x(a) || has_x(l) ? 3 : 0;
        return 2;
      }
      const block_info* cb = ac ? a : l;
      const int s = (ac ? l : a)->ref[0];
      if (s == x) return has_x(cb) ? 4 : 3;
      if (s == y) return has_x(cb) ? 1 : 0;
      return has_x(cb) ? 3 : 1;
    }
    if (ai || li) {
      const block_info* b = ai ? a : l;
      if (is_compound_block(b)) return has_x(b) ? 3 : 1;
      return b->ref[0] == x ? 4 : b->ref[0] == y ? 0 : 3;
    }
    return 2;
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (!is_inter_block(b)) return 2;
    if (!is_compound_block(b)) {
      if (!in(b->ref[0])) return 2;
      return b->ref[0] == x ? 4 : 0;
    }
    return has_x(b) ? 3 : 0;
  }
  return 2;
}

// First forward bit of a two-sided pair: the G group against the F group.
int comp_fwd0_context(const block_info* a, const block_info* l) {
  if (a && l) {
    const bool ai = is_inter_block(a), li = is_inter_block(l);
    if (ai && li) {
      const bool ac = is_compound_block(a), lc = is_compound_block(l);
      const int a0 = a->ref[0], l0 = l->ref[0];
      // Low contexts go with last3 and golden, high ones with last and last2. The same reference
      // of that second group on both sides is the strongest hint and gives 0.
      if (a0 == l0 && in_g(a0)) return 0;
      if (ac && lc) return in_f(a0) && in_f(l0) ? 4 : 2;
      if (!ac && !lc) {
        if ((is_bwd(a0) && in_f(l0)) || (is_bwd(l0) && in_f(a0))) return 4;
        return in_g(a0) || in_g(l0) ? 1 : 3;
      }
      // One compound and one single neighbour: only the first reference of each is looked at,
      // which in a two-sided pair is the forward one.
      const bool cg = in_g((ac ? a : l)->ref[0]), sg = in_g((ac ? l : a)->ref[0]);
      if (cg && !sg) return 1;
      if (!cg && sg) return 2;
      return 4;
    }
    if (ai || li) return in_g((ai ? a : l)->ref[0]) ? 1 : 3;
    return 2;
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (!is_inter_block(b)) return 2;
    if (in_g(b->ref[0])) return 0;
    return is_compound_block(b) ? 4 : 3;
  }
  return 2;
}

// Second and third forward bits of a two-sided pair: x against y, with
// the other forward group o (G for the second bit, F for the third).
int comp_fwd_xy_context(const block_info* a, const block_info* l, int x, int y, bool o_is_g) {
  const auto in_o = [&](int r) { return o_is_g ? in_g(r) : in_f(r); };
  if (a && l) {
    const bool ai = is_inter_block(a), li = is_inter_block(l);
    if (ai && li) {
      const bool ac = is_compound_block(a), lc = is_compound_block(l);
      const int a0 = a->ref[0], l0 = l->ref[0];
      // The scale starts at the strongest case: 0 when both neighbours have x as first reference.
      // It rises to 4 as they lean to y or to the other group.
      if (a0 == x && l0 == x) return 0;
      if (ac && lc) {
        if (a0 == x || l0 == x) return 2;
        return in_o(a0) || in_o(l0) ? 4 : 3;
      }
      if (!ac && !lc) {
        if (a0 == x || l0 == x) return 1;
        if (in_o(a0) || in_o(l0)) return 2 + (a0 != l0);
        if (a0 == l0) return 3;
        return is_fwd(a0) || is_fwd(l0) ? 4 : 3;
      }
      // e is the first reference of the compound neighbour, s the reference of the single one. The
      // pair is asked about x first, so x in the pair gives 1, or 3 when the single neighbour uses
      // x's rival or anything else is ruled out by the earlier test.
      const int e = (ac ? a : l)->ref[0], s = (ac ? l : a)->ref[0];
      if (e == x) return s != x ? 1 : 3;
      if (s == x) return 2;
      if (e == y || in_o(s)) return 4;
      return 3;
    }
    if (ai || li) return (ai ? a : l)->ref[0] == x ? 1 : 3;
    return 2;
  }
  if (a || l) {
    const block_info* b = a ? a : l;
    if (!is_inter_block(b)) return 2;
    if (b->ref[0] == x) return 0;
    if (!is_compound_block(b)) return in_o(b->ref[0]) ? 3 : 2;
    return 4;
  }
  return 2;
}

}  // namespace

// Predicts the smallest segment id found in the previous map over the visible part of the block:
// cells holding 3, 1 and 5 predict 1. The start value is the highest id, and the mask keeps each
// entry within the segment tables.
int predicted_segment_id(const block_ctx* xd) {
  const codec_common* cm = xd->cm;
  const int rows = std::min(xd->h_cells, cm->cell_rows - xd->cell_row);
  const int cols = std::min(xd->w_cells, cm->cell_cols - xd->cell_col);
  int id = MAX_SEGMENTS - 1;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = cm->prev_seg_map + (ptrdiff_t)(xd->cell_row + r) * cm->grid_stride + xd->cell_col;
    for (int c = 0; c < cols; ++c) id = std::min<int>(id, row[c] & (MAX_SEGMENTS - 1));
  }
  return id;
}

// 0 to 2: how many of the two neighbours had their segment predicted, as left behind by
// mark_seg_pred_context.
int seg_pred_context(const block_ctx* xd) {
  return xd->above_seg_pred[xd->cell_col] + xd->left_seg_pred[xd->cell_row & (SB_CELLS - 1)];
}

// With both neighbours, 3 means both are intra, 1 that one is and 0 that neither is. A lone
// neighbour gives 2 when intra and 0 when inter, the same as having none.
int intra_inter_context(const block_ctx* xd) {
  const block_info *a = xd->above_bi, *l = xd->left_bi;
  if (a && l) {
    const bool ai = !is_inter_block(a), li = !is_inter_block(l);
    return ai && li ? 3 : ai || li ? 1 : 0;
  }
  if (a || l) return is_inter_block(a ? a : l) ? 0 : 2;
  return 0;
}

// Gathers the contexts of all reference symbols at once from the two neighbours, so the single and
// the compound coder only index them. The compound backward bits ask the same questions as single
// bits 1 and 5 and reuse their contexts.
ref_contexts reference_contexts(const block_ctx* xd) {
  const block_info *a = xd->above_bi, *l = xd->left_bi;
  const auto bwd_alt2 = [](int r) { return r == ref_bwd || r == ref_alt2; };
  const auto alt = [](int r) { return r == ref_alt; };
  const auto bwd = [](int r) { return r == ref_bwd; };
  const auto alt2 = [](int r) { return r == ref_alt2; };
  ref_contexts rc;
  rc.comp = comp_flag_context(a, l);
  rc.single[0] = single_a_context(a, l);
  rc.single[1] = count_context(a, l, bwd_alt2, alt);
  rc.single[2] = single_c_context(a, l);
  rc.single[3] = single_xy_context(a, l, ref_last, ref_last2);
  rc.single[4] = single_xy_context(a, l, ref_last3, ref_golden);
  rc.single[5] = count_context(a, l, bwd, alt2);
  rc.comp_dir = comp_dir_context(a, l);
  rc.uni[0] = count_context(a, l, is_fwd, is_bwd);
  rc.uni[1] = count_context(a, l, [](int r) { return r == ref_last2; }, in_g);
  rc.uni[2] = count_context(a, l, [](int r) { return r == ref_last3; }, [](int r) { return r == ref_golden; });
  rc.fwd[0] = comp_fwd0_context(a, l);
  rc.fwd[1] = comp_fwd_xy_context(a, l, ref_last, ref_last2, true);
  rc.fwd[2] = comp_fwd_xy_context(a, l, ref_golden, ref_last3, false);
  rc.bwd[0] = rc.single[1];
  rc.bwd[1] = rc.single[5];
  return rc;
}

int interp_filter_context(const block_ctx* xd, int dir, int r0, int r1) {
  // Only neighbours that predict from one of this block's own references tell something about its
  // filter.
  const auto shares = [&](const block_info* b) {
    for (int k = 0; k < 2; ++k) {
      const int r = b->ref[k];
      if (r > ref_intra && (r == r0 || (r1 > ref_intra && r == r1))) return true;
    }
    return false;
  };
  const auto filter_of = [&](const block_info* b) {
    return is_inter_block(b) && shares(b) ? std::min<int>(b->interp_filter[dir], INTERP_FILTERS) : INTERP_FILTERS;
  };
  const int left = filter_of(xd->left_bi), above = filter_of(xd->above_bi);
  // INTERP_FILTERS stands for no information. Equal neighbours give their filter, one informed
  // neighbour gives its own, and two that disagree give no information again.
  const int f = left == above ? left : left == INTERP_FILTERS ? above : above == INTERP_FILTERS ? left : INTERP_FILTERS;
  // Direction, compound flag and filter hint are packed into one index: the second direction, a
  // single reference and hint 2 give 8 + 0 + 2 = 10.
  return 8 * dir + 4 * (r1 > ref_intra ? 1 : 0) + f;
}

namespace {

bool in_tile(const block_ctx* xd, int r, int c) {
  const tile_bounds& t = xd->tile;
  return r >= t.row_start && r < t.row_end && c >= t.col_start && c < t.col_end;
}

// Null outside the tile, so tiles do not depend on one another. It does not tell whether a cell
// has been coded yet; callers ask only for cells above or to the left, or check availability
// first.
const block_info* coded_at(const block_ctx* xd, int r, int c) {
  return in_tile(xd, r, c) ? *grid_at(xd->cm, r, c) : nullptr;
}

}  // namespace

int overlappable_neighbours(const block_ctx* xd, bool above) {
  const int cells = above ? xd->w_cells : xd->h_cells;
  // 0, 1, 2, 3, 4 neighbours for edges of 4, 8, 16, 32, 64 samples.
  const int limit = std::bit_width(unsigned(cells)) - 1;
  int n = 0;
  for (int i = 0; i < cells && n < limit;) {
    const block_info* m = above ? coded_at(xd, xd->cell_row - 1, xd->cell_col + i)
                                : coded_at(xd, xd->cell_row + i, xd->cell_col - 1);
    if (!m) break;
    if (is_inter_block(m)) ++n;
    // Steps over the whole neighbour, so a block covering several cells of the edge counts once.
    i += above ? shape_width_cells[m->shape] : shape_height_cells[m->shape];
  }
  return n;
}

bool has_warp_samples(const block_ctx* xd, int ref) {
  // Single-reference inter neighbours (not inter-intra) of the same reference.
  const auto sample = [&](const block_info* m) { return is_inter_block(m) && m->ref[1] < ref_intra && m->ref[0] == ref; };
  // The cells along both edges and the top-left corner precede the block. The top-right one may
  // not be coded yet, so its availability is tested before the cell is used.
  const int r = xd->cell_row, c = xd->cell_col;
  for (int i = 0; i < xd->w_cells; ++i)
    if (sample(coded_at(xd, r - 1, c + i))) return true;
  for (int i = 0; i < xd->h_cells; ++i)
    if (sample(coded_at(xd, r + i, c - 1))) return true;
  if (sample(coded_at(xd, r - 1, c - 1))) return true;
  return top_right_available(xd) && sample(coded_at(xd, r - 1, c + xd->w_cells));
}

bool reference_is_scaled(const codec_common& cm, int ref) {
  const int slot = cm.hdr.ref_slot[ref];
  // A reference without a valid slot counts as unscaled, which also keeps the slot lookup in
  // bounds.
  if (slot < 0 || slot >= REF_SLOTS) return false;
  return cm.slots[slot].width != cm.hdr.width || cm.slots[slot].height != cm.hdr.height;
}

bool motion_mode_coded(const block_ctx* xd, const block_info& bi) {
  // Depends on ref[1] already telling inter-intra apart, so inter_block_modes stores that before
  // it asks here.
  if (bi.ref[0] <= ref_intra || bi.ref[1] >= ref_intra) return false;  // compound or inter-intra
  if (!shape_allows_compound(xd->shape) || !is_inter_mode(bi.mode)) return false;
  // A global-mode block whose reference has a model beyond translation codes no motion mode.
  if (bi.mode == inter_global && xd->cm->hdr.global_motion[bi.ref[0]].type > WARP_TRANSLATION) return false;
  // At least one inter neighbour on either edge is required. For a 4-sample edge the neighbour
  // count is limited to 0, so such an edge cannot qualify a block.
  return overlappable_neighbours(xd, true) + overlappable_neighbours(xd, false) > 0;
}

mode_vectors reference_vectors(const block_ctx* xd, block_mv_cache* mvs, const block_info& bi) {
  const frame_header& h = xd->cm->hdr;
  mode_vectors out{};
  const int r0 = bi.ref[0], r1 = bi.ref[1];
  const bool pair = r1 > ref_intra;
  const int type = pair ? ref_pair_index(r0, r1) : r0;
  // An intra block or a pair that has no index gets zero vectors and no new components.
  if (r0 <= ref_intra || type < 0) return out;
  const bool hp = h.eighth_pel_mv != 0;
  mv g[2];
  g[0] = global_motion_vector(h.global_motion[r0], hp, xd->shape, xd->cell_row, xd->cell_col);
  g[1] = pair ? global_motion_vector(h.global_motion[r1], hp, xd->shape, xd->cell_row, xd->cell_col) : mv{};
  const block_mode mode = static_cast<block_mode>(bi.mode);
  // Maps the mode to an entry of the candidate list. Nearest takes entry 0, so near starts one
  // later and an index of 1 means entry 2; new vectors use the index directly. Modes without a
  // candidate get -1 and no list lookup.
  switch (mode) {
    case inter_nearest:
    case comp_nearest_nearest:
    case comp_nearest_new:
    case comp_new_nearest: out.candidate = 0; break;
    case inter_near:
    case comp_near_near:
    case comp_near_new:
    case comp_new_near: out.candidate = bi.ref_mv_index + 1; break;
    case inter_new:
    case comp_new_new: out.candidate = bi.ref_mv_index; break;
    default: out.candidate = -1; break;
  }
  mv cand[2] = {};
  if (out.candidate >= 0) candidate_vectors(mv_lists_of(mvs, xd, type), type, out.candidate, hp, xd, g, cand);
  for (int k = 0; k < (pair ? 2 : 1); ++k) {
    // A compound mode is taken apart per reference, so one half may take its vector from the list
    // while the other codes a difference.
    const block_mode m = pair ? compound_component(mode, k) : mode;
    out.is_new[k] = m == inter_new;
    out.ref[k] = m == inter_global ? g[k] : cand[k];
  }
  return out;
}

// Codes one non-zero component as sign, magnitude class and the bits within the class. For 45 the
// offset is 44, the class 2 with base 32, and the rest 12 splits into integer 1, fraction 2 and
// eighth 0; 32 + 8 + 4 + 0 + 1 gives 45 back.
template <class C>
int mv_component(C& c, mv_component_probs& p, mv_component_counts* counts, bool high_precision, int value) {
  const int sign = c.bool8(value < 0, p.sign);
  const int offset = std::abs(value) - 1;  // a writer's, 0 .. MV_DIFF_MAX - 1
  // Class 0 holds offsets 0 to 15 and each later class doubles: 16 to 31 is class 1, 32 to 63
  // class 2. A writer must not pass zero, which the joint symbol expresses instead.
  int cls = offset < 16 ? 0 : std::bit_width(unsigned(offset)) - 4;
  cls = c.symbol(cls, p.classes, MV_CLASSES);
  const int base = cls ? 1 << (cls + 3) : 0;
  const int rest = offset - base;
  // The eighth bit starts at 1 for coarse precision: together with the final + 1 it makes every
  // decoded magnitude even.
  int integer = 0, fraction, eighth = 1;
  if (cls == 0) {
    integer = c.bool8(rest >> 3, p.class0);
    fraction = c.symbol((rest >> 1) & 3, p.class0_fp[integer], MV_FRACTIONS);
    if (high_precision) eighth = c.bool8(rest & 1, p.class0_hp);
  } else {
    // A class above 0 has as many integer bits as its number, lowest first, each with its own
    // probability.
    for (int i = 0; i < cls; ++i) {
      const int b = c.bool8((rest >> (3 + i)) & 1, p.bits[i]);
      if (counts) ++counts->bits[i][b];
      integer |= b << i;
    }
    fraction = c.symbol((rest >> 1) & 3, p.fp, MV_FRACTIONS);
    if (high_precision) eighth = c.bool8(rest & 1, p.hp);
  }
  if (counts) {
    ++counts->sign[sign];
    ++counts->classes[cls];
    if (cls == 0) {
      ++counts->class0[integer];
      ++counts->class0_fp[integer][fraction];
      if (high_precision) ++counts->class0_hp[eighth];
    } else {
      ++counts->fp[fraction];
      if (high_precision) ++counts->hp[eighth];
    }
  }
  const int magnitude = base + integer * 8 + fraction * 2 + eighth + 1;
  return sign ? -magnitude : magnitude;
}

// The joint symbol says which components are non-zero (bit 1 for the row, bit 0 for the column),
// and only those follow. Equal vectors therefore cost one symbol.
template <class C>
bool mv_difference(C& c, mv_context_probs& probs, mv_context_counts* counts, bool high_precision, mv* diff) {
  const int dr = diff->row, dc = diff->col;
  // Writer and pricing only: a component has to be within range, and even when eighth precision is
  // off, since the coarse form cannot express an odd one.
  if constexpr (!C::reading) {
    for (const int d : {dr, dc})
      if (!c.fits(std::abs(d) <= MV_DIFF_MAX && (high_precision || (d & 1) == 0))) return false;
  }
  const int joint = c.symbol((dr != 0 ? 2 : 0) + (dc != 0 ? 1 : 0), probs.joints, MV_JOINTS);
  if (counts) ++counts->joints[joint];
  int row = 0, col = 0;
  if (joint & 2) row = mv_component(c, probs.comps[0], counts ? &counts->comps[0] : nullptr, high_precision, dr);
  if (joint & 1) col = mv_component(c, probs.comps[1], counts ? &counts->comps[1] : nullptr, high_precision, dc);
  c.keep(*diff, mv{int16_t(row), int16_t(col)});
  return true;
}

mv read_mv(symbol_reader* r, frame_context* fc, frame_counts* counts, mv ref, int ctx, bool high_precision) {
  symbol_read_coder c(r, nullptr);
  mv d;
  mv_difference(c, fc->mv[ctx], counts ? &counts->mv[ctx] : nullptr, high_precision, &d);
  return {int16_t(ref.row + d.row), int16_t(ref.col + d.col)};
}

bool write_mv(symbol_writer* w, frame_context* fc, frame_counts* counts, mv v, mv ref, int ctx, bool high_precision) {
  symbol_write_coder c(w);
  const int dr = v.row - ref.row, dc = v.col - ref.col;
  // Checked on the int difference, because two 16-bit components can differ by more than the
  // narrowed value below can hold.
  if (std::abs(dr) > MV_DIFF_MAX || std::abs(dc) > MV_DIFF_MAX) return false;
  mv d{int16_t(dr), int16_t(dc)};
  return mv_difference(c, fc->mv[ctx], counts ? &counts->mv[ctx] : nullptr, high_precision, &d);
}

namespace {

// The luma transform tree of an inter block; the contexts a final
// transform leaves are tracked over the block so that the later
// transforms of the block see them.
template <class C>
struct tx_tree_coder {
  C& c;
  block_ctx* xd;
  frame_counts* counts;
  // The size at the root of the tree; a block larger than it has several roots.
  transform_size top;
  int m = 0;  // the block's largest square size, at least 8x8 for the category
  // Extent of the block inside the frame, in cells.
  int vis_w = 0, vis_h = 0;
  // Working copy of the contexts for this block, written back only when the whole tree has been
  // coded.
  uint8_t above[SB_CELLS] = {}, left[SB_CELLS] = {};
  // The final transform with the fewest coefficients; its set later decides how the block's type
  // is coded.
  transform_size smallest = tsize_invalid;

  bool node(int r, int col, transform_size size, int depth) {
    // A transform starting outside the frame has no residual and codes nothing, on either side.
    if (r >= vis_h || col >= vis_w) return true;
    block_info* bi = xd->bi;
    const transform_size sub = tx_split_size(size);
    const int tw = tsize_width[size] >> 2, th = tsize_height[size] >> 2;
    int split = 0;
    // At the depth limit, or where the size cannot be split, no flag is coded and the node is
    // final.
    if (depth < TX_TREE_MAX_DEPTH && sub != tsize_invalid) {
      const int ctx = tx_split_context(size, top, m, above[col], left[r]);
      // A writer's wish to split shows in the node's first cell: any size other than the node's
      // own there means it was divided.
      split = c.bool8(bi->inter_tx_sizes[r][col] != size, xd->fc->tx_split[ctx]);
      if (counts) ++counts->tx_split[ctx][split];
    }
    if (split) {
      const int sw = tsize_width[sub] >> 2, sh = tsize_height[sub] >> 2;
      // The parts are visited row by row. A writer may be refused deep in the tree, after flags of
      // earlier nodes have gone out.
      for (int i = 0; i < th; i += sh)
        for (int j = 0; j < tw; j += sw)
          if (!node(r + i, col + j, sub, depth + 1)) return false;
      return true;
    }
    const int rows = std::min(th, vis_h - r), cols = std::min(tw, vis_w - col);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        // All visible cells of a final transform must carry its size; a mixed map is not a tree
        // this syntax can describe.
        if (!c.fits(bi->inter_tx_sizes[r + i][col + j] == size)) return false;
        c.keep(bi->inter_tx_sizes[r + i][col + j], size);
      }
    // Marks the full transform, including what lies outside the frame, but stays within the
    // one-superblock arrays.
    for (int j = 0; j < tw && col + j < SB_CELLS; ++j) above[col + j] = tsize_width[size];
    for (int i = 0; i < th && r + i < SB_CELLS; ++i) left[r + i] = tsize_height[size];
    if (smallest == tsize_invalid || tsize_coeffs[size] < tsize_coeffs[smallest]) smallest = size;
    return true;
  }

  bool run() {
    const codec_common* cm = xd->cm;
    const block_shape shape = xd->shape;
    const int bw = xd->w_cells, bh = xd->h_cells;
    const int r0 = xd->cell_row & (SB_CELLS - 1);
    // Columns past the capacity of the frame's context array read as 0.
    for (int j = 0; j < bw; ++j)
      above[j] = xd->cell_col + j < cm->above_capacity ? xd->above_txfm[xd->cell_col + j] : 0;
    for (int i = 0; i < bh; ++i) left[i] = xd->left_txfm[r0 + i];
    vis_w = std::min(bw, cm->cell_cols - xd->cell_col);
    vis_h = std::min(bh, cm->cell_rows - xd->cell_row);
    m = std::max<int>(max_square_tsize[shape], tsize_8x8);
    const int tw = tsize_width[top] >> 2, th = tsize_height[top] >> 2;
    // Covers the block with root transforms in raster order; node drops the ones that start
    // outside the frame.
    for (int i = 0; i < bh; i += th)
      for (int j = 0; j < bw; j += tw)
        if (!node(i, j, top, 0)) return false;
    // The cost coder skips this, so pricing a tree leaves the contexts as they were.
    if constexpr (updates_state<C>) {
      for (int j = 0; j < bw && xd->cell_col + j < cm->above_capacity; ++j) xd->above_txfm[xd->cell_col + j] = above[j];
      for (int i = 0; i < bh; ++i) xd->left_txfm[r0 + i] = left[i];
    }
    return true;
  }
};

// Walks a binary tree: bit 0 picks the backward side, bit 2 the last3 and golden group, and one
// more bit the reference in it. Golden is coded as bits 0, 2 and 4 with values 0, 1, 1. On the
// backward side bit 1 singles out alt, and bit 5 tells alt2 from bwd. A reader follows the
// returned bits, so its initial r has no effect.
template <class C>
bool single_reference(C& c, frame_context* fc, frame_counts* counts, const ref_contexts& rc, int* ref) {
  int r = *ref;
  if (!c.fits(r >= ref_last && r <= ref_alt)) return false;
  const auto bit = [&](int k, bool v) {
    const int ctx = rc.single[k];
    const int b = c.bool8(v, fc->single_ref[ctx][k]);
    if (counts) ++counts->single_ref[ctx][k][b];
    return b;
  };
  if (bit(0, is_bwd(r))) {
    if (bit(1, r == ref_alt))
      r = ref_alt;
    else
      r = bit(5, r == ref_alt2) ? ref_alt2 : ref_bwd;
  } else if (bit(2, in_g(r))) {
    r = bit(4, r == ref_golden) ? ref_golden : ref_last3;
  } else {
    r = bit(3, r == ref_last2) ? ref_last2 : ref_last;
  }
  *ref = r;
  return true;
}

// Codes a pair as a two-sided flag followed by the bits of each side. Two-sided pairs combine any
// forward with any backward reference; one-sided ones are limited to bwd with alt, and last with
// last2, last3 or golden.
template <class C>
bool compound_references(C& c, frame_context* fc, frame_counts* counts, const ref_contexts& rc, int* r0, int* r1) {
  int a = *r0, b = *r1;
  if (!c.fits(ref_pair_index(a, b) >= 0)) return false;
  const int two = c.bool8(is_fwd(a) && is_bwd(b), fc->comp_dir[rc.comp_dir]);
  if (counts) ++counts->comp_dir[rc.comp_dir][two];
  const auto fwd_bit = [&](int k, bool v) {
    const int b2 = c.bool8(v, fc->comp_fwd_ref[rc.fwd[k]][k]);
    if (counts) ++counts->comp_fwd_ref[rc.fwd[k]][k][b2];
    return b2;
  };
  const auto bwd_bit = [&](int k, bool v) {
    const int b2 = c.bool8(v, fc->comp_bwd_ref[rc.bwd[k]][k]);
    if (counts) ++counts->comp_bwd_ref[rc.bwd[k]][k][b2];
    return b2;
  };
  const auto uni_bit = [&](int k, bool v) {
    const int b2 = c.bool8(v, fc->uni_comp_ref[rc.uni[k]][k]);
    if (counts) ++counts->uni_comp_ref[rc.uni[k]][k][b2];
    return b2;
  };
  // The polarity differs from the single tree: here a second forward bit of 1 means last, while
  // the single tree's bit 3 of 1 means last2.
  if (two) {
    if (fwd_bit(0, in_g(a)))
      a = fwd_bit(2, a == ref_golden) ? ref_golden : ref_last3;
    else
      a = fwd_bit(1, a == ref_last) ? ref_last : ref_last2;
    if (bwd_bit(0, b == ref_alt))
      b = ref_alt;
    else
      b = bwd_bit(1, b == ref_alt2) ? ref_alt2 : ref_bwd;
  } else if (uni_bit(0, a == ref_bwd)) {
    a = ref_bwd;
    b = ref_alt;
  } else {
    a = ref_last;
    // The one-sided pair of last and golden is coded as 0, 1, 1: not backward, not last2, golden.
    if (!uni_bit(1, b != ref_last2))
      b = ref_last2;
    else
      b = uni_bit(2, b == ref_golden) ? ref_golden : ref_last3;
  }
  *r0 = a;
  *r1 = b;
  return true;
}

bool near_family(int mode) {
  return mode == inter_near || mode == comp_near_near || mode == comp_near_new || mode == comp_new_near;
}

// Everything of an inter block after the transform size.
template <class C>
bool inter_block_modes(C& c, block_ctx* xd, block_mv_cache* mvs, frame_counts* counts, int seg_id) {
  codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  block_info* bi = xd->bi;
  frame_context* fc = xd->fc;
  const block_shape shape = xd->shape;

  // References.
  int r0 = bi->ref[0], r1 = bi->ref[1] > ref_intra ? bi->ref[1] : int(ref_none);
  // The segment fixes a single reference and nothing is coded, so a writer's block has to match it
  // already.
  if (seg_feature_active(h.seg, seg_id, SEG_REF)) {
    const int r = h.seg.feature_data[seg_id][SEG_REF];
    if (!c.fits(r0 == r && r1 == ref_none)) return false;
    r0 = r;
  } else {
    const ref_contexts rc = reference_contexts(xd);
    bool compound = false;
    // Shapes that do not allow compound stay single even in a frame whose mode is compound for all
    // blocks, and they code no flag.
    if (shape_allows_compound(shape)) {
      if (h.ref_mode == REF_SELECT) {
        compound = c.bool8(r1 > ref_intra, fc->comp_inter[rc.comp]);
        if (counts) ++counts->comp_inter[rc.comp][compound];
      } else {
        compound = h.ref_mode == REF_COMPOUND;
      }
    }
    if (!c.fits(compound == (r1 > ref_intra))) return false;
    if (compound) {
      if (!compound_references(c, fc, counts, rc, &r0, &r1)) return false;
    } else {
      if (!single_reference(c, fc, counts, rc, &r0)) return false;
      r1 = ref_none;
    }
  }
  // Stored before the mode, vector and motion steps, which read the references back from the
  // block.
  c.keep(bi->ref[0], r0);
  c.keep(bi->ref[1], r1);

  // Mode.
  const bool pair = r1 > ref_intra;
  // Candidate lists are indexed by the reference itself for single prediction and by the pair's
  // index for compound.
  const int type = pair ? ref_pair_index(r0, r1) : r0;
  const block_mv_lists& lists = mv_lists_of(mvs, xd, type);
  int mode = bi->mode;
  if (seg_feature_active(h.seg, seg_id, SEG_SKIP)) {
    // A segment with the skip feature implies the global mode, so no mode symbol is coded.
    const int skip_mode = pair ? comp_global_global : inter_global;
    if (!c.fits(mode == skip_mode)) return false;
    mode = skip_mode;
  } else if (!pair) {
    if (!c.fits(mode >= inter_nearest && mode <= inter_new)) return false;
    // One context word serves up to three flags, asked in order: new or not, global or not, near
    // or nearest. Each takes its context from its own bits of the word.
    const int m = lists.mode_context[type];
    const int new_ctx = m & MODE_CTX_NEW_MASK;
    const int not_new = c.bool8(mode != inter_new, fc->newmv[new_ctx]);
    if (counts) ++counts->newmv[new_ctx][not_new];
    if (!not_new) {
      mode = inter_new;
    } else if (m & MODE_CTX_ALL_GLOBAL) {
      if (!c.fits(mode == inter_global)) return false;
      mode = inter_global;
    } else {
      const int global_ctx = (m >> 3) & 1;
      const int not_global = c.bool8(mode != inter_global, fc->globalmv[global_ctx]);
      if (counts) ++counts->globalmv[global_ctx][not_global];
      if (!not_global) {
        mode = inter_global;
      } else {
        // Bits 9 to 11 override the plain context in bits 4 to 7, the highest one winning: with
        // bits 9 and 10 set the context is 7.
        const int near_ctx = (m & (1 << 11)) ? 8 : (m & (1 << 10)) ? 7 : (m & (1 << 9)) ? 6 : (m >> 4) & 15;
        const int near = c.bool8(mode == inter_near, fc->nearmv[near_ctx]);
        if (counts) ++counts->nearmv[near_ctx][near];
        mode = near ? inter_near : inter_nearest;
      }
    }
  } else {
    if (!c.fits(is_compound_mode(mode))) return false;
    const int ctx = lists.pair_mode_context[type];
    mode = comp_nearest_nearest + c.symbol(mode - comp_nearest_nearest, fc->compound_mode[ctx], COMPOUND_MODES);
    if (counts) ++counts->compound_mode[ctx][mode - comp_nearest_nearest];
  }
  c.keep(bi->mode, mode);

  // Candidate index.
  const int count = lists.count[type];
  const mv_candidate* stack = lists.stack[type];
  const int want = bi->ref_mv_index;
  int index = 0;
  if (mode == inter_new || mode == comp_new_new || near_family(mode)) {
    // Near modes begin at entry 2 because entry 0 belongs to nearest and entry 1 is what index 0
    // already means; new vectors begin at entry 1.
    const int first = near_family(mode) ? 2 : 1;
    // At most two flags, each asking whether to go further, and none past the end of the list. For
    // a new vector with three candidates, index 1 is coded as 1 then 0. With too few candidates
    // nothing is coded and the index must be 0.
    for (int i = first; i < first + 2 && i < count; ++i) {
      const int ctx = candidate_index_context(stack, count, i);
      const int b = c.bool8(want > i - first, fc->drl[ctx]);
      if (counts) ++counts->drl[ctx][b];
      index = i - first + b;
      if (!b) break;
    }
  }
  if (!c.fits(want == index)) return false;
  c.keep(bi->ref_mv_index, index);

  // Vectors.
  const bool hp = h.eighth_pel_mv != 0;
  // Reads references, mode and candidate index from the block, so it can only run after all three
  // have been stored.
  const mode_vectors mv_refs = reference_vectors(xd, mvs, *bi);
  for (int k = 0; k < 2; ++k) {
    if (k == 1 && !pair) {
      // A single-reference block gets a zero second vector, so a reader leaves no values of an
      // earlier block there.
      c.keep(bi->mv[1][0], 0);
      c.keep(bi->mv[1][1], 0);
      c.keep(bi->predicted_mv[1][0], 0);
      c.keep(bi->predicted_mv[1][1], 0);
      break;
    }
    const mv ref = mv_refs.ref[k];
    int row = bi->mv[k][0], col = bi->mv[k][1];
    if (mv_refs.is_new[k]) {
      const int ctx = new_vector_context(stack, count, mv_refs.candidate, k);
      const int dr = row - ref.row, dc = col - ref.col;
      // Tested before the difference is narrowed to 16 bits.
      if (!c.fits(std::abs(dr) <= MV_DIFF_MAX && std::abs(dc) <= MV_DIFF_MAX)) return false;
      mv d{int16_t(dr), int16_t(dc)};
      if (!mv_difference(c, fc->mv[ctx], counts ? &counts->mv[ctx] : nullptr, hp, &d)) return false;
      row = ref.row + d.row;
      col = ref.col + d.col;
    } else {
      // Without a new component the vector is the reference itself; a writer's vector that differs
      // has no way to be sent.
      if (!c.fits(row == ref.row && col == ref.col)) return false;
      row = ref.row;
      col = ref.col;
    }
    const bool valid = row >= MV_COMPONENT_MIN && row <= MV_COMPONENT_MAX && col >= MV_COMPONENT_MIN &&
                       col <= MV_COMPONENT_MAX;
    // The two tests serve different directions: fits refuses a writer's vector, and check reports
    // a decoded sum out of range as corrupt data.
    if (!c.fits(valid) || !c.check(valid, STATUS_FRAME_CORRUPT, "Failed to decode tile data")) return false;
    c.keep(bi->mv[k][0], row);
    c.keep(bi->mv[k][1], col);
    c.keep(bi->predicted_mv[k][0], mv_refs.is_new[k] ? ref.row : row);
    c.keep(bi->predicted_mv[k][1], mv_refs.is_new[k] ? ref.col : col);
  }

  // Inter-intra.
  int ii_mode = -1, ii_wedge = 0, wedge_index = 0, wedge_sign = 0;
  // The shape range relies on the order of the enumeration, and a compound pair rules inter-intra
  // out.
  const bool ii_allowed = h.ref_mode != REF_COMPOUND && h.interintra_enabled && shape >= shape_8x8 &&
                          shape <= shape_64x32 && !pair;
  if (ii_allowed) {
    const int g = shape_size_group[shape];
    const int on = c.bool8(bi->ref[1] == ref_intra, fc->interintra[g]);
    if (counts) ++counts->interintra[g][on];
    if (on) {
      const int m = bi->interintra_mode;
      if (!c.fits(m >= 0 && m < INTERINTRA_MODES)) return false;
      ii_mode = c.symbol(m, fc->interintra_mode[g], INTERINTRA_MODES);
      if (counts) ++counts->interintra_mode[g][ii_mode];
      if (shape_has_wedges(shape)) {
        ii_wedge = c.bool8(bi->interintra_wedge != 0, fc->wedge_interintra[shape]);
        if (counts) ++counts->wedge_interintra[shape][ii_wedge];
        // The wedge shape is a raw 4-bit index, so 16 choices are possible.
        if (ii_wedge) wedge_index = int(c.bits(uint32_t(bi->wedge_index & 15), 4));
      } else if (!c.fits(bi->interintra_wedge == 0)) {
        return false;
      }
    }
  } else if (!c.fits(bi->ref[1] != ref_intra)) {
    return false;
  }
  // Marks the block as inter-intra. It has to come before the motion mode, whose test refuses
  // blocks with this mark.
  if (ii_mode >= 0) c.keep(bi->ref[1], ref_intra);
  c.keep(bi->interintra_mode, ii_mode);
  c.keep(bi->interintra_wedge, ii_wedge);

  // Motion mode.
  int motion = 0;
  if (motion_mode_coded(xd, *bi)) {
    // The full symbol needs neighbours to fit a warp to and an unscaled reference. Otherwise mode
    // 2 is impossible and one flag tells 0 from 1.
    if (has_warp_samples(xd, r0) && !reference_is_scaled(*cm, r0)) {
      if (!c.fits(bi->motion_mode >= 0 && bi->motion_mode < MOTION_MODES)) return false;
      motion = c.symbol(bi->motion_mode, fc->motion_mode[shape], MOTION_MODES);
      if (counts) ++counts->motion_mode[shape][motion];
    } else {
      if (!c.fits(bi->motion_mode == 0 || bi->motion_mode == 1)) return false;
      motion = c.bool8(bi->motion_mode == 1, fc->obmc[shape]);
      if (counts) ++counts->obmc[shape][motion];
    }
  } else if (!c.fits(bi->motion_mode == 0)) {
    return false;
  }
  c.keep(bi->motion_mode, motion);

  // Compound type.
  int ctype = 0, mask_type = 0;
  if (pair && h.masked_compound_enabled && (shape_has_wedges(shape) || shape_allows_compound(shape))) {
    if (shape_has_wedges(shape)) {
      if (!c.fits(bi->compound_type >= 0 && bi->compound_type < COMPOUND_TYPES)) return false;
      ctype = c.symbol(bi->compound_type, fc->compound_type[shape], COMPOUND_TYPES);
      if (counts) ++counts->compound_type[shape][ctype];
    } else {
      // Shapes without wedges cannot use type 1, so one raw bit is enough; it is set for type 0
      // and clear for type 2.
      if (!c.fits(bi->compound_type == 0 || bi->compound_type == 2)) return false;
      ctype = c.bit(bi->compound_type == 0) ? 0 : 2;
    }
    if (ctype == 1) {
      wedge_index = int(c.bits(uint32_t(bi->wedge_index & 15), 4));
      wedge_sign = c.bit(bi->wedge_sign);
    } else if (ctype == 2) {
      mask_type = c.bit(bi->mask_type);
    }
  } else if (!c.fits(bi->compound_type == 0)) {
    return false;
  }
  c.keep(bi->compound_type, ctype);
  // Inter-intra and compound share this index. They cannot collide, because inter-intra is limited
  // to blocks without a pair.
  c.keep(bi->wedge_index, wedge_index);
  c.keep(bi->wedge_sign, wedge_sign);
  c.keep(bi->mask_type, mask_type);

  // Interpolation filters.
  const auto warps = [&](int r) { return r > ref_intra && h.global_motion[r].type > WARP_TRANSLATION; };
  // A global block of at least 8x8 whose references all have a model beyond translation is warped,
  // so it codes no filter choice.
  const bool global_warp = (mode == inter_global || mode == comp_global_global) && shape_width[shape] >= 8 &&
                           shape_height[shape] >= 8 && warps(r0) && (!pair || warps(r1));
  int filters[2];
  if (motion == 2 || global_warp || h.frame_filter != FILTER_SWITCHABLE) {
    // Where no filter is coded, both directions take the frame's filter, or filter 0 when the
    // frame leaves the choice to its blocks.
    filters[0] = filters[1] = h.frame_filter == FILTER_SWITCHABLE ? 0 : h.frame_filter;
    if (!c.fits(bi->interp_filter[0] == filters[0] && bi->interp_filter[1] == filters[1])) return false;
  } else {
    for (int dir = 0; dir < 2; ++dir) {
      const int ctx = interp_filter_context(xd, dir, r0, r1);
      if (!c.fits(bi->interp_filter[dir] < INTERP_FILTERS)) return false;
      filters[dir] = c.symbol(bi->interp_filter[dir], fc->interp_filter[ctx], INTERP_FILTERS);
      if (counts) ++counts->interp_filter[ctx][filters[dir]];
    }
  }
  c.keep(bi->interp_filter[0], filters[0]);
  c.keep(bi->interp_filter[1], filters[1]);
  return true;
}

// Mode information in inter frames: segment, skip and deltas, the inter flag, transform sizes,
// then the inter or intra modes and last the transform type. The block's stored fields feed the
// later steps, so this order holds for the stores as well as the symbols.
template <class C>
__attribute__((flatten)) bool inter_frame_mode_info(C& c, block_ctx* xd, block_mv_cache* mvs) {
  codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  block_info* bi = xd->bi;
  frame_context* fc = xd->fc;
  frame_counts* counts = updates_state<C> ? xd->counts : nullptr;
  const block_shape shape = xd->shape;
  c.keep(bi->shape, shape);

  int seg_id = 0;
  if (h.seg.enabled) {
    const int predicted = predicted_segment_id(xd);
    seg_id = bi->segment_id & 7;
    // Without a map update the segment is the predicted one and costs nothing, so a writer's block
    // must already use it.
    if (!h.seg.update_map) {
      if (!c.fits(seg_id == predicted)) return false;
      seg_id = predicted;
    } else {
      int pred = 0;
      if (h.seg.temporal_update) {
        const int ctx = seg_pred_context(xd);
        pred = c.bool8(seg_id == predicted, fc->seg_pred[ctx]);
        if (counts) ++counts->seg_pred[ctx][pred];
        // The flag is left for the neighbours' contexts; it is marked only where one was coded.
        if constexpr (updates_state<C>) mark_seg_pred_context(xd, pred);
      }
      if (pred) {
        seg_id = predicted;
      } else {
        seg_id = c.symbol(seg_id, fc->seg_id, MAX_SEGMENTS);
        if (counts) ++counts->seg_id[seg_id];
      }
    }
    // Stored even when the id was predicted, so the current map has an entry for each block of the
    // frame.
    if constexpr (updates_state<C>) store_segment_id(xd, seg_id);
  }
  c.keep(bi->segment_id, seg_id);

  int skip;
  if (!skip_and_deltas(c, xd, counts, seg_id, &skip)) return false;

  // A segment that fixes its reference also settles inter against intra, so no flag is coded
  // there.
  bool inter;
  if (seg_feature_active(h.seg, seg_id, SEG_REF)) {
    inter = h.seg.feature_data[seg_id][SEG_REF] != ref_intra;
    if (!c.fits((bi->ref[0] > ref_intra) == inter)) return false;
  } else {
    const int ctx = intra_inter_context(xd);
    inter = c.bool8(bi->ref[0] > ref_intra, fc->intra_inter[ctx]);
    if (counts) ++counts->intra_inter[ctx][inter];
  }

  const bool lossless = h.seg_lossless[seg_id];
  if constexpr (updates_state<C>) xd->lossless = lossless;
  // Only unskipped, lossy inter blocks above 4x4 in a frame with per-block selection carry a
  // transform tree.
  const bool tree = inter && !skip && !lossless && h.tx_mode == policy_select && shape != shape_4x4;
  transform_size tx, smallest;
  if (tree) {
    // With a tree, tx_size is the root size; the sizes actually used are in inter_tx_sizes.
    tx = static_cast<transform_size>(max_rect_tsize[shape]);
    if (!c.fits(bi->tx_size == tx)) return false;
    tx_tree_coder<C> t{c, xd, counts, tx, 0, 0, 0, {}, {}, tsize_invalid};
    if (!t.run()) return false;
    smallest = t.smallest == tsize_invalid ? tx : t.smallest;
  } else if (inter) {
    tx = lossless ? tsize_4x4 : uniform_tx_size(shape, h.tx_mode);
    if (!c.fits(bi->tx_size == tx)) return false;
    smallest = tx;
  } else {
    if (!intra_tx_size(c, xd, counts, lossless, &tx)) return false;
    smallest = tx;
  }
  // Without a tree the stream gives no per-cell sizes, so the reader fills them in with the one
  // size that applies.
  if constexpr (C::reading) {
    if (!tree) set_uniform_inter_tx_sizes(bi, tx);
  }
  c.keep(bi->tx_size, tx);
  c.keep(bi->min_tx_square, tsize_square_of_min[smallest]);

  int y_mode = intra_dc;
  if (inter) {
    if (!inter_block_modes(c, xd, mvs, counts, seg_id)) return false;
  } else {
    c.keep(bi->ref[0], ref_intra);
    c.keep(bi->ref[1], ref_none);
    c.keep(bi->interintra_mode, -1);
    y_mode = bi->mode;
    if (!c.fits(is_intra_mode(y_mode))) return false;
    const int g = shape_size_group[shape];
    y_mode = c.symbol(y_mode, fc->y_mode[g], INTRA_MODES);
    if (counts) ++counts->y_mode[g][y_mode];
    if (!intra_block_rest(c, xd, counts, y_mode)) return false;
  }
  // An inter block shares one type across its tree, so the type is coded from the set of the
  // smallest transform.
  if (!tx_type(c, xd, counts, inter, smallest, y_mode)) return false;
  if constexpr (updates_state<C>) {
    // A skipped inter block has no transforms and leaves its own dimensions as context. A tree has
    // already written its contexts in run, so marking it here would overwrite the finer values.
    if (inter && skip)
      mark_tx_size_context(xd, shape_width[shape], shape_height[shape]);
    else if (!tree)
      mark_tx_size_context(xd, tsize_width[tx], tsize_height[tx]);
  }
  return true;
}

}  // namespace

// Entry point for a block's mode information. Inter frames need the candidate cache and fail
// without it; intra frames do not use it.
template <class C>
bool block_modes(C& c, block_ctx* xd, block_mv_cache* mvs) {
  if (frame_is_intra(xd->cm->hdr)) return intra_frame_mode_info(c, xd);
  if (!mvs) return false;
  return inter_frame_mode_info(c, xd, mvs);
}

// ---------------------------------------------------------------- palette maps

void palette_plane_size(const block_ctx* xd, int plane_type, int* visible_w, int* visible_h, int* block_w,
                        int* block_h) {
  const codec_common* cm = xd->cm;
  const int ss_x = plane_type ? cm->hdr.ss_x : 0, ss_y = plane_type ? cm->hdr.ss_y : 0;
  const int bw = shape_width[xd->shape], bh = shape_height[xd->shape];
  // Cells are 4 samples wide. A 32-sample block that starts 5 cells before the right edge has 20
  // visible samples, or 10 in a chroma plane of half width, where the block is 16.
  const int vw = std::min(bw, (cm->cell_cols - xd->cell_col) * 4);
  const int vh = std::min(bh, (cm->cell_rows - xd->cell_row) * 4);
  *block_w = bw >> ss_x;
  *block_h = bh >> ss_y;
  *visible_w = vw >> ss_x;
  *visible_h = vh >> ss_y;
}

int palette_color_context(const uint8_t* map, int stride, int i, int j, int n, uint8_t order[PALETTE_MAX_COLORS]) {
  // The left and the above sample weigh 2 each and the above-left one 1. Positions on the first
  // row or column simply lack some of these votes.
  int score[PALETTE_MAX_COLORS] = {};
  if (j > 0) score[map[i * stride + j - 1]] += 2;
  if (i > 0 && j > 0) score[map[(i - 1) * stride + j - 1]] += 1;
  if (i > 0) score[map[(i - 1) * stride + j]] += 2;
  for (int c = 0; c < n; ++c) order[c] = uint8_t(c);
  // Stable: a colour moves in front only past strictly lower scores.
  for (int a = 1; a < n; ++a) {
    const uint8_t c = order[a];
    int b = a;
    while (b > 0 && score[order[b - 1]] < score[c]) {
      order[b] = order[b - 1];
      --b;
    }
    order[b] = c;
  }
  // Weights the three best scores so that each pattern of equal neighbours gets its own sum. If
  // left and above-left agree and above differs, the scores are 3 and 2, the sum is 3 + 4 = 7 and
  // the context is 2.
  const int hash = score[order[0]] + 2 * (n > 1 ? score[order[1]] : 0) + 2 * (n > 2 ? score[order[2]] : 0);
  static const int8_t context_of_hash[9] = {-1, -1, 0, -1, -1, 4, 3, 2, 1};
  const int ctx = hash < 9 ? context_of_hash[hash] : -1;
  return ctx < 0 ? 0 : ctx;
}

template <class C, class Map>
bool color_map(C& c, block_ctx* xd, int plane_type, Map map, int stride) {
  const int n = xd->bi->palette_size[plane_type];
  // A plane without a palette has no map to code, so a writer is refused; the tables below start
  // at two colours.
  if (!c.fits(n >= 2)) return false;
  int vw, vh, bw, bh;
  palette_plane_size(xd, plane_type, &vw, &vh, &bw, &bh);
  frame_context* fc = xd->fc;
  frame_counts* counts = xd->counts;
  if (!color_indices(c, plane_type ? fc->palette_uv_color[n - 2] : fc->palette_y_color[n - 2],
                     counts ? (plane_type ? counts->palette_uv_color[n - 2] : counts->palette_y_color[n - 2]) : nullptr,
                     n, vw, vh, map, stride))
    return false;
  // Only the visible part is in the stream. The reader repeats the last visible column first and
  // then the last visible row, so the copied rows are already complete to the block's full width.
  if constexpr (C::reading) {
    for (int i = 0; i < vh; ++i)
      for (int j = vw; j < bw; ++j) map[i * stride + j] = map[i * stride + vw - 1];
    for (int i = vh; i < bh; ++i) std::memcpy(map + i * stride, map + (vh - 1) * stride, (size_t)bw);
  }
  return true;
}

// ---------------------------------------------------------------- CDEF index

template <class C>
void cdef_index(C& c, block_ctx* xd, int sb_row, int sb_col) {
  codec_common* cm = xd->cm;
  int8_t& idx = cm->cdef_index[(ptrdiff_t)sb_row * cm->sb_cols + sb_col];
  // Needs to know whether any block of the superblock has a residual, so it runs after that flag
  // is final. Nothing is coded then, and -1 marks the superblock as having no index.
  if (cm->hdr.all_lossless || !xd->sb_has_residual) {
    idx = -1;
    return;
  }
  const int bits = cm->hdr.cdef.index_bits;
  // The clamp turns a writer's -1 into 0 and keeps the index within the frame's number of bits.
  // The result is stored in either direction.
  idx = int8_t(c.bits(uint32_t(std::clamp<int>(idx, 0, (1 << bits) - 1)), bits));
}

// ---------------------------------------------------------------- restoration

const int wiener_tap_n[3] = {16, 32, 64};
const int wiener_tap_k[3] = {1, 2, 3};
// Shifts each signed tap to start at zero. With the sizes above, the taps range over -5 to 10, -23
// to 8 and -17 to 46.
const int wiener_tap_offset[3] = {5, 23, 17};
const int sgr_offset[2] = {96, 32};

namespace {
// Frame-level Wiener or self-guided: one flag with P(filtered) = 3/4.
constexpr uint32_t LR_FLAG_F = 24576;

// Visits the restoration units whose top-left corner lies in the superblock, plane by plane, so
// each unit is coded once although it may span several superblocks.
template <class Unit>
void for_each_unit_in_sb(block_ctx* xd, int sb_row, int sb_col, Unit&& fn) {
  codec_common* cm = xd->cm;
  for (int p = 0; p < 3; ++p) {
    if (!cm->hdr.lr.type[p] || !cm->lr_units[p]) continue;
    const int ss_x = p ? cm->hdr.ss_x : 0, ss_y = p ? cm->hdr.ss_y : 0;
    const lr_grid g = lr_unit_grid(cm, p);
    const int x0 = (sb_col * SB_SIZE) >> ss_x, x1 = ((sb_col + 1) * SB_SIZE) >> ss_x;
    const int y0 = (sb_row * SB_SIZE) >> ss_y, y1 = ((sb_row + 1) * SB_SIZE) >> ss_y;
    // Rounds up to the first unit that starts at or after the superblock. With units of 256
    // samples, a superblock spanning 64 to 128 gets unit 1, which starts too late, and so codes
    // none; the one starting at 256 codes it.
    const int ux0 = (x0 + g.unit_size - 1) / g.unit_size, uy0 = (y0 + g.unit_size - 1) / g.unit_size;
    for (int uy = uy0; uy < g.rows && uy * g.unit_size < y1; ++uy)
      for (int ux = ux0; ux < g.cols && ux * g.unit_size < x1; ++ux) {
        const int index = uy * g.cols + ux;
        if (index < cm->lr_unit_capacity[p]) fn(p, &cm->lr_units[p][index]);
      }
  }
}

}  // namespace

// Codes one unit's filter type and then its parameters, each as a difference from the last unit of
// the plane that used the same filter. Those references live in xd, so units must be visited in
// the same order on both sides.
template <class C>
void restoration_unit(C& c, block_ctx* xd, int plane, lr_unit* u) {
  const int frame_type = xd->cm->hdr.lr.type[plane];
  int type = u->type;
  if (frame_type == RESTORE_SWITCHABLE) {
    // An unknown type is treated as no restoration, which keeps the symbol within the three-entry
    // table.
    if (type > RESTORE_SGRPROJ) type = RESTORE_NONE;
    uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1];
    restore_type_cdf(*xd->fc, cdf);
    type = c.cdf(type, cdf, RESTORE_SWITCHABLE_TYPES);
    if (xd->counts) ++xd->counts->restore_type[type];
  } else {
    type = c.bool15(type != RESTORE_NONE, LR_FLAG_F) ? frame_type : int(RESTORE_NONE);
  }
  // The reader starts from an empty unit, so parameters of filters not chosen are zero. A writer's
  // unit stays as it is, since its parameters are read below.
  c.keep(*u, lr_unit{});
  u->type = uint8_t(type);
  if (type == RESTORE_WIENER) {
    for (int d = 0; d < 2; ++d)
      for (int k = 0; k < 3; ++k) {
        int& ref = xd->wiener_ref[plane][d][k];
        // Chroma planes have no outer tap: it is set to zero, nothing is coded and its reference
        // stays untouched.
        if (k == 0 && plane) {
          u->wiener[d][k] = 0;
          continue;
        }
        const int off = wiener_tap_offset[k];
        // The tap is held to its codable range and the coded result written back, so a writer's
        // unit ends up with the same filter a reader will build.
        const int want = std::clamp<int>(u->wiener[d][k], -off, wiener_tap_n[k] - 1 - off);
        const int v = subexp_ref(c, wiener_tap_n[k], wiener_tap_k[k], ref + off, want + off) - off;
        u->wiener[d][k] = int8_t(v);
        ref = v;
      }
  } else if (type == RESTORE_SGRPROJ) {
    u->sgr_set = uint8_t(c.bits(u->sgr_set & 15u, 4));
    for (int k = 0; k < 2; ++k) {
      int& ref = xd->sgr_ref[plane][k];
      const int off = sgr_offset[k];
      // The same scheme as for the Wiener taps: clamp, shift to start at zero, code against the
      // reference, then move the reference on.
      const int want = std::clamp<int>(u->sgr[k], -off, SGR_N - 1 - off);
      const int v = subexp_ref(c, SGR_N, SGR_K, ref + off, want + off) - off;
      u->sgr[k] = int8_t(v);
      ref = v;
    }
  }
}

template <class C>
void restoration_units(C& c, block_ctx* xd, int sb_row, int sb_col) {
  for_each_unit_in_sb(xd, sb_row, sb_col, [&](int p, lr_unit* u) { restoration_unit(c, xd, p, u); });
}

// The reader and the writer of the superblock walker.
#define ZEB_BLOCK_SYNTAX(C)                                                                   \
  template bool partition(C&, block_ctx*, int, int, block_shape, split_kind*);              \
  template bool block_modes(C&, block_ctx*, block_mv_cache*);                                \
  template void cdef_index(C&, block_ctx*, int, int);                                       \
  template void restoration_units(C&, block_ctx*, int, int);                                \
  template void restoration_unit(C&, block_ctx*, int, lr_unit*);
// The template bodies live here, so other sources can use only the coder types instantiated below;
// a new coder needs its own line.
ZEB_BLOCK_SYNTAX(symbol_read_coder)
ZEB_BLOCK_SYNTAX(symbol_write_coder)
#undef ZEB_BLOCK_SYNTAX
// The mode information also prices under the probabilities as they stand.
template bool block_modes(symbol_cost_coder&, block_ctx*, block_mv_cache*);
template bool mv_difference(symbol_cost_coder&, mv_context_probs&, mv_context_counts*, bool, mv*);
template int mv_component(symbol_cost_coder&, mv_component_probs&, mv_component_counts*, bool, int);
// The reader fills the map, while the writer takes it as const.
template bool color_map(symbol_read_coder&, block_ctx*, int, uint8_t*, int);
template bool color_map(symbol_write_coder&, block_ctx*, int, const uint8_t*, int);

}  // namespace zeb
