#include "entropy/block_syntax.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/transform/transform_sets.h"
#include "entropy/range_coder.h"

namespace zeb {

// Palettes pay off mostly on screen content, more so where neighbours use
// them and in larger blocks.
const uint8_t palette_y_flag_prob[PALETTE_SIZE_CONTEXTS][3] = {
    {240, 180, 100}, {240, 175, 95}, {240, 175, 95}, {244, 180, 90}, {244, 175, 85},
    {244, 175, 85},  {248, 185, 85}, {248, 180, 80}, {248, 180, 80}, {250, 190, 80},
};
const uint8_t palette_uv_flag_prob[2] = {253, 160};

void restore_type_cdf(const frame_context& fc, uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1]) {
  const int64_t one = int64_t(1) << 24;
  const int64_t none = (one * fc.restore_type_tree[0]) >> 8;
  const int64_t rest = one - none;
  const int64_t wiener = (rest * fc.restore_type_tree[1]) >> 8;
  const int64_t sgr = rest - wiener;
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

struct edge_state {
  bool lower_inside, right_inside;
};

edge_state partition_edges(const block_ctx* xd, int cell_row, int cell_col, block_shape square) {
  const int half = shape_width_cells[square] >> 1;
  return {cell_row + half < xd->cm->cell_rows, cell_col + half < xd->cm->cell_cols};
}

}  // namespace

void partition_edge_cdf(const uint16_t* cdf, bool right_inside, uint16_t two[2]) {
  two[0] = right_inside ? uint16_t(cdf[1] - cdf[3]) : uint16_t(cdf[0] + cdf[2] - cdf[1] - cdf[3]);
  two[1] = 0;
}

template <class C>
bool partition(C& c, block_ctx* xd, int cell_row, int cell_col, block_shape square, split_kind* split) {
  const edge_state e = partition_edges(xd, cell_row, cell_col, square);
  const int ctx = split_context_of(xd->above_part, xd->left_part, cell_row, cell_col, square);
  uint16_t* cdf = xd->fc->partition[ctx];
  if (e.lower_inside && e.right_inside) {
    const int s = c.symbol(*split, cdf, SPLIT_KINDS);
    if (xd->counts) ++xd->counts->partition[ctx][s];
    *split = static_cast<split_kind>(s);
    return true;
  }
  if (!e.lower_inside && !e.right_inside) {
    if (!c.fits(*split == split_quad)) return false;
    *split = split_quad;
    return true;
  }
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

bool write_partition(symbol_writer* w, block_ctx* xd, int cell_row, int cell_col, block_shape square,
                     split_kind split) {
  symbol_write_coder c(w);
  return partition(c, xd, cell_row, cell_col, square, &split);
}

// ---------------------------------------------------------------- contexts

int skip_context(const block_ctx* xd) {
  return (xd->above_bi ? xd->above_bi->skip : 0) + (xd->left_bi ? xd->left_bi->skip : 0);
}

namespace {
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
  static const uint8_t mode_biggest[5] = {tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32, tsize_32x32};
  const int biggest = mode_biggest[std::clamp(tx_mode, 0, 4)];
  const transform_size rect = static_cast<transform_size>(max_rect_tsize[shape]);
  if (tsize_square_of_min[rect] > biggest) return static_cast<transform_size>(biggest);
  return rect;
}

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

int tx_size_context(const block_ctx* xd, block_shape shape) {
  const int m = max_square_tsize[shape];
  const auto size_of = [m](const block_info* bi) {
    return bi->skip ? m : int(tsize_square_of_min[bi->tx_size]);
  };
  int a = xd->above_bi ? size_of(xd->above_bi) : -1;
  int l = xd->left_bi ? size_of(xd->left_bi) : -1;
  if (a < 0) a = l >= 0 ? l : m;
  if (l < 0) l = a;
  return a + l > m;
}

bool intra_tx_size_coded(const frame_header& h, block_shape shape, bool lossless) {
  return !lossless && h.tx_mode == policy_select && shape != shape_4x4;
}

transform_size tx_size_of_symbol(block_shape shape, int s) {
  if (s > max_square_tsize[shape]) return static_cast<transform_size>(max_rect_tsize[shape]);
  return static_cast<transform_size>(s);
}

int tx_size_symbol(block_shape shape, transform_size size) {
  const int n = tx_size_category(shape) + 2;
  for (int s = 0; s < n; ++s)
    if (tx_size_of_symbol(shape, s) == size) return s;
  return -1;
}

bool tx_kind_coded(const frame_header& h, const block_info& bi, bool is_inter, transform_size size) {
  const int set = tx_set_of(size, is_inter, h.small_tx_set);
  return tx_set_size[set] > 1 && h.seg_qindex[bi.segment_id & 7] > 0 && !bi.skip &&
         !seg_feature_active(h.seg, bi.segment_id & 7, SEG_SKIP);
}

void mark_tx_size_context(block_ctx* xd, int tx_w, int tx_h) {
  const codec_common* cm = xd->cm;
  const int cols = std::min(xd->w_cells, cm->above_capacity - xd->cell_col);
  for (int c = 0; c < cols; ++c) xd->above_txfm[xd->cell_col + c] = uint8_t(tx_w);
  const int r0 = xd->cell_row & (SB_CELLS - 1);
  for (int r = 0; r < xd->h_cells && r0 + r < SB_CELLS; ++r) xd->left_txfm[r0 + r] = uint8_t(tx_h);
}

// ---------------------------------------------------------------- mode info

namespace {

void store_segment_id(block_ctx* xd, int id) {
  codec_common* cm = xd->cm;
  const int rows = std::min(xd->h_cells, cm->cell_rows - xd->cell_row);
  const int cols = std::min(xd->w_cells, cm->cell_cols - xd->cell_col);
  for (int r = 0; r < rows; ++r)
    std::memset(cm->seg_map + (ptrdiff_t)(xd->cell_row + r) * cm->grid_stride + xd->cell_col, id, (size_t)cols);
}

// Block-delta magnitude: symbols 0..2 are the magnitude, 3 escapes to 3
// uniform bits b and b + 1 uniform bits v: magnitude v + 2^(b+1) + 1.
template <class C>
int delta_magnitude(C& c, int mag, uint16_t* cdf, uint32_t* counts) {
  const int s = c.symbol(std::min(mag, DELTA_SYMBOLS - 1), cdf, DELTA_SYMBOLS);
  if (counts) ++counts[s];
  if (s < DELTA_SYMBOLS - 1) return s;
  const int m = mag - 1;  // 2^(b+1) + v with v below 2^(b+1)
  int b = 0;
  while ((2 << (b + 1)) <= m) ++b;
  b = int(c.bits(uint32_t(b), 3));
  const int v = int(c.bits(uint32_t(m - (1 << (b + 1))), b + 1));
  return v + (1 << (b + 1)) + 1;
}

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

}  // namespace

namespace {

// Flattened: the coder's calls are a handful of instructions each, and
// the block's mode information is on every block's path.
template <class C>
__attribute__((flatten)) bool intra_frame_mode_info(C& c, block_ctx* xd) {
  codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  block_info* bi = xd->bi;
  frame_context* fc = xd->fc;
  frame_counts* counts = xd->counts;
  const block_shape shape = xd->shape;
  c.keep(bi->shape, shape);
  c.keep(bi->ref[0], ref_intra);
  c.keep(bi->ref[1], ref_none);

  int seg_id = h.seg.enabled ? bi->segment_id & 7 : 0;
  if (h.seg.enabled) {
    seg_id = c.symbol(seg_id, fc->seg_id, MAX_SEGMENTS);
    if (counts) ++counts->seg_id[seg_id];
    store_segment_id(xd, seg_id);
  }
  c.keep(bi->segment_id, seg_id);

  int skip = 1;
  if (seg_feature_active(h.seg, seg_id, SEG_SKIP)) {
    if (!c.fits(bi->skip != 0)) return false;
  } else {
    const int ctx = skip_context(xd);
    skip = c.bool8(bi->skip != 0, fc->skip[ctx]);
    if (counts) ++counts->skip[ctx][skip];
  }
  c.keep(bi->skip, skip);

  if (block_deltas_coded(h, xd->cell_row, xd->cell_col, shape, skip)) {
    int dq = 0;
    if (!c.fits(C::reading || delta_for(xd->current_qindex, bi->qindex, h.delta.q_res_log2, 1, 255, &dq)))
      return false;
    dq = signed_delta(c, dq, fc->delta_q, counts ? counts->delta_q : nullptr);
    xd->current_qindex = std::clamp(xd->current_qindex + dq * (1 << h.delta.q_res_log2), 1, 255);
    if (h.delta.lf_present) {
      int dl = 0;
      if (!c.fits(C::reading || delta_for(xd->current_lf_delta, bi->lf_delta, h.delta.lf_res_log2, 0, 63, &dl)))
        return false;
      dl = signed_delta(c, dl, fc->delta_lf, counts ? counts->delta_lf : nullptr);
      xd->current_lf_delta = std::clamp(xd->current_lf_delta + dl * (1 << h.delta.lf_res_log2), 0, 63);
    }
  }
  if (!c.fits(bi->qindex == xd->current_qindex && bi->lf_delta == xd->current_lf_delta)) return false;
  c.keep(bi->qindex, xd->current_qindex);
  c.keep(bi->lf_delta, xd->current_lf_delta);

  const bool lossless = h.seg_lossless[seg_id];
  xd->lossless = lossless;
  transform_size tx;
  if (lossless) {
    tx = tsize_4x4;
  } else if (!intra_tx_size_coded(h, shape, lossless)) {
    tx = uniform_tx_size(shape, h.tx_mode);
  } else {
    const int cat = tx_size_category(shape);
    const int ctx = tx_size_context(xd, shape);
    const int want = C::reading ? 0 : tx_size_symbol(shape, static_cast<transform_size>(bi->tx_size));
    if (!c.fits(want >= 0)) return false;
    const int s = c.symbol(want, fc->tx_size[2 * cat + ctx], cat + 2);
    if (counts) ++counts->tx_size[2 * cat + ctx][s];
    tx = tx_size_of_symbol(shape, s);
  }
  if (!c.fits(tx == bi->tx_size)) return false;
  c.keep(bi->tx_size, tx);
  c.keep(bi->min_tx_square, tsize_square_of_min[tx]);

  int y_mode = bi->mode, uv_mode = xd->has_chroma ? bi->uv_mode : int(intra_dc);
  if (!c.fits(is_intra_mode(y_mode) && is_intra_mode(uv_mode))) return false;
  const int above = above_intra_mode(xd), left = left_intra_mode(xd);
  y_mode = c.symbol(y_mode, fc->kf_y_mode[above][left], INTRA_MODES);
  if (counts) ++counts->kf_y_mode[above][left][y_mode];
  if (xd->has_chroma) {
    uv_mode = c.symbol(uv_mode, fc->uv_mode[y_mode], INTRA_MODES);
    if (counts) ++counts->uv_mode[y_mode][uv_mode];
  }
  c.keep(bi->mode, y_mode);
  c.keep(bi->uv_mode, uv_mode);

  int angles[2] = {0, 0};
  if (angle_deltas_coded(shape)) {
    const int modes[2] = {y_mode, uv_mode};
    for (int k = 0; k < 2; ++k) {
      if (!is_directional_mode(modes[k])) continue;
      const int d = bi->angle_delta[k];
      if (!c.fits(d >= -ANGLE_DELTA_RANGE && d <= ANGLE_DELTA_RANGE)) return false;
      angles[k] = near_uniform(c, 2 * ANGLE_DELTA_RANGE + 1, d + ANGLE_DELTA_RANGE) - ANGLE_DELTA_RANGE;
      if (counts) ++counts->angle_delta[k][angles[k] + ANGLE_DELTA_RANGE];
    }
  }
  c.keep(bi->angle_delta[0], angles[0]);
  c.keep(bi->angle_delta[1], angles[1]);

  int sizes[2] = {0, 0};
  if (palette_allowed_for(h, shape)) {
    const int bs = shape - shape_8x8;
    const uint32_t max_color = (1u << xd->bit_depth) - 1;
    if (y_mode == intra_dc) {
      const int ctx = palette_y_context(xd);
      int n = bi->palette_size[0];
      if (!c.fits(n != 1 && n <= PALETTE_MAX_COLORS)) return false;
      const int on = c.bool8(n > 0, palette_y_flag_prob[bs][ctx]);
      if (counts) ++counts->palette_y_flag[bs][ctx][on];
      if (on) {
        n = c.symbol(n - 2, fc->palette_y_size[bs], PALETTE_SIZES) + 2;
        if (counts) ++counts->palette_y_size[bs][n - 2];
        for (int i = 0; i < n; ++i) {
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
      const int ctx = sizes[0] > 0;
      int n = bi->palette_size[1];
      if (!c.fits(n != 1 && n <= PALETTE_MAX_COLORS)) return false;
      const int on = c.bool8(n > 0, palette_uv_flag_prob[ctx]);
      if (counts) ++counts->palette_uv_flag[ctx][on];
      if (on) {
        n = c.symbol(n - 2, fc->palette_uv_size[bs], PALETTE_SIZES) + 2;
        if (counts) ++counts->palette_uv_size[bs][n - 2];
        for (int i = 0; i < n; ++i) {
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

  int kind = vdct_hdct;
  if (tx_kind_coded(h, *bi, false, tx)) {
    const int set = tx_set_of(tx, false, h.small_tx_set);
    const int want = C::reading ? 0 : tx_set_symbol(set, static_cast<transform_kind>(bi->tx_kind));
    if (!c.fits(want >= 0)) return false;
    const int slot = intra_tx_set_slot(set);
    const int z = tsize_square_of_min[tx];
    const int s = c.symbol(want, fc->intra_tx_type[slot][z][y_mode], tx_set_size[set]);
    if (counts) ++counts->intra_tx_type[slot][z][y_mode][s];
    kind = tx_set_members[set][s];
  } else if (!c.fits(bi->tx_kind == vdct_hdct)) {
    return false;
  }
  c.keep(bi->tx_kind, kind);
  mark_tx_size_context(xd, tsize_width[tx], tsize_height[tx]);
  return true;
}

}  // namespace

template <class C>
bool block_modes(C& c, block_ctx* xd) {
  if (!frame_is_intra(xd->cm->hdr)) return false;
  return intra_frame_mode_info(c, xd);
}

// ---------------------------------------------------------------- palette maps

void palette_plane_size(const block_ctx* xd, int plane_type, int* visible_w, int* visible_h, int* block_w,
                        int* block_h) {
  const codec_common* cm = xd->cm;
  const int ss_x = plane_type ? cm->hdr.ss_x : 0, ss_y = plane_type ? cm->hdr.ss_y : 0;
  const int bw = shape_width[xd->shape], bh = shape_height[xd->shape];
  const int vw = std::min(bw, (cm->cell_cols - xd->cell_col) * 4);
  const int vh = std::min(bh, (cm->cell_rows - xd->cell_row) * 4);
  *block_w = bw >> ss_x;
  *block_h = bh >> ss_y;
  *visible_w = vw >> ss_x;
  *visible_h = vh >> ss_y;
}

int palette_color_context(const uint8_t* map, int stride, int i, int j, int n, uint8_t order[PALETTE_MAX_COLORS]) {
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
  const int hash = score[order[0]] + 2 * (n > 1 ? score[order[1]] : 0) + 2 * (n > 2 ? score[order[2]] : 0);
  static const int8_t context_of_hash[9] = {-1, -1, 0, -1, -1, 4, 3, 2, 1};
  const int ctx = hash < 9 ? context_of_hash[hash] : -1;
  return ctx < 0 ? 0 : ctx;
}

template <class C, class Map>
bool color_map(C& c, block_ctx* xd, int plane_type, Map map, int stride) {
  const int n = xd->bi->palette_size[plane_type];
  if (!c.fits(n >= 2)) return false;
  int vw, vh, bw, bh;
  palette_plane_size(xd, plane_type, &vw, &vh, &bw, &bh);
  frame_context* fc = xd->fc;
  frame_counts* counts = xd->counts;
  if (!color_indices(c, plane_type ? fc->palette_uv_color[n - 2] : fc->palette_y_color[n - 2],
                     counts ? (plane_type ? counts->palette_uv_color[n - 2] : counts->palette_y_color[n - 2]) : nullptr,
                     n, vw, vh, map, stride))
    return false;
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
  if (cm->hdr.all_lossless || !xd->sb_has_residual) {
    idx = -1;
    return;
  }
  const int bits = cm->hdr.cdef.index_bits;
  idx = int8_t(c.bits(uint32_t(std::clamp<int>(idx, 0, (1 << bits) - 1)), bits));
}

// ---------------------------------------------------------------- restoration

const int wiener_tap_n[3] = {16, 32, 64};
const int wiener_tap_k[3] = {1, 2, 3};
const int wiener_tap_offset[3] = {5, 23, 17};
const int sgr_offset[2] = {96, 32};

namespace {
// Frame-level Wiener or self-guided: one flag with P(filtered) = 3/4.
constexpr uint32_t LR_FLAG_F = 24576;

template <class Unit>
void for_each_unit_in_sb(block_ctx* xd, int sb_row, int sb_col, Unit&& fn) {
  codec_common* cm = xd->cm;
  for (int p = 0; p < 3; ++p) {
    if (!cm->hdr.lr.type[p] || !cm->lr_units[p]) continue;
    const int ss_x = p ? cm->hdr.ss_x : 0, ss_y = p ? cm->hdr.ss_y : 0;
    const lr_grid g = lr_unit_grid(cm, p);
    const int x0 = (sb_col * SB_SIZE) >> ss_x, x1 = ((sb_col + 1) * SB_SIZE) >> ss_x;
    const int y0 = (sb_row * SB_SIZE) >> ss_y, y1 = ((sb_row + 1) * SB_SIZE) >> ss_y;
    const int ux0 = (x0 + g.unit_size - 1) / g.unit_size, uy0 = (y0 + g.unit_size - 1) / g.unit_size;
    for (int uy = uy0; uy < g.rows && uy * g.unit_size < y1; ++uy)
      for (int ux = ux0; ux < g.cols && ux * g.unit_size < x1; ++ux) {
        const int index = uy * g.cols + ux;
        if (index < cm->lr_unit_capacity[p]) fn(p, &cm->lr_units[p][index]);
      }
  }
}

}  // namespace

template <class C>
void restoration_unit(C& c, block_ctx* xd, int plane, lr_unit* u) {
  const int frame_type = xd->cm->hdr.lr.type[plane];
  int type = u->type;
  if (frame_type == RESTORE_SWITCHABLE) {
    if (type > RESTORE_SGRPROJ) type = RESTORE_NONE;
    uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1];
    restore_type_cdf(*xd->fc, cdf);
    type = c.cdf(type, cdf, RESTORE_SWITCHABLE_TYPES);
    if (xd->counts) ++xd->counts->restore_type[type];
  } else {
    type = c.bool15(type != RESTORE_NONE, LR_FLAG_F) ? frame_type : int(RESTORE_NONE);
  }
  c.keep(*u, lr_unit{});
  u->type = uint8_t(type);
  if (type == RESTORE_WIENER) {
    for (int d = 0; d < 2; ++d)
      for (int k = 0; k < 3; ++k) {
        int& ref = xd->wiener_ref[plane][d][k];
        if (k == 0 && plane) {
          u->wiener[d][k] = 0;
          continue;
        }
        const int off = wiener_tap_offset[k];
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
  template bool block_modes(C&, block_ctx*);                                                 \
  template void cdef_index(C&, block_ctx*, int, int);                                       \
  template void restoration_units(C&, block_ctx*, int, int);                                \
  template void restoration_unit(C&, block_ctx*, int, lr_unit*);
ZEB_BLOCK_SYNTAX(symbol_read_coder)
ZEB_BLOCK_SYNTAX(symbol_write_coder)
#undef ZEB_BLOCK_SYNTAX
template bool color_map(symbol_read_coder&, block_ctx*, int, uint8_t*, int);
template bool color_map(symbol_write_coder&, block_ctx*, int, const uint8_t*, int);

}  // namespace zeb
