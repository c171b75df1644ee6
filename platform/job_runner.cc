/*
 * Runs a batch of jobs partly on worker threads and partly on the caller, and collects each
 * outcome in its own record. run_jobs launches the threaded jobs, runs the rest itself, and lets
 * the fence destructor wait before any result is read. fenced_entry turns exceptions into fault
 * records on the thread where they occur.
 */
#include "platform/job_runner.h"

#include <new>

namespace zeb {

namespace {

// Copies at most FAULT_DETAIL_BYTES - 1 characters and always terminates them, so a longer detail
// is cut short.
void keep_fault(fenced_job* j, int code, const char* detail) {
  fault_record& f = j->fault;
  f.error_code = code;
  f.has_detail = 0;
  f.detail[0] = '\0';
  if (detail) {
    int i = 0;
    for (; i < FAULT_DETAIL_BYTES - 1 && detail[i]; ++i) f.detail[i] = detail[i];
    f.detail[i] = '\0';
    f.has_detail = 1;
  }
  j->ok = 0;
}

// The entry every fenced job runs through, on whichever thread.
int fenced_entry(void* data1, void*) {
  fenced_job* j = static_cast<fenced_job*>(data1);
  j->fault = fault_record{};
  j->ok = 0;
  try {
    // A null job counts as success, and any nonzero result is stored as 1.
    j->ok = j->job ? j->job(j->data1, j->data2) != 0 : 1;
  } catch (const fault_exit& e) {
    keep_fault(j, e.code, e.has_detail ? e.detail : nullptr);
  } catch (const std::bad_alloc&) {
    keep_fault(j, STATUS_NO_MEMORY, nullptr);
  } catch (...) {
    keep_fault(j, STATUS_ERROR, nullptr);
  }
  return j->ok;
}

// Waits for every started job on the way out, however the run is left.
struct fence {
  fenced_job* jobs;
  int count;
  ~fence() {
    const worker_ops& ops = worker_ops_table();
    for (int i = 0; i < count; ++i)
      if (jobs[i].started) {
        ops.wait(jobs[i].on);
        jobs[i].started = 0;
      }
  }
};

}  // namespace

bool run_jobs(fenced_job* jobs, int count) {
  const worker_ops& ops = worker_ops_table();
  for (int i = 0; i < count; ++i) {
    // The fence and the second loop both read started, so every entry is reset before the first
    // launch.
    jobs[i].started = 0;
    jobs[i].ok = 0;
    jobs[i].fault = fault_record{};
  }
  {
    fence f{jobs, count};
    for (int i = 0; i < count; ++i) {
      worker* w = jobs[i].on;
      if (!w || !w->private_part) continue;
      w->job = fenced_entry;
      w->data1 = &jobs[i];
      w->data2 = nullptr;
      jobs[i].started = 1;
      ops.run_async(w);
    }
    for (int i = 0; i < count; ++i) {
      // Launching comes first so that the workers run alongside the caller's own jobs.
      if (jobs[i].started) continue;
      if (worker* w = jobs[i].on) {
        // A worker without a thread runs its job here.
        w->job = fenced_entry;
        w->data1 = &jobs[i];
        w->data2 = nullptr;
        ops.run_here(w);
      } else {
        fenced_entry(&jobs[i], nullptr);
      }
    }
  }
  // The fence has gone out of scope here, so no worker is still writing ok.
  bool all_ok = true;
  for (int i = 0; i < count; ++i) all_ok = all_ok && jobs[i].ok;
  return all_ok;
}

bool run_jobs_or_raise(fault_record* rec, fenced_job* jobs, int count) {
  const bool ok = run_jobs(jobs, count);
  for (int i = 0; i < count; ++i)
    if (jobs[i].fault.error_code != STATUS_OK) {
      raise_recorded(rec, jobs[i].fault);
      break;  // rec was not armed: it holds the first fault
    }
  return ok;
}

}  // namespace zeb
