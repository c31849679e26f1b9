// relmat's run of every case of run_cases.hpp, kept for the MPI test to compare against at each
// process count (a CTest fixture: one test per case, rewritten on every run of the suite, since
// relmat may have changed since the last).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mpi/run_cases.hpp"

namespace relmat::test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
  ASSERT_TRUE(f.good()) << p;
}

class MpiRunReference : public ::testing::TestWithParam<RunCase> {};

TEST_P(MpiRunReference, Written) {
  const RunCase& c = GetParam();
  const fs::path ref = reference_dir(c.name);
  fs::remove_all(ref);
  fs::create_directories(ref / "inputs");
  {
    TempDir made;
    write_inputs(c, made);
    for (const auto& e : fs::directory_iterator(made.path())) {
      fs::copy(e.path(), ref / "inputs" / e.path().filename(), fs::copy_options::recursive);
    }
  }
  fs::copy(ref / "inputs", ref / "run", fs::copy_options::recursive);
  std::optional<SealedFolder> sealed;
  if (!c.sealed.empty()) {
    sealed.emplace(ref / "run" / c.sealed);
    if (!sealed->ok()) GTEST_SKIP() << "cannot make a folder immutable here";
  }
  // relmat-mpi's processes keep to one BLAS thread each (the suite's setting); relmat too, as
  // the runs of both are compared.
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  RunOptions options;
  options.args = c.args;
  options.timeout_s = 60;
  const RunResult r = run_relmat_in(ref / "run", options);
  // A run that did not start or was killed is no reference (127: the exec failed).
  ASSERT_TRUE(r.status >= 0 && r.status < 127) << r.status << "\n" << r.err;
  write_text(ref / "status", std::to_string(r.status));
  write_text(ref / "stdout", r.out);
  write_text(ref / "stderr", r.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, MpiRunReference, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace relmat::test
