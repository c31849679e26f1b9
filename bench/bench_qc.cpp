// Times the genotype QC against the marker passes it adds to, and the Mendelian check alone.
//
//   bench_qc MAP MARKER [PAIRS]
//
// The marker passes: counting, IDs, the genotype pass and the coding, as a run does them. The
// QC: every filter on, with one parent-offspring pair per animal. The Mendelian check: the QC
// with PAIRS random pairs (50,000 by default) less the QC with none, so it holds the packing of
// the genotypes to two bits and both counts (per locus and per pair).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "base/outfile.hpp"
#include "genotype/markers.hpp"
#include "genotype/text_source.hpp"
#include "local/backend.hpp"
#include "qc/qc.hpp"
#include "run/params.hpp"
#include "state/genomevar.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MAP MARKER [PAIRS]\n", argv[0]);
    return 2;
  }
  using namespace relmat;
  const std::size_t npairs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50000;
  std::ostringstream warn;
  OutFile out(STDOUT_FILENO, "standard output", false);
  RecordWriter console(out);
  genomevar g;
  set_defaults(g);
  g.mapfile = argv[1];
  g.mkfile = argv[2];
  genotype::TextSource src(g);
  src.open();
  double t = now();
  const genotype::Survey s = survey_genotypes(src, console, warn);
  g.nloci0 = s.nloci0;
  g.nanimals = s.nanimals;
  GenotypePass pass = read_genotypes(g, src, {s.ids.data(), s.ids.size()}, console, warn);
  const double passes = now() - t;
  const std::size_t n = static_cast<std::size_t>(g.nanimals);

  LocalBackend be;
  const qc::Thresholds all{0.95, 0.9, 1e-6, 0.1, 0.05};
  std::vector<qc::Pair> herd;  // one parent for every animal but the first
  for (std::size_t k = 1; k < n; ++k) {
    herd.push_back({static_cast<std::int32_t>(k / 2), static_cast<std::int32_t>(k)});
  }
  t = now();
  const qc::Outcome o = qc::evaluate(pass.data.xmk2, herd, all, be, console);
  const double qc_time = now() - t;

  std::mt19937 rng(5);
  std::vector<qc::Pair> many(npairs);
  for (qc::Pair& p : many) {
    p = {static_cast<std::int32_t>(rng() % n), static_cast<std::int32_t>(rng() % n)};
  }
  t = now();
  qc::evaluate(pass.data.xmk2, {}, all, be, console);
  const double no_pairs = now() - t;
  t = now();
  qc::evaluate(pass.data.xmk2, many, all, be, console);
  const double with_pairs = now() - t;

  t = now();
  const kernel::CodedGenotypes coded =
      code_markers(g, g, std::move(pass.data), {}, {}, console, warn).coded;
  const double coding = now() - t;
  const double markers = passes + coding;

  std::printf("animals %zu, loci %d\n", n, g.nloci0);
  std::printf("marker passes (count, IDs, genotypes) %.3f s, coding %.3f s: %.3f s\n", passes,
              coding, markers);
  std::printf("QC, every filter, %zu pairs: %.3f s = %.3f x the marker passes and coding\n",
              herd.size(), qc_time, qc_time / markers);
  std::printf("  kept: %lld of %d loci, %lld of %zu animals\n",
              static_cast<long long>(o.steps[3].after), g.nloci0,
              static_cast<long long>(o.steps[1].after), n);
  std::printf(
      "Mendelian check, %zu pairs x %d loci: %.3f s (QC %.3f s with them, %.3f s without)\n",
      npairs, g.nloci0, with_pairs - no_pairs, with_pairs, no_pairs);
  return 0;
}
