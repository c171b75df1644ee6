/*
 * Checks the transforms from the bottom up: the cosine table, the 1-D kernels, the 2-D forward and
 * inverse pair, then the 4x4 lossless and first-pass paths and the extremes of the input range.
 * The 1-D kernels are compared bit for bit with reference versions written out here, and also
 * turned into floating-point matrices by feeding them one scaled unit input at a time. The 2-D
 * tests either go straight to forward_2d and inverse_2d_add through forward_of and inverse_of, or
 * fill a tx_block_params and go through forward_transform and inverse_transform_add. Tests that
 * need random input seed a generator of their own with a constant, and no mutable state is shared,
 * so a failure repeats whatever the order of the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/transform/transform.h"
#include "common/transform/txfm_2d.h"
#include "common/transform/txfm_dsp.h"
#include "common/transform/txfm_kernels.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb {
namespace {

const double kPi = 3.14159265358979323846;

// Divides by 2^b with halves rounded towards plus infinity: rnd(3, 1) is 2 but rnd(-3, 1) is -1.
// The addition is done in 64 bits, so a product of a sample and a cosine cannot overflow before
// the shift. b must be at least 1.
int32_t rnd(int64_t v, int b) { return (int32_t)((v + ((int64_t)1 << (b - 1))) >> b); }

// The size doubles with each step inside a kernel family, so the distance from the family's first
// id is the shift: kid_adst16 is two past kid_adst4 and gives 4 << 2 = 16. DCT ids are used as the
// distance directly, which needs kid_dct4 to be 0 and the ids of each family to stay consecutive.
int kernel_points(kernel_id id) { return 4 << (id < kid_reserved ? id : id < kid_idt4 ? id - kid_adst4 : id - kid_idt4); }

// The kernels take one cosine precision per stage. Giving every stage the same value lets a
// reference that knows a single b be compared with them.
std::vector<int8_t> bits_of(int b) { return std::vector<int8_t>(MAX_TXFM_STAGES, static_cast<int8_t>(b)); }

// The kernels whose matrices are cosines or sines. The identity kernels only scale, so they are
// checked apart, against a diagonal.
const kernel_id kRotationKernels[] = {kid_dct4,  kid_dct8,  kid_dct16,  kid_dct32,
                                      kid_adst4, kid_adst8, kid_adst16, kid_adst32};

// Entry i at precision b is 2^b * cos(i * pi / 128), rounded to nearest. The literal values below
// pin the table independently of the math library: cos(pi / 4) * 4096 = 2896.3 gives 2896, and
// cos(3 * pi / 8) * 8192 = 3134.9 gives 3135.
TEST(CosTable, EntriesAreRoundedScaledCosines) {
  for (int b = COS_BIT_MIN; b <= COS_BIT_MAX; ++b)
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(cospi_of(b)[i], std::lround(std::ldexp(std::cos(i * kPi / 128), b))) << b << " " << i;
  EXPECT_EQ(cospi_of(12)[32], 2896);
  EXPECT_EQ(cospi_of(13)[16], 7568);
  EXPECT_EQ(cospi_of(13)[48], 3135);
}

// The 4- and 8-point kernels written out stage by stage, as they are defined.
void ref_fdct4(const int32_t* x, int32_t* y, int b) {
  // Sums and differences of mirrored samples come first, then one rounded rotation per output.
  // Four samples of 100 at b = 12 give y[0] = rnd(400 * 2896) = 283 and zeros elsewhere. The place
  // of each rounding is part of the definition, since the comparison with the kernel is exact.
  const int32_t* c = cospi_of(b);
  const int32_t s0 = x[0] + x[3], s1 = x[1] + x[2], s2 = x[1] - x[2], s3 = x[0] - x[3];
  y[0] = rnd((int64_t)(s0 + s1) * c[32], b);
  y[2] = rnd((int64_t)(s0 - s1) * c[32], b);
  y[1] = rnd((int64_t)s2 * c[48] + (int64_t)s3 * c[16], b);
  y[3] = rnd((int64_t)s3 * c[48] - (int64_t)s2 * c[16], b);
}
void ref_idct4(const int32_t* y, int32_t* x, int b) {
  const int32_t* c = cospi_of(b);
  // a and d recover the forward's s0 and s1, because 2 * cos(pi / 4)^2 is 1; e and f likewise
  // recover s2 and s3. The last butterfly then yields (x[0] + x[3]) + (x[0] - x[3]) = 2 * x[0], so
  // the 4-point pair together has a gain of 2.
  const int32_t a = rnd((int64_t)(y[0] + y[2]) * c[32], b), d = rnd((int64_t)(y[0] - y[2]) * c[32], b);
  const int32_t e = rnd((int64_t)y[1] * c[48] - (int64_t)y[3] * c[16], b);
  const int32_t f = rnd((int64_t)y[1] * c[16] + (int64_t)y[3] * c[48], b);
  x[0] = a + f, x[1] = d + e, x[2] = d - e, x[3] = a - f;
}
void ref_fadst4(const int32_t* x, int32_t* y, int b) {
  const int32_t* c = cospi_of(b);
  // Samples are paired from opposite ends, x[3] with x[0] and x[1] with x[2]. Each pair is rotated
  // by cosines whose indices add up to 64, which makes them the cosine and sine of one angle.
  const int32_t u0 = x[3], u1 = x[0], u2 = x[1], u3 = x[2];
  const int32_t t0 = rnd((int64_t)c[8] * u0 + (int64_t)c[56] * u1, b);
  const int32_t t1 = rnd((int64_t)c[56] * u0 - (int64_t)c[8] * u1, b);
  const int32_t t2 = rnd((int64_t)c[40] * u2 + (int64_t)c[24] * u3, b);
  const int32_t t3 = rnd((int64_t)c[24] * u2 - (int64_t)c[40] * u3, b);
  const int32_t p = t0 - t2, q = t1 - t3;
  // The minus sign is applied after the rounding, and moving it inside would change ties. With p +
  // q = 128 at b = 12 the scaled value is 90.5: rnd gives 91 and y[1] is -91, while rounding the
  // negated product would give -90.
  y[0] = t0 + t2, y[1] = -rnd((int64_t)c[32] * (p + q), b), y[2] = rnd((int64_t)c[32] * (p - q), b);
  y[3] = -(t1 + t3);
}
void ref_iadst4(const int32_t* y, int32_t* x, int b) {
  const int32_t* c = cospi_of(b);
  // Undoes the order and signs of the forward outputs, so that s0 to s3 are its values before the
  // final negations. g and h then recover p and q, and the butterfly after them gives twice the
  // forward's t0 to t3.
  const int32_t s0 = y[0], s1 = -y[3], s2 = -y[1], s3 = y[2];
  const int32_t h = rnd((int64_t)c[32] * (s2 - s3), b), g = rnd((int64_t)c[32] * (s2 + s3), b);
  const int32_t t0 = s0 + g, t1 = s1 + h, t2 = s0 - g, t3 = s1 - h;
  x[0] = rnd((int64_t)c[56] * t0 - (int64_t)c[8] * t1, b);
  x[1] = rnd((int64_t)c[24] * t3 + (int64_t)c[40] * t2, b);
  x[2] = rnd((int64_t)c[24] * t2 - (int64_t)c[40] * t3, b);
  x[3] = rnd((int64_t)c[8] * t0 + (int64_t)c[56] * t1, b);
}
// Splits into halves after the first butterfly. The sums a0 to a3 go through the 4-point DCT and
// fill the even outputs; the differences a4 to a7 fill the odd ones.
void ref_fdct8(const int32_t* x, int32_t* y, int bt) {
  const int32_t* c = cospi_of(bt);
  auto R = [bt](int64_t v) { return rnd(v, bt); };
  const int32_t a0 = x[0] + x[7], a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const int32_t a4 = x[3] - x[4], a5 = x[2] - x[5], a6 = x[1] - x[6], a7 = x[0] - x[7];
  const int32_t b0 = a0 + a3, b1 = a1 + a2, b2 = a1 - a2, b3 = a0 - a3;
  // Only the middle pair of the odd half is rotated here. b4 and b7 pass through unrounded, so
  // they must not pick up an extra rounding step.
  const int32_t b5 = R((int64_t)c[32] * (a6 - a5)), b6 = R((int64_t)c[32] * (a6 + a5)), b4 = a4, b7 = a7;
  y[0] = R((int64_t)c[32] * (b0 + b1));
  y[4] = R((int64_t)c[32] * (b0 - b1));
  y[2] = R((int64_t)c[48] * b2 + (int64_t)c[16] * b3);
  y[6] = R((int64_t)c[48] * b3 - (int64_t)c[16] * b2);
  const int32_t d4 = b4 + b5, d5 = b4 - b5, d6 = b7 - b6, d7 = b7 + b6;
  y[1] = R((int64_t)c[56] * d4 + (int64_t)c[8] * d7);
  y[7] = R((int64_t)c[56] * d7 - (int64_t)c[8] * d4);
  y[5] = R((int64_t)c[24] * d5 + (int64_t)c[40] * d6);
  y[3] = R((int64_t)c[24] * d6 - (int64_t)c[40] * d5);
}
// Runs the forward flow backwards: the last rotations are undone first, then the butterflies. The
// even inputs rebuild the half that is symmetric about the block's middle and the odd inputs the
// antisymmetric half.
void ref_idct8(const int32_t* y, int32_t* x, int bt) {
  const int32_t* c = cospi_of(bt);
  auto R = [bt](int64_t v) { return rnd(v, bt); };
  const int32_t p4 = R((int64_t)c[56] * y[1] - (int64_t)c[8] * y[7]), p7 = R((int64_t)c[8] * y[1] + (int64_t)c[56] * y[7]);
  const int32_t p5 = R((int64_t)c[24] * y[5] - (int64_t)c[40] * y[3]), p6 = R((int64_t)c[40] * y[5] + (int64_t)c[24] * y[3]);
  const int32_t e0 = R((int64_t)c[32] * (y[0] + y[4])), e1 = R((int64_t)c[32] * (y[0] - y[4]));
  const int32_t e2 = R((int64_t)c[48] * y[2] - (int64_t)c[16] * y[6]), e3 = R((int64_t)c[16] * y[2] + (int64_t)c[48] * y[6]);
  const int32_t q4 = p4 + p5, q5 = p4 - p5, q6 = p7 - p6, q7 = p7 + p6;
  const int32_t f0 = e0 + e3, f1 = e1 + e2, f2 = e1 - e2, f3 = e0 - e3;
  const int32_t r5 = R((int64_t)c[32] * (q6 - q5)), r6 = R((int64_t)c[32] * (q6 + q5));
  // Outputs i and 7 - i share the same two terms, once added and once subtracted, for example f0 +
  // q7 at 0 and f0 - q7 at 7.
  const int32_t out[8] = {f0 + q7, f1 + r6, f2 + r5, f3 + q4, f3 - q4, f2 - r5, f1 - r6, f0 - q7};
  std::copy(out, out + 8, x);
}
void ref_fadst8(const int32_t* x, int32_t* y, int bt) {
  const int32_t* c = cospi_of(bt);
  auto R = [bt](int64_t v) { return rnd(v, bt); };
  // Each neighbouring pair of u holds samples whose indices add up to 7, the same end-to-end
  // pairing as in the 4-point form.
  const int32_t u[8] = {x[7], x[0], x[5], x[2], x[3], x[4], x[1], x[6]};
  int32_t s[8], t[8], w[8], z[8];
  s[0] = R((int64_t)c[4] * u[0] + (int64_t)c[60] * u[1]), s[1] = R((int64_t)c[60] * u[0] - (int64_t)c[4] * u[1]);
  s[2] = R((int64_t)c[20] * u[2] + (int64_t)c[44] * u[3]), s[3] = R((int64_t)c[44] * u[2] - (int64_t)c[20] * u[3]);
  s[4] = R((int64_t)c[36] * u[4] + (int64_t)c[28] * u[5]), s[5] = R((int64_t)c[28] * u[4] - (int64_t)c[36] * u[5]);
  s[6] = R((int64_t)c[52] * u[6] + (int64_t)c[12] * u[7]), s[7] = R((int64_t)c[12] * u[6] - (int64_t)c[52] * u[7]);
  for (int i = 0; i < 4; ++i) t[i] = s[i] + s[i + 4], t[i + 4] = s[i] - s[i + 4];
  for (int i = 0; i < 4; ++i) w[i] = t[i];
  // Only the lower half is rotated at this stage; w[0] to w[3] are plain copies. The second pair,
  // t[6] and t[7], turns the other way from the first, which is why its terms are swapped and not
  // just repeated.
  w[4] = R((int64_t)c[16] * t[4] + (int64_t)c[48] * t[5]), w[5] = R((int64_t)c[48] * t[4] - (int64_t)c[16] * t[5]);
  w[6] = R((int64_t)c[16] * t[7] - (int64_t)c[48] * t[6]), w[7] = R((int64_t)c[48] * t[7] + (int64_t)c[16] * t[6]);
  z[0] = w[0] + w[2], z[1] = w[1] + w[3], z[2] = w[0] - w[2], z[3] = w[1] - w[3];
  z[4] = w[4] + w[6], z[5] = w[5] + w[7], z[6] = w[4] - w[6], z[7] = w[5] - w[7];
  // Negated outputs are again rounded first and negated second, so that ties fall as they do in
  // the kernel.
  y[0] = z[0], y[1] = -z[4], y[2] = R((int64_t)c[32] * (z[6] + z[7])), y[3] = -R((int64_t)c[32] * (z[2] + z[3]));
  y[4] = R((int64_t)c[32] * (z[2] - z[3])), y[5] = -R((int64_t)c[32] * (z[6] - z[7])), y[6] = z[5], y[7] = -z[1];
}
void ref_iadst8(const int32_t* y, int32_t* x, int bt) {
  const int32_t* c = cospi_of(bt);
  auto R = [bt](int64_t v) { return rnd(v, bt); };
  // Puts the forward outputs back in the order of its z values with their signs removed. For z[2]
  // and z[3], which the forward mixed by cos(pi / 4), u and v separate them again; w and xx do so
  // for z[6] and z[7].
  const int32_t s[8] = {y[0], -y[7], -y[3], y[4], -y[1], y[6], y[2], -y[5]};
  const int32_t u = R((int64_t)c[32] * (s[2] + s[3])), v = R((int64_t)c[32] * (s[2] - s[3]));
  const int32_t w = R((int64_t)c[32] * (s[6] + s[7])), xx = R((int64_t)c[32] * (s[6] - s[7]));
  const int32_t t[8] = {s[0] + u, s[1] + v, s[0] - u, s[1] - v, s[4] + w, s[5] + xx, s[4] - w, s[5] - xx};
  const int32_t g4 = R((int64_t)c[48] * t[5] + (int64_t)c[16] * t[4]), g5 = R((int64_t)c[48] * t[4] - (int64_t)c[16] * t[5]);
  const int32_t g6 = R((int64_t)c[16] * t[7] - (int64_t)c[48] * t[6]), g7 = R((int64_t)c[48] * t[7] + (int64_t)c[16] * t[6]);
  const int32_t z[8] = {t[0] + g4, t[1] + g5, t[2] + g6, t[3] + g7, t[0] - g4, t[1] - g5, t[2] - g6, t[3] - g7};
  // The last rotations write the outputs in mirrored pairs, x[0] with x[7], x[2] with x[5] and so
  // on, and thereby undo the input order of the forward.
  x[0] = R((int64_t)c[60] * z[0] - (int64_t)c[4] * z[1]);
  x[1] = R((int64_t)c[12] * z[7] + (int64_t)c[52] * z[6]);
  x[2] = R((int64_t)c[44] * z[2] - (int64_t)c[20] * z[3]);
  x[3] = R((int64_t)c[36] * z[4] + (int64_t)c[28] * z[5]);
  x[4] = R((int64_t)c[28] * z[4] - (int64_t)c[36] * z[5]);
  x[5] = R((int64_t)c[20] * z[2] + (int64_t)c[44] * z[3]);
  x[6] = R((int64_t)c[12] * z[6] - (int64_t)c[52] * z[7]);
  x[7] = R((int64_t)c[4] * z[0] + (int64_t)c[60] * z[1]);
}

// Demands equality with no tolerance, so a kernel that merges two stages or moves a rounding fails
// even if it is closer to the true transform.
TEST(Kernels1D, FourAndEightPointsFollowTheirStageFormulas) {
  struct row {
    const char* name;
    txfm_kernel_fn kernel;
    void (*ref)(const int32_t*, int32_t*, int);
    int n;
  } rows[] = {
      {"fdct4", fdct4, ref_fdct4, 4},    {"idct4", idct4, ref_idct4, 4},    {"fadst4", fadst4, ref_fadst4, 4},
      {"iadst4", iadst4, ref_iadst4, 4}, {"fdct8", fdct8, ref_fdct8, 8},    {"idct8", idct8, ref_idct8, 8},
      {"fadst8", fadst8, ref_fadst8, 8}, {"iadst8", iadst8, ref_iadst8, 8},
  };
  test::rng rng(7);
  for (const row& r : rows) {
    for (int b : {12, 13}) {
      const std::vector<int8_t> bits = bits_of(b);
      for (int trial = 0; trial < 500; ++trial) {
        int32_t in[8], got[8], want[8];
        // Inputs up to 2^18 leave room in 32 bits: the sum of eight of them stays within 2^21, so
        // the references may add in int32_t and widen only for the products.
        for (int i = 0; i < r.n; ++i) in[i] = rng.range(-(1 << 18), 1 << 18);
        r.kernel(in, got, bits.data(), nullptr);
        r.ref(in, want, b);
        for (int i = 0; i < r.n; ++i) ASSERT_EQ(got[i], want[i]) << r.name << " bits " << b << " out " << i;
      }
    }
  }
}

// Kernel matrix from scaled unit inputs, normalised back; [k][n] = output k of input n.
std::vector<double> kernel_matrix(txfm_kernel_fn f, int n, int bits) {
  // Relies on the kernel being linear up to rounding: column j is the response to a single input
  // j. The amplitude of 65536 makes a rounding error of one unit in the output about 0.000015 in
  // the matrix, far below the tolerances of the tests.
  const std::vector<int8_t> cb = bits_of(bits);
  const int32_t amp = 1 << 16;
  std::vector<double> m(n * n);
  for (int j = 0; j < n; ++j) {
    int32_t in[32] = {}, out[32];
    in[j] = amp;
    f(in, out, cb.data(), nullptr);
    for (int k = 0; k < n; ++k) m[k * n + j] = double(out[k]) / amp;
  }
  return m;
}

// DCT-II and DST-IV with the kernels' scale (sqrt(N/2) times orthonormal).
TEST(Kernels1D, ForwardKernelsApproximateTheirTransforms) {
  for (kernel_id id : kRotationKernels) {
    const int n = kernel_points(id);
    const bool dct = id < kid_reserved;
    const std::vector<double> m = kernel_matrix(forward_kernel_of(id), n, 13);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j) {
        // Row k = 0 of the DCT is scaled by sqrt(0.5) so that all rows have the same length. For N
        // = 4 it is four entries of 0.707, whose norm sqrt(2) equals that of the other rows,
        // sqrt(N / 2).
        const double want = dct ? (k == 0 ? std::sqrt(0.5) : 1.0) * std::cos(kPi * (2 * j + 1) * k / (2 * n))
                                : std::sin(kPi * (2 * j + 1) * (2 * k + 1) / (4 * n));
        EXPECT_NEAR(m[k * n + j], want, 2e-3) << "kernel " << int(id) << " k " << k << " n " << j;
      }
  }
  // The identity factors are sqrt(N / 2) as well, for example 2 for 8 points, so a block may mix
  // an identity in one direction with a DCT or ADST in the other without a change of gain. The
  // entries must stay in order of size, because the loop takes 4 << i as the length.
  const std::pair<txfm_kernel_fn, double> identities[] = {
      {forward_kernel_of(kid_idt4), std::sqrt(2.0)}, {forward_kernel_of(kid_idt8), 2.0},
      {forward_kernel_of(kid_idt16), 2 * std::sqrt(2.0)}, {forward_kernel_of(kid_idt32), 4.0}};
  for (int i = 0; i < 4; ++i) {
    const std::vector<double> m = kernel_matrix(identities[i].first, 4 << i, 13);
    for (int k = 0; k < (4 << i); ++k)
      for (int j = 0; j < (4 << i); ++j)
        EXPECT_NEAR(m[k * (4 << i) + j], k == j ? identities[i].second : 0.0, 1e-4) << "identity " << (4 << i);
  }
}

// With rows of length sqrt(N / 2), a transposed inverse makes the 1-D pair return its input times
// N / 2, for example 4 for 8 points. The 2-D code has to take that factor out again by shifts.
TEST(Kernels1D, InverseIsTransposeOfForward) {
  for (kernel_id id : kRotationKernels) {
    const int n = kernel_points(id);
    for (int bits : {12, 13}) {
      const std::vector<double> f = kernel_matrix(forward_kernel_of(id), n, bits);
      const std::vector<double> g = kernel_matrix(inverse_kernel_of(id), n, bits);
      for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
          EXPECT_NEAR(g[j * n + k], f[k * n + j], 2e-3) << "kernel " << int(id) << " bits " << bits;
    }
  }
}

struct block_buf {
  int w, h;
  std::vector<int16_t> residual;
  std::vector<int32_t> coeff;
  std::vector<uint16_t> pixels;
};

transform_setup fwd(transform_kind k, transform_size s) { return forward_setup_of(k, s); }

// Takes the residual through forward_2d directly, at a bit depth and type of the caller's choice
// and without a tx_block_params. The stride counts samples, not bytes.
void forward_of(const int16_t* res, int stride, transform_kind k, transform_size s, int bd, int32_t* out) {
  int32_t scratch[64];
  forward_2d(res, out, stride, fwd(k, s), scratch, bd);
}

// Adds the inverse to what dst already holds, so callers must fill dst first. The inverse is told
// the total of the forward's shifts for the same size, which makes it the partner of forward_of
// only when both get the same s.
void inverse_of(const int32_t* coeff, uint16_t* dst, int stride, transform_kind k, transform_size s, int bd) {
  int32_t scratch[TXFM_SCRATCH_WORDS];
  inverse_2d_add(coeff, dst, stride, inverse_setup_of(k, s), scratch, forward_shift_total(s), bd);
}

// The 2-D pair as matrices over the block, each normalised to an orthonormal
// basis by the forward gain: the inverse must be the transpose.
TEST(Transform2D, InverseIsTransposeOfForwardForEveryTypeAndSize) {
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const transform_size size = static_cast<transform_size>(s);
    const int w = tsize_width[s], h = tsize_height[s], n = w * h;
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      // One residual sample at a time gives one column of f. An amplitude of 1024 keeps the
      // coefficients' rounding small against the limit of 0.01 below.
      const int32_t amp = 1024;
      std::vector<double> f(n * n), g(n * n);
      std::vector<int16_t> res(n);
      std::vector<int32_t> coeff(n);
      for (int j = 0; j < n; ++j) {
        std::fill(res.begin(), res.end(), 0);
        res[j] = amp;
        forward_of(res.data(), w, kind, size, 12, coeff.data());
        for (int i = 0; i < n; ++i) f[i * n + j] = double(coeff[i]) / amp;
      }
      // f[0] to f[n - 1] is the row of coefficient 0, and its length is the forward gain. The
      // transform being orthogonal up to scale, that one length serves to normalise all the rows.
      double gain2 = 0;
      for (int j = 0; j < n; ++j) gain2 += f[j] * f[j];
      const double gain = std::sqrt(gain2);
      // Small enough that even an identity basis stays clear of the clip.
      const int32_t camp = int32_t(1500 * gain);
      std::vector<uint16_t> px(n);
      for (int i = 0; i < n; ++i) {
        std::fill(coeff.begin(), coeff.end(), 0);
        coeff[i] = camp;
        std::fill(px.begin(), px.end(), 2048);
        inverse_of(coeff.data(), px.data(), w, kind, size, 12);
        // Removes the starting level of 2048 and scales back to a unit coefficient in the
        // orthonormal basis. g is indexed by sample first, so the comparison below reads it
        // transposed.
        for (int j = 0; j < n; ++j) g[j * n + i] = (double(px[j]) - 2048) * gain / camp;
      }
      double worst = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) worst = std::max(worst, std::fabs(f[i * n + j] / gain - g[j * n + i]));
      EXPECT_LT(worst, 0.01) << "size " << s << " kind " << k;
    }
  }
}

// The pair is exact up to rounding and the cosines' precision, whose error
// grows with the signal: two steps plus 0.2% of full scale.
int round_trip_bound(int bd) { return 2 + ((1 << bd) - 1) / 512; }

// Random residual through the dispatchers and back onto its prediction.
TEST(Transform2D, RoundTripReconstructsRandomResiduals) {
  test::rng rng(11);
  for (int bd : {8, 10, 12}) {
    const int max = (1 << bd) - 1;
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      const transform_size size = static_cast<transform_size>(s);
      const int w = tsize_width[s], h = tsize_height[s], n = w * h;
      for (int k = 0; k < TKIND_COUNT; ++k) {
        const tx_block_params p{static_cast<transform_kind>(k), size, 0, static_cast<uint8_t>(bd), 1,
                                static_cast<uint16_t>(n)};
        int worst = 0;
        for (int trial = 0; trial < 4; ++trial) {
          std::vector<uint16_t> src(n), pred(n);
          std::vector<int16_t> res(n);
          std::vector<int32_t> coeff(n);
          for (int i = 0; i < n; ++i) {
            src[i] = static_cast<uint16_t>(rng.range(0, max));
            // The first trial predicts max - src, so the residual is 2 * src - max and spreads
            // over the whole range from -max to max. Independent random values seldom come near
            // those ends.
            pred[i] = static_cast<uint16_t>(trial == 0 ? max - src[i] : rng.range(0, max));
            res[i] = static_cast<int16_t>(src[i] - pred[i]);
          }
          forward_transform(res.data(), coeff.data(), w, p);
          // The destination parameter is a uint8_t pointer for both sample widths; stored16 makes
          // one from the 16-bit buffer, and the params must then say 16-bit.
          inverse_transform_add(coeff.data(), stored16(pred.data()), w, p);
          for (int i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(pred[i]) - int(src[i])));
        }
        EXPECT_LE(worst, round_trip_bound(bd)) << "bd " << bd << " size " << s << " kind " << k;
      }
    }
  }
}

TEST(Transform2D, EightBitBlocksMatchTheSixteenBitPath) {
  test::rng rng(5);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    // A stride of 40 is wider than the widest block, 32 samples. The whole buffer is compared, gap
    // included, so a write to the right of the block in one path alone shows up too.
    const int w = tsize_width[s], h = tsize_height[s], stride = 40;
    for (int k : {0, 3, 6, 9, 12}) {
      tx_block_params p{static_cast<transform_kind>(k), static_cast<transform_size>(s), 0, 8, 0,
                        static_cast<uint16_t>(w * h)};
      std::vector<int32_t> coeff(w * h);
      for (auto& c : coeff) c = rng.range(-600, 600);
      std::vector<uint8_t> dst8(stride * h);
      std::vector<uint16_t> dst16(stride * h);
      // Both buffers get the same samples, and both calls read the same coefficients. The inverse
      // must therefore leave its input as it was for the second call to be a fair comparison.
      for (int i = 0; i < stride * h; ++i) dst16[i] = dst8[i] = static_cast<uint8_t>(rng.range(0, 255));
      inverse_transform_add(coeff.data(), dst8.data(), stride, p);
      p.is_16bit = 1;
      inverse_transform_add(coeff.data(), stored16(dst16.data()), stride, p);
      for (int i = 0; i < stride * h; ++i) ASSERT_EQ(dst8[i], dst16[i]) << "size " << s << " kind " << k;
    }
  }
}

TEST(Transform2D, ZeroInZeroOut) {
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const int w = tsize_width[s], h = tsize_height[s], n = w * h;
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const tx_block_params p{static_cast<transform_kind>(k), static_cast<transform_size>(s), 0, 10, 1,
                              static_cast<uint16_t>(n)};
      std::vector<int16_t> res(n, 0);
      // The 99s make sure that the forward writes every coefficient, zeros included, and does not
      // count on a cleared buffer.
      std::vector<int32_t> coeff(n, 99);
      forward_transform(res.data(), coeff.data(), w, p);
      EXPECT_TRUE(std::all_of(coeff.begin(), coeff.end(), [](int32_t c) { return c == 0; })) << s << "/" << k;
      std::vector<uint16_t> px(n);
      // Varied pixels below 1024, valid at 10 bits, so that a rounding offset added to a zero
      // residual would be seen anywhere in the block.
      for (int i = 0; i < n; ++i) px[i] = static_cast<uint16_t>(i * 37 % 1024);
      const std::vector<uint16_t> before = px;
      inverse_transform_add(coeff.data(), stored16(px.data()), w, p);
      EXPECT_EQ(px, before) << s << "/" << k;
    }
  }
}

// A flat residual v has only a DC coefficient under vdct_hdct, worth
// gain * sqrt(W * H) * v: the forward gain is 8, and 4 for sizes with a
// 32-sample side. vidt_hidt scales every sample by that gain alone.
TEST(Transform2D, FlatResidualGivesOnlyDcAndIdentityScales) {
  test::rng rng(8);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const int w = tsize_width[s], h = tsize_height[s], n = w * h;
    // For a 4x4 block and v = 255 the DC is expected at 8 * 4 * 255 = 8160; for 32x32 and v =
    // -4095 at 4 * 32 * -4095 = -524160.
    const double gain = std::max(w, h) == 32 ? 4 : 8;
    std::vector<int32_t> coeff(n);
    for (int v : {1, -7, 255, -4095}) {
      std::vector<int16_t> res(n, static_cast<int16_t>(v));
      forward_of(res.data(), w, vdct_hdct, static_cast<transform_size>(s), 12, coeff.data());
      // The other coefficients must be exactly zero, not just small, and this holds for the unit
      // residual as well, whose DC is not measured.
      for (int i = 1; i < n; ++i) ASSERT_EQ(coeff[i], 0) << "size " << s << " v " << v << " at " << i;
      const double want = gain * std::sqrt(double(n)) * v;
      if (std::abs(v) > 1) {  // a unit residual mostly measures rounding
        EXPECT_NEAR(coeff[0], want, std::fabs(want) * 0.01 + 8) << "size " << s << " v " << v;
      }
    }
    std::vector<int16_t> res(n);
    for (auto& v : res) v = static_cast<int16_t>(rng.range(-4095, 4095));
    forward_of(res.data(), w, vidt_hidt, static_cast<transform_size>(s), 12, coeff.data());
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(coeff[i], gain * res[i], std::fabs(gain * res[i]) * 0.002 + 2) << "identity size " << s;
  }
}

// The vertical half of a type flips the rows and the horizontal half the columns, so vfadst_hdct
// sets only flip_rows. The coefficients must be equal bit for bit, which requires the flip to be a
// pure reordering of samples with no arithmetic of its own.
TEST(Transform2D, FlippedAdstEqualsAdstOnMirroredBlock) {
  struct row {
    transform_kind flipped, plain;
    bool flip_rows, flip_cols;
  } rows[] = {
      {vfadst_hdct, vadst_hdct, true, false},   {vdct_hfadst, vdct_hadst, false, true},
      {vfadst_hfadst, vadst_hadst, true, true}, {vadst_hfadst, vadst_hadst, false, true},
      {vfadst_hadst, vadst_hadst, true, false}, {vfadst_hidt, vadst_hidt, true, false},
      {vidt_hfadst, vidt_hadst, false, true},
  };
  test::rng rng(3);
  for (const row& r : rows)
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      const int w = tsize_width[s], h = tsize_height[s], n = w * h;
      std::vector<int16_t> res(n), mirrored(n);
      for (auto& v : res) v = static_cast<int16_t>(rng.range(-1023, 1023));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          mirrored[y * w + x] = res[(r.flip_rows ? h - 1 - y : y) * w + (r.flip_cols ? w - 1 - x : x)];
      std::vector<int32_t> a(n), b(n);
      forward_of(res.data(), w, r.flipped, static_cast<transform_size>(s), 10, a.data());
      forward_of(mirrored.data(), w, r.plain, static_cast<transform_size>(s), 10, b.data());
      EXPECT_EQ(a, b) << "kind " << int(r.flipped) << " size " << s;
      // And the inverse puts the flip back.
      std::vector<uint16_t> pa(n, 512), pb(n, 512);
      // a and b are equal by now, so any difference comes from the inverse. Mirroring twice
      // restores the block (row 2 of 8 goes to 5 and back to 2), so the index formula used for the
      // input also serves to compare the outputs.
      inverse_of(a.data(), pa.data(), w, r.flipped, static_cast<transform_size>(s), 10);
      inverse_of(b.data(), pb.data(), w, r.plain, static_cast<transform_size>(s), 10);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(pa[y * w + x], pb[(r.flip_rows ? h - 1 - y : y) * w + (r.flip_cols ? w - 1 - x : x)])
              << "kind " << int(r.flipped) << " size " << s;
    }
}

// Starts from pixels already at the limit and pushes them further the same way with the largest
// DC. A sum that wrapped instead of being clipped would leave the limit at once.
TEST(Transform2D, InverseClipsToBitDepth) {
  for (int bd : {8, 10, 12}) {
    const int max = (1 << bd) - 1;
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      const int w = tsize_width[s], h = tsize_height[s], n = w * h;
      std::vector<int32_t> coeff(n, 0);
      for (int sign : {1, -1}) {
        coeff[0] = sign * inverse_input_limit(bd);
        std::vector<uint8_t> px8(n);
        std::vector<uint16_t> px(n, static_cast<uint16_t>(sign > 0 ? max : 0));
        const tx_block_params p{vdct_hdct, static_cast<transform_size>(s), 0, static_cast<uint8_t>(bd),
                                static_cast<uint8_t>(bd > 8), 1};
        // At 8 bits the block uses real bytes and the 16-bit flag is off, so both sample widths
        // have their clipping tested. The last field of p is 1 because coeff[0] is the only
        // nonzero coefficient.
        uint8_t* dst = bd > 8 ? stored16(px.data()) : px8.data();
        if (bd == 8) std::fill(px8.begin(), px8.end(), sign > 0 ? 255 : 0);
        inverse_transform_add(coeff.data(), dst, w, p);
        for (int i = 0; i < n; ++i) ASSERT_EQ(bd > 8 ? px[i] : px8[i], sign > 0 ? max : 0) << bd << " " << s;
      }
    }
  }
}

TEST(Lossless, WalshHadamardRoundTripIsExact) {
  test::rng rng(9);
  for (int bd : {8, 10, 12}) {
    const int max = (1 << bd) - 1;
    for (int trial = 0; trial < 300; ++trial) {
      int16_t res[4 * 6];
      uint16_t src[16], px[4 * 5];
      // The two strides differ from each other and from the width of 4, so a mix-up of residual
      // and pixel stride moves samples and fails the exact comparison.
      const int rstride = 6, pstride = 5;
      for (int i = 0; i < 16; ++i) {
        src[i] = static_cast<uint16_t>(rng.range(0, max));
        const uint16_t pred = static_cast<uint16_t>(trial % 3 == 0 ? max - src[i] : rng.range(0, max));
        px[(i / 4) * pstride + i % 4] = pred;
        res[(i / 4) * rstride + i % 4] = static_cast<int16_t>(src[i] - pred);
      }
      int32_t coeff[16];
      // The third field is 1 here and 0 in the other tests; with it the round trip has to be
      // exact, where the DCT types are allowed an error.
      const tx_block_params p{vdct_hdct, tsize_4x4, 1, static_cast<uint8_t>(bd), 1, 16};
      forward_transform(res, coeff, rstride, p);
      // Each coefficient is a whole multiple of 4, so the inverse can drop that scale without
      // losing anything.
      for (int i = 0; i < 16; ++i) ASSERT_EQ(coeff[i] % 4, 0);
      inverse_transform_add(coeff, stored16(px), pstride, p);
      for (int i = 0; i < 16; ++i) ASSERT_EQ(px[(i / 4) * pstride + i % 4], src[i]) << "bd " << bd;
    }
  }
}

TEST(Lossless, DcOnlyInverseMatchesFullInverse) {
  test::rng rng(4);
  for (int trial = 0; trial < 500; ++trial) {
    int32_t coeff[16] = {};
    // Covers values up to 65520 either way, multiples of 4 or not, so the short form must agree
    // with the full one in rounding and in clipping, not only on what the forward would produce.
    coeff[0] = rng.range(-4 * 4095 * 4, 4 * 4095 * 4);
    uint16_t a[16], b[16];
    for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint16_t>(rng.range(0, 4095));
    inverse_wht4x4_add(coeff, a, 4, 12);
    inverse_wht4x4_dc_add(coeff, b, 4, 12);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(a[i], b[i]) << coeff[0];
  }
}

TEST(FirstPass, Idct4x4InvertsTheForwardDct) {
  test::rng rng(21);
  for (int trial = 0; trial < 300; ++trial) {
    int16_t res[16];
    uint8_t src[16], px[16];
    for (int i = 0; i < 16; ++i) {
      src[i] = static_cast<uint8_t>(rng.range(0, 255));
      px[i] = static_cast<uint8_t>(rng.range(0, 255));
      res[i] = static_cast<int16_t>(src[i] - px[i]);
    }
    int32_t coeff[16];
    forward_of(res, 4, vdct_hdct, tsize_4x4, 8, coeff);
    // The forward here is the ordinary 4x4 one at 8 bits, so this inverse has to undo the same
    // gain. Its result may be off by one step.
    first_pass_idct4x4_add(coeff, px, 4, 16);
    for (int i = 0; i < 16; ++i) ASSERT_LE(std::abs(px[i] - src[i]), 1);
  }
  // Only the last argument differs between the two calls, and with coeff[0] alone nonzero 16 and 1
  // must give the same pixels. At the ends of the range the DC moves a pixel by about 3000 / 32 =
  // 93, which takes pixels starting at 0 to 225 past both limits.
  for (int dc = -3000; dc <= 3000; dc += 37) {
    int32_t coeff[16] = {};
    coeff[0] = dc;
    uint8_t full[16], dc_only[16];
    for (int i = 0; i < 16; ++i) full[i] = dc_only[i] = static_cast<uint8_t>(i * 15);
    first_pass_idct4x4_add(coeff, full, 4, 16);
    first_pass_idct4x4_add(coeff, dc_only, 4, 1);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(full[i], dc_only[i]) << dc;
  }
}

// Extreme inputs at every depth: full-scale residual patterns (flat, random
// signs, and the sign pattern of single basis functions) must survive the
// round trip, and coefficients at and beyond the inverse's input bound must
// not overflow. Run under UBSan this also proves the 32-bit intermediates.
TEST(TransformRange, WorstCaseInputsAtEveryBitDepth) {
  test::rng rng(13);
  for (int bd : {8, 10, 12}) {
    const int max = (1 << bd) - 1;
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      const transform_size size = static_cast<transform_size>(s);
      const int w = tsize_width[s], h = tsize_height[s], n = w * h;
      for (int k = 0; k < TKIND_COUNT; ++k) {
        const transform_kind kind = static_cast<transform_kind>(k);
        std::vector<std::vector<int8_t>> signs;
        signs.push_back(std::vector<int8_t>(n, 1));
        signs.push_back(std::vector<int8_t>(n, -1));
        for (int t = 0; t < 2; ++t) {
          std::vector<int8_t> sg(n);
          for (auto& v : sg) v = rng.range(0, 1) ? 1 : -1;
          signs.push_back(sg);
        }
        // Sign patterns of a few inverse basis functions, which maximise
        // the matching coefficient.
        for (int basis : {1, n / 2 + 1, n - 1}) {
          std::vector<int32_t> coeff(n, 0);
          coeff[basis] = 1 << 14;
          std::vector<uint16_t> px(n, 2048);
          inverse_of(coeff.data(), px.data(), w, kind, size, 12);
          std::vector<int8_t> sg(n);
          // Only the sign is kept, and a sample the basis function leaves at 2048 counts as
          // positive. Clipping of the large coefficient above therefore does no harm.
          for (int i = 0; i < n; ++i) sg[i] = px[i] >= 2048 ? 1 : -1;
          signs.push_back(sg);
        }
        for (const auto& sg : signs) {
          std::vector<int16_t> res(n);
          std::vector<uint16_t> pred(n), src(n);
          for (int i = 0; i < n; ++i) {
            // A positive sign sets src to max and pred to 0, a negative one the reverse, so each
            // residual sample is max or -max. No larger residual exists at this depth.
            src[i] = static_cast<uint16_t>(sg[i] > 0 ? max : 0);
            pred[i] = static_cast<uint16_t>(max - src[i]);
            res[i] = static_cast<int16_t>(src[i] - pred[i]);
          }
          std::vector<int32_t> coeff(n);
          forward_of(res.data(), w, kind, size, bd, coeff.data());
          // Real forward output stays strictly inside the bound, so the inverse's clamp never
          // alters a coefficient that came from a residual. A change to the forward's shifts that
          // breaks this would spoil the round trip below.
          for (int32_t c : coeff) ASSERT_LT(std::abs(c), inverse_input_limit(bd)) << bd << " " << s << " " << k;
          inverse_of(coeff.data(), pred.data(), w, kind, size, bd);
          for (int i = 0; i < n; ++i)
            ASSERT_LE(std::abs(pred[i] - src[i]), round_trip_bound(bd)) << bd << " " << s << " " << k;

          // Coefficients at the bound, and far beyond it (clamped to it).
          for (int i = 0; i < n; ++i) coeff[i] = sg[i] * inverse_input_limit(bd);
          // Starts in the middle of the range, 127 at 8 bits, to leave room both ways before
          // clipping can hide a difference.
          std::vector<uint16_t> a(n, static_cast<uint16_t>(max / 2)), b = a;
          inverse_of(coeff.data(), a.data(), w, kind, size, bd);
          // Values far outside must act exactly like those at the bound: INT32_MAX like the
          // positive limit and INT32_MIN like the negative one. The clamp thus has to be symmetric
          // and come before any arithmetic on the coefficient that could overflow.
          for (int i = 0; i < n; ++i) coeff[i] = sg[i] > 0 ? INT32_MAX : INT32_MIN;
          inverse_of(coeff.data(), b.data(), w, kind, size, bd);
          ASSERT_EQ(a, b) << bd << " " << s << " " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zeb
