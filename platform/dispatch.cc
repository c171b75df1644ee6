/*
 * Limits the detected processor flags by a process-wide mask, initially all ones, and provides a
 * once-guard built on an atomic int.
 */
#include "platform/dispatch.h"

#include <thread>

#include "platform/cpu.h"

namespace zeb {

namespace {
std::atomic<unsigned> flag_mask{~0u};
}  // namespace

unsigned dispatch_cpu_flags() { return cpu_features() & flag_mask.load(std::memory_order_relaxed); }

void limit_dispatch_flags(unsigned mask) { flag_mask.store(mask); }

void run_once(std::atomic<int>* flag, void (*fn)()) {
  int expected = 0;
  // Only one thread can move 0 to 1; the release store of 2 makes fn's writes visible to the
  // waiters.
  if (flag->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    fn();
    flag->store(2, std::memory_order_release);
    return;
  }
  while (flag->load(std::memory_order_acquire) != 2) std::this_thread::yield();
}

}  // namespace zeb
