// Constrained directional enhancement filter: strength decoding, the block
// list of a 64x64 filter block, the working buffer, and the frame pass that
// encoder and decoder share. The encoder's preset search
// (encoder/filter/cdef_search.h) filters with the same pieces.
//
// A plane's extent is its block-info grid (cell counts rounded to 8x8 luma,
// scaled by the subsampling): every 8x8 unit lies inside it, and samples
// beyond it read as CDEF_MARKER.
#pragma once
#include <cstdint>
#include <vector>

#include "common/codec_common.h"
#include "platform/dispatch.h"
#include "platform/frame_buffer.h"

namespace zeb {

enum : int {
  CDEF_MARKER = 30000,  // outside the plane: ignored by the filter
  CDEF_HBORDER = 8,     // working-buffer columns left and right of a block
  CDEF_VBORDER = 3,     // working-buffer rows above and below
  CDEF_BSTRIDE = 64 + 2 * CDEF_HBORDER,
  CDEF_BROWS = 64 + 2 * CDEF_VBORDER,
  CDEF_BUF_SIZE = CDEF_BSTRIDE * CDEF_BROWS,
  CDEF_UNITS = 64,  // 8x8 luma units in a filter block
};

// Filter strengths of one plane decoded from a 7-bit preset value.
struct cdef_strength {
  int primary;          // before the luma adjustment
  int secondary;
  bool filter_skipped;  // all-skipped 8x8 units are filtered too
};
cdef_strength cdef_decode_strength(int value, int bit_depth);

// A neighbour's difference d limited by strength and damping: large
// differences (real edges) contribute nothing.
int cdef_constrain(int d, int strength, int damping);

// Luma primary strength of one 8x8 unit from its direction variance.
int cdef_adjust_luma_strength(int primary, int variance);

// An 8x8 luma unit of a filter block (row and column in units of 8 luma
// samples inside the block).
struct cdef_unit {
  uint8_t row, col;
  uint8_t skipped;  // every block covering it is skipped
};
// The units of filter block (sb_row, sb_col) inside the frame; all of them
// when `all`, else those not skipped. Returns the count.
int cdef_block_units(const codec_common& cm, int sb_row, int sb_col, bool all, cdef_unit* out);
// Whether chroma is filtered: equal chroma subsampling in both directions.
inline bool cdef_chroma_filtered(const frame_header& h) { return h.ss_x == h.ss_y; }

// Copies a plane's block at (x0, y0), w x h samples, with its borders into
// a working buffer (CDEF_BUF_SIZE samples; the block starts at row
// CDEF_VBORDER, column CDEF_HBORDER). `plane` holds the plane's 16-bit
// samples at `stride`; samples outside [0, plane_w) x [0, plane_h) become
// CDEF_MARKER.
void cdef_copy_block(uint16_t* work, const uint16_t* plane, int stride, int plane_w, int plane_h, int x0, int y0,
                     int w, int h);

// Direction and variance of each unit, from the luma working buffer.
struct cdef_directions {
  int dir[CDEF_UNITS];
  int var[CDEF_UNITS];
};
void cdef_find_directions(const uint16_t* luma_work, const cdef_unit* units, int count, int coeff_shift,
                          cdef_directions* out);

// Filters the listed units of one plane of a filter block from its working
// buffer into dst (the block's first sample; 8-bit samples unless dst16).
// `value` is the plane's 7-bit preset value, damping the frame damping.
// Units left unfiltered (zero strengths) are copied unless dst already
// holds the unfiltered block (`in_place`).
void cdef_filter_units(const uint16_t* work, void* dst, int dst_stride, bool dst16, int plane, int ss_x, int ss_y,
                       const cdef_unit* units, int count, const cdef_directions& dirs, int value, int damping,
                       int bit_depth, bool in_place = false);

// Filters the frame in place with hdr.cdef and cm.cdef_index: luma, and
// chroma when `planes` > 1 and cdef_chroma_filtered. Every filtered sample
// sees unfiltered neighbours. False when its line buffers cannot be
// allocated (the frame is then left as it was).
bool cdef_filter_frame(frame_buffer* frame, const codec_common& cm, int planes);

// ---- kernels ----

enum cdef_block_size { CDEF_8X8 = 0, CDEF_8X4, CDEF_4X8, CDEF_4X4, CDEF_SIZES };  // width x height
inline cdef_block_size cdef_size_of(int w, int h) {
  return w == 8 ? (h == 8 ? CDEF_8X8 : CDEF_8X4) : (h == 8 ? CDEF_4X8 : CDEF_4X4);
}

// Direction 0..7 of an 8x8 block of the working buffer and its variance.
// The samples are below 2^(8 + coeff_shift).
using cdef_direction_fn = int (*)(const uint16_t* in, int stride, int* variance, int coeff_shift);
// One block from the working buffer (`in` at the block's first sample,
// stride CDEF_BSTRIDE, the block and its borders below 2^(8 + coeff_shift)
// or CDEF_MARKER) into dst. Strengths are at most 19 << coeff_shift
// (primary) and 7 << coeff_shift (secondary), dampings at most 6 +
// coeff_shift. The 8-bit form takes coeff_shift 0.
using cdef_filter8_fn = void (*)(uint8_t* dst, int dst_stride, const uint16_t* in, int primary, int secondary,
                                 int dir, int pri_damping, int sec_damping, int coeff_shift);
using cdef_filter16_fn = void (*)(uint16_t* dst, int dst_stride, const uint16_t* in, int primary, int secondary,
                                  int dir, int pri_damping, int sec_damping, int coeff_shift);

struct cdef_dsp {
  cdef_direction_fn direction;
  cdef_filter8_fn filter8[CDEF_SIZES];
  cdef_filter16_fn filter16[CDEF_SIZES];
};

extern cdef_dsp cdef_kernels;
void cdef_dsp_init(unsigned cpu_flags, cdef_dsp* table);
const cdef_dsp& cdef_dsp_portable();

// Every slot of the table; for the block filters arg[0] is the block size.
enum cdef_slot_kind { CDEF_SLOT_DIRECTION, CDEF_SLOT_FILTER8, CDEF_SLOT_FILTER16 };
std::vector<kernel_slot> cdef_dsp_slots();

}  // namespace zeb
