#include "base/memory.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/record.hpp"

namespace relmat {

namespace {
std::uint64_t g_test_limit = 0;
constexpr std::size_t kHugeAdviceBytes = std::size_t{4} << 20;
constexpr std::uint64_t kTooBig = std::numeric_limits<std::uint64_t>::max();
}  // namespace

void set_memory_limit_for_tests(std::uint64_t bytes) { g_test_limit = bytes; }

std::uint64_t available_memory() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return kTooBig;
  char line[256];
  std::uint64_t kb = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "MemAvailable: %lu kB", &kb) == 1) {
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found ? kb * 1024 : kTooBig;
}

void* map_bytes(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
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

void allocation_failed(RecordWriter& console, std::string_view name, std::uint64_t n,
                       std::size_t elem_bytes) {
  console.line("allocate " + std::string(name) + " Failed");
  std::uint64_t bytes = count_product(n, elem_bytes);
  std::string need = bytes == kTooBig ? std::string("more than 2^64 bytes")
                                      : std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
  std::uint64_t avail = g_test_limit ? g_test_limit : available_memory();
  std::string have = avail == kTooBig ? std::string("unknown")
                                      : std::to_string(avail >> 20) + " MiB";
  throw Error(kExitMemory, "cannot allocate " + std::string(name) + ": " + need +
                               " needed, " + have + " available");
}

void* allocate_bytes(RecordWriter& console, std::string_view name, std::uint64_t n,
                     std::size_t elem_bytes) {
  const std::uint64_t bytes = count_product(n, elem_bytes);
  if (bytes == 0) return nullptr;
  const std::uint64_t limit = g_test_limit ? g_test_limit : available_memory();
  if (bytes == kTooBig || bytes > limit || bytes > std::numeric_limits<std::size_t>::max() / 2)
    allocation_failed(console, name, n, elem_bytes);
  void* p = map_bytes(static_cast<std::size_t>(bytes));
  if (!p) allocation_failed(console, name, n, elem_bytes);
  return p;
}

}  // namespace relmat
