// The residual pipeline's pieces: the greedy coefficient optimisation
// against plain quantization, its rate bookkeeping against the bitstream's
// cost model, and the decoder-side dequantization.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/quant_matrix.h"
#include "common/quant_tables.h"
#include "common/scan_tables.h"
#include "encoder/quantize.h"
#include "encoder/search/rd_model.h"
#include "encoder/search/residual.h"
#include "entropy/frame_context.h"
#include "entropy/rate_tables.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// The order of the set-up matters: the default context has to be loaded before the coefficient
// costs are filled from it. The quantizer constants are derived for 8 bits.
struct cost_fixture {
  std::unique_ptr<frame_context> fc = std::make_unique<frame_context>();
  std::unique_ptr<coef_cost_tables> cc = std::make_unique<coef_cost_tables>();
  std::unique_ptr<quant_tables> qt = std::make_unique<quant_tables>();
  cost_fixture() {
    load_default_context(fc.get());
    fill_coef_costs(cc.get(), *fc);
    derive_quant_constants(qt.get(), 8, 0, 0, 0);
  }
};

// A block of coefficients shaped like a transform output: `steps`
// quantizer steps at DC, falling off with the frequency, random in sign and
// size.
void random_coefficients(test::rng& rng, transform_size size, int step, int steps, std::vector<int32_t>* c) {
  const int w = tsize_width[size], h = tsize_height[size];
  c->assign((size_t)w * h, 0);
  for (int r = 0; r < h; ++r)
    for (int k = 0; k < w; ++k) {
      // With step 40 and steps 8 the bound is 320 at DC and 320 / 4 = 80 at row 1, column 2. Where
      // the division reaches 0, the coefficient is 0 and no random number is drawn.
      const int amp = step * steps / (1 + r + k);
      (*c)[r * w + k] = amp > 0 ? rng.range(-amp, amp) : 0;
    }
}

struct trellis_case {
  transform_size size;
  int plane_type;
  int qindex;
  int steps;  // DC amplitude in quantizer steps
  bool matrix;
};

class Trellis : public ::testing::TestWithParam<trellis_case> {};

// Quantizes random blocks, lets the optimiser change q and dq in place, and prices both versions
// with the same trellis_cost. The plain result has to be copied to q0 and dq0 before that call.
TEST_P(Trellis, NeverCostsMoreThanPlainQuantization) {
  const trellis_case& tc = GetParam();
  cost_fixture f;
  test::rng rng(11 + tc.qindex);
  block_quantizer bq{};
  set_block_quantizer(&bq, *f.qt, tc.plane_type, tc.qindex, tc.matrix ? 4 : QM_FLAT_LEVEL, false);
  const scan_order& scan = get_scan(false, tc.size, vdct_hdct);
  const int n = tsize_coeffs[tc.size];
  std::vector<int32_t> coeff, q(n), dq(n), q0(n), dq0(n);
  int lowered = 0;
  for (int round = 0; round < 60; ++round) {
    // In sizes with an extra shift one level stands for step >> shift, so the amplitude is scaled
    // the same way and tc.steps keeps its meaning. The AC step serves for the DC position too.
    random_coefficients(rng, tc.size, bq.q.step_size[1] >> extra_shift_of(tc.size), tc.steps, &coeff);
    uint16_t eob = 0;
    quantize_block(QUANT_FAST, bq, tc.size, vdct_hdct, 8, coeff.data(), q.data(), dq.data(), &eob, scan.scan);
    q0 = q;
    dq0 = dq;
    trellis_params p{};
    p.size = tc.size;
    p.plane_type = tc.plane_type;
    p.scan = &scan;
    p.ctx0 = round % 3;
    p.bit_depth = 8;
    p.dc_step = bq.q.step_size[0];
    p.ac_step = bq.q.step_size[1];
    // Has to agree with the level given to set_block_quantizer, so that the optimiser works with
    // the same weights as the quantizer.
    p.iqm = tc.matrix ? bq.inverse_qm[tc.size] : nullptr;
    p.rd_multiplier = multiplier_from_dc_step(p.dc_step, 8);
    const coef_block_params b{tc.size, tc.plane_type, 0, &scan, p.ctx0, 8};
    p.costs = &coef_costs_of(*f.cc, b);
    const int64_t before = trellis_cost(p, coeff.data(), q0.data(), dq0.data(), eob);
    int rate = -1;
    const int new_eob = optimize_coefficients(p, coeff.data(), q.data(), dq.data(), eob, &rate);
    const int64_t after = trellis_cost(p, coeff.data(), q.data(), dq.data(), new_eob);
    ASSERT_LE(after, before) << "round " << round;
    ASSERT_LE(new_eob, eob);
    // Only magnitudes one step toward zero, and nothing past the new eob.
    for (int k = 0; k < n; ++k) {
      const int idx = scan.scan[k];
      if (k >= new_eob) {
        ASSERT_EQ(q[idx], 0) << k;
        ASSERT_EQ(dq[idx], 0) << k;
        continue;
      }
      // A level may stay or drop by one: 3 may become 2 and 1 may become 0, but 3 may not become
      // 1, and no level may grow.
      const int d = std::abs(q0[idx]) - std::abs(q[idx]);
      ASSERT_TRUE(d == 0 || d == 1) << k;
      ASSERT_TRUE(q[idx] == 0 || (q[idx] > 0) == (q0[idx] > 0)) << k;
      lowered += d;
    }
    if (new_eob > 0) {
      ASSERT_NE(q[scan.scan[new_eob - 1]], 0);
    }
    // The reported rate is the bitstream's cost of the result.
    std::vector<int32_t> values(n);
    // coefficient_rate takes the levels in scan order, while q is indexed by position in the
    // block.
    for (int k = 0; k < new_eob; ++k) values[k] = q[scan.scan[k]];
    ASSERT_EQ(rate, coefficient_rate(*p.costs, b, values.data(), new_eob)) << "round " << round;
  }
  // Without this, an optimiser that left its input alone and reported the right rate would pass
  // the checks above.
  EXPECT_GT(lowered, 0) << "the optimisation never changed anything";
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Trellis,
    ::testing::Values(trellis_case{tsize_4x4, 0, 60, 8, false}, trellis_case{tsize_8x8, 0, 120, 12, false},
                      trellis_case{tsize_8x8, 1, 120, 4, true}, trellis_case{tsize_16x16, 0, 200, 20, false},
                      trellis_case{tsize_32x32, 0, 90, 30, false}, trellis_case{tsize_8x32, 1, 150, 20, false},
                      trellis_case{tsize_16x8, 0, 30, 10, true}, trellis_case{tsize_4x16, 1, 250, 16, false}));

// An eob of 0 leaves nothing to optimise, but the rate must still be written over the -1: an empty
// block has its own cost, here the one for context 2.
TEST(Trellis, EmptyBlockReportsTheEmptyCost) {
  cost_fixture f;
  const scan_order& scan = get_scan(false, tsize_8x8, vdct_hdct);
  trellis_params p{};
  p.size = tsize_8x8;
  p.scan = &scan;
  p.ctx0 = 2;
  p.bit_depth = 8;
  p.dc_step = p.ac_step = 40;
  p.rd_multiplier = 1000;
  const coef_block_params b{tsize_8x8, 0, 0, &scan, 2, 8};
  p.costs = &coef_costs_of(*f.cc, b);
  std::vector<int32_t> c(64, 0), q(64, 0), dq(64, 0);
  int rate = -1;
  EXPECT_EQ(optimize_coefficients(p, c.data(), q.data(), dq.data(), 0, &rate), 0);
  EXPECT_EQ(rate, empty_block_cost(*p.costs, 2));
}

TEST(Dequantize, MatchesTheDecoderRule) {
  // magnitude x step >> shift, weighted steps with rounding, clamped.
  const scan_order& scan = get_scan(false, tsize_32x32, vdct_hdct);
  // out starts at 7, so the zero expected at scan position 3, just past eob 3, proves that the
  // rest is cleared.
  std::vector<int32_t> q(1024, 0), out(1024, 7);
  q[scan.scan[0]] = 3;
  q[scan.scan[1]] = -5;
  q[scan.scan[2]] = 1 << 30;  // far beyond what the block can code
  const int16_t dq[2] = {40, 52};
  dequantize_for_decoder(q.data(), 3, scan, tsize_32x32, dq, nullptr, 8, out.data());
  // A 32x32 block shifts right by one. Position 0 takes dq[0] and later ones dq[1]: 3 * 40 >> 1 =
  // 60, and 5 * 52 >> 1 = 130 with the sign put back afterwards.
  EXPECT_EQ(out[scan.scan[0]], (3 * 40) >> 1);
  EXPECT_EQ(out[scan.scan[1]], -((5 * 52) >> 1));
  EXPECT_EQ(out[scan.scan[2]], max_dequantized(8));
  // The oversized level is clamped in q itself as well, not just in the output.
  EXPECT_EQ(q[scan.scan[2]], max_coef_magnitude(tsize_32x32, 8));
  EXPECT_EQ(out[scan.scan[3]], 0);  // cleared
  const uint16_t* iqm = dequant_weights(2, 0, tsize_8x8);
  ASSERT_NE(iqm, nullptr);
  const scan_order& s8 = get_scan(false, tsize_8x8, vdct_hdct);
  std::vector<int32_t> q8(64, 0), o8(64, 0);
  q8[s8.scan[5]] = -2;
  dequantize_for_decoder(q8.data(), 6, s8, tsize_8x8, dq, iqm, 8, o8.data());
  // The weight scales the step in units of 1/32, with 16 added to round: a weight of 32 gives (32
  // * 52 + 16) >> 5 = 52, the plain step. An 8x8 block has no extra shift.
  EXPECT_EQ(o8[s8.scan[5]], -(2 * ((iqm[s8.scan[5]] * 52 + 16) >> 5)));
}

}  // namespace
}  // namespace zeb
