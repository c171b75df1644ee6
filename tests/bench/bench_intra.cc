// Intra predictor kernels, portable against the dispatched forms, and one
// whole directional transform block through the entry point.
#include <benchmark/benchmark.h>

#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/intra/intra_block.h"
#include "common/intra/intra_edge.h"
#include "common/intra/intra_pred.h"

namespace zeb {
namespace {

// Shared input and output for the 8-bit kernels. They are handed pointers 16 samples into each
// edge, so the corner sample just before the edge can be read, and 80 samples remain after that
// point.
struct edge_data {
  uint8_t above_buf[96], left_buf[96];
  // 32 rows at a stride of 64, enough for the largest size registered, 32x32.
  uint8_t dst[64 * 32];
  edge_data() {
    for (int i = 0; i < 96; ++i) above_buf[i] = static_cast<uint8_t>(i * 7), left_buf[i] = static_cast<uint8_t>(i * 13);
  }
};

void bench_kernel(benchmark::State& state, bool dispatched) {
  // Must come before intra_dsp is read, since it fills the global tables from which the dispatched
  // form is taken.
  kernel_tables_init();
  const int kind = static_cast<int>(state.range(0));
  const auto size = static_cast<transform_size>(state.range(1));
  intra_kernels portable;
  // A feature mask of 0 yields the portable forms. They go into a local table, leaving the global
  // one as the processor set it up.
  intra_dsp_init(0, &portable);
  // Looked up outside the loop, so the timing covers the kernel call and not the table access.
  const intra_pred_fn f = dispatched ? intra_dsp.pred[kind][size] : portable.pred[kind][size];
  edge_data e;
  for (auto _ : state) {
    f(e.dst, 64, e.above_buf + 16, e.left_buf + 16);
    benchmark::DoNotOptimize(e.dst);
    benchmark::ClobberMemory();
  }
}

void portable(benchmark::State& s) { bench_kernel(s, false); }
void dispatched(benchmark::State& s) { bench_kernel(s, true); }

// The same kernels on 10-bit edges.
void bench_kernel_hbd(benchmark::State& state, bool dispatched) {
  kernel_tables_init();
  const int kind = static_cast<int>(state.range(0));
  const auto size = static_cast<transform_size>(state.range(1));
  intra_kernels portable;
  intra_dsp_init(0, &portable);
  const intra_pred_hbd_fn f = dispatched ? intra_dsp.pred_hbd[kind][size] : portable.pred_hbd[kind][size];
  uint16_t above_buf[96], left_buf[96];
  // Aligned to 32 bytes, the width of an AVX2 register.
  alignas(32) uint16_t dst[64 * 32];
  for (int i = 0; i < 96; ++i)
    above_buf[i] = static_cast<uint16_t>((i * 29) & 1023), left_buf[i] = static_cast<uint16_t>((i * 53) & 1023);
  for (auto _ : state) {
    f(dst, 64, above_buf + 16, left_buf + 16, 10);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}
void hbd_portable(benchmark::State& s) { bench_kernel_hbd(s, false); }
void hbd_dispatched(benchmark::State& s) { bench_kernel_hbd(s, true); }

// Six predictors at four square sizes give 24 runs for each function registered with it. The first
// argument indexes the predictor kind, the second the transform size.
void kernel_args(benchmark::internal::Benchmark* b) {
  for (int k : {ipred_dc, ipred_v, ipred_h, ipred_smooth, ipred_smooth_v, ipred_paeth})
    for (int s : {tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32}) b->Args({k, s});
}
BENCHMARK(portable)->Apply(kernel_args);
BENCHMARK(dispatched)->Apply(kernel_args);
BENCHMARK(hbd_portable)->Apply(kernel_args);
BENCHMARK(hbd_dispatched)->Apply(kernel_args);

// The directional kernel alone, one angle per zone: args size, angle.
void bench_dr(benchmark::State& state, bool dispatched) {
  kernel_tables_init();
  const auto size = static_cast<transform_size>(state.range(0));
  const int angle = static_cast<int>(state.range(1));
  // The portable side calls the C function directly and needs no table of its own.
  const dr_pred_fn f = dispatched ? intra_dsp.dr : dr_prediction_c;
  uint8_t above_buf[INTRA_EDGE_LEN], left_buf[INTRA_EDGE_LEN], dst[32 * 32];
  for (int i = 0; i < INTRA_EDGE_LEN; ++i)
    above_buf[i] = static_cast<uint8_t>(i * 7), left_buf[i] = static_cast<uint8_t>(i * 13);
  for (auto _ : state) {
    // The edge pointers sit INTRA_EDGE_MARGIN samples into their buffers, because directional
    // prediction also reads before the first edge sample.
    f(dst, 32, size, above_buf + INTRA_EDGE_MARGIN, left_buf + INTRA_EDGE_MARGIN, 0, 0, angle);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}
void dr_portable(benchmark::State& s) { bench_dr(s, false); }
void dr_dispatched(benchmark::State& s) { bench_dr(s, true); }
void dr_args(benchmark::internal::Benchmark* b) {
  // 51 degrees lies below 90 and predicts from the above edge, 135 lies between 90 and 180 and
  // uses both edges, and 203 lies beyond 180 and uses the left edge.
  for (int s : {tsize_4x4, tsize_8x8, tsize_16x16, tsize_32x32})
    for (int a : {51, 135, 203}) b->Args({s, a});
}
BENCHMARK(dr_portable)->Apply(dr_args);
BENCHMARK(dr_dispatched)->Apply(dr_args);

// Times the whole path for one block, including the gathering of its edges from the frame, where
// the benchmarks above start from edges already prepared.
void form_directional(benchmark::State& state) {
  kernel_tables_init();
  const auto size = static_cast<transform_size>(state.range(0));
  constexpr int stride = 128;
  std::vector<uint8_t> frame(stride * 128, 90);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31);
  // Row 32, column 32 of a 128x128 frame, which leaves real samples above and to the left of the
  // plane origin.
  uint8_t* origin = &frame[32 * stride + 32];
  const intra_plane_ref plane = {origin, stride, 0, 0, 8, false};
  const intra_tile_geometry tile = {16, 16, 0, 16, 0, 16};
  // Any size other than 8x8 and 16x16 is taken as 32x32, so registering another size needs a new
  // case here.
  const block_shape shape = size == tsize_8x8 ? shape_8x8 : size == tsize_16x16 ? shape_16x16 : shape_32x32;
  const intra_tx_block t = {0 + 4, 0 + 8, shape, size, 0, 0, intra_d157, 2, nullptr};
  // The prediction goes to a buffer of its own, not into the frame, so every iteration reads the
  // same neighbouring samples.
  std::vector<uint8_t> dst(32 * 32);
  for (auto _ : state) {
    form_intra_prediction(tile, plane, t, dst.data(), 32);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(form_directional)->Arg(tsize_8x8)->Arg(tsize_16x16)->Arg(tsize_32x32);

}  // namespace
}  // namespace zeb
