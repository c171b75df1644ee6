// The vector a frame's global motion model implies for a block.
#pragma once
#include "common/block_geometry.h"
#include "common/inter/mv.h"
#include "common/inter/warp_model.h"

namespace zeb {

// Translation models give (p0, p1) >> 13 as (row, column); rotation-zoom and
// affine models move the block centre. Without high precision the result
// has no odd component.
mv global_motion_vector(const warp_model& m, bool high_precision, block_shape shape, int cell_row,
                        int cell_col);

}  // namespace zeb
