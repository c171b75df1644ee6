/*
 * Prepares the neighbour samples that intra prediction reads, for 8-bit and 16-bit storage through
 * shared templates. A mode and angle become a set of need flags, the available sample counts are
 * clipped to the block, and the two edges are copied out of the frame with gaps padded, so a
 * predictor never has to test availability. The prepared edges can then be smoothed or doubled in
 * density in place, as chosen from the block dimension and the angle's distance. Doubling reads
 * index -1, so it relies on the corner that preparation stores there.
 */
#include "common/intra/intra_edge.h"

#include <algorithm>
#include <cstdlib>

#include "common/block_geometry.h"

namespace zeb {

namespace {

// Indexed by mode; intra_needs takes a row only for modes that are not directional, since the
// angle decides for the others.
const uint8_t mode_needs[INTRA_MODES] = {
    NEED_LEFT | NEED_ABOVE,                    // dc
    NEED_ABOVE,                                // v
    NEED_LEFT,                                 // h
    NEED_ABOVE | NEED_ABOVE_RIGHT,             // d45
    NEED_LEFT | NEED_ABOVE | NEED_ABOVE_LEFT,  // d135
    NEED_LEFT | NEED_ABOVE | NEED_ABOVE_LEFT,  // d111
    NEED_LEFT | NEED_ABOVE | NEED_ABOVE_LEFT,  // d157
    NEED_LEFT | NEED_BELOW_LEFT,               // d203
    NEED_ABOVE | NEED_ABOVE_RIGHT,             // d67
    NEED_LEFT | NEED_ABOVE,                    // smooth
    NEED_LEFT | NEED_ABOVE,                    // smooth_v
    NEED_LEFT | NEED_ABOVE,                    // smooth_h
    NEED_LEFT | NEED_ABOVE | NEED_ABOVE_LEFT,  // paeth
};

// Each row sums to 16, which is why filter_edge rounds with 8 and shifts by 4; a flat edge
// therefore keeps its value.
const uint8_t edge_kernels[3][5] = {{0, 4, 8, 4, 0}, {0, 5, 6, 5, 0}, {2, 4, 4, 4, 2}};

template <class T>
void fill(T* p, int n, int v) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<T>(v);
}

template <class T>
void prepare(const T* above_src, const T* left_src, ptrdiff_t left_stride, const T* corner, int w,
             int h, int needs, const intra_edge_counts& counts, int bd, T* above, T* left) {
  // With no neighbours at all, 8-bit edges become 127 above, 129 left and 128 in the corner.
  const int base = 1 << (bd - 1);
  const intra_edge_counts n = clip_intra_counts(counts, w, h);
  const int n_above = n.above, n_left = n.left;
  const int n_above_right = n.above_right, n_below_left = n.below_left;
  // Every array gets w + h entries: the predictors read at most that far,
  // and padding beyond what a mode needs is never read by it.
  const int full = w + h;
  if (needs & (NEED_ABOVE | NEED_ABOVE_RIGHT)) {
    if (n_above == 0) {
      // A missing edge borrows the nearest sample of the other one, so left_src may be read even
      // when the mode needs only the above edge.
      fill(above, full, n_left > 0 ? left_src[0] : base - 1);
    } else {
      // Clipping lets above_right be nonzero only after a full above row, so the copied run has no
      // hole and n stays within full. For an 8x8 block with counts 8 and 4, entries 0 to 11 are
      // copied and 12 to 15 repeat entry 11.
      const int n = n_above + ((needs & NEED_ABOVE_RIGHT) ? n_above_right : 0);
      for (int i = 0; i < n; ++i) above[i] = above_src[i];
      fill(above + n, full - n, above[n - 1]);
    }
  }
  if (needs & (NEED_LEFT | NEED_BELOW_LEFT)) {
    if (n_left == 0) {
      fill(left, full, n_above > 0 ? above_src[0] : base + 1);
    } else {
      const int n = n_left + ((needs & NEED_BELOW_LEFT) ? n_below_left : 0);
      for (int i = 0; i < n; ++i) left[i] = left_src[i * left_stride];
      fill(left + n, full - n, left[n - 1]);
    }
  }
  // Index -1 always holds the above-left sample, needed or not: doubling an
  // edge reads it as the outer tap of the first samples even where the
  // ray never reaches the corner.
  const int v = n_above > 0 && n_left > 0 ? *corner
                : n_left > 0              ? left_src[0]
                : n_above > 0             ? above_src[0]
                                          : base;
  above[-1] = left[-1] = static_cast<T>(v);
}

template <class T>
void filter_edge(T* edge, int length, int strength) {
  if (strength <= 0 || strength > 3 || length < 3) return;
  length = std::min<int>(length, INTRA_EDGE_LEN);
  T copy[INTRA_EDGE_LEN];
  // Later outputs need the unfiltered neighbours, so the taps read a copy while edge is
  // overwritten.
  std::copy(edge, edge + length, copy);
  const uint8_t* k = edge_kernels[strength - 1];
  // Both end samples stay as they are. At strength 1, neighbours 10, 10, 20 give (40 + 80 + 80 +
  // 8) >> 4 = 13.
  for (int i = 1; i < length - 1; ++i) {
    int sum = 8;
    for (int j = 0; j < 5; ++j) sum += k[j] * copy[std::clamp(i - 2 + j, 0, length - 1)];
    edge[i] = static_cast<T>(sum >> 4);
  }
}

// Turns length samples into a row twice as dense, written to edge[-2] through edge[2 * length -
// 2], so the array needs room on both sides.
template <class T>
void upsample_edge(T* edge, int length, int max_value) {
  if (length < 1 || length > 32) return;
  // p[i + 2] is input sample i for i = -2 .. length, the ends repeated.
  int p[32 + 3];
  p[0] = edge[-1];
  for (int i = -1; i < length; ++i) p[i + 2] = edge[i];
  p[length + 2] = edge[length - 1];
  edge[-2] = static_cast<T>(p[1]);
  for (int i = -1; i < length - 1; ++i) {
    // The negative outer taps can overshoot: 0, 255, 255, 0 gives 287, hence the clamp. A step 10,
    // 10, 20, 20 gives 15.
    const int v = (9 * (p[i + 2] + p[i + 3]) - p[i + 1] - p[i + 4] + 8) >> 4;
    edge[2 * i + 1] = static_cast<T>(std::clamp(v, 0, max_value));
    edge[2 * i + 2] = static_cast<T>(p[i + 3]);
  }
}

}  // namespace

intra_edge_counts clip_intra_counts(const intra_edge_counts& counts, int w, int h) {
  intra_edge_counts n;
  n.above = std::clamp(counts.above, 0, w);
  n.left = std::clamp(counts.left, 0, h);
  // Samples past a side only follow a complete side.
  n.above_right = n.above == w ? std::clamp(counts.above_right, 0, h) : 0;
  n.below_left = n.left == h ? std::clamp(counts.below_left, 0, w) : 0;
  return n;
}

int intra_needs(int mode, int angle) {
  if (mode < 0 || mode >= INTRA_MODES) return 0;
  if (!is_directional_mode(mode)) return mode_needs[mode];
  // Exactly vertical and horizontal angles follow one edge without reaching its extension or the
  // corner.
  if (angle == 90) return NEED_ABOVE;
  if (angle == 180) return NEED_LEFT;
  int needs = 0;
  if (angle < 180) needs |= NEED_ABOVE;
  if (angle > 90) needs |= NEED_LEFT;
  if (angle < 90) needs |= NEED_ABOVE_RIGHT;
  if (angle > 180) needs |= NEED_BELOW_LEFT;
  if (angle > 90 && angle < 180) needs |= NEED_ABOVE_LEFT;
  return needs;
}

void prepare_intra_edges(const uint8_t* above_src, const uint8_t* left_src, ptrdiff_t left_stride,
                         const uint8_t* corner, int w, int h, int needs,
                         const intra_edge_counts& counts, uint8_t* above, uint8_t* left) {
  prepare(above_src, left_src, left_stride, corner, w, h, needs, counts, 8, above, left);
}

void prepare_intra_edges_hbd(const uint16_t* above_src, const uint16_t* left_src,
                             ptrdiff_t left_stride, const uint16_t* corner, int w, int h,
                             int needs, const intra_edge_counts& counts, int bd, uint16_t* above,
                             uint16_t* left) {
  prepare(above_src, left_src, left_stride, corner, w, h, needs, counts, bd, above, left);
}

// For dimension 4, smoothing starts at 56 degrees, just where intra_edge_upsampled stops, so an
// edge is never given both treatments.
int intra_edge_strength(int d, int delta) {
  const int a = std::abs(delta);
  switch (d) {
    case 4: return a >= 56 && a < 90 ? 1 : 0;
    case 8: return a <= 7 ? 0 : a < 32 ? 1 : a >= 90 ? 0 : 3;
    case 16: return a < 4 ? 0 : a <= 15 ? 1 : a >= 90 ? 0 : 3;
    case 32: return a < 16 ? 2 : a >= 90 ? 0 : 3;
    default: return 0;
  }
}

bool intra_edge_upsampled(int d, int delta) {
  const int a = std::abs(delta);
  return d == 4 && a >= 1 && a <= 55;
}

void filter_intra_edge_c(uint8_t* edge, int length, int strength) {
  filter_edge(edge, length, strength);
}
void filter_intra_edge_hbd_c(uint16_t* edge, int length, int strength) {
  filter_edge(edge, length, strength);
}
void upsample_intra_edge_c(uint8_t* edge, int length) { upsample_edge(edge, length, 255); }
void upsample_intra_edge_hbd_c(uint16_t* edge, int length, int bd) {
  upsample_edge(edge, length, (1 << bd) - 1);
}

}  // namespace zeb
