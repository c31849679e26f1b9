// Speed of the G product and of the G file.
//
//   bench_grm [nanimals [nloci [block_loci [rounds [parts]]]]]
//
// Defaults: 5000 animals, 50000 loci, the module's block (0 also means that), 2 rounds, and
// parts "all"; "product" or "write" runs only that half.
// Random genotype classes and values. Times (wall and process CPU) form_g against one bare dsyrk
// of the same shape on a preformed nanimals x nloci matrix (best of the rounds), and write_g_file
// into a file in the temporary directory and into /dev/null; prints GFLOPS, records/s, MB/s and the
// peak RSS. Run with OPENBLAS_CORETYPE=Haswell, as the tests and CI do.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "kernel/coded.hpp"
#include "kernel/product.hpp"
#include "sink/gfile.hpp"
#include "state/genomevar.hpp"

using namespace relmat;

namespace {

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
    std::fprintf(stderr, "bench_grm: cannot map %zu bytes\n", n * sizeof(T));
    std::exit(1);
  }
  return a;
}

std::string padded(const std::string& name) {
  std::string s = name;
  s.resize(kFileNameLength, ' ');
  return s;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Random genotype classes and values for g.
// The coded genotypes' values beside one-byte classes, as the kernels read a panel.
struct BenchGenotypes : kernel::CodedGenotypes {
  Array<std::uint8_t> xclass;  // n x k, animal fastest
  kernel::Classes view() const { return panel(xclass.data(), n, 0, k); }
};

BenchGenotypes make_genotypes(const genomevar& g, std::mt19937_64& rng) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  const std::size_t m = static_cast<std::size_t>(g.nloci);
  BenchGenotypes x;
  x.n = n;
  x.k = m;
  x.xclass = big<std::uint8_t>(n * m);
  x.xvalue = big<double>(6 * m);
  x.mfreq = big<double>(5 * m);
  std::uniform_int_distribution<int> cls(0, 5);
  // Diagonals near 1 and small off-diagonals, as in a real G.
  std::normal_distribution<double> val(
      0.0, 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(m, 1))));
  for (std::size_t i = 0; i < n * m; ++i) x.xclass[i] = static_cast<std::uint8_t>(cls(rng));
  for (std::size_t i = 0; i < 6 * m; ++i) x.xvalue[i] = val(rng);
  return x;
}

// VmHWM of /proc/self/status in MiB; reset_peak() starts it again from the current RSS.
double vm_hwm_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb / 1024.0;
}
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Rounds alternate the bare call and form_g so that load from other processes hits both alike.
void bench_product(genomevar& g, Array<double>& gmatrix, RecordWriter& console, int block,
                   int rounds, std::mt19937_64& rng) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals), m = static_cast<std::size_t>(g.nloci);
  const double flops = static_cast<double>(n) * static_cast<double>(n + 1) * static_cast<double>(m);
  const BenchGenotypes x = make_genotypes(g, rng);
  // Z of the bare call, touched off the clock. The kernel leaves the classes in place.
  Array<double> z = big<double>(n * m);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t k = 0; k < n; ++k) z[k + j * n] = x.xvalue[x.xclass[k + j * n] + 6 * j];
  }
  const kernel::Classes classes = x.view();
  Array<double> c = big<double>(n * n);
  std::fill(c.begin(), c.end(), 0.0);
  std::fill(gmatrix.begin(), gmatrix.end(), 0.0);

  Span best_bare{1e300, 0}, best_prod{1e300, 0};
  for (int round = 0; round < rounds; ++round) {
    const Span bare = timed([&] {
      blas::syrk_upper(g.nanimals, g.nloci, 1.0, z.data(), std::max(g.nanimals, 1), 0.0, c.data(),
                       std::max(g.nanimals, 1));
    });
    const Span prod =
        timed([&] { kernel::form_g_blocked(classes, gmatrix.data(), console, block); });
    std::printf(
        "round %d  bare dsyrk wall %7.3f s cpu %7.3f s %6.1f GFLOPS | form_g wall %7.3f s "
        "cpu %7.3f s %6.1f GFLOPS | ratio %.3f\n",
        round + 1, bare.wall, bare.cpu, flops / bare.wall * 1e-9, prod.wall, prod.cpu,
        flops / prod.wall * 1e-9, bare.wall / prod.wall);
    if (bare.wall < best_bare.wall) best_bare = bare;
    if (prod.wall < best_prod.wall) best_prod = prod;
  }
  std::printf("best of %d   bare dsyrk %6.1f GFLOPS  form_g %6.1f GFLOPS  form_g / bare %.3f\n",
              rounds, flops / best_bare.wall * 1e-9, flops / best_prod.wall * 1e-9,
              best_bare.wall / best_prod.wall);

  std::printf("peak RSS with the preformed Z %.0f MiB (Z %.0f MiB)\n", vm_hwm_mib(),
              mib(n * m * 8));
  // Memory of the product alone: G, the classes and the block buffer, never Z.
  z.reset();
  c.reset();
  reset_peak();
  kernel::form_g_blocked(classes, gmatrix.data(), console, block);
  std::printf("peak RSS during form_g %.0f MiB (G %.0f MiB, classes %.0f MiB, block %.0f MiB)\n",
              vm_hwm_mib(), mib(n * n * 8), mib(n * m),
              mib(n * static_cast<std::size_t>(block) * 8));
}

// A G like a real one: diagonal near 1, small off-diagonals, exactly symmetric.
void fill_g(const genomevar& g, Array<double>& gmatrix, std::mt19937_64& rng) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  std::normal_distribution<double> off(0.0, 0.03);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c; r < n; ++r) {
      gmatrix[r + c * n] = gmatrix[c + r * n] = off(rng) + (r == c ? 1.0 : 0.0);
    }
  }
}

void bench_write(genomevar& g, const Array<double>& gmatrix, int rounds) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  Array<std::int32_t> idnum = big<std::int32_t>(n);
  for (std::size_t i = 0; i < n; ++i) idnum[i] = static_cast<std::int32_t>(1000000 + 7 * i);
  const double records = static_cast<double>(n) * static_cast<double>(n + 1) / 2;
  const double bytes = records * 49;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("bench_grm_" + std::to_string(getpid()) + ".txt");
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& target : {file.string(), std::string("/dev/null")}) {
      g.gmatrixfile = padded(target);
      try {
        const Span w = timed([&] {
          write_upper_text(file_name(g.gmatrixfile), gmatrix.data(),
                           static_cast<std::size_t>(g.nanimals), idnum.data(), nullptr,
                           InputRegistry{});
        });
        std::printf("write_g_file %-28s wall %7.3f s  cpu %7.3f s  %6.2f M records/s  %6.0f MB/s\n",
                    target.c_str(), w.wall, w.cpu, records / w.wall * 1e-6, bytes / w.wall * 1e-6);
      } catch (const Error& e) {
        std::fprintf(stderr, "bench_grm: %s\n", e.what());
      }
    }
  }
  std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  const int nanimals = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5000;
  const int nloci = argc > 2 ? std::max(0, std::atoi(argv[2])) : 50000;
  const int block = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3])
                                                       : kernel::product_block_loci(nanimals);
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  const std::string parts = argc > 5 ? argv[5] : "all";
  const char* coretype = std::getenv("OPENBLAS_CORETYPE");
  std::printf("nanimals %d  nloci %d  block %d loci  OPENBLAS_CORETYPE=%s\n", nanimals, nloci,
              block, coretype ? coretype : "-");

  std::mt19937_64 rng(20240611);
  OutFile null_out = OutFile::create("/dev/null");
  RecordWriter console(null_out);
  genomevar g;
  g.nanimals = nanimals;
  g.nloci = nloci;
  Array<double> gmatrix = allocate<double>(console, "gmatrix",
                                           count_product(static_cast<std::uint64_t>(g.nanimals),
                                                         static_cast<std::uint64_t>(g.nanimals)));
  if (parts != "write") bench_product(g, gmatrix, console, block, rounds, rng);
  if (parts != "product") {
    fill_g(g, gmatrix, rng);
    bench_write(g, gmatrix, rounds);
  }
  // After a product run this is the peak since the reset before the last form_g.
  std::printf("peak RSS (getrusage) %.0f MiB\n", peak_rss_mib());
  return 0;
}
