#include "kernel/blas.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/threads.hpp"

namespace relmat::blas {

namespace {

int g_pending = 0;           // started workers whose buffer was not mapped when last counted
bool g_caller_held = false;  // the calling thread has made its first call

std::string read_maps() {
  std::ifstream in("/proc/self/maps", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Started workers whose buffer is not among the mappings yet.
int unmapped_workers() {
  const int workers = std::max(blas_threads_started() - 1, 0);
  return workers - std::min(buffer_maps(read_maps()), workers);
}

}  // namespace

int buffer_maps(std::string_view maps) {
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
    const std::uint64_t size = end - start;
    if (!named && size >= kMappedMin && size <= kBufferBytes) ++found;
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
  const std::uint64_t left = address_space_left();
  if (left == kNoLimit) return;
  // Each started worker maps its buffer on its own time and, when it cannot, retries for ever;
  // the calling thread maps its own on its first call. All must fit, whether the workers have
  // mapped theirs yet or not, so the outcome does not depend on how far they got.
  int pending = unmapped_workers();
  const int needed = pending + (g_caller_held ? 0 : 1);
  if (left < static_cast<std::uint64_t>(needed) * kBufferBytes)
    allocation_failed(report, "BLAS work buffers", static_cast<std::uint64_t>(needed),
                      kBufferBytes);
  // They fit: let the workers map them (a few milliseconds after start), so that the space the
  // arrays see counts them; one still late keeps its space held back.
  for (int waited_ms = 0; pending > 0 && waited_ms < 2000; ++waited_ms) {
    ::usleep(1000);
    pending = unmapped_workers();
  }
  g_pending = pending;
  reserve_address_space(static_cast<std::uint64_t>(pending + (g_caller_held ? 0 : 1)) *
                        kBufferBytes);
}

void fit_threads(AllocationReporter& report) {
  if (g_caller_held) return;
  const std::uint64_t left = address_space_left();
  if (left == kNoLimit) return;
  const int needed = g_pending + 1;
  if (left < static_cast<std::uint64_t>(needed) * kBufferBytes)
    allocation_failed(report, "BLAS work buffers", static_cast<std::uint64_t>(needed),
                      kBufferBytes);
  g_caller_held = true;
  reserve_address_space(static_cast<std::uint64_t>(g_pending) * kBufferBytes);
}

int pocon_upper(int n, const double* a, int lda, double anorm, double& rcond) {
  std::vector<double> work(3 * static_cast<std::size_t>(std::max(n, 1)));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(n, 1)));
  int info = 0;
  dpocon_("U", &n, a, &lda, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
  return info;
}

}  // namespace relmat::blas
