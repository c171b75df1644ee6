/*
 * Restores a frame plane by plane, applying to each unit a Wiener filter, a self-guided filter or
 * a plain copy. A layout cuts the plane into units, and units into processing pieces, which go
 * through a table of kernels that starts with the portable forms here and may be overlaid with
 * SIMD ones. Buffers are sized first, then the coded units are expanded into restoration_info, and
 * restoration_frame reads that. Filtering goes from the frame, with its borders extended, into a
 * separate destination frame, and finished rows are copied back only after the plane is done, so
 * no unit reads a neighbour's restored samples.
 */
#include "common/filter/restoration.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/codec_common.h"
#include "common/filter/restoration_simd.h"
#include "common/filter/restoration_pieces.h"
#include "platform/cpu.h"
#include "platform/status.h"

namespace zeb {

// Bounds and reference values of the three free Wiener taps, outermost first. The ranges span 16,
// 32 and 64 values, as in 10 + 5 + 1 = 16.
const int wiener_tap_min[3] = {-5, -23, -17};
const int wiener_tap_max[3] = {10, 8, 46};
const int wiener_tap_ref[3] = {3, -7, 15};
// The same for the two self-guided parameters. Both ranges span 128 values and lie within int8_t,
// which units_from_restoration_info relies on when it narrows them.
const int sgr_proj_min[2] = {-96, -32};
const int sgr_proj_max[2] = {31, 95};
const int sgr_proj_ref[2] = {-32, 31};

// Expands three taps into the symmetric filter. The centre is chosen so that the seven taps sum to
// zero, because the convolution adds 128 to it: 3, -7, 15 give a centre of -22, which acts as 106,
// and the total gain is exactly 128. The eighth tap is padding and stays 0.
void wiener_filter_from_taps(const int taps[3], int16_t f[WIENER_TAPS]) {
  f[0] = f[6] = int16_t(taps[0]);
  f[1] = f[5] = int16_t(taps[1]);
  f[2] = f[4] = int16_t(taps[2]);
  f[3] = int16_t(-2 * (taps[0] + taps[1] + taps[2]));
  f[7] = 0;
}

// ---------------------------------------------------------------- layout

restoration_layout restoration_plane_layout(int plane_w, int plane_h, int unit_size, int ss_x, int ss_y) {
  restoration_layout l;
  l.plane_w = plane_w;
  l.plane_h = plane_h;
  l.unit_w = unit_size > 0 ? std::min(unit_size, plane_w) : plane_w;
  l.unit_h = unit_size > 0 ? std::min(unit_size, plane_h) : plane_h;
  // Rounds to the nearest whole number of units, so a remainder under half a unit joins the last
  // one instead of forming its own. A width of 600 with units of 256 gives (600 + 128) / 256 = 2
  // columns, the second 344 wide; a width of 650 gives 3, the last 138 wide. The inner max avoids
  // dividing by zero on an empty plane.
  l.cols = std::max(1, (plane_w + l.unit_w / 2) / std::max(l.unit_w, 1));
  l.rows = std::max(1, (plane_h + l.unit_h / 2) / std::max(l.unit_h, 1));
  l.proc_w = RESTORATION_PROC_SIZE >> ss_x;
  l.proc_h = RESTORATION_PROC_SIZE >> ss_y;
  return l;
}

// The last column and row run to the plane's end, whether that makes them shorter or longer than
// the nominal unit, so the units cover the plane without gaps or overlap.
unit_rect restoration_unit_rect(const restoration_layout& l, int ux, int uy) {
  unit_rect r;
  r.x0 = ux * l.unit_w;
  r.y0 = uy * l.unit_h;
  r.x1 = ux == l.cols - 1 ? l.plane_w : r.x0 + l.unit_w;
  r.y1 = uy == l.rows - 1 ? l.plane_h : r.y0 + l.unit_h;
  return r;
}

// Picks a band of about an eighth of the height starting near the middle, in luma rows. For 1080
// rows there are 270 cell rows, start is 135 rounded down to 128 and count is 33, so the band is
// rows 512 to 643. Heights up to 32 are taken whole.
row_band restoration_partial_band(int luma_h) {
  // Cell rows as the block grid counts them: 4x4 cells, rounded to 8x8.
  const int cell_rows = ((luma_h + 7) & ~7) >> 2;
  if (cell_rows <= 8) return {0, luma_h};
  const int start = (cell_rows >> 1) & ~7;
  const int count = std::max(cell_rows / 8, 8);
  return {std::min(start * 4, luma_h), std::min((start + count) * 4, luma_h)};
}

// Finds the half-open range of unit rows that touch the band, with the band's end rounded up for
// subsampled planes. With 1080 luma rows and units of 256, the band 512 to 644 touches only row 2,
// so the result is 2 and 3.
void restoration_band_units(const restoration_layout& l, row_band band, int ss_y, int* first, int* last) {
  const int y0 = band.y0 >> ss_y, y1 = (band.y1 + ss_y) >> ss_y;
  *first = l.rows;
  *last = 0;
  for (int uy = 0; uy < l.rows; ++uy) {
    const unit_rect r = restoration_unit_rect(l, 0, uy);
    if (r.y1 > y0 && r.y0 < y1) {
      *first = std::min(*first, uy);
      *last = uy + 1;
    }
  }
  // No unit row met the band: first still holds l.rows and last is 0, so both become 0, an empty
  // range.
  if (*first > *last) *first = *last;
}

// ---------------------------------------------------------------- kernels

namespace {

// Both stages in blocks of at most this size, so the intermediate rows fit
// on the stack.
constexpr int WIENER_BLOCK = 64;

// Separable filter, rows first into im and then columns. Both filters have a gain of 128, or 14
// bits together, removed as 5 bits after the first pass and 9 after the second. The source must be
// readable three samples before the block and four after it on both axes, the fourth only for the
// zero padding tap.
template <class T>
void wiener_convolve_t(const T* src, ptrdiff_t src_stride, T* dst, ptrdiff_t dst_stride, const int16_t* hf,
                       const int16_t* vf, int w, int h, int bd) {
  uint16_t im[(WIENER_BLOCK + 7) * WIENER_BLOCK];
  // Adds an offset that keeps moderately negative sums above zero in the unsigned intermediate,
  // plus 16 to round the shift by 5.
  const int h_round = (1 << (bd + 6)) + 16;
  const int im_max = (1 << (bd + 3)) - 1;
  // Takes the first pass's offset out again: it is 1 << (bd + 1) after the shift, and the vertical
  // gain of 128 makes it 1 << (bd + 8). The 256 rounds the shift by 9. A flat 8-bit area of 100
  // becomes 912 in im, then (912 * 128 - 65536 + 256) >> 9 = 100.
  const int v_offset = 256 - (1 << (bd + 8));
  const int px_max = (1 << bd) - 1;
  for (int by = 0; by < h; by += WIENER_BLOCK) {
    const int bh = std::min(WIENER_BLOCK, h - by);
    for (int bx = 0; bx < w; bx += WIENER_BLOCK) {
      const int bw = std::min(WIENER_BLOCK, w - bx);
      // The vertical pass needs seven extra rows, so row 0 of im is three rows above the block.
      for (int i = 0; i < bh + 7; ++i) {
        const T* s = src + (ptrdiff_t)(by + i - 3) * src_stride + bx - 3;
        uint16_t* o = im + i * WIENER_BLOCK;
        for (int j = 0; j < bw; ++j) {
          int sum = h_round;
          for (int k = 0; k < WIENER_TAPS; ++k) sum += (hf[k] + (k == 3 ? 128 : 0)) * int(s[j + k]);
          // The upper clamp is part of the result, not just overflow protection: SIMD forms must
          // clip at the same point to match. At 12 bits the limit is 32767, which still fits the
          // 16-bit intermediate.
          o[j] = uint16_t(std::clamp(sum >> 5, 0, im_max));
        }
      }
      for (int i = 0; i < bh; ++i) {
        T* d = dst + (ptrdiff_t)(by + i) * dst_stride + bx;
        for (int j = 0; j < bw; ++j) {
          int sum = v_offset;
          for (int k = 0; k < WIENER_TAPS; ++k) sum += (vf[k] + (k == 3 ? 128 : 0)) * int(im[(i + k) * WIENER_BLOCK + j]);
          d[j] = T(sum < 0 ? 0 : std::min(sum >> 9, px_max));
        }
      }
    }
  }
}

// Column sums over the 2r + 1 rows of the box, then a sliding row sum, in
// column blocks so that the column sums fit on the stack.
template <class T>
void box_sums_t(const T* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q, int sum_stride) {
  constexpr int BLOCK = 64;
  // The four spare entries hold r columns on either side of the block, so r may be at most 2.
  int32_t col_s[BLOCK + 4], col_q[BLOCK + 4];
  for (int bx = 0; bx < w; bx += BLOCK) {
    const int bw = std::min(BLOCK, w - bx);
    for (int i = 0; i < h; ++i) {
      for (int j = -r; j < bw + r; ++j) {
        int32_t s = 0, q = 0;
        for (int dy = -r; dy <= r; ++dy) {
          const int32_t x = src[(i + dy) * stride + bx + j];
          s += x;
          // Squares stay within int32_t: a full box of 25 samples at 12 bits sums to 25 * 4095 *
          // 4095 = 419225625.
          q += x * x;
        }
        col_s[j + r] = s;
        col_q[j + r] = q;
      }
      for (int j = 0; j < bw; ++j) {
        int32_t s = 0, q = 0;
        for (int dx = 0; dx <= 2 * r; ++dx) {
          s += col_s[j + dx];
          q += col_q[j + dx];
        }
        S[i * sum_stride + bx + j] = s;
        Q[i * sum_stride + bx + j] = q;
      }
    }
  }
}

// Handles corners, edges and interior apart, because A and B are not read outside the w by h piece
// and border samples therefore have fewer neighbours to weigh. The arguments 1 and -1 step from an
// edge towards the inside. Needs w and h of at least 2, or opposite edges would coincide; callers
// deal with smaller pieces themselves.
template <class T>
void weigh_t(const T* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab, int32_t* flt,
             int flt_stride) {
  sgr_weigh_corners(src, stride, w, h, A, B, ab, flt, flt_stride);
  sgr_weigh_edge_row(src, stride, A, B, ab, flt, flt_stride, 0, 1, 1, w - 1);
  sgr_weigh_edge_row(src, stride, A, B, ab, flt, flt_stride, h - 1, -1, 1, w - 1);
  sgr_weigh_edge_col(src, stride, A, B, ab, flt, flt_stride, 0, 1, 1, h - 1);
  sgr_weigh_edge_col(src, stride, A, B, ab, flt, flt_stride, w - 1, -1, 1, h - 1);
  for (int i = 1; i < h - 1; ++i) sgr_weigh_inner(src, stride, A, B, ab, flt, flt_stride, i, 1, w - 1);
}

template <class T>
void sgr_project_t(const T* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                   int flt_stride, int w0, int w1, int bd, T* dst, ptrdiff_t dst_stride) {
  const int px_max = (1 << bd) - 1;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      dst[i * dst_stride + j] =
          T(sgr_project_at(src[i * src_stride + j], f1[i * flt_stride + j], f2[i * flt_stride + j], w0, w1, px_max));
}

// One self-guided filter pass over a piece: box sums, then coefficients, then the weighted result
// in flt. The scratch must hold 2 * w * h values.
template <class T>
void box_filter_t(const restoration_dsp& dsp, const T* src, ptrdiff_t stride, int w, int h, int r, int e, int bd,
                  int32_t* flt, int flt_stride, int32_t* scratch) {
  // Too small for the separate edge cases of the weighing step, so the output is the source
  // itself, scaled to the filter's precision.
  if (w < 2 || h < 2) {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) flt[i * flt_stride + j] = int32_t(src[i * stride + j]) << SGR_FLT_BITS;
    return;
  }
  int32_t* A = scratch;
  int32_t* B = scratch + w * h;
  if constexpr (sizeof(T) == 1) {
    dsp.box_sums(src, stride, w, h, r, A, B, w);
    // Works in place: the sums in A and B are replaced by the coefficients. Any kernel put in this
    // slot must allow its outputs to be its inputs.
    dsp.coefficients(A, B, w, h, w, r, e, bd, A, B);
    dsp.weigh(src, stride, w, h, A, B, w, flt, flt_stride);
  } else {
    dsp.box_sums_hbd(src, stride, w, h, r, A, B, w);
    dsp.coefficients(A, B, w, h, w, r, e, bd, A, B);
    dsp.weigh_hbd(src, stride, w, h, A, B, w, flt, flt_stride);
  }
}

}  // namespace

void wiener_convolve_c(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                       const int16_t* hfilter, const int16_t* vfilter, int w, int h) {
  wiener_convolve_t(src, src_stride, dst, dst_stride, hfilter, vfilter, w, h, 8);
}
void wiener_convolve_hbd_c(const uint16_t* src, ptrdiff_t src_stride, uint16_t* dst, ptrdiff_t dst_stride,
                           const int16_t* hfilter, const int16_t* vfilter, int w, int h, int bd) {
  wiener_convolve_t(src, src_stride, dst, dst_stride, hfilter, vfilter, w, h, bd);
}
void sgr_box_sums_c(const uint8_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q,
                    int sum_stride) {
  box_sums_t(src, stride, w, h, r, S, Q, sum_stride);
}
void sgr_box_sums_hbd_c(const uint16_t* src, ptrdiff_t stride, int w, int h, int r, int32_t* S, int32_t* Q,
                        int sum_stride) {
  box_sums_t(src, stride, w, h, r, S, Q, sum_stride);
}
void sgr_coefficients_c(const int32_t* S, const int32_t* Q, int w, int h, int sum_stride, int r, int e, int bd,
                        int32_t* A, int32_t* B) {
  // The box area, 9 for r = 1 and 25 for r = 2, picks the table column, and e counts from 1, so e
  // = 0 would index before the table.
  const int n = (2 * r + 1) * (2 * r + 1);
  const uint32_t en = e_table[e - 1][n - 1];
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const int o = i * sum_stride + j;
      sgr_coefficient_at(S[o], Q[o], n, en, bd, &A[o], &B[o]);
    }
}
void sgr_weigh_c(const uint8_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab_stride,
                 int32_t* flt, int flt_stride) {
  weigh_t(src, stride, w, h, A, B, ab_stride, flt, flt_stride);
}
void sgr_weigh_hbd_c(const uint16_t* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B,
                     int ab_stride, int32_t* flt, int flt_stride) {
  weigh_t(src, stride, w, h, A, B, ab_stride, flt, flt_stride);
}
void sgr_project_c(const uint8_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1, const int32_t* f2,
                   int flt_stride, int w0, int w1, uint8_t* dst, ptrdiff_t dst_stride) {
  sgr_project_t(src, src_stride, w, h, f1, f2, flt_stride, w0, w1, 8, dst, dst_stride);
}
void sgr_project_hbd_c(const uint16_t* src, ptrdiff_t src_stride, int w, int h, const int32_t* f1,
                       const int32_t* f2, int flt_stride, int w0, int w1, int bd, uint16_t* dst,
                       ptrdiff_t dst_stride) {
  sgr_project_t(src, src_stride, w, h, f1, f2, flt_stride, w0, w1, bd, dst, dst_stride);
}

void sgr_box_filter(const restoration_dsp& dsp, const uint8_t* src, ptrdiff_t stride, int w, int h, int r, int e,
                    int32_t* flt, int flt_stride, int32_t* scratch) {
  box_filter_t(dsp, src, stride, w, h, r, e, 8, flt, flt_stride, scratch);
}
void sgr_box_filter_hbd(const restoration_dsp& dsp, const uint16_t* src, ptrdiff_t stride, int w, int h, int r, int e,
                        int bd, int32_t* flt, int flt_stride, int32_t* scratch) {
  box_filter_t(dsp, src, stride, w, h, r, e, bd, flt, flt_stride, scratch);
}

namespace {
// Initialised by position, so the order must follow the members of restoration_dsp.
constexpr restoration_dsp portable_kernels = {
    wiener_convolve_c, wiener_convolve_hbd_c, sgr_box_sums_c, sgr_box_sums_hbd_c, sgr_coefficients_c,
    sgr_weigh_c,       sgr_weigh_hbd_c,       sgr_project_c,  sgr_project_hbd_c};
}  // namespace

// The table that restoration_frame calls through. It starts out with the portable forms, so it is
// usable before restoration_dsp_init has run.
restoration_dsp restoration_kernels = portable_kernels;

void restoration_dsp_init(unsigned cpu_flags, restoration_dsp* table) {
  *table = portable_kernels;
  // Goes from the smaller instruction set to the larger, so where two fills write the same slot
  // the later one wins, and slots that none writes keep the portable form.
  if (cpu_flags & CPU_SSE2) restoration_fill_sse2(table);
  if (cpu_flags & CPU_SSE4_1) restoration_fill_sse41(table);
  if (cpu_flags & CPU_AVX2) restoration_fill_avx2(table);
}

std::vector<kernel_slot> restoration_dsp_slots() {
  return {
      {"wiener", RESTORATION_SLOT_WIENER, {0, 0}, offsetof(restoration_dsp, wiener)},
      {"wiener_hbd", RESTORATION_SLOT_WIENER_HBD, {0, 0}, offsetof(restoration_dsp, wiener_hbd)},
      {"box_sums", RESTORATION_SLOT_BOX_SUMS, {0, 0}, offsetof(restoration_dsp, box_sums)},
      {"box_sums_hbd", RESTORATION_SLOT_BOX_SUMS_HBD, {0, 0}, offsetof(restoration_dsp, box_sums_hbd)},
      {"coefficients", RESTORATION_SLOT_COEFFICIENTS, {0, 0}, offsetof(restoration_dsp, coefficients)},
      {"weigh", RESTORATION_SLOT_WEIGH, {0, 0}, offsetof(restoration_dsp, weigh)},
      {"weigh_hbd", RESTORATION_SLOT_WEIGH_HBD, {0, 0}, offsetof(restoration_dsp, weigh_hbd)},
      {"project", RESTORATION_SLOT_PROJECT, {0, 0}, offsetof(restoration_dsp, sgr_project)},
      {"project_hbd", RESTORATION_SLOT_PROJECT_HBD, {0, 0}, offsetof(restoration_dsp, sgr_project_hbd)},
  };
}

// ---------------------------------------------------------------- buffers

void alloc_restoration_info(restoration_info* info, fault_record* err, int plane_w, int plane_h, int unit_size,
                            int ss_x, int ss_y) {
  const restoration_layout l = restoration_plane_layout(plane_w, plane_h, unit_size, ss_x, ss_y);
  info->unit_size = unit_size;
  info->proc_w = l.proc_w;
  info->proc_h = l.proc_h;
  info->units = l.cols * l.rows;
  // Arrays only grow. When they are large enough, the per-unit values of earlier frames stay in
  // place until restoration_info_from_units or a caller overwrites them.
  if (info->units <= info->capacity) return;
  // Capacity stays 0 until all three arrays exist, so if a fault leaves partway through, the next
  // call allocates again instead of trusting a partial set.
  info->capacity = 0;
  info->restoration_type = block_array<int>((size_t)info->units);
  if (!info->restoration_type) raise_fault(err, STATUS_NO_MEMORY, "Failed to allocate rst_info->restoration_type");
  info->wiener = block_array<wiener_info>((size_t)info->units);
  if (!info->wiener) raise_fault(err, STATUS_NO_MEMORY, "Failed to allocate rst_info->wiener_info");
  info->sgrproj = block_array<sgrproj_info>((size_t)info->units);
  if (!info->sgrproj) raise_fault(err, STATUS_NO_MEMORY, "Failed to allocate rst_info->sgrproj_info");
  info->capacity = info->units;
  for (int u = 0; u < info->units; ++u) info->restoration_type[u] = RESTORE_NONE;
}

void alloc_restoration(restoration_state* rs, fault_record* err, const frame_header& hdr, bool hbd) {
  for (int p = 0; p < 3; ++p) {
    const int ss_x = p ? hdr.ss_x : 0, ss_y = p ? hdr.ss_y : 0;
    // Chroma sizes round up, so an odd luma width of 135 gives 68 chroma columns.
    const int w = (hdr.width + ss_x) >> ss_x, h = (hdr.height + ss_y) >> ss_y;
    // A plane without a coded unit size gets 256, so that its arrays and layout are still valid.
    alloc_restoration_info(&rs->info[p], err, w, h, hdr.lr.unit_size[p] > 0 ? hdr.lr.unit_size[p] : 256, ss_x,
                           ss_y);
  }
  // Its size does not depend on the frame, so one allocation serves every later call.
  if (!rs->tmpbuf) {
    rs->tmpbuf = block_array<int32_t>(RESTORATION_TMPBUF_VALUES, 32);
    if (!rs->tmpbuf) raise_fault(err, STATUS_NO_MEMORY, "Failed to allocate cm->rst_internal.tmpbuf");
  }
  frame_buffer& d = rs->dst.fb;
  // The destination is rebuilt only when its size, subsampling or sample width differs from the
  // frame's, or when it has no storage yet.
  if (d.luma_crop_w != hdr.width || d.luma_crop_h != hdr.height || d.ss_x != hdr.ss_x || d.ss_y != hdr.ss_y ||
      fb_is_hbd(d) != hbd || !d.storage) {
    if (fb_resize(&d, hdr.width, hdr.height, hdr.ss_x, hdr.ss_y, hbd, 32, 32, nullptr, nullptr, nullptr))
      raise_fault(err, STATUS_NO_MEMORY, "Failed to allocate restoration dst buffer");
  }
}

// Expands coded units into the form the filters use. Only the units that both sides have are
// written; the rest of info keeps what it held. A frame type of none overrides the type stored in
// each unit.
void restoration_info_from_units(restoration_info* info, int frame_type, int plane, const lr_unit* units,
                                 int count) {
  info->frame_type = frame_type;
  const int n = std::min(info->units, count);
  for (int u = 0; u < n; ++u) {
    const lr_unit& c = units[u];
    info->restoration_type[u] = frame_type == RESTORE_NONE ? int(RESTORE_NONE) : int(c.type);
    for (int d = 0; d < 2; ++d) {
      // Chroma filters have no outermost tap, so it is forced to 0 whatever the unit holds. Index
      // 0 of c.wiener is the vertical filter and index 1 the horizontal one.
      int taps[3] = {plane ? 0 : c.wiener[d][0], c.wiener[d][1], c.wiener[d][2]};
      wiener_filter_from_taps(taps, d == 0 ? info->wiener[u].vfilter : info->wiener[u].hfilter);
    }
    info->sgrproj[u].set = c.sgr_set & (SGR_SETS - 1);
    info->sgrproj[u].xqd[0] = c.sgr[0];
    info->sgrproj[u].xqd[1] = c.sgr[1];
  }
}

// The reverse of restoration_info_from_units. The first three taps are enough, as the others
// follow from symmetry and the zero sum. Each unit is reset first, so fields not set here take
// their defaults.
void units_from_restoration_info(const restoration_info& info, int plane, lr_unit* units, int count) {
  const int n = std::min(info.units, count);
  for (int u = 0; u < n; ++u) {
    lr_unit& c = units[u];
    c = lr_unit{};
    c.type = uint8_t(info.frame_type == RESTORE_NONE ? int(RESTORE_NONE) : info.restoration_type[u]);
    for (int k = 0; k < 3; ++k) {
      c.wiener[0][k] = int8_t(plane && k == 0 ? 0 : info.wiener[u].vfilter[k]);
      c.wiener[1][k] = int8_t(plane && k == 0 ? 0 : info.wiener[u].hfilter[k]);
    }
    c.sgr_set = uint8_t(info.sgrproj[u].set);
    c.sgr[0] = int8_t(info.sgrproj[u].xqd[0]);
    c.sgr[1] = int8_t(info.sgrproj[u].xqd[1]);
  }
}

// ---------------------------------------------------------------- application

void restoration_extend_plane(frame_buffer* frame, int plane) {
  // Must run before filtering, since the kernels read beyond the plane: up to four samples for the
  // Wiener filter and up to two for the box sums.
  const int e = RESTORATION_EXTEND;
  extend_plane(fb_plane(*frame, plane), fb_stride(*frame, plane), fb_crop_w(*frame, plane), fb_crop_h(*frame, plane),
               e, e, e, e, fb_is_hbd(*frame));
}

namespace {

template <class T>
void copy_rect(const T* src, int src_stride, T* dst, int dst_stride, int w, int h) {
  for (int i = 0; i < h; ++i) std::memcpy(dst + (ptrdiff_t)i * dst_stride, src + (ptrdiff_t)i * src_stride, sizeof(T) * w);
}

// Vertical filter of row `row` of a stripe of `sh` rows: the taps that would
// reach more than one row outside the stripe fold into the last tap inside.
void fold_vertical(const int16_t* f, int row, int sh, int16_t out[WIENER_TAPS]) {
  std::memcpy(out, f, sizeof(int16_t) * WIENER_TAPS);
  // For row 0, taps 0 and 1 would reach rows -3 and -2, so their weight moves to tap 2, which
  // reads row -1: 3, -7, 15 become 0, 0, 11. Moving weight instead of dropping it keeps the sum,
  // and with it the gain of 128. The other cases do the same for their side.
  if (row == 0) {
    out[2] = int16_t(f[2] + f[1] + f[0]);
    out[0] = out[1] = 0;
  } else if (row == 1) {
    out[1] = int16_t(f[1] + f[0]);
    out[0] = 0;
  } else if (row == sh - 2) {
    out[5] = int16_t(f[5] + f[6]);
    out[6] = 0;
  } else if (row == sh - 1) {
    out[4] = int16_t(f[4] + f[5] + f[6]);
    out[5] = out[6] = 0;
  }
}

template <class T>
void wiener_unit(const restoration_dsp& dsp, const restoration_layout& l, const unit_rect& r, const wiener_info& wf,
                 const T* src, int src_stride, T* dst, int dst_stride, int bd) {
  for (int sy = r.y0; sy < r.y1;) {
    const int rem = r.y1 - sy;
    // The nominal stripe height, which decides where the bottom folds lie; vh is what is really
    // produced. With a remainder of 13 and a rounding of 8, sh would be 16 and vh 13, so rows 14
    // and 15, which have the folded bottom taps, would never be reached. The groups below need sh
    // to be at least 4 to stay in order.
    const int sh = std::min(l.proc_h, (rem + WIENER_STRIPE_ROUND - 1) / WIENER_STRIPE_ROUND * WIENER_STRIPE_ROUND);
    const int vh = std::min(sh, rem);
    // Rows 0, 1, sh - 2 and sh - 1 have their own taps; the rows between
    // share the stored filter. Rows past the unit's end are not produced.
    const int groups[6] = {0, 1, 2, sh - 2, sh - 1, sh};
    for (int g = 0; g < 5; ++g) {
      const int g0 = groups[g], g1 = std::min(groups[g + 1], vh);
      if (g0 >= g1) continue;
      int16_t vf[WIENER_TAPS];
      // The group's first row stands for all of it: only the middle group can have more than one
      // row, and its filter comes back unchanged.
      fold_vertical(wf.vfilter, g0, sh, vf);
      // Splitting into columns does not alter the result, because the horizontal taps are not
      // folded and read across piece borders from the untouched source.
      for (int sx = r.x0; sx < r.x1; sx += l.proc_w) {
        const int sw = std::min(l.proc_w, r.x1 - sx);
        const ptrdiff_t so = (ptrdiff_t)(sy + g0) * src_stride + sx, d_o = (ptrdiff_t)(sy + g0) * dst_stride + sx;
        if constexpr (sizeof(T) == 1)
          dsp.wiener(src + so, src_stride, dst + d_o, dst_stride, wf.hfilter, vf, sw, g1 - g0);
        else
          dsp.wiener_hbd(src + so, src_stride, dst + d_o, dst_stride, wf.hfilter, vf, sw, g1 - g0, bd);
      }
    }
    sy += vh;
  }
}

template <class T>
void sgr_piece_filters(const restoration_dsp& dsp, const T* src, int stride, int w, int h, const sgr_params& p,
                       int bd, int32_t* f1, int32_t* f2, int flt_stride, int32_t* scratch) {
  box_filter_t(dsp, src, stride, w, h, p.r1, p.e1, bd, f1, flt_stride, scratch);
  box_filter_t(dsp, src, stride, w, h, p.r2, p.e2, bd, f2, flt_stride, scratch);
}

template <class T>
void sgr_unit(const restoration_dsp& dsp, const restoration_layout& l, const unit_rect& r, const sgrproj_info& s,
              const T* src, int src_stride, T* dst, int dst_stride, int bd, int32_t* tmpbuf) {
  const int ps = RESTORATION_PROC_SIZE;
  // tmpbuf is split into the two filter outputs, ps * ps values each, then scratch for
  // box_filter_t, which needs up to 2 * ps * ps more.
  int32_t* f1 = tmpbuf;
  int32_t* f2 = tmpbuf + ps * ps;
  int32_t* scratch = tmpbuf + 2 * ps * ps;
  int w0, w1;
  sgr_weights(s.xqd, &w0, &w1);
  // The mask keeps the index inside the table, which relies on SGR_SETS being a power of two.
  const sgr_params& p = sgr_param_sets[s.set & (SGR_SETS - 1)];
  for (int py = r.y0; py < r.y1; py += l.proc_h)
    for (int px = r.x0; px < r.x1; px += l.proc_w) {
      const int w = std::min(l.proc_w, r.x1 - px), h = std::min(l.proc_h, r.y1 - py);
      const T* s0 = src + (ptrdiff_t)py * src_stride + px;
      T* d0 = dst + (ptrdiff_t)py * dst_stride + px;
      // Pieces are weighed as if they stood alone, though their box sums still take in source
      // samples around them. Piece size is therefore part of the result and cannot be changed for
      // speed.
      sgr_piece_filters(dsp, s0, src_stride, w, h, p, bd, f1, f2, ps, scratch);
      if constexpr (sizeof(T) == 1)
        dsp.sgr_project(s0, src_stride, w, h, f1, f2, ps, w0, w1, d0, dst_stride);
      else
        dsp.sgr_project_hbd(s0, src_stride, w, h, f1, f2, ps, w0, w1, bd, d0, dst_stride);
    }
}

template <class T>
void restore_unit_t(const restoration_dsp& dsp, const restoration_layout& l, const unit_rect& r, int type,
                    const wiener_info* wiener, const sgrproj_info* sgr, const T* src, int src_stride, T* dst,
                    int dst_stride, int bd, int32_t* tmpbuf) {
  if (type == RESTORE_WIENER && wiener) {
    wiener_unit(dsp, l, r, *wiener, src, src_stride, dst, dst_stride, bd);
  } else if (type == RESTORE_SGRPROJ && sgr) {
    sgr_unit(dsp, l, r, *sgr, src, src_stride, dst, dst_stride, bd, tmpbuf);
  } else {
    // Units of other types, or without parameters for their type, are still copied, because
    // restoration_frame copies whole unit rows back from the destination.
    const ptrdiff_t so = (ptrdiff_t)r.y0 * src_stride + r.x0, d_o = (ptrdiff_t)r.y0 * dst_stride + r.x0;
    copy_rect(src + so, src_stride, dst + d_o, dst_stride, r.x1 - r.x0, r.y1 - r.y0);
  }
}

}  // namespace

void restore_unit(const restoration_dsp& dsp, const restoration_layout& l, int ux, int uy, int type,
                  const wiener_info* wiener, const sgrproj_info* sgr, const uint8_t* src, int src_stride, uint8_t* dst,
                  int dst_stride, bool hbd, int bd, int32_t* tmpbuf) {
  // Strides count samples, not bytes, at both sample widths. The 8-bit path ignores bd and uses 8.
  const unit_rect r = restoration_unit_rect(l, ux, uy);
  if (hbd)
    restore_unit_t(dsp, l, r, type, wiener, sgr, samples16(src), src_stride, samples16(dst), dst_stride, bd, tmpbuf);
  else
    restore_unit_t(dsp, l, r, type, wiener, sgr, src, src_stride, dst, dst_stride, 8, tmpbuf);
}

void sgr_unit_box_sums(const restoration_dsp& dsp, const unit_rect& r, const uint8_t* src, int src_stride, bool hbd,
                       int radius, int32_t* S, int32_t* Q, int sum_stride) {
  // Box sums depend on the radius but not on e, so a caller can compute them once for a whole unit
  // and pass them to sgr_unit_box_output for several values of e.
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  const ptrdiff_t o = (ptrdiff_t)r.y0 * src_stride + r.x0;
  if (hbd)
    dsp.box_sums_hbd(samples16(src) + o, src_stride, w, h, radius, S, Q, sum_stride);
  else
    dsp.box_sums(src + o, src_stride, w, h, radius, S, Q, sum_stride);
}

void sgr_unit_box_output(const restoration_dsp& dsp, const restoration_layout& l, const unit_rect& r,
                         const uint8_t* src, int src_stride, bool hbd, int bd, int radius, int e, const int32_t* S,
                         const int32_t* Q, int32_t* A, int32_t* B, int sum_stride, int32_t* flt, int flt_stride) {
  dsp.coefficients(S, Q, r.x1 - r.x0, r.y1 - r.y0, sum_stride, radius, e, bd, A, B);
  // The coefficients cover the whole unit, but weighing goes piece by piece with each piece's own
  // edges, so the output agrees with what sgr_unit computes when it filters the pieces one at a
  // time.
  for (int py = r.y0; py < r.y1; py += l.proc_h)
    for (int px = r.x0; px < r.x1; px += l.proc_w) {
      const int w = std::min(l.proc_w, r.x1 - px), h = std::min(l.proc_h, r.y1 - py);
      // Offsets into A, B and flt are relative to the unit's corner, while the source offset is
      // relative to the plane.
      const int ao = (py - r.y0) * sum_stride + (px - r.x0), fo = (py - r.y0) * flt_stride + (px - r.x0);
      const ptrdiff_t so = (ptrdiff_t)py * src_stride + px;
      if (w < 2 || h < 2) {
        for (int i = 0; i < h; ++i)
          for (int j = 0; j < w; ++j)
            flt[fo + i * flt_stride + j] =
                int32_t(hbd ? samples16(src)[so + i * src_stride + j] : src[so + i * src_stride + j]) << SGR_FLT_BITS;
      } else if (hbd) {
        dsp.weigh_hbd(samples16(src) + so, src_stride, w, h, A + ao, B + ao, sum_stride, flt + fo, flt_stride);
      } else {
        dsp.weigh(src + so, src_stride, w, h, A + ao, B + ao, sum_stride, flt + fo, flt_stride);
      }
    }
}

bool restoration_frame(frame_buffer* frame, restoration_state* rs, int planes_mask, bool partial) {
  const bool hbd = fb_is_hbd(*frame);
  const int bd = hbd ? int(frame->bit_depth) : 8;
  frame_buffer& dst = rs->dst.fb;
  for (int p = 0; p < 3; ++p) {
    const restoration_info& info = rs->info[p];
    if (!(planes_mask & (1 << p)) || info.frame_type == RESTORE_NONE) continue;
    const int ss_x = p ? frame->ss_x : 0, ss_y = p ? frame->ss_y : 0;
    const int w = fb_crop_w(*frame, p), h = fb_crop_h(*frame, p);
    const restoration_layout l = restoration_plane_layout(w, h, info.unit_size, ss_x, ss_y);
    // Checked before this plane is touched, but planes handled earlier in the loop have already
    // been restored when this returns false.
    if (l.cols * l.rows > info.units || fb_crop_w(dst, p) < w || fb_crop_h(dst, p) < h || !rs->tmpbuf) return false;
    restoration_extend_plane(frame, p);
    int first = 0, last = l.rows;
    // The partial form still filters whole unit rows, so it may cover more than the band itself.
    if (partial) restoration_band_units(l, restoration_partial_band(frame->luma_crop_h), ss_y, &first, &last);
    uint8_t* src = fb_plane(*frame, p);
    uint8_t* out = fb_plane(dst, p);
    const int ss = fb_stride(*frame, p), ds = fb_stride(dst, p);
    for (int uy = first; uy < last; ++uy)
      for (int ux = 0; ux < l.cols; ++ux) {
        const int u = uy * l.cols + ux;
        restore_unit(restoration_kernels, l, ux, uy, info.restoration_type[u], &info.wiener[u], &info.sgrproj[u], src,
                     ss, out, ds, hbd, bd, rs->tmpbuf.get());
      }
    if (first >= last) continue;
    // Copies back only the unit rows that were filtered; other rows of the destination may hold
    // samples of an earlier frame.
    const int y0 = restoration_unit_rect(l, 0, first).y0, y1 = restoration_unit_rect(l, 0, last - 1).y1;
    if (hbd)
      copy_rect(samples16(out) + (ptrdiff_t)y0 * ds, ds, samples16(src) + (ptrdiff_t)y0 * ss, ss, w, y1 - y0);
    else
      copy_rect(out + (ptrdiff_t)y0 * ds, ds, src + (ptrdiff_t)y0 * ss, ss, w, y1 - y0);
  }
  return true;
}

}  // namespace zeb
