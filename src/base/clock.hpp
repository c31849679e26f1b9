// The run's clocks: the process's CPU time (the console's "Time used" lines) and wall time.
// Neither prints nor throws.
#pragma once

namespace relmat {

// Process CPU time, user plus system, of all threads, in seconds.
double cpu_seconds();
// Seconds on a monotonic clock.
double wall_seconds();

}  // namespace relmat
