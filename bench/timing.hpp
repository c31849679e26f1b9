// The clock and the median the benchmark programs time their rounds with.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace relmat::bench {

// Seconds on the steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The middle value (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace relmat::bench
