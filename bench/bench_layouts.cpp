// Writing a dense G in the layouts of $OUT_LAYOUT against the default text file, in one process:
// the layouts read the matrix in code order (a permutation of its rows), the default text file in
// storage order, so the bench shows what the permuted reads cost.
//
//   bench_layouts DIR [NANIMALS [ROUNDS]]   (defaults 5000 3; DIR receives the files)
//
// The animals' codes put every genotyped animal in a shuffled order (fixed seed), as a pedigree
// that lists them in another order than the marker file does. The figures are medians over
// rounds; each writer removes its previous file first.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "local/backend.hpp"
#include "sink/writer.hpp"
#include "state/id_table.hpp"
#include "timing.hpp"

using namespace relmat;
using bench::median;
using bench::now;

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_layouts DIR [NANIMALS [ROUNDS]]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::int64_t n = argc > 2 ? std::atoll(argv[2]) : 5000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::filesystem::create_directories(dir);

  OutFile devnull = OutFile::create("/dev/null");
  RecordWriter console(devnull);
  LocalBackend be;
  Matrix m = be.make_matrix(console, "gmatrix", n);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i <= j; ++i) m.global(i, j) = i == j ? 1.0 + u(rng) : u(rng);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n)), pedigree;
  std::iota(ids.begin(), ids.end(), 1000);
  pedigree = ids;
  std::shuffle(pedigree.begin(), pedigree.end(), rng);
  const IdTable table = IdTable::from_integers(pedigree, ids);
  const InputRegistry inputs;

  struct Side {
    const char* name;
    sink::Layout layout;
    std::vector<double> s;
  };
  std::vector<Side> sides = {{"default text", sink::Layout::kText, {}},
                             {"asreml", sink::Layout::kAsreml, {}},
                             {"codes", sink::Layout::kCodes, {}},
                             {"ids", sink::Layout::kIds, {}}};
  const double logdet = -1.0;
  for (int r = 0; r < rounds; ++r) {
    for (Side& side : sides) {
      const std::string path = (dir / (std::string("G.") + side.name + ".txt")).string();
      std::filesystem::remove(path);
      const double t = now();
      sink::write_dense(be, path, side.layout, m, ids.data(), nullptr, &logdet, inputs, &table);
      side.s.push_back(now() - t);
    }
  }
  std::printf("writing G of %ld animals, medians of %d rounds\n", static_cast<long>(n), rounds);
  const double base = median(sides[0].s);
  for (const Side& side : sides) {
    const std::string path = (dir / (std::string("G.") + side.name + ".txt")).string();
    std::printf("  %-14s %8.3f s  %7.0f MB  %.2f x the default\n", side.name, median(side.s),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, median(side.s) / base);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak memory %.0f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
