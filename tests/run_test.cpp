// End-to-end runs of the built binary in temporary directories: whole console reports, result
// files and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "local/backend.hpp"
#include "run/driver.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::lines_of;

namespace fs = std::filesystem;
using test::mask_console;
using test::read_file;
using test::RunResult;
using test::TempDir;

// Each subdirectory here is one run: its regular files are the inputs, and its "expected"
// directory holds the wanted status, stdout and stderr, plus a "files" directory when the run
// writes results.
const fs::path kRuns = fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs";

// The same layout character for character, and numbers equal up to `tol` relative: a BLAS
// library sums in its own order, which moves the last digits of G and of what is derived from
// it. A field is a maximal run of non-blank characters.
void expect_same_layout(const std::string& got, const std::string& want, const std::string& name,
                        double tol) {
  SCOPED_TRACE(name);
  const auto g = lines_of(got), w = lines_of(want);
  // Fatal on a mismatch, because the loop below indexes both vectors with the same counter.
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    // The equal length catches a number printed wider or narrower than wanted, even where its
    // value would be within the tolerance.
    ASSERT_EQ(g[i].size(), w[i].size()) << g[i] << "\n" << w[i];
    std::istringstream gs(g[i]), ws(w[i]);
    std::string a, b;
    while (ws >> b) {
      ASSERT_TRUE(gs >> a);
      // Equal fields are skipped, which is how words and labels pass. Only differing fields reach
      // std::stod, and it throws when such a field does not start with a number, so a changed word
      // fails the test too.
      if (a == b) continue;
      const double x = std::stod(a), y = std::stod(b);
      // The bound is relative to the larger magnitude: for values near 2 and a tol of 1e-13, a
      // difference up to about 2e-13 passes. The added 1e-300 keeps the bound above zero when both
      // values are zero.
      EXPECT_LE(std::fabs(x - y), tol * std::max(std::fabs(x), std::fabs(y)) + 1e-300)
          << a << " vs " << b;
    }
  }
}

// The parameter is the name of a directory under kRuns.
class ReferenceRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceRun, MatchesExpectedConsoleFilesAndStatus) {
  const fs::path src = kRuns / GetParam();
  TempDir dir;
  for (const auto& e : fs::directory_iterator(src)) {
    // Only regular files are copied, so the "expected" directory does not get into the directory
    // the program runs in.
    if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
  }
  const RunResult r = test::run_relmat_in(dir.path());
  const fs::path exp = src / "expected";
  EXPECT_EQ(std::to_string(r.status), lines_of(read_file(exp / "status")).at(0));
  expect_same_layout(mask_console(r.out), mask_console(read_file(exp / "stdout")), "stdout", 1e-13);
  EXPECT_EQ(r.err, read_file(exp / "stderr"));
  std::vector<std::string> produced;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    // A file counts as produced when no entry of that name exists in the source directory, which
    // leaves the copied inputs out.
    if (!fs::exists(src / n)) produced.push_back(n);
  }
  std::vector<std::string> expected;
  // A run that writes no result files may lack this directory. The expected list then stays empty,
  // and the comparison at the end requires that the run left no new file behind.
  if (fs::exists(exp / "files")) {
    for (const auto& e : fs::directory_iterator(exp / "files")) {
      expected.push_back(e.path().filename().string());
      expect_same_layout(dir.read(e.path().filename().string()), read_file(e.path()),
                         e.path().filename().string(), 1e-9);
    }
  }
  // Directory iteration has no specified order, so both lists are sorted before they are compared.
  std::sort(produced.begin(), produced.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(produced, expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReferenceRun,
                         ::testing::Values("par_only_parstart", "ped_agscale1_all_outputs",
                                           "inverse_stop16_not_positive_definite"));

TEST(Run, MissingParameterFile) {
  TempDir dir;
  const RunResult r = test::run_relmat_in(dir.path());
  // The directory is empty, so par.dat cannot be opened, and not even the banner reaches standard
  // output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, test::with_working_directory(
                       "relmat: par.dat: cannot open for reading: No such file or directory{cwd}\n",
                       dir.path()));
}

TEST(Run, CrLfInputsGiveTheSameRun) {
  const fs::path src = kRuns / "ped_agscale1_all_outputs";
  TempDir lf, crlf;
  for (const auto& e : fs::directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string text = read_file(e.path());
    std::string converted;
    for (char c : text) {
      // A carriage return is added only before a newline that lacks one, so "a\nb" becomes
      // "a\r\nb" and an existing "\r\n" is not doubled. The empty() test keeps back() from being
      // called when the file starts with a newline.
      if (c == '\n' && (converted.empty() || converted.back() != '\r')) converted += '\r';
      converted += c;
    }
    lf.write(e.path().filename().string(), text);
    // Every input is converted, par.dat included, so the settings are read with these line ends as
    // well.
    crlf.write(e.path().filename().string(), converted);
  }
  const RunResult a = test::run_relmat_in(lf.path()), b = test::run_relmat_in(crlf.path());
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(mask_console(a.out), mask_console(b.out));
  // The results must match byte for byte, with no tolerance: both runs use the same binary on the
  // same numbers.
  for (const char* f : {"G.txt", "iG.txt", "A.txt"}) EXPECT_EQ(lf.read(f), crlf.read(f)) << f;
}

// $AGSCALE 2: frequencies and the fit to A both on the base population, against the formula
// worked out here. Genotyped order 11, 7, 30, 5; the base list names 11 and 30 (11 twice, and an
// ID nobody carries), so the base animals are rows 0 and 2. Animals 11 and 30 are full sibs of
// the founders 5 and 7: A is 1 on the diagonal, 0.5 between 11 and 30 and between parent and
// offspring, 0 between 5 and 7.
TEST(Run, AgscaleTwoFitsGToAOnTheBasePopulation) {
  TempDir d;
  d.write("map.dat", "a\nb\nc\n");
  // Codes per animal: locus 1, 2, 3 (1 = low allele, 2 = high allele).
  const int codes[4][6] = {
      {1, 2, 1, 1, 2, 2}, {1, 1, 2, 2, 1, 2}, {2, 2, 1, 2, 1, 1}, {1, 2, 2, 2, 2, 2}};
  // ids[k] belongs to row k of codes, and locus l takes columns 2l and 2l+1 of that row.
  const int ids[4] = {11, 7, 30, 5};
  std::string marker;
  for (int k = 0; k < 4; ++k) {
    marker += std::to_string(ids[k]);
    for (int c : codes[k]) marker += " " + std::to_string(c);
    marker += "\n";
  }
  d.write("marker.dat", marker);
  d.write("ped.txt", "5 0 0\n7 0 0\n11 5 7\n30 5 7\n");
  // The repeated 11 and the unknown 999 must leave the base at two animals; counting either would
  // change the frequencies and the means checked below.
  d.write("base.txt", "11\n30\n11\n999\n");
  d.write("par.dat",
          "$PEDIGREEFILE\nped.txt\n$IDBASEFILE\nbase.txt\n$GMATRIXFILE\nG.txt\n%PARSTART\n"
          "$FREQMETHOD\n10\n$AGSCALE\n2\n$DIAG_ADD\n0\n$OUT_GMATRIX\n1\n");
  const RunResult r = test::run_relmat_in(d.path());
  ASSERT_EQ(r.status, 0) << r.err;

  // q: frequency of the high allele among the base animals' codes; z = high alleles - 2q.
  const int base[2] = {0, 2};
  double q[3], sum2pq = 0.0;
  for (int l = 0; l < 3; ++l) {
    int high = 0;
    // Two base animals with two codes each give the divisor 4. The high counts are 3, 1 and 2, so
    // q is 0.75, 0.25 and 0.5, and sum2pq is 0.375 + 0.375 + 0.5 = 1.25.
    for (int b : base) high += (codes[b][2 * l] == 2) + (codes[b][2 * l + 1] == 2);
    q[l] = high / 4.0;
    sum2pq += 2.0 * q[l] * (1.0 - q[l]);
  }
  double g[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int l = 0; l < 3; ++l) {
        // Row 0 has 1, 0 and 2 high alleles, so its z values are -0.5, -0.5 and 1, and g[0][0] is
        // 1.5 / 1.25 = 1.2. Row 2 has the opposite signs, which gives g[2][2] = 1.2 and g[0][2] =
        // -1.2.
        const double zi = (codes[i][2 * l] == 2) + (codes[i][2 * l + 1] == 2) - 2.0 * q[l];
        const double zj = (codes[j][2 * l] == 2) + (codes[j][2 * l + 1] == 2) - 2.0 * q[l];
        s += zi * zj;
      }
      g[i][j] = s / sum2pq;
    }
  }
  const double gdiag = (g[0][0] + g[2][2]) / 2, goff = g[0][2];
  const double adiag = 1.0, aoff = 0.5;
  // The line through both pairs of means: b = (1 - 0.5) / (1.2 + 1.2), about 0.2083, and a = 1 -
  // 1.2 b = 0.75. Check: 1.2 b + 0.75 = 1 and -1.2 b + 0.75 = 0.5.
  const double breg = (adiag - aoff) / (gdiag - goff), aint = adiag - gdiag * breg;

  const std::vector<std::string> out = lines_of(r.out);
  auto value_after = [&](const std::string& label) {
    for (const std::string& line : out) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // The number is parsed from right after the blank and the label.
      if (line.rfind(" " + label, 0) == 0) return std::stod(line.substr(label.size() + 1));
    }
    // A missing record is reported as a failure here and the lambda still returns a value, so the
    // remaining checks run.
    ADD_FAILURE() << "no record '" << label << "'";
    return 0.0;
  };
  EXPECT_NEAR(value_after("mean diagonals of G matrix"), gdiag, 1e-13);
  EXPECT_NEAR(value_after("mean off-diagonals of G matrix"), goff, 1e-13);
  // Exact equality is possible because 1 and 0.5 are exact in binary; the values derived from G
  // need a tolerance.
  EXPECT_EQ(value_after("mean diagonals of A matrix"), adiag);
  EXPECT_EQ(value_after("mean off-diagonals of A matrix"), aoff);
  EXPECT_NEAR(value_after("Adjust factor b (regression)"), breg, 1e-12);
  EXPECT_NEAR(value_after("Adjust factor a (intercept)"), aint, 1e-12);

  const std::vector<std::string> records = lines_of(d.read("G.txt"));
  // Four animals give 4 * 5 / 2 = 10 records, the upper triangle with the diagonal. A different
  // count must stop the test before records is indexed.
  ASSERT_EQ(records.size(), 10u);
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The counter at runs on across rows: 11-11, 11-7, 11-30, 11-5, then 7-7 and so on. The
    // records thus follow the order of the marker file, not of the IDs.
    for (int j = i; j < 4; ++j, ++at) {
      SCOPED_TRACE(records[at]);
      std::istringstream rec(records[at]);
      int a = 0, b = 0;
      double v = 0.0;
      ASSERT_TRUE(rec >> a >> b >> v);
      EXPECT_EQ(a, ids[i]);
      EXPECT_EQ(b, ids[j]);
      EXPECT_NEAR(v, g[i][j] * breg + aint, 1e-12);
    }
  }
  // After the fit the base block of G has the means of the base block of A.
  const double d0 = g[0][0] * breg + aint, d2 = g[2][2] * breg + aint, o = g[0][2] * breg + aint;
  EXPECT_NEAR((d0 + d2) / 2, adiag, 1e-12);
  EXPECT_NEAR(o, aoff, 1e-12);
}

// Four animals, three loci, a pedigree in which they are all founders' offspring.
void small_run(const TempDir& d, const std::string& numeric) {
  d.write("map.dat", "a\nb\nc\n");
  d.write("marker.dat", "11 1 1 1 2 2 2\n7 1 2 2 2 1 1\n30 2 2 1 1 1 2\n5 1 2 1 2 0 2\n");
  // Animals 30 and 5 have one known parent each, with 0 in the place of the other.
  d.write("ped.txt", "1 0 0\n2 0 0\n11 1 2\n7 1 2\n30 1 0\n5 0 2\n");
  // All three result files are named whatever the settings, so whether one gets written depends on
  // the numeric part alone. That part is appended after %PARSTART and may be empty.
  d.write("par.dat",
          "$PEDIGREEFILE\nped.txt\n$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n"
          "$AMATRIXFILE\nA.txt\n%PARSTART\n" +
              numeric);
}

TEST(Run, PhaseGates) {
  struct Case {
    const char* name;
    std::string numeric;
    std::vector<std::string> files;   // result files written
    std::vector<std::string> lines;   // console records that must be there
    std::vector<std::string> absent;  // console records that must not be there
  } cases[] = {
      {"nothing requested",
       "",
       {},
       {},
       {" Time used for A-matrix", " Time used for calculate inv_G"}},
      {"G file only with out_g 1", "$OUT_GMATRIX\n1\n", {"G.txt"}, {}, {}},
      {"out_g 2 writes nothing", "$OUT_GMATRIX\n2\n", {}, {}, {}},
      {"out_ig 1 inverts and writes",
       "$OUT_IGMATRIX\n1\n",
       {"iG.txt"},
       {" Time used for calculate inv_G matrix"},
       {" log determinant of Gmatrix"}},
      {"out_ig 2 inverts without a file",
       "$OUT_IGMATRIX\n2\n$CAL_DET\n1\n",
       {},
       {" Time used for calculate inv_G matrix", " log determinant of Gmatrix"},
       {}},
      {"detneed without inversion",
       "$CAL_DET\n1\n$OUT_IGMATRIX\n-1\n",
       {},
       {},
       {" log determinant of Gmatrix", " Time used for calculate inv_G"}},
      {"out_a builds and writes A, G unchanged",
       "$OUT_AMATRIX\n1\n",
       {"A.txt"},
       {" Time used for A-matrix = "},
       {" mean diagonals of G matrix"}},
      {"p_amatrix below the threshold reads the pedigree",
       "$PROP_A_to_G\n5e-7\n",
       {},
       {" Time used for A-matrix = "},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    small_run(d, c.numeric);
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> console = lines_of(r.out);
    // Guards the back() call below; an empty console would make it undefined.
    ASSERT_GE(console.size(), 2u);
    // This closing record is expected in every case, including those in which no inverse is
    // computed.
    EXPECT_EQ(console.back(), " Inversed G-matrix has been built successfully");
    // All three names are checked in each case, so a file that the case does not list must be
    // absent.
    for (const char* f : {"G.txt", "iG.txt", "A.txt"}) {
      const bool want = std::find(c.files.begin(), c.files.end(), f) != c.files.end();
      EXPECT_EQ(d.exists(f), want) << f;
    }
    auto has = [&](const std::string& prefix) {
      return std::any_of(console.begin(), console.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    for (const std::string& l : c.lines) EXPECT_TRUE(has(l)) << l;
    for (const std::string& l : c.absent) EXPECT_FALSE(has(l)) << l;
  }
}

TEST(Run, PedigreeCheckStopsWithStatusFiveAfterTheAFile) {
  TempDir d;
  small_run(d, "$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n");
  // Written after small_run so that it takes the place of the complete pedigree from there.
  d.write("ped.txt", "1 0 0\n2 0 0\n11 1 2\n7 1 2\n30 1 0\n");  // animal 5 is missing
  const RunResult r = test::run_relmat_in(d.path());
  EXPECT_EQ(r.status, kExitCheck);
  EXPECT_EQ(r.err, "relmat: ped.txt: 1 genotyped animal is not in the pedigree file: 5\n");
  EXPECT_EQ(lines_of(r.out).back(), " at least one genotyped animals is not in the pedigree file");
  EXPECT_EQ(lines_of(d.read("A.txt")).size(), 5u);
  // G was requested too, so its absence shows that the check stops the run before G is written.
  EXPECT_FALSE(d.exists("G.txt"));
}

TEST(Run, SettingsThatCannotWorkStopAfterTheEcho) {
  struct Case {
    std::string numeric;
    // Only the start of the message is compared. $AGSCALE 2 is rejected here although an earlier
    // test runs with it: that test names an $IDBASEFILE, and small_run does not.
    const char* message;
  } cases[] = {
      {"$AGSCALE\n3\n", "relmat: par.dat: $AGSCALE 3 is not a method"},
      {"$AGSCALE\n2\n", "relmat: par.dat: $AGSCALE 2 adjusts on the base population"},
      {"$OUT_FORMAT\n3\n", "relmat: par.dat: $OUT_FORMAT 3 is not a format (0: text records"},
      {"$OUT_FORMAT\n-1.5\n", "relmat: par.dat: $OUT_FORMAT -1 is not a format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numeric);
    TempDir d;
    small_run(d, c.numeric);
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 2);
    // The setting -1.5 is reported as -1, so the fraction is dropped toward zero before the value
    // is checked.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // The banner (8 records) and the echo (12 + 1 + 7 three-line records), nothing after.
    EXPECT_EQ(lines_of(r.out).size(), 8u + 13u + 21u);
  }
}

// A fault inside a phase that is not one of the program's own errors still ends the run with a
// message naming the phase, the report so far on standard output and a nonzero status.
TEST(Run, AnExceptionOfAnyKindEndsTheRunWithAMessage) {
  // The fault comes at the product's first agreement.
  struct Throwing : LocalBackend {
    std::function<void()> fault;
    void checkpoint() override {
      // The phase may be null, and building a string_view from a null pointer is undefined, hence
      // the test first. Agreements in other phases pass without a fault.
      const char* doing = progress::last_phase();
      if (doing && std::string_view(doing) == "forming G") fault();
    }
  };
  // The three kinds differ in what is reported: a foreign exception gets the phase and its own
  // text, bad_alloc the phase alone, and an Error keeps its own status and message without a
  // phase.
  const struct {
    const char* name;
    std::function<void()> fault;
    int status;
    std::string err;
  } cases[] = {
      {"not an Error", [] { throw std::logic_error("a fault of the program"); }, kExitInternal,
       "relmat: internal error while forming G: a fault of the program\n"},
      {"allocation", [] { throw std::bad_alloc(); }, kExitMemory,
       "relmat: out of memory while forming G\n"},
      {"an Error", [] { throw Error(kExitOutput, "G.txt: disk full"); }, kExitOutput,
       "relmat: G.txt: disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    small_run(d, "$OUT_GMATRIX\n1\n");
    const fs::path before = fs::current_path();
    // The run happens inside the test process, since the throwing backend has to be passed in, so
    // the process itself must move to the directory with the inputs. The old directory is restored
    // before the checks, and before d goes out of scope.
    fs::current_path(d.path());
    int status = -1;
    std::ostringstream err;
    {
      // The inner scope ends the life of out before console.txt is read back below.
      OutFile out = OutFile::create((d.path() / "console.txt").string());
      Throwing be;
      be.fault = c.fault;
      status = run_relmat(out, err, RunControls{}, be);
    }
    fs::current_path(before);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.str(), c.err);
    const std::vector<std::string> console = lines_of(d.read("console.txt"));
    ASSERT_FALSE(console.empty());
    // The label is 37 characters long and the rest of the expected text is taken from the line
    // itself, so only the label is compared and the measured time may vary. substr throws if the
    // line is shorter than that.
    EXPECT_EQ(console.back(), " Time used for organizing marker data" + console.back().substr(37));
    EXPECT_FALSE(d.exists("G.txt"));
  }
}

}  // namespace
}  // namespace relmat

namespace relmat {
namespace {

std::string renamed(std::string par, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // The newlines on both sides make the name match a whole line, so "G.txt" is not found inside
    // "iG.txt". Each name must be in the text, with a line before it: otherwise find returns npos
    // and replace throws.
    const std::string at = "\n" + n + "\n";
    par.replace(par.find(at), at.size(), "\n" + n + ".gz\n");
  }
  return par;
}

// A text result named .gz holds, decompressed, the bytes of the plain file; on any other name
// nothing changes.
TEST(Run, GzNamedTextResultsHoldThePlainFiles) {
  const fs::path src = kRuns / "ped_agscale1_all_outputs";
  const std::vector<std::string> results = {"G.txt", "iG.txt", "A.txt"};
  TempDir plain, packed;
  for (const auto& e : fs::directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string(), text = read_file(e.path());
    plain.write(name, text);
    // par.dat is the only input that differs between the two directories, and only in the names of
    // the results.
    packed.write(name, name == "par.dat" ? renamed(text, results) : text);
  }
  const RunResult a = test::run_relmat_in(plain.path()), b = test::run_relmat_in(packed.path());
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, a.err);
  for (const std::string& f : results) {
    SCOPED_TRACE(f);
    const std::string gz = packed.read(f + ".gz");
    ASSERT_GE(gz.size(), 28u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");  // a gzip member
    // The plain run of the same binary supplies the wanted bytes, so no tolerance is needed.
    EXPECT_EQ(test::gunzip(packed.path() / (f + ".gz")), plain.read(f));
    EXPECT_FALSE(fs::exists(packed.path() / f));
  }
}

// A compressed result that cannot be written completely is status 3 naming it.
TEST(Run, GzResultOnAFullDeviceIsStatusThree) {
  const fs::path src = kRuns / "ped_agscale1_all_outputs";
  for (const std::string& result : {std::string("G.txt"), std::string("A.txt")}) {
    SCOPED_TRACE(result);
    TempDir d;
    for (const auto& e : fs::directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string(), text = read_file(e.path());
      // One result at a time gets the .gz name; the others stay plain files, so the failure can be
      // tied to this one.
      d.write(name, name == "par.dat" ? renamed(text, {result}) : text);
    }
    // On Linux, /dev/full can be opened but fails writes with "no space left". The link carries
    // the name of the result and must exist before the run, so that the program writes through it
    // to the device.
    fs::create_symlink("/dev/full", d.path() / (result + ".gz"));
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(result + ".gz: write failed"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace relmat
