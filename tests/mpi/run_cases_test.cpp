// relmat-mpi against relmat on the cases of run_cases.hpp, every case in this one mpirun with
// the process count it was started with: the same status, console and diagnostics, and result
// files of the same layout whose numbers agree within 1e-12 of the largest element. Every
// process runs the distributed driver in the case's directory, as relmat-mpi would there; relmat
// ran each case once before (mpi_run_refs).
#include "mpi/run_cases.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/threads.hpp"
#include "kernel/intproduct.hpp"
#include "mpi/mpi_support.hpp"
#include "run/cmdline.hpp"
#include "run/run_mpi.hpp"
#include "support/test_support.hpp"

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int n);

namespace relmat::test {
namespace {

namespace fs = std::filesystem;

// Lines of the same length and the same text outside the numbers; numbers within 1e-12 of the
// largest magnitude in the file (`whole`), or of their own magnitude (the console's results).
void expect_same_text(const std::string& name, const std::string& want, const std::string& got,
                      bool whole) {
  SCOPED_TRACE(name);
  ASSERT_EQ(want.size(), got.size());
  double largest = 0.0;
  std::istringstream scan(want);
  for (std::string tok; whole && scan >> tok;) {
    largest = std::max(largest, std::fabs(std::atof(tok.c_str())));
  }
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1; std::getline(a, la) && std::getline(b, lb); ++line) {
    if (la == lb) continue;
    ASSERT_EQ(la.size(), lb.size()) << "line " << line;
    std::istringstream ta(la), tb(lb);
    std::string x, y;
    while (ta >> x && tb >> y) {
      if (x == y) continue;
      const double u = std::atof(x.c_str()), v = std::atof(y.c_str());
      const double scale = whole ? largest : std::max(std::fabs(u), std::fabs(v));
      ASSERT_LE(std::fabs(u - v), 1e-12 * scale) << "line " << line << ": " << x << " vs " << y;
    }
  }
}

// Binary result files (little-endian values of `size` bytes): the same length, values within
// 1e-12 of the largest magnitude, or (single precision) neighbouring floats, since values that
// agree within 1e-12 may round to either side of a float.
void expect_same_binary(const std::string& name, const std::string& want, const std::string& got,
                        std::size_t size) {
  SCOPED_TRACE(name);
  ASSERT_EQ(want.size(), got.size());
  const std::size_t count = want.size() / size;
  auto value = [size](const std::string& s, std::size_t k) {
    if (size == 4) {
      float f;
      std::memcpy(&f, s.data() + 4 * k, 4);
      return static_cast<double>(f);
    }
    double d;
    std::memcpy(&d, s.data() + 8 * k, 8);
    return d;
  };
  double largest = 0.0;
  for (std::size_t k = 0; k < count; ++k) largest = std::max(largest, std::fabs(value(want, k)));
  for (std::size_t k = 0; k < count; ++k) {
    const double u = value(want, k), v = value(got, k);
    if (u == v) continue;
    const bool near = size == 4 && std::nextafter(static_cast<float>(u), static_cast<float>(v)) ==
                                       static_cast<float>(v);
    ASSERT_TRUE(near || std::fabs(u - v) <= 1e-12 * largest)
        << "value " << k << ": " << u << " vs " << v;
  }
}

// What a run may change in the process that relmat-mpi would leave behind at its exit: the
// working directory, the thread budget (--threads) and BLAS's thread count, the forced product
// path and the progress meter. Put back after each case, so that the next starts as a fresh
// process would.
class ProcessState {
 public:
  ProcessState()
      : cwd_(fs::current_path()),
        blas_threads_(openblas_get_num_threads()),
        path_(kernel::forced_product_path()) {}
  ~ProcessState() {
    progress::stop();
    kernel::force_product_path(path_);
    set_thread_budget(0);
    openblas_set_num_threads(blas_threads_);
    std::error_code ec;
    fs::current_path(cwd_, ec);
  }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

 private:
  fs::path cwd_;
  int blas_threads_;
  kernel::ProductPath path_;
};

// What the process writes to descriptor `fd` meanwhile, kept in a file: relmat-mpi's standard
// output and error carry it beside the run's own streams (a library's message printed directly).
class StrayOutput {
 public:
  explicit StrayOutput(int fd) : fd_(fd) {
    flush_all();
    saved_ = dup(fd_);
    const int file = open((dir_.path() / "bytes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (saved_ < 0 || file < 0 || dup2(file, fd_) < 0) throw std::runtime_error("no capture");
    close(file);
  }
  ~StrayOutput() { restore(); }
  StrayOutput(const StrayOutput&) = delete;
  StrayOutput& operator=(const StrayOutput&) = delete;
  // Puts the descriptor back and returns what was written to it.
  std::string text() {
    restore();
    return dir_.read("bytes");
  }

 private:
  static void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  void restore() {
    if (saved_ < 0) return;
    flush_all();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  TempDir dir_;
};

struct Ended {
  int status = -1;
  std::string out, err;
};

// relmat-mpi's main on this process, in `dir`: the command line, then the run with the console
// in a file and the diagnostics in a string, each followed by what else reached its descriptor.
Ended run_in(const std::string& dir, const std::vector<std::string>& args) {
  ProcessState keep;
  std::vector<const char*> argv = {"relmat-mpi"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  const CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
  Ended e;
  // The command line's answers end the program before any run: the subprocess tests hold them.
  if (cl.action != CommandLine::kRun) {
    ADD_FAILURE() << "not a run: " << cl.error;
    return e;
  }
  if (cl.threads > 0) set_thread_budget(cl.threads);
  CapturedConsole console;
  std::ostringstream err;
  fs::current_path(dir);
  StrayOutput stray_out(STDOUT_FILENO), stray_err(STDERR_FILENO);
  e.status = run_relmat_mpi(MPI_COMM_WORLD, console.file, err, cl.parfile);
  e.out = console.text() + stray_out.text();
  e.err = err.str() + stray_err.text();
  return e;
}

int world_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int world_size() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// Whether every process has `ok`: a process that cannot go on stops all, none waits.
bool all(bool ok) {
  int mine = ok, every = 0;
  MPI_Allreduce(&mine, &every, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return every != 0;
}

class MpiRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(MpiRun, MatchesTheSingleProcessRun) {
  const RunCase& c = GetParam();
  if (c.counts == Counts::kTwo && world_size() != 2) GTEST_SKIP() << "runs on 2 processes";
  const int rank = world_rank();
  const fs::path ref = reference_dir(c.name);
  TempDir mine;
  const std::string dir = shared_dir(mine);
  bool ready = true;
  std::optional<SealedFolder> sealed;
  if (rank == 0 && !c.sealed.empty()) {
    fs::create_directory(fs::path(dir) / c.sealed);
    sealed.emplace(fs::path(dir) / c.sealed);
    ready = sealed->ok();
    sealed.reset();
  }
  if (!all(ready)) GTEST_SKIP() << "cannot make a folder immutable here";
  if (rank == 0) {
    ready = fs::is_directory(ref / "inputs") && fs::exists(ref / "status");
    EXPECT_TRUE(ready) << "no run of relmat in " << ref << " (test mpi_run_refs)";
    if (ready) {
      fs::copy(ref / "inputs", dir,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    if (ready && !c.sealed.empty()) sealed.emplace(fs::path(dir) / c.sealed);
  }
  if (!all(ready)) return;
  const Ended got = run_in(dir, c.args);
  // The files of every process are closed before the first reads them.
  MPI_Barrier(MPI_COMM_WORLD);
  sealed.reset();
  if (rank == 0 && !c.sealed.empty()) {
    // Whatever the run ended with, the files there are as they were.
    for (const auto& e : fs::recursive_directory_iterator(ref / "inputs" / c.sealed)) {
      const fs::path f = fs::relative(e.path(), ref / "inputs");
      EXPECT_EQ(read_file(fs::path(dir) / f), read_file(e.path())) << f << " was changed";
    }
  }

  // mpirun's status is every process's, and its standard output and error hold every
  // process's: the others must agree and print nothing.
  const int size = world_size();
  std::vector<int> statuses(static_cast<std::size_t>(size));
  MPI_Gather(&got.status, 1, MPI_INT, statuses.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  const int printed = rank != 0 && !(got.out.empty() && got.err.empty());
  int others_printed = 0;
  MPI_Reduce(&printed, &others_printed, 1, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD);
  if (rank != 0) return;
  for (int p = 1; p < size; ++p) EXPECT_EQ(statuses[p], got.status) << "process " << p;
  EXPECT_EQ(others_printed, 0) << "a process other than the first printed";

  EXPECT_EQ(got.status, std::atoi(read_file(ref / "status").c_str()));
  expect_same_text("console", mask_console(read_file(ref / "stdout")), mask_console(got.out),
                   false);
  // The two runs ran in different folders, which a message about a relative name names.
  const auto in_folder = [](std::string t, const fs::path& folder) {
    const std::string f = fs::canonical(folder).string();
    for (std::size_t at = t.find(f); at != std::string::npos; at = t.find(f, at)) {
      t.replace(at, f.size(), "<run folder>");
    }
    return t;
  };
  EXPECT_EQ(in_folder(got.err, dir), in_folder(read_file(ref / "stderr"), ref / "run"));
  std::set<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(ref / "inputs")) inputs.insert(e.path().filename());
  const fs::path one = ref / "run", many = dir;
  for (const auto& e : fs::directory_iterator(one)) {
    const fs::path f = e.path().filename();
    if (inputs.count(f)) continue;
    ASSERT_TRUE(fs::exists(many / f)) << f;
    const std::string name = f.string();
    const bool bin = name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
    if (bin) {
      const bool single_precision = name.find(".grm.") != std::string::npos;
      expect_same_binary(name, read_file(one / f), read_file(many / f), single_precision ? 4 : 8);
    } else if (name.ends_with(".gz")) {
      // Compressed in other blocks by one process and by several: the same text inside.
      const std::string many_text = test::gunzip(many / f);
      EXPECT_FALSE(many_text.empty()) << name;
      expect_same_text(name, test::gunzip(one / f), many_text, true);
    } else {
      expect_same_text(name, read_file(one / f), read_file(many / f), true);
    }
    if (name == "diag.txt" || name == "diag.svg") {
      // No number that is not one, whatever G holds.
      std::string t = read_file(many / f);
      std::transform(t.begin(), t.end(), t.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      for (const char* bad : {"nan", "inf"}) {
        EXPECT_EQ(t.find(bad), std::string::npos) << name << " holds '" << bad << "'";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MpiRun, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace relmat::test
