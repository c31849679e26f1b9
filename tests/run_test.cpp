// End-to-end runs of the built binary in temporary directories: whole console reports, result
// files and exit statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using test::mask_console;
using test::read_file;
using test::RunResult;
using test::TempDir;

const fs::path kRuns = fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs";

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

// The same layout character for character, and numbers equal up to `tol` relative: a BLAS
// library sums in its own order, which moves the last digits of G and of what is derived from
// it. A field is a maximal run of non-blank characters.
void expect_same_layout(const std::string& got, const std::string& want, const std::string& name,
                        double tol) {
  SCOPED_TRACE(name);
  const auto g = lines_of(got), w = lines_of(want);
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    ASSERT_EQ(g[i].size(), w[i].size()) << g[i] << "\n" << w[i];
    std::istringstream gs(g[i]), ws(w[i]);
    std::string a, b;
    while (ws >> b) {
      ASSERT_TRUE(gs >> a);
      if (a == b) continue;
      const double x = std::stod(a), y = std::stod(b);
      EXPECT_LE(std::fabs(x - y), tol * std::max(std::fabs(x), std::fabs(y)) + 1e-300)
          << a << " vs " << b;
    }
  }
}

class ReferenceRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceRun, MatchesExpectedConsoleFilesAndStatus) {
  const fs::path src = kRuns / GetParam();
  TempDir dir;
  for (const auto& e : fs::directory_iterator(src)) {
    if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
  }
  const RunResult r = test::run_relmat_in(dir.path());
  const fs::path exp = src / "expected";
  EXPECT_EQ(std::to_string(r.status), lines_of(read_file(exp / "status")).at(0));
  expect_same_layout(mask_console(r.out), mask_console(read_file(exp / "stdout")), "stdout", 1e-13);
  EXPECT_EQ(r.err, read_file(exp / "stderr"));
  std::vector<std::string> produced;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    if (!fs::exists(src / n)) produced.push_back(n);
  }
  std::vector<std::string> expected;
  if (fs::exists(exp / "files")) {
    for (const auto& e : fs::directory_iterator(exp / "files")) {
      expected.push_back(e.path().filename().string());
      expect_same_layout(dir.read(e.path().filename().string()), read_file(e.path()),
                         e.path().filename().string(), 1e-9);
    }
  }
  std::sort(produced.begin(), produced.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(produced, expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReferenceRun,
                         ::testing::Values("par_only_parstart", "ped_agscale1_all_outputs",
                                           "inverse_stop16_not_positive_definite"));

TEST(Run, MissingParameterFile) {
  TempDir dir;
  const RunResult r = test::run_relmat_in(dir.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "relmat: par.dat: cannot open for reading: No such file or directory\n");
}

TEST(Run, CrLfInputsGiveTheSameRun) {
  const fs::path src = kRuns / "ped_agscale1_all_outputs";
  TempDir lf, crlf;
  for (const auto& e : fs::directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string text = read_file(e.path());
    std::string converted;
    for (char c : text) {
      if (c == '\n' && (converted.empty() || converted.back() != '\r')) converted += '\r';
      converted += c;
    }
    lf.write(e.path().filename().string(), text);
    crlf.write(e.path().filename().string(), converted);
  }
  const RunResult a = test::run_relmat_in(lf.path()), b = test::run_relmat_in(crlf.path());
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(mask_console(a.out), mask_console(b.out));
  for (const char* f : {"G.txt", "iG.txt", "A.txt"}) EXPECT_EQ(lf.read(f), crlf.read(f)) << f;
}

}  // namespace
}  // namespace relmat
