#include "base/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

extern "C" void openblas_set_num_threads(int n);

namespace relmat {

namespace {

std::atomic<int> g_budget{0};  // 0: not set, take it from the environment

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

void set_thread_budget(int n) {
  g_budget.store(std::max(n, 0));
  if (n > 0) openblas_set_num_threads(n);
}

}  // namespace relmat
