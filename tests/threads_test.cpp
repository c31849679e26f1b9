// The thread budget: OPENBLAS_NUM_THREADS when it is a positive integer, else the CPUs of the
// affinity mask; an override from set_thread_budget wins over both. The worker pool: every part
// once, and a part's exception brought to the caller.
#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace relmat {
namespace {

// Restores OPENBLAS_NUM_THREADS and the affinity mask of the test process.
struct Budget : testing::Test {
  std::optional<std::string> saved_env;
  cpu_set_t saved_mask;

  void SetUp() override {
    if (const char* s = getenv("OPENBLAS_NUM_THREADS")) saved_env = s;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved_mask, &saved_mask), 0);
  }
  void TearDown() override {
    if (saved_env) {
      setenv("OPENBLAS_NUM_THREADS", saved_env->c_str(), 1);
    } else {
      unsetenv("OPENBLAS_NUM_THREADS");
    }
    sched_setaffinity(0, sizeof saved_mask, &saved_mask);
    set_thread_budget(0);
  }
  static void set_env(const char* v) {
    if (v) {
      setenv("OPENBLAS_NUM_THREADS", v, 1);
    } else {
      unsetenv("OPENBLAS_NUM_THREADS");
    }
  }
};

TEST_F(Budget, EnvironmentElseAffinityMask) {
  // One CPU in the mask, as a batch job given one core sees it.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved_mask)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const struct {
    const char* env;
    int budget;
  } cases[] = {
      {nullptr, 1}, {"", 1},   {"0", 1}, {"-2", 1}, {"x", 1},
      {"3x", 1},    {" 3", 1}, {"3", 3}, {"1", 1},  {"12", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? std::string("'") + c.env + "'" : std::string("unset"));
    set_env(c.env);
    EXPECT_EQ(thread_budget(), c.budget);
  }
}

TEST_F(Budget, OverrideWinsUntilDropped) {
  set_env("3");
  set_thread_budget(1);
  EXPECT_EQ(thread_budget(), 1);
  set_thread_budget(5);
  EXPECT_EQ(thread_budget(), 5);
  set_thread_budget(0);
  EXPECT_EQ(thread_budget(), 3);
}

TEST(WorkerPool, RunsEveryPartOnceAndPartZeroOnTheCaller) {
  for (const int threads : {1, 2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    ASSERT_GE(pool.size(), 1);
    ASSERT_LE(pool.size(), threads);
    // Loops after one another reuse the same threads, with fewer parts than threads too.
    for (const int parts : {threads, 1, threads + 2, 2}) {
      const int ran = std::min(parts, pool.size());
      std::vector<std::atomic<int>> calls(static_cast<std::size_t>(ran) + 2);
      std::thread::id part0;
      pool.run(parts, [&](int t) {
        calls[static_cast<std::size_t>(t)]++;
        if (t == 0) part0 = std::this_thread::get_id();
      });
      for (int t = 0; t < ran + 2; ++t) EXPECT_EQ(calls[t], t < ran ? 1 : 0) << "part " << t;
      EXPECT_EQ(part0, std::this_thread::get_id());
    }
  }
}

// A worker that throws used to end the process through std::terminate: it must reach the caller,
// after every other part has finished, and leave the pool usable.
TEST(WorkerPool, BringsAPartsExceptionToTheCaller) {
  const struct {
    const char* name;
    unsigned throwing;  // bit t: part t throws
    bool error;         // Error(kExitMemory), else std::bad_alloc
  } cases[] = {
      {"a worker runs out of memory", 0b0010, false},
      {"a worker throws an Error", 0b0100, true},
      {"the caller's part throws", 0b0001, true},
      {"every part throws", 0b1111, false},
  };
  WorkerPool pool(4);
  if (pool.size() < 4) GTEST_SKIP() << "only " << pool.size() << " threads started";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    bool caught = false;
    try {
      pool.run(4, [&](int t) {
        if (c.throwing >> t & 1) {
          if (c.error) throw Error(kExitMemory, "part " + std::to_string(t));
          throw std::bad_alloc();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished++;
      });
    } catch (const Error& e) {
      caught = c.error;
      EXPECT_EQ(e.status(), kExitMemory);
    } catch (const std::bad_alloc&) {
      caught = !c.error;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(finished, 4 - __builtin_popcount(c.throwing));  // none left running
    std::atomic<int> after{0};
    pool.run(4, [&](int) { after++; });
    EXPECT_EQ(after, 4);
  }
}

TEST(WorkerPool, InjectedWorkerFault) {
  WorkerPool pool(2);
  if (pool.size() < 2) GTEST_SKIP() << "no worker started";
  WorkerPool::fail_next_worker_for_tests();
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run(2, [&](int) { ran++; }), std::bad_alloc);
  EXPECT_EQ(ran, 1);  // the caller's part
  pool.run(2, [&](int) { ran++; });
  EXPECT_EQ(ran, 3);  // the fault is spent
}

}  // namespace
}  // namespace relmat
