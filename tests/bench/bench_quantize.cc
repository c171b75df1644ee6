// The three quantizers on one block of coefficients per iteration.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "common/transform.h"
#include "encoder/quantize.h"
#include "platform/dispatch.h"

namespace zeb {
namespace {

void quantize(benchmark::State& state) {
  dispatch_init();
  const transform_size size = static_cast<transform_size>(state.range(0));
  const quant_mode mode = static_cast<quant_mode>(state.range(1));
  const int w = tsize_width[size], n = w * tsize_height[size];
  auto tables = std::make_unique<quant_tables>();
  derive_quant_constants(tables.get(), 8, 0, 0, 0);
  block_quantizer bq;
  set_block_quantizer(&bq, *tables, 0, 100, 15, false);
  // Coefficients of a random residual, as the quantizers meet them.
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> sample(-40, 40);
  std::vector<int16_t> residual(n);
  for (auto& r : residual) r = static_cast<int16_t>(sample(gen));
  std::vector<int32_t> coeff(n), q(n), dq(n);
  const tx_block_params p{vdct_hdct, size, 0, 8, 0, 0};
  forward_transform(residual.data(), coeff.data(), w, p);
  std::vector<int16_t> scan(n);
  for (int i = 0; i < n; ++i) scan[i] = static_cast<int16_t>(i);
  uint16_t eob = 0;
  for (auto _ : state) {
    quantize_block(mode, bq, size, vdct_hdct, 8, coeff.data(), q.data(), dq.data(), &eob, scan.data());
    benchmark::DoNotOptimize(eob);
    benchmark::ClobberMemory();
  }
  static const char* const names[] = {"fast", "dead_zone", "dc_only"};
  state.SetLabel(std::to_string(w) + "x" + std::to_string(n / w) + " " + names[mode] + " eob " +
                 std::to_string(eob));
}

void args(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < TSIZE_SQUARES; ++s)
    for (int m = 0; m < 3; ++m) b->Args({s, m});
}

BENCHMARK(quantize)->Apply(args);

}  // namespace
}  // namespace zeb
