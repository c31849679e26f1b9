// The runs relmat-mpi is compared on against relmat: the reference runs, variants of them through
// par.dat, bad input, and a generated herd large enough for several blocks per process.
//
// relmat runs each case once (mpi_run_refs, a CTest fixture) into RELMAT_MPI_REFS/<name>:
// inputs/ holds the case's input files, run/ the same files with relmat's results, and status,
// stdout and stderr what relmat ended with. The MPI test copies inputs/ and compares its run
// with that at each process count.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace relmat::test {

// The process counts a case runs at. A failure every process meets alike in the same input
// (bad or missing input, a result that is an input) runs at two processes: the agreement on the
// error and its single report show there, and further counts add nothing.
enum class Counts { kEvery, kTwo };

struct RunCase {
  const char* name;
  Counts counts;
  const char* source;  // a directory under tests/data/runs, or "" for the generated herd
  std::vector<std::pair<std::string, std::string>> keys;  // par.dat settings
  std::function<void(const TempDir&)> edit;               // more changes to the inputs
  std::vector<std::string> args = {};                     // command-line arguments of both
  // A folder of the inputs that takes no new file while the runs go (see SealedFolder).
  std::string sealed = "";
};

// Makes a folder immutable while it lives: no file can be added to it, even by root, while the
// files in it stay writable. ok() is false where that cannot be done (no CAP_LINUX_IMMUTABLE, a
// filesystem without the flag): the case is then skipped.
class SealedFolder {
 public:
  explicit SealedFolder(std::filesystem::path folder);
  ~SealedFolder();
  SealedFolder(const SealedFolder&) = delete;
  SealedFolder& operator=(const SealedFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};

std::vector<RunCase> run_cases();
// The case's name in test listings.
void PrintTo(const RunCase& c, std::ostream* os);

// Writes the inputs of `c` into the empty directory `dir`.
void write_inputs(const RunCase& c, const TempDir& dir);

// Where relmat's run of the case `name` is kept.
std::filesystem::path reference_dir(const std::string& name);

}  // namespace relmat::test
