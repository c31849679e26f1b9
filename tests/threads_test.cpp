// The thread budget: OPENBLAS_NUM_THREADS when it is a positive integer, else the CPUs of the
// affinity mask; an override from set_thread_budget wins over both.
#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace relmat
