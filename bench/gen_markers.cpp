// Writes a synthetic map file and marker file: single-digit codes 1 and 2 (0 = missing)
// separated by single blanks, one record per animal, from a fixed seed.
//
//   gen_markers MAP MARKER NANIMALS NLOCI [--missing RATE] [--seed S] [--ids FILE]
//               [--plink PREFIX]
//
// --ids takes the animal IDs from FILE (one per line, the first NANIMALS of them); otherwise
// the IDs are 1001, 1002, ... --plink also writes the same genotypes as the PLINK fileset
// PREFIX.bed, .bim and .fam (allele 1 is code 1; a genotype with a missing code is missing).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s MAP MARKER NANIMALS NLOCI [--missing RATE] [--seed S] [--ids FILE] "
                 "[--plink PREFIX]\n",
                 argv[0]);
    return 2;
  }
  const long n = std::atol(argv[3]), m = std::atol(argv[4]);
  double missing = 0.0;
  unsigned long seed = 12345;
  std::vector<long> ids;
  std::string plink;
  for (int i = 5; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--missing"))
      missing = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed"))
      seed = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--ids")) {
      std::ifstream f(argv[i + 1]);
      long id;
      while (f >> id) ids.push_back(id);
    } else if (!std::strcmp(argv[i], "--plink")) {
      plink = argv[i + 1];
    }
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::FILE* map = std::fopen(argv[1], "w");
  std::FILE* mk = std::fopen(argv[2], "w");
  if (!map || !mk) {
    std::perror("open");
    return 1;
  }
  for (long l = 0; l < m; ++l)
    std::fprintf(map, "snp%ld %ld %ld\n", l + 1, l % 29 + 1, 1000 * (l + 1));
  std::vector<double> freq(m);
  for (double& f : freq) f = 0.02 + 0.96 * u(rng);
  const std::uint64_t miss_cut = static_cast<std::uint64_t>(missing * 18446744073709551615.0);
  std::vector<char> line(static_cast<std::size_t>(4 * m + 32));
  // .bed codes by locus, then animal: 00 two copies of allele 1, 10 one of each, 11 two of
  // allele 2, 01 missing.
  const std::size_t stride = static_cast<std::size_t>((n + 3) / 4);
  std::vector<unsigned char> bed(plink.empty() ? 0 : stride * static_cast<std::size_t>(m));
  std::FILE* fam = plink.empty() ? nullptr : std::fopen((plink + ".fam").c_str(), "w");
  for (long a = 0; a < n; ++a) {
    const long id = a < static_cast<long>(ids.size()) ? ids[a] : 1001 + a;
    int len = std::snprintf(line.data(), 32, "%ld", id);
    if (fam) std::fprintf(fam, "herd %ld 0 0 1 -9\n", id);
    char* p = line.data() + len;
    for (long l = 0; l < m; ++l) {
      const std::uint64_t thr = static_cast<std::uint64_t>(freq[l] * 18446744073709551615.0);
      for (int c = 0; c < 2; ++c) {
        *p++ = ' ';
        if (missing > 0 && rng() < miss_cut)
          *p++ = '0';
        else
          *p++ = rng() < thr ? '2' : '1';
      }
      if (!bed.empty()) {
        const char x = p[-3], y = p[-1];
        const unsigned code = x == '0' || y == '0'   ? 1
                              : x == '1' && y == '1' ? 0
                              : x == '2' && y == '2' ? 3
                                                     : 2;
        bed[static_cast<std::size_t>(l) * stride + static_cast<std::size_t>(a / 4)] |=
            static_cast<unsigned char>(code << (2 * (a % 4)));
      }
    }
    *p++ = '\n';
    std::fwrite(line.data(), 1, static_cast<std::size_t>(p - line.data()), mk);
  }
  if (!plink.empty()) {
    std::FILE* bim = std::fopen((plink + ".bim").c_str(), "w");
    std::FILE* bf = std::fopen((plink + ".bed").c_str(), "w");
    if (!fam || !bim || !bf) {
      std::perror("open");
      return 1;
    }
    for (long l = 0; l < m; ++l) {
      std::fprintf(bim, "%ld\tsnp%ld\t0\t%ld\t1\t2\n", l % 29 + 1, l + 1, 1000 * (l + 1));
    }
    std::fwrite("\x6c\x1b\x01", 1, 3, bf);
    std::fwrite(bed.data(), 1, bed.size(), bf);
    if (std::fclose(fam) != 0 || std::fclose(bim) != 0 || std::fclose(bf) != 0) {
      std::perror("close");
      return 1;
    }
  }
  if (std::fclose(map) != 0 || std::fclose(mk) != 0) {
    std::perror("close");
    return 1;
  }
  return 0;
}
