// One thread that sleeps until it is given a job (a function of two
// arguments), runs it, records failure and goes back to sleep.
#pragma once

namespace zeb {

using worker_job = int (*)(void* data1, void* data2);  // non-zero = success

enum worker_state { WORKER_NO_THREAD = 0, WORKER_IDLE = 1, WORKER_BUSY = 2 };

struct worker_private;

struct worker {
  worker_private* private_part;
  int state;
  worker_job job;
  void* data1;
  void* data2;
  int failed;
};

struct worker_ops {
  void (*prepare)(worker*);
  int (*start)(worker*);  // 1 ok, 0 failure
  int (*wait)(worker*);   // !failed
  void (*run_async)(worker*);
  void (*run_here)(worker*);
  void (*stop)(worker*);
};

const worker_ops& worker_ops_table();

// A worker prepared on construction whose thread, if it was started, is
// stopped and joined on destruction.
struct scoped_worker {
  worker w;
  scoped_worker() { worker_ops_table().prepare(&w); }
  ~scoped_worker() { worker_ops_table().stop(&w); }
  scoped_worker(const scoped_worker&) = delete;
  scoped_worker& operator=(const scoped_worker&) = delete;
};

}  // namespace zeb
