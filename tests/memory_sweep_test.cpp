// Under a cgroup memory limit anywhere across a run's need, the run either finishes or ends with
// status 4 and the allocation it could not make: the kernel never has to kill it. The limit is
// swept in small steps over a run with the inverse, in memory cgroups made for the test (v2, or
// the v1 memory controller); the test is skipped where it cannot make one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;

// A memory cgroup of the test's own, removed at the end; invalid where none can be made.
class MemoryGroup {
 public:
  MemoryGroup() {
    const std::string name = "relmat-test-" + std::to_string(::getpid());
    for (const auto& [root, limit] :
         {std::pair<fs::path, const char*>{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
          std::pair<fs::path, const char*>{"/sys/fs/cgroup", "memory.max"}}) {
      std::error_code ec;
      if (!fs::exists(root / "cgroup.procs", ec)) continue;
      const fs::path dir = root / name;
      if (!fs::create_directory(dir, ec)) continue;
      if (fs::exists(dir / limit, ec)) {
        dir_ = dir;
        limit_ = limit;
        return;
      }
      fs::remove(dir, ec);
    }
  }
  ~MemoryGroup() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove(dir_, ec);
  }
  bool valid() const { return !dir_.empty(); }
  bool set_limit(std::uint64_t bytes) const {
    std::ofstream(dir_ / "memory.swappiness") << 0;  // v1 only; no swap to hide a shortfall
    std::ofstream out(dir_ / limit_);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  const char* limit_ = "";
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// relmat in `dir`, inside `group`, with `args` (none: OPENBLAS_NUM_THREADS=2).
Outcome run_in_group(const MemoryGroup& group, const fs::path& dir,
                     const std::vector<std::string>& args = {}) {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    std::ofstream(group.dir() / "cgroup.procs") << ::getpid();
    if (::chdir(dir.c_str()) != 0) _exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) _exit(127);
    std::vector<const char*> argv{RELMAT_BINARY};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (args.empty()) ::setenv("OPENBLAS_NUM_THREADS", "2", 1);
    ::execv(RELMAT_BINARY, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  Outcome o;
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = test::read_file(out);
  o.err = test::read_file(err);
  return o;
}

// A run of `animals` x `loci` random genotypes with the inverse in float32, in `d`; `more`
// settings after %PARSTART.
void write_run(const test::TempDir& d, int animals, int loci, const std::string& more = "") {
  std::mt19937 rng(11);
  std::string map, geno;
  for (int j = 0; j < loci; ++j) map += "snp" + std::to_string(j) + "\n";
  for (int k = 0; k < animals; ++k) {
    geno += std::to_string(100 + k);
    for (int j = 0; j < loci; ++j) geno += rng() % 3 == 0 ? " 1 1" : " 1 2";
    geno += '\n';
  }
  d.write("map.dat", map);
  d.write("marker.dat", geno);
  d.write("par.dat",
          "$MAPFILE\nmap.dat\n$MARKERFILE\nmarker.dat\n$IGMATRIXFILE\niG\n%PARSTART\n"
          "$OUT_IGMATRIX\n1\n$OUT_FORMAT\n1\n" +
              more);
}

// The margin kept for the threads follows what they touch at the run's sizes; a tight limit
// lowers the thread count before it refuses, and a refusal names the limit and what to change.
TEST(MemoryLimit, TheThreadMarginFitsTheRunsSizes) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory is not the run's";
#endif
  const MemoryGroup group;
  if (!group.valid()) GTEST_SKIP() << "no memory cgroup can be made here";
  struct Case {
    const char* name;
    int animals, loci;
    std::uint64_t limit_mib;
    std::vector<std::string> args;
    int status;
    std::string err_has;  // "" : standard error is empty
    std::string out_ends;
  };
  const Case cases[] = {
      // About 76 MiB at its peak: far below the limit at 15 and at 64 threads.
      {"small run, 15 threads, 400 MiB", 1500, 3000, 400, {"--threads", "15"}, 0, "", ""},
      {"small run, 64 threads, 2.5 GiB", 1500, 3000, 2560, {"--threads", "64"}, 0, "", ""},
      {"small run, 15 threads, 130 MiB: fewer threads",
       1500,
       3000,
       130,
       {"--threads", "15"},
       0,
       "leaves room for the work memory of ",
       ""},
      // 100 MiB: the margin of one thread at 3,000 animals (73 MiB) and what the process holds
      // leave room for the genotypes whatever the process holds, never for G.
      {"G beyond the limit whatever the threads",
       3000,
       60,
       100,
       {"--threads", "15"},
       4,
       "cannot allocate gmatrix: 69 MiB needed",
       " allocate gmatrix Failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    write_run(d, c.animals, c.loci);
    ASSERT_TRUE(group.set_limit(c.limit_mib << 20));
    const Outcome r = run_in_group(group, d.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    if (c.status == 0 && !c.err_has.empty())
      EXPECT_NE(r.err.find("; the run uses "), std::string::npos) << r.err;
    if (c.status == 4) {
      EXPECT_NE(r.err.find("(cgroup memory.limit_in_bytes " + std::to_string(c.limit_mib) + " MiB"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("raise the memory limit"), std::string::npos) << r.err;
    }
    if (!c.out_ends.empty()) {
      ASSERT_GE(r.out.size(), c.out_ends.size());
      EXPECT_EQ(r.out.substr(r.out.size() - c.out_ends.size()), c.out_ends);
    }
  }
}

TEST(MemoryLimit, ACgroupLimitAcrossTheNeedNeverEndsInAKill) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory is not the run's";
#endif
  const MemoryGroup group;
  if (!group.valid()) GTEST_SKIP() << "no memory cgroup can be made here";
  // 1,500 animals x 3,000 loci: G is 17 MiB, the genotypes 4.5 MiB.
  test::TempDir d;
  write_run(d, 1500, 3000, "$CAL_DET\n1\n");
  int finished = 0, refused = 0;
  // 24 limits, 10 MiB apart, from well below the run's need to well above it.
  for (std::uint64_t mib = 80; mib < 320; mib += 10) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    ASSERT_TRUE(group.set_limit(mib << 20));
    const Outcome r = run_in_group(group, d.path());
    ASSERT_TRUE(r.status == 0 || r.status == 4) << r.status << "\n" << r.err;
    if (r.status == 0) {
      ++finished;
      // Nothing but a lowered thread count.
      for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
        EXPECT_EQ(r.err.compare(at, 17, "relmat: warning: "), 0) << r.err;
        EXPECT_NE(r.err.find("; the run uses ", at), std::string::npos) << r.err;
      }
    } else {
      ++refused;
      // After any lowered thread count.
      const std::size_t last = r.err.rfind('\n', r.err.size() - 2);
      const std::size_t from = last == std::string::npos ? 0 : last + 1;
      EXPECT_EQ(r.err.compare(from, 24, "relmat: cannot allocate "), 0) << r.err;
      EXPECT_NE(r.out.find(" Failed"), std::string::npos);
    }
  }
  // The sweep crossed the need.
  EXPECT_GT(finished, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace relmat
