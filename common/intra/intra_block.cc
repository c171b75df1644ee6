/*
 * Predicts a transform block from neighbouring samples or from a palette map. The block's position
 * and shape first become an area of the plane; tile limits and the decoding order inside the
 * superblock then decide how many samples each edge can supply. A non-square transform is
 * predicted as a run of squares, which must go in order because each reads the one before it from
 * the destination. The edges are copied to local buffers, where slanted angles may smooth or
 * double them, before a kernel for the sample width runs.
 */
#include "common/intra/intra_block.h"

#include <algorithm>
#include <bit>

#include "common/intra/intra_pred.h"
#include "platform/mem.h"

namespace zeb {

namespace {

// Interleaves the low four bits, column bits in even places and row bits in odd ones, which
// numbers cells in Z-order: row 1, column 2 gives 2 + 4 = 6.
int morton(int row, int col) {
  int z = 0;
  for (int k = 0; k < 4; ++k) z |= (((col >> k) & 1) << (2 * k)) | (((row >> k) & 1) << (2 * k + 1));
  return z;
}

// Whether the same-size block to the upper right has been reconstructed.
bool top_right_decoded(const intra_plane_area& a) {
  const int r = a.cell_row & (SB_CELLS - 1), c = a.cell_col & (SB_CELLS - 1);
  if (r == 0) return true;  // it is in the superblock row above
  if (c + a.cells_w >= SB_CELLS || r < a.cells_h) return false;  // in a later superblock
  // A lower order number means reconstructed earlier. With 2x2-cell blocks, the one at row 2,
  // column 0 has number 2 and its upper-right neighbour 1, so it is available; at row 2, column 2
  // the numbers are 3 and 4, so it is not.
  return superblock_order(r - a.cells_h, c + a.cells_w, a.cells_w, a.cells_h) <
         superblock_order(r, c, a.cells_w, a.cells_h);
}

// Whether the same-size block to the lower left has been reconstructed.
bool below_left_decoded(const intra_plane_area& a) {
  const int r = a.cell_row & (SB_CELLS - 1), c = a.cell_col & (SB_CELLS - 1);
  // This test must precede the column test: at column 0 the left superblock is done, but a block
  // reaching the bottom would look into the superblock row below it.
  if (r + a.cells_h >= SB_CELLS) return false;  // in the superblock row below
  if (c == 0) return true;                      // in the superblock to the left
  if (c < a.cells_w) return false;
  return superblock_order(r + a.cells_h, c - a.cells_w, a.cells_w, a.cells_h) <
         superblock_order(r, c, a.cells_w, a.cells_h);
}

// The plane's readable area: the cell grid (rounded up past the visible
// size) and, inside it, the tile.
struct plane_limits {
  int w, h;
  int tile_x0, tile_x1, tile_y0, tile_y1;
};

plane_limits limits_of(const intra_tile_geometry& t, int ss_x, int ss_y) {
  plane_limits l;
  // Cells are 4 luma samples wide, so 45 cells make 180 samples, or 90 in a plane with ss_x = 1.
  l.w = (t.frame_cell_cols * 4) >> ss_x;
  l.h = (t.frame_cell_rows * 4) >> ss_y;
  l.tile_x0 = (t.tile_col_start * 4) >> ss_x;
  l.tile_y0 = (t.tile_row_start * 4) >> ss_y;
  l.tile_x1 = std::min((t.tile_col_end * 4) >> ss_x, l.w);
  l.tile_y1 = std::min((t.tile_row_end * 4) >> ss_y, l.h);
  return l;
}

// Samples available from `start` up to `limit`, at most n and never negative: limit 90, start 88
// and n = 8 give 2.
int span(int limit, int start, int n) { return std::clamp(limit - start, 0, n); }

transform_size square_tsize(int s) {
  return s == 4 ? tsize_4x4 : s == 8 ? tsize_8x8 : s == 16 ? tsize_16x16 : tsize_32x32;
}

// The overloads from here to double_edge let the templates below choose the 8-bit or the 16-bit
// routine by sample type; the 8-bit ones take and ignore a bit depth where the 16-bit ones need
// it.
void kernel(int kind, transform_size size, uint8_t* dst, ptrdiff_t stride, const uint8_t* above,
            const uint8_t* left, int) {
  intra_dsp.pred[kind][size](dst, stride, above, left);
}
void kernel(int kind, transform_size size, uint16_t* dst, ptrdiff_t stride, const uint16_t* above,
            const uint16_t* left, int bd) {
  intra_dsp.pred_hbd[kind][size](dst, stride, above, left, bd);
}
void directional(uint8_t* dst, ptrdiff_t stride, transform_size size, const uint8_t* above,
                 const uint8_t* left, int ua, int ul, int angle, int) {
  intra_dsp.dr(dst, stride, size, above, left, ua, ul, angle);
}
void directional(uint16_t* dst, ptrdiff_t stride, transform_size size, const uint16_t* above,
                 const uint16_t* left, int ua, int ul, int angle, int bd) {
  intra_dsp.dr_hbd(dst, stride, size, above, left, ua, ul, angle, bd);
}
void prepare(const uint8_t* a, const uint8_t* l, ptrdiff_t ls, const uint8_t* corner, int w, int h,
             int needs, const intra_edge_counts& n, int, uint8_t* above, uint8_t* left) {
  prepare_intra_edges(a, l, ls, corner, w, h, needs, n, above, left);
}
void prepare(const uint16_t* a, const uint16_t* l, ptrdiff_t ls, const uint16_t* corner, int w,
             int h, int needs, const intra_edge_counts& n, int bd, uint16_t* above,
             uint16_t* left) {
  prepare_intra_edges_hbd(a, l, ls, corner, w, h, needs, n, bd, above, left);
}
void smooth_edge(uint8_t* e, int n, int s) { intra_dsp.filter_edge(e, n, s); }
void smooth_edge(uint16_t* e, int n, int s) { intra_dsp.filter_edge_hbd(e, n, s); }
void double_edge(uint8_t* e, int n, int) { intra_dsp.upsample_edge(e, n); }
void double_edge(uint16_t* e, int n, int bd) { intra_dsp.upsample_edge_hbd(e, n, bd); }

// One prediction of `size` from its edge sources; sources of missing edges
// may be null.
template <class T>
void predict_from(const T* above_src, const T* left_src, ptrdiff_t left_stride, const T* corner,
                  T* dst, ptrdiff_t dst_stride, int mode, int angle, transform_size size,
                  const intra_edge_counts& raw_counts, int bd) {
  const int w = tsize_width[size], h = tsize_height[size];
  const intra_edge_counts n = clip_intra_counts(raw_counts, w, h);
  const int needs = intra_needs(mode, angle);
  // The pointers start a margin into the buffers because entries before index 0 are used too: the
  // smoothing below begins at index -1, the corner, when the angle needs it.
  T above_buf[INTRA_EDGE_LEN], left_buf[INTRA_EDGE_LEN];
  T* above = above_buf + INTRA_EDGE_MARGIN;
  T* left = left_buf + INTRA_EDGE_MARGIN;
  prepare(above_src, left_src, left_stride, corner, w, h, needs, n, bd, above, left);

  // Exactly 90 and 180 degrees are left to the plain vertical and horizontal kernels further down.
  if (is_directional_mode(mode) && angle != 90 && angle != 180) {
    const int from_corner = (needs & NEED_ABOVE_LEFT) ? 1 : 0;
    int ua = 0, ul = 0;
    if (needs & NEED_ABOVE) {
      // The smoothed span ends at the last real above-right sample; the
      // padding after it repeats that sample, as the clamped taps do.
      const int strength = intra_edge_strength(w, angle - 90);
      const int extra = (needs & NEED_ABOVE_RIGHT) ? n.above_right : 0;
      // With the corner, a width of 8 and 4 real above-right samples, this smooths 1 + 8 + 4 = 13
      // samples from above[-1]. It has to run before the doubling, which changes the spacing of
      // the samples.
      if (strength) smooth_edge(above - from_corner, from_corner + w + extra, strength);
      ua = intra_edge_upsampled(w, angle - 90) ? 1 : 0;
      // Unlike the smoothing, this covers the padded samples as well, w + h in all when
      // above-right is needed. `ua` tells the directional predictor that the edge has been
      // doubled.
      if (ua) double_edge(above, w + ((needs & NEED_ABOVE_RIGHT) ? h : 0), bd);
    }
    if (needs & NEED_LEFT) {
      // The left edge mirrors the above edge, with the angle measured from 180 and the roles of w
      // and h exchanged.
      const int strength = intra_edge_strength(h, angle - 180);
      const int extra = (needs & NEED_BELOW_LEFT) ? n.below_left : 0;
      if (strength) smooth_edge(left - from_corner, from_corner + h + extra, strength);
      ul = intra_edge_upsampled(h, angle - 180) ? 1 : 0;
      if (ul) double_edge(left, h + ((needs & NEED_BELOW_LEFT) ? w : 0), bd);
    }
    directional(dst, dst_stride, size, above, left, ua, ul, angle, bd);
    return;
  }

  int kind;
  // A directional mode gets here only at 90 or 180 degrees, so the angle and not the mode picks
  // the kernel.
  switch (is_directional_mode(mode) ? (angle == 90 ? intra_v : intra_h) : mode) {
    // DC uses whichever edges have samples, so the choice must follow the counts: the buffers
    // alone don't show which edge was missing.
    case intra_dc:
      kind = n.above > 0 ? (n.left > 0 ? ipred_dc : ipred_dc_top)
                         : (n.left > 0 ? ipred_dc_left : ipred_dc_128);
      break;
    case intra_v: kind = ipred_v; break;
    case intra_h: kind = ipred_h; break;
    case intra_smooth: kind = ipred_smooth; break;
    case intra_smooth_v: kind = ipred_smooth_v; break;
    case intra_smooth_h: kind = ipred_smooth_h; break;
    default: kind = ipred_paeth; break;
  }
  kernel(kind, size, dst, dst_stride, above, left, bd);
}

template <class T>
void palette_copy(T* dst, int dst_stride, const uint8_t* map, int map_stride, int w, int h,
                  const uint16_t* colors, int size) {
  // An index past the palette takes the last colour, for example index 7 of 3 colours reads colour
  // 2.
  for (int r = 0; r < h; ++r, dst += dst_stride, map += map_stride)
    for (int c = 0; c < w; ++c) dst[c] = static_cast<T>(colors[std::min<int>(map[c], size - 1)]);
}

int angle_of(int mode, int delta) {
  if (!is_directional_mode(mode)) return 0;
  // Each delta step is 3 degrees and at most three steps count, so a base of 90 with delta -2
  // gives 84.
  return mode_angle[mode] + 3 * std::clamp(delta, -3, 3);
}

int depth_of(const intra_plane_ref& p) { return p.hbd ? std::clamp(p.bit_depth, 8, 12) : 8; }

// Outer edges are read from `frame`, the plane's origin, while `dst` is the transform block's own
// origin with its own stride. Both strides count samples of type T, not bytes.
template <class T>
void form_squares(const intra_tile_geometry& tile, const intra_plane_ref& plane,
                  const intra_tx_block& tx, const intra_plane_area& area, T* frame, T* dst,
                  int dst_stride) {
  const int tw = tsize_width[tx.tx_size], th = tsize_height[tx.tx_size];
  // A 16x8 transform gives s = 8 and two squares, left then right; an 8x16 one gives two squares,
  // top then bottom.
  const int s = std::min(tw, th), count = std::max(tw, th) / s;
  const bool wide = tw > th, tall = th > tw;
  const transform_size size = square_tsize(s);
  const int angle = angle_of(tx.mode, tx.angle_delta);
  const int bd = depth_of(plane);
  const ptrdiff_t stride = plane.stride;
  for (int i = 0; i < count; ++i) {
    const intra_edge_counts n =
        intra_available_counts(tile, plane.ss_x, plane.ss_y, area, tx.tx_x, tx.tx_y, tx.tx_size, i);
    const int ox = wide ? i * s : 0, oy = tall ? i * s : 0;  // square inside the transform block
    const int x = area.x + tx.tx_x + ox, y = area.y + tx.tx_y + oy;
    T* d = dst + oy * dst_stride + ox;
    // Edges inside the transform block come from the previous square's prediction.
    const T* above_src = nullptr;
    // In a tall transform the row above a later square is the last row just predicted, which is
    // taken from dst. Its above-right count is 0, so nothing beyond the previous square's width is
    // read there.
    if (n.above > 0) above_src = tall && i > 0 ? d - dst_stride : frame + (y - 1) * stride + x;
    const T* left_src = nullptr;
    ptrdiff_t left_stride = stride;
    if (n.left > 0) {
      if (wide && i > 0) {
        left_src = d - 1;
        // The stride has to change together with the source, since the left column is now walked
        // in dst instead of the frame.
        left_stride = dst_stride;
      } else {
        left_src = frame + y * stride + x - 1;
      }
    }
    // The above-left sample always lies outside the previous square.
    const T* corner = n.above > 0 && n.left > 0 ? frame + (y - 1) * stride + x - 1 : nullptr;
    predict_from(above_src, left_src, left_stride, corner, d, dst_stride, tx.mode, angle, size, n,
                 bd);
  }
}

}  // namespace

namespace {

// Block sides are powers of two cells, so the divisions are shifts.
int order_of(int row, int col, int lw, int lh) {
  const int lp = std::max(lw, lh);  // side of the enclosing square
  const int pmask = (1 << lp) - 1;
  // Raster index of the block inside its enclosing square, counting rows of 2^(lp - lw) blocks.
  const int inner = (((row & pmask) >> lh) << (lp - lw)) + ((col & pmask) >> lw);
  // Enclosing squares follow Z-order and each holds 2^(2 lp - lw - lh) blocks. For 2x4-cell blocks
  // (lw = 1, lh = 2) at row 0, column 6, the square is number 1, giving 1 << 1 = 2, and the inner
  // index is 1, so the order is 3.
  return (morton(row >> lp, col >> lp) << (2 * lp - lw - lh)) + inner;
}

// The order of every cell position inside a superblock for every pair of
// side exponents (1..16 cells), built once: availability asks for it for
// every predicted transform block.
struct order_table {
  uint16_t v[5][5][SB_CELLS][SB_CELLS];
  order_table() {
    for (int lw = 0; lw < 5; ++lw)
      for (int lh = 0; lh < 5; ++lh)
        for (int r = 0; r < SB_CELLS; ++r)
          for (int c = 0; c < SB_CELLS; ++c) v[lw][lh][r][c] = (uint16_t)order_of(r, c, lw, lh);
  }
};

const order_table& order_tables() {
  // Filled on the first call; the language guarantees a single initialisation even when several
  // threads arrive together.
  static const order_table t;
  return t;
}

}  // namespace

int superblock_order(int row, int col, int cells_w, int cells_h) {
  // For a power of two the trailing zero count is its exponent, so 8 cells give 3. The lower bound
  // of 1 keeps a zero side from yielding 32, which is no valid shift.
  const int lw = std::countr_zero((unsigned)std::max(cells_w, 1));
  const int lh = std::countr_zero((unsigned)std::max(cells_h, 1));
  // The unsigned casts also send negative positions past the table, to the direct computation.
  if (lw < 5 && lh < 5 && (unsigned)row < SB_CELLS && (unsigned)col < SB_CELLS)
    return order_tables().v[lw][lh][row][col];
  return order_of(row, col, lw, lh);
}

intra_plane_area intra_block_area(int cell_row, int cell_col, block_shape shape, int ss_x,
                                  int ss_y) {
  intra_plane_area a;
  a.cell_row = cell_row;
  a.cell_col = cell_col;
  a.cells_w = shape < SHAPE_COUNT ? shape_width_cells[shape] : 1;
  a.cells_h = shape < SHAPE_COUNT ? shape_height_cells[shape] : 1;
  // One cell would be only 2 samples wide in a subsampled plane, so the area covers the
  // even-aligned pair of cells. Column 5 with ss_x = 1 becomes column 4, two cells wide: x = 8, w
  // = 4. The cell fields change too, so that the decoding-order tests see the whole pair.
  if (ss_x && a.cells_w == 1) {
    a.cell_col &= ~1;
    a.cells_w = 2;
  }
  if (ss_y && a.cells_h == 1) {
    a.cell_row &= ~1;
    a.cells_h = 2;
  }
  a.x = (a.cell_col * 4) >> ss_x;
  a.y = (a.cell_row * 4) >> ss_y;
  a.w = (a.cells_w * 4) >> ss_x;
  a.h = (a.cells_h * 4) >> ss_y;
  return a;
}

intra_edge_counts intra_available_counts(const intra_tile_geometry& tile, int ss_x, int ss_y,
                                         const intra_plane_area& area, int tx_x, int tx_y,
                                         transform_size tx_size, int square) {
  const plane_limits l = limits_of(tile, ss_x, ss_y);
  const int tw = tsize_width[tx_size], th = tsize_height[tx_size];
  const int s = std::min(tw, th), count = std::max(tw, th) / s;
  const bool wide = tw > th, tall = th > tw;
  square = std::clamp(square, 0, count - 1);
  const bool first = square == 0, last = square == count - 1;

  const int px = area.x + tx_x, py = area.y + tx_y;
  // The comparison is strict: on the tile's first row or column there is no neighbour to use, even
  // if the frame continues there.
  const bool have_above = py > l.tile_y0;
  const bool have_left = px > l.tile_x0;
  const bool rightmost = tx_x + tw >= area.w, top_row = tx_y == 0;
  const bool leftmost = tx_x == 0, bottom_row = tx_y + th >= area.h;
  // Above-right: inside the block's width it is the row above or the
  // transform block up and to the right, both done; past it only the top
  // row can see a neighbour, and only one reconstructed earlier.
  const bool above_right_done =
      have_above && (!rightmost || (top_row && top_right_decoded(area)));
  // Below-left: left of the block and above its bottom it is the left
  // neighbour, done; transform blocks further right would read the block's
  // own later rows, never done; below the block, the decoding order decides.
  const bool below_left_done =
      have_left && leftmost && (!bottom_row || below_left_decoded(area));

  const int x = px + (wide ? square * s : 0), y = py + (tall ? square * s : 0);
  intra_edge_counts n;
  // A later square of a tall transform always has the previous square above it, even at the top of
  // the tile.
  n.above = (tall && !first) || have_above ? span(l.w, x, s) : 0;
  // Squares before the last of a wide transform find their above-right samples over the same
  // transform, so only `have_above` matters. The last square depends on the neighbouring block and
  // stops at the tile's right edge, since samples beyond it belong to another tile.
  if (wide && !last)
    n.above_right = have_above ? span(l.w, x + s, s) : 0;
  else if (tall && !first)
    n.above_right = 0;  // right of the previous square: later in the block's order
  else
    n.above_right = above_right_done ? span(l.tile_x1, x + s, s) : 0;
  // The same rules with the axes exchanged: later squares of a wide transform have the previous
  // square on their left, and squares before the last of a tall one take below-left from the
  // column beside the transform.
  n.left = (wide && !first) || have_left ? span(l.h, y, s) : 0;
  if (tall && !last)
    n.below_left = have_left ? span(l.h, y + s, s) : 0;
  else if (wide && !first)
    n.below_left = 0;  // below the previous square: not yet reconstructed
  else
    n.below_left = below_left_done ? span(l.tile_y1, y + s, s) : 0;
  return n;
}

bool form_intra_prediction(const intra_tile_geometry& tile, const intra_plane_ref& plane,
                           const intra_tx_block& tx, uint8_t* dst, int dst_stride) {
  // Shape and size index tables further on, so they are checked before anything else.
  if (tx.shape >= SHAPE_COUNT || tx.tx_size >= TSIZE_COUNT || !plane.buf || !dst) return false;
  const bool palette = tx.palette && tx.palette->colors && tx.palette->map &&
                       tx.palette->size >= 2 && tx.palette->size <= 8;
  // An unusable palette, such as one with 1 or 9 colours, falls back to the mode, which therefore
  // needs checking only then.
  if (!palette && (tx.mode < 0 || tx.mode >= INTRA_MODES)) return false;
  const intra_plane_area area =
      intra_block_area(tx.cell_row, tx.cell_col, tx.shape, plane.ss_x, plane.ss_y);
  const int tw = tsize_width[tx.tx_size], th = tsize_height[tx.tx_size];
  if (tx.tx_x < 0 || tx.tx_y < 0 || tx.tx_x + tw > area.w || tx.tx_y + th > area.h) return false;

  if (palette) {
    const intra_palette_ref& p = *tx.palette;
    // The map is laid out for the whole block, so the transform's offset is applied to it; `dst`
    // already points at the transform.
    predict_palette(dst, dst_stride, p.map + tx.tx_y * p.map_stride + tx.tx_x, p.map_stride, tw,
                    th, p.colors, p.size, plane.hbd);
    return true;
  }
  if (plane.hbd)
    form_squares(tile, plane, tx, area, samples16(plane.buf), samples16(dst), dst_stride);
  else
    form_squares(tile, plane, tx, area, plane.buf, dst, dst_stride);
  return true;
}

// Here `ref` points at the block's own top-left position, with the edges in the row above and the
// column to the left. The transform is predicted in one piece, without splitting it into squares.
void build_intra_predictors(const uint8_t* ref, int ref_stride, uint8_t* dst, int dst_stride,
                            int mode, int angle, transform_size size,
                            const intra_edge_counts& counts, int bit_depth, bool hbd) {
  if (mode < 0 || mode >= INTRA_MODES || size >= TSIZE_COUNT || !ref || !dst) return;
  if (is_directional_mode(mode)) angle = std::clamp(angle, 1, 269);
  // The counts are clipped before the pointers are chosen, so that a null source goes exactly with
  // an edge that supplies no samples.
  const intra_edge_counts n = clip_intra_counts(counts, tsize_width[size], tsize_height[size]);
  const bool both = n.above > 0 && n.left > 0;
  if (hbd) {
    const uint16_t* r = samples16(ref);
    predict_from(n.above > 0 ? r - ref_stride : nullptr, n.left > 0 ? r - 1 : nullptr, ref_stride,
                 both ? r - ref_stride - 1 : nullptr, samples16(dst), dst_stride, mode, angle,
                 size, n, std::clamp(bit_depth, 8, 12));
  } else {
    predict_from(n.above > 0 ? ref - ref_stride : nullptr, n.left > 0 ? ref - 1 : nullptr,
                 ref_stride, both ? ref - ref_stride - 1 : nullptr, dst, dst_stride, mode, angle,
                 size, n, 8);
  }
}

void predict_palette(uint8_t* dst, int dst_stride, const uint8_t* map, int map_stride, int w, int h,
                     const uint16_t* colors, int size, bool hbd) {
  // With no colours the clamp to size - 1 would index before the start of the table, so dst is
  // left unchanged.
  if (size < 1) return;
  if (hbd)
    palette_copy(samples16(dst), dst_stride, map, map_stride, w, h, colors, size);
  else
    palette_copy(dst, dst_stride, map, map_stride, w, h, colors, size);
}

}  // namespace zeb
