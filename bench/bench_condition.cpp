// Cost of the condition estimate that follows the factorisation of G.
//
//   bench_condition [nanimals [rounds]]
//
// Defaults: 4000 animals, 3 rounds. Builds a random positive-definite G (a Gram matrix plus a
// small diagonal) and times, best of the rounds (wall): the 1-norm pass over G's upper triangle,
// dpotrf, and dpocon on the factor; prints each and the norm plus estimate against the
// factorisation (ratio). Run with OPENBLAS_CORETYPE=Haswell, as the tests and CI do.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/clock.hpp"
#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "local/backend.hpp"

using namespace relmat;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int k = n / 2;
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<double> z(un * static_cast<std::size_t>(k)), g0(un * un, 0.0);
  std::mt19937 rng(1);
  std::normal_distribution<double> e(0.0, 1.0);
  for (double& v : z) v = e(rng);
  blas::syrk_upper(n, k, 1.0 / k, z.data(), n, 0.0, g0.data(), n);
  for (std::size_t i = 0; i < un; ++i) g0[i + i * un] += 0.01;
  LocalBackend be;
  double best_norm = 1e300, best_potrf = 1e300, best_pocon = 1e300, rc = 0.0;
  for (int round = 0; round < rounds; ++round) {
    Matrix gm = whole_matrix(
        Array<double>(static_cast<double*>(map_bytes(un * un * sizeof(double))), un * un), n);
    std::copy(g0.begin(), g0.end(), gm.a.data());
    double t0 = wall_seconds();
    const double anorm = grm::norm1_upper(gm, be);
    best_norm = std::min(best_norm, wall_seconds() - t0);
    t0 = wall_seconds();
    if (be.factorise(gm) != 0) {
      std::fprintf(stderr, "not positive definite\n");
      return 1;
    }
    best_potrf = std::min(best_potrf, wall_seconds() - t0);
    t0 = wall_seconds();
    rc = be.rcond(gm, anorm);
    best_pocon = std::min(best_pocon, wall_seconds() - t0);
  }
  std::printf("animals                   %d\n", n);
  std::printf("1-norm pass               %.3f s\n", best_norm);
  std::printf("dpotrf                    %.3f s\n", best_potrf);
  std::printf("dpocon                    %.3f s  (rcond %.3g)\n", best_pocon, rc);
  std::printf("norm + dpocon / dpotrf    %.3f\n", (best_norm + best_pocon) / best_potrf);
  return 0;
}
