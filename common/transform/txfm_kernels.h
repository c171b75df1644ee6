// One-dimensional transform kernels (DCT, ADST, identity; 4 to 32 points),
// their per-pass configurations and the 2-D configuration of each
// transform type and size. Encoder and decoder share all of it; the
// inverse of every kernel is the exact transpose of its forward kernel.
#pragma once
#include <cstdint>

#include "common/transform/transform_types.h"

namespace zeb {

enum { COS_BIT_MIN = 10, COS_BIT_MAX = 16, MAX_TXFM_STAGES = 12 };

// cos_table[b - COS_BIT_MIN][i] = round(2^b * cos(i * pi / 128)), i = 0..63.
extern const int32_t cos_table[COS_BIT_MAX - COS_BIT_MIN + 1][64];
inline const int32_t* cospi_of(int bits) { return cos_table[bits - COS_BIT_MIN]; }

// The root2 factor of rectangular transforms, x * 23170 / 2^14 rounded.
inline int32_t mul_root2(int32_t x) { return (int32_t)(((int64_t)x * 23170 + 8192) >> 14); }

// Kernel identifiers. Value 4 would be a 64-point DCT, which does not exist.
enum kernel_id : uint8_t {
  kid_dct4 = 0,
  kid_dct8,
  kid_dct16,
  kid_dct32,
  kid_reserved,
  kid_adst4,
  kid_adst8,
  kid_adst16,
  kid_adst32,
  kid_idt4,
  kid_idt8,
  kid_idt16,
  kid_idt32,
  KERNEL_IDS,
};

// One 1-D pass: its length, stage structure, the three shifts of the 2-D
// routine, the expected bit growth entering each stage (for range analysis
// only; nothing clamps to it) and the cosine precision of each stage.
struct kernel_setup {
  transform_size size;  // the square of the kernel's length
  uint8_t points;
  uint8_t stages;
  int8_t shift[3];
  int8_t stage_growth[MAX_TXFM_STAGES];
  int8_t cos_bits[MAX_TXFM_STAGES];
  kernel_id id;
};

// A transform type at a size: flips, column (vertical kind, block height)
// and row (horizontal kind, block width) passes.
struct transform_setup {
  uint8_t mirror_vertical;
  uint8_t mirror_horizontal;
  const kernel_setup* col;
  const kernel_setup* row;
};

transform_setup forward_setup_of(transform_kind kind, transform_size size);
transform_setup inverse_setup_of(transform_kind kind, transform_size size);

// 1-D kernels. `cos_bits` and `stage_range` are indexed by stage; the
// ranges document the expected magnitudes and are not used to clamp.
// Input and output must not overlap.
using txfm_kernel_fn = void (*)(const int32_t* in, int32_t* out, const int8_t* cos_bits,
                                const int8_t* stage_range);
txfm_kernel_fn forward_kernel_of(kernel_id id);
txfm_kernel_fn inverse_kernel_of(kernel_id id);

void fdct4(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fdct8(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fdct16(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fdct32(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void idct4(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void idct8(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void idct16(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void idct32(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fadst4(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fadst8(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fadst16(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void fadst32(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void iadst4(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void iadst8(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void iadst16(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
void iadst32(const int32_t* in, int32_t* out, const int8_t* cos_bits, const int8_t* stage_range);
// Identity kernels serve both directions.
void identity4(const int32_t* in, int32_t* out);
void identity8(const int32_t* in, int32_t* out);
void identity16(const int32_t* in, int32_t* out);
void identity32(const int32_t* in, int32_t* out);

}  // namespace zeb
