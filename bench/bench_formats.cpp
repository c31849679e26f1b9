// The two formats of issue "PLINK in, binary out", each against its text counterpart in the same
// process:
//   1. the marker-data phase (genotype pass, summary and coding, as the run times it) reading a
//      PLINK .bed against reading the same genotypes as a marker file;
//   2. writing G as binary float32 (.grm.bin, .grm.N.bin, .grm.id) against writing the text G.
//
//   bench_formats DIR [NANIMALS NLOCI]     (defaults 5000 50000; DIR receives the data files)
//
// The inputs are written once (codes 1 and 2, 1% missing, fixed seed) and read once before
// timing, so every pass reads from the page cache.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/outfile.hpp"
#include "base/record.hpp"
#include "genotype/markers.hpp"
#include "genotype/plink.hpp"
#include "run/params.hpp"
#include "sink/gbin.hpp"
#include "sink/gfile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace relmat;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_inputs(const fs::path& dir, long n, long m) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> freq(static_cast<std::size_t>(m));
  for (double& f : freq) f = 0.02 + 0.96 * u(rng);
  // calls[l * n + k]: 0, 1, 2 copies of allele 2, or 3 for missing.
  std::vector<std::uint8_t> calls(static_cast<std::size_t>(n * m));
  for (long k = 0; k < n; ++k) {
    for (long l = 0; l < m; ++l) {
      std::uint8_t c = static_cast<std::uint8_t>((u(rng) < freq[l]) + (u(rng) < freq[l]));
      if (u(rng) < 0.01) c = 3;
      calls[static_cast<std::size_t>(l * n + k)] = c;
    }
  }
  std::FILE* map = std::fopen((dir / "map.dat").c_str(), "w");
  std::FILE* bim = std::fopen((dir / "herd.bim").c_str(), "w");
  for (long l = 0; l < m; ++l) {
    std::fprintf(map, "snp%ld\n", l + 1);
    std::fprintf(bim, "%ld\tsnp%ld\t0\t%ld\tA\tG\n", l % 29 + 1, l + 1, 1000 * (l + 1));
  }
  std::fclose(map);
  std::fclose(bim);
  std::FILE* fam = std::fopen((dir / "herd.fam").c_str(), "w");
  std::FILE* mk = std::fopen((dir / "marker.dat").c_str(), "w");
  static const char* kPair[4] = {" 1 1", " 1 2", " 2 2", " 0 0"};
  std::string line;
  for (long k = 0; k < n; ++k) {
    std::fprintf(fam, "herd %ld 0 0 1 -9\n", 1001 + k);
    line = std::to_string(1001 + k);
    for (long l = 0; l < m; ++l) line += kPair[calls[static_cast<std::size_t>(l * n + k)]];
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), mk);
  }
  std::fclose(fam);
  std::fclose(mk);
  std::FILE* bed = std::fopen((dir / "herd.bed").c_str(), "w");
  std::fwrite("\x6c\x1b\x01", 1, 3, bed);
  static const std::uint8_t kBits[4] = {0, 2, 3, 1};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>((n + 3) / 4));
  for (long l = 0; l < m; ++l) {
    std::fill(bytes.begin(), bytes.end(), 0);
    for (long k = 0; k < n; ++k) {
      bytes[k / 4] |= kBits[calls[static_cast<std::size_t>(l * n + k)]] << (2 * (k % 4));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), bed);
  }
  std::fclose(bed);
}

void warm(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "r");
  std::vector<char> buf(std::size_t{8} << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  std::fclose(f);
}

struct PhaseTimes {
  double pass = 0.0, coding = 0.0;
};

PhaseTimes marker_phase(genomevar& g, RecordWriter& console, bool plink) {
  std::ostringstream warn;
  if (plink) {
    open_plink_files(g);
    count_plink_loci(g);
    count_plink_animals(g);
    read_plink_ids(g, console);
  } else {
    open_marker_files(g);
    count_loci(g);
    count_animals(g, warn);
    read_ids(g, console);
  }
  PhaseTimes t;
  double t0 = now();
  if (plink) {
    read_plink_genotypes(g, console);
  } else {
    read_genotypes(g, console);
  }
  t.pass = now() - t0;
  t0 = now();
  code_markers(g, console, warn);
  t.coding = now() - t0;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR [NANIMALS NLOCI]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const long n = argc == 4 ? std::atol(argv[2]) : 5000, m = argc == 4 ? std::atol(argv[3]) : 50000;
  fs::create_directories(dir);
  double t0 = now();
  write_inputs(dir, n, m);
  std::printf("%ld animals x %ld loci written in %.1f s: marker.dat %.0f MB, herd.bed %.0f MB\n", n,
              m, now() - t0, fs::file_size(dir / "marker.dat") / 1e6,
              fs::file_size(dir / "herd.bed") / 1e6);
  for (const char* f : {"marker.dat", "map.dat", "herd.bed", "herd.bim", "herd.fam"}) warm(dir / f);

  OutFile out(STDOUT_FILENO, "standard output", false);
  RecordWriter console(out);
  PhaseTimes text, bed;
  genomevar gt;
  {
    set_defaults(gt);
    gt.mapfile = (dir / "map.dat").string();
    gt.mkfile = (dir / "marker.dat").string();
    text = marker_phase(gt, console, false);
  }
  {
    genomevar gb;
    set_defaults(gb);
    gb.plinkfile = (dir / "herd").string();
    bed = marker_phase(gb, console, true);
    if (gb.sum2pq != gt.sum2pq || gb.nloci != gt.nloci) {
      std::fprintf(stderr, "the two sources disagree\n");
      return 1;
    }
  }
  std::printf("\nmarker-data phase        genotype pass   coding    whole phase\n");
  std::printf("  marker file (text)     %8.2f s   %6.2f s   %8.2f s\n", text.pass, text.coding,
              text.pass + text.coding);
  std::printf("  PLINK .bed             %8.2f s   %6.2f s   %8.2f s\n", bed.pass, bed.coding,
              bed.pass + bed.coding);
  std::printf("  text / .bed: genotype pass %.1fx, whole phase %.1fx\n", text.pass / bed.pass,
              (text.pass + text.coding) / (bed.pass + bed.coding));

  // G of the same animals: a symmetric matrix of plausible values (the writers do not care).
  genomevar g;
  g.nanimals = static_cast<std::int32_t>(n);
  g.nloci = gt.nloci;
  g.idnum = std::move(gt.idnum);
  g.gmatrix = allocate<double>(console, "gmatrix", static_cast<std::uint64_t>(n * n));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (long c = 0; c < n; ++c) {
    for (long r = c; r < n; ++r) {
      g.gmatrix[r + c * n] = g.gmatrix[c + r * n] = (r == c ? 1.0 : 0.0) + u(rng);
    }
  }
  g.gmatrixfile = (dir / "G.txt").string();
  const InputRegistry inputs;  // the benchmark's own files only
  t0 = now();
  write_g_file(g, inputs);
  const double text_g = now() - t0;
  t0 = now();
  write_g_binary(g, (dir / "G").string(), Precision::kFloat32, inputs);
  const double bin_g = now() - t0;
  t0 = now();
  write_g_binary(g, (dir / "G").string(), Precision::kFloat64, inputs);
  const double bin64_g = now() - t0;
  std::printf("\nwriting G of %ld animals\n", n);
  std::printf("  text records           %8.2f s  %6.0f MB\n", text_g,
              fs::file_size(dir / "G.txt") / 1e6);
  std::printf("  binary float32         %8.2f s  %6.0f MB (.grm.bin + .grm.N.bin + .grm.id)\n",
              bin_g,
              (fs::file_size(dir / "G.grm.bin") + fs::file_size(dir / "G.grm.N.bin") +
               fs::file_size(dir / "G.grm.id")) /
                  1e6);
  std::printf("  binary float64         %8.2f s\n", bin64_g);
  std::printf("  float32 / text: %.3f of the time\n", bin_g / text_g);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory %.0f MB\n", ru.ru_maxrss / 1024.0);
  out.flush();
  return 0;
}
