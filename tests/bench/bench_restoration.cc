// Loop-restoration kernels in their portable forms, one 64x64 processing
// unit per iteration: the Wiener convolution, one self-guided box filter
// (radius 2 and 1) and the projection, at 8 and 10 bits. Then whole frames
// (CIF and 720p, 4:2:0, 8 bits) with the kernels the processor allows or
// the portable ones: the full and the partial search, and restoration_frame
// with every unit Wiener, every unit self-guided, or luma per unit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/filter/restoration.h"
#include "encoder/filter/restoration_search.h"
#include "platform/frame_buffer.h"

namespace zeb {
namespace {

// Loop restoration is timed at two scales. The first three benchmarks call the portable kernels
// directly on one padded block of seeded noise, and the last two run the search and the frame
// filter on a synthetic bench_frame. The frame benchmarks choose their kernels through the
// process-wide dispatch mask, which select_kernels sets before the work and each body resets to
// all ones at the end. Input generation and setup stay outside the timed part, and fixed seeds
// give the SIMD and portable runs the same frames.
constexpr int N = 64, PAD = 8, STRIDE = N + 2 * PAD;

template <class T>
std::vector<T> random_plane(int bd) {
  std::mt19937 gen(1);
  std::vector<T> v(STRIDE * STRIDE);
  // The mask keeps the low bd bits, so 10 bits give samples of 0 to 1023. T must be wide enough
  // for bd, or the cast would drop the top bits.
  for (auto& x : v) x = T(gen() & ((1u << bd) - 1));
  return v;
}

// Feature flags of 0 make the init function choose the portable slots whatever the processor
// offers. The table is built on the first call and shared afterwards.
const restoration_dsp& portable() {
  static const restoration_dsp t = [] {
    restoration_dsp d;
    restoration_dsp_init(0, &d);
    return d;
  }();
  return t;
}

// The taps are symmetric around the fourth and sum to zero: the centre is -2 x (3 - 7 + 15) = -22.
// The eighth entry is only padding to WIENER_TAPS.
const int16_t kFilter[WIENER_TAPS] = {3, -7, 15, -22, 15, -7, 3, 0};

void BM_Wiener(benchmark::State& state) {
  const int bd = int(state.range(0));
  std::vector<uint8_t> s8 = random_plane<uint8_t>(8), d8(STRIDE * STRIDE);
  std::vector<uint16_t> s16 = random_plane<uint16_t>(bd), d16(STRIDE * STRIDE);
  // The block starts 8 rows down and 8 samples in: 8 x 80 + 8 = 648. The margin on each side gives
  // the filter taps real samples to read beyond the block edges.
  const int o = PAD * STRIDE + PAD;
  for (auto _ : state) {
    if (bd == 8)
      wiener_convolve_c(s8.data() + o, STRIDE, d8.data() + o, STRIDE, kFilter, kFilter, N, N);
    else
      wiener_convolve_hbd_c(s16.data() + o, STRIDE, d16.data() + o, STRIDE, kFilter, kFilter, N, N, bd);
    benchmark::ClobberMemory();
  }
  // Items are samples, 64 x 64 = 4096 per iteration, so the reported rate is samples per second
  // and can be compared across bit depths.
  state.SetItemsProcessed(state.iterations() * N * N);
}
BENCHMARK(BM_Wiener)->Arg(8)->Arg(10);

void BM_SgrBoxFilter(benchmark::State& state) {
  const int bd = int(state.range(0)), r = int(state.range(1));
  std::vector<uint8_t> s8 = random_plane<uint8_t>(8);
  std::vector<uint16_t> s16 = random_plane<uint16_t>(bd);
  // The filter output is packed with stride N and has no margin, unlike the sample planes. The
  // scratch area holds two blocks' worth of values.
  std::vector<int32_t> flt(N * N), scratch(2 * N * N);
  const int o = PAD * STRIDE + PAD;
  for (auto _ : state) {
    if (bd == 8)
      sgr_box_filter(portable(), s8.data() + o, STRIDE, N, N, r, 20, flt.data(), N, scratch.data());
    else
      sgr_box_filter_hbd(portable(), s16.data() + o, STRIDE, N, N, r, 20, bd, flt.data(), N, scratch.data());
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
  // Both box filters run once, before timing starts, so the loop measures the projection alone.
  // Radius 2 fills f1 and radius 1 fills f2, and they can share the scratch area because they run
  // one after the other.
  if (bd == 8) {
    sgr_box_filter(portable(), s8.data() + o, STRIDE, N, N, 2, 20, f1.data(), N, scratch.data());
    sgr_box_filter(portable(), s8.data() + o, STRIDE, N, N, 1, 10, f2.data(), N, scratch.data());
  } else {
    sgr_box_filter_hbd(portable(), s16.data() + o, STRIDE, N, N, 2, 20, bd, f1.data(), N, scratch.data());
    sgr_box_filter_hbd(portable(), s16.data() + o, STRIDE, N, N, 1, 10, bd, f2.data(), N, scratch.data());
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

// A textured source and a degraded copy of it (3x3 blur and noise), with
// the restoration buffers sized for it.
struct bench_frame {
  // The source is src and dgd is its degraded copy. The search gets trial as its extra frame,
  // while work receives a fresh copy of dgd for each pass of the frame filter.
  owned_frame_buffer src, dgd, trial, work;
  restoration_state rs;
  fault_record err{};
  bench_frame(int w, int h) {
    // All four buffers get identical geometry. The loops below depend on it, as they index dgd
    // with the stride read from src.
    for (owned_frame_buffer* f : {&src, &dgd, &trial, &work}) fb_allocate(&f->fb, w, h, 1, 1, 0, 32, 32);
    std::mt19937 gen(5);
    for (int p = 0; p < 3; ++p) {
      const int pw = fb_crop_w(src.fb, p), ph = fb_crop_h(src.fb, p), st = fb_stride(src.fb, p);
      uint8_t* s = fb_plane(src.fb, p);
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          // Waves of amplitude 60 lie over a checkerboard of 9x13 tiles that adds or subtracts 30,
          // so values stay between 38 and 218. The shift of 7 samples per plane index makes the
          // planes differ.
          const double v = 128 + 60 * std::sin((x + 7 * p) * 0.21) * std::cos(y * 0.17) +
                           (((x + 7 * p) / 9 + y / 13) % 2 ? 30 : -30);
          s[y * st + x] = uint8_t(std::clamp(int(v), 0, 255));
        }
      uint8_t* d = fb_plane(dgd.fb, p);
      // The blur needs a second pass because it reads the row below, which must already be
      // written. Clamped coordinates repeat the edge samples, so the sum has nine terms even in a
      // corner.
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          int sum = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              sum += s[std::clamp(y + dy, 0, ph - 1) * st + std::clamp(x + dx, 0, pw - 1)];
          // The noise runs from -6 to 6. The remainder is cast to int before 6 is subtracted,
          // since the unsigned difference would wrap for remainders below 6.
          d[y * st + x] = uint8_t(std::clamp(sum / 9 + int(gen() % 13) - 6, 0, 255));
        }
    }
    frame_header hdr{};
    hdr.width = w;
    hdr.height = h;
    hdr.ss_x = hdr.ss_y = 1;
    hdr.bit_depth = 8;
    // The header must be complete, unit sizes included, before alloc_restoration reads it.
    for (int p = 0; p < 3; ++p) hdr.lr.unit_size[p] = RESTORATION_UNIT_SIZE;
    alloc_restoration(&rs, &err, hdr, false);
  }
};

// The kernels the processor allows (1) or the portable forms (0).
void select_kernels(bool simd) {
  kernel_tables_init();
  set_dispatch_mask(simd ? ~0u : 0u);
}

// args: width, height, method, SIMD
void BM_Search(benchmark::State& state) {
  select_kernels(state.range(3) != 0);
  auto f = std::make_unique<bench_frame>(int(state.range(0)), int(state.range(1)));
  restoration_search_params params;
  params.rd_multiplier = 20000;
  params.switchable_cost[0] = 400;
  params.switchable_cost[1] = 900;
  params.switchable_cost[2] = 1100;
  for (auto _ : state) {
    search_restoration(&f->src.fb, &f->dgd.fb, &f->trial.fb, &f->rs, params, int(state.range(2)), &f->err);
    benchmark::DoNotOptimize(f->rs.info[0].frame_type);
  }
  // This reports the luma type chosen by the last search, which makes a different decision between
  // the SIMD and portable runs visible.
  state.counters["luma_type"] = f->rs.info[0].frame_type;
  // The mask outlives this function, so it is reset for whatever benchmark runs next in the
  // process.
  set_dispatch_mask(~0u);
}
// Two separate products keep each width with its own height; a single product would also generate
// 352x720 and 1280x288.
BENCHMARK(BM_Search)
    ->ArgsProduct({{352}, {288}, {0, 1}, {0, 1}})
    ->ArgsProduct({{1280}, {720}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// args: width, height, unit types (1 Wiener, 2 self-guided, 3 luma per
// unit and chroma Wiener), SIMD
void BM_RestorationFrame(benchmark::State& state) {
  select_kernels(state.range(3) != 0);
  auto f = std::make_unique<bench_frame>(int(state.range(0)), int(state.range(1)));
  const int kind = int(state.range(2));
  std::mt19937 gen(9);
  for (int p = 0; p < 3; ++p) {
    restoration_info& info = f->rs.info[p];
    // For kinds 1 and 2 the argument itself is stored as the restoration type, so those numbers
    // must match the RESTORE_ values.
    info.frame_type = kind == 3 ? (p ? RESTORE_WIENER : RESTORE_SWITCHABLE) : kind;
    for (int u = 0; u < info.units; ++u) {
      // In kind 3 the luma units cycle through types 0, 1, 2, 0 and so on, mixing Wiener and
      // self-guided units with units that are neither.
      info.restoration_type[u] = kind == 3 ? (p ? RESTORE_WIENER : u % 3) : kind;
      // Chroma gets a zero outer tap. Both Wiener filters and a self-guided set are filled in for
      // each unit, whatever its type.
      const int taps[3] = {p ? 0 : 3, -7, 15};
      wiener_filter_from_taps(taps, info.wiener[u].vfilter);
      wiener_filter_from_taps(taps, info.wiener[u].hfilter);
      info.sgrproj[u] = {int(gen() % SGR_SETS), {-32, 31}};
    }
  }
  for (auto _ : state) {
    // The frame filter works in place, so work is restored from dgd each time; otherwise later
    // iterations would filter output that was already filtered. The copy is kept out of the
    // measured time.
    state.PauseTiming();
    fb_copy(&f->dgd.fb, &f->work.fb);
    state.ResumeTiming();
    benchmark::DoNotOptimize(restoration_frame(&f->work.fb, &f->rs, 7, false));
    benchmark::ClobberMemory();
  }
  set_dispatch_mask(~0u);
}
BENCHMARK(BM_RestorationFrame)
    ->ArgsProduct({{352}, {288}, {1, 2, 3}, {0, 1}})
    ->ArgsProduct({{1280}, {720}, {1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeb
