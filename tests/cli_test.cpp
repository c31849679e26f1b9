// The command line, the progress line on a terminal and the run summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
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
  std::string summary = "";  // --summary's file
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
      {{"--summary", "s.json", "p.dat"}, CommandLine::kRun, "p.dat", 0, false, "", "s.json"},
      {{"--summary=out/s.json"}, CommandLine::kRun, "par.dat", 0, false, "", "out/s.json"},
      {{"--summary"}, CommandLine::kError, "", 0, false, "option --summary needs a file name"},
      {{"--summary="},
       CommandLine::kError,
       "",
       0,
       false,
       "option --summary: the file name is empty"},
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
    EXPECT_EQ(got.summary, c.summary);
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
       "relmat: nothere.dat: cannot open for reading: No such file or directory{cwd}\n"},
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
    EXPECT_EQ(r.err, test::with_working_directory(c.err, dir.path()));
    // Only a run writes results, and the same ones wherever its parameter file is.
    EXPECT_EQ(dir.read("G.txt"), c.out == "=" ? plain_g : "");
  }
}

// The parameter file is read once, so a pipe (the shell's <(...)) or a FIFO will do: the console
// and the results are those of the same file on disk.
TEST(CommandLine, AParameterFileFromAPipeOrAFifoReadsAsAFile) {
  TempDir dir;
  copy_example(dir);
  const std::string par = dir.read("par.dat");
  const RunResult plain = test::run_relmat_in(dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string g = dir.read("G.txt"), ig = dir.read("iG.txt");
  // A writer whose reader went away must not stop the test.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  const auto expect_same_run = [&](const std::string& parfile, const char* what) {
    SCOPED_TRACE(what);
    fs::remove(dir.path() / "G.txt");
    fs::remove(dir.path() / "iG.txt");
    RunOptions o;
    o.args = {parfile};
    o.timeout_s = 30;
    const RunResult r = test::run_relmat_in(dir.path(), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::mask_console(r.out), test::mask_console(plain.out));
    EXPECT_EQ(dir.read("G.txt"), g);
    EXPECT_EQ(dir.read("iG.txt"), ig);
  };
  {
    // As <(...) gives it: /dev/fd/N of a pipe the run inherits, its writer already done.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], par.data(), par.size()), static_cast<ssize_t>(par.size()));
    close(fds[1]);
    expect_same_run("/dev/fd/" + std::to_string(fds[0]), "a pipe");
    close(fds[0]);
  }
  {
    // A FIFO whose writer comes once the run has opened it.
    const fs::path fifo = dir.path() / "fifo.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::thread writer([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int fd = -1;
      while (fd < 0 && std::chrono::steady_clock::now() < give_up) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader yet
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fd < 0) return;
      fcntl(fd, F_SETFL, 0);
      [[maybe_unused]] const ssize_t w = write(fd, par.data(), par.size());
      close(fd);
    });
    expect_same_run("fifo.dat", "a FIFO");
    writer.join();
  }
  sigaction(SIGPIPE, &saved, nullptr);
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

// Standard error of an in-process run: a pseudo-terminal or a pipe, whose other end a thread
// reads into `received` as the run writes.
class Stderr {
 public:
  explicit Stderr(bool terminal) {
    int p[2] = {-1, -1};
    const bool opened =
        terminal ? openpty(&p[0], &p[1], nullptr, nullptr, nullptr) == 0 : pipe(p) == 0;
    if (!opened) {
      ADD_FAILURE() << (terminal ? "openpty" : "pipe") << " failed";
      return;
    }
    reader_fd_ = p[0];
    writer_fd_ = p[1];
    reader_ = std::thread([this] {
      char b[4096];
      for (;;) {
        const ssize_t got = read(reader_fd_, b, sizeof b);
        if (got <= 0) break;  // end of the pipe, or EIO once the terminal's last writer is gone
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(b, static_cast<std::size_t>(got));
      }
    });
  }
  ~Stderr() { close_all(); }
  Stderr(const Stderr&) = delete;
  Stderr& operator=(const Stderr&) = delete;

  int fd() const { return writer_fd_; }
  std::ostream& stream() { return stream_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Waits, for 30 s at most, until what arrived holds `text` after `after` (npos: not found).
  std::size_t wait_for(const std::string& text, std::size_t after = 0) {
    for (int i = 0; i < 6000; ++i) {
      const std::size_t at = received().find(text, after);
      if (at != std::string::npos) return at;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string::npos;
  }
  // Ends the run's side and returns all that arrived.
  std::string close_all() {
    stream_.flush();
    if (writer_fd_ >= 0) close(writer_fd_);
    writer_fd_ = -1;
    if (reader_.joinable()) reader_.join();
    if (reader_fd_ >= 0) close(reader_fd_);
    reader_fd_ = -1;
    return received();
  }

 private:
  // Writes straight to the descriptor, as std::cerr does to the real standard error.
  class FdBuf : public std::streambuf {
   public:
    explicit FdBuf(const int& fd) : fd_(fd) {}

   protected:
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      const char ch = static_cast<char>(c);
      return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      std::streamsize done = 0;
      while (done < n) {
        const ssize_t w = write(fd_, p + done, static_cast<std::size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
      return done;
    }

   private:
    const int& fd_;
  };

  int reader_fd_ = -1, writer_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string received_;
  FdBuf buf_{writer_fd_};
  std::ostream stream_{&buf_};
};

// The run's working directory for the life of the object.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// The meter's drawing of "forming G", held open by the phase hook: the test sees it drawn, moves
// its count and sees it drawn again, so that a small run shows the line rewritten in place.
Stderr* g_terminal = nullptr;
constexpr std::uint64_t kMovedTo = 7;

void hold_forming_g(const char* name) {
  if (g_terminal == nullptr || std::string_view(name) != "forming G") return;
  const std::size_t first = g_terminal->wait_for("\rrelmat: forming G  0/");
  if (first == std::string::npos) return;  // the checks below tell
  progress::advance_to(kMovedTo);
  g_terminal->wait_for("\rrelmat: forming G  " + std::to_string(kMovedTo) + "/", first);
}

struct InProcessRun {
  int status = -1;
  std::string console;  // standard output
  std::string screen;   // what standard error received
};

// relmat_main on the bundled example in `dir`, standard error a pseudo-terminal or a pipe.
InProcessRun run_in_process(const TempDir& dir, bool terminal, std::vector<const char*> args) {
  InProcessRun r;
  test::CapturedConsole console;
  Stderr err(terminal);
  args.insert(args.begin(), "relmat");
  {
    struct Hook {
      explicit Hook(Stderr* terminal) {
        g_terminal = terminal;
        progress::detail::set_phase_hook_for_tests(hold_forming_g);
      }
      ~Hook() {
        progress::detail::set_phase_hook_for_tests(nullptr);
        g_terminal = nullptr;
      }
    } hook(terminal ? &err : nullptr);
    InDirectory in(dir.path());
    r.status = relmat_main(static_cast<int>(args.size()), args.data(), console.file, err.stream(),
                           err.fd());
  }
  r.screen = err.close_all();
  r.console = console.text();
  return r;
}

TEST(Progress, DrawnOnATerminalOnlyAndNeverOnStandardOutput) {
  TempDir dir;
  copy_example(dir);
  const InProcessRun piped = run_in_process(dir, false, {});
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.screen, "");  // a pipe: no progress, no summary

  const InProcessRun r = run_in_process(dir, true, {});
  ASSERT_EQ(r.status, 0);
  const std::string& screen = r.screen;
  EXPECT_EQ(test::mask_console(r.console), test::mask_console(piped.console));
  EXPECT_EQ(r.console.find('\r'), std::string::npos);
  EXPECT_EQ(r.console.find("relmat: "), std::string::npos);
  // The phase is drawn, then drawn again over itself with its new count, and the line is cleared
  // before the summary closes the run.
  const std::size_t drawn = screen.find("\rrelmat: forming G  0/");
  ASSERT_NE(drawn, std::string::npos) << screen;
  const std::size_t redrawn =
      screen.find("\rrelmat: forming G  " + std::to_string(kMovedTo) + "/", drawn);
  ASSERT_NE(redrawn, std::string::npos) << screen;
  const std::size_t summary = screen.rfind("relmat: wall ");
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_NE(screen.find("peak memory", summary), std::string::npos);
  EXPECT_EQ(screen.rfind("\r\033[K", summary), summary - 4) << screen;
  EXPECT_EQ(screen.find('\n'), screen.size() - 1);  // one line: the summary

  const InProcessRun quiet = run_in_process(dir, true, {"--quiet"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.screen, "");
  EXPECT_EQ(test::mask_console(quiet.console), test::mask_console(piped.console));
}

// At the process's thread limit the meter cannot start its drawing thread: the run goes on
// without the line, as with --quiet, and still closes with the summary.
TEST(Progress, NoThreadToDrawLeavesTheMeterOff) {
  TempDir dir;
  copy_example(dir);
  const InProcessRun piped = run_in_process(dir, false, {});
  ASSERT_EQ(piped.status, 0);
  progress::detail::fail_thread_start_for_tests(true);
  const InProcessRun r = run_in_process(dir, true, {});
  progress::detail::fail_thread_start_for_tests(false);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(progress::active());
  EXPECT_EQ(test::mask_console(r.console), test::mask_console(piped.console));
  EXPECT_EQ(r.screen.rfind("relmat: wall ", 0), 0u) << r.screen;  // no line drawn before it
  EXPECT_EQ(r.screen.find('\n'), r.screen.size() - 1);
}

}  // namespace
}  // namespace relmat
