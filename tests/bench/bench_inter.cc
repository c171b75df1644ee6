// Inter convolution kernels per form (0 portable, 1 SSSE3, 2 AVX2), case
// (0 copy, 1 horizontal, 2 vertical, 3 2D) and square block width.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/inter/convolve.h"
#include "common/inter/interp_filters.h"
#include "platform/cpu.h"

namespace zeb {
namespace {

// Source rows and columns: 8 samples before the block, up to 64 inside it and 24 after it, which
// leaves room for filter taps reaching past the edges.
constexpr int kStride = 96;

struct conv_data {
  std::vector<uint8_t> src8 = std::vector<uint8_t>(kStride * kStride);
  std::vector<uint16_t> src16 = std::vector<uint16_t>(kStride * kStride);
  // Room for the tallest block, 64 rows of CONV_BUF_STRIDE entries.
  std::vector<int32_t> buf = std::vector<int32_t>(CONV_BUF_STRIDE * 64);
  std::vector<uint8_t> dst8 = std::vector<uint8_t>(64 * 64);
  std::vector<uint16_t> dst16 = std::vector<uint16_t>(64 * 64);
  conv_data() {
    for (int i = 0; i < kStride * kStride; ++i) {
      src8[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
      // The mask keeps samples within 10 bits, matching the bit depth of 10 that the high bit
      // depth kernels are given.
      src16[i] = static_cast<uint16_t>((i * 13 + (i >> 4)) & 1023);
    }
  }
  // Skips 8 rows and 8 columns, index 8 * 96 + 8 = 776, so that taps above and to the left of the
  // block still read inside the array.
  const uint8_t* at8() const { return src8.data() + 8 * kStride + 8; }
  const uint16_t* at16() const { return src16.data() + 8 * kStride + 8; }
};

// Phases that select each case: copy, horizontal, vertical, 2D.
constexpr int kPhaseX[CONV_CASES] = {0, 5, 0, 5};
constexpr int kPhaseY[CONV_CASES] = {0, 0, 11, 11};

// The table of one form; false when the processor lacks it.
bool table_for(benchmark::State& state, int form, inter_kernels* t) {
  const unsigned have = cpu_features();
  // Form 0 asks for no features, form 1 for SSE2 and SSSE3, and form 2 for everything the
  // processor has. The subset test below therefore always holds for form 2, which is why AVX2 is
  // checked separately.
  const unsigned want = form == 0 ? 0 : form == 1 ? CPU_SSE2 | CPU_SSSE3 : have;
  if ((have & want) != want || (form == 2 && !(have & CPU_AVX2))) {
    // Marks the run as skipped but does not end the function, so each caller must return on false
    // before it enters its timing loop.
    state.SkipWithError("the processor lacks this form");
    return false;
  }
  // Passing only the wanted features holds the table to that form, even on a processor that could
  // do better.
  inter_dsp_init(want, t);
  return true;
}

// Reads the three benchmark arguments in the order form, case, width, which both argument
// generators below must follow.
struct args {
  int form, c, w;
  explicit args(const benchmark::State& s)
      : form(static_cast<int>(s.range(0))), c(static_cast<int>(s.range(1))), w(static_cast<int>(s.range(2))) {}
  // Copy and vertical cases get phase 0 here, and ky does the same for copy and horizontal. Using
  // different filter families for the two directions means 2D runs do not apply one kernel twice.
  const int16_t* kx() const { return interp_kernels[interp_sharp][kPhaseX[c]]; }
  const int16_t* ky() const { return interp_kernels[interp_regular][kPhaseY[c]]; }
};

// One prediction into the 32-bit buffer, or (average) a second one added to it.
void convolve_8bit(benchmark::State& state, int average) {
  const args a(state);
  inter_kernels dsp{};
  if (!table_for(state, a.form, &dsp)) return;
  conv_data d;
  const conv_params cp = block_conv_params(average, d.buf.data(), CONV_BUF_STRIDE);
  for (auto _ : state) {
    // Blocks are square, so the width is passed for the height too.
    dsp.convolve[a.c](d.at8(), kStride, a.w, a.w, a.kx(), a.ky(), &cp);
    // Makes the compiler treat the written memory as observed, so the stores cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Items are samples: a width of 64 counts 4096 per iteration, which makes rates comparable
  // across widths.
  state.SetItemsProcessed(state.iterations() * a.w * a.w);
}

void convolve_10bit(benchmark::State& state, int average) {
  const args a(state);
  inter_kernels dsp{};
  if (!table_for(state, a.form, &dsp)) return;
  conv_data d;
  const conv_params cp = block_conv_params(average, d.buf.data(), CONV_BUF_STRIDE);
  for (auto _ : state) {
    // The closing 10 is the bit depth, in line with the masked 10-bit source.
    dsp.convolve_hbd[a.c](d.at16(), kStride, a.w, a.w, a.kx(), a.ky(), &cp, 10);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * a.w * a.w);
}

// The final rounding of one prediction (bits 9) or of a compound sum (10).
void round_8bit(benchmark::State& state) {
  const args a(state);
  inter_kernels dsp{};
  if (!table_for(state, a.form, &dsp)) return;
  conv_data d;
  for (auto _ : state) {
    // The second argument is 0 or 1 here, not a convolution case, so the shift argument becomes 9
    // or 10. This relies on registration through form_count_width.
    dsp.round(d.buf.data(), CONV_BUF_STRIDE, d.dst8.data(), 64, a.w, a.w, 9 + a.c);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * a.w * a.w);
}

void round_10bit(benchmark::State& state) {
  const args a(state);
  inter_kernels dsp{};
  if (!table_for(state, a.form, &dsp)) return;
  conv_data d;
  for (auto _ : state) {
    // The same 9 or 10 bits as in the 8-bit version, followed by the bit depth.
    dsp.round_hbd(d.buf.data(), CONV_BUF_STRIDE, d.dst16.data(), 64, a.w, a.w, 9 + a.c, 10);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * a.w * a.w);
}

// The direct form, averaging into the destination as a second prediction does.
void direct_8bit(benchmark::State& state) {
  const args a(state);
  inter_kernels dsp{};
  if (!table_for(state, a.form, &dsp)) return;
  conv_data d;
  for (auto _ : state) {
    // The final 1 selects averaging, so the destination is read as well as written.
    dsp.direct[a.c](d.at8(), kStride, d.dst8.data(), 64, a.w, a.w, a.kx(), a.ky(), 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * a.w * a.w);
}

void direct_10bit(benchmark::State& state) {
  const args a(state);
  inter_kernels dsp{};
  if (!table_for(state, a.form, &dsp)) return;
  conv_data d;
  for (auto _ : state) {
    // The 1 again selects averaging and the 10 is the bit depth.
    dsp.direct_hbd[a.c](d.at16(), kStride, d.dst16.data(), 64, a.w, a.w, a.kx(), a.ky(), 1, 10);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * a.w * a.w);
}

// The form varies fastest, which puts the three implementations of one case and width on
// neighbouring output lines. Four cases, six widths and three forms make 72 runs.
void form_case_width(benchmark::internal::Benchmark* b) {
  b->ArgNames({"form", "case", "w"});
  for (int c = 0; c < CONV_CASES; ++c)
    for (int w : {2, 4, 8, 16, 32, 64})
      for (int form = 0; form < 3; ++form) b->Args({form, c, w});
}

// For the rounding the middle argument says one prediction (0) or two (1).
void form_count_width(benchmark::internal::Benchmark* b) {
  // Registers 2 * 6 * 3 = 36 runs. The names only label the output; args still reads the middle
  // value as c.
  b->ArgNames({"form", "compound", "w"});
  for (int c = 0; c < 2; ++c)
    for (int w : {2, 4, 8, 16, 32, 64})
      for (int form = 0; form < 3; ++form) b->Args({form, c, w});
}

// The captured value becomes the average parameter: 0 stores a prediction, 1 adds to the one
// already in the buffer.
BENCHMARK_CAPTURE(convolve_8bit, store, 0)->Apply(form_case_width);
BENCHMARK_CAPTURE(convolve_8bit, average, 1)->Apply(form_case_width);
BENCHMARK_CAPTURE(convolve_10bit, store, 0)->Apply(form_case_width);
BENCHMARK_CAPTURE(convolve_10bit, average, 1)->Apply(form_case_width);
BENCHMARK(round_8bit)->Apply(form_count_width);
BENCHMARK(round_10bit)->Apply(form_count_width);
BENCHMARK(direct_8bit)->Apply(form_case_width);
BENCHMARK(direct_10bit)->Apply(form_case_width);

}  // namespace
}  // namespace zeb
