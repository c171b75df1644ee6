#include "common/filter/deblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/transform/transform_sets.h"
#include "platform/mem.h"

namespace zeb {

// ---------------------------------------------------------------- tables

void deblock_thresholds_update(deblock_info* info, int sharpness) {
  if (info->sharpness_built == sharpness) return;
  if (info->sharpness_built < 0)
    for (int lvl = 0; lvl < DEBLOCK_LEVELS; ++lvl) std::memset(info->thr[lvl].hev_threshold, lvl >> 4, 16);
  const int shift = (sharpness > 0) + (sharpness > 4);
  for (int lvl = 0; lvl < DEBLOCK_LEVELS; ++lvl) {
    int inner = lvl >> shift;
    if (sharpness > 0 && inner > 9 - sharpness) inner = 9 - sharpness;
    if (inner < 1) inner = 1;
    std::memset(info->thr[lvl].inner_limit, inner, 16);
    std::memset(info->thr[lvl].outer_limit, 2 * (lvl + 2) + inner, 16);
  }
  info->sharpness_built = sharpness;
}

void deblock_levels_init(deblock_info* info, const frame_header& h, int level) {
  const int scale = 1 << (level >> 5);
  const loop_filter_params& lf = h.lf;
  for (int seg = 0; seg < MAX_SEGMENTS; ++seg) {
    int base = level;
    if (seg_feature_active(h.seg, seg, SEG_ALT_LF)) {
      const int v = h.seg.feature_data[seg][SEG_ALT_LF];
      base = std::clamp(h.seg.abs_delta ? v : level + v, 0, DEBLOCK_MAX_LEVEL);
    }
    for (int dir = 0; dir < 2; ++dir) {
      auto& t = info->level[seg][dir];
      if (!lf.deltas_enabled) {
        std::memset(t, base, sizeof t);
        continue;
      }
      const int intra = std::clamp(base + lf.ref_deltas[ref_intra] * scale, 0, DEBLOCK_MAX_LEVEL);
      t[ref_intra][0] = t[ref_intra][1] = uint8_t(intra);
      for (int r = ref_last; r < REF_FRAMES; ++r)
        for (int m = 0; m < 2; ++m)
          t[r][m] = uint8_t(std::clamp(base + (lf.ref_deltas[r] + lf.mode_deltas[m]) * scale, 0, DEBLOCK_MAX_LEVEL));
    }
  }
}

int deblock_block_level(const deblock_info& info, const block_info& bi, int dir) {
  const int ref = std::max<int>(bi.ref[0], ref_intra);
  const int mode = ref == ref_intra ? 0 : deblock_mode_class(bi.mode);
  return info.level[bi.segment_id & (MAX_SEGMENTS - 1)][dir][ref][mode];
}

// ---------------------------------------------------------------- decisions

transform_size deblock_luma_tx_at(const codec_common& cm, const block_info& bi, int cell_row, int cell_col) {
  const frame_header& h = cm.hdr;
  const auto shape = static_cast<block_shape>(bi.shape);
  const bool tree = bi.ref[0] > ref_intra && !bi.skip && h.tx_mode == policy_select &&
                    !h.seg_lossless[bi.segment_id & (MAX_SEGMENTS - 1)] && shape >= shape_4x8 && shape < SHAPE_COUNT;
  if (!tree) return static_cast<transform_size>(bi.tx_size);
  // Blocks sit at multiples of their own size.
  const int r = cell_row & (shape_height_cells[shape] - 1), c = cell_col & (shape_width_cells[shape] - 1);
  return static_cast<transform_size>(bi.inter_tx_sizes[r][c]);
}

namespace {

// Transform size of plane p of a block at one of its cells.
transform_size plane_tx_at(const codec_common& cm, const block_info& bi, int plane, int cell_row, int cell_col) {
  if (plane == 0) return deblock_luma_tx_at(cm, bi, cell_row, cell_col);
  const frame_header& h = cm.hdr;
  return uv_transform_size(static_cast<block_shape>(bi.shape), static_cast<transform_size>(bi.tx_size), h.ss_x,
                           h.ss_y, h.seg_lossless[bi.segment_id & (MAX_SEGMENTS - 1)]);
}

// The block whose plane-p samples cover the 4x4 unit: with subsampling the
// odd cell of a pair, which carries the chroma of one-cell blocks.
struct unit_block {
  const block_info* bi;
  int cell_row, cell_col;
};
unit_block block_of_unit(const codec_common& cm, int plane, int unit_row, int unit_col) {
  const int sx = plane ? cm.hdr.ss_x : 0, sy = plane ? cm.hdr.ss_y : 0;
  const int r = (unit_row << sy) | sy, c = (unit_col << sx) | sx;
  return {*grid_at(&cm, r, c), r, c};
}

bool skipped_inter(const block_info& bi) { return bi.skip && bi.ref[0] > ref_intra; }

}  // namespace

deblock_edge deblock_edge_at(const codec_common& cm, const deblock_info& info, int plane, int dir, int unit_row,
                             int unit_col) {
  const frame_header& h = cm.hdr;
  const int sx = plane ? h.ss_x : 0, sy = plane ? h.ss_y : 0;
  const bool vert = dir == EDGE_VERTICAL;
  const deblock_edge none{0, 0};
  if (unit_row < 0 || unit_col < 0 || unit_row >= (cm.cell_rows >> sy) || unit_col >= (cm.cell_cols >> sx))
    return none;
  const int coord = (vert ? unit_col : unit_row) * 4;  // plane samples across the edge
  if (coord == 0) return none;
  if (!h.tiles.lf_across_tiles) {
    const int cells = (vert ? unit_col << sx : unit_row << sy);
    const int tile_cells = (vert ? h.tiles.width_sb : h.tiles.height_sb) * SB_CELLS;
    if (tile_cells > 0 && cells % tile_cells == 0) return none;
  }
  const unit_block cur = block_of_unit(cm, plane, unit_row, unit_col);
  const unit_block nb = vert ? block_of_unit(cm, plane, unit_row, unit_col - 1)
                             : block_of_unit(cm, plane, unit_row - 1, unit_col);
  if (!cur.bi || !nb.bi) return none;

  const transform_size cur_tx = plane_tx_at(cm, *cur.bi, plane, cur.cell_row, cur.cell_col);
  const int cur_dim = vert ? tsize_width[cur_tx] : tsize_height[cur_tx];
  if (coord & (cur_dim - 1)) return none;

  const auto shape = static_cast<block_shape>(cur.bi->shape);
  const int pred_dim = vert ? plane_block_width(shape, sx) : plane_block_height(shape, sy);
  const bool pred_edge = (coord & (pred_dim - 1)) == 0;

  const int cur_level = deblock_block_level(info, *cur.bi, dir);
  const int nb_level = deblock_block_level(info, *nb.bi, dir);
  if (!cur_level && !nb_level) return none;
  if (skipped_inter(*cur.bi) && skipped_inter(*nb.bi) && !pred_edge) return none;

  const transform_size nb_tx = plane_tx_at(cm, *nb.bi, plane, nb.cell_row, nb.cell_col);
  const int nb_dim = vert ? tsize_width[nb_tx] : tsize_height[nb_tx];
  const int dim = std::min(cur_dim, nb_dim);
  int length = dim <= 4 ? 4 : dim == 8 ? 8 : 16;
  if (plane) length = std::min(length, 8);
  return {length, cur_level ? cur_level : nb_level};
}

void deblock_partial_rows(int cell_rows, int* first, int* end) {
  if (cell_rows <= 8) {
    *first = 0;
    *end = cell_rows;
    return;
  }
  *first = (cell_rows >> 1) & ~7;
  *end = std::min(cell_rows, *first + std::max(cell_rows / 8, 8));
}

// ---------------------------------------------------------------- kernels

namespace {

// One line across the edge: s[0] is q0, s[-step] is p0.
template <class T>
struct edge_line {
  T* s;
  ptrdiff_t step;
  int p(int k) const { return s[-(k + 1) * step]; }
  int q(int k) const { return s[k * step]; }
  void set_p(int k, int v) const { s[-(k + 1) * step] = T(v); }
  void set_q(int k, int v) const { s[k * step] = T(v); }
};

struct limits {
  int outer, inner, hev, flat;
  int shift;  // bit depth - 8
};

template <class T>
bool mask_on(const edge_line<T>& l, const limits& t, int length) {
  const int p0 = l.p(0), p1 = l.p(1), q0 = l.q(0), q1 = l.q(1);
  if (std::abs(p1 - p0) > t.inner || std::abs(q1 - q0) > t.inner) return false;
  if (2 * std::abs(p0 - q0) + (std::abs(p1 - q1) >> 1) > t.outer) return false;
  if (length == 4) return true;
  const int p2 = l.p(2), p3 = l.p(3), q2 = l.q(2), q3 = l.q(3);
  return std::abs(p3 - p2) <= t.inner && std::abs(p2 - p1) <= t.inner && std::abs(q2 - q1) <= t.inner &&
         std::abs(q3 - q2) <= t.inner;
}

template <class T>
bool flat_on(const edge_line<T>& l, int first, int last, int thresh) {
  const int p0 = l.p(0), q0 = l.q(0);
  for (int k = first; k <= last; ++k)
    if (std::abs(l.p(k) - p0) > thresh || std::abs(l.q(k) - q0) > thresh) return false;
  return true;
}

template <class T>
void narrow_filter(const edge_line<T>& l, const limits& t) {
  const int off = 128 << t.shift, lo = -off, hi = off - 1;
  auto sat = [&](int v) { return std::clamp(v, lo, hi); };
  int ps1 = l.p(1) - off, ps0 = l.p(0) - off, qs0 = l.q(0) - off, qs1 = l.q(1) - off;
  const bool hev = std::abs(ps1 - ps0) > t.hev || std::abs(qs1 - qs0) > t.hev;
  int f = hev ? sat(ps1 - qs1) : 0;
  f = sat(f + 3 * (qs0 - ps0));
  const int f1 = sat(f + 4) >> 3, f2 = sat(f + 3) >> 3;
  qs0 = sat(qs0 - f1);
  ps0 = sat(ps0 + f2);
  l.set_q(0, qs0 + off);
  l.set_p(0, ps0 + off);
  if (!hev) {
    const int g = (f1 + 1) >> 1;
    l.set_q(1, sat(qs1 - g) + off);
    l.set_p(1, sat(ps1 + g) + off);
  }
}

template <class T>
void flat_filter(const edge_line<T>& l) {
  const int p3 = l.p(3), p2 = l.p(2), p1 = l.p(1), p0 = l.p(0);
  const int q0 = l.q(0), q1 = l.q(1), q2 = l.q(2), q3 = l.q(3);
  l.set_p(2, (3 * p3 + 2 * p2 + p1 + p0 + q0 + 4) >> 3);
  l.set_p(1, (2 * p3 + p2 + 2 * p1 + p0 + q0 + q1 + 4) >> 3);
  l.set_p(0, (p3 + p2 + p1 + 2 * p0 + q0 + q1 + q2 + 4) >> 3);
  l.set_q(0, (p2 + p1 + p0 + 2 * q0 + q1 + q2 + q3 + 4) >> 3);
  l.set_q(1, (p1 + p0 + q0 + 2 * q1 + q2 + 2 * q3 + 4) >> 3);
  l.set_q(2, (p0 + q0 + q1 + 2 * q2 + 3 * q3 + 4) >> 3);
}

// 15-sample window with the centre counted twice; samples beyond p7 and q7
// repeat them. v[0..15] = p7..p0, q0..q7.
template <class T>
void wide_filter(const edge_line<T>& l) {
  int v[16];
  for (int k = 0; k < 8; ++k) v[7 - k] = l.p(k), v[8 + k] = l.q(k);
  int out[16];
  for (int i = 1; i < 15; ++i) {
    int sum = v[i];
    for (int d = -7; d <= 7; ++d) sum += v[std::clamp(i + d, 0, 15)];
    out[i] = (sum + 8) >> 4;
  }
  for (int i = 1; i < 15; ++i) {
    if (i < 8) l.set_p(7 - i, out[i]);
    else l.set_q(i - 8, out[i]);
  }
}

template <class T>
void filter_line(const edge_line<T>& l, const limits& t, int length) {
  if (!mask_on(l, t, length)) return;
  if (length >= 8 && flat_on(l, 1, 3, t.flat)) {
    if (length == 16 && flat_on(l, 4, 7, t.flat)) wide_filter(l);
    else flat_filter(l);
    return;
  }
  narrow_filter(l, t);
}

limits limits_of(const uint8_t* outer, const uint8_t* inner, const uint8_t* hev, int bd) {
  const int shift = bd - 8;
  return {outer[0] << shift, inner[0] << shift, hev[0] << shift, 1 << shift, shift};
}

template <class T, int Length, bool Vertical>
void edge4(T* s, int pitch, const limits& t) {
  for (int i = 0; i < 4; ++i) {
    const edge_line<T> l = Vertical ? edge_line<T>{s + (ptrdiff_t)i * pitch, 1} : edge_line<T>{s + i, pitch};
    filter_line(l, t, Length);
  }
}

template <int Length, bool Vertical>
void edge_c(uint8_t* s, int pitch, const uint8_t* outer, const uint8_t* inner, const uint8_t* hev) {
  edge4<uint8_t, Length, Vertical>(s, pitch, limits_of(outer, inner, hev, 8));
}

template <int Length, bool Vertical>
void edge_hbd_c(uint16_t* s, int pitch, const uint8_t* outer, const uint8_t* inner, const uint8_t* hev, int bd) {
  edge4<uint16_t, Length, Vertical>(s, pitch, limits_of(outer, inner, hev, bd));
}

constexpr deblock_dsp portable_table = {
    {edge_c<4, true>, edge_c<8, true>, edge_c<16, true>},
    {edge_c<4, false>, edge_c<8, false>, edge_c<16, false>},
    {edge_hbd_c<4, true>, edge_hbd_c<8, true>, edge_hbd_c<16, true>},
    {edge_hbd_c<4, false>, edge_hbd_c<8, false>, edge_hbd_c<16, false>},
};

int length_slot(int length) { return length == 4 ? DEBLOCK_LEN4 : length == 8 ? DEBLOCK_LEN8 : DEBLOCK_LEN16; }

}  // namespace

deblock_dsp deblock_kernels = portable_table;

const deblock_dsp& deblock_dsp_portable() { return portable_table; }

void deblock_dsp_init(unsigned /*cpu_flags*/, deblock_dsp* table) { *table = portable_table; }

// ---------------------------------------------------------------- frame

void deblock_frame(frame_buffer* frame, const codec_common& cm, int level, bool luma_only, bool partial) {
  if (level <= 0) return;
  const frame_header& h = cm.hdr;
  deblock_info info;
  deblock_thresholds_update(&info, h.lf.sharpness);
  deblock_levels_init(&info, h, std::min(level, DEBLOCK_MAX_LEVEL));

  int row_first = 0, row_end = cm.cell_rows;
  if (partial) deblock_partial_rows(cm.cell_rows, &row_first, &row_end);

  const bool hbd = fb_is_hbd(*frame);
  const int bd = h.bit_depth;
  const deblock_dsp& k = deblock_kernels;
  const int planes = luma_only ? 1 : 3;
  // Vertical edges of the whole frame (or band) first, then horizontal ones.
  // Edges of one direction never touch each other's samples: a length-L
  // edge needs transforms of at least L on both sides.
  for (int dir = EDGE_VERTICAL; dir <= EDGE_HORIZONTAL; ++dir) {
    for (int p = 0; p < planes; ++p) {
      const int sx = p ? h.ss_x : 0, sy = p ? h.ss_y : 0;
      const int ur_first = row_first >> sy, ur_end = row_end >> sy;
      const int units_w = cm.cell_cols >> sx;
      const int stride = fb_stride(*frame, p);
      uint8_t* base8 = fb_plane(*frame, p);
      uint16_t* base16 = hbd ? samples16(base8) : nullptr;
      for (int ur = ur_first; ur < ur_end; ++ur) {
        for (int uc = 0; uc < units_w; ++uc) {
          const deblock_edge e = deblock_edge_at(cm, info, p, dir, ur, uc);
          if (!e.length) continue;
          const deblock_thresholds& t = info.thr[e.level];
          const ptrdiff_t off = (ptrdiff_t)ur * 4 * stride + uc * 4;
          const int slot = length_slot(e.length);
          if (hbd) {
            const deblock_edge_hbd_fn f = dir == EDGE_VERTICAL ? k.vertical_hbd[slot] : k.horizontal_hbd[slot];
            f(base16 + off, stride, t.outer_limit, t.inner_limit, t.hev_threshold, bd);
          } else {
            const deblock_edge_fn f = dir == EDGE_VERTICAL ? k.vertical[slot] : k.horizontal[slot];
            f(base8 + off, stride, t.outer_limit, t.inner_limit, t.hev_threshold);
          }
        }
      }
    }
  }
}

}  // namespace zeb
