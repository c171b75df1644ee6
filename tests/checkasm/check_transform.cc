// Transforms: every type at 8, 10 and 12 bits; residuals of full scale
// with the signs that drive the largest coefficients, and coefficients at
// and beyond the clamp, sparse up to a random end of block, one direction
// only or DC alone; strided buffers with guard samples around the block.
#include <algorithm>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/transform/scan_tables.h"
#include "common/transform/txfm_2d.h"
#include "common/transform/txfm_dsp.h"

namespace zeb::checkasm {
namespace {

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
constexpr int kResidualPatterns = 10;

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
      for (auto& c : coeff)
        c = rng.range(0, 3) == 0 ? INT32_MIN : rng.range(0, 2) ? INT32_MAX : rng.range(-limit, limit);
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
constexpr int kCoeffPatterns = 24;  // three rounds of the eight, over three kinds of prediction

// Predictions under the inverse: all zero, all full scale, random.
void make_pixels(test::rng& rng, int pattern, int w, int h, int bd, std::vector<uint16_t>& px, int stride) {
  std::fill(px.begin(), px.end(), kGuardValue);
  const int max = (1 << bd) - 1;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      px[r * stride + c] = static_cast<uint16_t>(pattern == 0 ? 0 : pattern == 1 ? max : rng.range(0, max));
}

void check_forward(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const auto size = static_cast<transform_size>(slot.arg[0]);
  const forward_txfm_fn want_fn = slot_fn<forward_txfm_fn>(portable, slot);
  const forward_txfm_fn got_fn = slot_fn<forward_txfm_fn>(form, slot);
  const int w = tsize_width[size], h = tsize_height[size], n = w * h;
  for (int k = 0; k < TKIND_COUNT; ++k) {
    const auto kind = static_cast<transform_kind>(k);
    for (int bd : {8, 10, 12})
      for (int pattern = 0; pattern < kResidualPatterns; ++pattern) {
        const int stride = w + rng.range(0, 1) * kGuard;
        std::vector<int16_t> res((h + kGuard) * stride);
        make_residual(rng, pattern, size, kind, bd, res, stride);
        std::vector<int32_t> want(n + kGuard, -7), got(n + kGuard, -7);
        want_fn(res.data(), want.data(), stride, kind, bd);
        got_fn(res.data(), got.data(), stride, kind, bd);
        if (want != got) return m->set("kind ", k, " bd ", bd, " residual pattern ", pattern);
      }
  }
}

void check_inverse(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const auto size = static_cast<transform_size>(slot.arg[0]);
  const inverse_txfm_fn want_fn = slot_fn<inverse_txfm_fn>(portable, slot);
  const inverse_txfm_fn got_fn = slot_fn<inverse_txfm_fn>(form, slot);
  const int w = tsize_width[size], h = tsize_height[size], stride = w + kGuard;
  for (int k = 0; k < TKIND_COUNT; ++k) {
    const auto kind = static_cast<transform_kind>(k);
    for (int bd : {8, 10, 12})
      for (int pattern = 0; pattern < kCoeffPatterns; ++pattern) {
        std::vector<int32_t> coeff(w * h);
        make_coeff(rng, pattern, size, kind, bd, coeff);
        const std::vector<int32_t> input = coeff;
        std::vector<uint16_t> want((h + kGuard) * stride);
        make_pixels(rng, pattern / 8, w, h, bd, want, stride);
        std::vector<uint16_t> got = want;
        want_fn(coeff.data(), want.data(), stride, kind, bd);
        got_fn(coeff.data(), got.data(), stride, kind, bd);
        if (want != got) return m->set("kind ", k, " bd ", bd, " coefficient pattern ", pattern);
        if (coeff != input) return m->set("kind ", k, " bd ", bd, ": the inverse changed its input");
      }
  }
}

std::vector<int16_t> random_residual(int n) {
  test::rng rng(1);
  std::vector<int16_t> res(n);
  for (auto& v : res) v = static_cast<int16_t>(rng.range(-255, 255));
  return res;
}

double bench_forward(const kernel_slot& slot, const void* table) {
  const auto size = static_cast<transform_size>(slot.arg[0]);
  const int w = tsize_width[size], n = w * tsize_height[size];
  const std::vector<int16_t> res = random_residual(n);
  std::vector<int32_t> coeff(n);
  const forward_txfm_fn f = slot_fn<forward_txfm_fn>(table, slot);
  return ns_per_call([&] { f(res.data(), coeff.data(), w, vdct_hdct, 8); });
}

double bench_inverse(const kernel_slot& slot, const void* table) {
  const auto size = static_cast<transform_size>(slot.arg[0]);
  const int w = tsize_width[size], n = w * tsize_height[size];
  std::vector<int32_t> coeff(n);
  forward_txfm_c(size, random_residual(n).data(), coeff.data(), w, vdct_hdct, 8);
  std::vector<uint16_t> px(n, 128);
  const inverse_txfm_fn f = slot_fn<inverse_txfm_fn>(table, slot);
  return ns_per_call([&] { f(coeff.data(), px.data(), w, vdct_hdct, 8); });
}

const checker kCheckers[] = {
    {TXFM_SLOT_FORWARD, check_forward, bench_forward, "DCT of a random 8-bit residual"},
    {TXFM_SLOT_INVERSE, check_inverse, bench_inverse, "inverse DCT of a full 8-bit block"},
};

}  // namespace

const family_checks transform_checks = {"transform", kCheckers};

}  // namespace zeb::checkasm
