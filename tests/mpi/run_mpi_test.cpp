// relmat-mpi as started by mpirun, where only a process of its own shows the behaviour: the
// command line's answers, and one process failing alone under a memory limit. The runs compared
// with relmat are in run_cases_test.cpp, inside one mpirun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run/cmdline.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs argv in `dir` with standard input from /dev/null; killed after `timeout_s`, or as soon as
// its standard output holds `kill_when` when that is given.
// With `kill_when`, the run is killed (SIGKILL) once its standard output holds that text; with
// `signal_when`, it is sent `sig` once that file exists in `dir` (and killed if still running
// 20 s later).
Outcome run_in(const fs::path& dir, const std::vector<std::string>& argv, unsigned timeout_s,
               const std::string& kill_when = "", const std::string& signal_when = "",
               int sig = SIGTERM) {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);  // a hung run is killed with everything it started
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // Open MPI keeps its own allocations past MPI_Finalize; the other suites check our leaks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int ws = 0;
  unsigned signalled = 0;
  for (unsigned waited = 0;; waited += 1) {
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) break;
    if (signalled == 0 && !signal_when.empty() && fs::exists(dir / signal_when)) {
      kill(-pid, sig);
      signalled = waited;
      timeout_s = waited / 20 + 20;
    }
    if (waited >= timeout_s * 20 ||
        (!kill_when.empty() && test::read_file(out).find(kill_when) != std::string::npos)) {
      kill(-pid, SIGKILL);
      waitpid(pid, &ws, 0);
      break;
    }
    usleep(50000);
  }
  Outcome o;
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = test::read_file(out);
  o.err = test::read_file(err);
  fs::remove(out);
  fs::remove(err);
  return o;
}

TEST(MpiCommandLine, AnsweredOnceWithOneStatus) {
  struct Case {
    const char* arg;
    int status;
    std::string out;
    const char* err_start;  // the start of standard error
  } cases[] = {{"--version", 0, version_text("relmat-mpi"), ""},
               {"--bogus", 2, "", "relmat-mpi: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    test::TempDir dir;
    const Outcome got = run_in(dir.path(),
                               {RELMAT_MPIEXEC, "-q", "-np", "3", "--oversubscribe",
                                "--allow-run-as-root", RELMAT_MPI_BINARY, c.arg},
                               60);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err.rfind(c.err_start, 0), 0u) << got.err;
    if (*c.err_start) {
      EXPECT_EQ(got.err.find(c.err_start, 1), std::string::npos) << got.err;  // once only
    } else {
      EXPECT_EQ(got.err, "");
    }
  }
}

// A parameter file from a pipe or FIFO is read once, by the first process, which passes its text
// on: the run is the one a regular par.dat gives.
TEST(MpiCommandLine, AParameterFileThatIsAFifoIsReadOnceForEveryProcess) {
  test::TempDir dir;
  const fs::path ref =
      fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";
  for (const char* f : {"geno.txt", "ped.txt", "snp.map"}) fs::copy_file(ref / f, dir.path() / f);
  const std::string par = test::read_file(ref / "par.dat");
  const std::vector<std::string> argv = {
      RELMAT_MPIEXEC,   "-q", "-np", "2", "--oversubscribe", "--allow-run-as-root",
      RELMAT_MPI_BINARY};
  dir.write("par.dat", par);
  const Outcome regular = run_in(dir.path(), argv, 60);
  fs::remove(dir.path() / "par.dat");
  ASSERT_EQ(mkfifo((dir.path() / "par.dat").c_str(), 0644), 0);
  std::thread writer([&] {
    std::ofstream(dir.path() / "par.dat") << par;  // opens when the reader does
  });
  const Outcome fifo = run_in(dir.path(), argv, 60);
  writer.join();
  EXPECT_EQ(regular.status, 0) << regular.err;
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(test::mask_console(fifo.out), test::mask_console(regular.out));
  EXPECT_EQ(fifo.err, regular.err);
}

// snp.map and geno.txt: `animals` animals with random genotypes (codes 1 and 2) at `loci` loci.
void write_random_herd(const test::TempDir& dir, int animals, int loci, unsigned seed) {
  std::string map, geno;
  for (int j = 0; j < loci; ++j) map += "snp" + std::to_string(j) + "\n";
  std::mt19937 rng(seed);
  for (int k = 0; k < animals; ++k) {
    geno += std::to_string(1000 + k);
    for (int j = 0; j < 2 * loci; ++j) geno += rng() % 2 ? " 1" : " 2";
    geno += '\n';
  }
  dir.write("snp.map", map);
  dir.write("geno.txt", geno);
}

// One process of the run on a machine with less memory (an address-space limit on the last
// process alone) cannot have its blocks of G; the others could. Every process ends with the
// status of the failing one, its message is the only diagnostic, and nobody waits for it.
TEST(MpiLocalFailure, OneProcessShortOfMemoryStopsEveryProcess) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs more address space";
#endif
  // 20,000 animals: the last process's blocks of G take 763 MiB (P = 4) to 1.5 GiB (P = 2), more
  // than is left under its limit; starting MPI takes far less.
  test::TempDir dir;
  write_random_herd(dir, 20000, 10, 3);
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n"
            "%PARSTART\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n");
  for (int np = 2; np <= 4; ++np) {
    SCOPED_TRACE("on " + std::to_string(np));
    const Outcome got = run_in(dir.path(),
                               {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root",
                                "-np", std::to_string(np - 1), RELMAT_MPI_BINARY, ":", "-np", "1",
                                "prlimit", "--as=1000000000", RELMAT_MPI_BINARY},
                               40);
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.err.rfind("relmat: cannot allocate gmatrix: ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find("(address-space limit"), std::string::npos) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_FALSE(dir.exists("G.txt"));
  }
}

// The report reaches standard output phase by phase, so a run killed during the inversion keeps
// what it printed before.
TEST(MpiReport, ARunKilledLateKeepsItsReportSoFar) {
  test::TempDir dir;
  write_random_herd(dir, 3000, 50, 5);
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$IGMATRIXFILE\niG.txt\n%PARSTART\n"
            "$OUT_IGMATRIX\n1\n$DIAG_ADD\n1.0\n");
  const Outcome got = run_in(dir.path(),
                             {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root", "-np",
                              "2", RELMAT_MPI_BINARY},
                             60, " G-matrix has been built successfully");
  // Killed during the inversion: the report so far was on standard output before the end.
  EXPECT_EQ(got.status, 128 + SIGKILL) << got.err;
  EXPECT_NE(got.out.find("Time used for calculate MxM'"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(" G-matrix has been built successfully"), std::string::npos);
}

// Under an address-space limit the BLAS's work buffers are counted before its first call on every
// process, so a run with the inverse ends, with status 4 and the buffers named when they do not
// fit, instead of one process retrying its buffer for ever while the others wait.
TEST(MpiLocalFailure, BlasBuffersUnderAnAddressSpaceLimitEndTheRun) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs more address space";
#endif
  test::TempDir dir;
  const fs::path ref =
      fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";
  for (const char* f : {"geno.txt", "ped.txt", "snp.map", "par.dat"}) {
    fs::copy_file(ref / f, dir.path() / f);
  }
  // From not even one buffer's room to plenty: every run ends, at once and alike on every
  // process, with its result or with status 4 and the allocation it could not make.
  for (const char* limit : {"200000000", "300000000", "400000000", "4000000000"}) {
    SCOPED_TRACE(limit);
    const Outcome got =
        run_in(dir.path(),
               {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root", "-np", "2",
                "prlimit", std::string("--as=") + limit, RELMAT_MPI_BINARY, "--threads", "8"},
               60);
    ASSERT_TRUE(got.status == 0 || got.status == 4) << got.status << "\n" << got.err;
    if (got.status == 4) {
      EXPECT_NE(got.err.find("relmat: cannot allocate "), std::string::npos) << got.err;
    }
    if (std::string(limit) == "200000000") {
      EXPECT_EQ(got.status, 4);
      EXPECT_NE(got.err.find("relmat: cannot allocate BLAS work buffers: "), std::string::npos);
    }
  }
}

// A run stopped by a signal while the processes write a compressed result's uncompressed
// pieces leaves neither that scratch file nor a partial result behind.
TEST(MpiSignal, AStoppedRunLeavesNoScratchFile) {
  test::TempDir dir;
  write_random_herd(dir, 3000, 50, 5);
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$GMATRIXFILE\nG.txt.gz\n%PARSTART\n"
            "$OUT_GMATRIX\n1\n");
  const Outcome got = run_in(dir.path(),
                             {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root", "-np",
                              "2", RELMAT_MPI_BINARY},
                             120, "", ".G.txt.gz.relmat-partial-plain");
  ASSERT_NE(got.status, 0) << "the run ended before the signal";
  for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("relmat-partial"), std::string::npos)
        << e.path().filename();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "G.txt.gz"));
}

// The result folders' writability check creates a file in the folder of each result: one
// process makes them for all, however many there are.
TEST(MpiResultFolders, OneProcessMakesTheCheckFile) {
  test::TempDir dir;
  const fs::path ref =
      fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";
  for (const char* f : {"geno.txt", "ped.txt", "snp.map"}) fs::copy_file(ref / f, dir.path() / f);
  // The results in a folder of their own (quoted: a '/' ends a record), watched for every file
  // created in it.
  std::string par = test::read_file(ref / "par.dat");
  for (const std::string name : {"G.txt", "iG.txt", "A.txt"}) {
    const std::size_t at = par.find("\n" + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    par.replace(at + 1, name.size(), "'out/" + name + "'");
  }
  dir.write("par.dat", par);
  fs::create_directory(dir.path() / "out");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir.path() / "out").c_str(), IN_CREATE), 0);
  for (const char* np : {"1", "3"}) {
    SCOPED_TRACE(std::string(np) + " processes");
    const Outcome got = run_in(dir.path(),
                               {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root",
                                "-np", np, RELMAT_MPI_BINARY, "--threads", "1"},
                               60);
    ASSERT_EQ(got.status, 0) << got.err;
    int checks = 0;
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t got_bytes; (got_bytes = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got_bytes;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && std::string(e->name).rfind(".relmat-check-", 0) == 0) ++checks;
        p += sizeof(inotify_event) + e->len;
      }
    }
    EXPECT_EQ(checks, 3);  // G, its inverse and A
  }
  ::close(watch);
}

// The summary of relmat-mpi on three processes is relmat's but for the program, the process
// count and the timing fields; the results agree to rounding (the sums run in another order).
TEST(MpiSummary, FirstProcessWritesTheSummaryOfTheWholeRun) {
  const fs::path ref =
      fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";
  nlohmann::json got[2];
  const std::vector<std::string> runs[2] = {
      {RELMAT_BINARY, "--summary", "s.json"},
      {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root", "-np", "3",
       RELMAT_MPI_BINARY, "--summary", "s.json"}};
  for (int i = 0; i < 2; ++i) {
    test::TempDir dir;
    for (const char* f : {"geno.txt", "ped.txt", "snp.map", "par.dat"})
      fs::copy_file(ref / f, dir.path() / f);
    const Outcome o = run_in(dir.path(), runs[i], 60);
    ASSERT_EQ(o.status, 0) << o.err;
    got[i] = nlohmann::json::parse(dir.read("s.json"));
    for (const char* f : {"wall_seconds", "cpu_seconds", "peak_memory_bytes"}) got[i].erase(f);
    for (nlohmann::json& p : got[i]["phases"]) {
      p.erase("wall_seconds");
      p.erase("cpu_seconds");
    }
  }
  EXPECT_EQ(got[0]["program"], "relmat");
  EXPECT_EQ(got[1]["program"], "relmat-mpi");
  EXPECT_EQ(got[0]["processes"], 1);
  EXPECT_EQ(got[1]["processes"], 3);
  ASSERT_TRUE(got[1]["results"].contains("logdet"));
  for (auto& [name, value] : got[0]["results"].items()) {
    const double a = value.get<double>(), b = got[1]["results"][name].get<double>();
    EXPECT_NEAR(a, b, 1e-12 * std::max(1.0, std::fabs(a))) << name;
  }
  for (nlohmann::json& j : got) {
    for (const char* f : {"program", "processes", "results"}) j.erase(f);
  }
  EXPECT_EQ(got[0].dump(1), got[1].dump(1));
}

}  // namespace
}  // namespace relmat
