// Transform sizes and types shared by the whole codec.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"

namespace zeb {

enum transform_size : uint8_t {
  tsize_4x4 = 0,
  tsize_8x8,
  tsize_16x16,
  tsize_32x32,
  tsize_4x8,
  tsize_8x4,
  tsize_8x16,
  tsize_16x8,
  tsize_16x32,
  tsize_32x16,
  tsize_4x16,
  tsize_16x4,
  tsize_8x32,
  tsize_32x8,
  TSIZE_COUNT,
  tsize_invalid = 255,
};

enum { TSIZE_SQUARES = 4 };

// vertical kind then horizontal kind
enum transform_kind : uint8_t {
  vdct_hdct = 0,
  vadst_hdct,
  vdct_hadst,
  vadst_hadst,
  vfadst_hdct,
  vdct_hfadst,
  vfadst_hfadst,
  vadst_hfadst,
  vfadst_hadst,
  vidt_hidt,
  vdct_hidt,
  vidt_hdct,
  vadst_hidt,
  vidt_hadst,
  vfadst_hidt,
  vidt_hfadst,
  TKIND_COUNT,
};

extern const uint8_t tsize_width[TSIZE_COUNT];
extern const uint8_t tsize_height[TSIZE_COUNT];
extern const uint16_t tsize_coeffs[TSIZE_COUNT];
extern const uint8_t tsize_square_of_min[TSIZE_COUNT];  // transform_size of the smaller side's square
extern const uint8_t tsize_width_log2[TSIZE_COUNT];     // log2 of width in samples
extern const uint8_t tsize_height_log2[TSIZE_COUNT];

// Largest square and largest rectangular transform of each block shape.
extern const uint8_t max_square_tsize[SHAPE_COUNT];
extern const uint8_t max_rect_tsize[SHAPE_COUNT];

}  // namespace zeb
