#include "kernel/blas.hpp"

#include <algorithm>
#include <vector>

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int n);

namespace relmat::blas {

namespace {
int g_held = 0;  // work buffers OpenBLAS has mapped so far (it keeps them for the next call)
}  // namespace

int threads_that_fit(int threads, int held, std::uint64_t left) {
  if (left == kNoLimit) return threads;
  const std::uint64_t more = left / kBufferBytes;
  const std::uint64_t fit = static_cast<std::uint64_t>(std::max(held, 0)) + more;
  return static_cast<int>(std::min<std::uint64_t>(fit, static_cast<std::uint64_t>(threads)));
}

int threads_to_start(int threads) {
  const std::uint64_t left = address_space_left();
  if (left == kNoLimit) return threads;
  const std::uint64_t each = kBufferBytes + (std::uint64_t{8} << 20);  // and the thread's stack
  return static_cast<int>(std::clamp<std::uint64_t>(
      left / 2 / each, 1, static_cast<std::uint64_t>(std::max(threads, 1))));
}

void reserve_buffers(AllocationReporter& report) {
  if (g_held == 0 && threads_that_fit(1, 0, address_space_left()) < 1)
    allocation_failed(report, "BLAS work buffers", 1, kBufferBytes);
  reserve_address_space(g_held > 0 ? 0 : kBufferBytes);
}

void fit_threads(AllocationReporter& report) {
  const int threads = std::max(openblas_get_num_threads(), 1);
  const int fit = threads_that_fit(threads, g_held, address_space_left());
  if (fit < 1) allocation_failed(report, "BLAS work buffers", 1, kBufferBytes);
  if (fit < threads) openblas_set_num_threads(fit);
  g_held = std::max(g_held, fit);
  reserve_address_space(0);
}

int pocon_upper(int n, const double* a, int lda, double anorm, double& rcond) {
  std::vector<double> work(3 * static_cast<std::size_t>(std::max(n, 1)));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(n, 1)));
  int info = 0;
  dpocon_("U", &n, a, &lda, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
  return info;
}

}  // namespace relmat::blas
