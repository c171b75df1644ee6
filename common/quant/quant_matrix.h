// Quantization matrices: per level and plane type, a quantization weight
// (qm) and a dequantization weight (inverse qm) per coefficient of every
// transform size, both with 5 fractional bits (32 = 1.0).
#pragma once
#include <cstdint>

#include "common/transform/transform_types.h"

namespace zeb {

enum { QM_LEVELS = 16, QM_FLAT_LEVEL = 15, QM_BITS = 5, QM_PLANE_ENTRIES = 3344 };

// Weights of a level (0 steepest .. 14 almost flat) for plane type 0
// (luma) or 1 (chroma), in raster order of the transform block; null for
// the flat level 15. The tables are built once, on first use.
const uint16_t* quant_weights(int level, int plane_type, transform_size size);
const uint16_t* dequant_weights(int level, int plane_type, transform_size size);

// Offset of a size's weights inside a plane type's 3344 entries.
int qm_offset_of(transform_size size);

// The matrix level of a segment: flat when lossless or matrices are off,
// else qm_min + (qm_max - qm_min + 1) * frame_qindex / 256.
int qm_level_of(bool lossless, bool qm_enabled, int qm_min, int qm_max, int frame_qindex);

// Only types without an identity direction use the matrices.
inline bool kind_uses_matrix(transform_kind kind) { return kind <= vfadst_hadst; }

}  // namespace zeb
