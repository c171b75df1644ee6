#include "platform/dispatch.h"

#include <atomic>
#include <thread>

#include "common/intra/intra_edge.h"
#include "common/intra/intra_pred.h"
#include "common/transform/txfm_dsp.h"
#include "encoder/quantize.h"
#include "encoder/search/search_kernels.h"
#include "platform/cpu.h"

namespace zeb {

namespace {

std::atomic<int> once_flags[3];  // 0 not done, 1 in progress, 2 done
std::atomic<int> setup_runs[3];
std::atomic<unsigned> flag_mask{~0u};

void run_once(dispatch_table t, void (*setup)()) {
  int expected = 0;
  if (once_flags[t].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    setup();
    once_flags[t].store(2, std::memory_order_release);
    return;
  }
  while (once_flags[t].load(std::memory_order_acquire) != 2) std::this_thread::yield();
}

}  // namespace

unsigned dispatch_cpu_flags() { return cpu_features() & flag_mask.load(std::memory_order_relaxed); }

// Families are listed here as they arrive; each init reads the flags itself.
void setup_dispatch_a() {
  const unsigned flags = dispatch_cpu_flags();
  init_intra_edge_kernels(flags);
  txfm_dsp_init(flags);
  quant_dsp_init(flags);
  search_dsp_init(flags);
  setup_runs[DISPATCH_A].fetch_add(1);
}

void setup_dispatch_b() {
  choose_intra_pred_kernels(dispatch_cpu_flags());
  setup_runs[DISPATCH_B].fetch_add(1);
}

// Filled from the predictor forms setup_dispatch_b chose, without a feature test.
void setup_intra_pred_tables() {
  fill_intra_pred_tables();
  setup_runs[DISPATCH_C].fetch_add(1);
}

void dispatch_init() {
  run_once(DISPATCH_A, setup_dispatch_a);
  run_once(DISPATCH_B, setup_dispatch_b);
  run_once(DISPATCH_C, setup_intra_pred_tables);
}

void set_dispatch_mask(unsigned mask) {
  flag_mask.store(mask);
  dispatch_init();  // any first fill completes before the refill
  setup_dispatch_a();
  setup_dispatch_b();
  setup_intra_pred_tables();
}

int dispatch_setup_runs(dispatch_table table) { return setup_runs[table].load(); }

}  // namespace zeb
