/*
 * Decides which transform types and sizes a block may use and where its transform blocks lie.
 * Size, prediction type and the small-set flag select a set, and a type's position in that set is
 * its symbol. The chroma rules narrow the luma choice to what the chroma area and its set allow.
 * Everything is computed from the arguments and constant tables, so equal inputs give equal
 * answers.
 */
#include "common/transform/transform_sets.h"

#include <algorithm>

namespace zeb {

const uint8_t tx_set_size[TX_SETS] = {1, 2, 5, 7, 12, 16};

// A symbol has meaning only within its set: vidt_hidt is 1 in set 1, 4 in set 2 and 9 in set 4.
// Unused tail entries are zero, which equals vdct_hdct, so tx_set_size must bound every walk.
const uint8_t tx_set_members[TX_SETS][16] = {
    {vdct_hdct},
    {vdct_hdct, vidt_hidt},
    {vdct_hdct, vadst_hdct, vdct_hadst, vadst_hadst, vidt_hidt},
    {vdct_hdct, vadst_hdct, vdct_hadst, vadst_hadst, vidt_hidt, vdct_hidt, vidt_hdct},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

int tx_set_symbol(int set, int kind) {
  if (set < 0 || set >= TX_SETS) return -1;
  for (int s = 0; s < tx_set_size[set]; ++s)
    if (tx_set_members[set][s] == kind) return s;
  return -1;
}

int tx_set_of(transform_size size, bool is_inter, bool small_tx_set) {
  if (small_tx_set) return is_inter ? 1 : 2;
  const int w = tsize_width[size], h = tsize_height[size];
  // The longer side decides first: an 8x32 block gets set 1 or 0 although its shorter side is 8.
  if (std::max(w, h) == 32) return is_inter ? 1 : 0;
  const int smaller = std::min(w, h);
  if (is_inter) return smaller == 16 ? 4 : 5;
  return smaller == 16 ? 2 : 3;
}

int intra_tx_set_slot(int set) { return set >= 1 && set <= 3 ? set - 1 : -1; }

int inter_tx_set_slot(int set) {
  switch (set) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return -1;
  }
}

// The ADST suits residuals that grow away from the predicted edge, so v, which predicts from
// above, pairs a vertical ADST with a horizontal DCT.
const uint8_t default_intra_kind[13] = {
    vdct_hdct,    // dc
    vadst_hdct,   // v
    vdct_hadst,   // h
    vdct_hdct,    // d45
    vadst_hadst,  // d135
    vadst_hdct,   // d111
    vdct_hadst,   // d157
    vdct_hadst,   // d203
    vadst_hdct,   // d67
    vadst_hadst,  // smooth
    vadst_hdct,   // smooth_v
    vdct_hadst,   // smooth_h
    vadst_hadst,  // paeth
};

block_shape plane_shape_of(block_shape shape, int ss_x, int ss_y) {
  if (shape >= SHAPE_COUNT) return shape_invalid;
  const int w = shape_width[shape] >> ss_x, h = shape_height[shape] >> ss_y;
  for (int s = 0; s < SHAPE_COUNT; ++s)
    if (shape_width[s] == w && shape_height[s] == h) return static_cast<block_shape>(s);
  return shape_invalid;
}

transform_size uv_transform_size(block_shape shape, transform_size luma_size, int ss_x, int ss_y,
                                 bool lossless) {
  if (lossless) return tsize_4x4;
  const int max_w = std::min(plane_block_width(shape, ss_x), int(tsize_width[luma_size]));
  const int max_h = std::min(plane_block_height(shape, ss_y), int(tsize_height[luma_size]));
  int best = tsize_4x4, best_area = 0;
  // Stopping at tsize_32x16 leaves out the 4:1 sizes: limits of 4 wide and 16 high give 4x8. Both
  // limits are at least 4, so 4x4 always fits.
  for (int s = 0; s <= tsize_32x16; ++s) {
    const int w = tsize_width[s], h = tsize_height[s];
    if (w <= max_w && h <= max_h && w * h > best_area) {
      best = s;
      best_area = w * h;
    }
  }
  return static_cast<transform_size>(best);
}

transform_kind uv_transform_kind(bool is_inter, int uv_mode, transform_kind luma_kind, transform_size uv_size,
                                 bool small_tx_set, bool lossless) {
  if (lossless) return vdct_hdct;
  const int set = tx_set_of(uv_size, is_inter, small_tx_set);
  const int kind = is_inter ? int(luma_kind) : (uv_mode >= 0 && uv_mode < 13 ? int(default_intra_kind[uv_mode]) : int(vdct_hdct));
  // A type outside the set has no symbol, hence the fallback: in set 1 an inherited vadst_hdct
  // becomes vdct_hdct.
  return tx_set_contains(set, kind) ? static_cast<transform_kind>(kind) : vdct_hdct;
}

int plane_tx_blocks(int block_w, int block_h, transform_size size, int units_wide, int units_high,
                    tx_block_pos* out) {
  const int tw = tsize_width[size] >> 2, th = tsize_height[size] >> 2;
  const int bw = std::max(block_w >> 2, 1), bh = std::max(block_h >> 2, 1);
  int n = 0;
  // Blocks are skipped by their start only; one that straddles the edge is kept with a reduced
  // visible count. A 32x32 area of 16x16 transforms with units_wide 6 starts columns at 0 and 4,
  // with 4 and 2 visible.
  for (int r = 0; r < bh && r < units_high; r += th) {
    for (int c = 0; c < bw && c < units_wide; c += tw) {
      tx_block_pos& p = out[n++];
      p.row = r;
      p.col = c;
      p.size = size;
      p.visible_cols = std::min(tw, units_wide - c);
      p.visible_rows = std::min(th, units_high - r);
    }
  }
  return n;
}

}  // namespace zeb
