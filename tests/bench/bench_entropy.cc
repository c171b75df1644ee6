// Range coder throughput: bools with 8-bit probabilities and adaptive
// 4- and 16-symbol CDFs, each direction. Items are coded symbols.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "entropy/range_coder.h"

namespace zeb {
namespace {

// 262144 symbols per iteration. The count also sizes the input arrays and the output buffers
// below.
constexpr int SYMBOLS = 1 << 18;
constexpr int CONTEXTS = 8;

struct bool_input {
  // Parallel arrays with one entry per symbol; the decoder needs the same probability at each
  // index as the encoder used.
  std::vector<uint8_t> bits, probs;
};

// Probabilities spread like real mode and coefficient flags: mostly skewed.
const bool_input& bools() {
  // Built once on first use, from a fixed seed, so every run codes the same data.
  static const bool_input in = [] {
    bool_input b;
    std::mt19937 gen(1);
    for (int i = 0; i < SYMBOLS; ++i) {
      // The range is 1 to 255, so a probability of zero never occurs.
      const int p = 1 + int(gen() % 255);
      b.probs.push_back(uint8_t(p));
      // The probability is that of a 0 bit, out of 256. With p = 64 the draws 64 to 255 give a 1,
      // which is 192 of 256 or 75 percent.
      b.bits.push_back(uint8_t(int(gen() % 256) >= p));
    }
    return b;
  }();
  return in;
}

struct cdf_input {
  int n;
  std::vector<uint8_t> symbols, contexts;
  // Sized for 16 symbols plus one more entry. For a smaller alphabet only the first n + 1 entries
  // of each row are filled.
  uint16_t start[CONTEXTS][17];
};

// Keeps one cached input for n = 4 and one for n = 16, the only values it may be called with,
// since any other n would land in the second cache.
const cdf_input& cdfs(int n) {
  static cdf_input in4, in16;
  cdf_input& in = n == 4 ? in4 : in16;
  // Static storage starts out zeroed, so n is 0 until the input has been filled.
  if (in.n == n) return in;
  std::mt19937 gen{uint32_t(n)};
  // Each row starts uniform and is stored as falling values: n = 4 gives 24576, 16384, 8192, 0,
  // and a last 0 in the extra entry.
  for (int c = 0; c < CONTEXTS; ++c) {
    for (int i = 0; i <= n; ++i) in.start[c][i] = i >= n - 1 ? 0 : uint16_t(32768 - (i + 1) * (32768 / n));
  }
  for (int i = 0; i < SYMBOLS; ++i) {
    // Geometric, P(s + 1) = 2/3 P(s): low symbols common, all occur.
    int s = 0;
    while (s < n - 1 && gen() % 3 != 0) ++s;
    in.symbols.push_back(uint8_t(s));
    in.contexts.push_back(uint8_t(gen() % CONTEXTS));
  }
  // Set last, as it marks the cache as filled.
  in.n = n;
  return in;
}

std::vector<uint8_t> encode_bools() {
  const bool_input& in = bools();
  std::vector<uint8_t> out(SYMBOLS);
  symbol_writer w;
  open_symbol_writer(&w, out.data());
  for (int i = 0; i < SYMBOLS; ++i) encode_bool8(&w, in.bits[i], in.probs[i]);
  close_symbol_writer(&w);
  // The size is taken after the writer is closed, so that the bytes flushed by closing are kept.
  out.resize(w.size);
  return out;
}

std::vector<uint8_t> encode_cdfs(const cdf_input& in) {
  uint16_t cdf[CONTEXTS][17];
  // Coding adapts the tables, so it works on a copy. The shared start state stays intact for
  // further runs and for the decoder.
  std::memcpy(cdf, in.start, sizeof cdf);
  std::vector<uint8_t> out(SYMBOLS * 2);
  symbol_writer w;
  open_symbol_writer(&w, out.data());
  for (int i = 0; i < SYMBOLS; ++i) encode_symbol(&w, in.symbols[i], cdf[in.contexts[i]], in.n);
  close_symbol_writer(&w);
  out.resize(w.size);
  return out;
}

void BM_encode_bool(benchmark::State& state) {
  // Generates the input ahead of the loop, keeping that one-time cost out of the timing.
  bools();
  for (auto _ : state) benchmark::DoNotOptimize(encode_bools().size());
  state.SetItemsProcessed(state.iterations() * SYMBOLS);
}

void BM_decode_bool(benchmark::State& state) {
  const bool_input& in = bools();
  const std::vector<uint8_t> data = encode_bools();
  for (auto _ : state) {
    symbol_reader r;
    open_symbol_reader(&r, data.data(), uint32_t(data.size()));
    int sum = 0;
    for (int i = 0; i < SYMBOLS; ++i) sum += decode_bool8(&r, in.probs[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * SYMBOLS);
}

void BM_encode_cdf(benchmark::State& state) {
  const cdf_input& in = cdfs(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_cdfs(in).size());
  state.SetItemsProcessed(state.iterations() * SYMBOLS);
}

void BM_decode_cdf(benchmark::State& state) {
  const cdf_input& in = cdfs(int(state.range(0)));
  const std::vector<uint8_t> data = encode_cdfs(in);
  for (auto _ : state) {
    uint16_t cdf[CONTEXTS][17];
    // Repeated in each iteration: the decoder must begin from the same tables as the encoder, or
    // its adaptation would diverge and the symbols would come out wrong.
    std::memcpy(cdf, in.start, sizeof cdf);
    symbol_reader r;
    open_symbol_reader(&r, data.data(), uint32_t(data.size()));
    int sum = 0;
    for (int i = 0; i < SYMBOLS; ++i) sum += decode_symbol(&r, cdf[in.contexts[i]], in.n);
    // The sum is at most 262144 * 15 = 3932160, so it fits an int and cannot go negative.
    if (sum < 0) state.SkipWithError("impossible");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * SYMBOLS);
}

BENCHMARK(BM_encode_bool);
BENCHMARK(BM_decode_bool);
// The argument is the alphabet size that cdfs() receives.
BENCHMARK(BM_encode_cdf)->Arg(4)->Arg(16);
BENCHMARK(BM_decode_cdf)->Arg(4)->Arg(16);

}  // namespace
}  // namespace zeb
