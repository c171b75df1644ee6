/*
 * Filters a frame in place, block by block, along the dominant direction of each 8x8 luma unit.
 * The frame pass walks the 64x64 filter blocks in raster order: it lists the units to filter,
 * builds a bordered 16-bit working buffer per plane, finds directions on luma and writes filtered
 * units back into the frame. Since the frame is overwritten on the way, rows and columns that
 * later blocks need are saved before filtering and handed on by swapping pointers. Luma comes
 * first within a block because chroma reuses its directions. Kernels are called through the shared
 * table cdef_kernels, which starts out with the portable forms; cdef_dsp_init fills a table for
 * given CPU flags.
 */
#include "common/filter/cdef.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/filter/cdef_simd.h"
#include "platform/cpu.h"
#include "platform/mem.h"

namespace zeb {

namespace {

// Index of the highest set bit, by counting shifts until v is 0: msb(19) is 4, msb(1) is 0, and 0
// or a negative v gives -1.
int msb(int v) {
  int n = -1;
  while (v > 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Offsets (row, column) of the first and second tap along each direction.
constexpr int dir_taps[8][2][2] = {
    {{-1, 1}, {-2, 2}}, {{0, 1}, {-1, 2}}, {{0, 1}, {0, 2}}, {{0, 1}, {1, 2}},
    {{1, 1}, {2, 2}},   {{1, 0}, {2, 1}},  {{1, 0}, {2, 0}}, {{1, 0}, {2, -1}},
};
// Indexed by the number of samples on a line, so entry 0 is never a valid weight.
constexpr int divisor[9] = {0, 840, 420, 280, 210, 168, 140, 120, 105};

// The tap on the opposite side of the sample is the negated offset, so the table lists one side
// only.
int offset_of(int dir, int k) { return dir_taps[dir][k][0] * CDEF_BSTRIDE + dir_taps[dir][k][1]; }

// Sums the block along the parallel lines of eight directions and picks the one whose line sums
// have the largest weighted energy. A flat block scores the same everywhere: with x = 1, eight
// full lines give 8 * 64 * 105 = 53760, and the diagonals give 840 * 64 = 53760. It therefore
// returns direction 0 with variance 0.
int direction_c(const uint16_t* in, int stride, int* variance, int coeff_shift) {
  int64_t partial[8][15] = {};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      // Centred on zero at 8-bit scale, so the costs and the variance stay comparable across bit
      // depths.
      const int x = (in[i * stride + j] >> coeff_shift) - 128;
      // Directions 0 and 4 have 15 lines, 2 and 6 have 8, and the odd ones 11. The constants 3 and
      // 7 keep the indices from going negative.
      partial[0][i + j] += x;
      partial[1][i + j / 2] += x;
      partial[2][i] += x;
      partial[3][3 + i - j / 2] += x;
      partial[4][7 + i - j] += x;
      partial[5][3 - i / 2 + j] += x;
      partial[6][j] += x;
      partial[7][i / 2 + j] += x;
    }
  // Every line's squared sum is weighted by 840 / (samples on the line),
  // so that lines of any length count alike; the full lines, of 8 samples,
  // take divisor[8] like the others take theirs.
  int64_t cost[8] = {};
  for (int k = 0; k < 8; ++k) {
    cost[2] += partial[2][k] * partial[2][k];
    cost[6] += partial[6][k] * partial[6][k];
  }
  cost[2] *= divisor[8];
  cost[6] *= divisor[8];
  for (int d : {0, 4}) {
    for (int k = 0; k < 7; ++k)
      cost[d] += (partial[d][k] * partial[d][k] + partial[d][14 - k] * partial[d][14 - k]) * divisor[k + 1];
    cost[d] += partial[d][7] * partial[d][7] * divisor[8];
  }
  for (int d : {1, 3, 5, 7}) {
    for (int k = 3; k < 8; ++k) cost[d] += partial[d][k] * partial[d][k];
    cost[d] *= divisor[8];
    for (int k = 0; k < 3; ++k)
      cost[d] += (partial[d][k] * partial[d][k] + partial[d][10 - k] * partial[d][10 - k]) * divisor[2 * k + 2];
  }
  // The strict comparison keeps the lowest direction on a tie; the vector forms do the same, so
  // results match. The variance is the best cost less that of the perpendicular direction, four
  // steps away, and cannot be negative.
  int best = 0;
  for (int d = 1; d < 8; ++d)
    if (cost[d] > cost[best]) best = d;
  *variance = int((cost[best] - cost[(best + 4) & 7]) >> 10);
  return best;
}

template <class T, int W, int H>
void filter_block_c(T* dst, int dst_stride, const uint16_t* in, int primary, int secondary, int dir,
                    int pri_damping, int sec_damping, int coeff_shift) {
  static constexpr int pri_taps[2][2] = {{4, 2}, {3, 3}};
  static constexpr int sec_taps[2] = {2, 1};
  // The tap pair depends on the lowest bit of the primary strength at 8-bit scale: even strengths
  // use 4 and 2, odd ones 3 and 3.
  const int* pt = pri_taps[(primary >> coeff_shift) & 1];
  int po[2], so[2][2];
  for (int k = 0; k < 2; ++k) {
    po[k] = offset_of(dir, k);
    // The secondary taps lie two direction steps, or 45 degrees, to either side of dir; the mask
    // wraps the index into 0..7.
    so[0][k] = offset_of((dir + 2) & 7, k);
    so[1][k] = offset_of((dir + 6) & 7, k);
  }
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const uint16_t* c = in + i * CDEF_BSTRIDE + j;
      const int x = c[0];
      int sum = 0, lo = x, hi = x;
      // CDEF_MARKER is above every sample, so it can never lower lo, but it has to be kept out of
      // hi. Taps of a filter with strength 0 still widen the range.
      auto take = [&](int v) {
        lo = std::min(lo, v);
        if (v != CDEF_MARKER) hi = std::max(hi, v);
      };
      for (int k = 0; k < 2; ++k) {
        const int p0 = c[po[k]], p1 = c[-po[k]];
        // A marker needs no test here: its difference is so large that cdef_constrain returns 0
        // for it.
        sum += pt[k] * (cdef_constrain(p0 - x, primary, pri_damping) +
                        cdef_constrain(p1 - x, primary, pri_damping));
        take(p0);
        take(p1);
        for (int side = 0; side < 2; ++side) {
          const int s0 = c[so[side][k]], s1 = c[-so[side][k]];
          sum += sec_taps[k] *
                 (cdef_constrain(s0 - x, secondary, sec_damping) + cdef_constrain(s1 - x, secondary, sec_damping));
          take(s0);
          take(s1);
        }
      }
      // The weights are in sixteenths, and subtracting 1 for a negative sum makes rounding
      // symmetric: 8 gives 1, -8 gives -1, and 7 and -7 give 0. The clamp keeps the result within
      // the samples seen, so it fits T.
      dst[i * dst_stride + j] = T(std::clamp(x + ((8 + sum - (sum < 0)) >> 4), lo, hi));
    }
}

// The entries follow the order of cdef_block_size, which indexes the arrays.
constexpr cdef_dsp portable_table = {
    direction_c,
    {filter_block_c<uint8_t, 8, 8>, filter_block_c<uint8_t, 8, 4>, filter_block_c<uint8_t, 4, 8>,
     filter_block_c<uint8_t, 4, 4>},
    {filter_block_c<uint16_t, 8, 8>, filter_block_c<uint16_t, 8, 4>, filter_block_c<uint16_t, 4, 8>,
     filter_block_c<uint16_t, 4, 4>},
};

}  // namespace

// Holds a complete table from the start, so the kernels can be called before any vector forms are
// installed.
cdef_dsp cdef_kernels = portable_table;

const cdef_dsp& cdef_dsp_portable() { return portable_table; }

void cdef_dsp_init(unsigned cpu_flags, cdef_dsp* table) {
  *table = portable_table;
  // Best level last: AVX2 forms replace SSE4.1 ones.
  if (cpu_flags & CPU_SSE4_1) cdef_fill_sse41(table);
  // A build without AVX2 has an empty fill here, which leaves the slots as the earlier steps set
  // them.
  if (cpu_flags & CPU_AVX2) cdef_fill_avx2(table);
}

// Lists nine slots: the direction search and four block sizes for each sample width. The names
// must stay in the order of cdef_block_size, as s gives both the name and the byte offset.
std::vector<kernel_slot> cdef_dsp_slots() {
  static const char* const names[CDEF_SIZES] = {"8x8", "8x4", "4x8", "4x4"};
  std::vector<kernel_slot> slots = {{"direction", CDEF_SLOT_DIRECTION, {0, 0}, offsetof(cdef_dsp, direction)}};
  for (int s = 0; s < CDEF_SIZES; ++s)
    slots.push_back({std::string("filter8_") + names[s], CDEF_SLOT_FILTER8, {s, 0},
                     offsetof(cdef_dsp, filter8) + s * sizeof(cdef_filter8_fn)});
  for (int s = 0; s < CDEF_SIZES; ++s)
    slots.push_back({std::string("filter16_") + names[s], CDEF_SLOT_FILTER16, {s, 0},
                     offsetof(cdef_dsp, filter16) + s * sizeof(cdef_filter16_fn)});
  return slots;
}

// ---------------------------------------------------------------- strengths

int cdef_constrain(int d, int strength, int damping) {
  if (!strength) return 0;
  // With strength 4 and damping 5 the shift is 5 - 2 = 3: d = 3 stays 3, d = 10 gives 4 - 1 = 3, d
  // = -20 gives -2, and from 32 on the result is 0. The lower bound of 0 avoids a negative shift
  // when the strength's top bit exceeds the damping.
  const int shift = std::max(0, damping - msb(strength));
  const int a = std::abs(d);
  const int m = std::min(a, std::max(0, strength - (a >> shift)));
  return d < 0 ? -m : m;
}

// Bits 0-1 select the secondary strength, bit 2 is the flag for skipped units, and bits 3-6 are
// the primary strength. For example, 46 at 10 bits gives p = 11, so primary 5 << 2 = 20, secondary
// 2 << 2 = 8 and the flag set.
cdef_strength cdef_decode_strength(int value, int bit_depth) {
  static constexpr int sec_of[4] = {0, 1, 2, 4};
  const int s = bit_depth - 8;
  const int p = (value >> 2) & 31;
  const int sec = sec_of[value & 3];
  const bool skipped = p & 1;
  // Only the value 4 gets here: the flag with both strengths 0, which would otherwise filter
  // nothing, stands for the strongest pair.
  if ((p >> 1) == 0 && sec == 0 && skipped) return {19 << s, 7 << s, true};
  return {(p >> 1) << s, sec << s, skipped};
}

int cdef_adjust_luma_strength(int primary, int variance) {
  if (variance <= 0) return 0;
  // The scale runs from 4/16 for small variances to 16/16 from 2^18 on. Primary 8 with variance
  // 1024 gives v = 16, i = 4 and (8 * 8 + 8) >> 4 = 4. A primary of 1 can round down to 0.
  const int v = variance >> 6;
  const int i = v > 0 ? std::min(msb(v), 12) : 0;
  return (primary * (4 + i) + 8) >> 4;
}

// ---------------------------------------------------------------- blocks

int cdef_block_units(const codec_common& cm, int sb_row, int sb_col, bool all, cdef_unit* out) {
  const int r0 = sb_row * SB_CELLS, c0 = sb_col * SB_CELLS;
  // Blocks at the bottom and right edges are cut to the frame; the halving turns cells into 8x8
  // units of two cells a side.
  const int rows = std::min(int(SB_CELLS), cm.cell_rows - r0) / 2;
  const int cols = std::min(int(SB_CELLS), cm.cell_cols - c0) / 2;
  int n = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // One cell that is not skipped is enough to clear this; a cell without block info counts as
      // skipped.
      bool skipped = true;
      for (int dr = 0; dr < 2 && skipped; ++dr)
        for (int dc = 0; dc < 2 && skipped; ++dc) {
          const block_info* bi = *grid_at(&cm, r0 + 2 * r + dr, c0 + 2 * c + dc);
          if (bi && !bi->skip) skipped = false;
        }
      // Units come out in raster order, and out needs room for CDEF_UNITS entries. When `all` is
      // set the flag still travels with the unit, as cdef_filter_units decides per plane.
      if (!all && skipped) continue;
      out[n++] = {uint8_t(r), uint8_t(c), uint8_t(skipped)};
    }
  return n;
}

void cdef_copy_block(uint16_t* work, const uint16_t* plane, int stride, int plane_w, int plane_h, int x0, int y0,
                     int w, int h) {
  // Takes all borders straight from `plane`, so that must still hold unfiltered samples. The
  // in-place frame pass uses build_work instead.
  for (int r = -CDEF_VBORDER; r < h + CDEF_VBORDER; ++r) {
    uint16_t* row = work + (r + CDEF_VBORDER) * CDEF_BSTRIDE + CDEF_HBORDER;
    const int y = y0 + r;
    for (int c = -CDEF_HBORDER; c < w + CDEF_HBORDER; ++c) {
      const int x = x0 + c;
      row[c] = x < 0 || y < 0 || x >= plane_w || y >= plane_h ? uint16_t(CDEF_MARKER)
                                                              : plane[(ptrdiff_t)y * stride + x];
    }
  }
}

void cdef_find_directions(const uint16_t* luma_work, const cdef_unit* units, int count, int coeff_shift,
                          cdef_directions* out) {
  for (int i = 0; i < count; ++i) {
    const cdef_unit& u = units[i];
    const uint16_t* at = luma_work + (CDEF_VBORDER + u.row * 8) * CDEF_BSTRIDE + CDEF_HBORDER + u.col * 8;
    // Results are stored by position in the block, not by list index, so entries of unlisted units
    // keep their old contents. Filter only units that were listed here.
    const int k = u.row * 8 + u.col;
    out->dir[k] = cdef_kernels.direction(at, CDEF_BSTRIDE, &out->var[k], coeff_shift);
  }
}

void cdef_filter_units(const uint16_t* work, void* dst, int dst_stride, bool dst16, int plane, int ss_x, int ss_y,
                       const cdef_unit* units, int count, const cdef_directions& dirs, int value, int damping,
                       int bit_depth, bool in_place) {
  const int s = bit_depth - 8;
  const cdef_strength st = cdef_decode_strength(value, bit_depth);
  const int bw = 8 >> ss_x, bh = 8 >> ss_y;
  const cdef_block_size size = cdef_size_of(bw, bh);
  // Damping grows with the bit depth like the strengths do, and chroma uses one less than luma.
  const int damp = damping + s - (plane ? 1 : 0);
  const cdef_dsp& k = cdef_kernels;
  for (int i = 0; i < count; ++i) {
    const cdef_unit& u = units[i];
    const int ui = u.row * 8 + u.col;
    // Only luma adapts its primary strength to the variance, which may bring it to 0 for a unit.
    // Chroma takes the unit's direction unchanged, which holds because both axes are subsampled
    // equally.
    int pri = plane ? st.primary : cdef_adjust_luma_strength(st.primary, dirs.var[ui]);
    int sec = st.secondary;
    if (u.skipped && !st.filter_skipped) pri = sec = 0;
    // In place, the destination already holds these samples.
    if (!pri && !sec && in_place) continue;
    const int x = u.col * bw, y = u.row * bh;
    const uint16_t* in = work + (CDEF_VBORDER + y) * CDEF_BSTRIDE + CDEF_HBORDER + x;
    if (dst16) {
      uint16_t* d = static_cast<uint16_t*>(dst) + (ptrdiff_t)y * dst_stride + x;
      if (!pri && !sec) {
        for (int r = 0; r < bh; ++r) std::memcpy(d + (ptrdiff_t)r * dst_stride, in + r * CDEF_BSTRIDE, bw * 2);
      } else {
        k.filter16[size](d, dst_stride, in, pri, sec, dirs.dir[ui], damp, damp, s);
      }
    } else {
      // The 8-bit kernels take coeff_shift 0, so this path needs a bit_depth of 8.
      uint8_t* d = static_cast<uint8_t*>(dst) + (ptrdiff_t)y * dst_stride + x;
      if (!pri && !sec) {
        for (int r = 0; r < bh; ++r)
          for (int c = 0; c < bw; ++c) d[(ptrdiff_t)r * dst_stride + c] = uint8_t(in[r * CDEF_BSTRIDE + c]);
      } else {
        k.filter8[size](d, dst_stride, in, pri, sec, dirs.dir[ui], damp, damp, s);
      }
    }
  }
}

// ---------------------------------------------------------------- frame

namespace {

// A plane of the frame being filtered, with the unfiltered samples of the
// filter blocks above and to the left that filtering has overwritten.
struct plane_pass {
  uint8_t* base8 = nullptr;
  // Null for 8-bit frames; read() picks the sample width by it.
  uint16_t* base16 = nullptr;
  int stride = 0, w = 0, h = 0, ss_x = 0, ss_y = 0;
  int line = 0;                   // line-buffer row length: w + 2 * CDEF_HBORDER
  uint16_t* top = nullptr;        // CDEF_VBORDER rows just above the filter-block row
  uint16_t* next_top = nullptr;   // the same for the next row, taken before this row is filtered
  uint16_t* left = nullptr;       // 64 rows x CDEF_HBORDER columns just left of the block
  uint16_t* next_left = nullptr;

  // n samples of row y from column x on, as 16-bit values.
  void read(uint16_t* out, int x, int y, int n) const {
    const ptrdiff_t o = (ptrdiff_t)y * stride + x;
    if (base16) {
      std::memcpy(out, base16 + o, sizeof(uint16_t) * n);
      return;
    }
    const uint8_t* in = base8 + o;
    // Whole groups of 8 through local copies, which compilers widen as one
    // vector (the buffers could alias for all they know).
    int i = 0;
    for (; i + 8 <= n; i += 8) {
      uint8_t a[8];
      uint16_t b[8];
      std::memcpy(a, in + i, 8);
      for (int k = 0; k < 8; ++k) b[k] = a[k];
      std::memcpy(out + i, b, sizeof b);
    }
    for (; i < n; ++i) out[i] = in[i];
  }
};

void fill_marker(uint16_t* p, int n) { std::fill(p, p + n, uint16_t(CDEF_MARKER)); }

// The working buffer of the filter block at (x0, y0), bw x bh samples:
// the block and the rows below and columns to the right from the frame
// (not yet filtered), the rows above and the columns to the left from the
// saved copies, CDEF_MARKER outside the plane.
void build_work(const plane_pass& pp, uint16_t* work, int x0, int y0, int bw, int bh) {
  // Below-left samples come from the frame because they belong to the next filter-block row, still
  // unfiltered. Everything above, including above-right, comes from `top`, as that whole row has
  // been filtered already.
  const int span = bw + 2 * CDEF_HBORDER;
  const int body = std::min(bw + CDEF_HBORDER, pp.w - x0);  // block and right border inside the plane
  for (int r = -CDEF_VBORDER; r < bh + CDEF_VBORDER; ++r) {
    uint16_t* row = work + (r + CDEF_VBORDER) * CDEF_BSTRIDE;  // column x0 - CDEF_HBORDER
    const int y = y0 + r;
    if (y < 0 || y >= pp.h) {
      fill_marker(row, span);
      continue;
    }
    // Line-buffer rows start CDEF_HBORDER entries before plane column 0, so index x0 is column x0
    // - CDEF_HBORDER.
    const uint16_t* top = pp.top + (r + CDEF_VBORDER) * pp.line + x0;  // column x0 - CDEF_HBORDER
    if (x0 == 0) fill_marker(row, CDEF_HBORDER);
    else if (r < 0) std::copy(top, top + CDEF_HBORDER, row);
    else if (r < bh) std::copy(pp.left + r * CDEF_HBORDER, pp.left + (r + 1) * CDEF_HBORDER, row);
    else pp.read(row, x0 - CDEF_HBORDER, y, CDEF_HBORDER);
    if (r < 0) std::copy(top + CDEF_HBORDER, top + CDEF_HBORDER + body, row + CDEF_HBORDER);
    else pp.read(row + CDEF_HBORDER, x0, y, body);
    fill_marker(row + CDEF_HBORDER + body, span - CDEF_HBORDER - body);
  }
}

}  // namespace

bool cdef_filter_frame(frame_buffer* frame, const codec_common& cm, int planes) {
  const frame_header& h = cm.hdr;
  // Having nothing to filter counts as success.
  if (h.all_lossless || !cm.cdef_index) return true;
  const int np = planes > 1 && cdef_chroma_filtered(h) ? 3 : 1;
  const bool hbd = fb_is_hbd(*frame);
  const int bd = h.bit_depth;

  plane_pass pp[3];
  size_t words = 0;
  for (int p = 0; p < np; ++p) {
    plane_pass& q = pp[p];
    q.ss_x = p ? h.ss_x : 0;
    q.ss_y = p ? h.ss_y : 0;
    q.w = (cm.cell_cols >> q.ss_x) * 4;
    q.h = (cm.cell_rows >> q.ss_y) * 4;
    q.stride = fb_stride(*frame, p);
    q.base8 = fb_plane(*frame, p);
    q.base16 = hbd ? samples16(q.base8) : nullptr;
    q.line = q.w + 2 * CDEF_HBORDER;
    // Two sets of rows above and two sets of left columns per plane. The slicing below must use up
    // exactly this total: a width of 1920 needs 6 * 1936 + 1024 = 12640 words.
    words += 2 * (size_t)CDEF_VBORDER * q.line + 2 * 64 * CDEF_HBORDER;
  }
  block_ptr<uint16_t[]> lines = block_array<uint16_t>(words);
  block_ptr<uint16_t[]> work = block_array<uint16_t>((size_t)CDEF_BUF_SIZE * np, 32);
  if (!lines || !work) return false;
  uint16_t* next = lines.get();
  for (int p = 0; p < np; ++p) {
    pp[p].top = next;
    pp[p].next_top = next += (size_t)CDEF_VBORDER * pp[p].line;
    pp[p].left = next += (size_t)CDEF_VBORDER * pp[p].line;
    pp[p].next_left = next += 64 * CDEF_HBORDER;
    next += 64 * CDEF_HBORDER;
  }

  cdef_unit units[CDEF_UNITS];
  cdef_directions dirs;
  for (int sbr = 0; sbr < cm.sb_rows; ++sbr) {
    // Saves the last rows of this filter-block row before any of its blocks is filtered; the swap
    // after the row makes them the next row's `top`. In the first row `top` is not yet filled, but
    // build_work reads no rows above the plane.
    for (int p = 0; p < np; ++p) {
      plane_pass& q = pp[p];
      const int y0 = (sbr * 64) >> q.ss_y;
      const int y_end = std::min(y0 + (64 >> q.ss_y), q.h);
      for (int k = 0; k < CDEF_VBORDER; ++k) {
        const int y = y_end - CDEF_VBORDER + k;
        if (y >= 0) q.read(q.next_top + k * q.line + CDEF_HBORDER, 0, y, q.w);
      }
    }
    for (int sbc = 0; sbc < cm.sb_cols; ++sbc) {
      // Done for every block, filtered or not, because the block to the right takes its left
      // border from here.
      for (int p = 0; p < np; ++p) {
        plane_pass& q = pp[p];
        const int x0 = (sbc * 64) >> q.ss_x, y0 = (sbr * 64) >> q.ss_y;
        const int bh = std::min(64 >> q.ss_y, q.h - y0);
        // Only a block with a block to its right needs its columns saved, and
        // those columns lie inside the plane.
        const int xl = x0 + (64 >> q.ss_x) - CDEF_HBORDER;
        if (xl + CDEF_HBORDER < q.w)
          for (int r = 0; r < bh; ++r) q.read(q.next_left + r * CDEF_HBORDER, xl, y0 + r, CDEF_HBORDER);
      }
      // A negative index leaves the whole block unfiltered.
      const int idx = cm.cdef_index[(ptrdiff_t)sbr * cm.sb_cols + sbc];
      const int luma_value = idx >= 0 ? h.cdef.luma_strength[idx] : 0;
      const int chroma_value = idx >= 0 && np > 1 ? h.cdef.chroma_strength[idx] : 0;
      if (idx >= 0 && (luma_value || chroma_value)) {
        // One list serves all planes, so skipped units are included as soon as either preset asks
        // for them.
        const bool all = ((luma_value >> 2) & 1) || ((chroma_value >> 2) & 1);
        const int count = cdef_block_units(cm, sbr, sbc, all, units);
        for (int p = 0; p < np; ++p) {
          // A plane whose strengths are both 0 keeps its samples; luma's
          // directions are still needed by chroma.
          const int value = p ? chroma_value : luma_value;
          if (!value && p) continue;
          const plane_pass& q = pp[p];
          const int x0 = (sbc * 64) >> q.ss_x, y0 = (sbr * 64) >> q.ss_y;
          const int bw = std::min(64 >> q.ss_x, q.w - x0), bh = std::min(64 >> q.ss_y, q.h - y0);
          uint16_t* wk = work.get() + (size_t)p * CDEF_BUF_SIZE;
          build_work(q, wk, x0, y0, bw, bh);
          // Must run before the chroma planes are filtered, and on the same list of units.
          if (p == 0) cdef_find_directions(wk, units, count, bd - 8, &dirs);
          if (!value) continue;
          const ptrdiff_t o = (ptrdiff_t)y0 * q.stride + x0;
          void* dst = hbd ? static_cast<void*>(q.base16 + o) : static_cast<void*>(q.base8 + o);
          cdef_filter_units(wk, dst, q.stride, hbd, p, q.ss_x, q.ss_y, units, count, dirs, value, h.cdef.damping, bd,
                            true);
        }
      }
      // The swap also follows blocks left unfiltered; otherwise the next block would get the
      // columns of an earlier one.
      for (int p = 0; p < np; ++p) std::swap(pp[p].left, pp[p].next_left);
    }
    for (int p = 0; p < np; ++p) std::swap(pp[p].top, pp[p].next_top);
  }
  return true;
}

}  // namespace zeb
