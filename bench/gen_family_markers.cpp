// gen_family_markers: genotypes of a population with family structure, for APY, whose core
// stands for the population only when relationships give G a few thousand leading eigenvalues
// (independent random genotypes, as gen_markers writes, have none).
//
//   gen_family_markers MAP MARKER TRAIT NANIMALS NLOCI [--missing RATE] [--seed S]
//
// 100 founders with haplotypes drawn from per-locus frequencies, then generations of 2,000
// animals whose sires (20 per generation) and dams come from the generation before, ten
// generations before the written ones; each offspring haplotype is a parent's two haplotypes
// with a crossover at each locus with probability 0.001 (linkage). A small effective size, as in
// cattle, so that a few thousand animals span most of G. The last NANIMALS animals are written (IDs
// 1001, ...), codes 1 and 2, 0 for a missing allele. TRAIT: "ID y tbv" per written animal, tbv the
// sum over 500 random loci of the count of allele 2 times an effect drawn from N(0, 1), scaled to
// variance 1, and y = tbv + e with e from N(0, 1) (heritability 0.5). The same arguments give the
// same files.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s MAP MARKER TRAIT NANIMALS NLOCI [--missing RATE] [--seed S]\n",
                 argv[0]);
    return 2;
  }
  const long n = std::atol(argv[4]), m = std::atol(argv[5]);
  double missing = 0.0;
  unsigned long seed = 2024;
  for (int i = 6; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--missing")) missing = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr long kFounders = 100, kPerGeneration = 2000, kSires = 20, kBurnIn = 10;
  using Hap = std::vector<unsigned char>;  // one byte a locus: allele 1 or 2
  std::vector<double> freq(static_cast<std::size_t>(m));
  for (double& f : freq) f = 0.05 + 0.9 * unit(rng);
  std::vector<Hap> gen;  // two haplotypes per animal of the current generation
  for (long k = 0; k < 2 * kFounders; ++k) {
    Hap h(static_cast<std::size_t>(m));
    for (long j = 0; j < m; ++j) h[j] = unit(rng) < freq[j] ? 1 : 2;
    gen.push_back(std::move(h));
  }
  auto gamete = [&](const Hap& a, const Hap& b) {
    Hap g(static_cast<std::size_t>(m));
    bool from_a = unit(rng) < 0.5;
    for (long j = 0; j < m; ++j) {
      if (unit(rng) < 0.001) from_a = !from_a;
      g[j] = from_a ? a[j] : b[j];
    }
    return g;
  };
  std::vector<Hap> written;
  const long generations = (n + kPerGeneration - 1) / kPerGeneration + kBurnIn;
  for (long t = 0; t < generations; ++t) {
    const long parents = static_cast<long>(gen.size() / 2);
    const long size =
        t + 1 == generations ? n - static_cast<long>(written.size()) / 2 : kPerGeneration;
    std::vector<Hap> next;
    for (long k = 0; k < size; ++k) {
      const long s =
          static_cast<long>(rng() % static_cast<unsigned long>(std::min(kSires, parents)));
      const long d = static_cast<long>(rng() % static_cast<unsigned long>(parents));
      next.push_back(gamete(gen[2 * s], gen[2 * s + 1]));
      next.push_back(gamete(gen[2 * d], gen[2 * d + 1]));
    }
    gen = std::move(next);
    // The last generations fill the NANIMALS written animals.
    if (t + 1 >= generations - (n + kPerGeneration - 1) / kPerGeneration) {
      for (Hap& h : gen) written.push_back(h);
    }
  }
  written.resize(static_cast<std::size_t>(2 * n));
  FILE* map = std::fopen(argv[1], "w");
  for (long j = 0; j < m; ++j) std::fprintf(map, "snp%ld 1 %ld\n", j + 1, (j + 1) * 1000);
  std::fclose(map);
  std::vector<long> qtl(500);
  std::vector<double> effect(500);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t q = 0; q < qtl.size(); ++q) {
    qtl[q] = static_cast<long>(rng() % static_cast<unsigned long>(m));
    effect[q] = normal(rng);
  }
  std::vector<double> tbv(static_cast<std::size_t>(n), 0.0);
  FILE* out = std::fopen(argv[2], "w");
  std::string line;
  for (long k = 0; k < n; ++k) {
    const Hap& a = written[2 * k];
    const Hap& b = written[2 * k + 1];
    line = std::to_string(1001 + k);
    for (long j = 0; j < m; ++j) {
      line += ' ';
      line += unit(rng) < missing ? '0' : static_cast<char>('0' + a[j]);
      line += ' ';
      line += unit(rng) < missing ? '0' : static_cast<char>('0' + b[j]);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    for (std::size_t q = 0; q < qtl.size(); ++q) {
      tbv[k] += effect[q] * ((a[qtl[q]] == 2) + (b[qtl[q]] == 2));
    }
  }
  if (std::fclose(out) != 0) return 1;
  double mean = 0.0, var = 0.0;
  for (double v : tbv) mean += v / static_cast<double>(n);
  for (double v : tbv) var += (v - mean) * (v - mean) / static_cast<double>(n);
  FILE* trait = std::fopen(argv[3], "w");
  for (long k = 0; k < n; ++k) {
    const double t = var > 0.0 ? (tbv[k] - mean) / std::sqrt(var) : 0.0;
    std::fprintf(trait, "%ld %.10g %.10g\n", 1001 + k, t + normal(rng), t);
  }
  return std::fclose(trait) == 0 ? 0 : 1;
}
