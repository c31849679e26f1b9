// The command line, the progress line on a terminal and the run summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/progress.hpp"
#include "base/threads.hpp"
#include "run/cmdline.hpp"
#include "run/driver.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

const fs::path kExamples = fs::path(RELMAT_SOURCE_DIR) / "examples";

struct ParseCase {
  std::vector<const char*> args;
  CommandLine::Action action;
  std::string parfile;
  int threads;
  bool quiet;
  std::string error;
};

TEST(CommandLine, ParsesOptionsAndRejectsBadOnes) {
  const ParseCase cases[] = {
      {{}, CommandLine::kRun, "par.dat", 0, false, ""},
      {{"run/p.dat"}, CommandLine::kRun, "run/p.dat", 0, false, ""},
      {{"--threads", "3", "--quiet", "x.dat"}, CommandLine::kRun, "x.dat", 3, true, ""},
      {{"--threads=2", "-q"}, CommandLine::kRun, "par.dat", 2, true, ""},
      {{"--", "-odd.dat"}, CommandLine::kRun, "-odd.dat", 0, false, ""},
      {{"-"}, CommandLine::kRun, "-", 0, false, ""},
      {{"--help"}, CommandLine::kHelp, "par.dat", 0, false, ""},
      {{"-h", "--version"}, CommandLine::kHelp, "par.dat", 0, false, ""},
      {{"--version", "p.dat"}, CommandLine::kVersion, "p.dat", 0, false, ""},
      {{"--bogus"}, CommandLine::kError, "", 0, false, "unknown option '--bogus'"},
      {{"-x"}, CommandLine::kError, "", 0, false, "unknown option '-x'"},
      {{"--threads"}, CommandLine::kError, "", 0, false, "option --threads needs a value"},
      {{"--threads", "0"},
       CommandLine::kError,
       "",
       0,
       false,
       "option --threads: '0' is not a number of threads (1 to 4096)"},
      {{"--threads", "2x"},
       CommandLine::kError,
       "",
       0,
       false,
       "option --threads: '2x' is not a number of threads (1 to 4096)"},
      {{"--threads=", "p.dat"},
       CommandLine::kError,
       "",
       0,
       false,
       "option --threads: '' is not a number of threads (1 to 4096)"},
      {{"--threads", "99999999999"},
       CommandLine::kError,
       "",
       0,
       false,
       "option --threads: '99999999999' is not a number of threads (1 to 4096)"},
      {{"a.dat", "b.dat"},
       CommandLine::kError,
       "",
       0,
       false,
       "more than one parameter file: 'a.dat' and 'b.dat'"},
      {{""}, CommandLine::kError, "", 0, false, "the parameter file name is empty"},
  };
  for (const ParseCase& c : cases) {
    std::vector<const char*> argv{"relmat"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    SCOPED_TRACE(shown);
    const CommandLine got = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.error, c.error);
    if (c.action == CommandLine::kError) continue;
    EXPECT_EQ(got.parfile, c.parfile);
    EXPECT_EQ(got.threads, c.threads);
    EXPECT_EQ(got.quiet, c.quiet);
  }
}

// The bundled example in a fresh directory, its parameter file also under sub/ naming the same
// files (relative to the working directory, not to sub/).
void copy_example(const TempDir& dir) {
  for (const char* f : {"map.dat", "marker.dat", "par.dat"}) {
    dir.write(f, test::read_file(kExamples / f));
  }
  dir.write("sub/p.dat", test::read_file(kExamples / "par.dat"));
}

struct RunCase {
  std::vector<std::string> args;
  int status;
  std::string out;  // "=": the console of the run without arguments
  std::string err;
};

TEST(CommandLine, RunsOfTheBinary) {
  TempDir dir;
  copy_example(dir);
  const RunResult plain = test::run_relmat_in(dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.err, "");
  const std::string plain_g = dir.read("G.txt");
  const std::string usage = usage_text();
  const RunCase cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, "relmat " RELMAT_VERSION "\n", ""},
      {{"--quiet"}, 0, "=", ""},
      {{"--threads", "1", "par.dat"}, 0, "=", ""},
      {{"sub/p.dat"}, 0, "=", ""},
      {{"--bogus"}, 2, "", "relmat: unknown option '--bogus'\n" + usage},
      {{"--threads"}, 2, "", "relmat: option --threads needs a value\n" + usage},
      {{"--threads", "-1"},
       2,
       "",
       "relmat: option --threads: '-1' is not a number of threads (1 to 4096)\n" + usage},
      {{"par.dat", "sub/p.dat"},
       2,
       "",
       "relmat: more than one parameter file: 'par.dat' and 'sub/p.dat'\n" + usage},
      {{"nothere.dat"},
       2,
       "",
       "relmat: nothere.dat: cannot open for reading: No such file or directory\n"},
  };
  for (const RunCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    fs::remove(dir.path() / "G.txt");
    RunOptions o;
    o.args = c.args;
    const RunResult r = test::run_relmat_in(dir.path(), o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(test::mask_console(r.out), test::mask_console(c.out == "=" ? plain.out : c.out));
    EXPECT_EQ(r.err, c.err);
    // Only a run writes results, and the same ones wherever its parameter file is.
    EXPECT_EQ(dir.read("G.txt"), c.out == "=" ? plain_g : "");
  }
}

TEST(CommandLine, ThreadsSetTheBudgetBeforeTheRun) {
  TempDir dir;
  OutFile out = OutFile::create((dir.path() / "out").string());
  std::ostringstream err;
  const std::string missing = (dir.path() / "none.dat").string();
  const char* argv[] = {"relmat", "--threads", "3", missing.c_str()};
  EXPECT_EQ(relmat_main(4, argv, out, err, -1), 2);  // the run stops at the missing file
  EXPECT_EQ(thread_budget(), 3);
  set_thread_budget(0);
}

TEST(CommandLine, HelpToAFullDiskIsAnOutputError) {
  TempDir dir;
  RunOptions o;
  o.args = {"--help"};
  o.stdout_to = test::Stdout::kDevFull;
  const RunResult r = test::run_relmat_in(dir.path(), o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "relmat: standard output: write failed: No space left on device\n");
}

TEST(Progress, LineFormats) {
  using progress::Unit;
  struct Case {
    const char* name;
    std::uint64_t done, total;
    Unit unit;
    double elapsed, estimate;
    const char* line;
  };
  const Case cases[] = {
      {"forming G", 2500, 10000, Unit::kLoci, 5.0, 0.0,
       "relmat: forming G  2500/10000 loci  25%  500 loci/s  0:15 left"},
      {"reading genotypes", 250000000, 1000000000, Unit::kBytes, 2.0, 0.0,
       "relmat: reading genotypes  250.0/1000.0 MB  25%  125.0 MB/s  0:06 left"},
      {"writing G", 7000, 7000, Unit::kRecords, 1.0, 0.0,
       "relmat: writing G  7000/7000 records  100%  7000 records/s"},
      {"counting", 0, 100, Unit::kRows, 1.0, 0.0, "relmat: counting  0/100 rows  0%"},
      {"rows", 12, 0, Unit::kRows, 4.0, 0.0, "relmat: rows  12 rows  3 rows/s"},
      {"forming G", 1, 100000, Unit::kLoci, 1.0, 0.0,
       "relmat: forming G  1/100000 loci  0%  1 loci/s  27:46:39 left"},
      {"inverting G", 0, 0, Unit::kRecords, 75.0, 3725.0,
       "relmat: inverting G  1:15 elapsed, about 1:02:05 expected"},
      {"building A", 0, 0, Unit::kRecords, 12.4, -1.0, "relmat: building A  0:12 elapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress::format_line(c.name, c.done, c.total, c.unit, c.elapsed, c.estimate),
              c.line);
  }
}

TEST(Progress, SummaryLine) {
  EXPECT_EQ(run_summary(12.345, 20.06, std::uint64_t{738} << 20),
            "relmat: wall 12.3 s, CPU 20.1 s, peak memory 738 MiB\n");
}

// A run long enough for the meter to draw: 2,000 animals x 2,000 loci, G inverted, nothing
// written. Returns the directory.
void write_long_run(const TempDir& dir) {
  // The inversion of 4,000 animals lasts several draws of the meter even on an idle machine.
  constexpr int kAnimals = 4000, kLoci = 1000;
  std::string map;
  for (int j = 0; j < kLoci; ++j)
    map += "1 snp" + std::to_string(j) + " 0 " + std::to_string(j) + "\n";
  dir.write("map.dat", map);
  std::mt19937 rng(7);
  std::string markers;
  markers.reserve(static_cast<std::size_t>(kAnimals) * (kLoci * 4 + 8));
  for (int k = 0; k < kAnimals; ++k) {
    markers += std::to_string(100000 + k);
    for (int j = 0; j < 2 * kLoci; ++j) {
      markers += ' ';
      markers += static_cast<char>('1' + (rng() & 1));
    }
    markers += '\n';
  }
  dir.write("marker.dat", markers);
  dir.write("par.dat", "%PARSTART\n$OUT_IGMATRIX\n2\n");
}

// Runs the binary with standard error on a pseudo-terminal, or on a pipe; returns what the
// terminal or the pipe received.
std::string run_with_stderr(bool terminal, const TempDir& dir, const std::vector<std::string>& args,
                            RunResult& r) {
  int reader_fd = -1, writer_fd = -1;
  if (terminal) {
    if (openpty(&reader_fd, &writer_fd, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return "";
    }
  } else {
    int p[2];
    if (pipe(p) != 0) {
      ADD_FAILURE() << "pipe failed";
      return "";
    }
    reader_fd = p[0], writer_fd = p[1];
  }
  std::string received;
  std::thread reader([&] {
    char b[4096];
    for (;;) {
      const ssize_t got = read(reader_fd, b, sizeof b);
      if (got <= 0) break;  // end of the pipe, or EIO once the terminal's last writer is gone
      received.append(b, static_cast<std::size_t>(got));
    }
  });
  RunOptions o;
  o.args = args;
  o.stderr_fd = writer_fd;
  r = test::run_relmat_in(dir.path(), o);
  close(writer_fd);
  reader.join();
  close(reader_fd);
  return received;
}

TEST(Progress, DrawnOnATerminalOnlyAndNeverOnStandardOutput) {
  TempDir dir;
  write_long_run(dir);
  RunResult piped;
  EXPECT_EQ(run_with_stderr(false, dir, {}, piped), "");  // a pipe: no progress, no summary
  ASSERT_EQ(piped.status, 0);

  RunResult r;
  const std::string screen = run_with_stderr(true, dir, {}, r);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(test::mask_console(r.out), test::mask_console(piped.out));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find("relmat: "), std::string::npos);
  // At least the product or the inversion lasts long enough to be drawn, each drawing rewrites
  // the line in place, and the line is cleared before the summary closes the run.
  EXPECT_NE(screen.find("\rrelmat: "), std::string::npos) << screen;
  EXPECT_TRUE(screen.find("forming G") != std::string::npos ||
              screen.find("inverting G") != std::string::npos)
      << screen;
  const std::size_t summary = screen.rfind("relmat: wall ");
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_NE(screen.find("peak memory", summary), std::string::npos);
  EXPECT_EQ(screen.rfind("\r\033[K", summary), summary - 4) << screen;
  EXPECT_EQ(screen.find('\n'), screen.size() - 1);  // one line: the summary

  const std::string quiet = run_with_stderr(true, dir, {"--quiet"}, r);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(test::mask_console(r.out), test::mask_console(piped.out));
}

}  // namespace
}  // namespace relmat
