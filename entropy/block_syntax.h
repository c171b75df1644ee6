// Block-level syntax inside a tile: partition symbols, the mode information
// of a block (intra-frame form), palette colour maps, the superblock's CDEF
// preset index and the loop-restoration units. Each element is one template
// over a symbol coder (entropy/coder.h) that derives its contexts from the
// block context (xd) and adapts the CDFs of xd->fc; it is instantiated for
// the reader (symbol_read_coder, which fills xd->bi) and the writer
// (symbol_write_coder, which codes xd->bi and leaves it as it is, false when
// the record holds something the syntax cannot express). The superblock
// walker (superblock_syntax.h) calls them in stream order.
#pragma once
#include <algorithm>
#include <cstdint>

#include "common/block_context.h"
#include "common/inter/mv_candidates.h"
#include "common/transform/transform_types.h"
#include "entropy/codes.h"
#include "entropy/coder.h"
#include "entropy/frame_context.h"

namespace zeb {

// Fixed probabilities of the palette flags: luma [block size - 8x8][number
// of neighbours with a luma palette], chroma [the block has a luma palette].
extern const uint8_t palette_y_flag_prob[PALETTE_SIZE_CONTEXTS][3];
extern const uint8_t palette_uv_flag_prob[2];

// The non-adaptive 3-symbol CDF (none, Wiener, self-guided) of restoration
// units in frames that choose the type per unit, from the two tree
// probabilities: P(none) = p0/256, P(Wiener) = (1 - p0/256) p1/256, in
// 24-bit fixed point (2^24 scaled by each branch's probability and shifted
// right by 8), scaled to 15 bits with rounding and every symbol kept at
// least 1/32768.
void restore_type_cdf(const frame_context& fc, uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1]);

// ---- partition ----

// Partition of the square block `square` (8x8 and up) at a position whose
// top-left lies inside the frame. Both halves inside: one adaptive symbol;
// only the right half inside: one non-adaptive two-symbol read (horizontal
// or split); only the lower half inside: vertical or split likewise;
// neither: split without bits. A writer codes *split (false, nothing coded,
// when the frame edge does not allow it). The caller updates the partition
// context after the node (mark_split_context).
template <class C>
bool partition(C& c, block_ctx* xd, int cell_row, int cell_col, block_shape square, split_kind* split);
split_kind read_partition(symbol_reader* r, block_ctx* xd, int cell_row, int cell_col, block_shape square);
bool write_partition(symbol_writer* w, block_ctx* xd, int cell_row, int cell_col, block_shape square,
                     split_kind split);
// The two-symbol CDF of a node with only one half inside the frame: split
// against horizontal (right half inside) or vertical (lower half inside),
// from the partition CDF of its context.
void partition_edge_cdf(const uint16_t* cdf, bool right_inside, uint16_t two[2]);

// ---- contexts and rules shared with the encoder's rate estimation ----

int skip_context(const block_ctx* xd);
// Intra mode of a neighbour for the key-frame luma-mode context: its mode
// when it exists and is intra, else intra_dc.
int above_intra_mode(const block_ctx* xd);
int left_intra_mode(const block_ctx* xd);
// Palette flag context: number of neighbours (above, left) with a luma palette.
int palette_y_context(const block_ctx* xd);

// Transform size of a block without a coded size: the block's largest
// rectangular transform, unless its smaller side exceeds the largest size of
// the frame's transform mode, then that square size.
transform_size uniform_tx_size(block_shape shape, int tx_mode);
// Category c of the coded size symbol (c + 2 square sizes, CDF [2 c + ctx]).
int tx_size_category(block_shape shape);
int tx_size_context(const block_ctx* xd, block_shape shape);
// Whether the intra-frame form codes the transform size of this block.
bool intra_tx_size_coded(const frame_header& h, block_shape shape, bool lossless);
// Transform size of a coded symbol s, and the symbol of a size (-1 when the
// block cannot use it).
transform_size tx_size_of_symbol(block_shape shape, int s);
int tx_size_symbol(block_shape shape, transform_size size);
// Whether a block codes its transform type, and the set it uses.
bool tx_kind_coded(const frame_header& h, const block_info& bi, bool is_inter, transform_size size);

// Near-uniform code of the angle deltas: -3..3.
enum { ANGLE_DELTA_RANGE = 3 };
inline bool angle_deltas_coded(block_shape shape) { return shape_width[shape] >= 8 && shape_height[shape] >= 8; }
inline bool palette_allowed_for(const frame_header& h, block_shape shape) {
  return h.palette_allowed && shape >= shape_8x8 && shape <= shape_64x64;
}

// Block-delta magnitude code: symbols 0..2 are the magnitude, 3 escapes to
// 3 uniform bits b and b + 1 uniform bits v: magnitude v + 2^(b+1) + 1.
enum { DELTA_MAX_MAGNITUDE = 512 };
inline bool block_deltas_coded(const frame_header& h, int cell_row, int cell_col, block_shape shape, bool skip) {
  return h.delta.q_present && (cell_row & (SB_CELLS - 1)) == 0 && (cell_col & (SB_CELLS - 1)) == 0 &&
         !(shape == shape_64x64 && skip);
}

// ---- inter-frame contexts and rules ----

// Context of the split flag of a transform of `size` in an inter block's
// transform tree: `top` is the block's largest transform, m its largest
// square size (at least 8x8), above_w (left_h) the width (height) of the
// transform last coded over the transform's first column (row).
inline int tx_split_context(transform_size size, transform_size top, int m, int above_w, int left_h) {
  const int cat = 2 * (3 - m) + (size != top && m > tsize_8x8 ? 1 : 0);
  return 3 * cat + (left_h < tsize_height[size]) + (above_w < tsize_width[size]);
}

// Segment id of a block predicted from the previous frame's map: the
// smallest id over the block's area inside the frame.
int predicted_segment_id(const block_ctx* xd);
// Context of the predicted-segment flag: above flag + left flag.
int seg_pred_context(const block_ctx* xd);
// Context of the intra/inter flag (0..3).
int intra_inter_context(const block_ctx* xd);

// Contexts of the reference bits of an inter block, from its above and
// left neighbours.
struct ref_contexts {
  int comp;          // single/compound flag
  int single[6];     // bits A..F of a single reference
  int comp_dir;      // one forward and one backward, or one side
  int uni[3];        // one-sided pairs
  int fwd[3];        // forward reference of a two-sided pair
  int bwd[2];        // backward reference of a two-sided pair
};
ref_contexts reference_contexts(const block_ctx* xd);

// Whether a block of this shape may code a compound reference pair or a
// motion mode: its smaller side is at least 8.
inline bool shape_allows_compound(block_shape s) { return shape_width[s] >= 8 && shape_height[s] >= 8; }

// Context (0..15) of the switchable filter of direction dir (0 vertical, 1
// horizontal) for a block with references r0, r1 (r1 <= ref_intra: single).
int interp_filter_context(const block_ctx* xd, int dir, int r0, int r1);

// Inter neighbours above (along the top edge) and left (down the left
// edge) that overlapped-block prediction would use, and whether the
// neighbours offer samples for a warped model of reference `ref`.
int overlappable_neighbours(const block_ctx* xd, bool above);
bool has_warp_samples(const block_ctx* xd, int ref);
// A reference whose size differs from the frame's.
bool reference_is_scaled(const codec_common& cm, int ref);
// Whether the block's motion mode is coded (single reference without
// inter-intra, smaller side >= 8, an inter mode that is not a global mode
// under a warping global model, an overlappable neighbour).
bool motion_mode_coded(const block_ctx* xd, const block_info& bi);

// The reference vectors of the block's mode: per vector the candidate it
// takes (or is coded against, for a new vector), or the global vector of
// its reference; `candidate` is the candidate index used (-1 for global
// vectors). bi->ref, bi->mode and bi->ref_mv_index decide.
struct mode_vectors {
  mv ref[2];
  bool is_new[2];
  int candidate;
};
mode_vectors reference_vectors(const block_ctx* xd, block_mv_cache* mvs, const block_info& bi);

// Largest magnitude of a coded vector difference component, and the range
// of a block's vector components.
enum { MV_DIFF_MAX = 16384, MV_COMPONENT_MIN = -16383, MV_COMPONENT_MAX = 16382 };

// A motion-vector difference under the probabilities of one vector context:
// joint, then the row and the column component. A writer codes diff (false
// when a component is beyond MV_DIFF_MAX or, without high precision, odd);
// a reader returns what it read. Counts may be null.
template <class C>
bool mv_difference(C& c, mv_context_probs& probs, mv_context_counts* counts, bool high_precision, mv* diff);
// One component (non-zero magnitude and sign) of a difference.
template <class C>
int mv_component(C& c, mv_component_probs& p, mv_component_counts* counts, bool high_precision, int value);

// The vector coded against reference vector `ref` in vector context ctx.
mv read_mv(symbol_reader* r, frame_context* fc, frame_counts* counts, mv ref, int ctx, bool high_precision);
bool write_mv(symbol_writer* w, frame_context* fc, frame_counts* counts, mv v, mv ref, int ctx, bool high_precision);

// ---- mode information ----

// bi->qindex is the running block quantizer of block_ctx (the frame's base
// index, moved by the block deltas at each superblock's top-left block),
// before the segment's quantizer feature applies; every block of a
// superblock carries the value its top-left block set. bi->lf_delta likewise.
//
// A block's mode information (xd->bi, the block set by set_block_position)
// in the form of the frame: the intra-frame form on key and intra-only
// frames: segment id (also written into the segment map), skip, block
// deltas (xd's running values; bi->qindex and bi->lf_delta take the
// result), transform size, luma and chroma modes, angle deltas, palette
// sizes and colours, transform type; the inter-frame form on other frames:
// segment id (predicted from the previous map where the header says so),
// skip, block deltas, intra/inter, transform size or the luma transform
// tree (bi->inter_tx_sizes), then either an intra block (luma mode by size
// group, then as above) or an inter block: references, mode, candidate
// index, vectors (bi->mv, with bi->predicted_mv the vector each was
// predicted from), inter-intra, motion mode, compound type, interpolation
// filters; last the transform type. `mvs` supplies the candidate lists of
// inter frames (null is fine for intra frames).
//
// A writer gives false for a record the syntax cannot express: a transform
// size, tree or type the block cannot use, a palette size or colour out of
// range, a quantizer index the block deltas cannot reach from the running
// value, references or a mode the frame does not allow, a vector that is not
// the candidate of its mode or whose difference cannot be coded, or a
// filter out of range. The cost coders (symbol_cost_coder) price a record
// the same way and leave the contexts, the segment map and the counts as
// they are.
template <class C>
bool block_modes(C& c, block_ctx* xd, block_mv_cache* mvs);

// Writes the transform-size and transform-type contexts a block leaves:
// the transform's width over the block's columns, its height over its rows.
void mark_tx_size_context(block_ctx* xd, int tx_w, int tx_h);

// ---- palette colour maps ----

// Visible part of a block's palette plane (luma or the chroma planes) in
// samples at that plane's resolution, and the whole block there.
void palette_plane_size(const block_ctx* xd, int plane_type, int* visible_w, int* visible_h, int* block_w,
                        int* block_h);
// Colour order and context of the sample at (i, j) from its coded left,
// above-left and above neighbours: order[] lists the n colours by score
// (stable), the result is the colour-index context (0..4).
int palette_color_context(const uint8_t* map, int stride, int i, int j, int n, uint8_t order[PALETTE_MAX_COLORS]);

// The colour indices of the visible vw x vh part of a palette plane of n
// colours: the first near-uniform, the others in anti-diagonal order, each
// the position of its colour in the order its coded neighbours give.
// `rows[ctx]` are the colour-index CDFs of the palette size (for a symbol
// coder) or their cost rows (for table_cost_coder); counts may be null. A
// reader fills map, a writer codes it (false for an index not below n).
template <class C, class Rows, class Map>
bool color_indices(C& c, Rows rows, uint32_t (*counts)[PALETTE_MAX_COLORS], int n, int vw, int vh, Map map,
                   int stride) {
  if (!c.fits(n >= 2 && (C::reading || map[0] < n))) return false;
  c.keep(map[0], near_uniform(c, n, C::reading ? 0 : map[0]));
  uint8_t order[PALETTE_MAX_COLORS];
  for (int d = 1; d <= vw + vh - 2; ++d)
    for (int i = std::max(0, d - (vw - 1)); i <= std::min(vh - 1, d); ++i) {
      const int j = d - i;
      const int ctx = palette_color_context(map, stride, i, j, n, order);
      int s = 0;
      if constexpr (!C::reading) {
        const int v = map[i * stride + j];
        if (!c.fits(v < n)) return false;
        while (s < n - 1 && order[s] != v) ++s;
      }
      s = c.symbol(s, rows[ctx], n);
      if (counts) ++counts[ctx][s];
      c.keep(map[i * stride + j], order[s]);
    }
  return true;
}

// The colour map of plane type 0 (luma) or 1 (chroma) of xd->bi: a reader
// fills map (block_w x block_h, the samples beyond the visible part copied
// from the last visible column, then row), a writer codes its visible part.
template <class C, class Map>
bool color_map(C& c, block_ctx* xd, int plane_type, Map map, int stride);

// ---- superblock-level elements ----

// CDEF preset index of a superblock (-1 when all-lossless or every block
// was skipped, nothing coded then), in cm->cdef_index: the writer leaves
// there what it coded.
template <class C>
void cdef_index(C& c, block_ctx* xd, int sb_row, int sb_col);

// Restoration units of every plane with a restoration type whose top-left
// lies in the superblock, in raster order per plane; parameters in
// cm->lr_units, predicted from xd's references (the writer leaves there
// what it coded: types and coefficients within their ranges).
template <class C>
void restoration_units(C& c, block_ctx* xd, int sb_row, int sb_col);
template <class C>
void restoration_unit(C& c, block_ctx* xd, int plane, lr_unit* unit);

// Wiener tap ranges and coding: tap k takes values -offset .. n - 1 - offset.
extern const int wiener_tap_n[3], wiener_tap_k[3], wiener_tap_offset[3];
enum { SGR_N = 128, SGR_K = 4 };
extern const int sgr_offset[2];

}  // namespace zeb
