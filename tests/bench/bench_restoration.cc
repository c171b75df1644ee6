// Loop-restoration kernels in their portable forms, one 64x64 processing
// unit per iteration: the Wiener convolution, one self-guided box filter
// (radius 2 and 1) and the projection, at 8 and 10 bits.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/filter/restoration.h"

namespace zeb {
namespace {

constexpr int N = 64, PAD = 8, STRIDE = N + 2 * PAD;

template <class T>
std::vector<T> random_plane(int bd) {
  std::mt19937 gen(1);
  std::vector<T> v(STRIDE * STRIDE);
  for (auto& x : v) x = T(gen() & ((1u << bd) - 1));
  return v;
}

const int16_t kFilter[WIENER_TAPS] = {3, -7, 15, -22, 15, -7, 3, 0};

void BM_Wiener(benchmark::State& state) {
  const int bd = int(state.range(0));
  std::vector<uint8_t> s8 = random_plane<uint8_t>(8), d8(STRIDE * STRIDE);
  std::vector<uint16_t> s16 = random_plane<uint16_t>(bd), d16(STRIDE * STRIDE);
  const int o = PAD * STRIDE + PAD;
  for (auto _ : state) {
    if (bd == 8)
      wiener_convolve_c(s8.data() + o, STRIDE, d8.data() + o, STRIDE, kFilter, kFilter, N, N);
    else
      wiener_convolve_hbd_c(s16.data() + o, STRIDE, d16.data() + o, STRIDE, kFilter, kFilter, N, N, bd);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * N);
}
BENCHMARK(BM_Wiener)->Arg(8)->Arg(10);

void BM_SgrBoxFilter(benchmark::State& state) {
  const int bd = int(state.range(0)), r = int(state.range(1));
  std::vector<uint8_t> s8 = random_plane<uint8_t>(8);
  std::vector<uint16_t> s16 = random_plane<uint16_t>(bd);
  std::vector<int32_t> flt(N * N), scratch(2 * N * N);
  const int o = PAD * STRIDE + PAD;
  for (auto _ : state) {
    if (bd == 8)
      sgr_filter_c(s8.data() + o, STRIDE, N, N, r, 20, flt.data(), N, scratch.data());
    else
      sgr_filter_hbd_c(s16.data() + o, STRIDE, N, N, r, 20, bd, flt.data(), N, scratch.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * N);
}
BENCHMARK(BM_SgrBoxFilter)->Args({8, 2})->Args({8, 1})->Args({10, 2})->Args({10, 1});

void BM_SgrProject(benchmark::State& state) {
  const int bd = int(state.range(0));
  std::vector<uint8_t> s8 = random_plane<uint8_t>(8), d8(STRIDE * STRIDE);
  std::vector<uint16_t> s16 = random_plane<uint16_t>(bd), d16(STRIDE * STRIDE);
  std::vector<int32_t> f1(N * N), f2(N * N), scratch(2 * N * N);
  const int o = PAD * STRIDE + PAD;
  if (bd == 8) {
    sgr_filter_c(s8.data() + o, STRIDE, N, N, 2, 20, f1.data(), N, scratch.data());
    sgr_filter_c(s8.data() + o, STRIDE, N, N, 1, 10, f2.data(), N, scratch.data());
  } else {
    sgr_filter_hbd_c(s16.data() + o, STRIDE, N, N, 2, 20, bd, f1.data(), N, scratch.data());
    sgr_filter_hbd_c(s16.data() + o, STRIDE, N, N, 1, 10, bd, f2.data(), N, scratch.data());
  }
  for (auto _ : state) {
    if (bd == 8)
      sgr_project_c(s8.data() + o, STRIDE, N, N, f1.data(), f2.data(), N, -32, 129, d8.data() + o, STRIDE);
    else
      sgr_project_hbd_c(s16.data() + o, STRIDE, N, N, f1.data(), f2.data(), N, -32, 129, bd, d16.data() + o,
                        STRIDE);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * N);
}
BENCHMARK(BM_SgrProject)->Arg(8)->Arg(10);

}  // namespace
}  // namespace zeb
