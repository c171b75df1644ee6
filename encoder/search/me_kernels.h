// Block-matching kernels of the motion search, one set per block shape
// from 4x4 to 64x64 (rectangles included): the sum of absolute
// differences (plain, against the average of the reference and a second
// prediction, and at four reference positions at once), the variance with
// the squared error, and the variance after a bilinear sub-sample shift of
// the reference, plain and averaged. 8-bit and 16-bit samples. The portable
// forms define the results; the SIMD forms (me_kernels_simd_impl.h) match
// them bit for bit.
//
// Conventions of every kernel: `src` is the source block, `ref` the
// reference block at the integer position; a second prediction is a
// contiguous block (stride = the block width). 16-bit kernels take sample
// pointers (not stored pointers). The 16-bit SADs return the plain sums;
// the 16-bit variances take the bit depth and scale to the 8-bit scale:
// the squared error shifted down by 2 * (bd - 8) bits and the sum by
// bd - 8 bits, each rounded to nearest, the variance from those.
#pragma once
#include <cstdint>
#include <vector>

#include "common/block_geometry.h"
#include "platform/dispatch.h"

namespace zeb {

// The shapes with kernels: shape_4x4 .. shape_64x16.
inline constexpr int ME_FIRST_SHAPE = shape_4x4;
inline constexpr int ME_SHAPES = SHAPE_COUNT - ME_FIRST_SHAPE;

using me_sad_fn = uint32_t (*)(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride);
using me_sad_avg_fn = uint32_t (*)(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                                   const uint8_t* second);
// SADs of one source block against four reference positions.
using me_sad_x4_fn = void (*)(const uint8_t* src, int src_stride, const uint8_t* const ref[4], int ref_stride,
                              uint32_t sad[4]);
// Returns sse - sum^2 / samples; *sse receives the squared error.
using me_variance_fn = uint32_t (*)(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                                    uint32_t* sse);
// The reference shifted by (xoff, yoff) eighths (0..7) with the bilinear
// taps 128 - 16k and 16k: a horizontal pass over h + 1 rows, then a
// vertical pass, each (a * t0 + b * t1 + 64) >> 7. Reads the w + 1
// columns and h + 1 rows from `ref` whatever the offsets.
using me_subpel_variance_fn = uint32_t (*)(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                                           int xoff, int yoff, uint32_t* sse);
// The shifted reference averaged with `second` ((p + s + 1) >> 1) first.
using me_subpel_avg_variance_fn = uint32_t (*)(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                                               int xoff, int yoff, const uint8_t* second, uint32_t* sse);

using me_sad16_fn = uint32_t (*)(const uint16_t* src, int src_stride, const uint16_t* ref, int ref_stride);
using me_sad_avg16_fn = uint32_t (*)(const uint16_t* src, int src_stride, const uint16_t* ref, int ref_stride,
                                     const uint16_t* second);
using me_sad_x4_16_fn = void (*)(const uint16_t* src, int src_stride, const uint16_t* const ref[4], int ref_stride,
                                 uint32_t sad[4]);
using me_variance16_fn = uint32_t (*)(const uint16_t* src, int src_stride, const uint16_t* ref, int ref_stride, int bd,
                                      uint32_t* sse);
using me_subpel_variance16_fn = uint32_t (*)(const uint16_t* src, int src_stride, const uint16_t* ref, int ref_stride,
                                             int xoff, int yoff, int bd, uint32_t* sse);
using me_subpel_avg_variance16_fn = uint32_t (*)(const uint16_t* src, int src_stride, const uint16_t* ref,
                                                 int ref_stride, int xoff, int yoff, const uint16_t* second, int bd,
                                                 uint32_t* sse);

// The kernels of one block shape.
struct me_shape_kernels {
  me_sad_fn sad;
  me_sad_avg_fn sad_avg;
  me_sad_x4_fn sad_x4;
  me_variance_fn variance;
  me_subpel_variance_fn subpel_variance;
  me_subpel_avg_variance_fn subpel_avg_variance;
  me_sad16_fn sad16;
  me_sad_avg16_fn sad_avg16;
  me_sad_x4_16_fn sad_x4_16;
  me_variance16_fn variance16;
  me_subpel_variance16_fn subpel_variance16;
  me_subpel_avg_variance16_fn subpel_avg_variance16;
};

struct me_kernels {
  me_shape_kernels shape[ME_SHAPES];  // index: block_shape - ME_FIRST_SHAPE
};

inline const me_shape_kernels& me_kernels_of(const me_kernels& k, block_shape s) { return k.shape[s - ME_FIRST_SHAPE]; }

// The table the codec calls through; portable until the kernel set-up.
extern me_kernels me_dsp;
// Fills `k` with the portable forms, then overlays the SIMD forms the
// flags allow.
void me_dsp_init(unsigned cpu_flags, me_kernels* k);

// Slot kinds; every slot's arg[0] is its block_shape.
enum me_slot_kind {
  ME_SLOT_SAD,
  ME_SLOT_SAD_AVG,
  ME_SLOT_SAD_X4,
  ME_SLOT_VARIANCE,
  ME_SLOT_SUBPEL_VARIANCE,
  ME_SLOT_SUBPEL_AVG_VARIANCE,
  ME_SLOT_SAD16,
  ME_SLOT_SAD_AVG16,
  ME_SLOT_SAD_X4_16,
  ME_SLOT_VARIANCE16,
  ME_SLOT_SUBPEL_VARIANCE16,
  ME_SLOT_SUBPEL_AVG_VARIANCE16,
};
std::vector<kernel_slot> me_dsp_slots();

// The portable forms at any size (w, h up to 64), which the per-shape
// portable slots call.
uint32_t me_sad_c(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride, int w, int h);
uint32_t me_sad16_c(const uint16_t* src, int src_stride, const uint16_t* ref, int ref_stride, int w, int h);
// Variance from the sums of a block of 2^n samples (at bit depth bd for
// 16-bit samples), shared by every form so that they scale alike.
uint32_t me_variance_of(int64_t sum, uint64_t sse, int samples_log2, int bd, uint32_t* sse_out);

}  // namespace zeb
