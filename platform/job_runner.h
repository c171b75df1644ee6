// Running a set of jobs on workers and on the calling thread as one fenced
// step: nothing returns, and nothing unwinds, before every job has ended,
// and a job's fault (or std::bad_alloc) never leaves its thread. Each job
// keeps what it raised in its own record; the caller decides what to do
// with it once all of them are done.
#pragma once

#include "platform/fault.h"
#include "platform/worker.h"

namespace zeb {

// One job of a fenced run and what came of it.
struct fenced_job {
  worker_job job = nullptr;
  void* data1 = nullptr;
  void* data2 = nullptr;
  // The worker whose thread runs the job; without one, or when the worker
  // has no thread, the job runs on the calling thread. The run installs
  // its own entry as the worker's job.
  worker* on = nullptr;

  // Outcome: whether the job returned success without a fault, and the
  // fault it left by (error_code 0 when none): a raised fault with its
  // detail, std::bad_alloc as STATUS_NO_MEMORY, anything else as
  // STATUS_ERROR.
  int ok = 0;
  fault_record fault{};
  int started = 0;  // handed to its worker's thread
};

// Hands every job with a running worker to that worker, then runs the
// others on the calling thread in order, then waits for all of them.
// Returns whether every job succeeded.
bool run_jobs(fenced_job* jobs, int count);

// run_jobs, then the first fault in job order (not in time) is raised on
// rec, so that the outcome does not depend on thread timing.
bool run_jobs_or_raise(fault_record* rec, fenced_job* jobs, int count);

}  // namespace zeb
