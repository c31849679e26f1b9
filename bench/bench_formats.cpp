// The two formats of issue "PLINK in, binary out", each against its text counterpart in the same
// process:
//   1. the marker-data phase (genotype pass, summary and coding, as the run times it) reading a
//      PLINK .bed against reading the same genotypes as a marker file;
//   2. writing G as binary float32 (.grm.bin, .grm.N.bin, .grm.id) against writing the text G.
//
//   bench_formats DIR [NANIMALS NLOCI [ROUNDS]]   (defaults 5000 50000 3; DIR receives the files)
//
// The inputs are written once (codes 1 and 2, 1% missing, fixed seed; kept in DIR and reused by
// later runs with the same sizes) and read once before timing, so every pass reads from the page
// cache. Each round times both sides one after the other; the figures are medians over rounds.
//
// Memory: on a virtual machine, memory that the host has not backed yet costs far more at its
// first touch than any decoding (see MACHINE.md), and both sources fill a genotype store of the
// same size. So before each timed phase the bench touches and frees an array of the store's
// size: the phase then measures the source's own work, and the touch, timed, shows what a run
// that meets fresh memory pays on top, the same for both (the slower of the two touches is
// charged to both). Both ratios are printed. Each G writer removes its previous round's files
// just before it writes, as a run repeated in one directory frees them.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "genotype/markers.hpp"
#include "genotype/source.hpp"
#include "run/params.hpp"
#include "sink/gbin.hpp"
#include "sink/gfile.hpp"
#include "state/genomevar.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace relmat;
using bench::median;
using bench::now;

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

// The inputs of an earlier run with the same sizes, when it finished writing them.
bool inputs_present(const fs::path& dir, long n, long m) {
  std::FILE* f = std::fopen((dir / "inputs.done").c_str(), "r");
  if (!f) return false;
  long fn = -1, fm = -1;
  const bool ok = std::fscanf(f, "%ld %ld", &fn, &fm) == 2 && fn == n && fm == m;
  std::fclose(f);
  return ok;
}

void mark_inputs(const fs::path& dir, long n, long m) {
  std::FILE* f = std::fopen((dir / "inputs.done").c_str(), "w");
  std::fprintf(f, "%ld %ld\n", n, m);
  std::fclose(f);
}

// Touches and frees an array of `bytes` through the run's allocator; returns the seconds taken.
double touch_fresh(RecordWriter& console, std::uint64_t bytes) {
  Array<std::uint8_t> a = allocate<std::uint8_t>(console, "touch", bytes);
  const double t0 = now();
  std::memset(a.data(), 1, a.size());
  return now() - t0;
}

void warm(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "r");
  std::vector<char> buf(std::size_t{8} << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  std::fclose(f);
}

struct PhaseTimes {
  double touch = 0.0, pass = 0.0, coding = 0.0;
};

// The genotype pass's IDs go to `idnum`.
PhaseTimes marker_phase(genomevar& g, Array<std::int32_t>& idnum, RecordWriter& console) {
  std::ostringstream warn;
  const std::unique_ptr<genotype::Source> src = genotype::make_source(g, "par.dat");
  src->open();
  const genotype::Survey s = survey_genotypes(*src, console, warn);
  g.nloci0 = s.nloci0;
  g.nanimals = s.nanimals;
  PhaseTimes t;
  t.touch = touch_fresh(console, count_product(static_cast<std::uint64_t>(g.nanimals),
                                               static_cast<std::uint64_t>(g.nloci0)));
  double t0 = now();
  GenotypePass pass = read_genotypes(g, *src, {s.ids.data(), s.ids.size()}, console, warn);
  t.pass = now() - t0;
  t0 = now();
  const Coding c = code_markers(g, g, std::move(pass.data), {}, {}, console, warn);
  t.coding = now() - t0;
  idnum = std::move(pass.idnum);
  g.nloci = static_cast<std::int32_t>(c.coded.k);
  g.sum2pq = c.coded.sum2pq;
  return t;
}

struct Medians {
  double touch, pass, coding, whole;
};

Medians medians(const std::vector<PhaseTimes>& v) {
  std::vector<double> touch, pass, coding, whole;
  for (const PhaseTimes& t : v) {
    touch.push_back(t.touch);
    pass.push_back(t.pass);
    coding.push_back(t.coding);
    whole.push_back(t.pass + t.coding);
  }
  return {median(touch), median(pass), median(coding), median(whole)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s DIR [NANIMALS NLOCI [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const long n = argc >= 4 ? std::atol(argv[2]) : 5000, m = argc >= 4 ? std::atol(argv[3]) : 50000;
  const int rounds = argc == 5 ? std::max(1, std::atoi(argv[4])) : 3;
  fs::create_directories(dir);
  if (inputs_present(dir, n, m)) {
    std::printf("%ld animals x %ld loci: the inputs in %s are reused\n", n, m, dir.c_str());
  } else {
    const double t0 = now();
    write_inputs(dir, n, m);
    mark_inputs(dir, n, m);
    std::printf("%ld animals x %ld loci written in %.1f s\n", n, m, now() - t0);
  }
  std::printf("marker.dat %.0f MB, herd.bed %.0f MB\n", fs::file_size(dir / "marker.dat") / 1e6,
              fs::file_size(dir / "herd.bed") / 1e6);
  for (const char* f : {"marker.dat", "map.dat", "herd.bed", "herd.bim", "herd.fam"}) warm(dir / f);

  // The console (allocation lines) goes nowhere: only the figures are printed.
  OutFile devnull = OutFile::create("/dev/null");
  RecordWriter console(devnull);
  std::vector<PhaseTimes> text, bed;
  Array<std::int32_t> ids;
  double sum2pq = 0.0;
  std::int32_t nloci = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      genomevar gt;
      set_defaults(gt);
      gt.mapfile = (dir / "map.dat").string();
      gt.mkfile = (dir / "marker.dat").string();
      text.push_back(marker_phase(gt, ids, console));
      sum2pq = gt.sum2pq;
      nloci = gt.nloci;
    }
    {
      genomevar gb;
      set_defaults(gb);
      gb.plinkfile = (dir / "herd").string();
      Array<std::int32_t> unused;
      bed.push_back(marker_phase(gb, unused, console));
      if (gb.sum2pq != sum2pq || gb.nloci != nloci) {
        std::fprintf(stderr, "the two sources disagree\n");
        return 1;
      }
    }
  }
  const Medians mt = medians(text), mb = medians(bed);
  std::printf("\nmarker-data phase, medians of %d rounds\n", rounds);
  std::printf(
      "                         genotype pass   coding    whole phase   first touch of a store\n");
  std::printf("  marker file (text)     %8.3f s   %6.3f s   %8.3f s   %8.3f s\n", mt.pass,
              mt.coding, mt.whole, mt.touch);
  std::printf("  PLINK .bed             %8.3f s   %6.3f s   %8.3f s   %8.3f s\n", mb.pass,
              mb.coding, mb.whole, mb.touch);
  std::printf("  text / .bed: genotype pass %.1fx, whole phase %.1fx\n", mt.pass / mb.pass,
              mt.whole / mb.whole);
  // The store is the same size for both; which of them meets fresh memory depends on what was
  // freed just before, so the slower touch is charged to both.
  const double touch = std::max(mt.touch, mb.touch);
  std::printf("  text / .bed with a fresh store's first touch (%.3f s) in each: %.1fx\n", touch,
              (mt.whole + touch) / (mb.whole + touch));
  std::printf("  rounds (whole phase ratio; first touch text, .bed):");
  for (int r = 0; r < rounds; ++r) {
    std::printf(" %.1fx (%.3f s, %.3f s)",
                (text[r].pass + text[r].coding) / (bed[r].pass + bed[r].coding), text[r].touch,
                bed[r].touch);
  }
  std::printf("\n");

  // G of the same animals: a symmetric matrix of plausible values (the writers do not care).
  genomevar g;
  g.nanimals = static_cast<std::int32_t>(n);
  g.nloci = nloci;
  Array<double> gmatrix = allocate<double>(console, "gmatrix", static_cast<std::uint64_t>(n * n));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (long c = 0; c < n; ++c) {
    for (long r = c; r < n; ++r) {
      gmatrix[r + c * n] = gmatrix[c + r * n] = (r == c ? 1.0 : 0.0) + u(rng);
    }
  }
  g.gmatrixfile = (dir / "G.txt").string();
  const InputRegistry inputs;  // the benchmark's own files only
  std::vector<double> text_g, bin_g, bin64_g, ratio;
  // Each writer first removes its own files of the round before, so that each meets the memory
  // its previous files held, whichever order they run in, and waits for the disk to take what
  // was written before (a backlog of dirty pages would throttle whichever writer comes next).
  // Neither is timed.
  auto remove_all = [&](const std::vector<std::string>& files) {
    ::sync();  // first: memory freed by the removal would go cold while the disk works
    for (const std::string& f : files) fs::remove(f);
  };
  const std::string gname = (dir / "G").string();
  const double nloci_used = g.nloci;
  for (int r = 0; r < rounds; ++r) {
    remove_all({g.gmatrixfile});
    double t0 = now();
    write_upper_text(file_name(g.gmatrixfile), gmatrix.data(), static_cast<std::size_t>(g.nanimals),
                     ids.data(), nullptr, inputs);
    text_g.push_back(now() - t0);
    remove_all(gbin::all_files(gname, Precision::kFloat32, false, false));
    t0 = now();
    write_binary_result(gname, Precision::kFloat32, gmatrix.data(),
                        static_cast<std::size_t>(g.nanimals), ids.data(), &nloci_used, nullptr,
                        inputs);
    bin_g.push_back(now() - t0);
    remove_all(gbin::all_files(gname, Precision::kFloat64, false, false));
    t0 = now();
    write_binary_result(gname, Precision::kFloat64, gmatrix.data(),
                        static_cast<std::size_t>(g.nanimals), ids.data(), &nloci_used, nullptr,
                        inputs);
    bin64_g.push_back(now() - t0);
    ratio.push_back(bin_g.back() / text_g.back());
  }
  std::printf("\nwriting G of %ld animals, medians of %d rounds\n", n, rounds);
  std::printf("  text records           %8.3f s  %6.0f MB\n", median(text_g),
              fs::file_size(dir / "G.txt") / 1e6);
  std::printf("  binary float32         %8.3f s  %6.0f MB (.grm.bin + .grm.N.bin + .grm.id)\n",
              median(bin_g),
              (fs::file_size(dir / "G.grm.bin") + fs::file_size(dir / "G.grm.N.bin") +
               fs::file_size(dir / "G.grm.id")) /
                  1e6);
  std::printf("  binary float64         %8.3f s\n", median(bin64_g));
  std::printf("  float32 / text: %.3f of the time (rounds:", median(ratio));
  for (double x : ratio) std::printf(" %.3f", x);
  std::printf(")\n");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory %.0f MB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
