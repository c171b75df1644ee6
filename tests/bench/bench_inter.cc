// Portable inter convolution kernels per case and block width, the figures
// the SIMD forms are measured against.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/inter/convolve.h"
#include "common/inter/interp_filters.h"

namespace zeb {
namespace {

constexpr int kStride = 96;

struct conv_data {
  std::vector<uint8_t> src8 = std::vector<uint8_t>(kStride * kStride);
  std::vector<uint16_t> src16 = std::vector<uint16_t>(kStride * kStride);
  std::vector<int32_t> buf = std::vector<int32_t>(CONV_BUF_STRIDE * 64);
  std::vector<uint8_t> dst8 = std::vector<uint8_t>(64 * 64);
  std::vector<uint16_t> dst16 = std::vector<uint16_t>(64 * 64);
  conv_data() {
    for (int i = 0; i < kStride * kStride; ++i) {
      src8[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
      src16[i] = static_cast<uint16_t>((i * 13 + (i >> 4)) & 1023);
    }
  }
  const uint8_t* at8() const { return src8.data() + 8 * kStride + 8; }
  const uint16_t* at16() const { return src16.data() + 8 * kStride + 8; }
};

// Phases that select each case: copy, horizontal, vertical, 2D.
constexpr int kPhaseX[CONV_CASES] = {0, 5, 0, 5};
constexpr int kPhaseY[CONV_CASES] = {0, 0, 11, 11};

void convolve_8bit(benchmark::State& state) {
  inter_kernels dsp{};
  inter_dsp_init(0, &dsp);
  const int c = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  conv_data d;
  const int16_t* kx = interp_kernels[interp_sharp][kPhaseX[c]];
  const int16_t* ky = interp_kernels[interp_regular][kPhaseY[c]];
  const conv_params cp = block_conv_params(0, d.buf.data(), CONV_BUF_STRIDE);
  for (auto _ : state) {
    dsp.convolve[c](d.at8(), kStride, w, w, kx, ky, &cp);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * w);
}

void convolve_10bit(benchmark::State& state) {
  inter_kernels dsp{};
  inter_dsp_init(0, &dsp);
  const int c = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  conv_data d;
  const int16_t* kx = interp_kernels[interp_sharp][kPhaseX[c]];
  const int16_t* ky = interp_kernels[interp_regular][kPhaseY[c]];
  const conv_params cp = block_conv_params(0, d.buf.data(), CONV_BUF_STRIDE);
  for (auto _ : state) {
    dsp.convolve_hbd[c](d.at16(), kStride, w, w, kx, ky, &cp, 10);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * w);
}

// The compound average: the second prediction adds in, then the rounding.
void compound_round_8bit(benchmark::State& state) {
  inter_kernels dsp{};
  inter_dsp_init(0, &dsp);
  const int w = static_cast<int>(state.range(0));
  conv_data d;
  for (auto _ : state) {
    dsp.round(d.buf.data(), CONV_BUF_STRIDE, d.dst8.data(), 64, w, w, 10);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * w);
}

void direct_8bit(benchmark::State& state) {
  inter_kernels dsp{};
  inter_dsp_init(0, &dsp);
  const int c = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
  conv_data d;
  const int16_t* kx = interp_kernels[interp_sharp][kPhaseX[c]];
  const int16_t* ky = interp_kernels[interp_regular][kPhaseY[c]];
  for (auto _ : state) {
    dsp.direct[c](d.at8(), kStride, d.dst8.data(), 64, w, w, kx, ky, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * w);
}

void case_and_width(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < CONV_CASES; ++c)
    for (int w : {4, 8, 16, 32, 64}) b->Args({c, w});
}

BENCHMARK(convolve_8bit)->Apply(case_and_width);
BENCHMARK(convolve_10bit)->Apply(case_and_width);
BENCHMARK(compound_round_8bit)->Arg(8)->Arg(16)->Arg(64);
BENCHMARK(direct_8bit)->Apply(case_and_width);

}  // namespace
}  // namespace zeb
