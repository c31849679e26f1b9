/*
 * Works out how many bytes the process may still allocate, and maps or refuses the run's large
 * arrays by that figure. A request in allocate_bytes() or check_allocatable() becomes a byte
 * count, then allocatable() compares it with the limit read afresh from /proc, the cgroup files
 * and RLIMIT_AS. When it does not fit, fit_threads_to() may lower the thread budget, since each
 * thread's work memory is part of the margin kept free, and the test is repeated before
 * allocation_failed() throws. The margin depends on the matrix order, so set_matrix_order() has to
 * come before the allocations that should count it. Mapped ranges are kept in a table shared under
 * a mutex, which own_mappings() copies out.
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
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/threads.hpp"

namespace relmat {

namespace {

std::uint64_t g_test_limit = 0;
std::atomic<AddressSpaceUse (*)()> g_reserve{nullptr};
std::mutex g_own_mutex;
std::map<std::uint64_t, std::uint64_t> g_own;  // start -> end of map_bytes()'s arrays
constexpr std::size_t kHugeAdviceBytes = std::size_t{4} << 20;
// Stands for two things: a product that overflowed 64 bits, and the absence of a limit. It has the
// same value as kNoLimit, so a default MemoryLimit compares equal to it.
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
  // Parsing stops at the first character that is not a digit, so "2048 kB" gives 2048 and a statm
  // line gives its first field. Text such as "max", or a number beyond 64 bits, gives nullopt.
  const auto [p, ec] = std::from_chars(s.data() + at, s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The number after "<key>" at the start of a line of `text` ("MemAvailable:", "file ").
std::optional<std::uint64_t> keyed_number(const std::string& text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    // find() returns npos on a last line without a newline; the minimum turns that into the end of
    // the text.
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, nl - at);
    // The key has to carry its own delimiter: "file " with the blank does not match a
    // "file_mapped" line. The first matching line decides, even when no number follows the key.
    if (line.substr(0, key.size()) == key) return leading_number(line.substr(key.size()));
    at = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> file_number(const std::filesystem::path& p) {
  return leading_number(slurp(p.string()));
}

// Keeps the smaller limit together with its name and total, so that messages describe the limit
// that really binds. On a tie the one found first stays.
void tighten(MemoryLimit& lim, std::uint64_t bytes, const char* what, std::uint64_t total) {
  if (bytes < lim.bytes) lim = MemoryLimit{bytes, what, total};
}

// A memory cgroup and each group above it up to `top`: what is left under each group's limit,
// counting its page cache as free (the kernel reclaims it before it refuses memory).
void tighten_by_cgroups(MemoryLimit& lim, const std::filesystem::path& top,
                        const std::string& group, const char* limit_file, const char* usage_file,
                        const char* cache_key, const char* what, std::uint64_t margin) {
  namespace fs = std::filesystem;
  // The group's path starts with "/", and appending an absolute path to `top` would replace `top`
  // altogether. The root group "/" becomes empty here and stands for `top` itself.
  const fs::path below = fs::path(group).relative_path();
  fs::path dir = below.empty() ? top : top / below;
  std::error_code ec;
  // Inside a cgroup namespace the group's path may not appear under the mount: the mount is then
  // the group itself.
  if (!fs::is_directory(dir, ec)) dir = top;
  for (;;) {
    // A level without a readable number, such as "max" in memory.max, sets no limit, but the climb
    // goes on because a group above may have one.
    if (const auto max = file_number(dir / limit_file)) {
      const std::uint64_t used = file_number(dir / usage_file).value_or(0);
      const std::uint64_t cache =
          keyed_number(slurp((dir / "memory.stat").string()), cache_key).value_or(0);
      // With a limit of 1000 MiB, 700 MiB used, 300 MiB of it cache, and a margin of 92 MiB, held
      // is 492 MiB and 508 MiB are left. Both subtractions stop at 0, since the files are read one
      // after another and the values need not agree.
      const std::uint64_t held = (used > cache ? used - cache : 0) + margin;
      tighten(lim, *max > held ? *max - held : 0, what, *max);
    }
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    // A second stop beside dir == top: a path shorter than `top` can no longer lie under it.
    if (dir.string().size() < top.string().size()) break;
  }
}

std::uint64_t mapped_bytes(const MemorySources& src) {
  // The first field of statm is the total mapped size in pages. An unreadable file counts as
  // nothing mapped.
  const auto pages = leading_number(slurp(src.self_statm));
  const long page = ::sysconf(_SC_PAGESIZE);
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

void set_address_space_reserve(AddressSpaceUse (*use)()) { g_reserve.store(use); }

std::uint64_t address_space_limit() {
  const std::uint64_t limit = address_space_limit(MemorySources{});
  return limit == kTooBig ? kNoLimit : limit;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> own_mappings() {
  std::lock_guard lock(g_own_mutex);
  return {g_own.begin(), g_own.end()};
}

std::uint64_t address_space_left(const MemorySources& src) {
  const std::uint64_t limit = address_space_limit(src);
  if (limit == kTooBig) return kTooBig;
  const std::uint64_t mapped = mapped_bytes(src);
  return limit > mapped ? limit - mapped : 0;
}

MemoryLimit memory_limit(const MemorySources& src) {
  MemoryLimit lim;
  if (const auto kb = keyed_number(slurp(src.meminfo), "MemAvailable:")) {
    // meminfo counts in units of 1024 bytes: 2048 kB gives 2,097,152 bytes. A value too large to
    // multiply is capped instead of wrapping round to a small limit.
    const std::uint64_t avail = *kb > kTooBig / 1024 ? kTooBig : *kb * 1024;
    tighten(lim, avail > src.margin ? avail - src.margin : 0, "MemAvailable", avail);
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
    // The added commas make the search below match whole controller names: "cpu,memory" becomes
    // ",cpu,memory," and contains ",memory,", while a longer name that merely includes the word
    // does not.
    const std::string controllers = "," + line.substr(c1 + 1, c2 - c1 - 1) + ",";
    // Only the first two colons separate fields, so a group path may itself contain colons.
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
  const std::uint64_t limit = address_space_limit(src);
  if (limit != kTooBig) {
    // With a reserve, the space mapped and the space to come from one reading of the mappings.
    const auto use_of = g_reserve.load();
    AddressSpaceUse use;
    // A limit given in `src` is a fixture: it is compared with the fixture's statm, and the live
    // process's reserve stays out of it.
    if (use_of && !src.address_space) {
      use = use_of();
    } else {
      use.mapped = mapped_bytes(src);
    }
    const std::uint64_t left = limit > use.mapped ? limit - use.mapped : 0;
    // No margin is taken off here, unlike the limits above, so fewer threads do not loosen this
    // one. under_margin() relies on this text starting with "address-space".
    tighten(lim, left > use.pending ? left - use.pending : 0, "address-space limit (ulimit -v)",
            limit);
  }
  return lim;
}

void* map_bytes(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // The advice comes before anything touches the pages, so the first touch can already use huge
  // pages. Its result is ignored because the mapping works without it.
  if (bytes >= kHugeAdviceBytes) ::madvise(p, bytes, MADV_HUGEPAGE);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::lock_guard lock(g_own_mutex);
  g_own[at] = at + bytes;
  return p;
}

void unmap_bytes(void* p, std::size_t bytes) {
  if (!p || !bytes) return;
  {
    // The entry must go before munmap(): once unmapped, the address can be handed to another
    // thread's map_bytes(), and erasing afterwards would drop that thread's new entry.
    std::lock_guard lock(g_own_mutex);
    g_own.erase(reinterpret_cast<std::uintptr_t>(p));
  }
  ::munmap(p, bytes);
}

std::uint64_t count_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return kTooBig;
  return r;
}

namespace {

std::atomic<std::uint64_t> g_matrix_order{0};
std::ostream* g_warnings = nullptr;
// The thread that runs the phases (static initialisation runs on it): only it changes the budget,
// never a worker in the middle of a parallel loop.
const std::thread::id g_main_thread = std::this_thread::get_id();

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMarginBase = 64 * kMiB;

// With 8 threads and an order of at least 13,824 this is 64 + 8 * 30 = 304 MiB; before the order
// is known it is 64 + 8 * 3 = 88 MiB. A thread count below 1 is taken as 1.
std::uint64_t margin_for(int threads) {
  return kMarginBase + static_cast<std::uint64_t>(std::max(threads, 1)) *
                           thread_work_bytes(g_matrix_order.load());
}

// True when the margin was subtracted from this limit, so that running fewer threads would raise
// it. The test limit has no margin either, but callers deal with it before they ask.
bool under_margin(const MemoryLimit& lim) {
  return lim.bytes != kTooBig && lim.what.rfind("address-space", 0) != 0;
}

// The limit with the margin of `threads` threads kept.
MemoryLimit limit_with(int threads) {
  if (g_test_limit) return MemoryLimit{g_test_limit, "test limit"};
  MemorySources sources;
  sources.margin = margin_for(threads);
  return memory_limit(sources);
}

MemoryLimit current_limit() { return limit_with(thread_budget()); }

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Where the space went and what would make room, after "N MiB available".
std::string limit_account(const MemoryLimit& lim, int threads) {
  if (lim.what == "test limit") return " (" + lim.what + ")";
  const bool av = lim.what == "MemAvailable";
  std::string s = " (" + lim.what + " " + mib(lim.total);
  if (under_margin(lim)) {
    s += ", less " + mib(margin_for(threads)) + " kept for the libraries and the work memory of " +
         std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    if (!av) s += " and what the group already uses";
  } else {
    s += ", less what the process has mapped";
  }
  s += "); ";
  if (av) return s + "free memory on the machine, or run with fewer animals";
  if (!under_margin(lim)) return s + "raise the limit (ulimit -v)";
  return s + "raise the memory limit" +
         std::string(threads > 1 ? " (fewer --threads would not make room)" : "");
}

// Lowers the budget to the most threads whose margin leaves room for `bytes`, when fewer do.
bool fit_threads_to(std::uint64_t bytes) {
  // Returns true only after the budget was lowered. Nothing here raises it again, so every check
  // that could make the change pointless comes first.
  if (g_test_limit || std::this_thread::get_id() != g_main_thread) return false;
  const int threads = thread_budget();
  if (threads <= 1 || !under_margin(limit_with(threads))) return false;
  // If even one thread's margin leaves too little room, the budget stays as it is and the caller
  // refuses the array.
  if (bytes > limit_with(1).bytes) return false;
  // Take 1000 MiB available, 800 MiB wanted, 8 threads at 30 MiB each. The probes are 4 (816 MiB
  // left, fits), 6 (756, no) and 5 (786, no), so 4 threads remain. The full count is left out of
  // the range because it was already refused.
  int lo = 1, hi = threads - 1;  // lo fits
  while (lo < hi) {
    // Rounds up, because lo = mid would otherwise repeat forever once hi is lo + 1.
    const int mid = lo + (hi - lo + 1) / 2;
    if (bytes <= limit_with(mid).bytes)
      lo = mid;
    else
      hi = mid - 1;
  }
  const MemoryLimit lim = limit_with(lo);
  set_thread_budget(lo);
  if (g_warnings) {
    *g_warnings << "relmat: warning: the " << lim.what << " of " << mib(lim.total)
                << " leaves room for the work memory of " << lo
                << (lo == 1 ? " thread" : " threads") << " of " << threads << "; the run uses "
                << lo << '\n';
    g_warnings->flush();
  }
  return true;
}

}  // namespace

void set_matrix_order(std::uint64_t n) { g_matrix_order.store(n); }
void set_memory_warnings(std::ostream* err) { g_warnings = err; }
std::ostream* memory_warnings() { return g_warnings; }

std::uint64_t thread_work_bytes(std::uint64_t n) {
  // OpenBLAS's double blocks on these machines (Haswell kernels): a P x Q panel of A and a
  // Q x min(n, R) panel of B; 2 MiB more for the stack and the kernels' scratch.
  constexpr std::uint64_t kP = 512, kQ = 256, kR = 13824;
  // From an order of 13,824 on, the panels take 8 * 256 * (512 + 13,824) bytes = 28 MiB, which
  // makes 30 MiB with the fixed part. At order 0 the sum is 3 MiB.
  return 8 * kQ * (kP + std::min(n, kR)) + 2 * kMiB;
}

void allocation_failed(AllocationReporter& report, std::string_view name, std::uint64_t n,
                       std::size_t elem_bytes) {
  report.allocation_failed(name);
  std::uint64_t bytes = count_product(n, elem_bytes);
  // The need is rounded up while mib() rounds down, so an array one byte over the limit still
  // shows a need larger than what is available.
  std::string need = bytes == kTooBig ? std::string("more than 2^64 bytes")
                                      : std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
  const int threads = thread_budget();
  const MemoryLimit lim = limit_with(threads);
  std::string have = lim.bytes == kTooBig
                         ? std::string("unknown")
                         : mib(lim.bytes) + " available" + limit_account(lim, threads);
  throw Error(kExitMemory,
              "cannot allocate " + std::string(name) + ": " + need + " needed, " + have);
}

bool allocatable(std::uint64_t n, std::size_t elem_bytes) {
  const std::uint64_t bytes = count_product(n, elem_bytes);
  // An overflowed product has to be refused explicitly, as it would compare equal to the value for
  // no limit. The last bound keeps the size within the signed range of pointer differences.
  return bytes != kTooBig && bytes <= current_limit().bytes &&
         bytes <= std::numeric_limits<std::size_t>::max() / 2;
}

void* allocate_bytes(AllocationReporter& report, std::string_view name, std::uint64_t n,
                     std::size_t elem_bytes) {
  const std::uint64_t bytes = count_product(n, elem_bytes);
  if (bytes == 0) return nullptr;
  // The second allocatable() reads the limits again under the lowered budget, because free memory
  // may have moved since the search.
  if (!allocatable(n, elem_bytes) && !(fit_threads_to(bytes) && allocatable(n, elem_bytes)))
    allocation_failed(report, name, n, elem_bytes);
  void* p = map_bytes(static_cast<std::size_t>(bytes));
  if (!p) allocation_failed(report, name, n, elem_bytes);
  return p;
}

void check_allocatable(AllocationReporter& report, std::string_view name, std::uint64_t n,
                       std::size_t elem_bytes) {
  // Nothing is reserved by passing this check, but it can lower the thread budget just as a real
  // allocation would.
  const std::uint64_t bytes = count_product(n, elem_bytes);
  if (!allocatable(n, elem_bytes) && !(fit_threads_to(bytes) && allocatable(n, elem_bytes)))
    allocation_failed(report, name, n, elem_bytes);
}

std::uint64_t run_margin() { return margin_for(thread_budget()); }

void share_malloc_arena_under_address_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace relmat
