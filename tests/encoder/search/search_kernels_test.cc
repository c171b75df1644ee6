// The portable search kernels (checkasm compares the SIMD forms with them).
#include <gtest/gtest.h>

#include "encoder/search/search_kernels.h"

namespace zeb {
namespace {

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
