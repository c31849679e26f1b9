// bench_inbreeding: the inbreeding coefficients of a pedigree made by gen_pedigree, by the method
// chosen (auto, walks, window or half: the
// window as triangles), under a memory limit when one is given.
//
//   bench_inbreeding PED [--limit-mib M] [--method auto|walks|window|half]
//
// PED lists "animal sire dam" records parents first (IDs 100000 + position, 0 unknown), as
// gen_pedigree writes them. Prints the records, the method, the wall time and the sum of F.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/memory.hpp"
#include "pedigree/sparse_a.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_inbreeding PED [--limit-mib M] [--method auto|walks|window|half]\n");
    return 2;
  }
  std::uint64_t limit_mib = 0;
  std::string method = "auto";
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--limit-mib") == 0)
      limit_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--method") == 0) method = argv[i + 1];
  }
  std::ifstream in(argv[1]);
  std::vector<std::int32_t> sire, dam, order;
  long long a = 0, s = 0, d = 0;
  while (in >> a >> s >> d) {
    sire.push_back(s > 0 ? static_cast<std::int32_t>(s - 100000) : -1);
    dam.push_back(d > 0 ? static_cast<std::int32_t>(d - 100000) : -1);
    order.push_back(static_cast<std::int32_t>(order.size()));
  }
  using relmat::pedigree::Inbreeding;
  const Inbreeding m = method == "walks"    ? Inbreeding::kWalks
                       : method == "window" ? Inbreeding::kWindow
                       : method == "half"   ? Inbreeding::kHalfWindow
                                            : Inbreeding::kAuto;
  if (limit_mib) relmat::set_memory_limit_for_tests(limit_mib << 20);
  const double start = relmat::wall_seconds();
  const relmat::pedigree::SparseA sa(static_cast<std::int32_t>(order.size()), sire.data(),
                                     dam.data(), order.data(), m);
  const double took = relmat::wall_seconds() - start;
  double sum = 0.0;
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(order.size()); ++p)
    sum += sa.inbreeding(p);
  std::printf("%zu records, method %s, limit %llu MiB: %.2f s, sum of F %.10g\n", order.size(),
              method.c_str(), static_cast<unsigned long long>(limit_mib), took, sum);
  return 0;
}
