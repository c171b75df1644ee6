// 2-D transforms of every size: the portable forms against the SSE4.1
// forms and the dispatched slots (the best SIMD form the processor has),
// forward and inverse separately, one block per iteration; and forward +
// inverse through the full entry points the encoder calls (8-bit and 10-bit
// frames).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/transform/transform.h"
#include "common/transform/txfm_dsp.h"
#include "platform/cpu.h"
#include "platform/mem.h"

namespace zeb {
namespace {

// Type classes: DCT both ways, ADST both ways, flipped ADST both ways,
// identity both ways, DCT x identity.
const transform_kind kClasses[] = {vdct_hdct, vadst_hadst, vfadst_hfadst, vidt_hidt, vdct_hidt};
const char* const kClassNames[] = {"dct_dct", "adst_adst", "flipadst_flipadst", "idt_idt", "dct_idt"};
const char* const kFormNames[] = {"portable", "sse4.1", "dispatched"};

// The slots of form 0 (portable), 1 (SSE4.1) or 2 (dispatched); null when
// the processor lacks the form.
const txfm_kernels* forms_of(int form) {
  static txfm_kernels portable{}, sse41{};
  static const bool ready = [] {
    txfm_dsp_init(0, &portable);
    txfm_dsp_init(cpu_features() & (CPU_SSE2 | CPU_SSE4_1), &sse41);
    kernel_tables_init();
    return true;
  }();
  (void)ready;
  if (form == 1 && !(cpu_features() & CPU_SSE4_1)) return nullptr;
  return form == 0 ? &portable : form == 1 ? &sse41 : &txfm_dsp;
}

std::vector<int16_t> random_residual(int n, int bd, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> sample(-(1 << bd) + 1, (1 << bd) - 1);
  std::vector<int16_t> r(n);
  for (auto& v : r) v = static_cast<int16_t>(sample(gen));
  return r;
}

std::string label(int w, int h, int cls, int bd, int form, const char* extra = "") {
  return std::to_string(w) + "x" + std::to_string(h) + " " + kClassNames[cls] + " " + std::to_string(bd) + "-bit " +
         kFormNames[form] + extra;
}

// Args: size, type class (0..4), bit depth, form (0 portable, 1 SSE4.1,
// 2 dispatched).
void forward_block(benchmark::State& state) {
  kernel_tables_init();
  const transform_size size = static_cast<transform_size>(state.range(0));
  const transform_kind kind = kClasses[state.range(1)];
  const int bd = static_cast<int>(state.range(2)), form = static_cast<int>(state.range(3));
  const int w = tsize_width[size], h = tsize_height[size], n = w * h;
  const std::vector<int16_t> residual = random_residual(n, bd, 1);
  std::vector<int32_t> coeff(n);
  const txfm_kernels* k = forms_of(form);
  if (!k) {
    state.SkipWithError("form not available");
    return;
  }
  const forward_txfm_fn f = k->forward[size];
  for (auto _ : state) {
    f(residual.data(), coeff.data(), w, kind, bd);
    benchmark::DoNotOptimize(coeff.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(label(w, h, static_cast<int>(state.range(1)), bd, form));
}

// Args as above plus density: 0 a full block (forward output of a random
// residual), 1 a sparse one (the first four coefficients of the top row),
// 2 the DC alone.
void inverse_block(benchmark::State& state) {
  kernel_tables_init();
  const transform_size size = static_cast<transform_size>(state.range(0));
  const transform_kind kind = kClasses[state.range(1)];
  const int bd = static_cast<int>(state.range(2)), form = static_cast<int>(state.range(3));
  const int density = static_cast<int>(state.range(4));
  const int w = tsize_width[size], h = tsize_height[size], n = w * h;
  std::vector<int32_t> coeff(n);
  forward_txfm_c(size, random_residual(n, bd, 2).data(), coeff.data(), w, kind, bd);
  if (density)
    for (int i = density == 1 ? 4 : 1; i < n; ++i) coeff[i] = 0;
  std::vector<uint16_t> px(n, static_cast<uint16_t>(1 << (bd - 1)));
  const txfm_kernels* k = forms_of(form);
  if (!k) {
    state.SkipWithError("form not available");
    return;
  }
  const inverse_txfm_fn f = k->inverse[size];
  for (auto _ : state) {
    f(coeff.data(), px.data(), w, kind, bd);
    benchmark::DoNotOptimize(px.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(label(w, h, static_cast<int>(state.range(1)), bd, form, density == 1 ? " sparse" : density ? " dc" : ""));
}

void forward_args(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < TSIZE_COUNT; ++s)
    for (int k = 0; k < 5; ++k)
      for (int form = 0; form < 3; ++form) b->Args({s, k, 10, form});
}

void inverse_args(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < TSIZE_COUNT; ++s)
    for (int k = 0; k < 5; ++k)
      for (int density = 0; density < 3; ++density)
        for (int form = 0; form < 3; ++form) b->Args({s, k, 10, form, density});
}

BENCHMARK(forward_block)->Apply(forward_args);
BENCHMARK(inverse_block)->Apply(inverse_args);

void forward_inverse(benchmark::State& state) {
  kernel_tables_init();
  const transform_size size = static_cast<transform_size>(state.range(0));
  const transform_kind kind = kClasses[state.range(1)];
  const int bd = static_cast<int>(state.range(2));
  const int w = tsize_width[size], h = tsize_height[size], n = w * h;
  std::mt19937 gen(1);
  std::uniform_int_distribution<int> sample(0, (1 << bd) - 1);
  std::vector<int16_t> residual(n);
  std::vector<uint16_t> pred16(n);
  std::vector<uint8_t> pred8(n);
  for (int i = 0; i < n; ++i) {
    pred16[i] = static_cast<uint16_t>(sample(gen));
    pred8[i] = static_cast<uint8_t>(pred16[i] & 255);
    residual[i] = static_cast<int16_t>(sample(gen) - pred16[i]);
    if (bd == 8) residual[i] = static_cast<int16_t>(sample(gen) - pred8[i]);
  }
  std::vector<int32_t> coeff(n);
  const tx_block_params p{kind, size, 0, static_cast<uint8_t>(bd), static_cast<uint8_t>(bd > 8),
                          static_cast<uint16_t>(n)};
  uint8_t* dst = bd > 8 ? stored16(pred16.data()) : pred8.data();
  for (auto _ : state) {
    forward_transform(residual.data(), coeff.data(), w, p);
    inverse_transform_add(coeff.data(), dst, w, p);
    benchmark::DoNotOptimize(dst[0]);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " " + kClassNames[state.range(1)] + " " +
                 std::to_string(bd) + "-bit");
}

void args(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < TSIZE_COUNT; ++s)
    for (int k = 0; k < 5; ++k)
      for (int bd : {8, 10}) b->Args({s, k, bd});
}

BENCHMARK(forward_inverse)->Apply(args);

}  // namespace
}  // namespace zeb
