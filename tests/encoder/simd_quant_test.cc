// The SIMD forms of the dispatched quantizers against the portable forms,
// at every instruction-set level the processor has: every quantizer index
// at 8, 10 and 12 bits with and without delta-q, coefficients at the bin
// and rounding thresholds, at and beyond the magnitude clamps, transform
// output and sparse blocks, the real scan orders, both extra shifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/transform/scan_tables.h"
#include "common/transform/txfm_dsp.h"
#include "encoder/quantize.h"
#include "encoder/quantize_simd.h"
#include "platform/cpu.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// One instruction-set level. Calling fill on a quant_kernels overwrites its slots with that
// level's forms, so several fills in a row leave the last one in place.
struct level {
  const char* name;
  unsigned flag;
  void (*fill)(quant_kernels*);
};
// Ordered from the weaker level to the stronger. The dispatch test fills in this order and relies
// on the later entry winning.
const level kLevels[] = {{"sse4.1", CPU_SSE4_1, quant_fill_sse41}, {"avx2", CPU_AVX2, quant_fill_avx2}};

// Extra elements behind both outputs. The tests compare whole vectors, so a store past the n
// coefficients that the portable form does not make shows up as a mismatch.
constexpr int kGuard = 8;
constexpr int32_t kGuardValue = 0x7E7E7E7E;

// eob starts at a value that no block size here can produce, so a form that forgets to store it
// differs from the portable one.
struct result {
  std::vector<int32_t> q, dq;
  uint16_t eob = 0xFFFF;
};

// Runs one form on fresh outputs. Each call starts from the same guard pattern, so elements that a
// form leaves unwritten inside the block are also exposed by the comparison.
result run(quantize_fn f, const std::vector<int32_t>& c, const plane_quantizer& pq, const int16_t* scan,
           const quant_options& o) {
  const int n = static_cast<int>(c.size());
  result r;
  r.q.assign(n + kGuard, kGuardValue);
  r.dq.assign(n + kGuard, kGuardValue);
  f(c.data(), n, pq, r.q.data(), r.dq.data(), &r.eob, scan, o);
  return r;
}

// Coefficients that probe one block: the values around the thresholds of
// both quantizers, extremes, transform output and sparse blocks.
std::vector<int32_t> make_coeff(test::rng& rng, int pattern, transform_size size, const plane_quantizer& pq,
                                const quant_options& o) {
  // The block length follows from the size alone. c starts as zeros, which the sparse pattern
  // depends on because it sets only a few positions.
  const int n = tsize_coeffs[size];
  const int es = o.extra_shift;
  const int32_t limit = quant_magnitude_limit(o.bit_depth);
  std::vector<int32_t> c(n, 0);
  // Takes 64 bits so that limit + 1 and products of the step are formed without overflow; the cast
  // comes after the sign is chosen.
  auto signed_of = [&](int64_t m) { return (int32_t)(rng.range(0, 1) ? m : -m); };
  switch (pattern) {
    case 0:  // around every threshold, DC and AC alike
      for (int i = 0; i < n; ++i) {
        // Index 0 is DC and uses entry 0 of the quantizer arrays; the other coefficients use entry
        // 1.
        const int k = i != 0;
        // Half a step rounded up, halved again for extra shift 1. With step 100, shift 0 gives
        // (1600 + 31) / 32 = 50 and shift 1 gives (800 + 31) / 32 = 25.
        const int64_t fast = (((int64_t)pq.step_size[k] << (4 - es)) + 31) / 32;
        // The dead zone scaled down with rounding. A value of 85 stays 85 at shift 0 and becomes
        // (85 + 1) >> 1 = 43 at shift 1.
        const int64_t zb = (pq.dead_zone[k] + ((1 << es) >> 1)) >> es;
        const int64_t base = rng.range(0, 1) ? fast : zb;
        // The offset of -1, 0 or 1 tests just below, at and just above the threshold. The floor at
        // 0 keeps the magnitude valid before the sign is applied.
        c[i] = signed_of(std::max<int64_t>(0, base + rng.range(-1, 1)));
      }
      break;
    case 1:  // a few steps, so that rounding lands on both sides
      // Eighths of the AC step, from 0 to 5 steps. With step 80 a draw of 12 gives 120, exactly
      // one and a half steps, and the small offset moves it to either side.
      for (auto& v : c) v = signed_of((int64_t)pq.step_size[1] * rng.range(0, 40) / 8 + rng.range(-2, 2));
      break;
    case 2:  // extremes and clamp edges
      for (auto& v : c) {
        switch (rng.range(0, 6)) {
          // This value has no positive counterpart in 32 bits, so it tests how a form takes the
          // magnitude before clamping.
          case 0: v = INT32_MIN; break;
          case 1: v = INT32_MAX; break;
          case 2: v = signed_of(limit); break;
          case 3: v = signed_of((int64_t)limit + 1); break;
          // Just inside the clamp, by up to 16 at 8 bits, 64 at 10 bits and 256 at 12 bits.
          case 4: v = signed_of((int64_t)limit - rng.range(0, 1 << (o.bit_depth - 4))); break;
          case 5: v = signed_of(rng.range(1 << 20, 1 << 30)); break;
          default: v = 0; break;
        }
      }
      break;
    case 3: {  // forward transform output of a full-range residual
      const int w = tsize_width[size];
      // Sizes below TSIZE_SQUARES go through the real forward transform. The others get random
      // values within a quarter of the magnitude limit instead.
      if (int(size) < int(TSIZE_SQUARES)) {
        std::vector<int16_t> res(n);
        for (auto& r : res) r = static_cast<int16_t>(rng.range(-(1 << o.bit_depth) + 1, (1 << o.bit_depth) - 1));
        forward_txfm_c(size, res.data(), c.data(), w, vdct_hdct, o.bit_depth);
      } else {
        for (auto& v : c) v = rng.range(-(limit >> 2), limit >> 2);
      }
      break;
    }
    default: {  // sparse: a few large values anywhere, the rest zero
      // Positions may repeat, so a block holds one to three nonzero values. Long zero runs test
      // how the end of block is found.
      const int k = rng.range(1, 3);
      for (int j = 0; j < k; ++j) c[rng.range(0, n - 1)] = signed_of(rng.range(pq.step_size[1], 8 * pq.step_size[1]));
      break;
    }
  }
  return c;
}

// Holds the forms of one level. The skip in SetUp also keeps the test body from running, so
// unsupported instructions are not executed.
class SimdQuant : public ::testing::TestWithParam<level> {
 protected:
  void SetUp() override {
    if (!(cpu_features() & GetParam().flag)) GTEST_SKIP() << GetParam().name << " not available";
    GetParam().fill(&forms_);
    ASSERT_NE(forms_.fast, nullptr);
    ASSERT_NE(forms_.dead_zone, nullptr);
  }
  quant_kernels forms_{};
};

TEST_P(SimdQuant, MatchPortableAtEveryIndexDepthAndSize) {
  test::rng rng(404);
  auto tables = std::make_unique<quant_tables>();
  for (int bd : {8, 10, 12}) {
    // The first pass has no delta-q; the second draws separate offsets for luma DC and the two
    // chroma values, once per bit depth.
    for (int deltas = 0; deltas < 2; ++deltas) {
      const int dy = deltas ? rng.range(-15, 15) : 0, du = deltas ? rng.range(-15, 15) : 0,
                au = deltas ? rng.range(-15, 15) : 0;
      ASSERT_TRUE(derive_quant_constants(tables.get(), bd, dy, du, au));
      for (int q = 0; q < QINDEX_COUNT; ++q) {
        const int plane = rng.range(0, 1);
        const plane_quantizer pq = plane_quantizer_of(*tables, plane, q);
        // Every size at a few indices, one random size elsewhere.
        const bool all = q < 3 || q % 64 == 0 || q == MAX_QINDEX;
        for (int s = 0; s < TSIZE_COUNT; ++s) {
          if (!all && s != rng.range(0, TSIZE_COUNT - 1)) continue;
          const transform_size size = static_cast<transform_size>(s);
          const int16_t* scan = get_scan(rng.range(0, 1), size, static_cast<transform_kind>(rng.range(0, 15))).scan;
          for (int es = 0; es <= 1; ++es) {
            const quant_options o{es, bd, nullptr, nullptr};
            for (int pattern = 0; pattern < 5; ++pattern) {
              const std::vector<int32_t> c = make_coeff(rng, pattern, size, pq, o);
              const result fa = run(forms_.fast, c, pq, scan, o), fb = run(quantize_fast_c, c, pq, scan, o);
              const result za = run(forms_.dead_zone, c, pq, scan, o),
                           zb = run(quantize_dead_zone_c, c, pq, scan, o);
              // A lambda, so the text is built only when an assertion fails and not for each of
              // the many passing comparisons.
              const auto where = [&] {
                return ::testing::Message() << GetParam().name << " bd " << bd << " q " << q << " plane " << plane
                                            << " size " << s << " es " << es << " pattern " << pattern;
              };
              ASSERT_EQ(fa.q, fb.q) << "fast " << where();
              ASSERT_EQ(fa.dq, fb.dq) << "fast " << where();
              ASSERT_EQ(fa.eob, fb.eob) << "fast " << where();
              ASSERT_EQ(za.q, zb.q) << "dead zone " << where();
              ASSERT_EQ(za.dq, zb.dq) << "dead zone " << where();
              ASSERT_EQ(za.eob, zb.eob) << "dead zone " << where();
            }
          }
        }
      }
    }
  }
}

// Options the forms do not cover (matrices, a larger extra shift) must
// still give the portable result through the slot.
TEST_P(SimdQuant, UncoveredOptionsGiveThePortableResult) {
  test::rng rng(505);
  auto tables = std::make_unique<quant_tables>();
  ASSERT_TRUE(derive_quant_constants(tables.get(), 10, 0, 0, 0));
  const plane_quantizer pq = plane_quantizer_of(*tables, 0, 120);
  const int n = 256;
  std::vector<uint16_t> qm(n), iqm(n);
  for (int i = 0; i < n; ++i) {
    qm[i] = static_cast<uint16_t>(rng.range(16, 64));
    iqm[i] = static_cast<uint16_t>(rng.range(16, 64));
  }
  std::vector<int16_t> scan(n);
  // The identity scan is enough here, because this test is about the options and not the order.
  for (int i = 0; i < n; ++i) scan[i] = static_cast<int16_t>(i);
  std::vector<int32_t> c(n);
  for (auto& v : c) v = rng.range(-20000, 20000);
  // The first set has both matrices at extra shift 0; the second has no matrices but a shift of 2,
  // beyond the 0 and 1 tested above.
  for (const quant_options o : {quant_options{0, 10, qm.data(), iqm.data()}, quant_options{2, 10, nullptr, nullptr}}) {
    const result fa = run(forms_.fast, c, pq, scan.data(), o), fb = run(quantize_fast_c, c, pq, scan.data(), o);
    const result za = run(forms_.dead_zone, c, pq, scan.data(), o),
                 zb = run(quantize_dead_zone_c, c, pq, scan.data(), o);
    EXPECT_TRUE(fa.q == fb.q && fa.dq == fb.dq && fa.eob == fb.eob) << "fast, extra shift " << o.extra_shift;
    EXPECT_TRUE(za.q == zb.q && za.dq == zb.dq && za.eob == zb.eob) << "dead zone, extra shift " << o.extra_shift;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdQuant, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<level>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // level's own name with its dot cannot be used.
                           return info.param.flag == CPU_AVX2 ? std::string("Avx2") : std::string("Sse41");
                         });

TEST(SimdQuantDispatch, MaskSelectsTheBestAllowedForm) {
  const unsigned have = cpu_features();
  set_dispatch_mask(0);
  // A copy, not a reference: the table changes with each later mask, and this one remains the base
  // for the expected tables.
  const quant_kernels portable = quant_dsp;
  EXPECT_EQ(portable.fast, &quantize_fast_c);
  EXPECT_EQ(portable.dead_zone, &quantize_dead_zone_c);
  for (unsigned mask : {unsigned(CPU_SSE2 | CPU_SSE4_1), ~0u}) {
    set_dispatch_mask(mask);
    quant_kernels want = portable;
    // Rebuilds the expected table by hand. On a processor with both levels the first mask leaves
    // AVX2 out and expects the SSE4.1 forms, while the full mask expects the AVX2 ones.
    for (const level& l : kLevels)
      if (have & mask & l.flag) l.fill(&want);
    EXPECT_EQ(quant_dsp.fast, want.fast) << "mask " << mask;
    EXPECT_EQ(quant_dsp.dead_zone, want.dead_zone) << "mask " << mask;
  }
  set_dispatch_mask(~0u);
}

}  // namespace
}  // namespace zeb
