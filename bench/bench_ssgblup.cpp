// bench_ssgblup: the single-step matrices on a generated pedigree, in process.
//
//   bench_ssgblup ainv RECORDS                 A⁻¹ by Henderson's rules (time, nonzeros)
//   bench_ssgblup a22 RECORDS GENOTYPED        A22⁻¹ by the dense and the sparse route, side by
//                                              side, and their largest difference
//   bench_ssgblup parts PEDIGREE IDS [fill]    the dense route's steps one by one on a pedigree
//                                              file and its genotyped IDs (gen_pedigree's files):
//                                              inbreeding, A⁻¹, the sparse route's ordering, A22,
//                                              its factor and inverse (not with `fill`)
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
#include "pedigree/phase.hpp"
#include "ssgblup/a22inv.hpp"
#include "ssgblup/ainv.hpp"
#include "ssgblup/ssgblup.hpp"
#include "state/genomevar.hpp"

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
  pedigree::Pedigree ped;
  Herd(i32 records, i32 genotyped, RecordWriter& console) {
    FreeReader in = FreeReader::from_string(pedigree_text(records), "generated");
    ped.graph = pedigree::read_graph(&in, count_pedigree(in), console, std::cerr);
    ped.pos = allocate<i32>(console, "pos", static_cast<std::size_t>(genotyped));
    for (i32 k = 0; k < genotyped; ++k) ped.pos[static_cast<std::size_t>(k)] = records - 1 - k;
  }
};

// The dense route's steps on a pedigree file, each timed (wall) on its own.
int parts(const char* ped_file, const char* ids_file, bool invert, RecordWriter& console) {
  FreeReader in(ped_file);
  const i32 records = count_pedigree(in);
  pedigree::Pedigree ped;
  double t0 = wall_seconds();
  ped.graph = pedigree::read_graph(&in, records, console, std::cerr);
  const double t_read = wall_seconds() - t0;
  std::vector<i32> ids;
  if (std::FILE* f = std::fopen(ids_file, "r")) {
    for (int id; std::fscanf(f, "%d", &id) == 1;) ids.push_back(id);
    std::fclose(f);
  }
  {
    std::vector<std::pair<i32, i32>> by_id;
    for (i32 p = 0; p < ped.graph.n; ++p) by_id.push_back({ped.graph.ids()[p], p});
    std::sort(by_id.begin(), by_id.end());
    const i32 ng = static_cast<i32>(ids.size());
    ped.pos = allocate<i32>(console, "pos", ids.size());
    for (i32 k = 0; k < ng; ++k) {
      const auto it = std::lower_bound(by_id.begin(), by_id.end(), std::make_pair(ids[k], 0));
      ped.pos[static_cast<std::size_t>(k)] = it->second;
    }
  }
  const i32 ng = static_cast<i32>(ids.size());
  double t_method[2];
  for (const auto method : {pedigree::Inbreeding::kWalks, pedigree::Inbreeding::kWindow}) {
    t0 = wall_seconds();
    pedigree::SparseA a(ped.graph.n, ped.graph.sire(), ped.graph.dam(), ped.graph.order.data(),
                        method);
    t_method[method == pedigree::Inbreeding::kWindow] = wall_seconds() - t0;
  }
  t0 = wall_seconds();
  ped.sparse_a();
  const double t_f = wall_seconds() - t0;
  t0 = wall_seconds();
  const ssgblup::SparseUpper ainv = ssgblup::henderson_inverse(ped.graph, ped.sparse_a(), console);
  const double t_ainv = wall_seconds() - t0;
  t0 = wall_seconds();
  const bool sparse_faster = ssgblup::SparseA22(ainv, ped.pos.data(), ng).faster_than_dense();
  const double t_order = wall_seconds() - t0;
  LocalBackend be;
  Matrix am = be.make_matrix(console, "A22", ng);
  t0 = wall_seconds();
  pedigree::fill_a22(am, ped.sparse_a(), ped.pos.data());
  const double t_fill = wall_seconds() - t0;
  int s1 = 0, s2 = 0;
  double t_potrf = 0.0, t_potri = 0.0;
  if (invert) {
    t0 = wall_seconds();
    s1 = be.factorise(am);
    t_potrf = wall_seconds() - t0;
    t0 = wall_seconds();
    s2 = be.invert_factor(am);
    t_potri = wall_seconds() - t0;
  }
  std::printf(
      "%d records, %d genotyped: read %.2f s, inbreeding %.2f s (walks %.2f s, window %.2f s), "
      "A-inverse %.2f s, ordering %.2f "
      "s (auto: %s), A22 %.2f s, factor %.2f s, inverse %.2f s (status %d %d)\n",
      ped.graph.n, ng, t_read, t_f, t_method[0], t_method[1], t_ainv, t_order,
      sparse_faster ? "sparse" : "dense", t_fill, t_potrf, t_potri, s1, s2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr, "usage: bench_ssgblup ainv RECORDS | a22 RECORDS GENOTYPED | parts PEDIGREE IDS\n");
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
  if (what == "parts" && argc >= 4) return parts(argv[2], argv[3], argc < 5, console);
  if (what != "a22" || argc < 4) return 2;
  const i32 ng = std::atoi(argv[3]);
  Herd h(records, ng, console);
  LocalBackend be;
  double t0 = wall_seconds();
  const ssgblup::SparseUpper ainv =
      ssgblup::henderson_inverse(h.ped.graph, h.ped.sparse_a(), console);
  const double t_ainv = wall_seconds() - t0;
  Matrix dense, sparse;
  double ld_dense = 0.0, ld_sparse = 0.0;
  t0 = wall_seconds();
  ssgblup::invert_a22(be, console, h.ped, ainv, ng, ssgblup::A22Route::kDense, dense, ld_dense,
                      nullptr);
  const double t_dense = wall_seconds() - t0;
  t0 = wall_seconds();
  ssgblup::invert_a22(be, console, h.ped, ainv, ng, ssgblup::A22Route::kSparse, sparse, ld_sparse,
                      nullptr);
  const double t_sparse = wall_seconds() - t0;
  double diff = 0.0;
  for (std::size_t e = 0; e < dense.a.size(); ++e)
    diff = std::max(diff, std::fabs(dense.a[e] - sparse.a[e]));
  std::printf(
      "records %d, genotyped %d: dense route %.3f s, sparse route %.3f s (+ A-inverse %.3f s); "
      "largest difference %.2e, log|A22| %.10g vs %.10g; auto chooses %s\n",
      records, ng, t_dense, t_sparse, t_ainv, diff, ld_dense, ld_sparse,
      ssgblup::SparseA22(ainv, h.ped.pos.data(), ng).faster_than_dense() ? "sparse" : "dense");
  return 0;
}
