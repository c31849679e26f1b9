// The run's clocks: the process's CPU time (the console's "Time used" lines) and wall time, and
// the log of the timed phases that the run summary reads. Neither prints nor throws (but for
// std::bad_alloc while logging).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relmat {

// Process CPU time, user plus system, of all threads, in seconds.
double cpu_seconds();
// Seconds on a monotonic clock.
double wall_seconds();

// A timed phase: its name as the console's record names it ("A-matrix", "calculate MxM'"), its
// wall time and the CPU time the record prints, in seconds.
struct PhaseTime {
  std::string name;
  double wall_seconds = 0.0, cpu_seconds = 0.0;
};
// The start of a phase on both clocks.
struct PhaseStart {
  double cpu = cpu_seconds(), wall = wall_seconds();
};
// While `log` is set (the run's, for its summary; nullptr: none) every end_phase is kept in it.
// One run at a time sets it, from the thread that runs the phases.
void set_phase_log(std::vector<PhaseTime>* log);
// The CPU seconds since `start`, which the console prints; keeps the phase in the log, if any.
double end_phase(std::string_view name, const PhaseStart& start);

}  // namespace relmat
