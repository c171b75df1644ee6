// Kernel dispatch. Each kernel family keeps a table of function pointers
// that its init function fills from the portable forms and then overlays
// with the best SIMD forms the flags allow. The families are grouped in
// three tables, each filled once (guarded by its own once-flag) at the
// first encoder or decoder creation; afterwards the slots are only read.
#pragma once

namespace zeb {

enum dispatch_table { DISPATCH_A = 0, DISPATCH_B = 1, DISPATCH_C = 2 };

// Fills the codec-specific kernels, the signal-processing kernels and the
// intra-prediction tables respectively. Prefer dispatch_init().
void setup_dispatch_a();
void setup_dispatch_b();
void setup_intra_pred_tables();

// Runs each set-up at most once, however many threads call it at a time.
void dispatch_init();

// Flags the set-ups fill the tables for: cpu_features() limited by the mask.
unsigned dispatch_cpu_flags();

// Limits the SIMD forms to the given CPU_* bits (0: portable forms only)
// and refills every table at once. For tests and start-up only: no codec
// may be running while the slots change.
void set_dispatch_mask(unsigned mask);

// How many times each set-up has run (lets tests see the once guarantee).
int dispatch_setup_runs(dispatch_table table);

}  // namespace zeb
