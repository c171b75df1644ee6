/*
 * Filters blocks at sub-sample positions and holds the table that dispatches to portable or SIMD
 * kernels. convolve_2d and convolve_2d_hbd send 8-tap pairs through the table by phase and other
 * lengths to convolve_any. The raised-precision path adds an offset in its first pass, removes it
 * in the second and stores or adds 32-bit values, which the round kernels later turn into samples.
 * The direct path clips to sample range as it filters, so it needs no later rounding. Templates
 * hold the arithmetic, and the exported functions bind them to 8-bit or 16-bit samples.
 */
#include "common/inter/convolve.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "common/inter/convolve_simd.h"
#include "platform/cpu.h"

namespace zeb {

namespace {

// A plain cast could wrap an oversized intermediate to the opposite sign; clamping holds it at the
// limit of the int16_t buffers.
int16_t saturate16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Offsets that keep the horizontal result positive and that the vertical
// pass removes again: 2^(bd + 6) before the first rounding, which the
// 128-sum vertical kernel scales to 2^(bd + 13 - round_0).
struct conv_offsets {
  // With bd 8, round_0 5 and round_1 0 these are 16384, 16, 65536 and 0. A flat area of value 100
  // sums to 12800, becomes (12800 + 16 + 16384) >> 5 = 912, and the vertical pass gives 912 * 128
  // - 65536 = 51200, which is 100 << 9.
  int add0, round0, sub1, round1;
  // The half-step terms are written (1 << n) >> 1 so that a shift of zero gives zero; 1 << (n - 1)
  // would be undefined there.
  conv_offsets(const conv_params& cp, int bd)
      : add0(1 << (bd + FILTER_BITS - 1)),
        round0((1 << cp.round_0) >> 1),
        sub1(1 << (bd + 2 * FILTER_BITS - 1 - cp.round_0)),
        round1((1 << cp.round_1) >> 1) {}
};

// Adding does not halve the sum: the extra bit is left for the final rounding, which
// conv_round_bits widens from 9 to 10 for a compound. The first prediction must therefore be
// stored with do_average 0 before the second is added.
void store(const conv_params& cp, int x, int y, int32_t r) {
  int32_t* d = cp.dst + static_cast<ptrdiff_t>(y) * cp.dst_stride + x;
  *d = cp.do_average ? *d + r : r;
}

// Both passes with kernels of tx and ty taps; src is the block's integer
// position.
template <typename T>
void conv2d_taps(const T* src, int src_stride, int w, int h, const int16_t* kx, int tx, const int16_t* ky,
                 int ty, const conv_params& cp, int bd) {
  // Sized for the largest block plus the extra rows of the longest vertical kernel, so w and h
  // must not exceed MAX_CONV_BLOCK and ty must not exceed MAX_FILTER_TAPS.
  int16_t im[(MAX_CONV_BLOCK + MAX_FILTER_TAPS - 1) * CONV_BUF_STRIDE];
  const conv_offsets o(cp, bd);
  const int im_h = h + ty - 1;
  // Moves back to the first sample the kernels touch. Tap n / 2 - 1 of an n-tap kernel lies on the
  // block's own sample, so 8 taps start 3 rows up and 3 columns left, and 12 taps start 5.
  const T* s = src - static_cast<ptrdiff_t>(ty / 2 - 1) * src_stride - (tx / 2 - 1);
  for (int y = 0; y < im_h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = 0; k < tx; ++k) sum += kx[k] * s[x + k];
      im[y * CONV_BUF_STRIDE + x] = saturate16((sum + o.round0 + o.add0) >> cp.round_0);
    }
    s += src_stride;
  }
  // Row 0 of im already lies ty / 2 - 1 rows above the block, so output row y uses im rows y to y
  // + ty - 1 with no further shift.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = 0; k < ty; ++k) sum += ky[k] * im[(y + k) * CONV_BUF_STRIDE + x];
      // sub1 is the first-pass offset as scaled by a kernel whose taps sum to 128. A kernel with
      // another sum would leave a constant bias in the output.
      store(cp, x, y, (sum + o.round1 - o.sub1) >> cp.round_1);
    }
}

// The single passes below equal conv2d_taps with the identity kernel in the
// other direction, whose pass they write in closed form.
template <typename T>
void conv_x(const T* src, int src_stride, int w, int h, const int16_t* kx, const conv_params& cp, int bd) {
  const conv_offsets o(cp, bd);
  // Tap 3 falls on the output position, so the row is read from 3 columns left to 4 right.
  const T* s = src - 3;
  for (int y = 0; y < h; ++y, s += src_stride)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = 0; k < 8; ++k) sum += kx[k] * s[x + k];
      const int im = saturate16((sum + o.round0 + o.add0) >> cp.round_0);
      // The shift by FILTER_BITS stands for a vertical kernel with a single tap of 128. It keeps
      // the output at the scale of the 2D case, so the same final rounding fits whichever case
      // ran.
      store(cp, x, y, ((im << FILTER_BITS) + o.round1 - o.sub1) >> cp.round_1);
    }
}

template <typename T>
void conv_y(const T* src, int src_stride, int w, int h, const int16_t* ky, const conv_params& cp, int bd) {
  // Seven extra rows feed the 8-tap vertical kernel: 3 above the block and 4 below.
  int16_t im[(MAX_CONV_BLOCK + 7) * CONV_BUF_STRIDE];
  const conv_offsets o(cp, bd);
  const T* s = src - 3 * static_cast<ptrdiff_t>(src_stride);
  // The horizontal pass is only a scale by 128 here, but the offset and the round_0 shift still
  // apply, because the vertical pass below subtracts sub1 and expects that precision.
  for (int y = 0; y < h + 7; ++y, s += src_stride)
    for (int x = 0; x < w; ++x)
      im[y * CONV_BUF_STRIDE + x] = saturate16(((s[x] << FILTER_BITS) + o.round0 + o.add0) >> cp.round_0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = 0; k < 8; ++k) sum += ky[k] * im[(y + k) * CONV_BUF_STRIDE + x];
      store(cp, x, y, (sum + o.round1 - o.sub1) >> cp.round_1);
    }
}

template <typename T>
void conv_copy(const T* src, int src_stride, int w, int h, const conv_params& cp, int bd) {
  const conv_offsets o(cp, bd);
  for (int y = 0; y < h; ++y, src += src_stride)
    for (int x = 0; x < w; ++x) {
      // With the default shifts a sample of 100 becomes 912 here and 51200 in dst, exactly 100 <<
      // 9, so a single prediction rounds back to the source sample.
      const int im = saturate16(((src[x] << FILTER_BITS) + o.round0 + o.add0) >> cp.round_0);
      store(cp, x, y, ((im << FILTER_BITS) + o.round1 - o.sub1) >> cp.round_1);
    }
}

template <typename T>
void round_block(const int32_t* src, int src_stride, T* dst, int dst_stride, int w, int h, int bits, int bd) {
  // Values may be negative or above the sample range after filtering, so the clamp comes after the
  // shift. Two predictions of 51200 sum to 102400, and with bits = 10 that gives (102400 + 512) >>
  // 10 = 100.
  const int32_t half = (1 << bits) >> 1;
  const int32_t max = (1 << bd) - 1;
  for (int y = 0; y < h; ++y, src += src_stride, dst += dst_stride)
    for (int x = 0; x < w; ++x) dst[x] = static_cast<T>(std::clamp((src[x] + half) >> bits, 0, max));
}

// One pass of the direct form: clip((sum + 64) >> 7).
template <typename T>
T direct_tap(const int16_t* k, const T* s, ptrdiff_t step, int max) {
  // step is 1 for a horizontal pass and the row stride for a vertical one. Tap 3 multiplies the
  // sample s points at, so the caller passes the output position itself, not the start of the
  // window.
  int sum = 0;
  for (int i = 0; i < 8; ++i) sum += k[i] * s[(i - 3) * step];
  return static_cast<T>(std::clamp((sum + (1 << (FILTER_BITS - 1))) >> FILTER_BITS, 0, max));
}

// Unlike store, this averages at once and rounds halves up: 10 and 13 give 12. The destination
// must already hold the first prediction when do_average is set.
template <typename T>
void put(T* d, T v, int do_average) {
  *d = do_average ? static_cast<T>((*d + v + 1) >> 1) : v;
}

template <typename T>
void direct_copy(const T* src, int src_stride, T* dst, int dst_stride, int w, int h, int do_average) {
  for (int y = 0; y < h; ++y, src += src_stride, dst += dst_stride)
    for (int x = 0; x < w; ++x) put(dst + x, src[x], do_average);
}

template <typename T>
void direct_x(const T* src, int src_stride, T* dst, int dst_stride, int w, int h, const int16_t* kx,
              int do_average, int bd) {
  const int max = (1 << bd) - 1;
  for (int y = 0; y < h; ++y, src += src_stride, dst += dst_stride)
    for (int x = 0; x < w; ++x) put(dst + x, direct_tap(kx, src + x, 1, max), do_average);
}

template <typename T>
void direct_y(const T* src, int src_stride, T* dst, int dst_stride, int w, int h, const int16_t* ky,
              int do_average, int bd) {
  const int max = (1 << bd) - 1;
  for (int y = 0; y < h; ++y, src += src_stride, dst += dst_stride)
    for (int x = 0; x < w; ++x) put(dst + x, direct_tap(ky, src + x, src_stride, max), do_average);
}

template <typename T>
void direct_2d(const T* src, int src_stride, T* dst, int dst_stride, int w, int h, const int16_t* kx,
               const int16_t* ky, int do_average, int bd) {
  // The intermediate has the sample type because direct_tap already rounds and clips it. That
  // loses precision between passes, so results can differ from the raised-precision path.
  T im[(MAX_CONV_BLOCK + 7) * CONV_BUF_STRIDE];
  const int max = (1 << bd) - 1;
  const T* s = src - 3 * static_cast<ptrdiff_t>(src_stride);
  for (int y = 0; y < h + 7; ++y, s += src_stride)
    for (int x = 0; x < w; ++x) im[y * CONV_BUF_STRIDE + x] = direct_tap(kx, s + x, 1, max);
  // im starts 3 rows above the block, so the tap centre for output row y is im row y + 3, and
  // direct_tap then reads im rows y to y + 7.
  for (int y = 0; y < h; ++y, dst += dst_stride)
    for (int x = 0; x < w; ++x)
      put(dst + x, direct_tap(ky, im + (y + 3) * CONV_BUF_STRIDE + x, CONV_BUF_STRIDE, max), do_average);
}

template <typename T>
void convolve_any(const T* src, int src_stride, int w, int h, const interp_filter_params& fx,
                  const interp_filter_params& fy, int phase_x, int phase_y, const conv_params& cp, int bd) {
  // Phases only select kernel rows here. Both passes run even for a zero phase, unlike the table
  // path, which skips that direction.
  const int16_t* kx = kernel_row(fx, phase_x);
  const int16_t* ky = kernel_row(fy, phase_y);
  // The longer kernel has to run in the first pass. When the horizontal one is at least as long,
  // the block can be filtered in place without a transpose.
  if (fx.taps >= fy.taps) {
    conv2d_taps(src, src_stride, w, h, kx, fx.taps, ky, fy.taps, cp, bd);
    return;
  }
  // Transposed, the vertical kernel becomes the horizontal one and runs first.
  const int lx = fx.taps / 2 - 1, ly = fy.taps / 2 - 1;
  // Each transposed row is a source column with the margin of the vertical kernel at both ends.
  // For w = 8, h = 16, fx.taps = 4 and fy.taps = 8 that makes 11 rows of 23 samples.
  const int t_rows = w + fx.taps - 1, t_stride = h + fy.taps - 1;
  T t_src[(MAX_CONV_BLOCK + MAX_FILTER_TAPS - 1) * (MAX_CONV_BLOCK + MAX_FILTER_TAPS - 1)];
  for (int u = 0; u < t_rows; ++u)
    for (int v = 0; v < t_stride; ++v)
      t_src[u * t_stride + v] = src[static_cast<ptrdiff_t>(v - ly) * src_stride + (u - lx)];
  // Holds the result still transposed, w rows of h values, at the fixed buffer stride.
  int32_t t_out[MAX_CONV_BLOCK * CONV_BUF_STRIDE];
  conv_params tcp = cp;
  tcp.dst = t_out;
  tcp.dst_stride = CONV_BUF_STRIDE;
  // t_out is uninitialized, so the inner call must store. The caller's do_average is honoured
  // later, when store runs with the original cp.
  tcp.do_average = 0;
  // The source pointer skips lx rows and ly columns of margin, and conv2d_taps steps back by the
  // same amounts, so its reads start at t_src[0]. Width and height swap along with the kernels.
  conv2d_taps(t_src + lx * t_stride + ly, t_stride, h, w, ky, fy.taps, kx, fx.taps, tcp, bd);
  // Swapping the indices turns the block upright again while it is stored into, or added to, the
  // caller's buffer.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) store(cp, x, y, t_out[x * CONV_BUF_STRIDE + y]);
}

}  // namespace

// The unnamed kernel parameters keep the signature equal to convolve_fn, so that all four cases
// can sit in one array and be called alike.
void convolve_copy_c(const uint8_t* src, int src_stride, int w, int h, const int16_t*, const int16_t*,
                     const conv_params* cp) {
  conv_copy(src, src_stride, w, h, *cp, 8);
}
void convolve_x_c(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t*,
                  const conv_params* cp) {
  conv_x(src, src_stride, w, h, kx, *cp, 8);
}
void convolve_y_c(const uint8_t* src, int src_stride, int w, int h, const int16_t*, const int16_t* ky,
                  const conv_params* cp) {
  conv_y(src, src_stride, w, h, ky, *cp, 8);
}
// Passes a fixed length of 8 for both kernels, so a row of another length must go through
// convolve_any instead.
void convolve_2d_c(const uint8_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t* ky,
                   const conv_params* cp) {
  conv2d_taps(src, src_stride, w, h, kx, 8, ky, 8, *cp, 8);
}
void convolve_copy_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t*, const int16_t*,
                         const conv_params* cp, int bd) {
  conv_copy(src, src_stride, w, h, *cp, bd);
}
void convolve_x_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx, const int16_t*,
                      const conv_params* cp, int bd) {
  conv_x(src, src_stride, w, h, kx, *cp, bd);
}
void convolve_y_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t*, const int16_t* ky,
                      const conv_params* cp, int bd) {
  conv_y(src, src_stride, w, h, ky, *cp, bd);
}
void convolve_2d_hbd_c(const uint16_t* src, int src_stride, int w, int h, const int16_t* kx,
                       const int16_t* ky, const conv_params* cp, int bd) {
  conv2d_taps(src, src_stride, w, h, kx, 8, ky, 8, *cp, bd);
}

// bits must match the shifts and the number of predictions summed into src; conv_round_bits
// computes it from the same conv_params.
void convolve_round_c(const int32_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                      int bits) {
  round_block(src, src_stride, dst, dst_stride, w, h, bits, 8);
}
void convolve_round_hbd_c(const int32_t* src, int src_stride, uint16_t* dst, int dst_stride, int w, int h,
                          int bits, int bd) {
  round_block(src, src_stride, dst, dst_stride, w, h, bits, bd);
}

void convolve_direct_copy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                            const int16_t*, const int16_t*, int do_average) {
  direct_copy(src, src_stride, dst, dst_stride, w, h, do_average);
}
void convolve_direct_x_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                         const int16_t* kx, const int16_t*, int do_average) {
  direct_x(src, src_stride, dst, dst_stride, w, h, kx, do_average, 8);
}
void convolve_direct_y_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                         const int16_t*, const int16_t* ky, int do_average) {
  direct_y(src, src_stride, dst, dst_stride, w, h, ky, do_average, 8);
}
void convolve_direct_2d_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int w, int h,
                          const int16_t* kx, const int16_t* ky, int do_average) {
  direct_2d(src, src_stride, dst, dst_stride, w, h, kx, ky, do_average, 8);
}
// The bit depth goes unused because copying or averaging samples that are in range cannot leave
// that range.
void convolve_direct_copy_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w,
                                int h, const int16_t*, const int16_t*, int do_average, int) {
  direct_copy(src, src_stride, dst, dst_stride, w, h, do_average);
}
void convolve_direct_x_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w, int h,
                             const int16_t* kx, const int16_t*, int do_average, int bd) {
  direct_x(src, src_stride, dst, dst_stride, w, h, kx, do_average, bd);
}
void convolve_direct_y_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w, int h,
                             const int16_t*, const int16_t* ky, int do_average, int bd) {
  direct_y(src, src_stride, dst, dst_stride, w, h, ky, do_average, bd);
}
void convolve_direct_2d_hbd_c(const uint16_t* src, int src_stride, uint16_t* dst, int dst_stride, int w,
                              int h, const int16_t* kx, const int16_t* ky, int do_average, int bd) {
  direct_2d(src, src_stride, dst, dst_stride, w, h, kx, ky, do_average, bd);
}

namespace {

// Initialized by position, so the groups must follow the member order of inter_kernels, and the
// entries in each case array must follow conv_case: copy, x, y, 2d. A swap within a group would
// still compile but run the wrong filter.
constexpr inter_kernels portable = {
    {convolve_copy_c, convolve_x_c, convolve_y_c, convolve_2d_c},
    {convolve_copy_hbd_c, convolve_x_hbd_c, convolve_y_hbd_c, convolve_2d_hbd_c},
    convolve_round_c,
    convolve_round_hbd_c,
    {convolve_direct_copy_c, convolve_direct_x_c, convolve_direct_y_c, convolve_direct_2d_c},
    {convolve_direct_copy_hbd_c, convolve_direct_x_hbd_c, convolve_direct_y_hbd_c, convolve_direct_2d_hbd_c},
};

}  // namespace

// The initializer is a constant expression, so the table is filled before any dynamic initializer
// runs.
inter_kernels inter_dsp = portable;

// Starts from the portable table again, so a repeated call with fewer flags also drops SIMD
// entries set earlier. Slots that a fill function leaves alone keep their previous form.
void inter_dsp_init(unsigned cpu_flags, inter_kernels* t) {
  *t = portable;
  // Best level last: AVX2 forms replace SSSE3 ones.
  if (cpu_flags & CPU_SSSE3) inter_fill_ssse3(t);
  if (cpu_flags & CPU_AVX2) inter_fill_avx2(t);
}

std::vector<kernel_slot> inter_dsp_slots() {
  // The order must follow conv_case, since the index c serves as both the case argument and the
  // position in the function arrays.
  static const char* const case_names[CONV_CASES] = {"copy", "x", "y", "2d"};
  std::vector<kernel_slot> slots;
  for (int c = 0; c < CONV_CASES; ++c) {
    const std::string n = case_names[c];
    // The offset locates one function pointer inside inter_kernels: the start of the array plus c
    // pointers. For c = 1 this is the slot named convolve_x.
    slots.push_back({"convolve_" + n, INTER_SLOT_CONVOLVE, {c, 0},
                     offsetof(inter_kernels, convolve) + c * sizeof(convolve_fn)});
    slots.push_back({"convolve_" + n + "_hbd", INTER_SLOT_CONVOLVE_HBD, {c, 0},
                     offsetof(inter_kernels, convolve_hbd) + c * sizeof(convolve_hbd_fn)});
    slots.push_back({"direct_" + n, INTER_SLOT_DIRECT, {c, 0},
                     offsetof(inter_kernels, direct) + c * sizeof(convolve_direct_fn)});
    slots.push_back({"direct_" + n + "_hbd", INTER_SLOT_DIRECT_HBD, {c, 0},
                     offsetof(inter_kernels, direct_hbd) + c * sizeof(convolve_direct_hbd_fn)});
  }
  slots.push_back({"round", INTER_SLOT_ROUND, {0, 0}, offsetof(inter_kernels, round)});
  slots.push_back({"round_hbd", INTER_SLOT_ROUND_HBD, {0, 0}, offsetof(inter_kernels, round_hbd)});
  return slots;
}

// Tells whether a kernel can be halved into signed bytes and applied to 8-bit samples without its
// 16-bit sums overflowing.
bool kernel_fits_bytes(const int16_t* k) {
  // Rows of the block-prediction families all fit (their test checks each),
  // which spares the per-tap test on every block.
  const auto p = reinterpret_cast<uintptr_t>(k);
  // The range test uses integers because k may point outside the table, and ordering pointers into
  // unrelated arrays is not well defined in C++.
  const auto table = reinterpret_cast<uintptr_t>(&interp_kernels[0][0][0]);
  // Only an address on an 8-tap row boundary takes the shortcut. A pointer into the middle of a
  // row would span two rows, so it goes through the full test.
  if (p >= table && p < table + sizeof interp_kernels && (p - table) % (8 * sizeof(int16_t)) == 0) return true;
  int pos = 0, neg = 0;
  for (int i = 0; i < 8; ++i) {
    // An odd tap would lose its low bit when halved, and the limits -256 and 254 halve to -128 and
    // 127, the ends of a signed byte.
    if (k[i] & 1 || k[i] < -256 || k[i] > 254) return false;
    (k[i] > 0 ? pos : neg) += std::abs(k[i] / 2);
  }
  // Worst case for samples of 255: either the positive or the negative taps all meet full-scale
  // input while the others meet zero. Bounding the two sums separately also covers partial sums,
  // in whatever order the products are added.
  return 255 * std::max(pos, neg) + KERNEL_BYTE_ROUNDING <= INT16_MAX;
}

void convolve_2d(const inter_kernels& dsp, const uint8_t* src, int src_stride, int w, int h,
                 const interp_filter_params& fx, const interp_filter_params& fy, int phase_x, int phase_y,
                 const conv_params& cp) {
  // Both kernels must have 8 taps, since table kernels receive no length. A single shorter or
  // longer one sends the block to convolve_any, which does not use dsp.
  if (fx.taps == 8 && fy.taps == 8) {
    // The phases pick the case: phase_x = 0 with phase_y = 5 gives 2, CONV_Y, so no horizontal
    // pass is run.
    dsp.convolve[conv_case_of(phase_x, phase_y)](src, src_stride, w, h, kernel_row(fx, phase_x),
                                                 kernel_row(fy, phase_y), &cp);
    return;
  }
  convolve_any(src, src_stride, w, h, fx, fy, phase_x, phase_y, cp, 8);
}

void convolve_2d_hbd(const inter_kernels& dsp, const uint16_t* src, int src_stride, int w, int h,
                     const interp_filter_params& fx, const interp_filter_params& fy, int phase_x, int phase_y,
                     const conv_params& cp, int bd) {
  // Same choice as in convolve_2d, with bd passed on because the offsets depend on the sample
  // depth.
  if (fx.taps == 8 && fy.taps == 8) {
    dsp.convolve_hbd[conv_case_of(phase_x, phase_y)](src, src_stride, w, h, kernel_row(fx, phase_x),
                                                     kernel_row(fy, phase_y), &cp, bd);
    return;
  }
  convolve_any(src, src_stride, w, h, fx, fy, phase_x, phase_y, cp, bd);
}

}  // namespace zeb
