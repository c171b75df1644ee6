// The quantizers on one block of coefficients per iteration: the portable
// forms against the dispatched slots for the fast-path and zero-bin
// quantizers, and the three through quantize_block as the pipeline calls
// them; and the block error of the quantized block, portable against
// dispatched.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform.h"
#include "encoder/quantize.h"
#include "encoder/search/search_kernels.h"

namespace zeb {
namespace {

const char* const kModeNames[] = {"fast", "dead_zone", "dc_only"};
const char* const kFormNames[] = {"portable", "dispatched"};

// Coefficients of a random residual of amplitude `amp`, as the quantizers
// meet them.
std::vector<int32_t> block_coefficients(transform_size size, int amp, uint32_t seed) {
  const int w = tsize_width[size], n = w * tsize_height[size];
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> sample(-amp, amp);
  std::vector<int16_t> residual(n);
  for (auto& r : residual) r = static_cast<int16_t>(sample(gen));
  std::vector<int32_t> coeff(n);
  // Only the forward transform uses these parameters, so the last field stays 0, where the round
  // trip in bench_transform.cc passes the coefficient count. The residual is packed, so its stride
  // in the call below is the block width.
  const tx_block_params p{vdct_hdct, size, 0, 8, 0, 0};
  forward_transform(residual.data(), coeff.data(), w, p);
  return coeff;
}

// Args: size, mode (0 fast, 1 dead zone), form (0 portable, 1 dispatched),
// residual amplitude (small amplitudes give short blocks).
void quantizer(benchmark::State& state) {
  kernel_tables_init();
  const transform_size size = static_cast<transform_size>(state.range(0));
  const int mode = static_cast<int>(state.range(1)), form = static_cast<int>(state.range(2));
  const int n = tsize_coeffs[size];
  auto tables = std::make_unique<quant_tables>();
  derive_quant_constants(tables.get(), 8, 0, 0, 0);
  const plane_quantizer pq = plane_quantizer_of(*tables, 0, 100);
  const std::vector<int32_t> coeff = block_coefficients(size, static_cast<int>(state.range(3)), 3);
  std::vector<int32_t> q(n), dq(n);
  const int16_t* scan = get_scan(false, size, vdct_hdct).scan;
  const quant_options o{dequant_shift(size), 8, nullptr, nullptr};
  // The kernel is picked once, outside the timed loop. Any mode other than 0 selects the dead-zone
  // kernel, so the arguments must keep to 0 and 1: a 2 would be labelled dc_only while dead zone
  // ran.
  const quantize_fn f = form == 0 ? (mode == 0 ? quantize_fast_c : quantize_dead_zone_c)
                                  : (mode == 0 ? quant_dsp.fast : quant_dsp.dead_zone);
  uint16_t eob = 0;
  for (auto _ : state) {
    f(coeff.data(), n, pq, q.data(), dq.data(), &eob, scan, o);
    benchmark::DoNotOptimize(eob);
    benchmark::ClobberMemory();
  }
  const int w = tsize_width[size];
  state.SetLabel(std::to_string(w) + "x" + std::to_string(n / w) + " " + kModeNames[mode] + " " +
                 kFormNames[form] + " eob " + std::to_string(eob));
}

void quantizer_args(benchmark::internal::Benchmark* b) {
  // Each square size gets 2 amplitudes x 2 modes x 2 forms = 8 runs. The amplitude is the outer
  // loop but the last argument, because the body reads it from range(3).
  for (int s = 0; s < TSIZE_SQUARES; ++s)
    for (int amp : {4, 40})
      for (int m = 0; m < 2; ++m)
        for (int form = 0; form < 2; ++form) b->Args({s, m, form, amp});
}

BENCHMARK(quantizer)->Apply(quantizer_args);

// Args: coefficient count, form (0 portable, 1 dispatched), shift.
void block_error(benchmark::State& state) {
  kernel_tables_init();
  const int n = static_cast<int>(state.range(0)), form = static_cast<int>(state.range(1));
  const int shift = static_cast<int>(state.range(2));
  std::mt19937 gen(5);
  // The squares of 1024 values of magnitude 5000 total 25.6 billion, more than 32 bits hold; ssz
  // below is 64 bits wide.
  std::uniform_int_distribution<int> sample(-5000, 5000), err(-40, 40);
  std::vector<int32_t> c(n), dq(n);
  for (int i = 0; i < n; ++i) {
    c[i] = sample(gen);
    dq[i] = c[i] + err(gen);
  }
  const block_error_fn f = form == 0 ? block_error_c : search_dsp.block_error;
  int64_t ssz = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(c.data(), dq.data(), n, &ssz, shift));
    // ssz comes back through a pointer, so it needs its own guard besides the one on the return
    // value.
    benchmark::DoNotOptimize(ssz);
  }
  state.SetLabel(std::to_string(n) + " coefficients " + kFormNames[form] + " shift " + std::to_string(shift));
}

void block_error_args(benchmark::internal::Benchmark* b) {
  for (int n : {16, 64, 256, 1024})
    for (int form = 0; form < 2; ++form) b->Args({n, form, 0});
}

BENCHMARK(block_error)->Apply(block_error_args);

void quantize(benchmark::State& state) {
  kernel_tables_init();
  const transform_size size = static_cast<transform_size>(state.range(0));
  // The same number indexes kModeNames for the label, so the order of the names must follow the
  // values of quant_mode.
  const quant_mode mode = static_cast<quant_mode>(state.range(1));
  const int w = tsize_width[size], n = w * tsize_height[size];
  auto tables = std::make_unique<quant_tables>();
  derive_quant_constants(tables.get(), 8, 0, 0, 0);
  block_quantizer bq;
  set_block_quantizer(&bq, *tables, 0, 100, 15, false);
  const std::vector<int32_t> coeff = block_coefficients(size, 40, 3);
  std::vector<int32_t> q(n), dq(n);
  std::vector<int16_t> scan(n);
  // The scan is the identity, so position i is coefficient i in raster order. The quantizer
  // benchmark takes its scan from get_scan instead, so the eob labels of the two are not directly
  // comparable.
  for (int i = 0; i < n; ++i) scan[i] = static_cast<int16_t>(i);
  uint16_t eob = 0;
  for (auto _ : state) {
    quantize_block(mode, bq, size, vdct_hdct, 8, coeff.data(), q.data(), dq.data(), &eob, scan.data());
    benchmark::DoNotOptimize(eob);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(n / w) + " " + kModeNames[mode] + " eob " +
                 std::to_string(eob));
}

void args(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < TSIZE_SQUARES; ++s)
    for (int m = 0; m < 3; ++m) b->Args({s, m});
}

BENCHMARK(quantize)->Apply(args);

}  // namespace
}  // namespace zeb
