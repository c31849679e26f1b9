// Speed of the product phase on the integer path against a bare dsyrk of the same shape.
//
//   bench_intprod [nanimals [nloci [missing [rounds]]]]
//
// Defaults: 5000 animals, 50000 loci, 0.0 (share of genotypes with a missing allele), 3 rounds.
// Random genotype classes at random allele frequencies, centred on q and scaled by 1 / sqrt(sum
// 2pq) as scalemethod 1 does. Each round times, one after the other in this process, the integer
// product (form_g_integer: tables, the 8-bit product, the sparse and rank-one terms, the mirror)
// and one bare dsyrk of a preformed nanimals x nloci double matrix (upper triangle only, as the
// double path computes). Prints wall and process CPU seconds per round and the ratio dsyrk /
// integer of the same round; the machine is shared, so the ratios are the figures to read. Run
// with OPENBLAS_CORETYPE=Haswell, as the tests and CI do.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/memory.hpp"
#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "kernel/coded.hpp"
#include "kernel/intproduct.hpp"
#include "kernel/product.hpp"
#include "state/genomevar.hpp"

using namespace relmat;

namespace {

struct StderrReporter : AllocationReporter {
  void allocation_failed(std::string_view name) override {
    std::fprintf(stderr, "allocate %.*s Failed\n", static_cast<int>(name.size()), name.data());
  }
};

struct Span {
  double wall = 0, cpu = 0;
};

template <class F>
Span timed(F&& f) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(),
          cpu_seconds() - c0};
}

template <class T>
Array<T> big(std::size_t n) {
  Array<T> a(static_cast<T*>(map_bytes(n * sizeof(T))), n);
  if (n > 0 && !a.data()) {
    std::fprintf(stderr, "bench_intprod: cannot map %zu bytes\n", n * sizeof(T));
    std::exit(1);
  }
  return a;
}

// Classes, centred values and the common factor of a scalemethod-1 run.
// The coded genotypes' values beside one-byte classes, as the kernels read a panel.
struct BenchGenotypes : kernel::CodedGenotypes {
  Array<std::uint8_t> xclass;  // n x k, animal fastest
  kernel::Classes view() const { return panel(xclass.data(), n, 0, k); }
};

BenchGenotypes make_genotypes(const genomevar& g, const std::vector<double>& q, double missing,
                              unsigned seed) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals), k = q.size();
  BenchGenotypes x;
  x.n = n;
  x.k = k;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  x.xclass = big<std::uint8_t>(n * k);
  x.xcentred = big<double>(kClasses * k);
  x.xvalue = big<double>(kClasses * k);
  double sum = 0.0;
  for (double v : q) sum += 2.0 * v * (1.0 - v);
  x.xfactor = 1.0 / std::sqrt(sum);
  for (std::size_t l = 0; l < k; ++l) {
    const double ql = q[l], pl = 1.0 - ql;
    double code_value[kClasses];
    code_value[kLowLow] = -1.0;
    code_value[kHetOrOther] = 0.0;
    code_value[kHighHigh] = 1.0;
    code_value[kBothMissing] = ql * ql - pl * pl;
    code_value[kMissingLow] = -pl;
    code_value[kMissingHigh] = ql;
    for (int c = 0; c < kClasses; ++c) {
      x.xcentred[kClasses * l + c] = code_value[c] - (ql - 0.5) * 2;
      x.xvalue[kClasses * l + c] = x.xcentred[kClasses * l + c] * x.xfactor;
    }
    std::uint8_t* col = x.xclass.data() + l * n;
    for (std::size_t i = 0; i < n; ++i) {
      if (missing > 0.0 && u(rng) < missing) {
        col[i] = static_cast<std::uint8_t>(kBothMissing + rng() % 3);
      } else {
        col[i] = static_cast<std::uint8_t>((u(rng) < ql) + (u(rng) < ql));
      }
    }
  }
  return x;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int k = argc > 2 ? std::atoi(argv[2]) : 50000;
  const double missing = argc > 3 ? std::atof(argv[3]) : 0.0;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::size_t nn = static_cast<std::size_t>(n), kk = static_cast<std::size_t>(k);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  StderrReporter report;
  std::printf("%d animals x %d loci, %.1f%% genotypes with a missing allele, %d threads\n", n, k,
              100.0 * missing, threads);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> freq(0.05, 0.95);
  std::vector<double> q(kk);
  for (double& v : q) v = freq(rng);

  // The bare dsyrk's operand: the same classes expanded once to doubles.
  Array<double> z = big<double>(nn * kk);
  {
    genomevar g;
    g.nanimals = n;
    g.nloci = k;
    const BenchGenotypes x = make_genotypes(g, q, missing, 7);
    for (std::size_t l = 0; l < kk; ++l) {
      for (std::size_t i = 0; i < nn; ++i) {
        z[i + l * nn] = x.xvalue[kClasses * l + x.xclass[i + l * nn]];
      }
    }
  }
  Array<double> c = big<double>(nn * nn);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    genomevar g;
    g.nanimals = n;
    g.nloci = k;
    const BenchGenotypes x = make_genotypes(g, q, missing, 7);
    Array<double> gmatrix = big<double>(nn * nn);
    const Span integer =
        timed([&] { kernel::form_g_integer(x.view(), gmatrix.data(), 1024, threads, report); });
    const Span dsyrk = timed([&] { blas::syrk_upper(n, k, 1.0, z.data(), n, 0.0, c.data(), n); });
    // Agreement on the upper triangle, relative to the largest element.
    double largest = 0.0, diff = 0.0;
    for (std::size_t j = 0; j < nn; j += 7) {
      for (std::size_t i = 0; i <= j; i += 3) {
        largest = std::max(largest, std::abs(c[i + j * nn]));
        diff = std::max(diff, std::abs(c[i + j * nn] - gmatrix[i + j * nn]));
      }
    }
    ratios.push_back(dsyrk.wall / integer.wall);
    std::printf(
        "round %d: integer %.2f s wall (%.2f s CPU), dsyrk %.2f s wall (%.2f s CPU), "
        "dsyrk / integer %.2f, max difference %.1e of the largest element\n",
        r + 1, integer.wall, integer.cpu, dsyrk.wall, dsyrk.cpu, ratios.back(), diff / largest);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median dsyrk / integer: %.2f; peak RSS %.0f MiB\n", ratios[ratios.size() / 2],
              peak_rss_mib());
  return 0;
}
