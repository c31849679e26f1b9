/*
 * Decides whether a large array may be had, and maps it. allocate_bytes() forms the byte count,
 * allocatable() compares it with current_limit(), and map_bytes() asks the kernel; a refusal at
 * either step ends in allocation_failed(), which reports and throws. The limit starts out
 * unlimited and tighten() lowers it from one source after another, so a limit that cannot be read
 * leaves it as it was. The system's figures are read again for every request; only the test limit
 * and the reserve are kept between calls.
 */
#include "base/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/threads.hpp"

namespace relmat {

namespace {

// Zero means unset. Unlike the reserve this is a plain variable, so it must not change while other
// threads allocate.
std::uint64_t g_test_limit = 0;
std::atomic<std::uint64_t> g_reserve{0};
constexpr std::size_t kHugeAdviceBytes = std::size_t{4} << 20;
// Stands both for "no limit" and for a product that overflowed, so code that compares sizes has to
// test for it separately.
constexpr std::uint64_t kTooBig = std::numeric_limits<std::uint64_t>::max();

// The whole of a small file, empty when it cannot be read.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The unsigned integer at the start of `s` after blanks, or nullopt.
std::optional<std::uint64_t> leading_number(std::string_view s) {
  const std::size_t at = s.find_first_not_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data() + at, s.data() + s.size(), v);
  // A cgroup without a limit holds the word "max" in memory.max. That fails to parse here, and the
  // caller then skips the group.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The number after "<key>" at the start of a line of `text` ("MemAvailable:", "file ").
std::optional<std::uint64_t> keyed_number(const std::string& text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, nl - at);
    // The first matching line decides, even if no number follows. Keys carry their own delimiter:
    // "file " with the blank does not match "file_mapped".
    if (line.substr(0, key.size()) == key) return leading_number(line.substr(key.size()));
    at = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> file_number(const std::filesystem::path& p) {
  return leading_number(slurp(p.string()));
}

void tighten(MemoryLimit& lim, std::uint64_t bytes, const char* what) {
  // Strictly less, so on a tie the source looked at first keeps its name in the message.
  if (bytes < lim.bytes) lim = MemoryLimit{bytes, what};
}

// A memory cgroup and each group above it up to `top`: what is left under each group's limit,
// counting its page cache as free (the kernel reclaims it before it refuses memory).
void tighten_by_cgroups(MemoryLimit& lim, const std::filesystem::path& top,
                        const std::string& group, const char* limit_file, const char* usage_file,
                        const char* cache_key, const char* what, std::uint64_t margin) {
  namespace fs = std::filesystem;
  // The group's path starts with a slash, and joining an absolute path would replace top instead
  // of extending it.
  const fs::path below = fs::path(group).relative_path();
  fs::path dir = below.empty() ? top : top / below;
  std::error_code ec;
  // Inside a cgroup namespace the group's path may not appear under the mount: the mount is then
  // the group itself.
  if (!fs::is_directory(dir, ec)) dir = top;
  for (;;) {
    if (const auto max = file_number(dir / limit_file)) {
      const std::uint64_t used = file_number(dir / usage_file).value_or(0);
      const std::uint64_t cache =
          keyed_number(slurp((dir / "memory.stat").string()), cache_key).value_or(0);
      // With usage 600, cache 200 and margin 100, held is 500, so a maximum of 1200 leaves 700.
      // Both subtractions stop at zero, as unsigned values would wrap to a huge allowance.
      const std::uint64_t held = (used > cache ? used - cache : 0) + margin;
      tighten(lim, *max > held ? *max - held : 0, what);
    }
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    // A second stop besides reaching top: a directory whose path is shorter than top's cannot lie
    // below it.
    if (dir.string().size() < top.string().size()) break;
  }
}

std::uint64_t mapped_bytes(const MemorySources& src) {
  const auto pages = leading_number(slurp(src.self_statm));
  const long page = ::sysconf(_SC_PAGESIZE);
  // The first number in statm is the total mapped size in pages. An unreadable file counts as
  // nothing mapped.
  return pages && page > 0 ? *pages * static_cast<std::uint64_t>(page) : 0;
}

std::uint64_t address_space_limit(const MemorySources& src) {
  if (src.address_space) return *src.address_space;
  rlimit r{};
  if (::getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kTooBig;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

}  // namespace

void set_memory_limit_for_tests(std::uint64_t bytes) { g_test_limit = bytes; }

void reserve_address_space(std::uint64_t bytes) { g_reserve.store(bytes); }

std::uint64_t address_space_left(const MemorySources& src) {
  const std::uint64_t limit = address_space_limit(src);
  if (limit == kTooBig) return kTooBig;
  const std::uint64_t mapped = mapped_bytes(src);
  return limit > mapped ? limit - mapped : 0;
}

MemoryLimit memory_limit(const MemorySources& src) {
  MemoryLimit lim;
  if (const auto kb = keyed_number(slurp(src.meminfo), "MemAvailable:")) {
    // The figure is in KiB; one too large to convert saturates instead of wrapping to a small
    // limit.
    const std::uint64_t avail = *kb > kTooBig / 1024 ? kTooBig : *kb * 1024;
    tighten(lim, avail > src.margin ? avail - src.margin : 0, "MemAvailable");
  }
  // Lines "<id>:<controllers>:<path>": "0::<path>" is the v2 group; a v1 line lists "memory".
  const std::string groups = slurp(src.self_cgroup);
  const std::filesystem::path root(src.cgroup_root);
  for (std::size_t at = 0; at < groups.size();) {
    const std::size_t nl = std::min(groups.find('\n', at), groups.size());
    const std::string line = groups.substr(at, nl - at);
    at = nl + 1;
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    // For "5:cpu,memory:/a" the colons are at 1 and 12, giving ",cpu,memory," and the path "/a".
    // The added commas make the search below match whole controller names only.
    const std::string controllers = "," + line.substr(c1 + 1, c2 - c1 - 1) + ",";
    const std::string path = line.substr(c2 + 1);
    if (line.compare(0, c2 + 1, "0::") == 0) {
      tighten_by_cgroups(lim, root, path, "memory.max", "memory.current", "file ",
                         "cgroup memory.max", src.margin);
    } else if (controllers.find(",memory,") != std::string::npos) {
      tighten_by_cgroups(lim, root / "memory", path, "memory.limit_in_bytes",
                         "memory.usage_in_bytes", "total_cache ", "cgroup memory.limit_in_bytes",
                         src.margin);
    }
  }
  const std::uint64_t left = address_space_left(src);
  if (left != kTooBig) {
    // The reserve is taken off here alone: it is address space, not memory in use, so it has no
    // bearing on the limits above. The margin in turn is not applied to this one.
    const std::uint64_t reserve = g_reserve.load();
    tighten(lim, left > reserve ? left - reserve : 0, "address-space limit (ulimit -v)");
  }
  return lim;
}

void* map_bytes(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // The result is ignored because this is only advice; the mapping works without huge pages.
  if (bytes >= kHugeAdviceBytes) ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void unmap_bytes(void* p, std::size_t bytes) {
  if (p && bytes) ::munmap(p, bytes);
}

std::uint64_t count_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return kTooBig;
  return r;
}

namespace {

MemoryLimit current_limit() {
  // A test limit is used exactly as given, with no margin taken off and no system file read.
  if (g_test_limit) return MemoryLimit{g_test_limit, "test limit"};
  MemorySources sources;
  sources.margin = run_margin();
  MemoryLimit lim = memory_limit(sources);
  // The margin is mentioned only where it was subtracted, which the address-space limit never had
  // done to it. The test relies on the wording memory_limit() gives that limit.
  if (lim.bytes != kTooBig && lim.what.rfind("address-space", 0) != 0) {
    lim.what +=
        ", less " + std::to_string(sources.margin >> 20) + " MiB kept for buffers and threads";
  }
  return lim;
}

}  // namespace

void allocation_failed(AllocationReporter& report, std::string_view name, std::uint64_t n,
                       std::size_t elem_bytes) {
  report.allocation_failed(name);
  std::uint64_t bytes = count_product(n, elem_bytes);
  // The need is rounded up to whole MiB and the available amount below is rounded down, so 1 byte
  // needed shows as 1 MiB and the message does not understate the shortfall.
  std::string need = bytes == kTooBig ? std::string("more than 2^64 bytes")
                                      : std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
  // Read again for the message, so the figure can differ from the one that caused the refusal.
  const MemoryLimit lim = current_limit();
  std::string have = lim.bytes == kTooBig
                         ? std::string("unknown")
                         : std::to_string(lim.bytes >> 20) + " MiB available (" + lim.what + ")";
  throw Error(kExitMemory,
              "cannot allocate " + std::string(name) + ": " + need + " needed, " + have);
}

bool allocatable(std::uint64_t n, std::size_t elem_bytes) {
  const std::uint64_t bytes = count_product(n, elem_bytes);
  // The overflow test must stand on its own: with no known limit, the comparison after it would
  // accept kTooBig. The last bound keeps the size within what a pointer difference can express.
  return bytes != kTooBig && bytes <= current_limit().bytes &&
         bytes <= std::numeric_limits<std::size_t>::max() / 2;
}

void* allocate_bytes(AllocationReporter& report, std::string_view name, std::uint64_t n,
                     std::size_t elem_bytes) {
  const std::uint64_t bytes = count_product(n, elem_bytes);
  // An empty array is a null pointer and succeeds whatever the limits are, so null from here does
  // not mean failure.
  if (bytes == 0) return nullptr;
  // Checked before mapping because Linux may grant a mapping larger than the memory there is, and
  // the shortage would then show only when the pages are touched.
  if (!allocatable(n, elem_bytes)) allocation_failed(report, name, n, elem_bytes);
  void* p = map_bytes(static_cast<std::size_t>(bytes));
  if (!p) allocation_failed(report, name, n, elem_bytes);
  return p;
}

void check_allocatable(AllocationReporter& report, std::string_view name, std::uint64_t n,
                       std::size_t elem_bytes) {
  // Passing holds nothing back; a later allocate_bytes() measures the limits again and may still
  // refuse.
  if (!allocatable(n, elem_bytes)) allocation_failed(report, name, n, elem_bytes);
}

std::uint64_t run_margin() {
  constexpr std::uint64_t kBase = std::uint64_t{64} << 20, kPerThread = std::uint64_t{40} << 20;
  // A budget of 8 threads gives 64 + 8 * 40 = 384 MiB. A budget below one counts as one thread.
  return kBase + kPerThread * static_cast<std::uint64_t>(std::max(thread_budget(), 1));
}

void share_malloc_arena_under_address_limit() {
  rlimit r{};
  // Asks the system directly, so a limit set through MemorySources has no effect here.
  if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace relmat
