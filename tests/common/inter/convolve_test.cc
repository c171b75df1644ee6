#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/inter/convolve.h"
#include "common/inter/convolve_simd.h"
#include "common/inter/interp_filters.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// A source picture with an 8-sample margin on every side, filled with
// random samples or with a 0/max checkerboard that drives the filters to
// their overshoot extremes.
template <typename T>
struct source {
  static constexpr int margin = 8;
  int w, h, stride;
  std::vector<T> d;
  source(int w_, int h_) : w(w_), h(h_), stride(w_ + 2 * margin), d(size_t(stride) * (h_ + 2 * margin)) {}
  T* at(int x, int y) { return &d[size_t(y + margin) * stride + x + margin]; }
  const T* origin() const { return &d[size_t(margin) * stride + margin]; }
  int get(int x, int y) const { return d[size_t(y + margin) * stride + x + margin]; }
  void fill(uint32_t seed, int bd, bool checker) {
    test::rng rng(seed);
    const int max = (1 << bd) - 1;
    for (int y = -margin; y < h + margin; ++y)
      for (int x = -margin; x < w + margin; ++x)
        *at(x, y) = T(checker ? ((x + y) & 1) * max : rng.range(0, max));
  }
};

// The convolution as the formulas state it, with 8-tap kernels, round_0 = 5
// and round_1 = 0: horizontal (s + 16 + 2^(bd + 6)) >> 5 kept as 16 bits,
// vertical s - 2^(bd + 8).
template <typename T>
std::vector<int32_t> reference_2d(const source<T>& s, int w, int h, const int16_t* kx, const int16_t* ky, int bd) {
  std::vector<int> im(size_t(w) * (h + 7));
  for (int y = 0; y < h + 7; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int j = 0; j < 8; ++j) sum += kx[j] * s.get(x + j - 3, y - 3);
      im[size_t(y) * w + x] = std::clamp((sum + 16 + (1 << (bd + 6))) >> 5, -32768, 32767);
    }
  std::vector<int32_t> out(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int j = 0; j < 8; ++j) sum += ky[j] * im[size_t(y + j) * w + x];
      out[size_t(y) * w + x] = sum - (1 << (bd + 8));
    }
  return out;
}

int reference_round(int32_t v, int bits, int bd) {
  return std::clamp((v + (1 << (bits - 1))) >> bits, 0, (1 << bd) - 1);
}

inter_kernels portable_table() {
  inter_kernels t{};
  inter_dsp_init(0, &t);
  return t;
}

struct conv_case_row {
  int family_x, family_y;
  int phase_x, phase_y;
  int w, h;
};

// Every case the table splits by (phase 0 in both, one or neither
// direction), every family, the smallest chroma width and the largest block.
const conv_case_row kCases[] = {
    {interp_regular, interp_regular, 0, 0, 8, 8},   {interp_sharp, interp_smooth, 0, 0, 2, 4},
    {interp_regular, interp_regular, 5, 0, 16, 8},  {interp_sharp, interp_regular, 8, 0, 2, 2},
    {interp_smooth, interp_regular, 0, 3, 8, 16},   {interp_regular, interp_sharp, 0, 15, 4, 2},
    {interp_regular, interp_regular, 7, 9, 8, 8},   {interp_sharp, interp_sharp, 8, 8, 64, 64},
    {interp_smooth, interp_sharp, 1, 14, 32, 16},   {interp_bilinear, interp_bilinear, 4, 12, 4, 8},
    {interp_sharp, interp_bilinear, 11, 2, 2, 4},   {interp_bilinear, interp_smooth, 6, 0, 16, 4},
};

template <typename T>
void check_against_reference(int bd, bool checker) {
  const inter_kernels dsp = portable_table();
  for (const conv_case_row& c : kCases) {
    SCOPED_TRACE(testing::Message() << "bd " << bd << " families " << c.family_x << "/" << c.family_y << " phases "
                                    << c.phase_x << "/" << c.phase_y << " " << c.w << "x" << c.h
                                    << (checker ? " checker" : " random"));
    const interp_filter_params& fx = *interp_filter_of(c.family_x);
    const interp_filter_params& fy = *interp_filter_of(c.family_y);
    source<T> a(c.w, c.h), b(c.w, c.h);
    a.fill(11 + c.w, bd, checker);
    b.fill(97 + c.h, bd, false);
    const auto ra = reference_2d(a, c.w, c.h, kernel_row(fx, c.phase_x), kernel_row(fy, c.phase_y), bd);
    const auto rb = reference_2d(b, c.w, c.h, kernel_row(fx, c.phase_x), kernel_row(fy, c.phase_y), bd);

    std::vector<int32_t> buf(CONV_BUF_STRIDE * 64, -1);
    auto run = [&](const source<T>& s, int ref) {
      const conv_params cp = block_conv_params(ref, buf.data(), CONV_BUF_STRIDE);
      if constexpr (sizeof(T) == 1)
        convolve_2d(dsp, s.origin(), s.stride, c.w, c.h, fx, fy, c.phase_x, c.phase_y,
                    cp);
      else
        convolve_2d_hbd(dsp, s.origin(), s.stride, c.w, c.h, fx, fy, c.phase_x,
                        c.phase_y, cp, bd);
    };
    // Single prediction: the 32-bit values, then the final rounding by 9.
    run(a, 0);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) ASSERT_EQ(buf[y * CONV_BUF_STRIDE + x], ra[size_t(y) * c.w + x]) << x << "," << y;
    std::vector<T> out(size_t(c.w) * c.h);
    if constexpr (sizeof(T) == 1)
      dsp.round(buf.data(), CONV_BUF_STRIDE, out.data(), c.w, c.w, c.h, 9);
    else
      dsp.round_hbd(buf.data(), CONV_BUF_STRIDE, out.data(), c.w, c.w, c.h, 9, bd);
    for (int i = 0; i < c.w * c.h; ++i) ASSERT_EQ(out[i], reference_round(ra[i], 9, bd)) << i;
    // Compound average: the second reference adds in, the rounding takes 10 bits.
    run(b, 1);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        ASSERT_EQ(buf[y * CONV_BUF_STRIDE + x], ra[size_t(y) * c.w + x] + rb[size_t(y) * c.w + x]) << x << "," << y;
    if constexpr (sizeof(T) == 1)
      dsp.round(buf.data(), CONV_BUF_STRIDE, out.data(), c.w, c.w, c.h, 10);
    else
      dsp.round_hbd(buf.data(), CONV_BUF_STRIDE, out.data(), c.w, c.w, c.h, 10, bd);
    for (int i = 0; i < c.w * c.h; ++i) ASSERT_EQ(out[i], reference_round(ra[i] + rb[i], 10, bd)) << i;
  }
}

TEST(Convolve, EveryCaseMatchesTheFormulasAt8Bits) {
  check_against_reference<uint8_t>(8, false);
  check_against_reference<uint8_t>(8, true);
}
TEST(Convolve, EveryCaseMatchesTheFormulasAtHighBitDepth) {
  for (int bd : {8, 10, 12}) {
    check_against_reference<uint16_t>(bd, false);
    check_against_reference<uint16_t>(bd, true);
  }
}

// Phase 0 in both directions gives the samples back, one prediction or the
// average of two identical ones, at every depth.
TEST(Convolve, PhaseZeroAndIdenticalCompoundReproduceTheSource) {
  const inter_kernels dsp = portable_table();
  for (int bd : {8, 10, 12}) {
    source<uint16_t> s(16, 8);
    s.fill(5, bd, false);
    std::vector<int32_t> buf(CONV_BUF_STRIDE * 64);
    std::vector<uint16_t> single(16 * 8), compound(16 * 8);
    const interp_filter_params& f = *interp_filter_of(interp_sharp);
    convolve_2d_hbd(dsp, s.at(0, 0), s.stride, 16, 8, f, f, 0, 0, block_conv_params(0, buf.data(), 64), bd);
    dsp.round_hbd(buf.data(), 64, single.data(), 16, 16, 8, 9, bd);
    // The identical pair uses a real sub-sample phase, so the sum is not trivial.
    convolve_2d_hbd(dsp, s.at(0, 0), s.stride, 16, 8, f, f, 5, 11, block_conv_params(0, buf.data(), 64), bd);
    std::vector<uint16_t> filtered(16 * 8);
    dsp.round_hbd(buf.data(), 64, filtered.data(), 16, 16, 8, 9, bd);
    convolve_2d_hbd(dsp, s.at(0, 0), s.stride, 16, 8, f, f, 5, 11, block_conv_params(1, buf.data(), 64), bd);
    dsp.round_hbd(buf.data(), 64, compound.data(), 16, 16, 8, 10, bd);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(single[y * 16 + x], s.get(x, y)) << bd << " " << x << "," << y;
        ASSERT_EQ(compound[y * 16 + x], filtered[y * 16 + x]) << bd << " " << x << "," << y;
      }
  }
}

// The direct two-pass form: clip((sum + 64) >> 7) per pass over h + 7 rows,
// then (old + new + 1) >> 1 when averaging.
template <typename T>
std::vector<int> reference_direct(const source<T>& s, int w, int h, const int16_t* kx, const int16_t* ky, int bd) {
  const int max = (1 << bd) - 1;
  std::vector<int> im(size_t(w) * (h + 7)), out(size_t(w) * h);
  for (int y = 0; y < h + 7; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int j = 0; j < 8; ++j) sum += kx[j] * s.get(x + j - 3, y - 3);
      im[size_t(y) * w + x] = std::clamp((sum + 64) >> 7, 0, max);
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int j = 0; j < 8; ++j) sum += ky[j] * im[size_t(y + j) * w + x];
      out[size_t(y) * w + x] = std::clamp((sum + 64) >> 7, 0, max);
    }
  return out;
}

template <typename T>
void check_direct(int bd) {
  const inter_kernels dsp = portable_table();
  for (const conv_case_row& c : kCases) {
    SCOPED_TRACE(testing::Message() << "bd " << bd << " phases " << c.phase_x << "/" << c.phase_y << " " << c.w << "x"
                                    << c.h);
    const int16_t* kx = kernel_row(*interp_filter_of(c.family_x), c.phase_x);
    const int16_t* ky = kernel_row(*interp_filter_of(c.family_y), c.phase_y);
    source<T> a(c.w, c.h), b(c.w, c.h);
    a.fill(3 + c.w, bd, true);
    b.fill(41 + c.h, bd, false);
    const auto ra = reference_direct(a, c.w, c.h, kx, ky, bd);
    const auto rb = reference_direct(b, c.w, c.h, kx, ky, bd);
    std::vector<T> out(size_t(c.w) * c.h);
    const conv_case k = conv_case_of(c.phase_x, c.phase_y);
    for (int avg = 0; avg < 2; ++avg) {
      const source<T>& s = avg ? b : a;
      if constexpr (sizeof(T) == 1)
        dsp.direct[k](s.origin(), s.stride, out.data(), c.w, c.w, c.h, kx, ky, avg);
      else
        dsp.direct_hbd[k](s.origin(), s.stride, out.data(), c.w, c.w, c.h, kx, ky, avg,
                          bd);
      for (int i = 0; i < c.w * c.h; ++i)
        ASSERT_EQ(out[i], avg ? (ra[i] + rb[i] + 1) >> 1 : ra[i]) << "average " << avg << " at " << i;
    }
  }
}

TEST(ConvolveDirect, TwoPassFormMatchesTheFormulas) {
  check_direct<uint8_t>(8);
  for (int bd : {8, 10, 12}) check_direct<uint16_t>(bd);
}

// A kernel with fewer taps than the vertical one: the block is filtered
// transposed, so the vertical kernel runs first with the first rounding.
TEST(Convolve, ShorterHorizontalKernelRunsSecond) {
  int16_t two_tap[SUBPEL_PHASES * 2];
  for (int p = 0; p < SUBPEL_PHASES; ++p) two_tap[2 * p] = int16_t(128 - 8 * p), two_tap[2 * p + 1] = int16_t(8 * p);
  const interp_filter_params fx{two_tap, 2};
  const interp_filter_params& fy = *interp_filter_of(interp_sharp);
  const int w = 8, h = 4, px = 7, py = 9, bd = 10;
  source<uint16_t> s(w, h);
  s.fill(23, bd, false);

  // Vertical pass first: (s + 16 + 2^(bd + 6)) >> 5 down the columns, then
  // the 2-tap kernel (at offsets 0 and 1) along the rows.
  const int16_t* ky = kernel_row(fy, py);
  const int16_t* kx = kernel_row(fx, px);
  std::vector<int> im(size_t(w + 1) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w + 1; ++x) {
      int sum = 0;
      for (int j = 0; j < 8; ++j) sum += ky[j] * s.get(x, y + j - 3);
      im[size_t(y) * (w + 1) + x] = (sum + 16 + (1 << (bd + 6))) >> 5;
    }
  // The other order, for contrast: it must give a different block here,
  // else this fixture could not tell the orders apart.
  std::vector<int> im_h(size_t(w) * (h + 7));
  for (int y = 0; y < h + 7; ++y)
    for (int x = 0; x < w; ++x)
      im_h[size_t(y) * w + x] =
          (kx[0] * s.get(x, y - 3) + kx[1] * s.get(x + 1, y - 3) + 16 + (1 << (bd + 6))) >> 5;

  std::vector<int32_t> buf(CONV_BUF_STRIDE * 64);
  const inter_kernels dsp = portable_table();
  convolve_2d_hbd(dsp, s.at(0, 0), s.stride, w, h, fx, fy, px, py, block_conv_params(0, buf.data(), 64), bd);
  bool orders_differ = false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int want = kx[0] * im[size_t(y) * (w + 1) + x] + kx[1] * im[size_t(y) * (w + 1) + x + 1] - (1 << (bd + 8));
      int other = -(1 << (bd + 8));
      for (int j = 0; j < 8; ++j) other += ky[j] * im_h[size_t(y + j) * w + x];
      orders_differ |= other != want;
      ASSERT_EQ(buf[y * CONV_BUF_STRIDE + x], want) << x << "," << y;
    }
  EXPECT_TRUE(orders_differ);
}

// Which kernel rows the 8-bit vector forms take: every family row, copies
// of them included, and other rows up to a side sum of 96 halves; odd taps,
// halves beyond a byte and larger side sums go to the portable form.
TEST(ConvolveSimd, KernelRowsThatFitByteArithmetic) {
  for (int f = 0; f < INTERP_FAMILIES; ++f)
    for (int p = 0; p < SUBPEL_PHASES; ++p) {
      int16_t copy[8];
      std::copy_n(interp_kernels[f][p], 8, copy);
      EXPECT_TRUE(kernel_fits_bytes(interp_kernels[f][p])) << f << " " << p;
      EXPECT_TRUE(kernel_fits_bytes(copy)) << f << " " << p;
    }
  struct row_case {
    int16_t taps[8];
    bool fits;
  };
  const row_case rows[] = {
      {{0, 0, 0, 192, 0, 0, 0, 0}, true},            // positive halves 96: 255 * 96 + 8200 = 32680
      {{0, 0, 0, 194, 0, 0, 0, 0}, false},           // 97 overflows 16 bits on full-scale samples
      {{0, 0, -96, 128, -96, 0, 0, 0}, true},        // negative halves 96
      {{0, -2, -96, 128, -96, 0, 0, 0}, false},      // 97
      {{0, 0, 0, 127, 1, 0, 0, 0}, false},           // odd taps do not halve
      {{0, 0, 0, 256, -128, 0, 0, 0}, false},        // a half beyond a signed byte
      {{-256, 0, 96, 96, 0, 0, 0, 0}, false},        // -128 fits a byte, but its side sum is too large
      {{2, -2, 2, 60, 60, 2, -2, 6}, true},
  };
  for (const row_case& r : rows) EXPECT_EQ(kernel_fits_bytes(r.taps), r.fits) << r.taps[2] << " " << r.taps[3];
}

TEST(InterpFilters, RowsSumTo128AndPhaseZeroIsTheIdentity) {
  for (int f = 0; f < INTERP_FAMILIES; ++f) {
    const interp_filter_params& p = *interp_filter_of(f);
    ASSERT_EQ(p.taps, 8);
    for (int k = 0; k < SUBPEL_PHASES; ++k) {
      const int16_t* row = kernel_row(p, k);
      int sum = 0;
      for (int j = 0; j < 8; ++j) sum += row[j];
      EXPECT_EQ(sum, 128) << "family " << f << " phase " << k;
      if (k == 0) {
        for (int j = 0; j < 8; ++j) EXPECT_EQ(row[j], j == 3 ? 128 : 0) << "family " << f;
      }
      if (f == interp_bilinear) {
        for (int j = 0; j < 8; ++j) EXPECT_EQ(row[j], j == 3 ? 128 - 8 * k : j == 4 ? 8 * k : 0) << k;
      }
    }
  }
  EXPECT_EQ(interp_filter_of(4), nullptr);
  EXPECT_EQ(interp_filter_of(-1), nullptr);
}

}  // namespace
}  // namespace zeb
