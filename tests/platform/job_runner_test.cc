// Fenced job runs: faults and allocation failures raised in jobs on worker
// threads or on the calling thread come back on the caller only after every
// job has ended, the first in job order, with the raising job's own detail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/job_runner.h"

namespace zeb {
namespace {

enum fault_kind { NONE, RAISE, BAD_ALLOC, OTHER, RETURN_FAILURE };

struct probe_job {
  fault_record* shared;  // the record every job raises on, like an instance's
  fault_kind kind = NONE;
  int index = 0;
  std::atomic<bool> finished{false};
  std::thread::id ran_on;
};

int probe_entry(void* d1, void*) {
  auto* p = static_cast<probe_job*>(d1);
  p->ran_on = std::this_thread::get_id();
  switch (p->kind) {
    case RAISE: raise_fault(p->shared, STATUS_FRAME_CORRUPT, "tile %d broke", p->index); break;
    case BAD_ALLOC: throw std::bad_alloc();
    case OTHER: throw std::runtime_error("not a fault");
    case RETURN_FAILURE: return 0;
    case NONE: break;
  }
  // The jobs that do not fail outlast the one that does.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  p->finished = true;
  return 1;
}

struct worker_set {
  static constexpr int N = 3;
  worker w[N];
  worker_set() {
    for (worker& x : w) {
      worker_ops_table().prepare(&x);
      EXPECT_EQ(worker_ops_table().start(&x), 1);
    }
  }
  ~worker_set() {
    for (worker& x : w) worker_ops_table().stop(&x);
  }
};

TEST(FencedJobs, FaultsComeBackAfterEveryJobHasEnded) {
  struct row {
    const char* what;
    int faulty;  // job index, -1 none; job 3 runs on the calling thread
    fault_kind kind;
    int want_status;
    const char* want_detail;  // null: no detail
    bool want_ok;
  } rows[] = {
      {"caller's own job raises while the workers run", 3, RAISE, STATUS_FRAME_CORRUPT, "tile 3 broke", false},
      {"a worker's job raises", 1, RAISE, STATUS_FRAME_CORRUPT, "tile 1 broke", false},
      {"bad_alloc on a worker", 0, BAD_ALLOC, STATUS_NO_MEMORY, nullptr, false},
      {"bad_alloc on the caller", 3, BAD_ALLOC, STATUS_NO_MEMORY, nullptr, false},
      {"another exception on a worker", 2, OTHER, STATUS_ERROR, nullptr, false},
      {"a job fails without a fault", 2, RETURN_FAILURE, STATUS_OK, nullptr, false},
      {"no failure", -1, NONE, STATUS_OK, nullptr, true},
  };
  worker_set ws;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fault_record rec{};
    probe_job probes[4];
    fenced_job jobs[4];
    for (int i = 0; i < 4; ++i) {
      probes[i].shared = &rec;
      probes[i].index = i;
      probes[i].kind = i == r.faulty ? r.kind : NONE;
      jobs[i].job = probe_entry;
      jobs[i].data1 = &probes[i];
      jobs[i].on = i < 3 ? &ws.w[i] : nullptr;
    }
    bool ok = false;
    const int status = run_armed(&rec, [&] {
      ok = run_jobs_or_raise(&rec, jobs, 4);
      return STATUS_OK;
    });
    EXPECT_EQ(status, r.want_status);
    EXPECT_EQ(ok, r.want_ok);
    if (r.want_status != STATUS_OK) {
      EXPECT_EQ(rec.has_detail, r.want_detail ? 1 : 0);
      EXPECT_STREQ(rec.detail, r.want_detail ? r.want_detail : "");
    }
    for (int i = 0; i < 4; ++i) {
      if (i != r.faulty) {
        EXPECT_TRUE(probes[i].finished) << "job " << i << " still running after the run returned";
      }
      EXPECT_EQ(probes[i].ran_on == std::this_thread::get_id(), i == 3) << "job " << i;
    }
  }
}

// Every job raises on the one shared record at the same moment: each keeps
// its own detail, and the caller sees job 0's whatever the timing.
TEST(FencedJobs, ConcurrentFaultsOnOneRecordStayApart) {
  worker_set ws;
  for (int round = 0; round < 20; ++round) {
    fault_record rec{};
    std::latch together(4);
    struct racer {
      fault_record* rec;
      std::latch* together;
      int index;
    } racers[4];
    fenced_job jobs[4];
    for (int i = 0; i < 4; ++i) {
      racers[i] = {&rec, &together, i};
      jobs[i].job = [](void* d1, void*) -> int {
        auto* r = static_cast<racer*>(d1);
        r->together->arrive_and_wait();
        raise_fault(r->rec, STATUS_NO_MEMORY, "Failed to allocate job %d", r->index);
        return 1;
      };
      jobs[i].data1 = &racers[i];
      jobs[i].on = i < 3 ? &ws.w[i] : nullptr;
    }
    const int status = run_armed(&rec, [&] {
      run_jobs_or_raise(&rec, jobs, 4);
      return STATUS_OK;
    });
    ASSERT_EQ(status, STATUS_NO_MEMORY);
    ASSERT_STREQ(rec.detail, "Failed to allocate job 0");
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(std::string(jobs[i].fault.detail), "Failed to allocate job " + std::to_string(i));
  }
}

// A worker whose thread was never started runs its job on the caller; an
// unarmed record takes the first fault and the call returns.
TEST(FencedJobs, ThreadlessWorkerRunsHereAndUnarmedRecordKeepsTheFirstFault) {
  worker idle;
  worker_ops_table().prepare(&idle);
  fault_record rec{};
  fault_record other{};
  probe_job p0, p1;
  p0.shared = p1.shared = &other;
  other.armed = 1;  // the jobs' record: armed, so raising leaves the job
  p0.kind = RAISE;
  p1.kind = RAISE;
  p1.index = 1;
  fenced_job jobs[2];
  jobs[0].job = jobs[1].job = probe_entry;
  jobs[0].data1 = &p0;
  jobs[1].data1 = &p1;
  jobs[0].on = &idle;
  EXPECT_FALSE(run_jobs_or_raise(&rec, jobs, 2));
  EXPECT_EQ(p0.ran_on, std::this_thread::get_id());
  EXPECT_EQ(rec.error_code, STATUS_FRAME_CORRUPT);
  EXPECT_STREQ(rec.detail, "tile 0 broke");
  EXPECT_EQ(other.error_code, 0) << "a raise inside a job must not write the shared record";
  EXPECT_EQ(idle.private_part, nullptr);
}

}  // namespace
}  // namespace zeb
