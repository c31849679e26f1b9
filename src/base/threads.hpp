// The thread budget of the run: how many threads may be busy at once, shared by BLAS and by the
// threads relmat starts itself (the result-file formatters, the kernels' worker pools).
//
// thread_budget() is the value given to set_thread_budget() when one was given; otherwise
// OPENBLAS_NUM_THREADS when it is set to a positive integer; otherwise the number of CPUs in the
// process's affinity mask; never less than 1. set_thread_budget(n) with n >= 1 overrides it for
// the rest of the process and applies it to OpenBLAS as well, so that BLAS and file writing keep
// to the same number; n <= 0 drops the override (OpenBLAS keeps what it was given). Neither
// prints nor throws. blas_threads_started() is how many threads OpenBLAS has started, the
// calling thread included: those it started as it loaded and those a higher budget added (a lower
// budget stops none).
//
// WorkerPool: threads kept for a kernel's parallel loops, so that a loop run many times starts
// no thread. run(parts, work) calls work(t) once for every t < parts, part 0 on the calling
// thread and the others on the workers, and returns when every part has returned. Whatever a
// part throws (std::bad_alloc included) is caught on its own thread; once all parts are done the
// first caught is rethrown to the caller, so a worker's failure is the caller's, never
// std::terminate, and the pool stays usable. Workers start in the constructor; one that cannot
// start leaves the pool smaller (size()) and its parts to the others. A pool runs one loop at a
// time: run() must not be called from two threads at once, nor from inside a part. The work
// should hold its scratch before run(): a part that allocates can fail after others have written.
#pragma once

#include <functional>
#include <memory>

namespace relmat {

int thread_budget();
void set_thread_budget(int n);
int blas_threads_started();

class WorkerPool {
 public:
  explicit WorkerPool(int threads);  // threads - 1 workers beside the caller
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that take part in a loop: the workers that started and the caller.
  int size() const;
  // work(t) for t < min(parts, size()); rethrows the first exception of any part.
  void run(int parts, const std::function<void(int)>& work);

  // Fault injection for tests: the next part that runs on a worker (not the caller) throws
  // std::bad_alloc in place of its work.
  static void fail_next_worker_for_tests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace relmat
