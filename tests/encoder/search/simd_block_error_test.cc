// The SIMD forms of the block error (sum of squared coefficient errors and
// of squared coefficients, with the high-bit-depth rounding) against the
// portable form at every level the processor has.
#include <gtest/gtest.h>

#include <vector>

#include "codec_api/kernel_tables.h"
#include "encoder/search/search_kernels.h"
#include "platform/cpu.h"
#include "support/test_util.h"

namespace zeb {
namespace {

struct level {
  const char* name;
  unsigned flag;
  block_error_fn fn;
};

// Inputs per pattern: random transform-sized values at the depth, the
// largest coefficients of the depth with dequantized values of the other
// sign (the largest errors), extremes that need all 64 bits of the sums,
// and blocks that differ in one place only.
void make_inputs(test::rng& rng, int pattern, int bd, std::vector<int32_t>& c, std::vector<int32_t>& dq) {
  const int32_t big = (1 << (bd + 8)) - 1;  // the inverse's input bound of the depth
  const int n = static_cast<int>(c.size());
  for (int i = 0; i < n; ++i) {
    switch (pattern) {
      case 0:
        c[i] = rng.range(-big, big);
        dq[i] = c[i] + rng.range(-(1 << bd), 1 << bd);
        break;
      case 1:
        c[i] = rng.range(0, 1) ? big : -big;
        dq[i] = -c[i];
        break;
      case 2:  // beyond any coefficient; squares near 2^50 summed over 1024
        c[i] = rng.range(0, 1) ? (1 << 25) - 1 : -(1 << 25);
        dq[i] = c[i] > 0 ? -(1 << 25) : (1 << 25) - 1;
        break;
      default:
        c[i] = dq[i] = rng.range(-big, big);
        break;
    }
  }
  if (pattern == 3) dq[rng.range(0, n - 1)] += 1;
}

TEST(SimdBlockError, FormsMatchPortable) {
  const level levels[] = {{"sse2", CPU_SSE2, block_error_sse2}, {"avx2", CPU_AVX2, block_error_avx2}};
  test::rng rng(606);
  int tested = 0;
  for (const level& l : levels) {
    if (!(cpu_features() & l.flag)) continue;
    ++tested;
    for (int n : {16, 32, 64, 128, 256, 512, 1024}) {
      for (int bd : {8, 10, 12}) {
        const int shift = 2 * (bd - 8);
        for (int pattern = 0; pattern < 4; ++pattern) {
          for (int round = 0; round < 4; ++round) {
            std::vector<int32_t> c(n), dq(n);
            make_inputs(rng, pattern, bd, c, dq);
            int64_t want_ssz = -1, got_ssz = -2;
            const int64_t want = block_error_c(c.data(), dq.data(), n, &want_ssz, shift);
            const int64_t got = l.fn(c.data(), dq.data(), n, &got_ssz, shift);
            ASSERT_EQ(want, got) << l.name << " n " << n << " bd " << bd << " pattern " << pattern;
            ASSERT_EQ(want_ssz, got_ssz) << l.name << " n " << n << " bd " << bd << " pattern " << pattern;
          }
        }
      }
    }
  }
  if (!tested) GTEST_SKIP() << "no SIMD level available";
}

TEST(SimdBlockError, DispatchTakesTheBestAllowedForm) {
  const unsigned have = cpu_features();
  set_dispatch_mask(0);
  EXPECT_EQ(search_dsp.block_error, &block_error_c);
  set_dispatch_mask(~0u);
  const block_error_fn want = (have & CPU_AVX2) ? block_error_avx2 : (have & CPU_SSE2) ? block_error_sse2 : block_error_c;
  EXPECT_EQ(search_dsp.block_error, want);
}

}  // namespace
}  // namespace zeb
