// The encoder's loop-restoration search: per plane, the frame-level type
// (none, Wiener, self-guided, or per unit for luma) and every unit's
// parameters, weighed as rd_multiplier x rate / 512 + 128 x SSE against the
// source. Rates here are in 1/32 bit: a unit's coded parameters cost
// (bits x 512 + 212) >> 4 and a plane's type 64.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/filter/restoration.h"
#include "platform/fault.h"
#include "platform/frame_buffer.h"

namespace zeb {

struct compressor;

struct restoration_search_params {
  int rd_multiplier = 1;
  // Per-unit type costs (1/512 bit) of none, Wiener and self-guided when
  // the plane's type is chosen per unit.
  int switchable_cost[3] = {};
};

// What the search found, for the caller's statistics and for tests.
struct restoration_search_report {
  // Plane cost of each frame type (INT64_MAX where not tried) and the
  // restored SSE behind it.
  int64_t cost[3][4];
  int64_t sse[3][4];
};

// ---- steps of the search, exposed for their tests ----

// Correlation statistics of one unit: the degraded samples' win x win
// window around each position against the source, both less the degraded
// unit's mean. M has win^2 entries, H win^4 (row-major, symmetric).
// win is 7 for luma and 5 for chroma. dgd must be extended. The work
// buffers hold wiener_stats_y_values and wiener_stats_row_values of the
// unit's size.
struct wiener_stats_work {
  int16_t* y;
  int64_t* rows;
};
size_t wiener_stats_y_values(int w, int h);
size_t wiener_stats_row_values(int h);
void wiener_unit_stats(const uint8_t* dgd, int dgd_stride, const uint8_t* src, int src_stride, bool hbd,
                       const unit_rect& r, int win, int64_t* M, int64_t* H, const wiener_stats_work& work);
// Separable symmetric filter (vertical a, horizontal b, 7 taps each, summing
// to 1) that best maps the degraded window onto the source, by alternating
// least squares on the two halves. False when a system is singular.
bool wiener_solve(const int64_t* M, const int64_t* H, int win, double a[7], double b[7]);
// Coded taps t0, t1, t2 of a solved half: x 128, rounded half away from
// zero, clamped to the tap ranges; chroma (win 5) t0 = 0.
void quantize_wiener_taps(const double f[7], int win, int taps[3]);
// Estimated change of the unit's squared error from the identity to the
// filter (positive: worse than no filter).
double wiener_score(const int64_t* M, const int64_t* H, int win, const wiener_info& f);

// Least-squares projection values for the box outputs f1, f2 of a unit
// (w x h at flt_stride, 4 fractional bits) against the source, clamped to
// their ranges.
void sgr_project_solve(const uint8_t* dgd, int dgd_stride, const uint8_t* src, int src_stride, bool hbd, int w,
                       int h, const int32_t* f1, const int32_t* f2, int flt_stride, int xqd[2]);

// Sub-exponential code lengths of a unit's parameters against the
// references (what the tile syntax would spend).
int wiener_coded_bits(const int taps[2][3], const int ref[2][3], int plane);
int sgr_coded_bits(const sgrproj_info& s, const int ref[2]);

// ---- the search ----

// Searches every plane of `degraded` (extended in place) against `source`
// and fills rs->info (frame types, unit types and parameters). `trial`, a
// frame of the same size and format, receives trial restorations. Method 1
// searches only the units that meet the partial band; the others stay
// unfiltered. rs must be sized by alloc_restoration.
void search_restoration(const frame_buffer* source, frame_buffer* degraded, frame_buffer* trial,
                        restoration_state* rs, const restoration_search_params& params, int method, fault_record* err,
                        restoration_search_report* report = nullptr);

// The encoder's entry: unit size 128 in every plane, the frame's rate
// multiplier and per-unit type costs, the search over the current frame
// with the trial restored frame, and the result in cm->hdr.lr and
// cm->lr_units for the packer.
void pick_restoration(const frame_buffer* source, compressor* cpi, restoration_state* rs, int method);

}  // namespace zeb
