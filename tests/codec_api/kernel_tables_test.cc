// The codec-level kernel set-up: filled once however many codecs open at a
// time, and refilled for a mask so that tests can force the portable forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "platform/cpu.h"

namespace zeb {
namespace {

// Whether every live table holds what its init function gives for `flags`.
bool live_tables_are(unsigned flags) {
  for (const kernel_family& f : kernel_families()) {
    std::vector<unsigned char> want(f.table_size);
    f.init(flags, want.data());
    if (std::memcmp(want.data(), f.live, f.table_size) != 0) return false;
  }
  return true;
}

// Each test runs in a process of its own, so this one sees the first fill.
TEST(KernelTables, ConcurrentInitFillsEveryTableOnce) {
  ASSERT_EQ(kernel_table_fills(), 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      kernel_tables_init();
    });
  go = true;
  for (auto& t : threads) t.join();
  kernel_tables_init();
  EXPECT_EQ(kernel_table_fills(), 1);
  EXPECT_TRUE(live_tables_are(cpu_features()));
}

TEST(KernelTables, MaskRefillsEveryFamily) {
  set_dispatch_mask(0);
  EXPECT_TRUE(live_tables_are(0));
  if (cpu_features() & (CPU_SSSE3 | CPU_SSE4_1 | CPU_AVX2)) {
    EXPECT_FALSE(live_tables_are(cpu_features()));
  }
  set_dispatch_mask(~0u);
  EXPECT_TRUE(live_tables_are(cpu_features()));
  EXPECT_EQ(kernel_table_fills(), 3);  // the first fill and one per mask
}

}  // namespace
}  // namespace zeb
