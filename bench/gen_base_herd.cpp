// gen_base_herd: a herd drawn from a base population of known allele frequencies, for the
// estimators of γ of one metafounder.
//
//   gen_base_herd DIR [--founders N] [--generations G] [--per-generation K] [--loci M]
//                 [--sires S] [--seed X]
//
// The base frequencies p are uniform on [0.05, 0.95]; N founders draw their alleles from them,
// then G generations of K animals each take one allele of each parent at random (sires among the
// first S animals of the generation before: drift and inbreeding). Every animal but the founders
// is genotyped. DIR gets ped.txt (founders' parents the group 1), groups.txt, map.dat and
// marker.dat (codes 1 and 2), and standard output the γ of the base, (2/m) Σ (2p - 1)².
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: gen_base_herd DIR [--founders N] [--generations G] "
                 "[--per-generation K] [--loci M] [--sires S] [--seed X]\n");
    return 2;
  }
  const std::string dir = argv[1];
  long founders = 1000, generations = 4, per = 1000, loci = 5000, sires = 50, seed = 1;
  for (int a = 2; a + 1 < argc; a += 2) {
    const std::string opt = argv[a];
    const long v = std::strtol(argv[a + 1], nullptr, 10);
    if (opt == "--founders")
      founders = v;
    else if (opt == "--generations")
      generations = v;
    else if (opt == "--per-generation")
      per = v;
    else if (opt == "--loci")
      loci = v;
    else if (opt == "--sires")
      sires = v;
    else if (opt == "--seed")
      seed = v;
    else {
      std::fprintf(stderr, "gen_base_herd: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::mt19937_64 rng(static_cast<unsigned long>(seed));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> p(static_cast<std::size_t>(loci));
  double gamma = 0.0;
  for (double& f : p) {
    f = 0.05 + 0.9 * unit(rng);
    gamma += (2.0 * f - 1.0) * (2.0 * f - 1.0);
  }
  gamma *= 2.0 / static_cast<double>(loci);
  const long total = founders + generations * per;
  std::vector<std::vector<char>> hap(static_cast<std::size_t>(total));
  std::ofstream ped(dir + "/ped.txt"), mk(dir + "/marker.dat"), map(dir + "/map.dat");
  std::ofstream(dir + "/groups.txt") << "1\n";
  for (long j = 0; j < loci; ++j) map << j + 1 << "\n";
  std::string line;
  for (long i = 0; i < total; ++i) {
    std::vector<char>& h = hap[static_cast<std::size_t>(i)];
    h.resize(2 * static_cast<std::size_t>(loci));
    const long id = 10 + i;
    if (i < founders) {
      for (long j = 0; j < 2 * loci; ++j) h[j] = unit(rng) < p[j / 2] ? 2 : 1;
      ped << id << " 1 1\n";
      continue;
    }
    const long gen = (i - founders) / per;
    const long first = gen == 0 ? 0 : founders + (gen - 1) * per;
    const long size = gen == 0 ? founders : per;
    const long s =
        first + static_cast<long>(rng() % static_cast<unsigned long>(std::min(sires, size)));
    const long d = first + static_cast<long>(rng() % static_cast<unsigned long>(size));
    for (long j = 0; j < loci; ++j) {
      h[2 * j] = hap[static_cast<std::size_t>(s)][2 * j + static_cast<long>(rng() % 2)];
      h[2 * j + 1] = hap[static_cast<std::size_t>(d)][2 * j + static_cast<long>(rng() % 2)];
    }
    ped << id << " " << 10 + s << " " << 10 + d << "\n";
    line = std::to_string(id);
    for (const char c : h) {
      line += ' ';
      line += static_cast<char>('0' + c);
    }
    mk << line << "\n";
  }
  if (!ped || !mk || !map) {
    std::fprintf(stderr, "gen_base_herd: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%.15g\n", gamma);
  return 0;
}
