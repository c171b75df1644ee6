// checkasm: every slot of every kernel family, each SIMD form the processor
// allows against the portable form, and with --bench the time per call of
// every form. Each family's file gives one checker per slot kind; a slot
// whose kind has no checker, or a table with a pointer no slot lists,
// fails the run.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <sstream>
#include <string>

#include "platform/dispatch.h"
#include "support/test_util.h"

namespace zeb::checkasm {

// The function pointer a slot holds in a table of its family.
template <class F>
F slot_fn(const void* table, const kernel_slot& s) {
  F f;
  std::memcpy(&f, static_cast<const char*>(table) + s.offset, sizeof f);
  return f;
}

// What a check reports on its first mismatch; empty while all agree.
struct mismatch {
  std::string where;
  bool found() const { return !where.empty(); }
  template <class... A>
  void set(const A&... parts) {
    std::ostringstream os;
    (os << ... << parts);
    where = os.str();
  }
};

struct checker {
  int kind;
  // Runs the slot of `form` and of `portable` on the same inputs and
  // compares every output, stopping at the first difference.
  void (*check)(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m);
  // Nanoseconds per call of the slot in `table` on one typical input,
  // which bench_input describes.
  double (*bench)(const kernel_slot& slot, const void* table);
  const char* bench_input;
};

struct family_checks {
  const char* family;  // as the codec's family list names it
  std::span<const checker> checkers;
};

extern const family_checks transform_checks;
extern const family_checks quantize_checks;
extern const family_checks intra_checks;
extern const family_checks search_checks;
extern const family_checks inter_checks;
extern const family_checks me_checks;
extern const family_checks restoration_checks;
extern const family_checks restoration_search_checks;
extern const family_checks deblock_checks;
extern const family_checks cdef_checks;

// Nanoseconds per call of `call`: the best of several timed batches, each
// long enough to dwarf the clock's resolution.
template <class F>
double ns_per_call(F&& call) {
  using clock = std::chrono::steady_clock;
  auto run = [&](long n) {
    const auto t0 = clock::now();
    for (long i = 0; i < n; ++i) call();
    return std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  };
  long n = 1;
  while (run(n) < 2e5 && n < (1L << 24)) n *= 2;
  double best = run(n);
  for (int rep = 0; rep < 6; ++rep) best = std::min(best, run(n));
  return best / n;
}

}  // namespace zeb::checkasm
