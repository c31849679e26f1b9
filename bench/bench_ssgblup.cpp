// bench_ssgblup: the single-step matrices on a generated pedigree, in process.
//
//   bench_ssgblup ainv RECORDS                 A⁻¹ by Henderson's rules (time, nonzeros)
//   bench_ssgblup a22 RECORDS GENOTYPED        A22⁻¹ by the dense and the sparse route, side by
//                                              side, and their largest difference
//
// The pedigree: 5% founders, then generations of equal size whose parents come from the two
// generations before (some inbreeding), a dam unknown one time in ten; the genotyped animals are
// the youngest records. The same arguments give the same pedigree. Wall times of one run each.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/outfile.hpp"
#include "base/reader.hpp"
#include "base/record.hpp"
#include "local/backend.hpp"
#include "pedigree/pedigree.hpp"
#include "ssgblup/a22inv.hpp"
#include "ssgblup/ainv.hpp"
#include "ssgblup/ssgblup.hpp"

namespace {

using namespace relmat;
using i32 = std::int32_t;

std::string pedigree_text(i32 records) {
  std::mt19937_64 rng(1);
  const i32 founders = std::max(1, records / 20);
  const i32 generation = std::max(1, (records - founders) / 10);
  std::string text;
  text.reserve(static_cast<std::size_t>(records) * 24);
  for (i32 i = 1; i <= records; ++i) {
    i32 s = 0, d = 0;
    if (i > founders) {
      // Parents from the previous two generations (or the founders).
      const i32 hi = i - 1 - (i - founders - 1) % generation;
      const i32 lo = std::max(1, hi - 2 * generation + 1);
      const auto pick = [&] {
        return lo + static_cast<i32>(rng() % static_cast<unsigned>(hi - lo + 1));
      };
      s = pick();
      d = rng() % 10 == 0 ? 0 : pick();
    }
    text += std::to_string(i) + ' ' + std::to_string(s) + ' ' + std::to_string(d) + '\n';
  }
  return text;
}

struct Herd {
  genomevar g;
  ssgblup::Pedigree ped;
  Herd(i32 records, i32 genotyped, RecordWriter& console) {
    g.pedigree_in.emplace(FreeReader::from_string(pedigree_text(records), "generated"));
    count_pedigree(g);
    ped.graph = pedigree::read_graph(g, console, std::cerr);
    ped.pos = allocate<i32>(console, "pos", static_cast<std::size_t>(genotyped));
    for (i32 k = 0; k < genotyped; ++k) ped.pos[static_cast<std::size_t>(k)] = records - 1 - k;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_ssgblup ainv RECORDS | a22 RECORDS GENOTYPED\n");
    return 2;
  }
  OutFile null_file = OutFile::create("/dev/null");
  RecordWriter console(null_file);
  const std::string what = argv[1];
  const i32 records = std::atoi(argv[2]);
  if (what == "ainv") {
    Herd h(records, 0, console);
    const double t0 = wall_seconds();
    const ssgblup::SparseUpper a =
        ssgblup::henderson_inverse(h.ped.graph, h.ped.sparse_a(), console);
    std::printf("A-inverse of %d records: %.3f s, %lld nonzeros in the upper triangle\n", records,
                wall_seconds() - t0, static_cast<long long>(a.nonzeros()));
    return 0;
  }
  if (what != "a22" || argc < 4) return 2;
  const i32 ng = std::atoi(argv[3]);
  Herd h(records, ng, console);
  LocalBackend be;
  double t0 = wall_seconds();
  h.ped.ainv = ssgblup::henderson_inverse(h.ped.graph, h.ped.sparse_a(), console);
  const double t_ainv = wall_seconds() - t0;
  Matrix dense, sparse;
  double ld_dense = 0.0, ld_sparse = 0.0;
  t0 = wall_seconds();
  ssgblup::invert_a22(be, console, h.ped, ng, ssgblup::A22Route::kDense, dense, ld_dense, nullptr);
  const double t_dense = wall_seconds() - t0;
  t0 = wall_seconds();
  ssgblup::invert_a22(be, console, h.ped, ng, ssgblup::A22Route::kSparse, sparse, ld_sparse,
                      nullptr);
  const double t_sparse = wall_seconds() - t0;
  double diff = 0.0;
  for (std::size_t e = 0; e < dense.a.size(); ++e)
    diff = std::max(diff, std::fabs(dense.a[e] - sparse.a[e]));
  std::printf(
      "records %d, genotyped %d: dense route %.3f s, sparse route %.3f s (+ A-inverse %.3f s); "
      "largest difference %.2e, log|A22| %.10g vs %.10g; auto chooses %s\n",
      records, ng, t_dense, t_sparse, t_ainv, diff, ld_dense, ld_sparse,
      ssgblup::SparseA22(h.ped.ainv, h.ped.pos.data(), ng).faster_than_dense() ? "sparse"
                                                                               : "dense");
  return 0;
}
