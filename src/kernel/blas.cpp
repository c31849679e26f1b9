#include "kernel/blas.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/threads.hpp"

namespace relmat::blas {

namespace {

std::string read_maps() {
  std::ifstream in("/proc/self/maps", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// From one reading of the mappings: the address space mapped, and that of the buffers of the
// started threads (the calling thread's included) not among the mappings yet.
AddressSpaceUse buffer_use() {
  const std::string maps = read_maps();
  AddressSpaceUse use;
  use.mapped = mapped_total(maps);
  const int threads = std::max(blas_threads_started(), 1);
  const int mapped = std::min(buffer_maps(maps, own_mappings()), threads);
  use.pending = static_cast<std::uint64_t>(threads - mapped) * kBufferBytes;
  return use;
}

// Refuses when the buffers not yet mapped do not fit in the address space left.
void check_pending(AllocationReporter& report) {
  const AddressSpaceUse use = buffer_use();
  const std::uint64_t limit = address_space_limit();
  const std::uint64_t left = limit > use.mapped ? limit - use.mapped : 0;
  if (left < use.pending)
    allocation_failed(report, "BLAS work buffers", use.pending / kBufferBytes, kBufferBytes);
}

}  // namespace

std::uint64_t mapped_total(std::string_view maps) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < maps.size();) {
    const std::size_t nl = std::min(maps.find('\n', at), maps.size());
    const std::string_view line = maps.substr(at, nl - at);
    at = nl + 1;
    std::uint64_t start = 0, end = 0;
    const char* e = line.data() + line.size();
    auto r = std::from_chars(line.data(), e, start, 16);
    if (r.ec != std::errc() || r.ptr == e || *r.ptr != '-') continue;
    r = std::from_chars(r.ptr + 1, e, end, 16);
    if (r.ec == std::errc() && end >= start) total += end - start;
  }
  return total;
}

int buffer_maps(std::string_view maps,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& own) {
  int found = 0;
  for (std::size_t at = 0; at < maps.size();) {
    const std::size_t nl = std::min(maps.find('\n', at), maps.size());
    const std::string_view line = maps.substr(at, nl - at);
    at = nl + 1;
    // "start-end perms offset dev inode [path]"
    std::uint64_t start = 0, end = 0;
    const char* p = line.data();
    const char* e = p + line.size();
    auto r = std::from_chars(p, e, start, 16);
    if (r.ec != std::errc() || r.ptr == e || *r.ptr != '-') continue;
    r = std::from_chars(r.ptr + 1, e, end, 16);
    if (r.ec != std::errc() || end < start) continue;
    std::string_view rest(r.ptr, static_cast<std::size_t>(e - r.ptr));
    if (rest.substr(0, 5) != " rw-p") continue;
    // The fields after the permissions: offset, device, inode, then a path for named mappings.
    int field = 0;
    bool named = false;
    for (std::size_t i = 5; i < rest.size();) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      if (i == rest.size()) break;
      const std::size_t j = std::min(rest.find(' ', i), rest.size());
      const std::string_view tok = rest.substr(i, j - i);
      if (field == 2 && tok != "0") named = true;
      if (field >= 3) named = true;
      ++field;
      i = j;
    }
    if (named) continue;
    // The kernel merges neighbouring anonymous mappings: buffers mapped side by side show as one
    // region of several buffers' size, and may share it with the run's own arrays.
    std::uint64_t size = end - start;
    for (const auto& [first, last] : own) {
      const std::uint64_t lo = std::max(first, start), hi = std::min(last, end);
      if (lo < hi) size -= hi - lo;
    }
    found += static_cast<int>(size / kMappedMin);
  }
  return found;
}

int threads_to_start(int threads) {
  const std::uint64_t left = address_space_left();
  if (left == kNoLimit) return threads;
  const std::uint64_t each = kBufferBytes + (std::uint64_t{8} << 20);  // and the thread's stack
  return static_cast<int>(std::clamp<std::uint64_t>(
      left / 2 / each, 1, static_cast<std::uint64_t>(std::max(threads, 1))));
}

void reserve_buffers(AllocationReporter& report) {
  if (address_space_left() == kNoLimit) return;
  // Each started worker maps its buffer on its own time and, when it cannot, retries for ever;
  // the calling thread maps its own on its first call. All must fit, whether mapped yet or not,
  // so the outcome does not depend on how far the workers got; every later allocation keeps the
  // space of those still to come.
  check_pending(report);
  set_address_space_reserve(&buffer_use);
}

void fit_threads(AllocationReporter& report) {
  if (address_space_left() == kNoLimit) return;
  check_pending(report);
}

int pocon_upper(int n, const double* a, int lda, double anorm, double& rcond) {
  std::vector<double> work(3 * static_cast<std::size_t>(std::max(n, 1)));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(n, 1)));
  int info = 0;
  dpocon_("U", &n, a, &lda, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
  return info;
}

}  // namespace relmat::blas
