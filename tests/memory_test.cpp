// The memory limit the allocator honours, read from fixture files in place of /proc and
// /sys/fs/cgroup: the tightest of MemAvailable, cgroup v2 and v1 limits and the address space.
#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace relmat {
namespace {

// statm counts pages, so the address-space cases scale by the page size of the machine running the
// test. With 4096-byte pages, 250 mapped pages take 1,024,000 of the 1,048,576 bytes allowed and
// leave 24,576.
const std::uint64_t kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
// MemFree is lower than MemAvailable here, so a reader that picked the wrong row would give a
// different result. 5000 kB is 5,120,000 bytes, the figure a cgroup or address-space limit has to
// undercut to win.
const std::string kMeminfo =
    "MemTotal:       8000 kB\nMemFree:         900 kB\n"
    "MemAvailable:    5000 kB\nBuffers:          10 kB\n";

struct LimitCase {
  const char* name;
  // A source that a case does not list has no file at all, which is how absent limits and absent
  // usage counters are tested.
  std::vector<std::pair<std::string, std::string>> files;  // path below the fixture root
  std::uint64_t address_space;                             // kNoLimit: none
  // Expected result; when no limit applies it is kNoLimit and the expected description is empty.
  std::uint64_t bytes;
  std::string what;
};

// Page cache is taken off the use before the use is taken off the limit: the v2 leaf gives 3000000
// - (1500000 - 500000) = 2000000, and the v1 group 4000000 - (1000000 - 400000) = 3400000, from
// total_cache and not cache. A limit with no usage file counts in full. Use above the limit gives
// 0, not a wrapped unsigned difference. This table copies kMeminfo and kPage during dynamic
// initialisation, so both must stay defined above it.
const LimitCase kCases[] = {
    {"MemAvailable alone", {{"meminfo", kMeminfo}}, kNoLimit, 5000 * 1024, "MemAvailable"},
    {"nothing readable", {}, kNoLimit, kNoLimit, ""},
    {"MemAvailable beyond 2^64 bytes",
     {{"meminfo", "MemAvailable: 18446744073709551 kB\n"}},
     kNoLimit,
     kNoLimit,
     ""},
    {"cgroup v2 leaf: limit minus use without page cache",
     {{"meminfo", kMeminfo},
      {"cgroup", "0::/job/step\n"},
      {"sys/job/step/memory.max", "3000000\n"},
      {"sys/job/step/memory.current", "1500000\n"},
      {"sys/job/step/memory.stat", "anon 900000\nfile 500000\nkernel 100\n"}},
     kNoLimit,
     2000000,
     "cgroup memory.max"},
    {"cgroup v2: the leaf has no limit, its parent has",
     {{"meminfo", kMeminfo},
      {"cgroup", "0::/job/step\n"},
      {"sys/job/step/memory.max", "max\n"},
      {"sys/job/memory.max", "2500000\n"},
      {"sys/job/memory.current", "1000000\n"}},
     kNoLimit,
     1500000,
     "cgroup memory.max"},
    {"cgroup v2 beyond MemAvailable",
     {{"meminfo", kMeminfo}, {"cgroup", "0::/job\n"}, {"sys/job/memory.max", "99000000\n"}},
     kNoLimit,
     5000 * 1024,
     "MemAvailable"},
    {"cgroup v2 used beyond its limit",
     {{"cgroup", "0::/job\n"},
      {"sys/job/memory.max", "1000\n"},
      {"sys/job/memory.current", "4000\n"}},
     kNoLimit,
     0,
     "cgroup memory.max"},
    {"cgroup v1 memory controller",
     {{"meminfo", kMeminfo},
      {"cgroup", "5:cpu,cpuacct:/\n4:memory:/batch/42\n0::/\n"},
      {"sys/memory/batch/42/memory.limit_in_bytes", "4000000\n"},
      {"sys/memory/batch/42/memory.usage_in_bytes", "1000000\n"},
      {"sys/memory/batch/42/memory.stat", "cache 50\nrss 10\ntotal_cache 400000\n"}},
     kNoLimit,
     3400000,
     "cgroup memory.limit_in_bytes"},
    {"cgroup v1 shared with another controller, limit on the parent",
     {{"meminfo", kMeminfo},
      {"cgroup", "4:memory,hugetlb:/batch/42\n"},
      {"sys/memory/batch/42/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/memory/batch/memory.limit_in_bytes", "3000000\n"}},
     kNoLimit,
     3000000,
     "cgroup memory.limit_in_bytes"},
    {"cgroup v1 unlimited",
     {{"meminfo", kMeminfo},
      {"cgroup", "4:memory:/batch\n"},
      {"sys/memory/batch/memory.limit_in_bytes", "9223372036854771712\n"}},
     kNoLimit,
     5000 * 1024,
     "MemAvailable"},
    {"cgroup v1 in a namespace: the mount is the group",
     {{"meminfo", kMeminfo},
      {"cgroup", "4:memory:/not/under/the/mount\n"},
      {"sys/memory/memory.limit_in_bytes", "2000000\n"}},
     kNoLimit,
     2000000,
     "cgroup memory.limit_in_bytes"},
    {"a cpu line is no memory limit",
     {{"meminfo", kMeminfo},
      {"cgroup", "3:cpu:/batch\n"},
      {"sys/cpu/batch/memory.limit_in_bytes", "1000\n"}},
     kNoLimit,
     5000 * 1024,
     "MemAvailable"},
    {"address space minus what is mapped",
     {{"meminfo", kMeminfo}, {"statm", "250 40 30 1 0 20 0\n"}},
     1 << 20,
     (1 << 20) - 250 * kPage,
     "address-space limit (ulimit -v)"},
    {"address space already used up",
     {{"meminfo", kMeminfo}, {"statm", "300 40 30 1 0 20 0\n"}},
     1 << 20,
     0,
     "address-space limit (ulimit -v)"},
};

TEST(MemoryLimit, TightestOfTheLimitsThatApply) {
  for (const LimitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's files from supplying a limit to the next.
    test::TempDir d;
    for (const auto& [name, content] : c.files) d.write(name, content);
    MemorySources src;
    src.meminfo = (d.path() / "meminfo").string();
    src.self_cgroup = (d.path() / "cgroup").string();
    src.cgroup_root = (d.path() / "sys").string();
    src.self_statm = (d.path() / "statm").string();
    // Passed in as a number, so the result does not depend on the ulimit of the shell that runs
    // the test.
    src.address_space = c.address_space;
    const MemoryLimit lim = memory_limit(src);
    EXPECT_EQ(lim.bytes, c.bytes);
    // The description shows which limit won, which the byte count alone would not prove.
    EXPECT_EQ(lim.what, c.what);
  }
}

}  // namespace
}  // namespace relmat
