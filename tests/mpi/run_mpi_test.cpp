// relmat-mpi against relmat on the same input, with 1 to 4 processes: the same status, console
// and diagnostics, and result files of the same layout whose numbers agree within 1e-12 of the
// largest element. Inputs: the reference runs, variants of them through par.dat, bad input, and
// a generated herd large enough for several blocks per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run/cmdline.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs argv in `dir` with standard input from /dev/null; killed after `timeout_s`.
Outcome run_in(const fs::path& dir, const std::vector<std::string>& argv, unsigned timeout_s) {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);  // a hung run is killed with everything it started
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // Open MPI keeps its own allocations past MPI_Finalize; the other suites check our leaks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int ws = 0;
  for (unsigned waited = 0;; waited += 1) {
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) break;
    if (waited >= timeout_s * 20) {
      kill(-pid, SIGKILL);
      waitpid(pid, &ws, 0);
      break;
    }
    usleep(50000);
  }
  Outcome o;
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = test::read_file(out);
  o.err = test::read_file(err);
  fs::remove(out);
  fs::remove(err);
  return o;
}

// par.dat with a keyword's value set: replaced where the keyword is, else added (file names
// before "%PARSTART", numbers at the end).
std::string set_key(const std::string& par, const std::string& key, const std::string& value) {
  std::istringstream in(par);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  bool done = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == key) {
      lines[i + 1] = value;
      done = true;
    }
  }
  if (!done) {
    const bool file = key.find("FILE") != std::string::npos;
    auto at = file ? std::find(lines.begin(), lines.end(), "%PARSTART") : lines.end();
    at = lines.insert(at, value);
    lines.insert(at, key);
  }
  std::string r;
  for (const std::string& l : lines) r += l + "\n";
  return r;
}

// A herd of `n` genotyped animals among `records` pedigree records (parents listed after some
// offspring, unknown parents, some inbreeding), `loci` loci coded 1/2 with a few missing (0).
void generate_herd(const test::TempDir& dir, int n, int records, int loci) {
  std::mt19937 rng(7);
  std::vector<int> ids(static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) ids[i] = 5000 + 3 * i;
  std::vector<std::string> ped;
  for (int i = 0; i < records; ++i) {
    auto parent = [&]() {
      if (i < 10 || rng() % 10 == 0) return 0;
      return ids[static_cast<std::size_t>(
          std::max(0, i - 40) + static_cast<int>(rng() % static_cast<unsigned>(std::min(i, 40))))];
    };
    ped.push_back(std::to_string(ids[i]) + " " + std::to_string(parent()) + " " +
                  std::to_string(parent()));
  }
  std::shuffle(ped.begin(), ped.end(), rng);
  std::string pedtext, map, geno;
  for (const std::string& l : ped) pedtext += l + "\n";
  for (int j = 0; j < loci; ++j)
    map += "snp" + std::to_string(j) + " 1 " + std::to_string(j * 100) + "\n";
  std::vector<double> freq(static_cast<std::size_t>(loci));
  for (double& f : freq) f = 0.05 + 0.9 * (rng() % 1000) / 1000.0;
  for (int k = 0; k < n; ++k) {
    geno += std::to_string(ids[static_cast<std::size_t>(records - 1 - 2 * k)]);
    for (int j = 0; j < loci; ++j) {
      for (int a = 0; a < 2; ++a) {
        const int code = rng() % 200 == 0 ? 0 : ((rng() % 1000) / 1000.0 < freq[j] ? 1 : 2);
        geno += ' ';
        geno += static_cast<char>('0' + code);
      }
    }
    geno += "\n";
  }
  dir.write("ped.txt", pedtext);
  dir.write("snp.map", map);
  dir.write("geno.txt", geno);
  dir.write(
      "par.dat",
      "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n$GMATRIXFILE\nG.txt\n"
      "$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n%PARSTART\n$AGSCALE\n1\n$OUT_AMATRIX\n1\n"
      "$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n$PROP_A_to_G\n0.1\n");
}

struct Case {
  const char* name;
  const char* source;  // a directory under tests/data/runs, or "" for the generated herd
  std::vector<std::pair<std::string, std::string>> keys;  // par.dat settings
  std::function<void(const test::TempDir&)> edit;         // more changes to the inputs
  std::vector<std::string> args = {};                     // command-line arguments of both
};

void copy_run(const char* source, const test::TempDir& dir) {
  const fs::path from = fs::path(RELMAT_SOURCE_DIR) / "tests/data/runs" / source;
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
  }
}

// Every other genotyped ID of geno.txt as a base-population list.
void base_list(const test::TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string line, base;
  for (int k = 0; std::getline(in, line); ++k) {
    if (k % 2 == 0) base += line.substr(0, line.find_first_of(" \t,")) + "\n";
  }
  dir.write("base.txt", base);
}

// The genotypes of geno.txt (codes 1 and 2, 0 missing) as the PLINK fileset herd.bed/.bim/.fam:
// a genotype with a missing allele is missing, else the count of code 2.
void plink_fileset(const test::TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::vector<std::string> ids;
  std::vector<std::vector<int>> calls;  // by animal
  for (std::string line; std::getline(in, line);) {
    std::istringstream rec(line);
    std::string id;
    rec >> id;
    ids.push_back(id);
    std::vector<int> c;
    for (int a, b; rec >> a >> b;) c.push_back(a == 0 || b == 0 ? -1 : (a == 2) + (b == 2));
    calls.push_back(c);
  }
  const std::size_t n = ids.size(), loci = n ? calls[0].size() : 0;
  std::string bed = "\x6c\x1b\x01", bim, fam;
  for (std::size_t l = 0; l < loci; ++l) {
    std::string bytes((n + 3) / 4, '\0');
    for (std::size_t k = 0; k < n; ++k) {
      static const unsigned kCode[3] = {0, 2, 3};  // missing is 1
      const int c = calls[k][l];
      bytes[k / 4] = static_cast<char>(bytes[k / 4] | ((c < 0 ? 1u : kCode[c]) << (2 * (k % 4))));
    }
    bed += bytes;
    bim += "1\tsnp" + std::to_string(l) + "\t0\t" + std::to_string(100 * (l + 1)) + "\tA\tG\n";
  }
  for (const std::string& id : ids) fam += "herd " + id + " 0 0 1 -9\n";
  dir.write("herd.bed", bed);
  dir.write("herd.bim", bim);
  dir.write("herd.fam", fam);
}

// The first locus of geno.txt carries 20 codes (allele 1 of animal k is k % 20 + 1): more than a
// locus's table holds, so it is kept as raw codes, and its low and high codes lie with different
// processes.
void wide_first_locus(const test::TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string out;
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    const std::size_t id_end = line.find(' ');
    const std::size_t code_end = line.find(' ', id_end + 1);
    out += line.substr(0, id_end + 1) + std::to_string(k % 20 + 1) + line.substr(code_end) + "\n";
  }
  dir.write("geno.txt", out);
}

// Animals 2 to 4 of geno.txt carry animal 1's genotypes: duplicates, a parent pair off, rows of
// G that disagree with A22.
void same_genotypes(const test::TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string out, first;
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    const std::size_t id_end = line.find(' ');
    if (k == 0) first = line.substr(id_end);
    out += (k >= 1 && k <= 3 ? line.substr(0, id_end) + first : line) + "\n";
  }
  dir.write("geno.txt", out);
}

const char* const kRef = "ped_agscale1_all_outputs";

std::vector<Case> cases() {
  return {
      {"reference_stop16", "inverse_stop16_not_positive_definite", {}, nullptr},
      {"reference_parstart", "par_only_parstart", {}, nullptr},
      {"reference_agscale1_out_a", kRef, {}, nullptr},
      {"agscale0", kRef, {{"$AGSCALE", "0"}, {"$OUT_AMATRIX", "0"}}, nullptr},
      {"agscale2_base",
       kRef,
       {{"$FREQMETHOD", "10"}, {"$AGSCALE", "2"}, {"$IDBASEFILE", "base.txt"}},
       base_list},
      {"blend", kRef, {{"$PROP_A_to_G", "0.25"}}, nullptr},
      {"diag_one_g_add", kRef, {{"$DIAG_ONE", "1.0"}, {"$G_ADD", "0.01"}}, nullptr},
      {"bad_pedigree_record",
       kRef,
       {},
       [](const test::TempDir& d) { d.write("ped.txt", d.read("ped.txt") + "abc 0 0\n"); }},
      {"missing_marker_file", kRef, {{"$MARKERFILE", "none.txt"}}, nullptr},
      {"g_file_is_an_input", kRef, {{"$GMATRIXFILE", "ped.txt"}}, nullptr},
      {"generated_herd", "", {}, nullptr},
      {"plink_fileset", "", {{"$PLINKFILE", "herd"}}, plink_fileset},
      {"binary_float32", "", {{"$OUT_FORMAT", "1"}}, nullptr},
      {"binary_float64", kRef, {{"$OUT_FORMAT", "2"}}, nullptr},
      {"threads_option", "", {}, nullptr, {"--threads", "2"}},
      {"double_product", "", {{"$SCALEMETHOD", "2"}}, nullptr},
      {"wide_locus", kRef, {{"$MINMAF", "0.0"}}, wide_first_locus},
      // A NaN or infinite G or inverse is a failed inversion, not a result.
      {"nan_g_stop16",
       kRef,
       {{"$AGSCALE", "1"}},
       [](const test::TempDir& d) {
         const std::string geno = d.read("geno.txt");
         d.write("geno.txt", geno.substr(0, geno.find('\n') + 1));
       }},
      {"infinite_inverse_stop16", kRef, {{"$DIAG_ONE", "1e-320"}}, nullptr},
      // The diagnostics from the blocks: G against A22, G alone, and flags of every kind from
      // several processes (duplicates, parents, mislabels).
      {"diagnostics", kRef, {{"$DIAGFILE", "diag"}}, nullptr},
      {"diagnostics_without_pedigree",
       kRef,
       {{"$DIAGFILE", "diag"}, {"$AGSCALE", "0"}, {"$OUT_AMATRIX", "0"}},
       nullptr},
      {"diagnostics_flags", "", {{"$DIAGFILE", "diag"}}, same_genotypes},
  };
}

struct Param {
  Case c;
  int np;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.c.name << " on " << p.np; }

std::vector<Param> params() {
  std::vector<Param> ps;
  for (const Case& c : cases()) {
    for (int np = 1; np <= 4; ++np) ps.push_back({c, np});
  }
  return ps;
}

// Lines of the same length and the same text outside the numbers; numbers within 1e-12 of the
// largest magnitude in the file (`whole`), or of their own magnitude (the console's results).
void expect_same_text(const std::string& name, const std::string& want, const std::string& got,
                      bool whole) {
  SCOPED_TRACE(name);
  ASSERT_EQ(want.size(), got.size());
  double largest = 0.0;
  std::istringstream scan(want);
  for (std::string tok; whole && scan >> tok;) {
    largest = std::max(largest, std::fabs(std::atof(tok.c_str())));
  }
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1; std::getline(a, la) && std::getline(b, lb); ++line) {
    if (la == lb) continue;
    ASSERT_EQ(la.size(), lb.size()) << "line " << line;
    std::istringstream ta(la), tb(lb);
    std::string x, y;
    while (ta >> x && tb >> y) {
      if (x == y) continue;
      const double u = std::atof(x.c_str()), v = std::atof(y.c_str());
      const double scale = whole ? largest : std::max(std::fabs(u), std::fabs(v));
      ASSERT_LE(std::fabs(u - v), 1e-12 * scale) << "line " << line << ": " << x << " vs " << y;
    }
  }
}

// Binary result files (little-endian values of `size` bytes): the same length, values within
// 1e-12 of the largest magnitude, or (single precision) neighbouring floats, since values that
// agree within 1e-12 may round to either side of a float.
void expect_same_binary(const std::string& name, const std::string& want, const std::string& got,
                        std::size_t size) {
  SCOPED_TRACE(name);
  ASSERT_EQ(want.size(), got.size());
  const std::size_t count = want.size() / size;
  auto value = [size](const std::string& s, std::size_t k) {
    if (size == 4) {
      float f;
      std::memcpy(&f, s.data() + 4 * k, 4);
      return static_cast<double>(f);
    }
    double d;
    std::memcpy(&d, s.data() + 8 * k, 8);
    return d;
  };
  double largest = 0.0;
  for (std::size_t k = 0; k < count; ++k) largest = std::max(largest, std::fabs(value(want, k)));
  for (std::size_t k = 0; k < count; ++k) {
    const double u = value(want, k), v = value(got, k);
    if (u == v) continue;
    const bool near = size == 4 && std::nextafter(static_cast<float>(u), static_cast<float>(v)) ==
                                       static_cast<float>(v);
    ASSERT_TRUE(near || std::fabs(u - v) <= 1e-12 * largest)
        << "value " << k << ": " << u << " vs " << v;
  }
}

class MpiRun : public ::testing::TestWithParam<Param> {};

TEST_P(MpiRun, MatchesTheSingleProcessRun) {
  const Param& p = GetParam();
  test::TempDir one, many;
  for (const test::TempDir* d : {&one, &many}) {
    if (*p.c.source) {
      copy_run(p.c.source, *d);
    } else {
      generate_herd(*d, 150, 400, 300);
    }
    std::string par = d->read("par.dat");
    for (const auto& [k, v] : p.c.keys) par = set_key(par, k, v);
    d->write("par.dat", par);
    if (p.c.edit) p.c.edit(*d);
  }
  std::set<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(one.path())) inputs.insert(e.path().filename());
  std::vector<std::string> single = {RELMAT_BINARY};
  std::vector<std::string> multi = {
      RELMAT_MPIEXEC,   "-q", "-np", std::to_string(p.np), "--oversubscribe", "--allow-run-as-root",
      RELMAT_MPI_BINARY};
  single.insert(single.end(), p.c.args.begin(), p.c.args.end());
  multi.insert(multi.end(), p.c.args.begin(), p.c.args.end());
  const Outcome want = run_in(one.path(), single, 60);
  const Outcome got = run_in(many.path(), multi, 120);
  EXPECT_EQ(got.status, want.status);
  expect_same_text("console", test::mask_console(want.out), test::mask_console(got.out), false);
  EXPECT_EQ(got.err, want.err);
  for (const auto& e : fs::directory_iterator(one.path())) {
    const fs::path f = e.path().filename();
    if (inputs.count(f)) continue;
    ASSERT_TRUE(many.exists(f.string())) << f;
    const std::string name = f.string();
    const bool bin = name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
    if (bin) {
      const bool single_precision = name.find(".grm.") != std::string::npos;
      expect_same_binary(name, one.read(name), many.read(name), single_precision ? 4 : 8);
    } else {
      expect_same_text(name, one.read(name), many.read(name), true);
    }
  }
}

TEST(MpiCommandLine, AnsweredOnceWithOneStatus) {
  struct Case {
    const char* arg;
    int status;
    std::string out;
    const char* err_start;  // the start of standard error
  } cases[] = {{"--version", 0, version_text("relmat-mpi"), ""},
               {"--bogus", 2, "", "relmat-mpi: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    test::TempDir dir;
    const Outcome got = run_in(dir.path(),
                               {RELMAT_MPIEXEC, "-q", "-np", "3", "--oversubscribe",
                                "--allow-run-as-root", RELMAT_MPI_BINARY, c.arg},
                               60);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err.rfind(c.err_start, 0), 0u) << got.err;
    if (*c.err_start) {
      EXPECT_EQ(got.err.find(c.err_start, 1), std::string::npos) << got.err;  // once only
    } else {
      EXPECT_EQ(got.err, "");
    }
  }
}

// One process of the run on a machine with less memory (an address-space limit on the last
// process alone) cannot have its blocks of G; the others could. Every process ends with the
// status of the failing one, its message is the only diagnostic, and nobody waits for it.
TEST(MpiLocalFailure, OneProcessShortOfMemoryStopsEveryProcess) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs more address space";
#endif
  // 20,000 animals: the last process's blocks of G take 763 MiB (P = 4) to 1.5 GiB (P = 2), more
  // than is left under its limit; starting MPI takes far less.
  test::TempDir dir;
  constexpr int kAnimals = 20000, kLoci = 10;
  std::string map, geno;
  for (int j = 0; j < kLoci; ++j)
    map += "snp" + std::to_string(j) + " 1 " + std::to_string(j) + "\n";
  std::mt19937 rng(3);
  for (int k = 0; k < kAnimals; ++k) {
    geno += std::to_string(1000 + k);
    for (int j = 0; j < 2 * kLoci; ++j) geno += rng() % 2 ? " 1" : " 2";
    geno += '\n';
  }
  dir.write("snp.map", map);
  dir.write("geno.txt", geno);
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n"
            "%PARSTART\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n");
  for (int np = 2; np <= 4; ++np) {
    SCOPED_TRACE("on " + std::to_string(np));
    const Outcome got = run_in(dir.path(),
                               {RELMAT_MPIEXEC, "-q", "--oversubscribe", "--allow-run-as-root",
                                "-np", std::to_string(np - 1), RELMAT_MPI_BINARY, ":", "-np", "1",
                                "prlimit", "--as=1000000000", RELMAT_MPI_BINARY},
                               40);
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.err.rfind("relmat: cannot allocate gmatrix: ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find("(address-space limit"), std::string::npos) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_FALSE(dir.exists("G.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MpiRun, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.c.name) + "_np" +
                                  std::to_string(info.param.np);
                         });

}  // namespace
}  // namespace relmat
