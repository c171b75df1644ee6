// The SIMD forms of the transforms against the portable forms, at every
// instruction-set level the processor has: random and worst-case input at
// 8, 10 and 12 bits, sparse blocks of random end of block, every type at
// every square and rectangular size, strided buffers with guard samples
// around the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform.h"
#include "common/transform/txfm_2d.h"
#include "common/transform/txfm_dsp.h"
#include "common/transform/txfm_simd.h"
#include "platform/cpu.h"
#include "support/test_util.h"

namespace zeb {
namespace {

struct level {
  const char* name;
  unsigned flag;
  void (*fill)(txfm_kernels*);
};
const level kLevels[] = {{"sse4.1", CPU_SSE4_1, txfm_fill_sse41}, {"avx2", CPU_AVX2, txfm_fill_avx2}};

constexpr int kGuard = 8;  // extra samples right of and below every block
constexpr uint16_t kGuardValue = 0xBEEF;

// Residual patterns; the extremes are full-scale magnitudes with the signs
// of a flat block, a checkerboard, random signs or an inverse basis
// function (which drives its own coefficient, and the rotations feeding
// it, to the largest value).
void make_residual(test::rng& rng, int pattern, transform_size size, transform_kind kind, int bd,
                   std::vector<int16_t>& res, int stride) {
  const int w = tsize_width[size], h = tsize_height[size], n = w * h, max = (1 << bd) - 1;
  std::fill(res.begin(), res.end(), static_cast<int16_t>(0x5A5A));  // outside the block
  std::vector<int8_t> sign(n, 1);
  switch (pattern) {
    case 0: break;
    case 1: std::fill(sign.begin(), sign.end(), -1); break;
    case 2:
      for (int i = 0; i < n; ++i) sign[i] = ((i / w + i % w) & 1) ? -1 : 1;
      break;
    case 3:
      for (auto& s : sign) s = rng.range(0, 1) ? 1 : -1;
      break;
    case 4: {
      std::vector<int32_t> coeff(n, 0);
      coeff[rng.range(0, n - 1)] = 1 << 12;
      std::vector<uint16_t> px(n, 2048);
      inverse_txfm_c(size, coeff.data(), px.data(), w, kind, 12);
      for (int i = 0; i < n; ++i) sign[i] = px[i] >= 2048 ? 1 : -1;
      break;
    }
    default: {
      const int amp = pattern & 1 ? max : rng.range(1, 40);  // full range or small residuals
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) res[r * stride + c] = static_cast<int16_t>(rng.range(-amp, amp));
      return;
    }
  }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) res[r * stride + c] = static_cast<int16_t>(sign[r * w + c] * max);
}

// Coefficients for the inverse: realistic blocks (forward output of a
// residual with a coarse quantization), sparse blocks up to a random end of
// block in the block's scan, blocks with only the top row or left column,
// DC-only blocks, and hostile values at and beyond the clamp.
void make_coeff(test::rng& rng, int pattern, transform_size size, transform_kind kind, int bd,
                std::vector<int32_t>& coeff) {
  const int w = tsize_width[size], h = tsize_height[size], count = w * h;
  const int32_t limit = inverse_input_limit(bd);
  std::fill(coeff.begin(), coeff.end(), 0);
  switch (pattern % 8) {
    case 0: {  // realistic
      std::vector<int16_t> res(count);
      for (auto& v : res) v = static_cast<int16_t>(rng.range(-(1 << bd) + 1, (1 << bd) - 1));
      forward_txfm_c(size, res.data(), coeff.data(), w, kind, bd);
      const int step = rng.range(1, 64) << (bd - 8);
      for (auto& c : coeff) c = c / step * step;
      break;
    }
    case 1:
    case 2: {  // sparse: random end of block in the block's scan order
      const scan_order& so = get_scan(rng.range(0, 1), size, kind);
      const int eob = pattern % 8 == 1 ? rng.range(1, 4) : rng.range(1, count);
      const int32_t amp = rng.range(0, 1) ? limit : 2000 << (bd - 8);
      for (int i = 0; i < eob; ++i) coeff[so.scan[i]] = rng.range(-amp, amp);
      break;
    }
    case 3:  // every coefficient at the clamp, random signs
      for (auto& c : coeff) c = rng.range(0, 1) ? limit : -limit;
      break;
    case 4:  // beyond the clamp
      for (auto& c : coeff) c = rng.range(0, 3) == 0 ? INT32_MIN : rng.range(0, 2) ? INT32_MAX : rng.range(-limit, limit);
      break;
    case 5:  // the top row only, or the left column only: one direction's frequencies
    case 6:
      for (int i = 1 + rng.range(0, 2); i < (pattern % 8 == 5 ? w : h); i += rng.range(1, 3))
        coeff[pattern % 8 == 5 ? i : i * w] = rng.range(-limit, limit);
      break;
    default:  // DC only (the shortcut of DCT blocks), within and beyond the clamp
      coeff[0] = rng.range(0, 3) == 0 ? (rng.range(0, 1) ? INT32_MIN : INT32_MAX) : rng.range(-limit, limit);
      break;
  }
}

void make_pixels(test::rng& rng, int pattern, int w, int h, int bd, std::vector<uint16_t>& px, int stride) {
  std::fill(px.begin(), px.end(), kGuardValue);
  const int max = (1 << bd) - 1;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      px[r * stride + c] = static_cast<uint16_t>(pattern == 0 ? 0 : pattern == 1 ? max : rng.range(0, max));
}

class SimdTxfm : public ::testing::TestWithParam<level> {
 protected:
  void SetUp() override {
    if (!(cpu_features() & GetParam().flag)) GTEST_SKIP() << GetParam().name << " not available";
    GetParam().fill(&forms_);
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      ASSERT_NE(forms_.forward[s], nullptr) << GetParam().name << " has no forward form of size " << s;
      ASSERT_NE(forms_.inverse[s], nullptr) << GetParam().name << " has no inverse form of size " << s;
    }
  }
  txfm_kernels forms_{};
};

TEST_P(SimdTxfm, ForwardMatchesPortable) {
  test::rng rng(101);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const transform_size size = static_cast<transform_size>(s);
    const int w = tsize_width[s], h = tsize_height[s], n = w * h;
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      for (int bd : {8, 10, 12}) {
        for (int pattern = 0; pattern < 10; ++pattern) {
          const int stride = w + rng.range(0, 1) * kGuard;
          std::vector<int16_t> res((h + kGuard) * stride);
          make_residual(rng, pattern, size, kind, bd, res, stride);
          std::vector<int32_t> want(n), got(n + kGuard, -7);
          forward_txfm_c(size, res.data(), want.data(), stride, kind, bd);
          forms_.forward[s](res.data(), got.data(), stride, kind, bd);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
              << GetParam().name << " size " << w << "x" << h << " kind " << k << " bd " << bd << " pattern "
              << pattern;
          ASSERT_TRUE(std::all_of(got.begin() + n, got.end(), [](int32_t v) { return v == -7; }))
              << "wrote past the block: size " << w << "x" << h << " kind " << k;
        }
      }
    }
  }
}

TEST_P(SimdTxfm, InverseMatchesPortable) {
  test::rng rng(202);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const transform_size size = static_cast<transform_size>(s);
    const int w = tsize_width[s], h = tsize_height[s];
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      for (int bd : {8, 10, 12}) {
        for (int pattern = 0; pattern < 24; ++pattern) {
          std::vector<int32_t> coeff(w * h);
          make_coeff(rng, pattern, size, kind, bd, coeff);
          const std::vector<int32_t> input = coeff;
          const int stride = w + kGuard;
          std::vector<uint16_t> want((h + kGuard) * stride), got;
          make_pixels(rng, pattern / 8, w, h, bd, want, stride);
          got = want;
          inverse_txfm_c(size, coeff.data(), want.data(), stride, kind, bd);
          forms_.inverse[s](coeff.data(), got.data(), stride, kind, bd);
          ASSERT_EQ(want, got) << GetParam().name << " size " << w << "x" << h << " kind " << k << " bd " << bd
                               << " pattern " << pattern;
          ASSERT_EQ(coeff, input) << "the inverse changed its input";
        }
      }
    }
  }
}

// Forward then inverse through the forms, as the encoder's reconstruction
// runs them, at the largest residuals of each depth.
TEST_P(SimdTxfm, RoundTripMatchesPortable) {
  test::rng rng(303);
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const transform_size size = static_cast<transform_size>(s);
    const int w = tsize_width[s], h = tsize_height[s], n = w * h;
    for (int k = 0; k < TKIND_COUNT; ++k) {
      const transform_kind kind = static_cast<transform_kind>(k);
      for (int bd : {8, 10, 12}) {
        std::vector<int16_t> res(n);
        make_residual(rng, 4, size, kind, bd, res, w);
        std::vector<int32_t> ca(n), cb(n);
        forward_txfm_c(size, res.data(), ca.data(), w, kind, bd);
        forms_.forward[s](res.data(), cb.data(), w, kind, bd);
        ASSERT_EQ(ca, cb);
        std::vector<uint16_t> pa(n, static_cast<uint16_t>(1 << (bd - 1))), pb = pa;
        inverse_txfm_c(size, ca.data(), pa.data(), w, kind, bd);
        forms_.inverse[s](cb.data(), pb.data(), w, kind, bd);
        ASSERT_EQ(pa, pb) << GetParam().name << " size " << w << "x" << h << " kind " << k << " bd " << bd;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdTxfm, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<level>& info) {
                           return info.param.flag == CPU_AVX2 ? std::string("Avx2") : std::string("Sse41");
                         });

// The dispatch takes the best form the mask allows, level by level.
TEST(SimdTxfmDispatch, MaskSelectsTheBestAllowedForm) {
  const unsigned have = cpu_features();
  txfm_kernels portable{};
  txfm_dsp_init(0, &portable);
  for (unsigned mask : {0u, unsigned(CPU_SSE2 | CPU_SSE4_1), ~0u}) {
    set_dispatch_mask(mask);
    txfm_kernels want = portable;
    for (const level& l : kLevels)
      if (have & mask & l.flag) l.fill(&want);
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      EXPECT_EQ(txfm_dsp.forward[s], want.forward[s]) << "mask " << mask << " size " << s;
      EXPECT_EQ(txfm_dsp.inverse[s], want.inverse[s]) << "mask " << mask << " size " << s;
    }
  }
  set_dispatch_mask(~0u);
}

}  // namespace
}  // namespace zeb
