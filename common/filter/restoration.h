// Loop restoration: the last in-loop filter. Each plane is cut into
// restoration units; a unit is left alone, filtered with a separable
// symmetric Wiener filter, or filtered with the self-guided filter (two box
// filters of different radius mixed by two projection weights). Encoder and
// decoder both apply the parameters through restoration_frame; the encoder's
// search (encoder/filter/restoration_search.h) picks them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/frame_header.h"
#include "platform/dispatch.h"
#include "platform/fault.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"

namespace zeb {

struct lr_unit;

enum : int {
  RESTORATION_UNIT_SIZE = 128,  // what the encoder codes, every plane
  RESTORATION_PROC_SIZE = 64,   // luma processing unit; chroma >> subsampling
  // Samples replicated around a plane before filtering: the Wiener filter's
  // horizontal reach, and enough rows for a stripe that ends at the plane.
  RESTORATION_EXTEND = 3,
  WIENER_TAPS = 8,  // 7 coded-symmetric taps and a zero tap
  WIENER_STRIPE_ROUND = 16,
  SGR_SETS = 16,
  SGR_FLT_BITS = 4,   // fractional bits of the box-filter outputs
  SGR_PROJ_BITS = 7,  // the projection weights are in 1/128
};

// Ranges and reference values of the coded Wiener taps t0, t1, t2.
extern const int wiener_tap_min[3];  // -5, -23, -17
extern const int wiener_tap_max[3];  // 10, 8, 46
extern const int wiener_tap_ref[3];  // 3, -7, 15
// Projection values q0, q1: ranges and reference values.
extern const int sgr_proj_min[2];  // -96, -32
extern const int sgr_proj_max[2];  // 31, 95
extern const int sgr_proj_ref[2];  // -32, 31

// One parameter set of the self-guided filter: radius and noise parameter of
// the first and the second box filter.
struct sgr_params {
  int r1, e1, r2, e2;
};
inline constexpr sgr_params sgr_param_sets[SGR_SETS] = {
    {2, 12, 1, 4},  {2, 15, 1, 6},  {2, 18, 1, 8},  {2, 20, 1, 9},  {2, 22, 1, 10}, {2, 25, 1, 11},
    {2, 35, 1, 12}, {2, 45, 1, 13}, {2, 55, 1, 14}, {2, 65, 1, 15}, {2, 75, 1, 16}, {2, 30, 1, 2},
    {2, 50, 1, 12}, {2, 60, 1, 13}, {2, 70, 1, 14}, {2, 80, 1, 15},
};

constexpr std::array<uint16_t, 256> make_x_over_x_plus_1() {
  std::array<uint16_t, 256> t{};
  t[0] = 0;
  for (int z = 1; z < 255; ++z) t[z] = uint16_t((2 * 256 * z + (z + 1)) / (2 * (z + 1)));
  t[255] = 256;
  return t;
}
constexpr std::array<uint16_t, 25> make_one_over_n() {
  std::array<uint16_t, 25> t{};
  for (int n = 1; n <= 25; ++n) t[n - 1] = uint16_t((2 * 4096 + n) / (2 * n));
  return t;
}
constexpr std::array<std::array<uint32_t, 25>, 80> make_e_table() {
  std::array<std::array<uint32_t, 25>, 80> t{};
  for (int e = 1; e <= 80; ++e)
    for (int n = 1; n <= 25; ++n) {
      const uint32_t d = uint32_t(n * n * e);
      t[e - 1][n - 1] = ((1u << 20) + d / 2) / d;
    }
  return t;
}
// A in 1/256 of the box's smoothing: 256 z / (z + 1) rounded, ends 0 and 256.
inline constexpr std::array<uint16_t, 256> x_over_x_plus_1 = make_x_over_x_plus_1();
// 4096 / n rounded, n = 1..25 at index n - 1.
inline constexpr std::array<uint16_t, 25> one_over_n = make_one_over_n();
// (2^20 + n^2 e / 2) / (n^2 e) at [e - 1][n - 1], e = 1..80, n = 1..25.
inline constexpr std::array<std::array<uint32_t, 25>, 80> e_table = make_e_table();

// Per-unit parameters in the form the filters use.
struct wiener_info {
  int16_t vfilter[WIENER_TAPS];  // t0..t6 with t3 = -2 (t0 + t1 + t2), then 0
  int16_t hfilter[WIENER_TAPS];
};
struct sgrproj_info {
  int set;     // index into sgr_param_sets
  int xqd[2];  // projection values q0, q1
};

// The 8-tap filter of coded taps t0, t1, t2.
void wiener_filter_from_taps(const int taps[3], int16_t filter[WIENER_TAPS]);
// Mixing weights of the projection values: w0 = q0, w1 = 128 - q0 - q1.
inline void sgr_weights(const int xqd[2], int* w0, int* w1) {
  *w0 = xqd[0];
  *w1 = (1 << SGR_PROJ_BITS) - xqd[0] - xqd[1];
}

// ---- layout ----

// Units of one plane. A unit spans unit_size samples in each direction; the
// last unit of a row or column takes what remains (up to 1.5 units).
struct restoration_layout {
  int plane_w, plane_h;
  int unit_w, unit_h;  // min(unit size, plane dimension)
  int cols, rows;
  int proc_w, proc_h;  // processing-unit size
};
// unit_size <= 0 makes the whole plane one unit.
restoration_layout restoration_plane_layout(int plane_w, int plane_h, int unit_size, int ss_x, int ss_y);
struct unit_rect {
  int x0, y0, x1, y1;  // half-open, plane samples
};
unit_rect restoration_unit_rect(const restoration_layout& l, int unit_col, int unit_row);

// Rows of the partial-frame trial (the same band as the deblocking trials):
// from (4x4-cell rows / 2) rounded down to 8 cells, for max(rows / 8, 8)
// cells; the whole frame when it has 8 cell rows or fewer. Luma rows.
struct row_band {
  int y0, y1;
};
row_band restoration_partial_band(int luma_h);
// Unit rows [*first, *last) of a plane that meet the band.
void restoration_band_units(const restoration_layout& l, row_band band, int ss_y, int* first, int* last);

// ---- kernels ----

// Wiener convolution with the source added (the centre taps are used as
// t3 + 128), w x h samples. Reads 3 rows above and below and 3 columns left
// and 4 right of the block. Taps are those of a restoration filter, folded
// or not: every tap, the centre's 128 included, within +-4096.
using wiener_convolve_fn = void (*)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                                    const int16_t* hfilter, const int16_t* vfilter, int w, int h);
using wiener_convolve_hbd_fn = void (*)(const uint16_t* src, ptrdiff_t src_stride, uint16_t* dst,
                                        ptrdiff_t dst_stride, const int16_t* hfilter, const int16_t* vfilter, int w,
                                        int h, int bd);

// The self-guided box filter of radius r (1 or 2) and noise parameter e
// (1..80) runs in three steps, so that the search can share the box sums
// of one radius between parameter sets:
// 1. box sums: S and Q, the sum and the sum of squares of the (2r + 1)^2
//    samples around each position of a w x h block (reading r samples
//    around it), at sum_stride;
using sgr_box_sums_fn = void (*)(const uint8_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q,
                                 int sum_stride);
using sgr_box_sums_hbd_fn = void (*)(const uint16_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S,
                                     int32_t* Q, int sum_stride);
// 2. coefficients: A and B of each position from its sums (A, B may be S,
//    Q themselves);
using sgr_coefficients_fn = void (*)(const int32_t* S, const int32_t* Q, int w, int h, int sum_stride, int r, int e,
                                     int bd, int32_t* A, int32_t* B);
// 3. weighting: each output combines the A and B of its 3x3 neighbourhood
//    inside the block (edge and corner forms at the block's sides) with
//    the sample: flt gets the filtered samples with SGR_FLT_BITS
//    fractional bits. w, h >= 2.
using sgr_weigh_fn = void (*)(const uint8_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B,
                              int ab_stride, int32_t* flt, int flt_stride);
using sgr_weigh_hbd_fn = void (*)(const uint16_t* src, ptrdiff_t stride, int w, int h, const int32_t* A,
                                  const int32_t* B, int ab_stride, int32_t* flt, int flt_stride);
// Projection: out = clamp((w0 (f1 - u) + w1 (f2 - u) + 128 u + 1024) >> 11)
// with u = 16 x; f1, f2 are box-filter outputs of the same samples and the
// weights come from projection values in their ranges. dst overlaps none
// of the inputs.
using sgr_project_fn = void (*)(const uint8_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1,
                                const int32_t* f2, int flt_stride, int w0, int w1, uint8_t* dst,
                                ptrdiff_t dst_stride);
using sgr_project_hbd_fn = void (*)(const uint16_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1,
                                    const int32_t* f2, int flt_stride, int w0, int w1, int bd, uint16_t* dst,
                                    ptrdiff_t dst_stride);

struct restoration_dsp {
  wiener_convolve_fn wiener;
  wiener_convolve_hbd_fn wiener_hbd;
  sgr_box_sums_fn box_sums;
  sgr_box_sums_hbd_fn box_sums_hbd;
  sgr_coefficients_fn coefficients;
  sgr_weigh_fn weigh;
  sgr_weigh_hbd_fn weigh_hbd;
  sgr_project_fn sgr_project;
  sgr_project_hbd_fn sgr_project_hbd;
};

// Fills the table with the portable forms, then overlays the SIMD forms the
// flags allow.
void restoration_dsp_init(unsigned cpu_flags, restoration_dsp* table);
// Every slot of the table, one kind per signature.
enum restoration_slot_kind {
  RESTORATION_SLOT_WIENER,
  RESTORATION_SLOT_WIENER_HBD,
  RESTORATION_SLOT_BOX_SUMS,
  RESTORATION_SLOT_BOX_SUMS_HBD,
  RESTORATION_SLOT_COEFFICIENTS,
  RESTORATION_SLOT_WEIGH,
  RESTORATION_SLOT_WEIGH_HBD,
  RESTORATION_SLOT_PROJECT,
  RESTORATION_SLOT_PROJECT_HBD,
};
std::vector<kernel_slot> restoration_dsp_slots();
// The table restoration_frame and the search call through; it starts out
// with the portable forms.
extern restoration_dsp restoration_kernels;

// Portable forms.
void wiener_convolve_c(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                       const int16_t* hfilter, const int16_t* vfilter, int w, int h);
void wiener_convolve_hbd_c(const uint16_t* src, ptrdiff_t src_stride, uint16_t* dst, ptrdiff_t dst_stride,
                           const int16_t* hfilter, const int16_t* vfilter, int w, int h, int bd);
void sgr_box_sums_c(const uint8_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q,
                    int sum_stride);
void sgr_box_sums_hbd_c(const uint16_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q,
                        int sum_stride);
void sgr_coefficients_c(const int32_t* S, const int32_t* Q, int w, int h, int sum_stride, int r, int e, int bd,
                        int32_t* A, int32_t* B);
void sgr_weigh_c(const uint8_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab_stride,
                 int32_t* flt, int flt_stride);
void sgr_weigh_hbd_c(const uint16_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B,
                     int ab_stride, int32_t* flt, int flt_stride);
void sgr_project_c(const uint8_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                   int flt_stride, int w0, int w1, uint8_t* dst, ptrdiff_t dst_stride);
void sgr_project_hbd_c(const uint16_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1,
                       const int32_t* f2, int flt_stride, int w0, int w1, int bd, uint16_t* dst,
                       ptrdiff_t dst_stride);

// One box filter over a w x h block (w, h <= RESTORATION_PROC_SIZE) through
// the table's kernels: sums, coefficients and weighting, with scratch
// holding 2 w h values. A block narrower or shorter than 2 samples has no
// edge forms: its output is the sample itself.
void sgr_box_filter(const restoration_dsp& dsp, const uint8_t* src, ptrdiff_t stride, int w, int h, int r, int e,
                    int32_t* flt, int flt_stride, int32_t* scratch);
void sgr_box_filter_hbd(const restoration_dsp& dsp, const uint16_t* src, ptrdiff_t stride, int w, int h, int r, int e,
                        int bd, int32_t* flt, int flt_stride, int32_t* scratch);

// ---- parameters and buffers ----

// rst_info of one plane.
struct restoration_info {
  int frame_type = RESTORE_NONE;
  int unit_size = RESTORATION_UNIT_SIZE;
  int proc_w = RESTORATION_PROC_SIZE, proc_h = RESTORATION_PROC_SIZE;
  int units = 0;     // in use: cols x rows of the layout
  int capacity = 0;  // allocated
  block_ptr<int[]> restoration_type;
  block_ptr<wiener_info[]> wiener;
  block_ptr<sgrproj_info[]> sgrproj;
};

// Work space of one sgr piece: A/B scratch and the two box-filter outputs.
enum : int { RESTORATION_TMPBUF_VALUES = 4 * RESTORATION_PROC_SIZE * RESTORATION_PROC_SIZE };

// Everything restoration_frame needs beside the frame.
struct restoration_state {
  restoration_info info[3];
  block_ptr<int32_t[]> tmpbuf;  // RESTORATION_TMPBUF_VALUES
  owned_frame_buffer dst;       // the frame's size and format
};

// Sizes the unit arrays of one plane for unit_size (fills unit_size, the
// processing size and the unit count; keeps larger arrays). Raises a memory
// error naming the failing array.
void alloc_restoration_info(restoration_info* info, fault_record* err, int plane_w, int plane_h, int unit_size,
                            int ss_x, int ss_y);
// The unit arrays of all planes for hdr.lr.unit_size, the work buffer and
// the destination frame, for a frame of hdr's size, sampling and depth.
void alloc_restoration(restoration_state* rs, fault_record* err, const frame_header& hdr, bool hbd);

// Between the coded units (cm->lr_units, what the tile syntax reads and
// writes) and rst_info. Units beyond `count` are left alone.
void restoration_info_from_units(restoration_info* info, int frame_type, int plane, const lr_unit* units,
                                 int count);
void units_from_restoration_info(const restoration_info& info, int plane, lr_unit* units, int count);

// ---- application ----

// Replicates the plane's edge samples RESTORATION_EXTEND samples outward.
void restoration_extend_plane(frame_buffer* frame, int plane);

// Filters unit (ux, uy) of a plane from src (extended) into dst with the
// given type; RESTORE_NONE copies. src and dst address the plane's first
// sample (stored pointers for high bit depth).
void restore_unit(const restoration_dsp& dsp, const restoration_layout& l, int ux, int uy, int type,
                  const wiener_info* wiener, const sgrproj_info* sgr, const uint8_t* src, int src_stride, uint8_t* dst,
                  int dst_stride, bool hbd, int bd, int32_t* tmpbuf);

// The self-guided filter over a whole unit, for the search: the box sums of
// one radius once, then the output of any e from them, piece by piece as
// restore_unit cuts the unit (the sums and coefficients of a position do not
// depend on the piece; the weighting does). Sums, coefficients and outputs
// are unit-sized arrays at their strides; src addresses the plane's first
// sample (stored pointer for high bit depth).
void sgr_unit_box_sums(const restoration_dsp& dsp, const unit_rect& r, const uint8_t* src, int src_stride, bool hbd,
                       int radius, int32_t* S, int32_t* Q, int sum_stride);
void sgr_unit_box_output(const restoration_dsp& dsp, const restoration_layout& l, const unit_rect& r,
                         const uint8_t* src, int src_stride, bool hbd, int bd, int radius, int e, const int32_t* S,
                         const int32_t* Q, int32_t* A, int32_t* B, int sum_stride, int32_t* flt, int flt_stride);

// Applies every plane of planes_mask (bit p = plane p) whose frame type is
// not none: extends the plane, filters each unit into rs->dst and copies the
// result back. partial limits the work to the units that meet
// restoration_partial_band. False (nothing changed in that plane or later
// ones) when rs was not sized for the frame by alloc_restoration.
bool restoration_frame(frame_buffer* frame, restoration_state* rs, int planes_mask, bool partial);

}  // namespace zeb
