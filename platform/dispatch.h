// The ground floor of kernel dispatch: the processor flags that the kernel
// tables are filled for (limited by a mask, so that tests can force the
// portable forms), the once-guard of the set-up, and the record that lists
// the slots of a table. Each kernel family keeps its table and init
// function beside its kernels; the codec interface fills them all
// (codec_api/kernel_tables.h).
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace zeb {

// cpu_features() limited by the mask.
unsigned dispatch_cpu_flags();

// Limits the flags to the given CPU_* bits (0: portable forms only). The
// tables are not refilled here: see set_dispatch_mask.
void limit_dispatch_flags(unsigned mask);

// Runs fn once per flag (0 not done, 1 in progress, 2 done): the first
// caller runs it, every other caller yields until it has finished.
void run_once(std::atomic<int>* flag, void (*fn)());

// One slot of a kernel table, so that a tool can reach every slot without
// knowing the table's layout: the pointer sits `offset` bytes into the
// table, and `kind` (numbered by the family) names the slot's signature and
// contract; `arg` holds what a call needs besides the pointer, such as a
// transform size.
struct kernel_slot {
  std::string name;
  int kind;
  int arg[2];
  size_t offset;
};

}  // namespace zeb
