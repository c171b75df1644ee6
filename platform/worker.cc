#include "platform/worker.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/mem.h"

namespace zeb {

// One condition variable serves both directions (owner waiting for idle,
// thread waiting for work), so every state change notifies it.
struct worker_private {
  std::mutex lock;
  std::condition_variable cond;
  std::thread thread;
};

namespace {

void thread_loop(worker* w) {
  worker_private* p = w->private_part;
  std::unique_lock<std::mutex> lk(p->lock);
  for (;;) {
    p->cond.wait(lk, [w] { return w->state != WORKER_IDLE; });
    if (w->state != WORKER_BUSY) break;
    // The job runs unlocked: the owner does not touch job or arguments
    // while the worker is busy, and may sleep on the condition meanwhile.
    const worker_job job = w->job;
    void* const data1 = w->data1;
    void* const data2 = w->data2;
    lk.unlock();
    int ok = 1;
    if (job) {
      // A job that throws has failed; the thread itself never ends the
      // process.
      try {
        ok = job(data1, data2);
      } catch (...) {
        ok = 0;
      }
    }
    lk.lock();
    w->failed |= !ok;
    w->state = WORKER_IDLE;
    p->cond.notify_all();
  }
  p->cond.notify_all();
}

void free_private(worker* w) {
  w->private_part->~worker_private();
  block_free(w->private_part);
  w->private_part = nullptr;
}

void prepare(worker* w) { std::memset(static_cast<void*>(w), 0, sizeof *w); }

int wait(worker* w) {
  worker_private* p = w->private_part;
  if (!p) return !w->failed;
  std::unique_lock<std::mutex> lk(p->lock);
  p->cond.wait(lk, [w] { return w->state <= WORKER_IDLE; });
  return !w->failed;
}

int start(worker* w) {
  w->failed = 0;
  if (w->state == WORKER_NO_THREAD) {
    void* mem = block_alloc(sizeof(worker_private));
    if (!mem) return 0;
    w->private_part = new (mem) worker_private();
    bool ok = true;
    {
      std::lock_guard<std::mutex> lk(w->private_part->lock);
      try {
        w->private_part->thread = std::thread(thread_loop, w);
        w->state = WORKER_IDLE;
      } catch (const std::system_error&) {
        ok = false;
      }
    }
    if (!ok) {
      free_private(w);
      return 0;
    }
    return 1;
  }
  if (w->state == WORKER_IDLE) return 1;
  return wait(w);
}

void run_async(worker* w) {
  worker_private* p = w->private_part;
  if (!p) return;
  std::unique_lock<std::mutex> lk(p->lock);
  if (w->state > WORKER_NO_THREAD) {
    p->cond.wait(lk, [w] { return w->state == WORKER_IDLE; });
    w->state = WORKER_BUSY;
    p->cond.notify_all();
  }
}

void run_here(worker* w) {
  if (w->job) w->failed |= !w->job(w->data1, w->data2);
}

void stop(worker* w) {
  worker_private* p = w->private_part;
  if (!p) return;
  {
    std::unique_lock<std::mutex> lk(p->lock);
    if (w->state > WORKER_NO_THREAD) {
      p->cond.wait(lk, [w] { return w->state == WORKER_IDLE; });
      w->state = WORKER_NO_THREAD;
      p->cond.notify_all();
    }
  }
  if (p->thread.joinable()) p->thread.join();
  free_private(w);
}

const worker_ops ops = {prepare, start, wait, run_async, run_here, stop};

}  // namespace

const worker_ops& worker_ops_table() { return ops; }

}  // namespace zeb
