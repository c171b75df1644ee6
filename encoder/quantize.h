// The encoder's quantizers: per-index quantization constants, the
// per-block quantizer state, and the fast-path, zero-bin and DC-only
// quantizers with their dequantized output and end of block.
#pragma once
#include <cstdint>
#include <vector>

#include "common/quant/quant_tables.h"
#include "common/transform/transform_types.h"
#include "platform/dispatch.h"

namespace zeb {

// Lane 0 holds the DC constant and lanes 1..7 copies of the AC constant,
// so that vector code can load a row at once.
enum { QUANT_LANES = 8 };

struct quant_tables {
  // [plane type: 0 luma, 1 chroma][quantizer index][lane]
  int16_t zb_mult[2][QINDEX_COUNT][QUANT_LANES];  // 1 + 2^(16 + l) / s, less 2^16
  int16_t zb_post[2][QINDEX_COUNT][QUANT_LANES];  // 2^(16 - l), l = floor(log2 s)
  int16_t fast_mult[2][QINDEX_COUNT][QUANT_LANES];
  int16_t fast_round[2][QINDEX_COUNT][QUANT_LANES];
  int16_t dead_zone[2][QINDEX_COUNT][QUANT_LANES];
  int16_t zb_round[2][QINDEX_COUNT][QUANT_LANES];
  int16_t step_size[2][QINDEX_COUNT][QUANT_LANES];  // also the dequantizers
};

// Fills every table for all 256 indices; false for an unsupported depth.
bool derive_quant_constants(quant_tables* t, int bit_depth, int dc_y_delta, int dc_uv_delta, int ac_uv_delta);

// One plane's constant rows at one quantizer index ([0] DC, [1] AC).
struct plane_quantizer {
  const int16_t* zb_mult;
  const int16_t* zb_post;
  const int16_t* fast_mult;
  const int16_t* fast_round;
  const int16_t* dead_zone;
  const int16_t* zb_round;
  const int16_t* step_size;
};

plane_quantizer plane_quantizer_of(const quant_tables& t, int plane_type, int qindex);

struct quant_options {
  int extra_shift;          // dequant_shift(transform size)
  int bit_depth;            // picks the clamp of rounded magnitudes, below
  // Weights by coefficient index; a matrix needs both, otherwise flat.
  const uint16_t* qm;
  const uint16_t* inverse_qm;
};

// Rounded magnitudes are clamped before the multiplications: to 16 bits at
// 8-bit depth, and to the bd + 8 bits that coefficients of 10- and 12-bit
// residuals occupy, where a 16-bit clamp would cap every quantized level
// (at 12 bits and the coarsest step, at 1).
inline int32_t quant_magnitude_limit(int bit_depth) {
  return bit_depth <= 8 ? 32767 : (1 << (bit_depth + 8)) - 1;
}

// All three take `count` coefficients in coefficient order and walk them in
// `scan` order (scan position -> coefficient index); they clear both
// outputs first and set *eob to one past the last non-zero scan position.
using quantize_fn = void (*)(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                             int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt);

// Used with trellis optimisation: rounds by half a step.
void quantize_fast(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff, int32_t* dqcoeff,
                   uint16_t* eob, const int16_t* scan, const quant_options& opt);
// Zero bin: trailing coefficients inside the dead zone are trimmed first.
void quantize_dead_zone(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                        int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt);
// Only coefficient 0.
void quantize_dc_only(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                      int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt);

// Portable forms of the dispatched quantizers (any options).
void quantize_fast_c(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                     int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt);
void quantize_dead_zone_c(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                          int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt);

// Kernel family: the two quantizers SIMD forms may replace, called without
// matrices and with extra_shift 0 or 1. The live table holds the portable
// forms until the kernel set-up refills it.
struct quant_kernels {
  quantize_fn fast;
  quantize_fn dead_zone;
};
extern quant_kernels quant_dsp;
// Fills `k` with the portable forms, then overlays the SIMD forms the
// flags allow.
void quant_dsp_init(unsigned cpu_flags, quant_kernels* k);
// Every slot of the table; both take the quantize_fn contract, arg[0] is
// the quant_mode.
enum quant_slot_kind { QUANT_SLOT_QUANTIZE };
std::vector<kernel_slot> quant_dsp_slots();

// Per-plane quantizer state of the block being coded.
struct block_quantizer {
  plane_quantizer q;
  const uint16_t* qm[TSIZE_COUNT];  // the segment's matrix level; null = flat
  const uint16_t* inverse_qm[TSIZE_COUNT];
  uint8_t skip_block;  // the segment's skip feature: everything quantizes to zero
  int qindex;
};

void set_block_quantizer(block_quantizer* bq, const quant_tables& t, int plane_type, int qindex, int qm_level,
                         bool skip_block);

// Options for one transform block: matrices only for types 0..8.
quant_options quant_options_of(const block_quantizer& bq, transform_size size, transform_kind kind,
                               int bit_depth);

enum quant_mode : uint8_t { QUANT_FAST = 0, QUANT_DEAD_ZONE = 1, QUANT_DC_ONLY = 2 };

// Quantizes one transform block with its block's state; a skip block
// clears the outputs and sets eob 0 without quantizing.
void quantize_block(quant_mode mode, const block_quantizer& bq, transform_size size, transform_kind kind,
                    int bit_depth, const int32_t* coeff, int32_t* qcoeff, int32_t* dqcoeff, uint16_t* eob,
                    const int16_t* scan);

}  // namespace zeb
