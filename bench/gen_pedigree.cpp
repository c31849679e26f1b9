// gen_pedigree: a deterministic synthetic pedigree and the IDs of its genotyped animals.
//
//   gen_pedigree OUT_PED OUT_IDS [--founders N] [--generations G] [--per-generation K]
//                [--genotyped-fraction F] [--genotyped-last M] [--unknown-dam P] [--seed S]
//
// OUT_PED: N founders (parents 0 0), then G generations of K animals, one record "animal sire
// dam" each, every parent listed before its offspring. Parents come from the generation before
// (founders for the first), so small generations give inbreeding; a dam is unknown (0) with
// probability P. OUT_IDS: round(F * records) genotyped animals, one ID a line in random order,
// drawn from the last M records (default all): genotyped animals are usually the young ones, and
// the sub-pedigree of their ancestors is what A needs when no A file is written. IDs are
// 100000 + record position. The same arguments always give the same files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "gen_pedigree: %s\nusage: gen_pedigree OUT_PED OUT_IDS [--founders N] "
               "[--generations G] [--per-generation K] [--genotyped-fraction F] "
               "[--genotyped-last M] [--unknown-dam P] [--seed S]\n",
               why);
  std::exit(2);
}

double number(const char* s, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || v < 0) usage((std::string("bad value for ") + what).c_str());
  return v;
}

// Uniform in [0, n) from the raw generator output, the same on every standard library.
std::uint64_t below(std::mt19937_64& rng, std::uint64_t n) { return rng() % n; }

void write_or_die(std::FILE* f, const std::string& s, const char* path) {
  if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) {
    std::perror(path);
    std::exit(1);
  }
}

void close_or_die(std::FILE* f, const char* path) {
  if (std::fflush(f) != 0 || std::ferror(f) || std::fclose(f) != 0) {
    std::perror(path);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage("two output files are needed");
  const char* ped_path = argv[1];
  const char* ids_path = argv[2];
  std::uint64_t founders = 1000, generations = 19, per_generation = 1000, seed = 1;
  std::uint64_t last = 0;  // 0: all records
  double fraction = 0.25, unknown_dam = 0.05;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) usage("an option without a value");
    const std::string opt = argv[i];
    const double v = number(argv[i + 1], argv[i]);
    if (opt == "--founders")
      founders = static_cast<std::uint64_t>(v);
    else if (opt == "--generations")
      generations = static_cast<std::uint64_t>(v);
    else if (opt == "--per-generation")
      per_generation = static_cast<std::uint64_t>(v);
    else if (opt == "--genotyped-fraction")
      fraction = v;
    else if (opt == "--genotyped-last")
      last = static_cast<std::uint64_t>(v);
    else if (opt == "--unknown-dam")
      unknown_dam = v;
    else if (opt == "--seed")
      seed = static_cast<std::uint64_t>(v);
    else
      usage(("unknown option " + opt).c_str());
  }
  if (founders == 0 && generations > 0) usage("offspring need founders");
  if (fraction > 1.0) usage("the genotyped fraction is at most 1");

  const std::uint64_t total = founders + generations * per_generation;
  if (total > 2000000000u) usage("too many records for 4-byte IDs");
  auto id = [](std::uint64_t pos) { return 100000 + pos; };
  std::mt19937_64 rng(seed);

  std::FILE* ped = std::fopen(ped_path, "w");
  if (!ped) {
    std::perror(ped_path);
    return 1;
  }
  std::string out;
  auto flush_if_big = [&] {
    if (out.size() > (1u << 20)) {
      write_or_die(ped, out, ped_path);
      out.clear();
    }
  };
  for (std::uint64_t p = 0; p < founders; ++p) {
    out += std::to_string(id(p)) + " 0 0\n";
    flush_if_big();
  }
  std::uint64_t prev_start = 0, prev_size = founders;
  const std::uint64_t unknown_cut = static_cast<std::uint64_t>(unknown_dam * 1e6);
  for (std::uint64_t gen = 0; gen < generations; ++gen) {
    const std::uint64_t start = founders + gen * per_generation;
    for (std::uint64_t k = 0; k < per_generation; ++k) {
      const std::uint64_t sire = prev_start + below(rng, prev_size);
      std::uint64_t dam = prev_start + below(rng, prev_size);
      if (prev_size > 1) {
        while (dam == sire) dam = prev_start + below(rng, prev_size);
      }
      const bool dam_known = below(rng, 1000000) >= unknown_cut;
      out += std::to_string(id(start + k)) + " " + std::to_string(id(sire)) + " " +
             (dam_known ? std::to_string(id(dam)) : std::string("0")) + "\n";
      flush_if_big();
    }
    prev_start = start;
    prev_size = per_generation;
  }
  write_or_die(ped, out, ped_path);
  close_or_die(ped, ped_path);

  // A partial Fisher-Yates shuffle over the pool picks the genotyped animals in random order.
  const std::uint64_t pool_size = (last == 0 || last > total) ? total : last;
  const std::uint64_t ngeno =
      std::min<std::uint64_t>(pool_size, static_cast<std::uint64_t>(fraction * total + 0.5));
  std::vector<std::uint64_t> pool(pool_size);
  for (std::uint64_t i = 0; i < pool_size; ++i) pool[i] = total - pool_size + i;
  for (std::uint64_t i = 0; i < ngeno; ++i) std::swap(pool[i], pool[i + below(rng, pool_size - i)]);

  std::FILE* ids = std::fopen(ids_path, "w");
  if (!ids) {
    std::perror(ids_path);
    return 1;
  }
  out.clear();
  for (std::uint64_t i = 0; i < ngeno; ++i) out += std::to_string(id(pool[i])) + "\n";
  write_or_die(ids, out, ids_path);
  close_or_die(ids, ids_path);
  std::fprintf(stderr, "gen_pedigree: %llu records, %llu genotyped\n",
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(ngeno));
  return 0;
}
