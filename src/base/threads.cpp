#include "base/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern "C" void openblas_set_num_threads(int n);
extern "C" int openblas_get_num_threads(void);

namespace relmat {

namespace {

std::atomic<int> g_budget{0};  // 0: not set, take it from the environment
std::atomic<bool> g_fail_next_worker{false};

// The CPUs this process may run on: a batch job's core allocation shows here, not in the count
// of CPUs the machine has.
int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

// The value of OPENBLAS_NUM_THREADS when it is a positive integer and nothing else, else 0.
int blas_env_threads() {
  const char* s = std::getenv("OPENBLAS_NUM_THREADS");
  if (!s) return 0;
  const char* end = s + std::strlen(s);
  int v = 0;
  const auto [p, ec] = std::from_chars(s, end, v);
  return ec == std::errc() && p == end && v > 0 ? v : 0;
}

}  // namespace

int thread_budget() {
  if (const int set = g_budget.load(); set > 0) return set;
  if (const int env = blas_env_threads(); env > 0) return env;
  return affinity_cpus();
}

namespace {
// OpenBLAS starts its threads when the library loads, before main: the count it starts with.
const int g_blas_at_load = std::max(openblas_get_num_threads(), 1);
std::atomic<int> g_blas_started{0};
}  // namespace

void set_thread_budget(int n) {
  g_budget.store(std::max(n, 0));
  if (n > 0) {
    // A higher count starts more threads at once; a lower one stops none.
    for (int seen = g_blas_started.load();
         n > seen && !g_blas_started.compare_exchange_weak(seen, n);) {
    }
    openblas_set_num_threads(n);
  }
}

int blas_threads_started() { return std::max(g_blas_at_load, g_blas_started.load()); }

struct WorkerPool::State {
  std::mutex m;
  std::condition_variable wake, done;
  const std::function<void(int)>* work = nullptr;
  int parts = 0;
  int pending = 0;               // worker parts of the current loop not yet finished
  std::uint64_t generation = 0;  // loops posted so far
  bool stop = false;
  std::exception_ptr first;  // the first exception caught in the current loop
  std::vector<std::thread> workers;

  void record(std::exception_ptr e) {
    if (e && !first) first = std::move(e);
  }

  // Worker `index` (1-based: part 0 is the caller's) takes its part of every loop posted.
  void serve(int index) {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      {
        std::unique_lock lock(m);
        wake.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
        if (index >= parts) continue;
        job = work;
      }
      std::exception_ptr caught;
      try {
        if (g_fail_next_worker.exchange(false)) throw std::bad_alloc();
        (*job)(index);
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard lock(m);
      record(std::move(caught));
      if (--pending == 0) done.notify_one();
    }
  }
};

WorkerPool::WorkerPool(int threads) : state_(std::make_unique<State>()) {
  const int want = std::max(threads, 1) - 1;
  state_->workers.reserve(static_cast<std::size_t>(want));
  try {
    for (int t = 1; t <= want; ++t)
      state_->workers.emplace_back([s = state_.get(), t] { s->serve(t); });
  } catch (const std::system_error&) {
    // Fewer workers: the loops are split among those that started.
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : state_->workers) t.join();
}

int WorkerPool::size() const { return static_cast<int>(state_->workers.size()) + 1; }

void WorkerPool::run(int parts, const std::function<void(int)>& work) {
  parts = std::min(parts, size());
  if (parts <= 0) return;
  if (parts == 1) {
    work(0);
    return;
  }
  State& s = *state_;
  {
    std::lock_guard lock(s.m);
    s.work = &work;
    s.parts = parts;
    s.pending = parts - 1;
    s.first = nullptr;
    ++s.generation;
  }
  s.wake.notify_all();
  try {
    work(0);
  } catch (...) {
    std::lock_guard lock(s.m);
    s.record(std::current_exception());
  }
  std::exception_ptr first;
  {
    // Every part must be finished before `work` (the caller's) goes out of scope.
    std::unique_lock lock(s.m);
    s.done.wait(lock, [&] { return s.pending == 0; });
    first = std::exchange(s.first, nullptr);
    s.work = nullptr;
  }
  if (first) std::rethrow_exception(first);
}

void WorkerPool::fail_next_worker_for_tests() { g_fail_next_worker = true; }

}  // namespace relmat
