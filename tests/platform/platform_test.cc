/*
 * Exercises CPU feature flags, one-time set-up and worker threads. The worker tests go through the
 * operations table: prepare, start, set job and data1, run_async, then wait before any result is
 * read, and stop at the end. A job_state carries what count_job did back to the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/dispatch.h"
#include "platform/worker.h"

namespace zeb {
namespace {

TEST(CpuFeatures, FlagsFromCpuidAnswers) {
  // CPUID leaf 1 reports MMX, SSE and SSE2 in EDX and SSE3, SSSE3 and SSE4.1 in ECX, which
  // together make 0x3F. AVX adds 0x40 only if OSXSAVE is set and the last field has bits 1 and 2
  // (value 6), meaning the OS saves XMM and YMM state. AVX2 adds 0x80 and also needs leaf 7.
  const uint32_t sse_all_edx = (1u << 23) | (1u << 25) | (1u << 26);
  const uint32_t sse_all_ecx = 1u | (1u << 9) | (1u << 19);
  const uint32_t osxsave_avx = (1u << 27) | (1u << 28);
  struct row {
    const char* what;
    cpuid_answers in;
    unsigned want;
  } rows[] = {
      {"max leaf 0 gets nothing", {0, ~0u, ~0u, ~0u, ~0ull}, 0},
      {"sse family", {1, sse_all_ecx, sse_all_edx, 0, 0}, 0x3F},
      {"avx with OS ymm support", {7, sse_all_ecx | osxsave_avx, sse_all_edx, 1u << 5, 6}, 0xFF},
      {"avx2 bit but max leaf 6", {6, sse_all_ecx | osxsave_avx, sse_all_edx, 1u << 5, 6}, 0x7F},
      {"avx without OS ymm state", {7, sse_all_ecx | osxsave_avx, sse_all_edx, 1u << 5, 2}, 0x3F},
      {"avx without osxsave", {7, sse_all_ecx | (1u << 28), sse_all_edx, 1u << 5, 6}, 0x3F},
      {"ssse3 only", {1, 1u << 9, 0, 0, 0}, CPU_SSSE3},
  };
  for (const row& r : rows) EXPECT_EQ(cpu_flags_from(r.in), r.want) << r.what;
#if defined(__x86_64__)
  EXPECT_TRUE(cpu_features() & CPU_SSE2);  // every x86-64 processor has it
#endif
}

std::atomic<int> once_runs{0};
std::atomic<bool> once_done{false};
// Sleeps before it sets once_done, so a caller let through too soon still finds it false.
void slow_setup() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  once_runs.fetch_add(1);
  once_done = true;
}

TEST(Dispatch, RunOnceRunsOnceAndHoldsBackTheOthersUntilItEnds) {
  std::atomic<int> flag{0};
  std::atomic<bool> go{false};
  std::atomic<int> early{0};  // callers that returned before the set-up ended
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      run_once(&flag, slow_setup);
      if (!once_done.load()) early.fetch_add(1);
    });
  go = true;
  for (auto& t : threads) t.join();
  run_once(&flag, slow_setup);
  EXPECT_EQ(once_runs.load(), 1);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(flag.load(), 2);
}

// Each limit replaces the one before, so flags masked off by 0 come back. The last call lifts the
// limit again for code that runs later in the process.
TEST(Dispatch, MaskLimitsTheFlags) {
  limit_dispatch_flags(0);
  EXPECT_EQ(dispatch_cpu_flags(), 0u);
  limit_dispatch_flags(CPU_SSE2 | CPU_AVX2);
  EXPECT_EQ(dispatch_cpu_flags(), cpu_features() & (CPU_SSE2 | CPU_AVX2));
  limit_dispatch_flags(~0u);
  EXPECT_EQ(dispatch_cpu_flags(), cpu_features());
}

struct job_state {
  std::atomic<int> runs{0};
  int result = 1;
  // Not atomic, so a test may read it only after wait, or on the thread that ran the job.
  std::thread::id ran_on;
};

int count_job(void* d1, void*) {
  auto* s = static_cast<job_state*>(d1);
  s->ran_on = std::this_thread::get_id();
  ++s->runs;
  return s->result;
}

TEST(Worker, StopWithoutStartDoesNothing) {
  const worker_ops& ops = worker_ops_table();
  worker w;
  ops.prepare(&w);
  ops.stop(&w);
  EXPECT_EQ(w.state, WORKER_NO_THREAD);
  EXPECT_EQ(w.private_part, nullptr);
  EXPECT_EQ(ops.wait(&w), 1);
}

TEST(Worker, FailedJobReportedUntilNextStart) {
  const worker_ops& ops = worker_ops_table();
  worker w;
  ops.prepare(&w);
  ASSERT_EQ(ops.start(&w), 1);
  EXPECT_EQ(w.state, WORKER_IDLE);
  job_state s;
  s.result = 0;
  w.job = count_job;
  w.data1 = &s;
  ops.run_async(&w);
  EXPECT_EQ(ops.wait(&w), 0);
  EXPECT_EQ(ops.wait(&w), 0);
  EXPECT_NE(s.ran_on, std::this_thread::get_id());
  EXPECT_EQ(ops.start(&w), 1);  // clears failed
  EXPECT_EQ(ops.wait(&w), 1);
  s.result = 1;
  // There is no wait between these calls, so each run_async must hold until the previous job has
  // ended, or runs would be lost. The earlier run makes it 1 + 100 = 101.
  for (int i = 0; i < 100; ++i) ops.run_async(&w);
  EXPECT_EQ(ops.wait(&w), 1);
  EXPECT_EQ(s.runs.load(), 101);
  ops.stop(&w);
  EXPECT_EQ(w.state, WORKER_NO_THREAD);
  EXPECT_EQ(w.private_part, nullptr);
}

// A job that throws on a worker thread counts as failed; the thread lives on.
TEST(Worker, ThrowingJobFailsWithoutEndingTheProcess) {
  const worker_ops& ops = worker_ops_table();
  worker w;
  ops.prepare(&w);
  ASSERT_EQ(ops.start(&w), 1);
  // An int is no std::exception, so a handler for that type alone would miss it, and an exception
  // that leaves a thread's function ends the process.
  w.job = [](void*, void*) -> int { throw 42; };
  ops.run_async(&w);
  EXPECT_EQ(ops.wait(&w), 0);
  job_state s;
  w.job = count_job;
  w.data1 = &s;
  EXPECT_EQ(ops.start(&w), 1);
  ops.run_async(&w);
  EXPECT_EQ(ops.wait(&w), 1);
  EXPECT_EQ(s.runs.load(), 1);
  ops.stop(&w);
}

TEST(Worker, RunHereUsesCallingThreadWithoutThread) {
  const worker_ops& ops = worker_ops_table();
  worker w;
  ops.prepare(&w);
  job_state s;
  w.job = count_job;
  w.data1 = &s;
  ops.run_async(&w);  // never started: nothing happens
  EXPECT_EQ(s.runs.load(), 0);
  ops.run_here(&w);
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(s.ran_on, std::this_thread::get_id());
  EXPECT_EQ(w.private_part, nullptr);
  s.result = 0;
  // run_here records the result in the worker, so wait reports the failure although no thread
  // exists.
  ops.run_here(&w);
  EXPECT_EQ(ops.wait(&w), 0);
}

TEST(Worker, ManyWorkersSplitWorkLikeTileThreads) {
  const worker_ops& ops = worker_ops_table();
  constexpr int n = 4;
  worker ws[n];
  job_state states[n];
  for (int i = 0; i < n; ++i) {
    ops.prepare(&ws[i]);
    // The last worker gets no thread: its job runs on the caller through run_here, and wait and
    // stop must still work on it.
    if (i < n - 1) {
      ASSERT_EQ(ops.start(&ws[i]), 1);
    }
    ws[i].job = count_job;
    ws[i].data1 = &states[i];
  }
  for (int frame = 0; frame < 20; ++frame) {
    ops.run_here(&ws[n - 1]);
    for (int i = 0; i < n - 1; ++i) ops.run_async(&ws[i]);
    for (int i = 0; i < n; ++i) EXPECT_EQ(ops.wait(&ws[i]), 1);
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(states[i].runs.load(), 20);
    ops.stop(&ws[i]);
  }
  EXPECT_EQ(states[n - 1].ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace zeb
