// Intra edges: which neighbours a mode reads, how the above row and the
// left column are assembled from what is available (with the base values
// when nothing is), and the smoothing and upsampling of the edges used by
// the directional predictor.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zeb {

// Neighbours a prediction reads (bit values as in the mode table).
enum intra_need : uint8_t {
  NEED_LEFT = 2,
  NEED_ABOVE = 4,
  NEED_ABOVE_RIGHT = 8,
  NEED_ABOVE_LEFT = 16,
  NEED_BELOW_LEFT = 32,
};

// What a mode at a given angle (degrees; only the directional modes use it)
// reads. V at 90 and H at 180 are the plain copies.
int intra_needs(int mode, int angle);

// Samples that exist next to a block of w x h: above (0..w), above-right
// (0..h, beyond the first w), left (0..h) and below-left (0..w, beyond the
// first h). A count of 0 means that edge is missing.
struct intra_edge_counts {
  int above, above_right, left, below_left;
};

// The counts a w x h prediction uses: each clipped to its range, and the
// samples past a side only when that side is complete.
intra_edge_counts clip_intra_counts(const intra_edge_counts& counts, int w, int h);

// Room in an edge array: index -16 .. EDGE_LEN - 17 (above-left at -1, the
// doubled edge from -2, and w + h <= 64 samples after it).
enum { INTRA_EDGE_MARGIN = 16, INTRA_EDGE_LEN = 16 + 2 * 64 + 32 };

// Builds `above` and `left` (each pointing INTRA_EDGE_MARGIN into an
// INTRA_EDGE_LEN array) for a w x h prediction that reads `needs`.
// above_src: the row above (valid for counts.above + counts.above_right
// samples), left_src: the column to the left with its stride (valid for
// counts.left + counts.below_left samples), corner: the above-left sample
// (read only when both edges exist). Index -1 of both arrays receives the
// above-left sample whatever `needs` says. bd gives the base values.
void prepare_intra_edges(const uint8_t* above_src, const uint8_t* left_src, ptrdiff_t left_stride,
                         const uint8_t* corner, int w, int h, int needs,
                         const intra_edge_counts& counts, uint8_t* above, uint8_t* left);
void prepare_intra_edges_hbd(const uint16_t* above_src, const uint16_t* left_src,
                             ptrdiff_t left_stride, const uint16_t* corner, int w, int h,
                             int needs, const intra_edge_counts& counts, int bd, uint16_t* above,
                             uint16_t* left);

// Smoothing strength (0..3) of an edge of d samples whose direction differs
// by `delta` degrees from the edge's own direction.
int intra_edge_strength(int d, int delta);
// Whether an edge of d samples at that angle difference is doubled.
bool intra_edge_upsampled(int d, int delta);

// Kernels (slots of the intra kernel table). filter: smooths edge[1 .. length-2] in place
// with the strength's 5-tap kernel, reading clamped indexes of the
// unfiltered edge[0 .. length-1]. upsample: from edge[-1 .. length-1]
// writes the doubled edge edge[-2 .. 2 * length - 2]; length <= 32.
using intra_edge_filter_fn = void (*)(uint8_t* edge, int length, int strength);
using intra_edge_filter_hbd_fn = void (*)(uint16_t* edge, int length, int strength);
using intra_edge_upsample_fn = void (*)(uint8_t* edge, int length);
using intra_edge_upsample_hbd_fn = void (*)(uint16_t* edge, int length, int bd);

void filter_intra_edge_c(uint8_t* edge, int length, int strength);
void filter_intra_edge_hbd_c(uint16_t* edge, int length, int strength);
void upsample_intra_edge_c(uint8_t* edge, int length);
void upsample_intra_edge_hbd_c(uint16_t* edge, int length, int bd);

}  // namespace zeb
