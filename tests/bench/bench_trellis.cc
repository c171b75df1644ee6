// The coefficient optimisation and the decoder's dequantization on dense
// blocks, as the intra search meets them: a set of random residuals per
// size, transformed and quantized once, optimised from a fresh copy of the
// quantized values per iteration.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "common/quant/quant_matrix.h"
#include "common/quant/quant_tables.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform.h"
#include "encoder/quantize.h"
#include "encoder/search/rd_model.h"
#include "encoder/search/residual.h"
#include "entropy/frame_context.h"
#include "entropy/rate_tables.h"

namespace zeb {
namespace {

// Both benchmark loops take their index modulo this count, so a run longer than 32 iterations
// starts again at block 0.
constexpr int kBlocks = 32;

// Fills all its inputs in the constructor, so none of that work falls inside a timed loop. The
// params point into the cost tables held here, so the set has to outlive every call that uses
// them.
struct trellis_set {
  std::unique_ptr<frame_context> fc = std::make_unique<frame_context>();
  std::unique_ptr<coef_cost_tables> cc = std::make_unique<coef_cost_tables>();
  std::unique_ptr<quant_tables> qt = std::make_unique<quant_tables>();
  block_quantizer bq{};
  trellis_params p{};
  int n = 0;
  std::vector<int32_t> coeff, q, dq;  // kBlocks blocks of n
  std::vector<int> eob;

  trellis_set(transform_size size, int qindex, int amp) {
    load_default_context(fc.get());
    fill_coef_costs(cc.get(), *fc);
    derive_quant_constants(qt.get(), 8, 0, 0, 0);
    set_block_quantizer(&bq, *qt, 0, qindex, QM_FLAT_LEVEL, false);
    const scan_order& scan = get_scan(false, size, vdct_hdct);
    const int w = tsize_width[size];
    n = w * tsize_height[size];
    // Blocks lie back to back: block b starts at b * n, so 32x32 needs 1024 * 32 = 32768 entries
    // in each array.
    coeff.resize((size_t)n * kBlocks);
    q.resize(coeff.size());
    dq.resize(coeff.size());
    // The fixed seed gives both benchmarks the same residuals for the same arguments, which keeps
    // runs comparable.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> sample(-amp, amp);
    std::vector<int16_t> residual(n);
    const tx_block_params tp{vdct_hdct, size, 0, 8, 0, 0};
    for (int b = 0; b < kBlocks; ++b) {
      for (auto& r : residual) r = static_cast<int16_t>(sample(gen));
      forward_transform(residual.data(), &coeff[(size_t)b * n], w, tp);
      uint16_t e = 0;
      quantize_block(QUANT_FAST, bq, size, vdct_hdct, 8, &coeff[(size_t)b * n], &q[(size_t)b * n],
                     &dq[(size_t)b * n], &e, scan.scan);
      // Pushed in block order, so eob[b] belongs to the coefficients at b * n.
      eob.push_back(e);
    }
    p.size = size;
    p.scan = &scan;
    p.ctx0 = 1;
    p.bit_depth = 8;
    p.dc_step = bq.q.step_size[0];
    p.ac_step = bq.q.step_size[1];
    // Derived from the DC step, so dc_step must be set first.
    p.rd_multiplier = multiplier_from_dc_step(p.dc_step, 8);
    const coef_block_params b{size, 0, 0, &scan, 1, 8};
    p.costs = &coef_costs_of(*cc, b);
  }
};

const transform_size kSizes[] = {tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32};

// Args: size index, qindex, residual amplitude.
void optimize(benchmark::State& state) {
  trellis_set s(kSizes[state.range(0)], (int)state.range(1), (int)state.range(2));
  std::vector<int32_t> q(s.n), dq(s.n);
  int64_t positions = 0, block = 0;
  for (auto _ : state) {
    // For 8x8, n is 64, so iteration 33 wraps to block 1 and offset 64.
    const size_t off = (size_t)(block % kBlocks) * s.n;
    // The optimiser gets writable buffers, so without these copies a later pass could start from
    // already optimised values. Their cost is part of the measured time.
    std::copy(&s.q[off], &s.q[off] + s.n, q.begin());
    std::copy(&s.dq[off], &s.dq[off] + s.n, dq.begin());
    int rate = 0;
    benchmark::DoNotOptimize(optimize_coefficients(s.p, &s.coeff[off], q.data(), dq.data(), s.eob[block % kBlocks], &rate));
    benchmark::DoNotOptimize(rate);
    // Counts the positions quantization left, before optimisation, so the item rate is per input
    // position.
    positions += s.eob[block % kBlocks];
    ++block;
  }
  state.counters["eob"] = (double)positions / (double)block;
  state.SetItemsProcessed(positions);
}

void dequantize(benchmark::State& state) {
  trellis_set s(kSizes[state.range(0)], (int)state.range(1), (int)state.range(2));
  std::vector<int32_t> q(s.q), out(s.n);
  // DC first, then AC, the order of step_size in the quantizer.
  const int16_t steps[2] = {(int16_t)s.p.dc_step, (int16_t)s.p.ac_step};
  int64_t block = 0;
  for (auto _ : state) {
    const size_t off = (size_t)(block % kBlocks) * s.n;
    dequantize_for_decoder(&q[off], s.eob[block % kBlocks], *s.p.scan, s.p.size, steps, nullptr, 8, out.data());
    benchmark::DoNotOptimize(out.data());
    ++block;
  }
}

void args(benchmark::internal::Benchmark* b) {
  // The bound must match the length of kSizes, which the first argument indexes.
  for (int s = 0; s < 4; ++s) b->Args({s, 100, 64});
}

BENCHMARK(optimize)->Apply(args);
BENCHMARK(dequantize)->Apply(args);

}  // namespace
}  // namespace zeb
