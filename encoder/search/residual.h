// The residual pipeline of one transform block: prediction (intra), the
// residual, the forward transform, quantization, the greedy coefficient
// optimisation, the decoder's dequantization, the reconstruction and the
// rate and distortion of the result. The evaluation form (rate_tx_block)
// serves the mode and transform searches; the final form
// (code_intra_tx_block) leaves the reconstruction and the tokens the
// packer writes.
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "common/intra/intra_block.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform_types.h"
#include "encoder/quantize.h"
#include "entropy/coef_syntax.h"
#include "entropy/rate_tables.h"

namespace zeb {

struct compressor;
struct block_state;
struct token_store;

// Rate and distortion of a transform search.
struct tx_tally {
  int64_t rate = 0;   // coefficient tokens (1/512 bit)
  int64_t dist = 0;   // x 16
  int64_t sse = 0;    // distortion of the prediction alone, x 16
  int64_t rd = 0;     // running cost against the budget
  uint8_t skip = 1;   // every transform block quantized to zero
  uint8_t exited = 0; // the budget stopped the evaluation
};

// One plane of the block being evaluated: where the source and the
// reconstruction are, the block's area there, and the local entropy
// contexts (one byte per 4 samples, copies of the tile's).
struct plane_block {
  int plane = 0;
  int ss_x = 0, ss_y = 0;
  const uint8_t* src = nullptr;  // block's top-left in the source (stored pointer when 16-bit)
  int src_stride = 0;
  uint8_t* dst = nullptr;        // block's top-left in the reconstruction
  int dst_stride = 0;
  int bw = 0, bh = 0;                  // the block's coded area in this plane
  int units_wide = 0, units_high = 0;  // mode-info extent from the top-left, 4-sample units
  int crop_w = 0, crop_h = 0;          // picture samples from the top-left
  uint8_t above_ctx[16] = {};
  uint8_t left_ctx[16] = {};
};

// Sets up a plane of the block at xd's position (set_block_position) with
// the tile's current entropy contexts.
void setup_plane_block(const block_state& x, int plane, plane_block* pb);

// The prediction a transform block is evaluated or coded with.
struct intra_choice {
  int mode = 0;
  int angle_delta = 0;
  const intra_palette_ref* palette = nullptr;
};

// Predicts one transform block of plane `plane` of the block at xd's
// position into dst (the block's place in the reconstruction).
bool predict_intra_tx(const block_state& x, int plane, uint8_t* dst, int dst_stride, const tx_block_pos& pos,
                      transform_size size, const intra_choice& pred);

// residual = source - prediction over rows x cols samples.
void form_residual(int rows, int cols, int16_t* residual, int residual_stride, const uint8_t* src, int src_stride,
                   const uint8_t* pred, int pred_stride, bool hbd);

enum tq_mode : uint8_t { TQ_FAST = 0, TQ_ZERO_BIN = 1, TQ_DC_ONLY = 2, TQ_TRANSFORM_ONLY = 3 };

// Forward transform of x.residual (stride tw) into x.coeff, then the
// quantizer of `mode` into x.qcoeff / x.dqcoeff; returns the eob. A skip
// segment clears the outputs.
int transform_quantize(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                       const scan_order& scan, tq_mode mode);

// Inputs of the coefficient optimisation.
struct trellis_params {
  transform_size size;
  int plane_type;          // 0 luma, 1 chroma
  int ref_type;            // 0 intra, 1 inter
  const scan_order* scan;
  int ctx0;                // first-token context
  int bit_depth;
  int dc_step, ac_step;    // dequantizers
  const uint16_t* iqm;     // matrix weights, null when flat
  int rd_multiplier;       // of the block
  const coef_costs* costs;
};
// trellis_weight of the plane and block kind.
int trellis_weight(int plane_type, int ref_type);
// Greedy optimisation of one block's quantized values (coefficient index
// order, in place in qcoeff / dqcoeff); returns the new eob and, when
// rate is not null, the token rate of the result. Never returns a result
// that costs more, in its own rate-distortion measure, than the values it
// was given.
int optimize_coefficients(const trellis_params& p, const int32_t* coeff, int32_t* qcoeff, int32_t* dqcoeff,
                          int eob, int* rate = nullptr);
// The cost the optimisation minimises, of the values as they stand.
int64_t trellis_cost(const trellis_params& p, const int32_t* coeff, const int32_t* qcoeff, const int32_t* dqcoeff,
                     int eob);

// The decoder's dequantization of the first eob scan positions (magnitudes
// clamped to what the block can code, in place in qcoeff) into out, which is
// cleared first.
void dequantize_for_decoder(int32_t* qcoeff, int eob, const scan_order& scan, transform_size size,
                            const int16_t dequant[2], const uint16_t* iqm, int bit_depth, int32_t* out);

// The decoder's dequantization of x.qcoeff into the scratch buffer and
// the inverse transform added to dst; returns the eob without trailing
// zeros (0: dst untouched).
int reconstruct_tx_block(const block_state& x, int plane_type, transform_size size, transform_kind kind,
                         const scan_order& scan, int eob, uint8_t* dst, int dst_stride);

// Distortion of a luma area (bw x bh, multiples of 8) under the frame's
// tuning metric, the invisible part of the reconstruction taken from the
// source; not scaled by 16. Pointers are stored pointers when 16-bit.
int64_t distortion_8x8(const compressor* cpi, const block_state& x, const uint8_t* src, int src_stride,
                       const uint8_t* dst, int dst_stride, int bw, int bh, int visible_w, int visible_h, int qindex);

// Evaluates one transform block at `pos` of plane pb (intra: predicted and
// reconstructed in place): adds its rate, distortion and sse to t and its
// bounded cost to t.rd; sets t.exited when the budget is reached before the
// block is finished.
void rate_tx_block(const compressor* cpi, block_state* x, plane_block* pb, const tx_block_pos& pos,
                   transform_size size, transform_kind kind, const intra_choice& pred, int64_t budget,
                   tx_tally* t);

// All transform blocks of a plane at one size and type; stops at the budget.
void rate_plane_at_size(const compressor* cpi, block_state* x, plane_block* pb, transform_size size,
                        transform_kind kind, const intra_choice& pred, int64_t budget, tx_tally* t);

// The same for an inter block, whose prediction of the plane is already
// made: `pred` (a stored pointer when 16-bit, stride pred_stride) holds the
// prediction of the block's plane area. The reconstruction is left alone;
// pixel-domain distortion is measured on a copy.
void rate_inter_tx_block(const compressor* cpi, block_state* x, plane_block* pb, const uint8_t* pred,
                         int pred_stride, const tx_block_pos& pos, transform_size size, transform_kind kind,
                         int64_t budget, tx_tally* t);
void rate_inter_plane_at_size(const compressor* cpi, block_state* x, plane_block* pb, const uint8_t* pred,
                              int pred_stride, transform_size size, transform_kind kind, int64_t budget,
                              tx_tally* t);

// Final encoding of an intra transform block: prediction, optimised
// coefficients, reconstruction in place, contexts; the quantized values in
// scan order go to `values` (eob returned). `optimize` off gives the
// zero-bin path of the first-pass analysis.
int code_intra_tx_block(const compressor* cpi, block_state* x, const tx_block_pos& pos, int plane,
                        transform_size size, transform_kind kind, const intra_choice& pred, bool optimize,
                        int32_t* values);

// Final encoding of an inter transform block whose prediction is already
// in the reconstruction (xd's plane pointers): residual, optimised
// coefficients, contexts; values and eob as above, and the coefficients
// as the decoder dequantizes them in `dequantized` (the shared inter
// reconstruction adds them).
int code_inter_tx_block(const compressor* cpi, block_state* x, const tx_block_pos& pos, int plane,
                        transform_size size, transform_kind kind, int32_t* values, int32_t* dequantized);

}  // namespace zeb
