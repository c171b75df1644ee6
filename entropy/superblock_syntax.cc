/*
 * Walks a superblock's partition tree and codes each block's modes, colour maps and coefficients,
 * with one set of templates serving both decoding and packing. The coder type C decides whether
 * symbols are read or written, and the Side type decides where records, maps and coefficients come
 * from or go to. Control runs from tile to superblock to partition to block, and a false return at
 * any level ends the walk. Both sides share the above and left contexts in block_ctx, which each
 * step reads before it updates them, so blocks must be coded in exactly this order.
 */
#include "entropy/superblock_syntax.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/inter/inter_block.h"
#include "common/inter/motion_field.h"
#include "common/quant/quant_matrix.h"
#include "platform/fault.h"
#include "entropy/block_syntax.h"
#include "entropy/coef_syntax.h"
#include "entropy/coder.h"
#include "entropy/range_coder.h"

namespace zeb {

namespace {

// Where a block lies in one plane. The visible extent runs from the block's corner to the frame
// edge and is not limited to the block's own size.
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
  // Turns a plane row into an index within the superblock, which needs SB_CELLS >> ss_y to be a
  // power of two. If SB_CELLS is 16, the mask is 15, or 7 with vertical subsampling, where unit
  // row 13 lands on left entry 5.
  g.left_mask = (SB_CELLS >> g.ss_y) - 1;
  return g;
}

// A skipped block codes no coefficients, so its neighbours must find zero flags where it lies. The
// full block width and height are cleared even past the frame edge, so the above array needs room
// for that overhang.
void clear_coef_flags(block_ctx* xd, int plane) {
  const plane_geometry g = geometry_of(xd, plane);
  const int w = plane_block_width(xd->shape, g.ss_x) >> 2, h = plane_block_height(xd->shape, g.ss_y) >> 2;
  std::memset(xd->planes[plane].above_coef + g.unit_col, 0, (size_t)w);
  for (int r = 0; r < h; ++r) xd->planes[plane].left_coef[(g.unit_row + r) & g.left_mask] = 0;
}

int plane_count(const block_ctx* xd) { return xd->has_chroma ? 3 : 1; }

// Partition of the node at (row, col) of size square whose top-left block is bi.
bool partition_of_block(const block_info* bi, block_shape square, split_kind* split) {
  if (!bi) return false;
  const block_shape shape = static_cast<block_shape>(bi->shape);
  // A shape that equals a subsize names its split directly: in a 64x64 square, 64x32 gives
  // split_horizontal. A 16x8 block matches none of the three and falls through to split_quad,
  // whose nodes are then examined one level down.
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
  // The block is larger than the square, or spans one full side without being a plain half, so no
  // split leads to it.
  return false;
}

// ---- what the two sides do around the syntax ----
//
// A side points xd->bi at the block's record (begin_block), takes the
// partition the walk codes (split_of), codes a colour map (color_map) and a
// transform block's coefficients (tx_block: its end of block, -1 when the
// side cannot go on), and finishes a block (end_block).

// The decoder: records cleared and filled as they are read, coefficients
// dequantized into the scratch and handed to the callback per block.
struct read_side {
  superblock_scratch* scratch;
  block_decoded_fn on_block;
  void* user;

  // Leaves *split as it is, because partition() supplies the value on this side.
  bool split_of(const codec_common*, int, int, block_shape, split_kind*) { return true; }

  bool begin_block(block_ctx* xd, int row, int col, block_shape shape) {
    codec_common* cm = xd->cm;
    set_block_position(xd, row, col, shape, cur_frame(cm));
    block_info* bi = info_at(cm, row, col);
    // Elements the syntax does not code for this block then stay 0 instead of keeping values from
    // an earlier use of the record.
    std::memset(bi, 0, sizeof *bi);
    xd->bi = bi;
    // Candidate lists built for the previous block must not be used for this one.
    scratch->mvs.built = 0;
    decoded_block& blk = scratch->block;
    blk.bi = bi;
    blk.cell_row = row;
    blk.cell_col = col;
    blk.shape = shape;
    // Matches the stride color_map passes below.
    blk.map_stride = 64;
    blk.color_map[0] = blk.color_map[1] = nullptr;
    blk.tx_count[0] = blk.tx_count[1] = blk.tx_count[2] = 0;
    return true;
  }

  block_mv_cache* mv_cache() { return &scratch->mvs; }

  // The record goes into the grid only once its modes are complete, and before any coefficients
  // are read.
  void modes_coded(block_ctx* xd) {
    install_block(xd->cm, xd->bi, xd->cell_row, xd->cell_col, xd->shape);
    scratch->block.has_chroma = xd->has_chroma;
  }

  template <class C>
  bool color_map(C& c, block_ctx* xd, int t) {
    uint8_t* map = scratch->color_map[t];
    zeb::color_map(c, xd, t, map, 64);
    scratch->block.color_map[t] = map;
    return true;
  }

  void begin_plane(block_ctx* xd, int p) {
    const codec_common* cm = xd->cm;
    const block_info* bi = xd->bi;
    const int q = segment_qindex_of(cm->hdr.seg, bi->segment_id, bi->qindex);
    const int16_t* dq = p ? cm->uv_dequant[q] : cm->y_dequant[q];
    xd->planes[p].dequant[0] = dq[0];
    xd->planes[p].dequant[1] = dq[1];
    // Each plane starts at the beginning of its own scratch; tx_block moves the pointer on from
    // there.
    coeffs = scratch->coeffs[p];
  }

  template <class C>
  int tx_block(C& c, block_ctx* xd, int p, int i, const tx_block_pos& pos, transform_kind kind,
               const coef_block_params& b) {
    const codec_common* cm = xd->cm;
    const block_info* bi = xd->bi;
    decoded_tx& t = scratch->block.tx[p][i];
    // A null matrix is passed for transform kinds that do not use one.
    const uint16_t* iqm = kind_uses_matrix(kind) ? cm->seg_iqm[bi->segment_id & 7][b.plane_type][b.size] : nullptr;
    t = decoded_tx{uint8_t(p), b.size, kind, pos.row, pos.col, pos.visible_cols, pos.visible_rows, 0, -1, b.scan, coeffs};
    t.eob = decode_coefficients(c.r, xd->fc, xd->counts, b, xd->planes[p].dequant, iqm, coeffs, &t.max_index);
    // Advances by the full transform size whatever the eob, so each decoded_tx keeps a region of
    // its own: after a 4x4 block the next one starts 16 coefficients on.
    coeffs += tsize_coeffs[b.size];
    scratch->block.tx_count[p] = i + 1;
    return t.eob;
  }

  // The coefficient scratch is zero again afterwards.
  bool end_block(block_ctx* xd) {
    const decoded_block& blk = scratch->block;
    // The callback runs before the clearing below, as it is the user of these coefficients. Its
    // result is kept until the scratch is clean, so a refusal still leaves zeros behind.
    const bool ok = on_block ? on_block(user, xd, blk) : true;
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < blk.tx_count[p]; ++i) {
        const decoded_tx& t = blk.tx[p][i];
        // Only the first eob scan positions can be non-zero, so clearing those through the scan is
        // enough and costs little for sparse blocks.
        for (int k = 0; k < t.eob; ++k) t.coeffs[t.scan->scan[k]] = 0;
      }
    return ok;
  }

  // Start of the next transform block's coefficients in the current plane's scratch.
  int32_t* coeffs = nullptr;
};

// The packer: the partition and the records from the block-info grid, the
// colour maps and tokens from the token store, each checked against the
// block it is written for. The superblock's cells are taken out of the grid
// first and put back block by block as they are written.
struct write_side {
  token_cursor* tokens;
  int row0 = 0, col0 = 0;  // the superblock's top-left cell
  // Saved grid pointers, SB_CELLS per row; null for cells outside the frame.
  block_info* cells[SB_CELLS * SB_CELLS] = {};
  block_mv_cache mvs;

  // Only valid for cells of the superblock last hidden, since the index is relative to row0 and
  // col0.
  block_info* source(int row, int col) const { return cells[(row - row0) * SB_CELLS + (col - col0)]; }

  // With the cells emptied, a neighbour lookup in the grid finds only blocks already written, so
  // contexts cannot depend on blocks still to come.
  void hide_superblock(codec_common* cm, int row, int col) {
    row0 = row;
    col0 = col;
    for (int r = 0; r < SB_CELLS; ++r)
      for (int c = 0; c < SB_CELLS; ++c) {
        const bool inside = row + r < cm->cell_rows && col + c < cm->cell_cols;
        block_info** g = grid_at(cm, row + r, col + c);
        cells[r * SB_CELLS + c] = inside ? *g : nullptr;
        if (inside) *g = nullptr;
      }
  }

  // Rewrites every cell inside the frame from the saved pointers, so the result is the same
  // however far the walk got.
  void restore_superblock(codec_common* cm) {
    for (int r = 0; r < SB_CELLS && row0 + r < cm->cell_rows; ++r)
      for (int c = 0; c < SB_CELLS && col0 + c < cm->cell_cols; ++c)
        *grid_at(cm, row0 + r, col0 + c) = source(row0 + r, col0 + c);
  }

  bool split_of(const codec_common*, int row, int col, block_shape square, split_kind* split) {
    return partition_of_block(source(row, col), square, split);
  }

  bool begin_block(block_ctx* xd, int row, int col, block_shape shape) {
    set_block_position(xd, row, col, shape, nullptr);
    block_info* bi = source(row, col);
    // split_of looks only at a node's top-left block. This test catches the others, such as a
    // lower half whose shape differs from the upper one.
    if (!bi || bi->shape != shape) return false;
    xd->bi = bi;
    mvs.built = 0;
    return true;
  }

  block_mv_cache* mv_cache() { return &mvs; }

  void modes_coded(block_ctx* xd) { install_block(xd->cm, xd->bi, xd->cell_row, xd->cell_col, xd->shape); }

  template <class C>
  bool color_map(C& c, block_ctx* xd, int t) {
    // Maps are taken strictly in walk order, so the store must hold them in that order, cropped to
    // the visible size checked below.
    const color_map_run* m = next_color_map(tokens);
    int vw, vh, bw, bh;
    palette_plane_size(xd, t, &vw, &vh, &bw, &bh);
    if (!m || m->plane_type != t || m->width != vw || m->height != vh) return false;
    return zeb::color_map(c, xd, t, map_bytes(*tokens, *m), m->width);
  }

  // Nothing to prepare: the token store already holds quantized values.
  void begin_plane(block_ctx*, int) {}

  template <class C>
  int tx_block(C& c, block_ctx* xd, int p, int, const tx_block_pos& pos, transform_kind kind,
               const coef_block_params& b) {
    // One run is used up per transform block, even an empty one, so runs must follow the walk's
    // order of planes and blocks.
    const token_run* run = next_run(tokens);
    if (!run || run->plane != p || run->size != pos.size || run->kind != kind || run->eob > tsize_coeffs[run->size])
      return -1;
    const int32_t* v = run_values(*tokens, *run);
    // The last value coded must be non-zero, so trailing zeros are dropped: values 7, 0, 1, 0, 0
    // with eob 5 are coded with eob 3. An all-zero run becomes eob 0, an empty block and not a
    // failure.
    int eob = run->eob;
    while (eob > 0 && v[eob - 1] == 0) --eob;
    encode_coefficients(c.w, xd->fc, xd->counts, b, v, eob);
    return eob;
  }

  bool end_block(block_ctx*) { return true; }
};

// ---- the walk, once for both sides ----

template <class C, class Side>
bool code_block(C& c, Side& s, block_ctx* xd, int row, int col, block_shape shape) {
  // The steps follow the bitstream order: modes first, then colour maps, then coefficients plane
  // by plane. Later steps depend on the record the modes complete.
  if (!s.begin_block(xd, row, col, shape)) return false;
  if (!block_modes(c, xd, s.mv_cache())) return false;
  s.modes_coded(xd);
  const block_info* bi = xd->bi;
  const bool inter = bi->ref[0] > ref_intra;
  for (int t = 0; t < 2; ++t)
    if (bi->palette_size[t] && !s.color_map(c, xd, t)) return false;

  const int planes = plane_count(xd);
  // No residual follows, but end_block still runs so that the decoder's callback sees skipped
  // blocks too.
  if (bi->skip) {
    for (int p = 0; p < planes; ++p) clear_coef_flags(xd, p);
    return s.end_block(xd);
  }
  // Set for any block that is not skipped, even if all its transform blocks turn out empty. It is
  // cleared at the start of each superblock.
  xd->sb_has_residual = 1;
  for (int p = 0; p < planes; ++p) {
    s.begin_plane(xd, p);
    const plane_geometry g = geometry_of(xd, p);
    tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
    transform_kind kind;
    const int n = block_tx_blocks(xd, p, pos, &kind);
    for (int i = 0; i < n; ++i) {
      uint8_t* above = xd->planes[p].above_coef + g.unit_col + pos[i].col;
      // Positions are relative to the block. The left index wraps within the superblock, while the
      // above index runs on across the frame.
      uint8_t* left = xd->planes[p].left_coef + ((g.unit_row + pos[i].row) & g.left_mask);
      coef_block_params b;
      b.size = pos[i].size;
      b.plane_type = p ? 1 : 0;
      b.ref_type = inter ? 1 : 0;
      b.scan = &get_scan(inter, b.size, kind);
      // Must be taken before this block's own flags overwrite the same entries, and after those of
      // the previous transform block are set.
      b.ctx0 = first_token_context(above, left, b.size);
      b.bit_depth = xd->bit_depth;
      const int eob = s.tx_block(c, xd, p, i, pos[i], kind, b);
      if (eob < 0) return false;
      // The left array covers one superblock row; a transform block never
      // crosses it.
      set_coefficient_flags(above, left, b.size, eob > 0, pos[i].visible_cols, pos[i].visible_rows);
    }
  }
  return s.end_block(xd);
}

// Codes one square node and recurses into its quarters. A node that starts outside the frame codes
// nothing and counts as success, which lets the quad case recurse without bounds checks.
template <class C, class Side>
bool code_partition(C& c, Side& s, block_ctx* xd, int row, int col, block_shape square) {
  const codec_common* cm = xd->cm;
  if (row >= cm->cell_rows || col >= cm->cell_cols) return true;
  split_kind split = split_none;
  // The packer fills in split before partition() codes it; the decoder gets it from partition().
  if (!s.split_of(cm, row, col, square, &split) || !partition(c, xd, row, col, square, &split)) return false;
  const block_shape sub = subsize_of(square, split);
  if (!chroma_shape_valid(sub, cm->hdr.ss_x, cm->hdr.ss_y)) {
    c.check(false, STATUS_FRAME_CORRUPT, "Block size %dx%d invalid with this subsampling mode", int(shape_width[sub]),
            int(shape_height[sub]));
    return false;
  }
  const int half = shape_width_cells[square] >> 1;
  bool ok = true;
  switch (split) {
    case split_none: ok = code_block(c, s, xd, row, col, sub); break;
    case split_horizontal:
      ok = code_block(c, s, xd, row, col, sub);
      // A second half that starts beyond the frame edge has no block and is left out.
      if (ok && row + half < cm->cell_rows) ok = code_block(c, s, xd, row + half, col, sub);
      break;
    case split_vertical:
      ok = code_block(c, s, xd, row, col, sub);
      if (ok && col + half < cm->cell_cols) ok = code_block(c, s, xd, row, col + half, sub);
      break;
    default:
      for (int k = 0; k < 4 && ok; ++k) {
        // Bit 1 of k picks the row and bit 0 the column, giving top left, top right, bottom left,
        // bottom right.
        const int r = row + (k >> 1) * half, cc = col + (k & 1) * half;
        // Quarters of an 8x8 square are blocks, not nodes, so they are coded directly and need the
        // bounds check that code_partition would otherwise make.
        if (square == shape_8x8) {
          if (r < cm->cell_rows && cc < cm->cell_cols) ok = code_block(c, s, xd, r, cc, sub);
        } else {
          ok = code_partition(c, s, xd, r, cc, sub);
        }
      }
      break;
  }
  // A larger quad split is skipped because its child nodes have marked their own areas. An 8x8
  // quad has no child nodes and marks itself.
  if (ok && (square == shape_8x8 || split != split_quad))
    mark_split_context(xd->above_part, xd->left_part, row, col, sub, square);
  return ok;
}

// The filter elements come after all blocks, when sb_has_residual is final for the superblock.
// Intra frames get a null previous motion field.
template <class C, class Side>
bool code_superblock(C& c, Side& s, block_ctx* xd, int cell_row, int cell_col) {
  s.mv_cache()->prev_field = frame_is_intra(xd->cm->hdr) ? nullptr : previous_motion_field(xd->cm);
  xd->sb_has_residual = 0;
  if (!code_partition(c, s, xd, cell_row, cell_col, shape_64x64)) return false;
  const int sb_row = cell_row / SB_CELLS, sb_col = cell_col / SB_CELLS;
  cdef_index(c, xd, sb_row, sb_col);
  restoration_units(c, xd, sb_row, sb_col);
  return true;
}

// Requires xd->tile to be set. start_superblock_row runs before the first superblock of each row.
template <class C, class Side>
bool code_tile(C& c, Side& s, block_ctx* xd) {
  const tile_bounds& t = xd->tile;
  for (int row = t.row_start; row < t.row_end; row += SB_CELLS) {
    start_superblock_row(xd);
    for (int col = t.col_start; col < t.col_end; col += SB_CELLS)
      if (!code_superblock(c, s, xd, row, col)) return false;
  }
  return true;
}

}  // namespace

// Lists a plane's transform blocks in coding order and returns their count; out needs room for
// MAX_TX_BLOCKS_PER_PLANE. One kind holds for the whole plane, and the chroma kind is derived from
// the luma kind.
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
  } else if (!frame_is_intra(h) && uses_tx_tree(h, *bi)) {
    // Only luma takes the tree, where sizes may vary within the block; the paths below use a
    // single size.
    return tx_tree_blocks(*bi, g.units_wide, g.units_high, out);
  }
  return plane_tx_blocks(plane_block_width(xd->shape, g.ss_x), plane_block_height(xd->shape, g.ss_y), size,
                         g.units_wide, g.units_high, out);
}

// Returns 0, or -1 on failure. Unlike read_tile it does not call start_superblock_row, so the
// caller must do that at each row start.
int read_superblock(symbol_reader* r, block_ctx* xd, superblock_scratch* scratch, int cell_row, int cell_col,
                    block_decoded_fn on_block, void* user) {
  symbol_read_coder c(r, xd->cm->err);
  read_side s{scratch, on_block, user};
  return code_superblock(c, s, xd, cell_row, cell_col) ? 0 : -1;
}

namespace {

// Hiding and restoring bracket the walk on success and failure alike, so the block-info grid keeps
// its records either way.
bool write_one_superblock(symbol_write_coder& c, write_side& s, block_ctx* xd, int cell_row, int cell_col) {
  s.hide_superblock(xd->cm, cell_row, cell_col);
  const bool ok = code_superblock(c, s, xd, cell_row, cell_col);
  // Every block written is back in the grid; after a failure the rest is.
  s.restore_superblock(xd->cm);
  return ok;
}

}  // namespace

// The cursor moves on as maps and runs are used, so calls must follow coding order. A failure
// rewinds neither the cursor nor the symbols already written.
bool write_superblock(symbol_writer* w, block_ctx* xd, token_cursor* tokens, int cell_row, int cell_col) {
  symbol_write_coder c(w);
  write_side s;
  s.tokens = tokens;
  return write_one_superblock(c, s, xd, cell_row, cell_col);
}

int read_tile(symbol_reader* r, block_ctx* xd, superblock_scratch* scratch, block_decoded_fn on_block, void* user) {
  symbol_read_coder c(r, xd->cm->err);
  read_side s{scratch, on_block, user};
  return code_tile(c, s, xd) ? 0 : -1;
}

// Has its own loop instead of code_tile because each superblock must be hidden and restored around
// its walk. One write_side serves the whole tile, as hide_superblock refills every saved cell.
bool write_tile(symbol_writer* w, block_ctx* xd, token_cursor* tokens) {
  symbol_write_coder c(w);
  write_side s;
  s.tokens = tokens;
  const tile_bounds& t = xd->tile;
  for (int row = t.row_start; row < t.row_end; row += SB_CELLS) {
    start_superblock_row(xd);
    for (int col = t.col_start; col < t.col_end; col += SB_CELLS)
      if (!write_one_superblock(c, s, xd, row, col)) return false;
  }
  return true;
}

}  // namespace zeb
