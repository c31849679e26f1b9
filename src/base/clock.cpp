/*
 * Reads POSIX clocks as seconds and times phases by subtracting a PhaseStart's readings.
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

namespace {
// Borrowed, not owned: the vector must stay alive until null or another pointer replaces it.
std::vector<PhaseTime>* g_log = nullptr;
}  // namespace

void set_phase_log(std::vector<PhaseTime>* log) { g_log = log; }

double end_phase(std::string_view name, const PhaseStart& start) {
  // Read before logging, so the push's own cost stays out of the result.
  const double cpu = cpu_seconds() - start.cpu;
  if (g_log) g_log->push_back({std::string(name), wall_seconds() - start.wall, cpu});
  return cpu;
}

}  // namespace relmat
