// The residual pipeline's pieces: the greedy coefficient optimisation
// against plain quantization, its rate bookkeeping against the bitstream's
// cost model, and the decoder-side dequantization.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/quant/quant_matrix.h"
#include "common/quant/quant_tables.h"
#include "common/transform/scan_tables.h"
#include "encoder/quantize.h"
#include "encoder/search/rd_model.h"
#include "encoder/search/residual.h"
#include "entropy/frame_context.h"
#include "entropy/rate_tables.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Holds the tables the tests price tokens with. The default context has to be loaded before the
// costs are filled, since the costs are computed from it. The quantizer tables here are for 8
// bits, so a test at another depth derives its own.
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
      // With step 40 and 8 steps, DC ranges over -320..320 and position (1, 1) over -106..106, as
      // 320 / 3 = 106. Where the division reaches 0 the coefficient is zero and no random number
      // is drawn.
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

// Runs the optimiser on 60 blocks per case and scores input and output with the same cost
// function. The remaining checks pin down how the result may differ from the input: shorter, or
// one step smaller in magnitude, with the sign kept.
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
    // Dequantizing shifts the product of magnitude and step right by dequant_shift, so one
    // quantizer step measured in coefficient units is the step size shifted by the same amount.
    random_coefficients(rng, tc.size, bq.q.step_size[1] >> dequant_shift(tc.size), tc.steps, &coeff);
    uint16_t eob = 0;
    quantize_block(QUANT_FAST, bq, tc.size, vdct_hdct, 8, coeff.data(), q.data(), dq.data(), &eob, scan.scan);
    // The optimiser rewrites q and dq in place, so the plain quantization is copied first for the
    // comparisons below.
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
    p.iqm = tc.matrix ? bq.inverse_qm[tc.size] : nullptr;
    p.rd_multiplier = multiplier_from_dc_step(p.dc_step, 8);
    // The reference type is 0 here and in p, where value initialisation leaves it 0. The two
    // descriptions must agree, or the rate check at the end would price different tokens.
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
      const int d = std::abs(q0[idx]) - std::abs(q[idx]);
      ASSERT_TRUE(d == 0 || d == 1) << k;
      ASSERT_TRUE(q[idx] == 0 || (q[idx] > 0) == (q0[idx] > 0)) << k;
      lowered += d;
    }
    // An end of block after a zero would spend tokens on nothing, so the last kept position must
    // hold a value.
    if (new_eob > 0) {
      ASSERT_NE(q[scan.scan[new_eob - 1]], 0);
    }
    // The reported rate is the bitstream's cost of the result.
    std::vector<int32_t> values(n);
    // The cost model takes values in scan order, whereas q is indexed by position in the block.
    for (int k = 0; k < new_eob; ++k) values[k] = q[scan.scan[k]];
    ASSERT_EQ(rate, coefficient_rate(*p.costs, b, values.data(), new_eob)) << "round " << round;
  }
  // An optimiser that returned its input untouched would pass every assertion in the loop; this
  // one catches it.
  EXPECT_GT(lowered, 0) << "the optimisation never changed anything";
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Trellis,
    ::testing::Values(trellis_case{tsize_4x4, 0, 60, 8, false}, trellis_case{tsize_8x8, 0, 120, 12, false},
                      trellis_case{tsize_8x8, 1, 120, 4, true}, trellis_case{tsize_16x16, 0, 200, 20, false},
                      trellis_case{tsize_32x32, 0, 90, 30, false}, trellis_case{tsize_8x32, 1, 150, 20, false},
                      trellis_case{tsize_16x8, 0, 30, 10, true}, trellis_case{tsize_4x16, 1, 250, 16, false}));

// With an eob of 0 there is nothing to walk, yet the rate must still be written: the price of an
// immediate end of block in the starting context, here 2.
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

// The optimisation written out plainly: every token priced on its own,
// the plain values' cost taken from the bitstream's cost model. The fast
// walk must give exactly this result.
int reference_optimize(const trellis_params& p, const int32_t* coeff, int32_t* q, int32_t* dq, int eob, int* rate) {
  const coef_costs& cc = *p.costs;
  const coef_block_params b{p.size, p.plane_type, p.ref_type, p.scan, p.ctx0, p.bit_depth};
  const int16_t* scan = p.scan->scan;
  const int16_t* nb = p.scan->neighbors;
  const int es = dequant_shift(p.size);
  const int64_t mult = ((int64_t)trellis_weight(p.plane_type, p.ref_type) * p.rd_multiplier) >> 1;
  const int size_weight = p.size == tsize_8x32 || p.size == tsize_32x8 ? 4 : 1;
  // Distortion is scaled by 128 and the weighted rate is divided by 512 with rounding. With mult =
  // 1000, a rate of 512 and a distortion of 10 give 1280 + 1000 = 2280.
  const auto rd = [&](int64_t r, int64_t d) { return d * 128 + ((r * mult + 256) >> 9); };
  const auto sq = [&](int64_t err) {
    // Undoes the dequantization shift, by multiplying because err may be negative, then brings the
    // square to 8-bit scale. For err = -3, es = 1 and 10 bits: -6 squared is 36, and 36 >> 4 = 2.
    const int64_t e = err * (1 << es);
    return ((e * e) >> (2 * (p.bit_depth - 8))) * size_weight;
  };
  const auto energy = [](int32_t m) { return m ? (int)token_energy[token_of(m)] : 0; };
  const auto cost = [&](int pos, int ctx, int32_t m, bool last) {
    return m ? nonzero_token_cost(cc, b, pos, ctx, m, last) : zero_token_cost(cc, p.size, pos, ctx);
  };
  // Token energies by block position, filled in as the walk decides each value, so later contexts
  // see the lowered magnitudes. Neighbour energies 2 and 3 give context (2 + 3 + 1) >> 1 = 3;
  // position 0 has no neighbours and takes the caller's context.
  uint8_t e[1024] = {};
  const auto ctx_of = [&](int pos) { return pos ? (e[nb[2 * pos]] + e[nb[2 * pos + 1]] + 1) >> 1 : p.ctx0; };
  const int n = tsize_coeffs[p.size];
  const std::vector<int32_t> q0(q, q + n), dq0(dq, dq + n);

  // D counts change against coding nothing, so it normally falls as values are kept. The offset
  // 2^50 is also in the empty block's cost and in plain_d, so it cancels in every comparison;
  // times 128 it is 2^57, which still fits 64 bits.
  int64_t R = 0, D = int64_t(1) << 50;
  int64_t best_rate = empty_block_cost(cc, p.ctx0), best_cost = rd(best_rate, D);
  int best_end = 0;
  int32_t best_q = 0, best_dq = 0;
  for (int pos = 0; pos < eob; ++pos) {
    const int idx = scan[pos], ctx = ctx_of(pos);
    const int32_t v = q[idx], m = std::abs(v), sign = v < 0 ? -1 : 1;
    // A zero stays zero and only adds its token cost. It is no candidate for the end of the block,
    // because the last coded value must be nonzero.
    if (m == 0) {
      R += cost(pos, ctx, 0, false);
      e[idx] = 0;
      continue;
    }
    const int base = pos ? p.ac_step : p.dc_step;
    const int step = p.iqm ? dequant_step(base, p.iqm[idx]) : base;
    const int64_t c = coeff[idx], d0 = sq(c);
    // The sign is applied after the shift, so both signs round toward zero: m = 4, step = 52 and
    // es = 1 give 3 * 52 >> 1 = 78 or -78. For m = 1 the lowered value is 0 and its error is
    // simply d0.
    const int32_t dq_l = m > 1 ? sign * (int32_t)(((int64_t)(m - 1) * step) >> es) : 0;
    const int64_t d_x = sq((int64_t)dq[idx] - c), d_l = m > 1 ? sq((int64_t)dq_l - c) : d0;
    int64_t next_x = 0, next_l = 0;
    // Lowering this value can change the context of the next token, so that token's price joins
    // the comparison. If the next position does not use this one, or both magnitudes have the same
    // energy, the price is equal either way and is left at 0.
    const bool neighbour = pos + 1 < eob && (nb[2 * (pos + 1)] == idx || nb[2 * (pos + 1) + 1] == idx);
    if (neighbour && energy(m) != energy(m - 1)) {
      const int32_t nm = std::abs(q[scan[pos + 1]]);
      // Set only for the trial, because ctx_of reads the energy from the array; the final energy
      // is stored at the end of the iteration.
      e[idx] = (uint8_t)energy(m);
      next_x = cost(pos + 1, ctx_of(pos + 1), nm, pos + 1 == eob - 1);
      e[idx] = (uint8_t)energy(m - 1);
      next_l = cost(pos + 1, ctx_of(pos + 1), nm, pos + 1 == eob - 1);
    }
    const int64_t rate_x = cost(pos, ctx, m, false), rate_l = cost(pos, ctx, m - 1, false);
    // The comparison is strict, so a tie keeps the original magnitude.
    const bool lower = rd(rate_l + next_l, d_l) < rd(rate_x + next_x, d_x);
    // Prices ending the block here. R and D still exclude this position, and its token is priced
    // as the last one. The lowered value competes only when m > 1, since m - 1 = 0 could not end a
    // block.
    int64_t end_cost = rd(R + cost(pos, ctx, m, true), D + d_x - d0), end_rate = R + cost(pos, ctx, m, true);
    int32_t end_q = v, end_dq = dq[idx];
    if (m > 1 && rd(R + cost(pos, ctx, m - 1, true), D + d_l - d0) < end_cost) {
      end_rate = R + cost(pos, ctx, m - 1, true);
      end_cost = rd(end_rate, D + d_l - d0);
      end_q = sign * (m - 1);
      end_dq = dq_l;
    }
    // The value for ending here is kept apart from q, because the choice made when the block
    // continues may differ. On a tie the earlier end wins.
    if (end_cost < best_cost) {
      best_cost = end_cost;
      best_rate = end_rate;
      best_end = pos + 1;
      best_q = end_q;
      best_dq = end_dq;
    }
    if (lower) {
      q[idx] = sign * (m - 1);
      dq[idx] = dq_l;
    }
    R += lower ? rate_l : rate_x;
    D += (lower ? d_l : d_x) - d0;
    e[idx] = (uint8_t)energy(std::abs(q[idx]));
  }
  std::vector<int32_t> values(n, 0);
  // Zeros are skipped because they leave the distortion of coding nothing unchanged.
  int64_t plain_d = int64_t(1) << 50;
  for (int k = 0; k < eob; ++k) {
    values[k] = q0[scan[k]];
    if (values[k]) plain_d += sq((int64_t)dq0[scan[k]] - coeff[scan[k]]) - sq(coeff[scan[k]]);
  }
  const int plain_rate = coefficient_rate(cc, b, values.data(), eob);
  // The walk looks just one token ahead, so its choices can add up to more than the plain block
  // costs. In that case the saved values return with the eob as passed in, even if it ends in
  // zeros.
  if (best_cost > rd(plain_rate, plain_d)) {
    std::copy(q0.begin(), q0.end(), q);
    std::copy(dq0.begin(), dq0.end(), dq);
    *rate = plain_rate;
    return eob;
  }
  *rate = (int)best_rate;
  // Replaces the walk's choice at the last position with the value that was priced for ending
  // there. With best_end = 0 there is no such position and the index would be -1.
  if (best_end > 0) {
    q[scan[best_end - 1]] = best_q;
    dq[scan[best_end - 1]] = best_dq;
  }
  for (int k = best_end; k < eob; ++k) q[scan[k]] = dq[scan[k]] = 0;
  return best_end;
}

// Compares the optimiser with the reference on q, dq, eob and rate, over eight sizes, two bit
// depths, both plane and reference types, and with and without matrices.
TEST(Trellis, MatchesThePlainWalkOnRandomBlocks) {
  static const transform_size sizes[] = {tsize_4x4, tsize_8x8,  tsize_16x16, tsize_32x32,
                                         tsize_8x32, tsize_32x8, tsize_16x8, tsize_4x16};
  cost_fixture f;
  test::rng rng(5);
  int cut_blocks = 0, changed_blocks = 0;
  for (const int bd : {8, 10}) {
    quant_tables qt;
    derive_quant_constants(&qt, bd, 0, 0, 0);
    for (const transform_size size : sizes)
      for (int round = 0; round < 150; ++round) {
        const int pt = round & 1, qindex = rng.range(1, 255);
        const bool matrix = round % 5 == 0;
        block_quantizer bq{};
        set_block_quantizer(&bq, qt, pt, qindex, matrix ? rng.range(0, 14) : QM_FLAT_LEVEL, false);
        const scan_order& scan = get_scan(false, size, vdct_hdct);
        const int n = tsize_coeffs[size];
        std::vector<int32_t> coeff;
        // From a few steps to far beyond the token categories at DC.
        const int steps = rng.range(1, 4) << rng.range(0, 7);
        // The floor of 1 keeps the DC amplitude above zero when a small step is shifted away.
        random_coefficients(rng, size, std::max(1, bq.q.step_size[1] >> dequant_shift(size)), steps, &coeff);
        std::vector<int32_t> q(n), dq(n);
        uint16_t eob16 = 0;
        quantize_block(QUANT_FAST, bq, size, vdct_hdct, bd, coeff.data(), q.data(), dq.data(), &eob16, scan.scan);
        int eob = eob16;
        // Values with zeros at the end of the given eob, as a caller may pass.
        if (eob > 1 && round % 7 == 3) q[scan.scan[eob - 1]] = dq[scan.scan[eob - 1]] = 0;
        trellis_params p{};
        p.size = size;
        p.plane_type = pt;
        p.ref_type = (round >> 1) & 1;
        p.scan = &scan;
        p.ctx0 = rng.range(0, 2);
        p.bit_depth = bd;
        p.dc_step = bq.q.step_size[0];
        p.ac_step = bq.q.step_size[1];
        p.iqm = matrix ? bq.inverse_qm[size] : nullptr;
        // Scales the usual multiplier by a quarter up to two, multiplying first so that the
        // division loses little. This moves the balance between rate and distortion and so varies
        // the decisions.
        p.rd_multiplier = multiplier_from_dc_step(p.dc_step, bd) * rng.range(1, 8) / 4;
        const coef_block_params b{size, pt, p.ref_type, &scan, p.ctx0, bd};
        p.costs = &coef_costs_of(*f.cc, b);
        const std::vector<int32_t> q_in = q;
        std::vector<int32_t> rq = q, rdq = dq;
        // The two start values differ, so a rate that neither function writes cannot pass as
        // equal.
        int rate = -1, ref_rate = -2;
        const int got = optimize_coefficients(p, coeff.data(), q.data(), dq.data(), eob, &rate);
        const int want = reference_optimize(p, coeff.data(), rq.data(), rdq.data(), eob, &ref_rate);
        SCOPED_TRACE(testing::Message() << "bd " << bd << " size " << size << " round " << round);
        ASSERT_EQ(got, want);
        ASSERT_EQ(rate, ref_rate);
        ASSERT_EQ(q, rq);
        ASSERT_EQ(dq, rdq);
        // Counts only blocks shortened to a nonzero length; those emptied completely do not show
        // that an end was chosen inside the scan.
        if (got > 0 && got < eob) ++cut_blocks;
        if (q != q_in) ++changed_blocks;
      }
  }
  // The cases must exercise the walk's decisions, not only pass through.
  EXPECT_GT(cut_blocks, 0);
  EXPECT_GT(changed_blocks, 0);
}

TEST(Dequantize, MatchesTheDecoderRule) {
  // magnitude x step >> shift, weighted steps with rounding, clamped.
  const scan_order& scan = get_scan(false, tsize_32x32, vdct_hdct);
  // The output starts at 7 so that the zero expected just past the eob of 4 proves it was written.
  std::vector<int32_t> q(1024, 0), out(1024, 7);
  q[scan.scan[0]] = 3;
  q[scan.scan[1]] = -5;
  q[scan.scan[2]] = 1 << 30;  // far beyond what the block can code
  q[scan.scan[3]] = -(1 << 30);
  const int16_t dq[2] = {40, 52};
  dequantize_for_decoder(q.data(), 4, scan, tsize_32x32, dq, nullptr, 8, out.data());
  EXPECT_EQ(out[scan.scan[0]], (3 * 40) >> 1);
  EXPECT_EQ(out[scan.scan[1]], -((5 * 52) >> 1));
  EXPECT_EQ(out[scan.scan[2]], max_dequantized(8));
  // Clamping also writes back to q, so the stored level and its dequantized value stay in
  // agreement.
  EXPECT_EQ(q[scan.scan[2]], max_coef_magnitude(tsize_32x32, 8));
  EXPECT_EQ(out[scan.scan[3]], -max_dequantized(8));
  EXPECT_EQ(q[scan.scan[3]], -max_coef_magnitude(tsize_32x32, 8));
  EXPECT_EQ(out[scan.scan[4]], 0);  // cleared
  const uint16_t* iqm = dequant_weights(2, 0, tsize_8x8);
  ASSERT_NE(iqm, nullptr);
  const scan_order& s8 = get_scan(false, tsize_8x8, vdct_hdct);
  std::vector<int32_t> q8(64, 0), o8(64, 0);
  q8[s8.scan[5]] = -2;
  dequantize_for_decoder(q8.data(), 6, s8, tsize_8x8, dq, iqm, 8, o8.data());
  // The weight is in units of 1/32 and the weighted step is rounded before multiplying. A weight
  // of 32 would give (32 * 52 + 16) >> 5 = 52 and thus -104; 8x8 has no further shift.
  EXPECT_EQ(o8[s8.scan[5]], -(2 * ((iqm[s8.scan[5]] * 52 + 16) >> 5)));
}

// The residual of every width the transforms take (and an odd one), 8 and
// 12 bits, extreme and random samples, with strides wider than the block:
// each sample is source minus prediction, and nothing past the width or
// below the rows is written.
TEST(Residual, SourceMinusPredictionAtEveryWidth) {
  test::rng rng(31);
  for (const bool hbd : {false, true}) {
    const int max = hbd ? 4095 : 255;
    for (const int w : {4, 8, 16, 32, 64, 12}) {
      for (const int pattern : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "hbd " << hbd << " w " << w << " pattern " << pattern);
        // The three strides differ from each other and from the width, so using one in place of
        // another reads or writes the wrong sample.
        const int h = w == 64 ? 64 : w / 2 + 1, sstride = w + 5, pstride = w + 3, rstride = w + 2;
        std::vector<uint16_t> src(sstride * h), pred(pstride * h);
        // Pattern 0 gives the largest positive difference, pattern 1 the largest negative one, and
        // pattern 2 random values.
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(pattern == 0 ? max : pattern == 1 ? 0 : rng.range(0, max));
        for (size_t i = 0; i < pred.size(); ++i) pred[i] = uint16_t(pattern == 0 ? 0 : pattern == 1 ? max : rng.range(0, max));
        std::vector<uint8_t> src8(src.begin(), src.end()), pred8(pred.begin(), pred.end());
        // One spare row and two spare columns hold 12345, which no difference can equal, as they
        // stay within -4095..4095.
        std::vector<int16_t> out(rstride * (h + 1), 12345);
        if (hbd)
          form_residual(h, w, out.data(), rstride, stored16(src.data()), sstride, stored16(pred.data()), pstride, true);
        else
          form_residual(h, w, out.data(), rstride, src8.data(), sstride, pred8.data(), pstride, false);
        // Runs one row past the block and across the whole stride, so the guard values are checked
        // along with the samples.
        for (int r = 0; r <= h; ++r)
          for (int c = 0; c < rstride; ++c) {
            const int want = r < h && c < w ? src[r * sstride + c] - pred[r * pstride + c] : 12345;
            ASSERT_EQ(out[r * rstride + c], want) << r << "," << c;
          }
      }
    }
  }
}

}  // namespace
}  // namespace zeb
