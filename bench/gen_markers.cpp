// Writes a synthetic map file and marker file: single-digit codes 1 and 2 (0 = missing)
// separated by single blanks, one record per animal, from a fixed seed.
//
//   gen_markers MAP MARKER NANIMALS NLOCI [--missing RATE] [--seed S] [--ids FILE]
//
// --ids takes the animal IDs from FILE (one per line, the first NANIMALS of them); otherwise
// the IDs are 1001, 1002, ...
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
                 "usage: %s MAP MARKER NANIMALS NLOCI [--missing RATE] [--seed S] [--ids FILE]\n",
                 argv[0]);
    return 2;
  }
  const long n = std::atol(argv[3]), m = std::atol(argv[4]);
  double missing = 0.0;
  unsigned long seed = 12345;
  std::vector<long> ids;
  for (int i = 5; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--missing"))
      missing = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed"))
      seed = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--ids")) {
      std::ifstream f(argv[i + 1]);
      long id;
      while (f >> id) ids.push_back(id);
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
  for (long a = 0; a < n; ++a) {
    const long id = a < static_cast<long>(ids.size()) ? ids[a] : 1001 + a;
    int len = std::snprintf(line.data(), 32, "%ld", id);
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
    }
    *p++ = '\n';
    std::fwrite(line.data(), 1, static_cast<std::size_t>(p - line.data()), mk);
  }
  if (std::fclose(map) != 0 || std::fclose(mk) != 0) {
    std::perror("close");
    return 1;
  }
  return 0;
}
