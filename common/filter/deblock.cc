#include "common/filter/deblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/filter/deblock_simd.h"
#include "common/transform/transform_sets.h"
#include "platform/cpu.h"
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

namespace {

// Inter blocks coded with the transform split tree keep one luma transform
// size per cell.
bool luma_tx_tree(const frame_header& h, const block_info& bi) {
  const auto shape = static_cast<block_shape>(bi.shape);
  return bi.ref[0] > ref_intra && !bi.skip && h.tx_mode == policy_select &&
         !h.seg_lossless[bi.segment_id & (MAX_SEGMENTS - 1)] && shape >= shape_4x8 && shape < SHAPE_COUNT;
}

}  // namespace

transform_size deblock_luma_tx_at(const codec_common& cm, const block_info& bi, int cell_row, int cell_col) {
  if (!luma_tx_tree(cm.hdr, bi)) return static_cast<transform_size>(bi.tx_size);
  const auto shape = static_cast<block_shape>(bi.shape);
  // Blocks sit at multiples of their own size.
  const int r = cell_row & (shape_height_cells[shape] - 1), c = cell_col & (shape_width_cells[shape] - 1);
  return static_cast<transform_size>(bi.inter_tx_sizes[r][c]);
}

namespace {

// What the lookups in one plane share. `uv_memo`, when given, remembers
// chroma transform sizes by [lossless][shape][luma size] (255 until first
// needed): they depend on nothing else in a frame.
struct plane_ctx {
  const codec_common& cm;
  const deblock_info& info;
  int plane, sx, sy;
  uint8_t (*uv_memo)[SHAPE_COUNT][TSIZE_COUNT];
};

transform_size chroma_tx(const plane_ctx& x, const block_info& bi) {
  const frame_header& h = x.cm.hdr;
  const bool lossless = h.seg_lossless[bi.segment_id & (MAX_SEGMENTS - 1)];
  const auto shape = static_cast<block_shape>(bi.shape);
  const auto luma = static_cast<transform_size>(bi.tx_size);
  if (!x.uv_memo || bi.shape >= SHAPE_COUNT || bi.tx_size >= TSIZE_COUNT)
    return uv_transform_size(shape, luma, h.ss_x, h.ss_y, lossless);
  uint8_t& m = x.uv_memo[lossless][shape][luma];
  if (m == 255) m = uv_transform_size(shape, luma, h.ss_x, h.ss_y, lossless);
  return static_cast<transform_size>(m);
}

bool skipped_inter(const block_info& bi) { return bi.skip && bi.ref[0] > ref_intra; }

// What the decisions need of the block covering one 4x4 unit of a plane,
// by direction (EDGE_VERTICAL: across a vertical edge, i.e. widths).
struct unit_props {
  const block_info* bi = nullptr;
  uint8_t tx_dim[2];    // transform dimensions
  uint8_t pred_dim[2];  // block dimensions in the plane
  uint8_t level[2];
  uint8_t skipped_inter;
  uint8_t tx_per_cell;  // a luma split tree: the transform changes by cell
};

// The cell whose block carries plane p's samples of a unit: with
// subsampling the odd cell of a pair, which holds the chroma of one-cell
// blocks.
inline int unit_cell(int unit, int ss) { return (unit << ss) | ss; }

void set_tx(unit_props* out, transform_size tx) {
  out->tx_dim[EDGE_VERTICAL] = tsize_width[tx];
  out->tx_dim[EDGE_HORIZONTAL] = tsize_height[tx];
}

void fill_props(const plane_ctx& x, const block_info* bi, int r, int c, unit_props* out) {
  out->bi = bi;
  if (!bi) return;
  const auto shape = static_cast<block_shape>(bi->shape);
  out->tx_per_cell = x.plane == 0 && luma_tx_tree(x.cm.hdr, *bi);
  set_tx(out, x.plane ? chroma_tx(x, *bi) : deblock_luma_tx_at(x.cm, *bi, r, c));
  out->pred_dim[EDGE_VERTICAL] = uint8_t(plane_block_width(shape, x.sx));
  out->pred_dim[EDGE_HORIZONTAL] = uint8_t(plane_block_height(shape, x.sy));
  out->level[EDGE_VERTICAL] = uint8_t(deblock_block_level(x.info, *bi, EDGE_VERTICAL));
  out->level[EDGE_HORIZONTAL] = uint8_t(deblock_block_level(x.info, *bi, EDGE_HORIZONTAL));
  out->skipped_inter = skipped_inter(*bi);
}

// Props of units [col0, col1) of a unit row into out[]. Units of one block
// share their props but for the transform of split-tree blocks, so most
// units need no lookup beyond the grid.
void props_row(const plane_ctx& x, int unit_row, int col0, int col1, unit_props* out) {
  const int r = unit_cell(unit_row, x.sy);
  const block_info* const* row = grid_at(&x.cm, r, 0);
  for (int u = col0; u < col1; ++u) {
    const int c = unit_cell(u, x.sx);
    const block_info* bi = row[c];
    unit_props* p = out + (u - col0);
    if (u > col0 && bi && bi == p[-1].bi) {
      *p = p[-1];
      if (p->tx_per_cell) set_tx(p, deblock_luma_tx_at(x.cm, *bi, r, c));
    } else {
      fill_props(x, bi, r, c, p);
    }
  }
}

// The edge on the left (vertical) or top (horizontal) side of the unit
// `cur`, `nb` being the unit across it; `unit` is the unit's position
// across the edge.
inline deblock_edge decide(const plane_ctx& x, int dir, int unit, const unit_props& cur, const unit_props& nb) {
  const frame_header& h = x.cm.hdr;
  const deblock_edge none{0, 0};
  if (unit == 0) return none;  // the frame edge
  if (!h.tiles.lf_across_tiles) {
    const bool vert = dir == EDGE_VERTICAL;
    const int tile_cells = (vert ? h.tiles.width_sb : h.tiles.height_sb) * SB_CELLS;
    if (tile_cells > 0 && (unit << (vert ? x.sx : x.sy)) % tile_cells == 0) return none;
  }
  if (!cur.bi || !nb.bi) return none;
  const int coord = unit * 4;  // plane samples
  if (coord & (cur.tx_dim[dir] - 1)) return none;
  const bool pred_edge = (coord & (cur.pred_dim[dir] - 1)) == 0;
  const int cur_level = cur.level[dir], nb_level = nb.level[dir];
  if (!cur_level && !nb_level) return none;
  if (cur.skipped_inter && nb.skipped_inter && !pred_edge) return none;
  const int dim = std::min(cur.tx_dim[dir], nb.tx_dim[dir]);
  int length = dim <= 4 ? 4 : dim == 8 ? 8 : 16;
  if (x.plane) length = std::min(length, 8);
  return {length, cur_level ? cur_level : nb_level};
}

}  // namespace

deblock_edge deblock_edge_at(const codec_common& cm, const deblock_info& info, int plane, int dir, int unit_row,
                             int unit_col) {
  const frame_header& h = cm.hdr;
  const int sx = plane ? h.ss_x : 0, sy = plane ? h.ss_y : 0;
  const bool vert = dir == EDGE_VERTICAL;
  if (unit_row < 0 || unit_col < 0 || unit_row >= (cm.cell_rows >> sy) || unit_col >= (cm.cell_cols >> sx))
    return {0, 0};
  const int unit = vert ? unit_col : unit_row;
  if (unit == 0) return {0, 0};
  const plane_ctx x{cm, info, plane, sx, sy, nullptr};
  unit_props cur, nb;
  props_row(x, unit_row, unit_col, unit_col + 1, &cur);
  props_row(x, vert ? unit_row : unit_row - 1, vert ? unit_col - 1 : unit_col, vert ? unit_col : unit_col + 1, &nb);
  return decide(x, dir, unit, cur, nb);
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
  // The window slides one sample per output: the sample leaving it on the
  // left is dropped, the one entering on the right added.
  int window = 7 * v[0];
  for (int k = 1; k <= 8; ++k) window += v[k];  // v[-6..8] for output 1
  int out[16];
  for (int i = 1; i < 15; ++i) {
    out[i] = (window + v[i] + 8) >> 4;
    window += v[std::min(i + 8, 15)] - v[std::max(i - 7, 0)];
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

limits limits_of(const deblock_thresholds& t, int bd) {
  const int shift = bd - 8;
  return {t.outer_limit[0] << shift, t.inner_limit[0] << shift, t.hev_threshold[0] << shift, 1 << shift, shift};
}

template <class T, int Length, bool Vertical>
void edge_run(T* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count, int bd) {
  for (int seg = 0; seg < count; ++seg) {
    const limits t = limits_of(thr[level[seg]], bd);
    for (int i = 4 * seg; i < 4 * seg + 4; ++i) {
      const edge_line<T> l = Vertical ? edge_line<T>{s + (ptrdiff_t)i * pitch, 1} : edge_line<T>{s + i, pitch};
      filter_line(l, t, Length);
    }
  }
}

template <int Length, bool Vertical>
void edge_c(uint8_t* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count) {
  edge_run<uint8_t, Length, Vertical>(s, pitch, thr, level, count, 8);
}

template <int Length, bool Vertical>
void edge_hbd_c(uint16_t* s, int pitch, const deblock_thresholds* thr, const uint8_t* level, int count, int bd) {
  edge_run<uint16_t, Length, Vertical>(s, pitch, thr, level, count, bd);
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

void deblock_dsp_init(unsigned cpu_flags, deblock_dsp* table) {
  *table = portable_table;
  // Best level last: AVX2 forms replace SSE2 ones.
  if (cpu_flags & CPU_SSE2) deblock_fill_sse2(table);
  if (cpu_flags & CPU_AVX2) deblock_fill_avx2(table);
}

std::vector<kernel_slot> deblock_dsp_slots() {
  std::vector<kernel_slot> slots;
  for (int hbd = 0; hbd < 2; ++hbd)
    for (int dir = EDGE_VERTICAL; dir <= EDGE_HORIZONTAL; ++dir)
      for (int l = 0; l < DEBLOCK_LENGTHS; ++l) {
        const size_t base = hbd ? (dir == EDGE_VERTICAL ? offsetof(deblock_dsp, vertical_hbd)
                                                        : offsetof(deblock_dsp, horizontal_hbd))
                                : (dir == EDGE_VERTICAL ? offsetof(deblock_dsp, vertical)
                                                        : offsetof(deblock_dsp, horizontal));
        slots.push_back({std::string(dir == EDGE_VERTICAL ? "vertical_" : "horizontal_") +
                             std::to_string(deblock_slot_length[l]) + (hbd ? "_hbd" : ""),
                         hbd ? DEBLOCK_SLOT_EDGE_HBD : DEBLOCK_SLOT_EDGE, {l, dir}, base + l * sizeof(void*)});
      }
  return slots;
}

// ---------------------------------------------------------------- frame

namespace {

// Edge decisions of one plane's part of a superblock for one direction:
// units [row0, row1) x [col0, col1) of the plane, stored by edge position
// (unit column for vertical edges, unit row for horizontal ones) and then
// along the edge, so that each edge's segments lie in a row.
struct sb_edges {
  int row0, row1, col0, col1;
  uint8_t length[DEBLOCK_MAX_RUN][DEBLOCK_MAX_RUN];
  uint8_t level[DEBLOCK_MAX_RUN][DEBLOCK_MAX_RUN];
};

// Both directions' decisions of a superblock part from one lookup per
// unit: props[1 + r][1 + c] holds unit (row0 + r, col0 + c), row and
// column 0 the units above and to the left.
void decide_sb(const plane_ctx& x, sb_edges* ev, sb_edges* eh) {
  unit_props props[DEBLOCK_MAX_RUN + 1][DEBLOCK_MAX_RUN + 1];
  const int row0 = ev->row0, row1 = ev->row1, col0 = ev->col0, col1 = ev->col1;
  const int c_first = std::max(col0 - 1, 0);
  for (int r = std::max(row0 - 1, 0); r < row1; ++r) {
    unit_props* row = props[r - row0 + 1];
    if (col0 == 0) row[0].bi = nullptr;
    props_row(x, r, c_first, col1, row + (c_first - col0 + 1));
  }
  if (row0 == 0)
    for (auto& p : props[0]) p.bi = nullptr;
  for (int r = row0; r < row1; ++r)
    for (int c = col0; c < col1; ++c) {
      const unit_props& cur = props[r - row0 + 1][c - col0 + 1];
      const deblock_edge v = decide(x, EDGE_VERTICAL, c, cur, props[r - row0 + 1][c - col0]);
      const deblock_edge h = decide(x, EDGE_HORIZONTAL, r, cur, props[r - row0][c - col0 + 1]);
      ev->length[c - col0][r - row0] = uint8_t(v.length);
      ev->level[c - col0][r - row0] = uint8_t(v.level);
      eh->length[r - row0][c - col0] = uint8_t(h.length);
      eh->level[r - row0][c - col0] = uint8_t(h.level);
    }
}

// Filters runs of segments of equal length along each edge of the
// superblock part.
template <class T>
void filter_sb(T* base, int stride, const sb_edges& e, int dir, const deblock_thresholds* thr, int bd) {
  const deblock_dsp& k = deblock_kernels;
  const bool vert = dir == EDGE_VERTICAL;
  const int edges = vert ? e.col1 - e.col0 : e.row1 - e.row0;
  const int along = vert ? e.row1 - e.row0 : e.col1 - e.col0;
  for (int i = 0; i < edges; ++i) {
    const uint8_t* len = e.length[i];
    for (int j = 0; j < along;) {
      const int length = len[j];
      int n = 1;
      while (j + n < along && len[j + n] == length) ++n;
      if (length) {
        const int ur = e.row0 + (vert ? j : i), uc = e.col0 + (vert ? i : j);
        T* s = base + (ptrdiff_t)ur * 4 * stride + uc * 4;
        const int slot = length_slot(length);
        if constexpr (sizeof(T) == 1) {
          (vert ? k.vertical[slot] : k.horizontal[slot])(s, stride, thr, e.level[i] + j, n);
        } else {
          (vert ? k.vertical_hbd[slot] : k.horizontal_hbd[slot])(s, stride, thr, e.level[i] + j, n, bd);
        }
      }
      j += n;
    }
  }
}

}  // namespace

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
  const int planes = luma_only ? 1 : 3;
  // All vertical edges come before all horizontal ones. Edges of one
  // direction never touch each other's samples (a length-L edge needs
  // transforms of at least L on both sides), so only that order matters,
  // and it holds superblock by superblock: vertical edges stay in their
  // rows, horizontal edges of a superblock stay in its columns and never
  // reach the superblock row below (transforms do not cross superblocks).
  // So each superblock's horizontal edges follow the vertical edges of the
  // superblock to its right, which reach 8 columns into it.
  uint8_t uv_memo[2][SHAPE_COUNT][TSIZE_COUNT];
  std::memset(uv_memo, 255, sizeof uv_memo);
  sb_edges ev, eh[2];
  for (int p = 0; p < planes; ++p) {
    const int sx = p ? h.ss_x : 0, sy = p ? h.ss_y : 0;
    const plane_ctx x{cm, info, p, sx, sy, uv_memo};
    const int ur_first = row_first >> sy, ur_end = row_end >> sy;
    const int units_w = cm.cell_cols >> sx;
    const int sb_units_h = SB_CELLS >> sy, sb_units_w = SB_CELLS >> sx;
    const int stride = fb_stride(*frame, p);
    uint8_t* base8 = fb_plane(*frame, p);
    auto filter = [&](const sb_edges& e, int dir) {
      if (hbd) filter_sb(samples16(base8), stride, e, dir, info.thr, bd);
      else filter_sb(base8, stride, e, dir, info.thr, bd);
    };
    for (int r0 = ur_first - ur_first % sb_units_h; r0 < ur_end; r0 += sb_units_h) {
      int j = 0;
      for (int c0 = 0; c0 < units_w; c0 += sb_units_w, ++j) {
        sb_edges& cur_h = eh[j & 1];
        ev.row0 = cur_h.row0 = std::max(r0, ur_first);
        ev.row1 = cur_h.row1 = std::min(r0 + sb_units_h, ur_end);
        ev.col0 = cur_h.col0 = c0;
        ev.col1 = cur_h.col1 = std::min(c0 + sb_units_w, units_w);
        decide_sb(x, &ev, &cur_h);
        filter(ev, EDGE_VERTICAL);
        if (j > 0) filter(eh[(j - 1) & 1], EDGE_HORIZONTAL);
      }
      if (j > 0) filter(eh[(j - 1) & 1], EDGE_HORIZONTAL);
    }
  }
}

}  // namespace zeb
