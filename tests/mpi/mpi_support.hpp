// Helpers for tests run by mpirun, defined beside their GoogleTest main.
#pragma once

#include <string>

#include "support/test_support.hpp"

namespace relmat::test {

// A directory made by process 0 (`mine` on that process) and known to all.
std::string shared_dir(const TempDir& mine);

}  // namespace relmat::test
