/*
 * Reads a POSIX clock as seconds in a double, the nanoseconds added as a fraction; callers
 * subtract two readings.
 */
#include "base/clock.hpp"

#include <time.h>

namespace relmat {

namespace {
double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double cpu_seconds() { return seconds(CLOCK_PROCESS_CPUTIME_ID); }
double wall_seconds() { return seconds(CLOCK_MONOTONIC); }

}  // namespace relmat
