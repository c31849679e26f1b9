// The compressed text writer: the text G of N animals written as BGZF (a result named .gz)
// against the plain text write, at 2 and 4 threads, in the same process.
//
//   bench_gzip GRM_BIN DIR [ROUNDS]   (defaults: 3 rounds)
//
// GRM_BIN is a float32 .grm.bin (GCTA lower triangle, row by row) of a real G, such as relmat
// writes with $OUT_FORMAT 1: its values make the text that is compressed, so the sizes are those
// of a real G file, not of random numbers. DIR receives G.txt and G.txt.gz; each writer removes
// its previous round's file just before it writes, as a run repeated in one folder frees it.
// Figures are medians over rounds: wall seconds of each write, the ratio compressed / plain, and
// the size of each file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/infile.hpp"
#include "base/inputs.hpp"
#include "base/threads.hpp"
#include "sink/gfile.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace relmat;
using bench::median;
using bench::now;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_gzip GRM_BIN DIR [ROUNDS]\n");
    return 2;
  }
  const std::string bin = argv[1];
  const fs::path dir = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  fs::create_directories(dir);

  // The lower triangle: n (n + 1) / 2 floats.
  InFile in(bin);
  const std::uint64_t values = in.size() / 4;
  const std::size_t n = static_cast<std::size_t>((std::sqrt(8.0 * values + 1.0) - 1.0) / 2.0);
  if (n * (n + 1) / 2 != values) {
    std::fprintf(stderr, "%s: %llu floats is no triangle\n", bin.c_str(),
                 static_cast<unsigned long long>(values));
    return 2;
  }
  std::vector<float> tri(values);
  if (in.read(tri.data(), values * 4) != values * 4) {
    std::fprintf(stderr, "%s: short read\n", bin.c_str());
    return 2;
  }
  std::vector<double> g(n * n);
  for (std::size_t i = 0, t = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j, ++t) g[i * n + j] = g[j * n + i] = tri[t];
  }
  std::vector<std::int32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(1001 + i);

  const InputRegistry inputs;
  const std::string plain = (dir / "G.txt").string(), gz = (dir / "G.txt.gz").string();
  std::printf("G of %zu animals (%zu records), %d rounds\n", n, n * (n + 1) / 2, rounds);
  std::printf("threads  plain s  gz s   gz/plain  plain bytes  gz bytes   size ratio\n");
  for (const int threads : {2, 4}) {
    set_thread_budget(threads);
    std::vector<double> tp, tg;
    for (int r = 0; r < rounds; ++r) {
      fs::remove(plain);
      double t0 = now();
      write_upper_text(plain, g.data(), n, ids.data(), nullptr, inputs);
      tp.push_back(now() - t0);
      fs::remove(gz);
      t0 = now();
      write_upper_text(gz, g.data(), n, ids.data(), nullptr, inputs);
      tg.push_back(now() - t0);
    }
    const double p = median(tp), z = median(tg);
    const auto bp = fs::file_size(plain), bz = fs::file_size(gz);
    std::printf("%7d  %7.2f  %5.2f  %8.2f  %11ju  %9ju  %10.3f\n", threads, p, z, z / p,
                static_cast<std::uintmax_t>(bp), static_cast<std::uintmax_t>(bz),
                static_cast<double>(bz) / static_cast<double>(bp));
  }
  return 0;
}
