// Time per value of the 24-column real field (and the F6.3 field), fast path against the
// std::to_chars reference, over value mixes typical of relationship matrices; also whole
// "animal animal value" records built from preformatted integer fields, on 1 and 2 threads.
//
// Usage: bench_format [values per set, default 2000000]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using FormatFn = void (*)(char*, double);

std::vector<double> uniform_g(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-0.2, 2.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// Three in ten small off-diagonal values around 1e-3 (exponent form), the rest as above.
std::vector<double> mixed_g(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-0.2, 2.0);
  std::normal_distribution<double> small(0.0, 1e-3);
  std::vector<double> v(n);
  for (double& x : v) x = gen() % 10 < 3 ? small(gen) : u(gen);
  return v;
}

// Formats every value into a rolling buffer; the checksum keeps the work observable.
std::uint64_t run_fields(FormatFn fn, int width, const double* v, std::size_t n) {
  char buf[64 * 24];
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char* out = buf + (i % 64) * static_cast<std::size_t>(width);
    fn(out, v[i]);
    sum += static_cast<unsigned char>(out[width - 2]);
  }
  return sum;
}

// Records of two preformatted 12-column ids and the 24-column value, one per line.
std::uint64_t run_records(FormatFn fn, const double* v, std::size_t n) {
  constexpr std::size_t kRecord = 2 * relmat::kInt12Width + relmat::kReal24Width + 1;
  std::vector<char> block(4096 * kRecord);
  char id[2][relmat::kInt12Width];
  relmat::format_int12(id[0], 123456);
  relmat::format_int12(id[1], 654321);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char* rec = block.data() + (i % 4096) * kRecord;
    std::memcpy(rec, id[0], relmat::kInt12Width);
    std::memcpy(rec + relmat::kInt12Width, id[1], relmat::kInt12Width);
    fn(rec + 2 * relmat::kInt12Width, v[i]);
    rec[kRecord - 1] = '\n';
    sum += static_cast<unsigned char>(rec[kRecord - 3]);
  }
  return sum;
}

// Best of several repetitions (the machine is shared), in ns per value, split over `threads`.
template <class Work>
double best_ns(std::size_t n, int threads, Work work) {
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      const std::size_t lo = n * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
      const std::size_t hi =
          n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
      pool.emplace_back([&, t, lo, hi] { sums[static_cast<std::size_t>(t)] = work(lo, hi); });
    }
    for (std::thread& th : pool) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t total = 0;
    for (std::uint64_t x : sums) total += x;
    if (total == 1) std::puts("");  // never true in practice; keeps `total` alive
    best = std::min(best, s * 1e9 / static_cast<double>(n));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  struct Set {
    const char* name;
    std::vector<double> values;
  } sets[] = {{"G uniform in [-0.2, 2]", uniform_g(n, 1)}, {"G with 30% near 1e-3", mixed_g(n, 2)}};

  // The two implementations must agree on the benchmarked values.
  for (const Set& s : sets) {
    for (double x : s.values) {
      char a[relmat::kReal24Width];
      char b[relmat::kReal24Width];
      relmat::format_real24(a, x);
      relmat::detail::format_real24_reference(b, x);
      if (std::memcmp(a, b, sizeof a) != 0) {
        std::fprintf(stderr, "mismatch at %.17g\n", x);
        return 1;
      }
    }
  }

  std::printf("%-26s %-10s %8s %8s %8s\n", "values", "field", "ref ns", "fast ns", "speedup");
  for (const Set& s : sets) {
    const double* v = s.values.data();
    struct Field {
      const char* name;
      FormatFn ref;
      FormatFn fast;
      int width;
    } fields[] = {
        {"real24", relmat::detail::format_real24_reference, relmat::format_real24,
         relmat::kReal24Width},
        {"f63", relmat::detail::format_f63_reference, relmat::format_f63, relmat::kF63Width},
    };
    for (const Field& f : fields) {
      const double r = best_ns(n, 1, [&](std::size_t lo, std::size_t hi) {
        return run_fields(f.ref, f.width, v + lo, hi - lo);
      });
      const double q = best_ns(n, 1, [&](std::size_t lo, std::size_t hi) {
        return run_fields(f.fast, f.width, v + lo, hi - lo);
      });
      std::printf("%-26s %-10s %8.1f %8.1f %7.1fx\n", s.name, f.name, r, q, r / q);
    }
  }

  std::printf("\n%-26s %-8s %12s %12s\n", "records (id id value)", "threads", "ref Mrec/s",
              "fast Mrec/s");
  for (const Set& s : sets) {
    const double* v = s.values.data();
    for (int threads : {1, 2}) {
      const double r = best_ns(n, threads, [&](std::size_t lo, std::size_t hi) {
        return run_records(relmat::detail::format_real24_reference, v + lo, hi - lo);
      });
      const double q = best_ns(n, threads, [&](std::size_t lo, std::size_t hi) {
        return run_records(relmat::format_real24, v + lo, hi - lo);
      });
      std::printf("%-26s %-8d %12.1f %12.1f\n", s.name, threads, 1e3 / r, 1e3 / q);
    }
  }
  return 0;
}
