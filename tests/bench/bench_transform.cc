// Forward + inverse transform of one block per iteration, for each square
// size and type class, through the dispatchers (8-bit and 10-bit frames).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/transform.h"
#include "platform/dispatch.h"
#include "platform/mem.h"

namespace zeb {
namespace {

// Type classes: DCT both ways, ADST both ways, flipped ADST both ways,
// identity both ways (portable path), DCT x identity (portable path).
const transform_kind kClasses[] = {vdct_hdct, vadst_hadst, vfadst_hfadst, vidt_hidt, vdct_hidt};
const char* const kClassNames[] = {"dct_dct", "adst_adst", "flipadst_flipadst", "idt_idt", "dct_idt"};

void forward_inverse(benchmark::State& state) {
  dispatch_init();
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
  for (int s = 0; s < TSIZE_SQUARES; ++s)
    for (int k = 0; k < 5; ++k)
      for (int bd : {8, 10}) b->Args({s, k, bd});
}

BENCHMARK(forward_inverse)->Apply(args);

}  // namespace
}  // namespace zeb
