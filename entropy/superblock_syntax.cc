#include "entropy/superblock_syntax.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/quant/quant_matrix.h"
#include "platform/fault.h"
#include "entropy/block_syntax.h"
#include "entropy/coef_syntax.h"
#include "entropy/range_coder.h"

namespace zeb {

namespace {

struct plane_geometry {
  int ss_x, ss_y;
  int unit_row, unit_col;        // block's plane top-left, 4-sample units
  int units_wide, units_high;    // visible extent from there
  int left_mask;                 // left contexts are per superblock row
};

plane_geometry geometry_of(const block_ctx* xd, int plane) {
  const codec_common* cm = xd->cm;
  plane_geometry g;
  g.ss_x = plane ? cm->hdr.ss_x : 0;
  g.ss_y = plane ? cm->hdr.ss_y : 0;
  g.unit_row = plane_unit_row(xd->cell_row, plane, g.ss_y);
  g.unit_col = plane_unit_col(xd->cell_col, plane, g.ss_x);
  g.units_wide = plane_units_wide(cm->cell_cols, g.ss_x) - g.unit_col;
  g.units_high = plane_units_high(cm->cell_rows, g.ss_y) - g.unit_row;
  g.left_mask = (SB_CELLS >> g.ss_y) - 1;
  return g;
}

void clear_coef_flags(block_ctx* xd, int plane) {
  const plane_geometry g = geometry_of(xd, plane);
  const int w = plane_block_width(xd->shape, g.ss_x) >> 2, h = plane_block_height(xd->shape, g.ss_y) >> 2;
  std::memset(xd->planes[plane].above_coef + g.unit_col, 0, (size_t)w);
  for (int r = 0; r < h; ++r) xd->planes[plane].left_coef[(g.unit_row + r) & g.left_mask] = 0;
}

int plane_count(const block_ctx* xd) { return xd->has_chroma ? 3 : 1; }

bool chroma_shape_ok(block_ctx* xd, block_shape sub) {
  const frame_header& h = xd->cm->hdr;
  if (chroma_shape_valid(sub, h.ss_x, h.ss_y)) return true;
  if (xd->cm->err)
    raise_fault(xd->cm->err, STATUS_FRAME_CORRUPT, "Block size %dx%d invalid with this subsampling mode",
                shape_width[sub], shape_height[sub]);
  return false;
}

// Partition of the node at (row, col) of size square as the grid holds it.
bool partition_from_grid(const codec_common* cm, int row, int col, block_shape square, split_kind* split) {
  const block_info* bi = *grid_at(cm, row, col);
  if (!bi) return false;
  const block_shape shape = static_cast<block_shape>(bi->shape);
  for (int k = split_none; k <= split_vertical; ++k)
    if (shape == subsize_of(square, static_cast<split_kind>(k))) {
      *split = static_cast<split_kind>(k);
      return true;
    }
  // Anything smaller sits in a quarter.
  if (shape_width[shape] <= shape_width[square] / 2 && shape_height[shape] <= shape_height[square] / 2) {
    *split = split_quad;
    return true;
  }
  return false;
}

// ---- decoder ----

struct sb_reader {
  symbol_reader* r;
  block_ctx* xd;
  superblock_scratch* scratch;
  block_decoded_fn on_block;
  void* user;
};

bool decode_block(sb_reader& s, int row, int col, block_shape shape) {
  block_ctx* xd = s.xd;
  codec_common* cm = xd->cm;
  set_block_position(xd, row, col, shape, cur_frame(cm));
  block_info* bi = info_at(cm, row, col);
  std::memset(bi, 0, sizeof *bi);
  xd->bi = bi;
  if (!read_block_modes(s.r, xd)) {
    // Inter-frame mode information arrives with inter coding.
    if (cm->err) raise_fault(cm->err, STATUS_FEATURE_UNSUPPORTED, "Inter frames are not supported");
    return false;
  }
  install_block(cm, bi, row, col, shape);

  decoded_block& blk = s.scratch->block;
  blk.bi = bi;
  blk.cell_row = row;
  blk.cell_col = col;
  blk.shape = shape;
  blk.has_chroma = xd->has_chroma;
  blk.map_stride = 64;
  blk.color_map[0] = blk.color_map[1] = nullptr;
  for (int t = 0; t < 2; ++t)
    if (bi->palette_size[t]) {
      read_color_map(s.r, xd, t, s.scratch->color_map[t], 64);
      blk.color_map[t] = s.scratch->color_map[t];
    }

  const frame_header& h = cm->hdr;
  const int q = segment_qindex_of(h.seg, bi->segment_id, bi->qindex);
  const int planes = plane_count(xd);
  blk.tx_count[0] = blk.tx_count[1] = blk.tx_count[2] = 0;
  if (bi->skip) {
    for (int p = 0; p < planes; ++p) clear_coef_flags(xd, p);
  } else {
    xd->sb_has_residual = 1;
    for (int p = 0; p < planes; ++p) {
      const int pt = p ? 1 : 0;
      const int16_t* dq = p ? cm->uv_dequant[q] : cm->y_dequant[q];
      xd->planes[p].dequant[0] = dq[0];
      xd->planes[p].dequant[1] = dq[1];
      const plane_geometry g = geometry_of(xd, p);
      tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
      transform_kind kind;
      const int n = block_tx_blocks(xd, p, pos, &kind);
      int32_t* coeffs = s.scratch->coeffs[p];
      for (int i = 0; i < n; ++i) {
        decoded_tx& t = blk.tx[p][i];
        uint8_t* above = xd->planes[p].above_coef + g.unit_col + pos[i].col;
        uint8_t* left = xd->planes[p].left_coef + ((g.unit_row + pos[i].row) & g.left_mask);
        coef_block_params b;
        b.size = pos[i].size;
        b.plane_type = pt;
        b.ref_type = 0;
        b.scan = &get_scan(false, b.size, kind);
        b.ctx0 = first_token_context(above, left, b.size);
        b.bit_depth = xd->bit_depth;
        const uint16_t* iqm = kind_uses_matrix(kind) ? cm->seg_iqm[bi->segment_id & 7][pt][b.size] : nullptr;
        t.plane = uint8_t(p);
        t.size = b.size;
        t.kind = kind;
        t.row = pos[i].row;
        t.col = pos[i].col;
        t.visible_cols = pos[i].visible_cols;
        t.visible_rows = pos[i].visible_rows;
        t.scan = b.scan;
        t.coeffs = coeffs;
        t.eob = decode_coefficients(s.r, xd->fc, xd->counts, b, xd->planes[p].dequant, iqm, coeffs, &t.max_index);
        // The left array covers one superblock row; a transform block never
        // crosses it.
        set_coefficient_flags(above, left, b.size, t.eob > 0, t.visible_cols, t.visible_rows);
        coeffs += tsize_coeffs[b.size];
      }
      blk.tx_count[p] = n;
    }
  }

  const bool ok = s.on_block ? s.on_block(s.user, xd, blk) : true;
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < blk.tx_count[p]; ++i) {
      const decoded_tx& t = blk.tx[p][i];
      for (int k = 0; k < t.eob; ++k) t.coeffs[t.scan->scan[k]] = 0;
    }
  return ok;
}

bool decode_partition(sb_reader& s, int row, int col, block_shape square) {
  block_ctx* xd = s.xd;
  const codec_common* cm = xd->cm;
  if (row >= cm->cell_rows || col >= cm->cell_cols) return true;
  const split_kind split = read_partition(s.r, xd, row, col, square);
  const block_shape sub = subsize_of(square, split);
  if (!chroma_shape_ok(xd, sub)) return false;
  const int half = shape_width_cells[square] >> 1;
  bool ok = true;
  switch (split) {
    case split_none: ok = decode_block(s, row, col, sub); break;
    case split_horizontal:
      ok = decode_block(s, row, col, sub);
      if (ok && row + half < cm->cell_rows) ok = decode_block(s, row + half, col, sub);
      break;
    case split_vertical:
      ok = decode_block(s, row, col, sub);
      if (ok && col + half < cm->cell_cols) ok = decode_block(s, row, col + half, sub);
      break;
    default:
      for (int k = 0; k < 4 && ok; ++k) {
        const int r = row + (k >> 1) * half, c = col + (k & 1) * half;
        if (square == shape_8x8) {
          if (r < cm->cell_rows && c < cm->cell_cols) ok = decode_block(s, r, c, sub);
        } else {
          ok = decode_partition(s, r, c, sub);
        }
      }
      break;
  }
  if (ok && (square == shape_8x8 || split != split_quad))
    mark_split_context(xd->above_part, xd->left_part, row, col, sub, square);
  return ok;
}

// ---- encoder ----

struct sb_writer {
  symbol_writer* w;
  block_ctx* xd;
  token_cursor* tokens;
};

bool encode_block(sb_writer& s, int row, int col, block_shape shape) {
  block_ctx* xd = s.xd;
  codec_common* cm = xd->cm;
  set_block_position(xd, row, col, shape, nullptr);
  block_info* bi = *grid_at(cm, row, col);
  if (!bi || bi->shape != shape) return false;
  xd->bi = bi;
  if (!write_block_modes(s.w, xd)) return false;

  for (int t = 0; t < 2; ++t) {
    if (!bi->palette_size[t]) continue;
    const color_map_run* m = next_color_map(s.tokens);
    int vw, vh, bw, bh;
    palette_plane_size(xd, t, &vw, &vh, &bw, &bh);
    if (!m || m->plane_type != t || m->width != vw || m->height != vh) return false;
    if (!write_color_map(s.w, xd, t, map_bytes(*s.tokens, *m), m->width)) return false;
  }

  const int planes = plane_count(xd);
  if (bi->skip) {
    for (int p = 0; p < planes; ++p) clear_coef_flags(xd, p);
    return true;
  }
  xd->sb_has_residual = 1;
  for (int p = 0; p < planes; ++p) {
    const plane_geometry g = geometry_of(xd, p);
    tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
    transform_kind kind;
    const int n = block_tx_blocks(xd, p, pos, &kind);
    for (int i = 0; i < n; ++i) {
      const token_run* run = next_run(s.tokens);
      if (!run || run->plane != p || run->size != pos[i].size || run->kind != kind ||
          run->eob > tsize_coeffs[run->size])
        return false;
      uint8_t* above = xd->planes[p].above_coef + g.unit_col + pos[i].col;
      uint8_t* left = xd->planes[p].left_coef + ((g.unit_row + pos[i].row) & g.left_mask);
      coef_block_params b;
      b.size = pos[i].size;
      b.plane_type = p ? 1 : 0;
      b.ref_type = 0;
      b.scan = &get_scan(false, b.size, kind);
      b.ctx0 = first_token_context(above, left, b.size);
      b.bit_depth = xd->bit_depth;
      const int32_t* v = run_values(*s.tokens, *run);
      int eob = run->eob;
      while (eob > 0 && v[eob - 1] == 0) --eob;
      encode_coefficients(s.w, xd->fc, xd->counts, b, v, eob);
      set_coefficient_flags(above, left, b.size, eob > 0, pos[i].visible_cols, pos[i].visible_rows);
    }
  }
  return true;
}

bool encode_partition(sb_writer& s, int row, int col, block_shape square) {
  block_ctx* xd = s.xd;
  const codec_common* cm = xd->cm;
  if (row >= cm->cell_rows || col >= cm->cell_cols) return true;
  split_kind split;
  if (!partition_from_grid(cm, row, col, square, &split)) return false;
  if (!write_partition(s.w, xd, row, col, square, split)) return false;
  const block_shape sub = subsize_of(square, split);
  if (!chroma_shape_valid(sub, cm->hdr.ss_x, cm->hdr.ss_y)) return false;
  const int half = shape_width_cells[square] >> 1;
  bool ok = true;
  switch (split) {
    case split_none: ok = encode_block(s, row, col, sub); break;
    case split_horizontal:
      ok = encode_block(s, row, col, sub);
      if (ok && row + half < cm->cell_rows) ok = encode_block(s, row + half, col, sub);
      break;
    case split_vertical:
      ok = encode_block(s, row, col, sub);
      if (ok && col + half < cm->cell_cols) ok = encode_block(s, row, col + half, sub);
      break;
    default:
      for (int k = 0; k < 4 && ok; ++k) {
        const int r = row + (k >> 1) * half, c = col + (k & 1) * half;
        if (square == shape_8x8) {
          if (r < cm->cell_rows && c < cm->cell_cols) ok = encode_block(s, r, c, sub);
        } else {
          ok = encode_partition(s, r, c, sub);
        }
      }
      break;
  }
  if (ok && (square == shape_8x8 || split != split_quad))
    mark_split_context(xd->above_part, xd->left_part, row, col, sub, square);
  return ok;
}

}  // namespace

int block_tx_blocks(const block_ctx* xd, int plane, tx_block_pos* out, transform_kind* kind) {
  const codec_common* cm = xd->cm;
  const frame_header& h = cm->hdr;
  const block_info* bi = xd->bi;
  const plane_geometry g = geometry_of(xd, plane);
  const bool lossless = h.seg_lossless[bi->segment_id & 7];
  const transform_size luma = static_cast<transform_size>(bi->tx_size);
  transform_size size = luma;
  *kind = static_cast<transform_kind>(bi->tx_kind);
  if (plane) {
    size = uv_transform_size(xd->shape, luma, g.ss_x, g.ss_y, lossless);
    *kind = uv_transform_kind(bi->ref[0] > ref_intra, bi->uv_mode, *kind, size, h.small_tx_set, lossless);
  }
  return plane_tx_blocks(plane_block_width(xd->shape, g.ss_x), plane_block_height(xd->shape, g.ss_y), size,
                         g.units_wide, g.units_high, out);
}

int read_superblock(symbol_reader* r, block_ctx* xd, superblock_scratch* scratch, int cell_row, int cell_col,
                    block_decoded_fn on_block, void* user) {
  sb_reader s{r, xd, scratch, on_block, user};
  xd->sb_has_residual = 0;
  if (!decode_partition(s, cell_row, cell_col, shape_64x64)) return -1;
  const int sb_row = cell_row / SB_CELLS, sb_col = cell_col / SB_CELLS;
  read_cdef_index(r, xd, sb_row, sb_col);
  read_lr_units(r, xd, sb_row, sb_col);
  return 0;
}

bool write_superblock(symbol_writer* w, block_ctx* xd, token_cursor* tokens, int cell_row, int cell_col) {
  sb_writer s{w, xd, tokens};
  xd->sb_has_residual = 0;
  if (!encode_partition(s, cell_row, cell_col, shape_64x64)) return false;
  const int sb_row = cell_row / SB_CELLS, sb_col = cell_col / SB_CELLS;
  write_cdef_index(w, xd, sb_row, sb_col);
  write_lr_units(w, xd, sb_row, sb_col);
  return true;
}

int read_tile(symbol_reader* r, block_ctx* xd, superblock_scratch* scratch, block_decoded_fn on_block, void* user) {
  const tile_bounds& t = xd->tile;
  for (int row = t.row_start; row < t.row_end; row += SB_CELLS) {
    start_superblock_row(xd);
    for (int col = t.col_start; col < t.col_end; col += SB_CELLS)
      if (read_superblock(r, xd, scratch, row, col, on_block, user)) return -1;
  }
  return 0;
}

bool write_tile(symbol_writer* w, block_ctx* xd, token_cursor* tokens) {
  const tile_bounds& t = xd->tile;
  for (int row = t.row_start; row < t.row_end; row += SB_CELLS) {
    start_superblock_row(xd);
    for (int col = t.col_start; col < t.col_end; col += SB_CELLS)
      if (!write_superblock(w, xd, tokens, row, col)) return false;
  }
  return true;
}

}  // namespace zeb
