// The JSON run summary (--summary, $SUMMARYFILE), read back and checked against the console,
// standard error and the result files of the same run, over a table of run kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// The input files of a reference run of tests/data/runs.
fs::path reference(const char* run) {
  // RELMAT_SOURCE_DIR is fixed when the tests are built, so the path does not depend on the
  // directory they are started from.
  return fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / run;
}

// Twenty-six genotyped animals, 150 loci, a pedigree of 36.
void herd(const TempDir& d, const std::string& numeric, const std::string& extra_files = "") {
  // File names stand before %PARSTART and numeric settings after it, hence the two string
  // parameters. G.txt, iG.txt and A.txt are named in every case, but the $OUT_ settings in
  // `numeric` choose the ones written: with $OUT_GMATRIX alone, the G file is the only result
  // expected.
  const fs::path src = reference("ped_agscale1_all_outputs");
  // Copies, so that a case can append to or delete an input without touching the reference data.
  for (const char* f : {"snp.map", "geno.txt", "ped.txt"}) d.write(f, test::read_file(src / f));
  d.write("par.dat",
          "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n"
          "$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n" +
              extra_files + "%PARSTART\n" + numeric);
}

// The value printed after `label` on the console (the next line when nothing follows it).
std::optional<double> console_value(const std::string& console, const std::string& label) {
  // The first line that holds the label and yields a number wins. A label with no number on its
  // own line or the next is passed over and the search goes on, so nullopt means that the console
  // printed no such value.
  const std::vector<std::string> lines = test::lines_of(console);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = lines[i].find(label);
    if (at == std::string::npos) continue;
    std::istringstream rest(lines[i].substr(at + label.size()));
    double v = 0.0;
    if (rest >> v) return v;
    if (i + 1 < lines.size() && std::istringstream(lines[i + 1]) >> v) return v;
  }
  return std::nullopt;
}

// One run and what its summary must show. Fields left out of a table entry keep their defaults,
// which are expectations too: no result files, no log-determinant, no warning, no list removals.
struct Case {
  const char* name;
  // Fills the empty run directory, par.dat included, before the program starts.
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> args;
  int status;
  // Empty when no summary may be written; the test then ends after checking the refusal.
  std::string summary = "summary.json";  // the file the summary is expected in
  std::vector<std::string> kinds;        // the results_files' kinds, in order
  // Whether results.logdet must be present; its presence when false is a failure as well.
  bool logdet = false;
  bool warned = false;              // standard error holds at least one warning
  std::uint64_t address_space = 0;  // > 0: the run's ulimit -v, in bytes
  // What the keep, remove, extract and exclude lists removed, when the run names any.
  std::optional<std::vector<int>> lists = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Must stay above kCases, which copies it during initialization: objects of one source file are
// initialized in order of definition.
const std::vector<std::string> kOption = {"--summary", "summary.json"};

const Case kCases[] = {
    {.name = "G only, named by the keyword",
     .setup =
         [](const TempDir& d) { herd(d, "$OUT_GMATRIX\n1\n", "$SUMMARYFILE\nsummary.json\n"); },
     .args = {},
     .status = 0,
     .kinds = {"the G file"}},
    {.name = "pedigree and fit, the option winning over the keyword",
     .setup =
         [](const TempDir& d) {
           // The keyword and the option name different files here; the test checks that
           // keyword.json is not created and that settings.summaryfile holds the option's name.
           herd(d, "$AGSCALE\n1\n$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n",
                "$SUMMARYFILE\nkeyword.json\n");
         },
     .args = kOption,
     .status = 0,
     .kinds = {"the A file", "the G file"}},
    {.name = "inverse with the log-determinant",
     .setup = [](const TempDir& d) { herd(d, "$AGSCALE\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n"); },
     .args = kOption,
     .status = 0,
     .kinds = {"the inverse file"},
     .logdet = true},
    {.name = "genotype QC on the animals and loci of the lists",
     .setup =
         [](const TempDir& d) {
           herd(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n$CALLRATE_LOCUS\n0.97\n$HWE_PVALUE\n0.01\n",
                "$QCFILE\nqc\n$REMOVEFILE\nremove.txt\n$EXCLUDEFILE\nexclude.txt\n");
           // herd() has to come first, as the ID to remove is taken from the geno.txt it has just
           // copied.
           const std::vector<std::string> geno = test::lines_of(d.read("geno.txt"));
           // Two entries but one removal expected: the first animal's ID matches, while 4242
           // matches no animal and brings the warning.
           d.write("remove.txt", geno[0].substr(0, geno[0].find(' ')) + "\n4242\n");
           // Loci given by their record number in the map, counted from 1, instead of by name.
           // They make the final 3 of `lists`.
           d.write("exclude.txt", "1\n2\n3\n");
         },
     .args = kOption,
     .status = 0,
     .kinds = {"the G file", "a genotype QC report", "a genotype QC report", "a genotype QC report",
               "a genotype QC report"},
     .warned = true,
     .lists = std::vector<int>{0, 1, 0, 3}},
    {.name = "single step",
     .setup = [](const TempDir& d) { herd(d, "$AGSCALE\n1\n$OUT_HINV\n1\n$OUT_AINV\n1\n"); },
     .args = kOption,
     .status = 0,
     .kinds = {"the A-inverse file", "the H-inverse file"},
     .warned = true},
    {.name = "APY inverse with the log-determinant",
     .setup =
         [](const TempDir& d) {
           herd(d, "$AGSCALE\n1\n$APY_CORE\n12\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n");
         },
     .args = kOption,
     .status = 0,
     .kinds = {"the inverse file"},
     .logdet = true},
    // OpenBLAS maps each thread's work buffer as the thread starts: the --threads budget is
    // lowered, with its warning, before the run and its summary begin.
    {.name = "a thread budget lowered before the run",
     .setup = [](const TempDir& d) { herd(d, "$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n"); },
     .args = {"--threads", "64", "--summary", "summary.json"},
     .status = 0,
     .kinds = {"the G file", "the inverse file"},
     .warned = true,
     .address_space = std::uint64_t{1000000} << 10},
    {.name = "pedigree check stop",
     .setup =
         [](const TempDir& d) {
           herd(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
           // Repeats the first animal's record at the end, so one ID is genotyped twice and the
           // run stops at the check. No result file may be reported.
           d.write("geno.txt", d.read("geno.txt") + test::lines_of(d.read("geno.txt"))[0] + "\n");
         },
     .args = kOption,
     .status = kExitCheck,
     .warned = true},
    {.name = "code-16 stop",
     .setup =
         [](const TempDir& d) {
           // Takes par.dat from the reference run as well, so herd() is not used. The G file is
           // still expected in the summary although the run stops.
           const fs::path src = reference("inverse_stop16_not_positive_definite");
           for (const char* f : {"snp.map", "geno.txt", "ped.txt", "par.dat"})
             d.write(f, test::read_file(src / f));
         },
     .args = kOption,
     .status = kExitStop16,
     .kinds = {"the G file"}},
    {.name = "missing marker file",
     .setup =
         [](const TempDir& d) {
           herd(d, "$OUT_GMATRIX\n1\n");
           // par.dat goes on naming geno.txt. The summary is expected even though an input cannot
           // be read.
           fs::remove(d.path() / "geno.txt");
         },
     .args = kOption,
     .status = kExitInput},
    {.name = "summary named as an input",
     .setup = [](const TempDir& d) { herd(d, "$OUT_GMATRIX\n1\n"); },
     .args = {"--summary", "snp.map"},
     .status = kExitOutput,
     .summary = ""},
};

// Holds no state and only hands each Case to TEST_P. Those tests are registered as Runs/Summary,
// so the plain TEST(Summary, ...) at the end can share the name.
class Summary : public ::testing::TestWithParam<Case> {};

// Sets up a directory, runs the program in it, then compares the summary section by section with
// what the same run printed and wrote. The console, standard error and file sizes are the
// reference, so no numerical results are stored here.
TEST_P(Summary, AgreesWithTheConsoleTheFilesAndStandardError) {
  const Case& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's shadow memory alone is larger than the limit.
  if (c.address_space > 0) GTEST_SKIP() << "AddressSanitizer needs more address space";
#endif
  TempDir d;
  c.setup(d);
  const std::string map_before = d.read("snp.map");
  const test::RunResult r =
      test::run_relmat_in(d.path(), {.args = c.args, .address_space = c.address_space});
  ASSERT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(d.read("snp.map"), map_before);  // an input is never the summary
  EXPECT_FALSE(d.exists("keyword.json"));
  if (c.summary.empty()) {
    EXPECT_NE(r.err.find("snp.map: is an input file"), std::string::npos) << r.err;
    return;
  }
  // Required of failed runs too, whatever their exit status.
  ASSERT_TRUE(d.exists(c.summary)) << r.err;
  const json j = json::parse(d.read(c.summary));
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["program"], "relmat");
  EXPECT_EQ(j["version"], RELMAT_VERSION);
  EXPECT_EQ(j["exit_status"], r.status);
  const std::string message = j["message"];
  // The message is empty on success. A check stop needs only some text, while for other failures
  // the same words must stand on standard error, either as "relmat: <message>" or, for a code-16
  // stop, possibly as a bare "16".
  if (c.status == kExitOk) {
    EXPECT_EQ(message, "");
  } else if (c.status == kExitCheck) {
    EXPECT_FALSE(message.empty());
  } else {
    const std::string said =
        c.status == kExitStop16 && message == "16" ? "16\n" : "relmat: " + message + "\n";
    EXPECT_NE(r.err.find(said), std::string::npos) << message << "\n" << r.err;
  }
  EXPECT_EQ(j["settings"]["summaryfile"], c.summary);
  EXPECT_EQ(j["settings"]["mapfile"], "snp.map");
  EXPECT_EQ(j["processes"], 1);
  EXPECT_GE(j["threads"].get<int>(), 1);
  EXPECT_GT(j["peak_memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GE(j["wall_seconds"].get<double>(), 0.0);
  EXPECT_GT(j["cpu_seconds"].get<double>(), 0.0);

  // Counts and results as the console prints them (15 significant digits).
  const struct {
    const char* field;
    const char* label;
    // True when the field is in the summary's "counts", false when it is in "results".
    bool count;
  } printed[] = {{"npdg", "number of animal in pedigree file", true},
                 {"nloci0", "number of loci in total", true},
                 {"nloci", "number of loci used", true},
                 {"nanimals", "number of animals with genotype ", true},
                 {"nneg", "number of negative valus in Gmatrix", true},
                 {"gdiag", "mean diagonals of G matrix", false},
                 {"adiag", "mean diagonals of A matrix", false},
                 {"goff", "mean off-diagonals of G matrix", false},
                 {"aoff", "mean off-diagonals of A matrix", false},
                 {"breg", "Adjust factor b (regression)", false},
                 {"aint", "Adjust factor a (intercept)", false},
                 {"sum2pq", "Sum of 2pq", false},
                 {"mdiag", "Mean of diagonals", false},
                 {"logdet", "log determinant of Gmatrix", false}};
  // Counts the labels really found, since a label that no longer matched the console would
  // otherwise be skipped in silence.
  int compared = 0;
  for (const auto& p : printed) {
    const std::optional<double> v = console_value(r.out, p.label);
    const json& section = p.count ? j["counts"] : j["results"];
    if (!v) continue;
    // Must precede the lookup: operator[] on a const json with an absent key is undefined
    // behaviour.
    ASSERT_TRUE(section.contains(p.field)) << p.field;
    const double got = section[p.field].get<double>();
    // Rounding to 15 significant digits shifts a value by at most 5e-15 of itself, so 1e-14 leaves
    // a margin of two. For a printed 26 the allowed difference is 2.6e-13.
    EXPECT_LE(std::fabs(got - *v), 1e-14 * std::fabs(*v) + 1e-300) << p.field;
    ++compared;
  }
  if (c.status == kExitOk) EXPECT_GE(compared, 7);  // G alone prints seven of them
  EXPECT_EQ(j["results"].contains("logdet"), c.logdet);

  // Every "Time used for" record of the console is a phase, in order, with the CPU time printed.
  const std::vector<std::string> out = test::lines_of(r.out);
  std::vector<std::string> timed;
  for (const std::string& l : out)
    if (l.rfind(" Time used for ", 0) == 0) timed.push_back(l);
  // Fatal on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(j["phases"].size(), timed.size());
  for (std::size_t i = 0; i < timed.size(); ++i) {
    const json& p = j["phases"][i];
    const std::string name = p["name"];
    EXPECT_EQ(timed[i].find(" Time used for " + name), 0u) << timed[i];
    // The record's last field is the CPU time it prints.
    const std::string& t = timed[i];
    // Finds the last non-blank character, then the blank before that field. In "a 1.25 " these are
    // positions 5 and 1, so stod reads " 1.25 " and gives 1.25.
    const double cpu = std::stod(t.substr(t.rfind(' ', t.find_last_not_of(' '))));
    EXPECT_LE(std::fabs(p["cpu_seconds"].get<double>() - cpu), 1e-14 * cpu + 1e-300) << name;
    EXPECT_GE(p["wall_seconds"].get<double>(), 0.0) << name;
  }
  if (c.status == kExitOk) EXPECT_FALSE(timed.empty());

  // The removals, as the console counts those of the QC.
  const std::optional<double> qc_loci = console_value(r.out, "loci removed by the genotype QC");
  // Checked both ways: without a QC count on the console, the summary must not have the section
  // either.
  ASSERT_EQ(j["counts"].contains("qc_removed"), qc_loci.has_value());
  if (qc_loci) {
    EXPECT_EQ(j["counts"]["qc_removed"]["loci"].get<double>(), *qc_loci);
    EXPECT_EQ(j["counts"]["qc_removed"]["animals"].get<double>(),
              console_value(r.out, "animals removed by the genotype QC").value());
  }
  ASSERT_EQ(j["counts"].contains("list_removed"), c.lists.has_value());
  if (c.lists) {
    const json& l = j["counts"]["list_removed"];
    // The order keep, remove, extract, exclude is the one in which Case::lists is written.
    EXPECT_EQ((std::vector<int>{l["keep"], l["remove"], l["extract"], l["exclude"]}), *c.lists);
  }

  std::vector<std::string> kinds;
  for (const json& f : j["results_files"]) {
    const std::string path = f["path"];
    kinds.push_back(f["kind"]);
    ASSERT_TRUE(d.exists(path)) << path;
    EXPECT_EQ(f["bytes"].get<std::uintmax_t>(), fs::file_size(d.path() / path)) << path;
  }
  // Order and repeats count: the QC case expects its report kind four times after the G file.
  EXPECT_EQ(kinds, c.kinds);
  // Without this flag, a summary that left par.dat out of its inputs would pass, as the loop skips
  // other paths.
  bool par_listed = false;
  for (const json& f : j["inputs"]) {
    if (f["path"] != "par.dat") continue;
    par_listed = true;
    EXPECT_EQ(f["bytes"].get<std::uintmax_t>(), fs::file_size(d.path() / "par.dat"));
    EXPECT_EQ(f["kind"], "the parameter file");
  }
  EXPECT_TRUE(par_listed);

  // Every warning line of standard error, in order, and nothing else.
  std::vector<std::string> warned;
  // The full prefix is needed, since error messages also begin with "relmat: ".
  for (const std::string& l : test::lines_of(r.err))
    if (l.rfind("relmat: warning: ", 0) == 0) warned.push_back(l);
  EXPECT_EQ(j["warnings"].get<std::vector<std::string>>(), warned);
  EXPECT_EQ(!warned.empty(), c.warned);
}

INSTANTIATE_TEST_SUITE_P(Runs, Summary, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n;
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // names must be unique. "G only, named" becomes "G_only__named", so
                           // case names must differ in more than punctuation.
                           for (const char* p = i.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Two identical runs give the same summary once the timing fields are removed.
TEST(Summary, IdenticalRunsGiveIdenticalFilesButForTheTimes) {
  std::string text[2];
  for (std::string& t : text) {
    // Each run has a fresh directory, so a summary that recorded its location would make the texts
    // differ.
    TempDir d;
    herd(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n");
    ASSERT_EQ(test::run_relmat_in(d.path(), {.args = kOption}).status, 0);
    json j = json::parse(d.read("summary.json"));
    for (const char* f : {"wall_seconds", "cpu_seconds", "peak_memory_bytes"}) {
      // Checked before erasing, so that a field missing from both summaries does not go unnoticed.
      ASSERT_TRUE(j.contains(f)) << f;
      j.erase(f);
    }
    ASSERT_FALSE(j["phases"].empty());
    for (json& p : j["phases"]) {
      ASSERT_TRUE(p.contains("wall_seconds") && p.contains("cpu_seconds"));
      p.erase("wall_seconds");
      p.erase("cpu_seconds");
    }
    // This json type keeps object keys sorted, so the comparison covers values and array order but
    // not the order of keys in the file.
    t = j.dump();
  }
  EXPECT_EQ(text[0], text[1]);
}

}  // namespace
}  // namespace relmat
