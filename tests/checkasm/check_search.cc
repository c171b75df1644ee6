// Search kernels: squared error of sample blocks of every width (multiples
// of 4) and height up to 64, from unaligned starts, on random samples and
// on the extremes that overflow narrow sums, and of large areas whose sums
// pass 32 bits; 16-bit samples at 8, 10 and 12
// bits; block errors of every transform length at each depth's rounding,
// with the largest coefficients of a depth, sums that need all 64 bits, and
// blocks that differ in one place only.
#include <utility>
#include <vector>

#include "checkasm/checkasm.h"
#include "encoder/search/search_kernels.h"

namespace zeb::checkasm {
namespace {

int sample(test::rng& rng, int round, int max, int i) {
  switch (round % 4) {
    case 0: return max;
    case 1: return (i & 1) ? max : 0;
    default: return rng.range(0, max);
  }
}

template <class T, class F>
void compare_sse(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m) {
  constexpr int stride = 80;
  for (int bd : depths)
    for (int round = 0; round < 40; ++round)
      for (int w = 4; w <= 64; w += 4) {
        const int h = 1 + (round * 13 + w) % 64;
        std::vector<T> a(stride * h + 8), b(stride * h + 8);
        for (size_t i = 0; i < a.size(); ++i) {
          a[i] = static_cast<T>(sample(rng, round, (1 << bd) - 1, static_cast<int>(i)));
          b[i] = static_cast<T>(sample(rng, round + 1, (1 << bd) - 1, static_cast<int>(i) + 1));
        }
        const int off = round % 5;  // unaligned starts
        if (want(a.data() + off, stride, b.data(), stride, w, h) != got(a.data() + off, stride, b.data(), stride, w, h))
          return m->set("bd ", bd, " ", w, "x", h, " round ", round);
      }
  // Full-contrast areas whose sums would wrap 32-bit lanes: wide, tall, and
  // narrow and tall enough to wrap even a single lane's sum.
  const std::pair<int, int> areas[] = {{1028, 600}, {68, 4100}, {8, 34000}, {4, 68001}};
  for (int bd : depths)
    for (const auto& [w, h] : areas) {
      const std::vector<T> a(static_cast<size_t>(w) * h, static_cast<T>((1 << bd) - 1)), b(a.size(), 0);
      if (want(a.data(), w, b.data(), w, w, h) != got(a.data(), w, b.data(), w, w, h))
        return m->set("bd ", bd, " full contrast ", w, "x", h);
    }
}

const int kDepth8[] = {8};
const int kDepths[] = {8, 10, 12};

void check_sse(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_sse<uint8_t>(slot_fn<sse_fn>(portable, slot), slot_fn<sse_fn>(form, slot), kDepth8, rng, m);
}

void check_sse16(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_sse<uint16_t>(slot_fn<sse16_fn>(portable, slot), slot_fn<sse16_fn>(form, slot), kDepths, rng, m);
}

// Inputs per pattern: random values of the depth's coefficient range, the
// largest coefficients with dequantized values of the other sign (the
// largest errors), extremes whose squares near 2^50 are summed over 1024,
// and blocks that differ in one place only.
void make_coefficients(test::rng& rng, int pattern, int bd, std::vector<int32_t>& c, std::vector<int32_t>& dq) {
  const int32_t big = (1 << (bd + 8)) - 1;  // the inverse's input bound of the depth
  const int n = static_cast<int>(c.size());
  for (int i = 0; i < n; ++i) {
    switch (pattern) {
      case 0:
        c[i] = rng.range(-big, big);
        dq[i] = c[i] + rng.range(-(1 << bd), 1 << bd);
        break;
      case 1:
        c[i] = rng.range(0, 1) ? big : -big;
        dq[i] = -c[i];
        break;
      case 2:
        c[i] = rng.range(0, 1) ? (1 << 25) - 1 : -(1 << 25);
        dq[i] = c[i] > 0 ? -(1 << 25) : (1 << 25) - 1;
        break;
      default:
        c[i] = dq[i] = rng.range(-big, big);
        break;
    }
  }
  if (pattern == 3) dq[rng.range(0, n - 1)] += 1;
}

void check_block_error(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                       mismatch* m) {
  const auto want_fn = slot_fn<block_error_fn>(portable, slot), got_fn = slot_fn<block_error_fn>(form, slot);
  for (int n : {16, 32, 64, 128, 256, 512, 1024})
    for (int bd : kDepths)
      for (int pattern = 0; pattern < 4; ++pattern)
        for (int round = 0; round < 4; ++round) {
          std::vector<int32_t> c(n), dq(n);
          make_coefficients(rng, pattern, bd, c, dq);
          const int shift = 2 * (bd - 8);
          int64_t want_ssz = -1, got_ssz = -2;
          const int64_t want = want_fn(c.data(), dq.data(), n, &want_ssz, shift);
          const int64_t got = got_fn(c.data(), dq.data(), n, &got_ssz, shift);
          if (want != got || want_ssz != got_ssz) return m->set("n ", n, " bd ", bd, " pattern ", pattern);
        }
}

template <class T, class F>
double bench_sse_of(const kernel_slot& slot, const void* table, int max) {
  constexpr int stride = 64;
  test::rng rng(4);
  std::vector<T> a(stride * 16), b(stride * 16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<T>(rng.range(0, max)), b[i] = static_cast<T>(rng.range(0, max));
  const F f = slot_fn<F>(table, slot);
  return ns_per_call([&] { f(a.data(), stride, b.data(), stride, 16, 16); });
}

double bench_sse(const kernel_slot& slot, const void* table) { return bench_sse_of<uint8_t, sse_fn>(slot, table, 255); }
double bench_sse16(const kernel_slot& slot, const void* table) {
  return bench_sse_of<uint16_t, sse16_fn>(slot, table, 1023);
}

double bench_block_error(const kernel_slot& slot, const void* table) {
  test::rng rng(5);
  std::vector<int32_t> c(256), dq(256);
  make_coefficients(rng, 0, 8, c, dq);
  const auto f = slot_fn<block_error_fn>(table, slot);
  int64_t ssz = 0;
  return ns_per_call([&] { f(c.data(), dq.data(), 256, &ssz, 0); });
}

const checker kCheckers[] = {
    {SEARCH_SLOT_SSE, check_sse, bench_sse, "16x16 8-bit"},
    {SEARCH_SLOT_SSE16, check_sse16, bench_sse16, "16x16 10-bit"},
    {SEARCH_SLOT_BLOCK_ERROR, check_block_error, bench_block_error, "256 coefficients"},
};

}  // namespace

const family_checks search_checks = {"search", kCheckers};

}  // namespace zeb::checkasm
