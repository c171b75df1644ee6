/*
 * Decides how each 64x64 superblock is divided into blocks and codes the result. code_frame_blocks
 * settles the frame's reference mode, prepare_and_code_tiles sets quantizers and thresholds, and
 * code_one_tile walks the superblock rows. For each superblock, search_partition recursively tries
 * the whole block, quarters and halves, and keeps the cheapest in a tree of partition nodes. The
 * trials share one block_state, the above and left contexts and the block grid, so each must be
 * undone before the next starts. A winner is then replayed by commit_partition, which writes
 * tokens just for the final 64x64 pass.
 */
#include "encoder/search/partition_search.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "common/quant/quant_matrix.h"
#include "common/quant/quant_tables.h"
#include "common/transform/transform_sets.h"
#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "common/inter/inter_block.h"
#include "common/inter/motion_field.h"
#include "encoder/search/frame_coder.h"
#include "encoder/search/inter_search.h"
#include "encoder/search/inter_tx.h"
#include "encoder/search/intra_search.h"
#include "encoder/search/residual.h"
#include "encoder/search/search_data.h"
#include "encoder/search/search_kernels.h"
#include "encoder/search/tile_threads.h"
#include "entropy/block_syntax.h"
#include "entropy/superblock_syntax.h"
#include "entropy/token_store.h"

namespace zeb {

// Indexed by block shape. The range functions replace the lower end of a neighbour-derived range
// with this entry, so the search may go smaller than the neighbours did: 16x16 becomes 8x8, and
// 64x64 becomes 16x16.
const uint8_t relaxed_min_shape[SHAPE_COUNT] = {
    shape_2x2, shape_2x2, shape_2x2, shape_4x4,   shape_4x4,   shape_4x4,   shape_4x4,   shape_4x4,
    shape_4x4, shape_8x8, shape_8x8, shape_8x8,   shape_16x16, shape_16x16, shape_16x16, shape_16x16,
    shape_4x4, shape_4x4, shape_8x8, shape_8x8,   shape_16x16, shape_16x16};
// The upper-end counterpart: 8x8 becomes 16x16 and 16x16 becomes 32x32, while 64x64 stays, being
// the superblock size.
const uint8_t relaxed_max_shape[SHAPE_COUNT] = {
    shape_4x4,   shape_4x4,   shape_4x4,   shape_8x8,   shape_16x16, shape_16x16, shape_16x16, shape_32x32,
    shape_32x32, shape_32x32, shape_64x64, shape_64x64, shape_64x64, shape_64x64, shape_64x64, shape_64x64,
    shape_16x16, shape_16x16, shape_32x32, shape_32x32, shape_64x64, shape_64x64};
// Used when only square partitions are searched, to bring the lower end of the range down to a
// square that fits inside the upper end.
const uint8_t largest_square_inside[SHAPE_COUNT] = {
    shape_2x2, shape_2x2,   shape_2x2,   shape_4x4,   shape_4x4,   shape_4x4,   shape_8x8,   shape_8x8,
    shape_8x8, shape_16x16, shape_16x16, shape_16x16, shape_32x32, shape_32x32, shape_32x32, shape_64x64,
    shape_4x4, shape_4x4,   shape_8x8,   shape_8x8,   shape_16x16, shape_16x16};

// True when a block is already cheap enough that smaller partitions need not be tried. Both the
// distortion and the rate must be strictly below their limits.
bool partition_breakout(int64_t dist, int rate, block_shape shape, int64_t stop_dist, int stop_rate) {
  const int lw = shape_width_log2[shape], lh = shape_height_log2[shape];
  // The distortion limit scales with block area. With lw + lh = 8 it is used as given; with 6 the
  // shift is 2 and the limit drops to a quarter. Sums above 8 shift the other way.
  const int shift = 8 - (lw + lh);
  const int64_t dist_limit = shift >= 0 ? stop_dist >> shift : stop_dist << -shift;
  // The rate limit grows with the logarithm of the sample count, not with the area, and the
  // product is taken in 64 bits so it can't overflow.
  return dist < dist_limit && (int64_t)rate < (int64_t)stop_rate * shape_samples_log2[shape];
}

// Looks for blocks with very few distinct luma values, as drawn text and graphics have. Partial
// 16x16 blocks at the right and bottom edges are ignored, so a plane smaller than 16 in either
// direction gives false.
bool screen_content_likely(const uint8_t* plane, int stride, int width, int height, bool hbd) {
  int64_t count = 0;
  for (int r = 0; r + 16 <= height; r += 16)
    for (int c = 0; c + 16 <= width; c += 16) {
      // The loops stop once n reaches 5, so the fifth distinct value is still stored and needs its
      // own slot.
      int values[5];
      int n = 0;
      for (int i = 0; i < 16 && n <= 4; ++i)
        for (int j = 0; j < 16 && n <= 4; ++j) {
          const int v = hbd ? samples16(plane)[(r + i) * stride + c + j] : plane[(r + i) * stride + c + j];
          int k = 0;
          while (k < n && values[k] != v) ++k;
          if (k == n) values[n++] = v;
        }
      // Flat blocks with one value don't count, since they occur in natural pictures too.
      if (n >= 2 && n <= 4) ++count;
    }
  // 2560 is ten blocks of 256 samples, so more than a tenth of the area must qualify. A 1280x720
  // plane has 921600 samples, and 921600 / 2560 = 360, so at least 361 blocks are needed.
  return (int64_t)width * height < count * 2560;
}

namespace {

using clock_type = std::chrono::steady_clock;

}  // namespace

// Builds the full quadtree of one superblock in a flat array, smallest squares first, and hands
// each candidate context its slices of one shared map buffer. The node array is reused when it is
// large enough. Returns false if an allocation fails, before the root is set.
bool build_partition_tree(partition_tree* tree) {
  // 256 + 64 + 16 + 4 + 1 nodes, from the 4x4 level up to the single 64x64.
  enum { NODES = 341 };
  if (!tree->nodes || tree->node_count < NODES) {
    tree->nodes = block_array<partition_node>(NODES, 32);
    if (!tree->nodes) return false;
    tree->node_count = NODES;
  }
  // Clears what an earlier call left, including map pointers into the buffer that is about to be
  // replaced.
  std::memset(static_cast<void*>(tree->nodes.get()), 0, sizeof(partition_node) * NODES);
  // Colour maps: whole (n) + four halves (n / 2 each) per node, two planes.
  static const int level_count[5] = {256, 64, 16, 4, 1};
  // Count times samples is 4096 at each level, so each needs 4096 * 3 * 2 = 24576 bytes and the
  // buffer is 122880 bytes. The wire calls below must consume exactly this amount.
  static const int level_samples[5] = {16, 64, 256, 1024, 4096};
  size_t bytes = 0;
  for (int l = 0; l < 5; ++l) bytes += (size_t)level_count[l] * level_samples[l] * 3 * 2;
  tree->maps = block_array<uint8_t>(bytes, 32);
  if (!tree->maps) return false;
  std::memset(tree->maps.get(), 0, bytes);
  uint8_t* m = tree->maps.get();
  partition_node* nodes = tree->nodes.get();
  static const block_shape level_shape[5] = {shape_4x4, shape_8x8, shape_16x16, shape_32x32, shape_64x64};
  // Start of each level in the node array, needed to find the children when the next level is
  // built.
  int first[5];
  int k = 0;
  for (int l = 0; l < 5; ++l) {
    first[l] = k;
    for (int i = 0; i < level_count[l]; ++i, ++k) {
      partition_node& nd = nodes[k];
      const int n = level_samples[l];
      nd.shape = level_shape[l];
      // Position among the four siblings: bit 0 is the column and bit 1 the row.
      nd.index = i & 3;
      const auto wire = [&](candidate_context& c, int samples) {
        // Counts 4x4 cells of 16 samples. Half of a 4x4 node has just 8 samples and so gets zero
        // cells.
        c.cells = samples / 16;
        c.color_index_map[0] = m;
        m += samples;
        c.color_index_map[1] = m;
        m += samples;
      };
      wire(nd.whole, n);
      wire(nd.horz_halves[0], n / 2);
      wire(nd.vert_halves[0], n / 2);
      wire(nd.horz_halves[1], n / 2);
      wire(nd.vert_halves[1], n / 2);
      // Node i of a level owns nodes 4i to 4i + 3 of the level below. The 8x8 node with i = 5 is
      // nodes[261], and its quarters are nodes[20] to nodes[23].
      if (l > 0)
        for (int q = 0; q < 4; ++q) nd.quarters[q] = &nodes[first[l - 1] + 4 * i + q];
    }
  }
  // The root is the last node because levels are laid out from small to large. Its index matters
  // because search_partition leaves a node with index 3 uncommitted, and the root has no parent to
  // commit it later.
  tree->root = &nodes[NODES - 1];
  tree->root->index = 4;  // never the fourth child
  return true;
}

namespace {

// ---------------------------------------------------------------- blocks

int min_segment_of(const compressor* cpi, int row, int col, int h_cells, int w_cells) {
  const codec_common& cm = cpi->common;
  // Without segmentation everything belongs to segment 0 and the map is not read.
  if (!cm.hdr.seg.enabled) return 0;
  const uint8_t* map = cpi->segmentation_map.get();
  // One above the largest id the mask lets through, so it marks an area with no cell inside the
  // frame. Such an area yields segment 0.
  int best = 8;
  const int r1 = std::min(row + h_cells, cm.cell_rows), c1 = std::min(col + w_cells, cm.cell_cols);
  for (int r = row; r < r1; ++r)
    for (int c = col; c < c1; ++c) best = std::min<int>(best, map[(size_t)r * cm.cell_cols + c] & 7);
  return best == 8 ? 0 : best;
}

using sb_state = superblock_state;

// Positions x on the block and sets its quantizers, segment and rate
// multiplier; x->mbmi starts from the defaults.
void begin_block(compressor* cpi, search_thread* th, const sb_state& sb, int row, int col, block_shape shape) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  block_state* x = th->x;
  set_block_position(&x->xd, row, col, shape, x->rec);
  const int seg = min_segment_of(cpi, row, col, shape_height_cells[shape], shape_width_cells[shape]);
  const int q = segment_qindex_of(h.seg, seg, sb.qindex);
  x->segment_id = seg;
  x->lossless = h.seg_lossless[seg];
  x->seg_skip = seg_feature_active(h.seg, seg, SEG_SKIP);
  // Setting up the quantizers is skipped while both the index and the segment stay the same. The
  // segment is part of the test because lossless coding and skipping are set per segment, so two
  // segments with equal q can still need different quantizers.
  if (x->bq_qindex != q || x->bq_segment != seg) {
    const int level = qm_level_of(h.seg_lossless[seg], h.quant.qm_enabled, h.quant.qm_min, h.quant.qm_max,
                                  h.quant.base_q);
    for (int pt = 0; pt < 2; ++pt) set_block_quantizer(&x->bq[pt], *cpi->quant, pt, q, level, x->seg_skip);
    x->bq_qindex = q;
    x->bq_segment = seg;
  }
  x->qindex = q;
  x->rd_multiplier = multiplier_from_q(cpi, q);
  x->bit_error_weight = bit_error_weight_of(x->rd_multiplier);
  block_info& bi = x->mbmi;
  std::memset(&bi, 0, sizeof bi);
  bi.shape = shape;
  bi.segment_id = (uint8_t)seg;
  // The block record carries the superblock's index, before the segment adjustment. The adjusted
  // value q is kept in x->qindex and drives the quantizer and the rate multiplier.
  bi.qindex = sb.qindex;
  bi.lf_delta = sb.lf_delta;
  bi.ref[0] = ref_intra;
  bi.ref[1] = ref_none;
  bi.interintra_mode = -1;
  bi.interp_filter[0] = bi.interp_filter[1] = FILTER_SWITCHABLE;
  bi.skip = x->seg_skip;
  // During the search the block description is x->mbmi. commit_block later points xd.bi at the
  // record that belongs to the grid, so code using xd.bi works in both phases.
  x->xd.bi = &bi;
}

// The best modes of one block with their cost: the intra decision on
// intra frames; on inter frames the inter candidate loop, which tries the
// intra modes among its candidates, or the fixed choice of a skip segment.
rd_outcome choose_block_modes(compressor* cpi, search_thread* th, const sb_state& sb, int row, int col,
                              block_shape shape, candidate_context* ctx, int64_t rd_budget) {
  begin_block(cpi, th, sb, row, col, shape);
  // The tree's contexts are reused from one superblock to the next, so results that a mode search
  // might not write are cleared first. count_block adds these differences to the frame statistics,
  // where old values would be counted again.
  ctx->coded_skip = 0;
  for (int k = 0; k < 3; ++k) ctx->ref_mode_diff[k] = ctx->filter_diff[k] = 0;
  if (frame_is_intra(cpi->common.hdr)) return choose_intra_block(cpi, th->x, shape, ctx, rd_budget);
  if (th->x->seg_skip) return decide_skip_segment_block(cpi, th, shape, ctx);
  return search_inter_block(cpi, th, shape, ctx, rd_budget);
}

// Hides the cells of a square area from the grid: while a partition is
// searched, the grid shows only blocks that precede the area in coding
// order, as the decoder's does (candidate lists read it).
void hide_area(codec_common* cm, int row, int col, block_shape shape) {
  // Clips to the frame, as the grid is not written past its last row or column. The corner itself
  // must lie inside the frame, or the range given to std::fill would run backwards.
  const int r1 = std::min(row + shape_height_cells[shape], cm->cell_rows);
  const int c1 = std::min(col + shape_width_cells[shape], cm->cell_cols);
  for (int r = row; r < r1; ++r) std::fill(grid_at(cm, r, col), grid_at(cm, r, c1), nullptr);
}

// Saved entropy, partition and transform-size contexts around a block.
struct context_snapshot {
  // Sixteen entries cover the widest case, a 64x64 block of 4-sample cells. Coefficient contexts
  // are kept per plane, the others once per block.
  uint8_t above_coef[3][16], left_coef[3][16];
  uint8_t above_part[16], left_part[16];
  uint8_t above_txfm[16], left_txfm[16];
};

// Above contexts are indexed by frame column and left contexts by the row within the superblock,
// hence the mask on the left side. Widths are not clipped to the frame, so the above arrays must
// extend past the right edge by part of a block.
void snapshot_contexts(const block_state& x, int row, int col, block_shape shape, context_snapshot* s) {
  const block_ctx& xd = x.xd;
  const frame_header& h = xd.cm->hdr;
  const int w = shape_width_cells[shape], hc = shape_height_cells[shape];
  for (int p = 0; p < 3; ++p) {
    const int ssx = p ? h.ss_x : 0, ssy = p ? h.ss_y : 0;
    const int uc = plane_unit_col(col, p, ssx), ur = plane_unit_row(row, p, ssy);
    // A 4x4 block is one cell wide, and with subsampled chroma the shift would give zero. The
    // minimum of one unit still saves its chroma context.
    const int wu = std::max(1, w >> ssx), hu = std::max(1, hc >> ssy);
    const int mask = (SB_CELLS >> ssy) - 1;
    std::memcpy(s->above_coef[p], xd.planes[p].above_coef + uc, (size_t)wu);
    for (int i = 0; i < hu; ++i) s->left_coef[p][i] = xd.planes[p].left_coef[(ur + i) & mask];
  }
  std::memcpy(s->above_part, xd.above_part + col, (size_t)w);
  std::memcpy(s->above_txfm, xd.above_txfm + col, (size_t)w);
  for (int i = 0; i < hc; ++i) {
    s->left_part[i] = xd.left_part[(row + i) & (SB_CELLS - 1)];
    s->left_txfm[i] = xd.left_txfm[(row + i) & (SB_CELLS - 1)];
  }
}

// Exact inverse of snapshot_contexts. It must get the same position and shape as the snapshot,
// because the unit offsets and counts are computed again from them.
void rewind_contexts(block_state* x, int row, int col, block_shape shape, const context_snapshot& s) {
  block_ctx& xd = x->xd;
  const frame_header& h = xd.cm->hdr;
  const int w = shape_width_cells[shape], hc = shape_height_cells[shape];
  for (int p = 0; p < 3; ++p) {
    const int ssx = p ? h.ss_x : 0, ssy = p ? h.ss_y : 0;
    const int uc = plane_unit_col(col, p, ssx), ur = plane_unit_row(row, p, ssy);
    const int wu = std::max(1, w >> ssx), hu = std::max(1, hc >> ssy);
    const int mask = (SB_CELLS >> ssy) - 1;
    std::memcpy(xd.planes[p].above_coef + uc, s.above_coef[p], (size_t)wu);
    for (int i = 0; i < hu; ++i) xd.planes[p].left_coef[(ur + i) & mask] = s.left_coef[p][i];
  }
  std::memcpy(xd.above_part + col, s.above_part, (size_t)w);
  std::memcpy(xd.above_txfm + col, s.above_txfm, (size_t)w);
  for (int i = 0; i < hc; ++i) {
    xd.left_part[(row + i) & (SB_CELLS - 1)] = s.left_part[i];
    xd.left_txfm[(row + i) & (SB_CELLS - 1)] = s.left_txfm[i];
  }
}

// The decoder's clearing of a skipped block's coefficient flags.
void clear_block_coef_flags(block_state* x) {
  block_ctx& xd = x->xd;
  const frame_header& h = xd.cm->hdr;
  // A block without chroma of its own must leave the chroma flags alone, since they still describe
  // a neighbour.
  const int planes = xd.has_chroma ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int ssx = p ? h.ss_x : 0, ssy = p ? h.ss_y : 0;
    const int uc = plane_unit_col(xd.cell_col, p, ssx), ur = plane_unit_row(xd.cell_row, p, ssy);
    const int w = plane_block_width(xd.shape, ssx) >> 2, hh = plane_block_height(xd.shape, ssy) >> 2;
    std::memset(xd.planes[p].above_coef + uc, 0, (size_t)w);
    const int mask = (SB_CELLS >> ssy) - 1;
    for (int r = 0; r < hh; ++r) xd.planes[p].left_coef[(ur + r) & mask] = 0;
  }
}

}  // namespace

namespace {

// Final coding of an inter block: the prediction of every plane into the
// reconstruction, then (unless the search chose not to code a residual)
// every transform block, its tokens going to the store on output runs.
void finish_inter_block(compressor* cpi, search_thread* th, token_store* tokens, const candidate_context* ctx,
                        bool output, bool* any) {
  block_state* x = th->x;
  block_ctx& xd = x->xd;
  const inter_frame_data& fd = cpi->td.search->inter;
  const inter_pred_ctx pc = inter_prediction_context(fd, *x, x->inter->conv);
  // A failed prediction is recorded for the thread and coding goes on, so the failure surfaces at
  // frame level instead of here.
  if (!predict_inter_block(pc, &xd)) th->failed = 1;
  // Leaving here keeps *any false, which makes commit_block mark the block as skipped and clear
  // its coefficient flags.
  if (ctx->coded_skip || x->seg_skip) return;
  const bool hbd = fb_is_hbd(*x->rec);
  const int planes = xd.has_chroma ? 3 : 1;
  int32_t* values = x->scratch->values;
  int32_t* dq = x->scratch->dq_decoder;
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  for (int p = 0; p < planes; ++p) {
    transform_kind kind;
    const int n = block_tx_blocks(&xd, p, pos, &kind);
    for (int i = 0; i < n; ++i) {
      // The quantized coefficients are left in x->qcoeff for the token store and the dequantized
      // ones in dq for the reconstruction. Both are scratch space, so each transform block must be
      // added and pushed before the next is coded.
      const int eob = code_inter_tx_block(cpi, x, pos[i], p, pos[i].size, kind, values, dq);
      if (eob > 0) *any = true;
      add_tx_residual(&xd, tx_residual{(uint8_t)p, pos[i].size, kind, pos[i].row, pos[i].col, eob, dq}, hbd);
      // Tokens are pushed even when eob is 0. If the whole block turns out empty, commit_block
      // takes them back.
      if (output && !push_tx_tokens(tokens, p, pos[i].size, kind, x->qcoeff, eob,
                                    get_scan(true, pos[i].size, kind).scan))
        th->failed = 1;
    }
  }
}

// The transform-size contexts a coded tree leaves: the sizes of the last
// transforms over each column and row.
void mark_tree_tx_context(block_ctx* xd, const block_info& bi) {
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  const codec_common* cm = xd->cm;
  // The tree is listed only for the part of the block that lies inside the frame.
  const int n = tx_tree_blocks(bi, std::min(xd->w_cells, cm->cell_cols - xd->cell_col),
                               std::min(xd->h_cells, cm->cell_rows - xd->cell_row), pos);
  const int r0 = xd->cell_row & (SB_CELLS - 1);
  for (int i = 0; i < n; ++i) {
    const tx_block_pos& t = pos[i];
    const int tw = tsize_width[t.size] >> 2, th = tsize_height[t.size] >> 2;
    // The stored value is the transform width in samples, repeated for each 4-sample column: a
    // 16-wide transform writes 16 into four entries. Later transforms overwrite earlier ones,
    // which leaves the lowest transform of each column as context.
    for (int j = 0; j < tw && xd->cell_col + t.col + j < cm->above_capacity && t.col + j < xd->w_cells; ++j)
      xd->above_txfm[xd->cell_col + t.col + j] = (uint8_t)tsize_width[t.size];
    for (int k = 0; k < th && r0 + t.row + k < SB_CELLS && t.row + k < xd->h_cells; ++k)
      xd->left_txfm[r0 + t.row + k] = (uint8_t)tsize_height[t.size];
  }
}

// Whether an inter block's transform tree splits any of its largest
// transforms (a frame whose blocks never do codes no trees).
bool tree_splits(const block_ctx& xd, const block_info& bi) {
  if (!uses_tx_tree(xd.cm->hdr, bi)) return false;
  tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
  const codec_common* cm = xd.cm;
  const int n = tx_tree_blocks(bi, std::min(xd.w_cells, cm->cell_cols - xd.cell_col),
                               std::min(xd.h_cells, cm->cell_rows - xd.cell_row), pos);
  // The largest rectangular transform of the shape is the unsplit state, so one transform of a
  // different size is enough to prove a split.
  for (int i = 0; i < n; ++i)
    if (pos[i].size != max_rect_tsize[bi.shape]) return true;
  return false;
}

// What the frame level learns from a coded block: references and filters
// used, the reference-mode and filter statistics of its search.
void count_block(compressor* cpi, search_thread* th, const block_info& bi, const candidate_context* ctx) {
  search_counts& c = th->counts;
  for (int k = 0; k < 3; ++k) {
    c.ref_mode_diff[k] += ctx->ref_mode_diff[k];
    c.filter_diff[k] += ctx->filter_diff[k];
  }
  // Intra blocks still contribute their search differences above, but they have no references or
  // filters to count.
  if (bi.ref[0] <= ref_intra) return;
  const block_shape shape = static_cast<block_shape>(bi.shape);
  // Blocks under 8 samples in either direction set neither flag, so they have no say when
  // code_frame_blocks narrows the frame's reference mode.
  if (shape_width[shape] >= 8 && shape_height[shape] >= 8) {
    if (bi.ref[1] > ref_intra)
      c.compound_used = 1;
    else
      c.single_used = 1;
  }
  // The two directions are counted separately, so one block adds up to two. Values of 3 and above
  // are not real filters and would fall outside the array.
  if (cpi->common.hdr.frame_filter == FILTER_SWITCHABLE)
    for (int d = 0; d < 2; ++d)
      if (bi.interp_filter[d] < 3) ++c.filter_use[bi.interp_filter[d]];
  if (bi.mode == inter_global || bi.mode == comp_global_global) {
    const int cells = shape_width_cells[shape] * shape_height_cells[shape];
    // Weighted by area in cells: a 16x16 block adds 16 to its reference. A compound block credits
    // both references with its full area.
    c.global_motion_use[bi.ref[0]] += cells;
    if (bi.ref[1] > ref_intra) c.global_motion_use[bi.ref[1]] += cells;
  }
}

// Final coding of one block from its candidate context: reconstruction,
// contexts, and for output runs the tokens and colour maps.
void commit_block(compressor* cpi, search_thread* th, token_store* tokens, int row, int col, block_shape shape,
                  candidate_context* ctx, bool output) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  const sb_state& sb = th->sb;
  // The search has moved x to other blocks and perhaps other quantizers since this candidate was
  // chosen, so everything is set up again.
  begin_block(cpi, th, sb, row, col, shape);
  block_state* x = th->x;
  block_ctx& xd = x->xd;
  block_info* bi = info_at(cm, row, col);
  *bi = ctx->info;
  // The copied record holds what the search left in it, so the values that depend on this position
  // and superblock are written over it.
  bi->shape = shape;
  bi->segment_id = (uint8_t)x->segment_id;
  bi->qindex = sb.qindex;
  bi->lf_delta = sb.lf_delta;
  if (bi->ref[0] <= ref_intra) bi->min_tx_square = tsize_square_of_min[bi->tx_size];
  // From here the grid shows this block to its neighbours. Trial runs rely on this so that the
  // next sibling sees it; hide_area removes it again.
  install_block(cm, bi, row, col, shape);
  xd.bi = bi;
  // Chroma fields are reset because a block without chroma codes none, and stale palette or mode
  // values could be read by later blocks. The candidate context keeps its own values, since the
  // record is a copy.
  if (!xd.has_chroma) {
    bi->uv_mode = intra_dc;
    bi->palette_size[1] = 0;
    bi->angle_delta[1] = 0;
  }

  // Remembers the fill level of the store so that the tokens of a block that ends up skipped can
  // be dropped.
  const uint32_t runs_before = tokens ? tokens->run_count : 0, values_before = tokens ? tokens->value_count : 0;
  const int planes = xd.has_chroma ? 3 : 1;
  bool any = false;
  int32_t* values = x->scratch->values;
  const bool inter = bi->ref[0] > ref_intra;
  if (inter) finish_inter_block(cpi, th, tokens, ctx, output, &any);
  // Transform blocks are predicted and coded one at a time, because later intra predictions in the
  // block use the samples reconstructed by earlier ones.
  for (int p = 0; p < planes && !inter; ++p) {
    const int pt = p ? 1 : 0;
    intra_palette_ref pal{};
    const bool has_palette = bi->palette_size[pt] > 0;
    if (has_palette) {
      const int stride = plane_block_width(shape, p ? h.ss_x : 0);
      pal = {bi->palette_colors[p], bi->palette_size[pt], ctx->color_index_map[pt], stride};
    }
    // The choice points at pal, which lives for one pass of the plane loop, so it must not be kept
    // longer.
    const intra_choice pred{p ? bi->uv_mode : bi->mode, bi->angle_delta[pt], has_palette ? &pal : nullptr};
    tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
    transform_kind kind;
    const int n = block_tx_blocks(&xd, p, pos, &kind);
    for (int i = 0; i < n; ++i) {
      const int eob = code_intra_tx_block(cpi, x, pos[i], p, pos[i].size, kind, pred, true, values);
      if (eob > 0) any = true;
      if (output && !push_tx_tokens(tokens, p, pos[i].size, kind, x->qcoeff, eob,
                                    get_scan(false, pos[i].size, kind).scan))
        th->failed = 1;
    }
  }
  // The flag follows the coefficients actually produced, not what the search expected: a single
  // nonzero eob clears it unless the segment forces skipping.
  bi->skip = (uint8_t)(!any || x->seg_skip);
  if (bi->skip) {
    bi->tx_kind = vdct_hdct;
    if (inter) {
      // A skipped inter block has no transform tree: the uniform size.
      bi->tx_size = inter_uniform_tx_size(cpi, *x, shape);
      std::memset(bi->inter_tx_sizes, bi->tx_size, sizeof bi->inter_tx_sizes);
      bi->min_tx_square = tsize_square_of_min[bi->tx_size];
    }
    // An inter block that coded no residual never touched the flags, so the arrays would still
    // show those of the previous neighbours.
    clear_block_coef_flags(x);
    if (output) {
      // Removes the empty transform blocks pushed above. Colour maps are pushed after this point,
      // so a skipped palette block keeps its map.
      tokens->run_count = runs_before;
      tokens->value_count = values_before;
    }
  }
  // Block deltas: the superblock's first block carries them, unless it is
  // a skipped 64x64 block, which codes none and keeps the running values.
  if (h.delta.q_present && (row & (SB_CELLS - 1)) == 0 && (col & (SB_CELLS - 1)) == 0) {
    // The start values are those in force before this superblock, saved by code_superblock_row.
    if (shape == shape_64x64 && bi->skip) {
      bi->qindex = sb.start_qindex;
      bi->lf_delta = sb.start_lf_delta;
    }
    // These become the start values of the next superblock. Trial commits write them too, but the
    // final commit of the superblock's first block runs last and settles them.
    xd.current_qindex = bi->qindex;
    xd.current_lf_delta = bi->lf_delta;
  }
  // Counting and motion storage are limited to the final pass, because a block may be committed
  // many times during trials and would be counted each time.
  if (output) {
    for (int t = 0; t < 2; ++t) {
      if (!bi->palette_size[t]) continue;
      int vw, vh, bw, bh;
      palette_plane_size(&xd, t, &vw, &vh, &bw, &bh);
      if (!push_color_map(tokens, t, ctx->color_index_map[t], bw, vw, vh)) th->failed = 1;
    }
    // Intra blocks code their size even when skipped; skipped inter
    // blocks code none.
    if (!x->lossless && !(inter && bi->skip) &&
        (bi->tx_size != uniform_tx_size(shape, policy_32x32) || (inter && tree_splits(xd, *bi))))
      ++th->counts.tx_below_largest;
    count_block(cpi, th, *bi, ctx);
    if (!store_block_motion(cm, *bi, row, col, shape_width_cells[shape], shape_height_cells[shape])) th->failed = 1;
  }
  // The contexts must match what was coded: the tree's own sizes for a coded tree, the full block
  // size for a skipped inter block, and the uniform transform size for the rest. Neighbouring
  // blocks derive their transform-size costs from them.
  if (inter && !bi->skip && inter_tree_allowed(cpi, *x, shape))
    mark_tree_tx_context(&xd, *bi);
  else if (inter && bi->skip)
    mark_tx_size_context(&xd, shape_width[shape], shape_height[shape]);
  else
    mark_tx_size_context(&xd, tsize_width[bi->tx_size], tsize_height[bi->tx_size]);
}

// Distortion (x 16) of the 8x8 at (row, col) as it is reconstructed now:
// the tuning metric over luma and the squared error of chroma.
int64_t dist_8x8_area(const compressor* cpi, search_thread* th, int row, int col) {
  block_state* x = th->x;
  const frame_header& h = cpi->common.hdr;
  const bool hbd = fb_is_hbd(*x->src);
  // Squared error grows with the square of the sample scale. At 10 bits the shift is 2 * (10 - 8)
  // = 4, which divides by 16 and gives values comparable with 8-bit ones.
  const int bd_shift = hbd ? 2 * (h.bit_depth - 8) : 0;
  // Moves x to the 8x8, so a caller that needs the position of a smaller block must set it again.
  // All blocks in the area must have been reconstructed beforehand.
  set_block_position(&x->xd, row, col, shape_8x8, x->rec);
  plane_block pb;
  setup_plane_block(*x, 0, &pb);
  // The crop limits keep samples beyond the picture edge out of the measurement.
  int64_t d = distortion_8x8(cpi, *x, pb.src, pb.src_stride, pb.dst, pb.dst_stride, 8, 8, std::min(8, pb.crop_w),
                             std::min(8, pb.crop_h), x->qindex);
  for (int p = 1; p <= 2; ++p) {
    setup_plane_block(*x, p, &pb);
    d += (int64_t)(plane_sse(pb.src, pb.src_stride, pb.dst, pb.dst_stride, std::min(pb.bw, pb.crop_w),
                             std::min(pb.bh, pb.crop_h), hbd) >> bd_shift);
  }
  return d * 16;
}

// Rate of signalling a split. When both halves start inside the frame, the full set of splits is
// coded. When one direction is cut off, the choice is just quarters or not, and when both are cut
// off quarters are implied and cost nothing.
int split_cost_of(const block_state& x, int row, int col, block_shape square, split_kind split, bool lower_inside,
                  bool right_inside) {
  const mode_costs& mc = *x.mc;
  const int ctx = split_context_of(x.xd.above_part, x.xd.left_part, row, col, square);
  if (lower_inside && right_inside) return mc.partition[ctx][split];
  if (right_inside) return mc.partition_right_only[ctx][split == split_quad ? 1 : 0];
  if (lower_inside) return mc.partition_lower_only[ctx][split == split_quad ? 1 : 0];
  return 0;
}

inline bool is_valid(const rd_outcome& r) { return rd_is_valid(r); }

rd_outcome add_rate(rd_outcome r, int64_t rate, int rd_multiplier) {
  // Adds in 64 bits and saturates one below INT_MAX, so that a huge rate can't wrap to a negative
  // value and look cheap.
  const int64_t total = std::min<int64_t>((int64_t)r.rate + rate, INT_MAX - 1);
  r.rate = (int32_t)total;
  r.rdcost = rd_total(r.rate, r.dist, rd_multiplier);
  return r;
}

// The frame-wide multiplier the partition costs are weighed with.
int frame_multiplier(const compressor* cpi, const sb_state& sb) {
  // Built from the superblock's index without the segment adjustment, unlike x->rd_multiplier.
  // Sums over blocks of different segments are therefore compared on one scale.
  const frame_header& h = cpi->common.hdr;
  return multiplier_from_q(cpi, std::clamp(sb.qindex + h.quant.dc_y_delta, 0, 255));
}

}  // namespace

// Replays the partition stored in the node tree, in coding order. With trial_only set it updates
// reconstruction, grid and contexts but writes no tokens. The node's partition field must have
// been set, here and in the children it leads to.
void commit_partition(compressor* cpi, search_thread* th, token_store* tokens, int row, int col, bool trial_only,
                      block_shape shape, partition_node* node) {
  codec_common* cm = &cpi->common;
  if (row >= cm->cell_rows || col >= cm->cell_cols) return;
  const bool output = !trial_only;
  const split_kind split = static_cast<split_kind>(node->partition);
  const block_shape sub = subsize_of(shape, split);
  const int step = shape_width_cells[shape] >> 1;
  switch (split) {
    case split_none: commit_block(cpi, th, tokens, row, col, shape, &node->whole, output); break;
    case split_horizontal:
      commit_block(cpi, th, tokens, row, col, sub, &node->horz_halves[0], output);
      // A half that starts outside the frame is not coded at all.
      if (row + step < cm->cell_rows)
        commit_block(cpi, th, tokens, row + step, col, sub, &node->horz_halves[1], output);
      break;
    case split_vertical:
      commit_block(cpi, th, tokens, row, col, sub, &node->vert_halves[0], output);
      if (col + step < cm->cell_cols)
        commit_block(cpi, th, tokens, row, col + step, sub, &node->vert_halves[1], output);
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        // Bit 1 of i selects the lower row and bit 0 the right column, so the order is top left,
        // top right, bottom left, bottom right.
        const int r = row + (i >> 1) * step, c = col + (i & 1) * step;
        // 4x4 quarters can't be divided further and are committed directly, without reading a
        // partition from the child.
        if (shape == shape_8x8) {
          if (r < cm->cell_rows && c < cm->cell_cols)
            commit_block(cpi, th, tokens, r, c, sub, &node->quarters[i]->whole, output);
        } else {
          commit_partition(cpi, th, tokens, r, c, trial_only, sub, node->quarters[i]);
        }
      }
      // Marking the split context here as well would overwrite the finer sizes set by the
      // children.
      if (shape != shape_8x8) return;  // the children updated the contexts
      break;
  }
  if (shape >= shape_8x8 && shape <= shape_64x64)
    mark_split_context(th->x->xd.above_part, th->x->xd.left_part, row, col, sub, shape);
}

namespace {

// Both ends are inclusive and are compared as shape numbers.
struct size_range {
  int min_shape, max_shape;
};

bool on_active_edge(const compressor*, int, int, int) { return false; }  // two-pass statistics only

// Largest square that fits the rows and columns left from (row, col).
int fitting_square(const codec_common& cm, int row, int col, int shape) {
  // Each step halves the square. With 10 rows left a 64x64 needs 16 and is rejected, while a 32x32
  // needs 8 and fits if the columns allow it. The result is 4x4 at the smallest, whether or not
  // that fits.
  while (shape > shape_4x4 &&
         (row + shape_height_cells[shape] > cm.cell_rows || col + shape_width_cells[shape] > cm.cell_cols))
    shape = shape == shape_64x64 ? shape_32x32 : shape == shape_32x32 ? shape_16x16
          : shape == shape_16x16 ? shape_8x8 : shape_4x4;
  return shape;
}

// Estimates the useful block sizes of a superblock from the shapes chosen in the superblocks to
// the left and above and, on inter frames, at the same place in the previous frame.
size_range neighbour_size_range(compressor* cpi, search_thread* th, int row, int col) {
  const codec_common& cm = cpi->common;
  const block_ctx& xd = th->x->xd;
  const speed_features& sf = cpi->sf;
  // The full range, kept when there is nothing to learn from, as for the first superblock of a
  // tile on an intra frame.
  size_range r{shape_4x4, shape_64x64};
  const bool left_in = col > xd.tile.col_start, above_in = row > xd.tile.row_start;
  const bool inter = frame_is_intra(cm.hdr) == false;
  if (left_in || above_in || inter) {
    // Starts inverted, so the first shape seen sets both ends. If none is seen, lo stays above hi
    // and the full range is kept.
    int lo = shape_64x64, hi = shape_4x4;
    const auto widen = [&](int s) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    };
    if (inter && cm.prev_grid)
      for (int i = 0; i < SB_CELLS && row + i < cm.cell_rows; ++i)
        for (int j = 0; j < SB_CELLS && col + j < cm.cell_cols; ++j) {
          const block_info* b = cm.prev_grid[(ptrdiff_t)(row + i) * cm.grid_stride + col + j];
          // Without a block in the previous grid the cell counts as 4x4, which pulls the lower end
          // down to the smallest size.
          widen(b ? b->shape : shape_4x4);
        }
    // Every cell of the superblock to the left and of the one above.
    const auto widen_superblock = [&](int r0, int c0) {
      for (int i = 0; i < SB_CELLS && r0 + i < cm.cell_rows; ++i)
        for (int j = 0; j < SB_CELLS && c0 + j < cm.cell_cols; ++j) {
          const block_info* b = *grid_at(&cm, r0 + i, c0 + j);
          if (b) widen(b->shape);
        }
    };
    if (left_in) widen_superblock(row, col - SB_CELLS);
    if (above_in) widen_superblock(row - SB_CELLS, col);
    if (lo <= hi) {
      if (sf.auto_partition_range == AUTO_RANGE_RELAXED) {
        lo = relaxed_min_shape[lo];
        hi = relaxed_max_shape[hi];
      }
      r = {lo, hi};
    }
  }
  // Applied after the relaxing step, which could have raised the upper end beyond what fits in the
  // frame.
  r.max_shape = fitting_square(cm, row, col, r.max_shape);
  if (on_active_edge(cpi, row, col, SB_CELLS)) {
    r.min_shape = shape_4x4;
  } else {
    // The lower end never exceeds the upper end, and the speed setting limits how high it may go.
    r.min_shape = std::min(sf.lowest_auto_min_partition, std::min(r.min_shape, r.max_shape));
  }
  // Without rectangular splits the squares must be able to reach a size that fits inside the upper
  // end, or no square in the range would remain.
  if (sf.square_only) r.min_shape = std::min<int>(r.min_shape, largest_square_inside[r.max_shape]);
  r.min_shape = std::min(r.min_shape, (int)shape_64x64);
  r.max_shape = std::min(r.max_shape, (int)shape_64x64);
  return r;
}

// Range for one 16x16 area, taken from its 4x4 cells in the previous frame and from the cells
// directly to the left and above. Missing blocks are ignored, unlike in neighbour_size_range.
size_range colocated_size_range(compressor* cpi, search_thread* th, int row, int col) {
  const codec_common& cm = cpi->common;
  const block_ctx& xd = th->x->xd;
  int lo = shape_64x64, hi = shape_4x4;
  const auto widen = [&](const block_info* b) {
    if (!b) return;
    lo = std::min<int>(lo, b->shape);
    hi = std::max<int>(hi, b->shape);
  };
  if (cm.prev_grid)
    for (int i = 0; i < 4 && row + i < cm.cell_rows; ++i)
      for (int j = 0; j < 4 && col + j < cm.cell_cols; ++j)
        widen(cm.prev_grid[(ptrdiff_t)(row + i) * cm.grid_stride + col + j]);
  if (col > xd.tile.col_start)
    for (int i = 0; i < 4 && row + i < cm.cell_rows; ++i) widen(*grid_at(&cm, row + i, col - 1));
  if (row > xd.tile.row_start)
    for (int j = 0; j < 4 && col + j < cm.cell_cols; ++j) widen(*grid_at(&cm, row - 1, col + j));
  // Nothing was seen, so the range is left open.
  if (lo > hi) return {shape_4x4, shape_64x64};
  // If all the cells agree, the range would be a single size. It is widened so the search can
  // still move: 16x16 everywhere gives 8x8 to 32x32.
  if (lo == hi) {
    lo = relaxed_min_shape[lo];
    hi = relaxed_max_shape[hi];
  }
  return {std::min(lo, (int)shape_64x64), std::min(hi, (int)shape_64x64)};
}

}  // namespace

// ---------------------------------------------------------------- search

namespace {


}  // namespace

// Finds the cheapest way to code a square, trying whole, quarters, horizontal halves and vertical
// halves in that order. rd_budget shrinks with each success, so later trials can stop early.
// Returns an invalid outcome if nothing beats the budget. Otherwise node->partition holds the
// choice and, except for a fourth child, the winner has been committed.
rd_outcome search_partition(compressor* cpi, search_thread* th, token_store* tokens, int row, int col,
                            block_shape shape, int64_t rd_budget, partition_node* node) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  const speed_features& sf = cpi->sf;
  block_state* x = th->x;
  const int cells = shape_width_cells[shape];
  const int step = cells >> 1;
  const bool big = shape >= shape_8x8;
  // Tests whether the lower half starts inside the frame, not whether it ends there. A block may
  // hang over the edge by less than half its size.
  const bool lower_inside = row + step < cm->cell_rows;
  const bool right_inside = col + step < cm->cell_cols;
  bool allow_none = lower_inside && right_inside;
  // A 4x4 has no splits, so coding it whole is the one option left.
  if (!big) allow_none = true;
  // The subsampling test excludes halves whose chroma would be too narrow for the format, matching
  // the checks in evaluate_given_partition.
  bool allow_horz = big && right_inside && h.ss_y <= h.ss_x;
  bool allow_vert = big && lower_inside && h.ss_x <= h.ss_y;
  bool allow_split = big;
  // At the bottom edge the upper half is the only part inside the frame, so this split stays
  // available when range or speed limits would rule it out.
  const bool force_horz = big && !lower_inside && right_inside;
  const bool force_vert = big && !right_inside && lower_inside;
  bool do_rect = true;

  set_block_position(&x->xd, row, col, shape, x->rec);
  const int mult = frame_multiplier(cpi, th->sb);

  int range_min = th->sb.min_shape, range_max = th->sb.max_shape;
  bool range_active = th->sb.range_active;
  if (sf.use_chessboard && shape == shape_16x16) {
    // Chooses half of the 16x16 blocks in a chequered pattern that flips with each frame. At frame
    // counter 0, quarters 0 and 3 give k = 1 and get the narrower range; at counter 1, quarters 1
    // and 2 do.
    const int k = (node->index == 0 || node->index == 3) + (int)cm->frame_counter;
    if ((k & 1) && range_min < shape_16x16 && shape_16x16 < range_max) {
      const size_range r = colocated_size_range(cpi, th, row, col);
      range_min = r.min_shape;
      range_max = r.max_shape;
      range_active = true;
    }
  }
  if (range_active && big) {
    const bool in_range = range_min <= shape && shape <= range_max;
    allow_none = allow_none && in_range;
    // Halves are smaller than the square itself, so the square must lie strictly above the lower
    // end. With a range of 16x16 to 32x32, a 64x64 may only be quartered, a 32x32 may try
    // everything, and a 16x16 is coded whole.
    const bool rect_ok = range_min < shape && shape <= range_max;
    allow_horz = allow_horz && (rect_ok || force_horz);
    allow_vert = allow_vert && (rect_ok || force_vert);
    allow_split = allow_split && (shape > range_min || (!allow_none && !allow_horz && !allow_vert));
  }
  if (sf.square_only && big) {
    allow_horz = allow_horz && force_horz;
    allow_vert = allow_vert && force_vert;
  }
  // Ensures at least one candidate, for example at a frame corner where neither the whole block
  // nor a half is allowed.
  if (big && !allow_none && !allow_horz && !allow_vert) allow_split = true;

  context_snapshot saved;
  // Each trial below ends by restoring this snapshot and hiding the area, so all candidates are
  // costed from the same surroundings.
  snapshot_contexts(*x, row, col, shape, &saved);
  rd_outcome best = invalid_rd();
  split_kind best_split = split_none;
  bool do_split = allow_split;

  // Whole block.
  if (allow_none) {
    rd_outcome r = choose_block_modes(cpi, th, th->sb, row, col, shape, &node->whole, rd_budget);
    if (is_valid(r)) {
      // A 4x4 signals no partition, so just its cost is recomputed with the common multiplier.
      if (big) r = add_rate(r, split_cost_of(*x, row, col, shape, split_none, lower_inside, right_inside), mult);
      else r.rdcost = rd_total(r.rate, r.dist, mult);
      if (r.rdcost < rd_budget) {
        best = r;
        best_split = split_none;
        rd_budget = r.rdcost;
        // A block good enough to be skipped ends the search early, both for quarters and for
        // halves. Lossless blocks are excluded, since any distortion limit would be meaningless
        // for them.
        if (big && !x->lossless && node->whole.skippable &&
            partition_breakout(r.dist, r.rate, shape, sf.partition_breakout_dist, sf.partition_breakout_rate)) {
          do_split = false;
          do_rect = false;
        }
      }
    }
    rewind_contexts(x, row, col, shape, saved);
    hide_area(cm, row, col, shape);
    // Keeps the vectors found for the whole block as starting points for the quarters, whose own
    // searches overwrite x->pred_mv.
    if (sf.adaptive_motion_search)
      for (int r = 0; r < REF_FRAMES; ++r) mv_to(x->pred_mv[r], node->whole.pred_mv[r]);
  }

  // Four quarters.
  if (do_split) {
    const block_shape sub = subsize_of(shape, split_quad);
    rd_outcome sum{0, 0, 0};
    bool valid = true;
    int visited = 0;
    // Stops as soon as the running cost reaches the budget, since adding more quarters can't lower
    // it.
    for (int i = 0; i < 4 && valid && sum.rdcost < rd_budget; ++i) {
      const int r = row + (i >> 1) * step, c = col + (i & 1) * step;
      // Counted before the frame test, so quarters outside the frame count as done. A value of 4
      // shows that the loop was not cut short.
      ++visited;
      if (r >= cm->cell_rows || c >= cm->cell_cols) continue;
      partition_node* child = node->quarters[i];
      child->index = i;
      if (sf.adaptive_motion_search && allow_none)
        for (int r = 0; r < REF_FRAMES; ++r) x->pred_mv[r] = mv_from(node->whole.pred_mv[r]);
      rd_outcome cr;
      if (shape == shape_8x8) {
        cr = choose_block_modes(cpi, th, th->sb, r, c, sub, &child->whole, rd_budget - sum.rdcost);
        if (is_valid(cr)) {
          child->partition = split_none;
          // The next quarter predicts from this one and reads its contexts, so it is reconstructed
          // now. The fourth has no later sibling and waits for the parent's commit.
          if (i != 3) commit_block(cpi, th, tokens, r, c, sub, &child->whole, false);
        }
      } else {
        cr = search_partition(cpi, th, tokens, r, c, sub, rd_budget - sum.rdcost, child);
      }
      if (!is_valid(cr)) {
        valid = false;
        break;
      }
      sum.rate = (int32_t)std::min<int64_t>((int64_t)sum.rate + cr.rate, INT_MAX - 1);
      sum.dist += cr.dist;
      // Computed from the summed rate and distortion instead of adding the children's costs, so
      // that rounding does not build up.
      sum.rdcost = rd_total(sum.rate, sum.dist, mult);
    }
    // This distortion metric is defined on 8x8 areas, so the sum over the 4x4 blocks is replaced
    // by a measurement of the reconstructed area.
    if (valid && visited == 4 && x->dist_8x8 && shape == shape_8x8) {
      // The metric sees the whole 8x8: reconstruct the fourth block too.
      const int r3 = row + step, c3 = col + step;
      if (r3 < cm->cell_rows && c3 < cm->cell_cols)
        commit_block(cpi, th, tokens, r3, c3, subsize_of(shape, split_quad), &node->quarters[3]->whole, false);
      sum.dist = dist_8x8_area(cpi, th, row, col);
      sum.rdcost = rd_total(sum.rate, sum.dist, mult);
    }
    if (valid && visited == 4 && sum.rdcost < rd_budget) {
      sum = add_rate(sum, split_cost_of(*x, row, col, shape, split_quad, lower_inside, right_inside), mult);
      if (sum.rdcost < rd_budget) {
        best = sum;
        best_split = split_quad;
        rd_budget = sum.rdcost;
      } else if (sf.less_rectangular_check) {
        // Quarters that lose to the whole block suggest that halves would lose too. If the whole
        // block was not allowed there is no such comparison, and the halves stay in play.
        do_rect = do_rect && !allow_none;
      }
    } else if (sf.less_rectangular_check) {
      do_rect = do_rect && !allow_none;
    }
    rewind_contexts(x, row, col, shape, saved);
    hide_area(cm, row, col, shape);
  }

  // Two halves, one above the other, then side by side.
  for (int dir = 0; dir < 2; ++dir) {
    const bool horz = dir == 0;
    if (!(horz ? allow_horz : allow_vert)) continue;
    // An early exit does not remove a half split forced by the frame edge.
    if (!do_rect && !(horz ? force_horz : force_vert)) continue;
    const split_kind split = horz ? split_horizontal : split_vertical;
    const block_shape sub = subsize_of(shape, split);
    candidate_context* halves = horz ? node->horz_halves : node->vert_halves;
    rd_outcome sum = choose_block_modes(cpi, th, th->sb, row, col, sub, &halves[0], rd_budget);
    const int r2 = horz ? row + step : row, c2 = horz ? col : col + step;
    const bool second_inside = r2 < cm->cell_rows && c2 < cm->cell_cols;
    if (is_valid(sum)) sum.rdcost = rd_total(sum.rate, sum.dist, mult);
    // When the second half lies outside the frame, the first half alone is the complete cost. When
    // the first already exceeds the budget, the second is not searched.
    if (is_valid(sum) && sum.rdcost < rd_budget && second_inside) {
      // The second half needs the first one's samples, contexts and grid entry.
      commit_block(cpi, th, tokens, row, col, sub, &halves[0], false);
      const rd_outcome r1 = choose_block_modes(cpi, th, th->sb, r2, c2, sub, &halves[1], rd_budget - sum.rdcost);
      if (is_valid(r1)) {
        sum.rate = (int32_t)std::min<int64_t>((int64_t)sum.rate + r1.rate, INT_MAX - 1);
        sum.dist += r1.dist;
        if (x->dist_8x8 && shape == shape_8x8) {
          commit_block(cpi, th, tokens, r2, c2, sub, &halves[1], false);
          sum.dist = dist_8x8_area(cpi, th, row, col);
        }
        sum.rdcost = rd_total(sum.rate, sum.dist, mult);
      } else {
        sum = invalid_rd();
      }
    }
    if (is_valid(sum) && sum.rdcost < rd_budget) {
      sum = add_rate(sum, split_cost_of(*x, row, col, shape, split, lower_inside, right_inside), mult);
      if (sum.rdcost < rd_budget) {
        best = sum;
        best_split = split;
        rd_budget = sum.rdcost;
      }
    }
    rewind_contexts(x, row, col, shape, saved);
    hide_area(cm, row, col, shape);
  }

  // node->partition is left as it was, so the caller must not commit this node.
  if (!is_valid(best)) return best;
  node->partition = best_split;
  // A fourth child is skipped because its parent commits the whole square anyway. The 64x64 root
  // has index 4 and gets here with trial_only false, which makes this its final pass with tokens.
  if (node->index != 3) commit_partition(cpi, th, tokens, row, col, shape != shape_64x64, shape, node);
  return best;
}

// ---------------------------------------------------------------- given partitions

void fill_fixed_partition(compressor* cpi, int row, int col, block_shape shape) {
  codec_common* cm = &cpi->common;
  const int r1 = row + SB_CELLS, c1 = col + SB_CELLS;
  // A superblock that lies wholly inside the frame can be tiled directly with the given shape.
  const bool inside = r1 <= cm->cell_rows && c1 <= cm->cell_cols;
  if (inside) {
    const int hs = shape_height_cells[shape], ws = shape_width_cells[shape];
    for (int r = row; r < r1; r += hs)
      for (int c = col; c < c1; c += ws) {
        block_info* bi = info_at(cm, r, c);
        // Just the shape and the grid pointers matter here: evaluate_given_partition reads the
        // shapes and commit_block later fills the rest.
        bi->shape = shape;
        install_block(cm, bi, r, c, shape);
      }
    return;
  }
  // At the frame edge: blocks are placed in raster order of the cells they
  // start at, each as large as fits (8x8 at most outside the frame).
  bool covered[SB_CELLS][SB_CELLS] = {};
  for (int i = 0; i < SB_CELLS; ++i)
    for (int j = 0; j < SB_CELLS; ++j) {
      if (covered[i][j]) continue;
      const int r = row + i, c = col + j;
      const bool out = r >= cm->cell_rows || c >= cm->cell_cols;
      const int s = out ? std::min<int>(shape, shape_8x8) : fitting_square(*cm, r, c, shape);
      // The width serves for both directions below, so in this branch the shape must be square.
      const int n = shape_width_cells[s];
      for (int a = 0; a < n && i + a < SB_CELLS; ++a)
        for (int b = 0; b < n && j + b < SB_CELLS; ++b) covered[i + a][j + b] = true;
      // Cells outside the frame are marked as covered but get no block record.
      if (out) continue;
      block_info* bi = info_at(cm, r, c);
      bi->shape = s;
      install_block(cm, bi, r, c, static_cast<block_shape>(s));
    }
}

// Codes the partition already present in the grid, choosing modes for its blocks without comparing
// other splits. It must be entered at 64x64, because that level copies the shapes that the smaller
// levels read. No budget applies, so a block fails only when it has no valid mode.
rd_outcome evaluate_given_partition(compressor* cpi, search_thread* th, token_store* tokens, int row, int col,
                                    block_shape shape, bool reconstruct, partition_node* node) {
  codec_common* cm = &cpi->common;
  block_state* x = th->x;
  if (row >= cm->cell_rows || col >= cm->cell_cols) return {0, 0, 0};
  const int step = shape_width_cells[shape] >> 1;
  const bool big = shape >= shape_8x8;
  const bool lower_inside = row + step < cm->cell_rows, right_inside = col + step < cm->cell_cols;
  if (shape == shape_64x64) {
    // The partition to evaluate leaves the grid: the grid shows only the
    // blocks coded so far.
    for (int i = 0; i < SB_CELLS; ++i)
      for (int j = 0; j < SB_CELLS; ++j) {
        const bool in = row + i < cm->cell_rows && col + j < cm->cell_cols;
        const block_info* b = in ? *grid_at(cm, row + i, col + j) : nullptr;
        th->sb.given[i][j] = b ? (uint8_t)b->shape : (uint8_t)shape_invalid;
      }
    hide_area(cm, row, col, shape);
  }
  split_kind split = split_none;
  if (big) {
    // The shape at the top left cell tells how this square is divided.
    const uint8_t given = th->sb.given[row & (SB_CELLS - 1)][col & (SB_CELLS - 1)];
    const block_shape bs = given != shape_invalid ? static_cast<block_shape>(given) : shape;
    const bool narrower = shape_width[bs] < shape_width[shape], shorter = shape_height[bs] < shape_height[shape];
    // A given 16x16 is smaller both ways than 64x64 and 32x32, so both are quartered, and the
    // 16x16 level codes it whole. A given 64x32 is shorter only, which means horizontal halves.
    split = narrower && shorter ? split_quad : shorter ? split_horizontal : narrower ? split_vertical : split_none;
  }
  // The frame edge and the subsampling decide what the syntax allows.
  const frame_header& h = cm->hdr;
  if (big) {
    // A split the syntax can't express falls back to quarters. The children then read a given
    // shape larger than themselves, which counts as whole, so a 64x64 at the edge becomes the
    // largest squares that are allowed.
    if (split == split_none && !(lower_inside && right_inside)) split = split_quad;
    if (split == split_horizontal && (!right_inside || h.ss_y > h.ss_x)) split = split_quad;
    if (split == split_vertical && (!lower_inside || h.ss_x > h.ss_y)) split = split_quad;
  }
  set_block_position(&x->xd, row, col, shape, x->rec);
  const int mult = frame_multiplier(cpi, th->sb);
  const block_shape sub = subsize_of(shape, split);
  rd_outcome sum{0, 0, 0};
  bool valid = true;
  // Sums the parts; the first invalid one makes the whole square invalid and stops the loops
  // below.
  const auto add = [&](const rd_outcome& r) {
    if (!is_valid(r)) {
      valid = false;
      return;
    }
    sum.rate = (int32_t)std::min<int64_t>((int64_t)sum.rate + r.rate, INT_MAX - 1);
    sum.dist += r.dist;
  };
  switch (split) {
    case split_none: add(choose_block_modes(cpi, th, th->sb, row, col, shape, &node->whole, INT64_MAX)); break;
    case split_horizontal:
    case split_vertical: {
      candidate_context* halves = split == split_horizontal ? node->horz_halves : node->vert_halves;
      add(choose_block_modes(cpi, th, th->sb, row, col, sub, &halves[0], INT64_MAX));
      const int r2 = split == split_horizontal ? row + step : row, c2 = split == split_horizontal ? col : col + step;
      if (valid && r2 < cm->cell_rows && c2 < cm->cell_cols) {
        commit_block(cpi, th, tokens, row, col, sub, &halves[0], false);
        add(choose_block_modes(cpi, th, th->sb, r2, c2, sub, &halves[1], INT64_MAX));
      }
      break;
    }
    default:
      for (int i = 0; i < 4 && valid; ++i) {
        const int r = row + (i >> 1) * step, c = col + (i & 1) * step;
        if (r >= cm->cell_rows || c >= cm->cell_cols) continue;
        partition_node* child = node->quarters[i];
        child->index = i;
        if (shape == shape_8x8) {
          const rd_outcome cr = choose_block_modes(cpi, th, th->sb, r, c, sub, &child->whole, INT64_MAX);
          add(cr);
          child->partition = split_none;
          if (valid && i != 3) commit_block(cpi, th, tokens, r, c, sub, &child->whole, false);
        } else {
          // As in the search, the first three children are reconstructed for their siblings and
          // the fourth is left to the parent.
          add(evaluate_given_partition(cpi, th, tokens, r, c, sub, i != 3, child));
        }
      }
      break;
  }
  if (!valid) return invalid_rd();
  if (big) sum.rate += split_cost_of(*x, row, col, shape, split, lower_inside, right_inside);
  sum.rdcost = rd_total(sum.rate, sum.dist, mult);
  node->partition = split;
  if (reconstruct) commit_partition(cpi, th, tokens, row, col, shape != shape_64x64, shape, node);
  return sum;
}

// ---------------------------------------------------------------- rows and tiles

namespace {

void delta_q_of_superblock(const compressor* cpi, int row, int col, sb_state* sb) {
  const frame_header& h = cpi->common.hdr;
  const int base = h.quant.base_q;
  // Without block deltas the superblock keeps the running values.
  sb->qindex = sb->start_qindex;
  sb->lf_delta = sb->start_lf_delta;
  if (!h.delta.q_present) return;
  const int width = h.width;
  const int i = ((((row >> 3) * ((width + 63) >> 6)) + (col >> 3) + 8) & 31) - 16;
  // Folds i, which runs from -16 to 15, into a triangle wave: -16 gives 8, -1 gives -7, 0 gives -8
  // and 15 gives 7.
  const int offset = i < 0 ? -8 - i : i - 8;
  const int res = 1 << h.delta.q_res_log2;
  const int q = std::clamp(base + offset, res, 256 - res);
  // Deltas are coded in steps of res, so the difference is rounded to the nearest multiple. With
  // res = 4 and base = 100, q = 103 gives (2 + 3) & ~3 = 4 and index 104, while q = 97 gives -4
  // and index 96.
  const int delta = (res / 2 + q - base) & ~(res - 1);
  // The lower bound of 1 keeps a delta from taking the index to 0.
  sb->qindex = std::clamp(base + delta, 1, 255);
  if (h.delta.lf_present) {
    const int lf_res = 1 << h.delta.lf_res_log2;
    // Half the offset is rounded the same way, and negative results become 0. With lf_res = 4, an
    // offset of 8 gives 4 and an offset of -8 gives 0.
    sb->lf_delta = std::clamp((lf_res / 2 + offset / 2) & ~(lf_res - 1), 0, 63);
  }
}

// Runs the superblock just committed through the block writer on the
// tile's probabilities and refreshes the cost tables from them.
void adapt_tile_costs(search_thread* th, int row, int col) {
  // Must run once per superblock, after its final commit, because the writer's cursor reads on
  // through the tokens where the last call stopped. After a failure it stays off for the rest of
  // the tile.
  if (!th->shadow_ok) return;
  if (!write_superblock(&th->shadow, &th->shadow_xd, &th->shadow_cursor, row, col) || th->shadow.enc.failed) {
    th->shadow_ok = false;  // costs stay as they are
    return;
  }
  // Without this reset the buffer would grow with each superblock.
  th->shadow.enc.pending_count = 0;  // the bytes are not needed
  fill_mode_costs(&th->scratch->mc, *th->tile_fc);
  fill_coef_costs(&th->scratch->cc, *th->tile_fc);
}

// Prepares the shadow writer of a tile; without its buffers the costs
// simply stay those of the frame's probabilities.
void start_shadow_writer(compressor* cpi, search_thread* th, const tile_bounds& b, token_store* tokens) {
  codec_common* cm = &cpi->common;
  // Set first, so that any early return below leaves the adaptation switched off.
  th->shadow_ok = false;
  if (!th->tile_fc) {
    th->tile_fc.reset(static_cast<frame_context*>(block_alloc_aligned(32, sizeof(frame_context))));
    if (!th->tile_fc) return;
  }
  // Private above contexts: 3 coefficient planes, partition, transform
  // size and segment prediction, one byte per cell column each.
  const int cols = cm->above_capacity;
  if (th->shadow_above_size < cols * 6) {
    th->shadow_above = block_array<uint8_t>((size_t)cols * 6);
    // A size of 0 after a failed allocation makes the next tile try again.
    th->shadow_above_size = th->shadow_above ? cols * 6 : 0;
    if (!th->shadow_above) return;
  }
  std::memset(th->shadow_above.get(), 0, (size_t)cols * 6);
  *th->tile_fc = *cm->fc;
  // The writer is opened once and then kept, so the coder state of the previous tile is reset by
  // hand below.
  if (!th->shadow.enc.pending) open_symbol_writer(&th->shadow, nullptr);
  if (th->shadow.enc.failed || !th->shadow.enc.pending) return;
  symbol_encoder& e = th->shadow.enc;
  e.pending_count = 0;
  e.base = 0;
  e.range = 0x8000;
  e.bit_count = -9;
  block_ctx& w = th->shadow_xd;
  // The shadow has its own block context, so that writing does not disturb the contexts the search
  // is using.
  w = block_ctx{};
  w.cm = cm;
  w.tile = b;
  const frame_header& h = cm->hdr;
  uint8_t* a = th->shadow_above.get();
  for (int p = 0; p < 3; ++p) {
    w.planes[p].ss_x = p ? h.ss_x : 0;
    w.planes[p].ss_y = p ? h.ss_y : 0;
    // The buffer is cut into six slices of cols bytes: three coefficient planes, then partition,
    // transform size and segment prediction.
    w.planes[p].above_coef = a + (size_t)p * cols;
    w.planes[p].left_coef = w.left_coef_storage[p];
  }
  w.above_part = a + (size_t)3 * cols;
  w.above_txfm = a + (size_t)4 * cols;
  w.above_seg_pred = a + (size_t)5 * cols;
  w.bit_depth = h.bit_depth;
  w.current_qindex = h.quant.base_q;
  w.current_lf_delta = 0;
  // The writer adapts this private copy; the frame's probabilities in cm->fc stay as they are for
  // other tiles.
  w.fc = th->tile_fc.get();
  w.counts = nullptr;
  th->shadow_cursor = token_cursor{};
  th->shadow_cursor.store = tokens;
  th->shadow_ok = true;
}

void code_superblock_row(compressor* cpi, search_thread* th, int row, token_store* tokens) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  block_state* x = th->x;
  block_ctx& xd = x->xd;
  sb_state& sb = th->sb;
  start_superblock_row(&xd);
  // Both contexts have to begin each row together, or the writer's costs would no longer match
  // what the search codes.
  if (th->shadow_ok) start_superblock_row(&th->shadow_xd);
  for (int col = xd.tile.col_start; col < xd.tile.col_end; col += SB_CELLS) {
    // Saved before the search, because its trial commits change the running values.
    sb.start_qindex = xd.current_qindex;
    sb.start_lf_delta = xd.current_lf_delta;
    delta_q_of_superblock(cpi, row, col, &sb);
    sb.segment_skip = false;
    if (h.seg.enabled) {
      const int seg = min_segment_of(cpi, row, col, SB_CELLS, SB_CELLS);
      // Uses the smallest segment id in the superblock. If that segment is skipped, no partition
      // is searched and one fixed 64x64 partition is coded instead.
      sb.segment_skip = seg_feature_active(h.seg, seg, SEG_SKIP);
    }
    x->source_variance_valid = 0;
    partition_node* root = th->tree->root;
    root->index = 4;
    sb.range_active = false;
    sb.min_shape = shape_4x4;
    sb.max_shape = shape_64x64;
    if (sb.segment_skip) {
      fill_fixed_partition(cpi, row, col, shape_64x64);
      evaluate_given_partition(cpi, th, tokens, row, col, shape_64x64, true, root);
      adapt_tile_costs(th, row, col);
      continue;
    }
    if (cpi->sf.auto_partition_range) {
      // The automatic range narrows the speed setting's range.
      const size_range r = neighbour_size_range(cpi, th, row, col);
      const int lo = cpi->sf.default_min_partition, hi = cpi->sf.default_max_partition;
      sb.range_active = true;
      sb.min_shape = std::clamp(r.min_shape, lo, hi);
      // Clamping from min_shape upwards keeps the range from being inverted when the lower end was
      // raised.
      sb.max_shape = std::clamp(r.max_shape, sb.min_shape, hi);
    } else if (cpi->sf.default_min_partition != shape_4x4 || cpi->sf.default_max_partition != shape_64x64) {
      sb.range_active = true;
      sb.min_shape = cpi->sf.default_min_partition;
      sb.max_shape = cpi->sf.default_max_partition;
    }
    // Also commits the result: the root is never a fourth child, so the tokens are in the store
    // when this returns.
    const rd_outcome r = search_partition(cpi, th, tokens, row, col, shape_64x64, INT64_MAX, root);
    if (!rd_is_valid(r)) {
      // Cannot happen with an unlimited budget; code a fixed partition rather than leave holes.
      fill_fixed_partition(cpi, row, col, shape_16x16);
      // A superblock left without blocks fails the frame here, not at packing.
      if (!rd_is_valid(evaluate_given_partition(cpi, th, tokens, row, col, shape_64x64, true, root))) th->failed = 1;
    }
    // Later superblocks are costed with probabilities that reflect what has been coded so far in
    // the tile.
    adapt_tile_costs(th, row, col);
  }
}

}  // namespace

void code_one_tile(compressor* cpi, search_thread* th, int tile_row, int tile_col) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  block_state* x = th->x;
  const tile_bounds b = tile_bounds_of(h.tiles, tile_row, tile_col, cm->cell_cols, cm->cell_rows);
  token_store* tokens = tile_tokens_of(cpi, tile_row * h.tiles.cols + tile_col);
  // Must precede start_shadow_writer, whose cursor starts at the beginning of this store.
  token_store_reset(tokens);
  x->xd = block_ctx{};
  start_tile(&x->xd, cm, b);
  x->xd.fc = cm->fc.get();
  x->xd.counts = nullptr;
  x->tile = intra_tile_geometry{cm->cell_rows, cm->cell_cols, b.row_start, b.row_end, b.col_start, b.col_end};
  th->sb = superblock_state{};
  th->tile = &search_context_of(cpi)->tiles[tile_row * h.tiles.cols + tile_col];
  th->me_counters = search_counters{};
  start_shadow_writer(cpi, th, b, tokens);
  // Each tile starts from the frame's probabilities, so costs adapted in a previously coded tile
  // don't carry over.
  fill_mode_costs(&th->scratch->mc, *cm->fc);
  fill_coef_costs(&th->scratch->cc, *cm->fc);
  for (int row = b.row_start; row < b.row_end; row += SB_CELLS) code_superblock_row(cpi, th, row, tokens);
  if (tokens->overflow) th->failed = 1;
}

void prepare_and_code_tiles(compressor* cpi) {
  const auto t0 = clock_type::now();
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  search_context* sc = search_context_of(cpi);
  apply_size_speed_settings(cpi);

  // Screen-content tools (palettes) are decided on intra frames.
  if (frame_is_intra(h)) {
    const frame_buffer* src = cpi->src;
    sc->screen_content = cpi->oxcf.content == 1 ||
                         screen_content_likely(src->plane_y, src->luma_pitch, src->luma_crop_w, src->luma_crop_h,
                                               fb_is_hbd(*src));
  }
  h.palette_allowed = sc->screen_content;

  // Quantizers and the transform mode (the segment data may have changed
  // since the driver set the quantizer).
  derive_lossless(&h);
  set_dequantizers(cm);
  // The tables depend on the bit depth alone, so they are rebuilt just when it changes.
  if (!cpi->quant || cpi->quant_bit_depth != h.bit_depth) {
    if (!cpi->quant)
      cpi->quant.reset(static_cast<quant_tables*>(alloc_or_raise(cpi, sizeof(quant_tables), "cpi->quant")));
    if (!derive_quant_constants(cpi->quant.get(), h.bit_depth, 0, 0, 0))
      raise_fault(&cpi->err, STATUS_ERROR, "Unsupported bit depth %d", h.bit_depth);
    cpi->quant_bit_depth = h.bit_depth;
  }
  // Lossless coding requires the 4x4 transform, so it takes priority over the speed setting.
  if (h.all_lossless)
    h.tx_mode = policy_4x4;
  else if (cpi->sf.tx_size_search == TX_SEARCH_LARGEST)
    h.tx_mode = policy_32x32;
  else
    h.tx_mode = policy_select;

  // Rate constants: thresholds per segment.
  if (!sc->thresholds) {
    // One flat array, laid out as segment, then shape, then mode. Without segmentation just the
    // first segment's part is filled.
    sc->thresholds.reset(static_cast<int*>(
        block_alloc(sizeof(int) * MAX_SEGMENTS * SHAPE_COUNT * MODE_ORDER_ENTRIES)));
    if (!sc->thresholds) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->td.search->thresholds");
  }
  fill_threshold_scale(sc->threshold_scale, cpi->sf.threshold_adapt_strength > 0, true);
  const int segments = h.seg.enabled ? MAX_SEGMENTS : 1;
  for (int s = 0; s < segments; ++s)
    fill_rd_thresholds(reinterpret_cast<int(*)[MODE_ORDER_ENTRIES]>(sc->thresholds.get() +
                                                                    (size_t)s * SHAPE_COUNT * MODE_ORDER_ENTRIES),
                       sc->threshold_scale, dc_step(h.seg_qindex[s], h.quant.dc_y_delta, h.bit_depth), h.bit_depth);

  // The previous frame's vectors serve only a frame of the same size after
  // a shown frame that was not intra-only.
  if (!frame_is_intra(h) && !(cm->prev_frame_valid && cm->last_width == h.width && cm->last_height == h.height &&
                              cm->last_shown && !cm->last_intra_only))
    h.use_previous_mvs = 0;
  prepare_inter_frame(cpi, sc);
  prepare_tile_data(cpi, sc);
  code_all_tiles(cpi, sc);
  sc->time_total_us +=
      std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
}

namespace {

// Threshold class of the frame for the reference-mode choice.
int ref_mode_class(const compressor* cpi) {
  const frame_header& h = cpi->common.hdr;
  if (frame_is_intra(h)) return 0;
  const int type = cpi->group.entries[cpi->group.index].update_type;
  // Tested first because an overlay that refreshes the golden frame would also match the next
  // condition.
  if ((cpi->rc.is_overlay && cpi->refresh.golden) || type == UPDATE_INNER_OVERLAY) return 7;
  if (cpi->refresh.golden || cpi->refresh.alt2 || cpi->refresh.alt) return 4;
  return 1;
}

}  // namespace

void code_frame_blocks(compressor* cpi) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  search_context* sc = search_context_of(cpi);
  const bool inter = !frame_is_intra(h);
  const bool compound_allowed = inter;
  // The search codes neither inter-intra nor masked compounds: the frame
  // does not enable them.
  h.interintra_enabled = 0;
  h.masked_compound_enabled = 0;
  h.ref_mode = REF_SINGLE;
  // Without frame-level updates the frame keeps single references and learns nothing from its
  // counts.
  if (!cpi->sf.frame_parameter_update) {
    prepare_and_code_tiles(cpi);
  } else {
    const int cls = ref_mode_class(cpi);
    int64_t* thr = sc->ref_mode_threshold[cls];
    if (cls == 7 || !compound_allowed)
      h.ref_mode = REF_SINGLE;
    else if (thr[REF_SINGLE] > thr[REF_SELECT])
      h.ref_mode = REF_SINGLE;
    else
      h.ref_mode = REF_SELECT;
    // count_block records filter use only while the frame filter is switchable, so the statistics
    // depend on this.
    if (inter) h.frame_filter = FILTER_SWITCHABLE;
    prepare_and_code_tiles(cpi);
    const search_counts& c = sc->main->counts;
    // The minimum of one avoids a division by zero.
    const int mbs = std::max(1, macroblock_count(cm->cell_cols, cm->cell_rows));
    // Averages the old value with this frame's difference per macroblock: 100 and a new 40 give
    // 70. All three entries are updated, whichever mode the frame used, so the choice can change
    // for the next frame of this class.
    for (int k = 0; k < 3; ++k) thr[k] = (thr[k] + c.ref_mode_diff[k] / mbs) / 2;
    if (h.ref_mode == REF_SELECT) {
      // If the blocks used one kind of reference, the frame states it once instead of per block.
      // This has to wait until the tiles are coded, and unused compound is tested first, so a
      // frame with neither kind ends up single.
      if (!c.compound_used) h.ref_mode = REF_SINGLE;
      else if (!c.single_used) h.ref_mode = REF_COMPOUND;
    }
  }
  // No block used a size below its largest: the frame codes no sizes.
  if (h.tx_mode == policy_select && sc->main->counts.tx_below_largest == 0) h.tx_mode = policy_32x32;
  // The frame's filter use, for the frames that will predict from it.
  if (inter)
    for (int f = 0; f < 3; ++f) cpi->refs.filter_stats[0][f] = sc->main->counts.filter_use[f];
}

}  // namespace zeb
