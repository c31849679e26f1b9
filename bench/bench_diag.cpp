// Cost of the diagnostics pass over G and A22.
//
//   bench_diag [nanimals [rounds]]
//
// Defaults: 5000 animals, 3 rounds. Builds a random symmetric G and A22 (A of half-sib families)
// and times diag::analyse (best of the rounds, wall: the duplicates' pass over G as formed and the
// pass over G and A22) against a yardstick: one plain pass summing the same two upper triangles.
// Prints both, their ratio, the pairs per second and the picture's size. Run with
// OPENBLAS_CORETYPE=Haswell, as the tests and CI do.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/clock.hpp"
#include "diag/diag.hpp"

using namespace relmat;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<double> g(n * n), a(n * n);
  std::mt19937 rng(1);
  std::normal_distribution<double> e(0.0, 0.05);
  constexpr std::size_t kFamily = 40;  // half sibs: A 0.25 inside a family
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c; r < n; ++r) {
      const double av = r == c ? 1.0 : (r / kFamily == c / kFamily ? 0.25 : 0.0);
      a[r + c * n] = a[c + r * n] = av;
      g[r + c * n] = g[c + r * n] = av + e(rng);
    }
  }
  std::vector<std::int32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i + 1);

  double best_pass = 1e300, best_yard = 1e300, sink = 0.0;
  std::size_t svg_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    double t0 = wall_seconds();
    double s = 0.0;
    for (std::size_t c = 1; c < n; ++c) {
      const double* gc = g.data() + c * n;
      const double* ac = a.data() + c * n;
      for (std::size_t r = 0; r < c; ++r) s += gc[r] * ac[r];
    }
    best_yard = std::min(best_yard, wall_seconds() - t0);
    sink += s;
    t0 = wall_seconds();
    const diag::Report rep = diag::analyse(g.data(), a.data(), n, nullptr);
    best_pass = std::min(best_pass, wall_seconds() - t0);
    svg_bytes = diag::svg_picture(rep, ids.data()).size();
    sink += rep.r_off;
  }
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  std::printf("animals                   %zu\n", n);
  std::printf("diagnostics pass          %.3f s  %.0f M pairs/s\n", best_pass,
              pairs / best_pass / 1e6);
  std::printf("yardstick (sum of G*A)    %.3f s  ratio %.2f\n", best_yard, best_pass / best_yard);
  std::printf("picture                   %zu bytes\n", svg_bytes);
  std::fprintf(stderr, "(%g)\n", sink);
  return 0;
}
