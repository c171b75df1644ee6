// The SIMD forms of the search kernels against their portable forms.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/search/search_kernels.h"
#include "platform/cpu.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Random samples, and every few rounds the extremes that overflow narrow sums.
int sample(test::rng& rng, int round, int max, int i) {
  switch (round % 4) {
    case 0: return max;
    case 1: return (i & 1) ? max : 0;
    default: return rng.range(0, max);
  }
}

struct sse_form {
  const char* name;
  unsigned flag;
  sse_fn fn;
};

TEST(SearchKernels, SseFormsMatchPortable) {
  const sse_form forms[] = {{"sse2", CPU_SSE2, sse_sse2}, {"avx2", CPU_AVX2, sse_avx2}};
  test::rng rng(5);
  for (const sse_form& f : forms) {
    if (!(cpu_features() & f.flag)) continue;
    for (int round = 0; round < 40; ++round)
      for (int w = 4; w <= 64; w += 4) {
        const int h = 1 + round % 64, stride = 80;
        std::vector<uint8_t> a(stride * h), b(stride * h);
        for (int i = 0; i < stride * h; ++i) {
          a[i] = (uint8_t)sample(rng, round, 255, i);
          b[i] = (uint8_t)sample(rng, round + 1, 255, i + 1);
        }
        const int off = round % 5;  // unaligned starts
        ASSERT_EQ(f.fn(a.data() + off, stride, b.data(), stride, w, h - 0),
                  sse_c(a.data() + off, stride, b.data(), stride, w, h))
            << f.name << " " << w << "x" << h;
      }
  }
}

TEST(SearchKernels, Sse16MatchesPortableAtEveryDepth) {
  if (!(cpu_features() & CPU_SSE2)) GTEST_SKIP() << "sse2 not available";
  test::rng rng(6);
  for (int bd : {8, 10, 12})
    for (int round = 0; round < 20; ++round)
      for (int w = 4; w <= 64; w *= 2) {
        const int h = 1 + round * 3 % 64, stride = 72;
        std::vector<uint16_t> a(stride * h), b(stride * h);
        for (int i = 0; i < stride * h; ++i) {
          a[i] = (uint16_t)sample(rng, round, (1 << bd) - 1, i);
          b[i] = (uint16_t)sample(rng, round + 2, (1 << bd) - 1, i);
        }
        ASSERT_EQ(sse16_sse2(a.data() + 1, stride, b.data(), stride, w, h),
                  sse16_c(a.data() + 1, stride, b.data(), stride, w, h))
            << bd << "-bit " << w << "x" << h;
      }
}

TEST(SearchKernels, BlockErrorFormsMatchPortable) {
  struct form {
    const char* name;
    unsigned flag;
    block_error_fn fn;
  };
  const form forms[] = {{"sse2", CPU_SSE2, block_error_sse2}, {"avx2", CPU_AVX2, block_error_avx2}};
  test::rng rng(7);
  for (const form& f : forms) {
    if (!(cpu_features() & f.flag)) continue;
    for (int n : {16, 32, 64, 128, 256, 512, 1024})
      for (int round = 0; round < 12; ++round) {
        // Coefficients of 12-bit residuals reach about 2^20.
        const int range = round % 3 == 0 ? (1 << 20) : 1 << (4 + round);
        std::vector<int32_t> c(n), d(n);
        for (int i = 0; i < n; ++i) {
          c[i] = round % 4 == 1 ? range : rng.range(-range, range);
          d[i] = round % 4 == 1 ? -range : rng.range(-range, range);
        }
        for (int shift : {0, 4, 8}) {
          int64_t want_ssz = 0, got_ssz = 0;
          const int64_t want = block_error_c(c.data(), d.data(), n, &want_ssz, shift);
          const int64_t got = f.fn(c.data(), d.data(), n, &got_ssz, shift);
          ASSERT_EQ(got, want) << f.name << " n=" << n << " shift " << shift;
          ASSERT_EQ(got_ssz, want_ssz) << f.name << " n=" << n << " shift " << shift;
        }
      }
  }
}

TEST(SearchKernels, PortableFormsAreSumsOfSquares) {
  const uint8_t a[8] = {0, 255, 10, 20, 1, 2, 3, 4}, b[8] = {255, 0, 20, 10, 4, 3, 2, 1};
  EXPECT_EQ(sse_c(a, 4, b, 4, 4, 2), 2u * 255 * 255 + 2u * 100 + 9 + 1 + 1 + 9);
  const int32_t c[16] = {3, -4}, d[16] = {0, 0};
  int64_t ssz = 0;
  EXPECT_EQ(block_error_c(c, d, 16, &ssz, 0), 25);
  EXPECT_EQ(ssz, 25);
  EXPECT_EQ(block_error_c(c, d, 16, &ssz, 2), 6);  // (25 + 2) >> 2
}

}  // namespace
}  // namespace zeb
