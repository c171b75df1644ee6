// Coefficient scan orders, their inverses and neighbour tables, and the
// band of each scan position. Encoder and decoder code coefficients in scan
// order and derive each token's context from two coefficients coded before
// it (its neighbours), so both sides must use exactly these tables.
//
// How the tables are built (build_scan_tables in scan_tables.cc):
// - Raster row / raster column: row by row / column by column.
// - Default: anti-diagonals of the frequency plane in order of the key
//   r * W + c * H (W x H the transform size, so rectangles are walked in
//   normalised frequency); positions with the same key go from the middle of
//   the diagonal outwards (smallest |r * W - c * H| first), the larger row
//   index first on a tie. The 4x4 scan and the first 20 positions of the
//   8x8 scan are fixed seeds; the rest of the 8x8 follows the rule.
// - Row-biased (key 2 r W + c H) and column-biased (key r W + 2 c H): the
//   same with the rows (columns) counting double, the larger row index first
//   on a tie; the 4x4 ones are fixed seeds.
// - Alternate diagonal (only used by 32x32 for the two-sided ADST types):
//   the default keys, middle first, the smaller row index first on a tie.
// - Neighbours of the position holding coefficient (r, c): (0, 0) for DC;
//   (above, left) inside the block; on the top row (below-left, left) when
//   the below-left coefficient is already coded, else (left, left); in the
//   left column (above, above-right) when the above-right one is already
//   coded, else (above, above). Every scan ends with a (0, 0) pair.
// Every scan is a permutation and every neighbour precedes the position that
// uses it (tests/bitstream_coef_test.cc checks both).
#pragma once
#include <cstdint>

#include "common/transform/transform_types.h"

namespace zeb {

enum scan_kind : uint8_t {
  SCAN_DEFAULT = 0,
  SCAN_ROW_BIASED,
  SCAN_COL_BIASED,
  SCAN_RASTER_ROW,
  SCAN_RASTER_COL,
  SCAN_ALT_DIAG,
  SCAN_KINDS,
};

struct scan_order {
  const int16_t* scan;       // scan position -> coefficient index (row * width + col)
  const int16_t* iscan;      // coefficient index -> scan position
  const int16_t* neighbors;  // 2 coefficient indices per scan position, then a (0, 0) pair
};

// Which scan a transform block uses, by block kind, size and type.
scan_kind scan_kind_of(bool is_inter, transform_size size, transform_kind kind);
const scan_order& scan_of(transform_size size, scan_kind kind);
inline const scan_order& get_scan(bool is_inter, transform_size size, transform_kind kind) {
  return scan_of(size, scan_kind_of(is_inter, size, kind));
}

// Coefficient bands: the band (0..5) of each scan position, per size.
enum { COEF_BANDS = 6 };
extern const uint8_t band_4x4[16];
// Band of scan position p of a transform size.
inline int coef_band(transform_size size, int p) {
  if (size == tsize_4x4) return band_4x4[p];
  if (p < 10) return band_4x4[p];
  const int last_small = (size == tsize_4x8 || size == tsize_8x4) ? 18 : 21;
  return p < last_small ? 4 : 5;
}

// Tables are built once on first use; calling this early avoids the first
// caller paying for it. Thread-safe.
void init_scan_tables();

}  // namespace zeb
