// Pedigree module: counting, reading, recoding, A by the tabular method, the A file, the matching
// of genotyped animals and the blocks of A, on small in-memory pedigrees.
#include "pedigree/pedigree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "genotype/markers.hpp"
#include "genotype/text_source.hpp"
#include "local/backend.hpp"
#include "pedigree/a_file.hpp"
#include "pedigree/phase.hpp"
#include "run/params.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::pedigree_phase;

using Matrix = std::vector<std::vector<double>>;  // by rows

// One pedigree phase with in-memory input; the console goes to a temporary file.
struct PhaseRun {
  // Members are built in the order declared, so `captured` has to stand before `console`, which
  // refers to the writer inside it. `dir` comes first because the constructor body puts the A
  // file's path in it.
  test::TempDir dir;
  test::CapturedConsole captured;
  RecordWriter& console = captured.out;
  std::ostringstream warn;
  test::SingleRun g;

  // The run is left as the earlier passes would leave it: pedigree counted, genotyped IDs in
  // marker-file order in idtemp. `genotyped` therefore fixes the order of the rows and columns of
  // A22, and an empty vector means that nobody is genotyped.
  PhaseRun(std::string_view pedigree, const std::vector<std::int32_t>& genotyped, int out_a = 0) {
    g.out_a = out_a;
    g.amatrixfile = (dir.path() / "A.txt").string();
    // emplace returns the reader stored in g, so the reader that is counted here is the same one
    // from which phase() later reads the records.
    g.npdg = count_pedigree(g.pedigree_in.emplace(FreeReader::from_string(pedigree, "ped.txt")));
    g.nanimals = static_cast<std::int32_t>(genotyped.size());
    g.idtemp = allocate<std::int32_t>(console, "idtemp", genotyped.size());
    std::copy(genotyped.begin(), genotyped.end(), g.idtemp.begin());
  }
  // Has to be called before phase() and relies on the constructor having filled idtemp, since the
  // list is matched against the genotyped animals here. nbase is the number of list records, so an
  // ID given twice or one that is not genotyped still counts.
  void base_list(std::string_view text) {
    g.freqmethod = 10;
    g.agscale = 2;
    g.idbase =
        read_base_list(g.base_in.emplace(FreeReader::from_string(text, "base.txt")), console);
    g.nbase = static_cast<std::int32_t>(g.idbase.size());
    test::find_base_animals(g, console);
  }
  bool phase() { return pedigree_phase(g, console, warn); }
  std::string console_text() { return captured.text(); }
  std::string a_file() const { return dir.read("A.txt"); }
};

// Array holds the matrix by columns, so element (k, l) is at k + l * n. With n = 0 the result is
// an empty Matrix, which equals the `{}` expected when nobody is genotyped.
Matrix rows_of(const Array<double>& a, std::size_t n) {
  Matrix m(n, std::vector<double>(n));
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t l = 0; l < n; ++l) m[k][l] = a[k + l * n];
  return m;
}

using test::error_of;

// ---------------------------------------------------------------------------------------------
// Counting and reading.

TEST(PedigreeCount, CountsRecords) {
  // The same text is read once as a pedigree and once as a base list, because the two counts
  // follow different rules. In "5\n0*3\n6\n" the pedigree count takes all three lines, 3, while
  // the base list stops at the repeat count of zero and keeps just the 5, giving 1.
  struct Case {
    const char* name;
    const char* text;
    std::int32_t npdg;   // every read that does not meet the end of the file
    std::int32_t nbase;  // reads up to the first that fails
  } cases[] = {
      {"plain", "1 0 0\n2 0 0\n3 1 2\n", 3, 3},
      {"blank lines are no records, last line unterminated", "\n1 0 0\n\n   \n2 0 0", 2, 2},
      {"a bad repeat ends the base count", "5\n0*3\n6\n", 3, 1},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeReader pedigree = FreeReader::from_string(c.text, "ped.txt");
    EXPECT_EQ(count_pedigree(pedigree), c.npdg);
    // A second reader is made from the same text because the first has been read through by the
    // pedigree count.
    FreeReader base = FreeReader::from_string(c.text, "base.txt");
    OutFile devnull = OutFile::create("/dev/null");
    RecordWriter console(devnull);
    EXPECT_EQ(read_base_list(base, console).size(), static_cast<std::size_t>(c.nbase));
  }
}

// File names reach the openers filled up with blanks to a fixed length. Opening has to drop that
// padding, or a name ending in blanks would be looked up and not found.
TEST(PedigreeCount, OpensTheNamedFilesWithoutTheirPadding) {
  test::TempDir dir;
  dir.write("ped.txt", "1 0 0\n2 0 0\n");
  dir.write("base.txt", "2\n");
  genomevar g;
  g.pdgfile = (dir.path() / "ped.txt").string();
  g.idbasefile = (dir.path() / "base.txt").string();
  // resize pads with blanks here because the temporary path is shorter than kFileNameLength; a
  // longer path would be cut instead.
  g.pdgfile.resize(kFileNameLength, ' ');
  g.idbasefile.resize(kFileNameLength, ' ');
  OutFile devnull = OutFile::create("/dev/null");
  RecordWriter console(devnull);
  FreeReader pedigree = open_pedigree(g);
  FreeReader base = open_base_list(g);
  EXPECT_EQ(count_pedigree(pedigree), 2);
  EXPECT_EQ(read_base_list(base, console).size(), 1u);

  genomevar missing;
  missing.pdgfile = (dir.path() / "none.txt").string();
  // A pedigree that cannot be opened has to end as an input error that names the file. The check
  // looks for the file name alone, since the directory differs from run to run.
  const std::string msg = error_of([&] { open_pedigree(missing); }, kExitInput);
  EXPECT_NE(msg.find("none.txt"), std::string::npos) << msg;
}

TEST(PedigreeCount, BaseListHoldsFirstValuesInFileOrder) {
  // Just the first value of a record is an ID: "extra values" after 17 and the 9 after the comma
  // are passed over without an error. The blank line adds no entry, negative IDs are kept, and
  // 2147483647 is the largest ID that fits in 4 bytes.
  FreeReader in = FreeReader::from_string("17 extra values\n\n-4\n 2147483647 , 9\n", "b");
  OutFile devnull = OutFile::create("/dev/null");
  RecordWriter console(devnull);
  const Array<std::int32_t> ids = read_base_list(in, console);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::vector<std::int32_t>(ids.begin(), ids.end()),
            (std::vector<std::int32_t>{17, -4, 2147483647}));
}

TEST(PedigreeRead, BadRecordsNameFileLineAndRecord) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1 0 0\n2 0 x\n",
       "ped.txt: line 2: record 2: 'x' is not an integer; a pedigree record holds three integers: "
       "animal, sire and dam IDs (2 records counted)"},
      {"1 0 3000000000\n",
       "ped.txt: line 1: record 1: '3000000000' does not fit in 4 bytes (an ID is an integer "
       "from -2147483648 to 2147483647); a pedigree record holds three integers: animal, sire "
       "and dam IDs (1 records counted)"},
      {"1 0 0.5\n",
       "ped.txt: line 1: record 1: '0.5' is not an integer; a pedigree record holds three "
       "integers: animal, sire and dam IDs (1 records counted)"},
      {"1 ,, 0\n",
       "ped.txt: line 1: record 1: a null value stands where an ID is expected; a pedigree record "
       "holds three integers: animal, sire and dam IDs (1 records counted)"},
      {"1 0 / 0\n",
       "ped.txt: line 1: record 1: a slash ends the record early; a pedigree record holds three "
       "integers: animal, sire and dam IDs (1 records counted)"},
      // A short record is its own line's fault, not the end of the file's.
      {"1 0\n2 0 0\n",
       "ped.txt: line 1: record 1: the line ends after 2 of its 3 IDs; a pedigree record is one "
       "line of three integers: animal, sire and dam IDs"},
      {"1 0 0\n\n2\r\n3 0 0\n",
       "ped.txt: line 3: record 2: the line ends after 1 of its 3 IDs; a pedigree record is one "
       "line of three integers: animal, sire and dam IDs"},
      {"1 0 0\n2 0",
       "ped.txt: line 2: record 2: the line ends after 2 of its 3 IDs; a pedigree record is one "
       "line of three integers: animal, sire and dam IDs"},
      {"1 0 -2147483649\n",
       "ped.txt: line 1: record 1: '-2147483649' does not fit in 4 bytes (an ID is an integer "
       "from -2147483648 to 2147483647); a pedigree record holds three integers: animal, sire "
       "and dam IDs (1 records counted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The constructor counts the records outside error_of, so a malformed record must get through
    // the count without an error; it is phase() that has to raise it. With out_a 1 the A file is
    // asked for although nobody is genotyped.
    PhaseRun run(c.text, {}, 1);
    EXPECT_EQ(error_of([&] { run.phase(); }, kExitInput), c.message);
  }
}

// Unlike the repeat count of zero in CountsRecords, which quietly ends the list, a first value
// that is no integer or does not fit in 4 bytes stops the run.
TEST(PedigreeRead, BadBaseRecordNamesFileLineAndRecord) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"7\n\nx8\n",
       "base.txt: line 3: record 2: 'x8' is not an integer; a base-population record starts with "
       "an integer animal ID"},
      {"7\n2147483648\n",
       "base.txt: line 2: record 2: '2147483648' does not fit in 4 bytes (an ID is an integer "
       "from -2147483648 to 2147483647); a base-population record starts with an integer animal "
       "ID"},
  };
  OutFile devnull = OutFile::create("/dev/null");
  RecordWriter console(devnull);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FreeReader in = FreeReader::from_string(c.text, "base.txt");
    EXPECT_EQ(error_of([&] { read_base_list(in, console); }, kExitInput), c.message);
  }
}

// The animal named must be on the loop itself. In the second case 1 has sire 2, 2 has sire 3 and 3
// has sire 1; record 1, the founder 5, is a parent of 1 but not on the loop, so the message names
// animal 1 at record 2.
TEST(PedigreeRead, LoopIsFatalAndNamesAnAnimalOnIt) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1 1 0\n", "ped.txt: record 1: animal 1 is its own ancestor (a loop in the pedigree)"},
      {"5 0 0\n1 2 5\n2 3 0\n3 1 0\n",
       "ped.txt: record 2: animal 1 is its own ancestor (a loop in the pedigree)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The loop has to be found both when A covers the whole pedigree for the A file and when it
    // covers the genotyped animals' part. Animal 1 is genotyped so that the second way meets the
    // loop too.
    for (int out_a : {0, 1}) {
      PhaseRun run(c.text, {1}, out_a);
      EXPECT_EQ(error_of([&] { run.phase(); }, kExitInput), c.message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A among the genotyped animals.

TEST(PedigreeA, Amat11FollowsTheMarkerFileWithOrWithoutTheAFile) {
  // One warning is given for the first late parent found. Parent 2, in record 3, is late as well
  // but gets no line of its own.
  const char* late_warning =
      "relmat: warning: ped.txt: record 1 (animal 3) comes before the record of its parent 1 "
      "(record 2); A is computed with every parent taken before its offspring\n";
  // Rows and columns of a11 follow `genotyped`, not the pedigree. In the full-sib mating, sibs 3
  // and 4 have a(3,4) = 0.5, so a(5,5) = 1 + 0.5 * 0.5 = 1.25 and a(5,3) = 0.5 * (1 + 0.5) = 0.75.
  // Where ID 0 has a record, animal 2 with parents 0 and 0 is a selfed offspring of it: a(2,2) = 1
  // + 0.5 * 1 = 1.5.
  struct Case {
    const char* name;
    const char* pedigree;
    std::vector<std::int32_t> genotyped;
    Matrix a11;
    const char* warning = "";
  } cases[] = {
      {"two founders and their offspring, genotyped in another order",
       "1 0 0\n2 0 0\n3 1 2\n",
       {3, 1, 2},
       {{1, .5, .5}, {.5, 1, 0}, {.5, 0, 1}}},
      {"parents without a record of their own are unknown",
       "10 99 98\n11 10 97\n",
       {11, 10},
       {{1, .5}, {.5, 1}}},
      {"animal ID 0 makes every parent code 0 a link to its record",
       "0 7 7\n1 0 9\n2 0 0\n",
       {0, 1, 2},
       {{1, .5, 1}, {.5, 1, .5}, {1, .5, 1.5}}},
      // The second record of ID 1 (sire 2) is nobody's parent and never matched.
      {"the first record of a duplicate ID wins",
       "1 0 0\n2 0 0\n1 2 0\n3 1 0\n",
       {3, 1, 2},
       {{1, .5, 0}, {.5, 1, 0}, {0, 0, 1}}},
      {"full-sib mating", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n", {5, 3}, {{1.25, .75}, {.75, 1}}},
      {"parent-offspring mating, then selfing",
       "1 0 0\n2 1 0\n3 1 2\n4 3 3\n",
       {4, 3, 1},
       {{1.625, 1.25, .75}, {1.25, 1.25, .75}, {.75, .75, 1}}},
      {"parents listed after their offspring",
       "3 1 2\n1 0 0\n2 0 0\n",
       {3, 1, 2},
       {{1, .5, .5}, {.5, 1, 0}, {.5, 0, 1}},
       late_warning},
      {"a late parent that has late parents itself",
       "5 3 4\n3 1 2\n4 1 2\n1 0 0\n2 0 0\n",
       {5, 3},
       {{1.25, .75}, {.75, 1}},
       "relmat: warning: ped.txt: record 1 (animal 5) comes before the record of its parent 3 "
       "(record 2); A is computed with every parent taken before its offspring\n"},
      {"nobody genotyped", "1 0 0\n2 1 0\n", {}, {}},
  };
  for (const Case& c : cases) {
    for (int out_a : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", out_a " + std::to_string(out_a));
      PhaseRun run(c.pedigree, c.genotyped, out_a);
      ASSERT_TRUE(run.phase());
      // Exact comparison holds because the values come from sums and halvings of small numbers,
      // which doubles represent without rounding.
      EXPECT_EQ(rows_of(run.g.amat11, c.genotyped.size()), c.a11);
      EXPECT_EQ(run.warn.str(), c.warning);
      // Kept for the genotype pass, which checks the IDs against it.
      EXPECT_EQ(run.g.idtemp.size(), c.genotyped.size());
      // Warnings go to the separate stream; the console has to stay empty in a successful run,
      // also when the A file is written.
      EXPECT_EQ(run.console_text(), "");
    }
  }
}

// The tabular method as written down: a full (n+1)^2 matrix by columns, index 0 the unknown
// parent, records taken in file order (so only for files that list parents first).
Matrix plain_tabular(const std::vector<std::array<int, 3>>& ped) {
  // Serves as an independent reference for the module's results. Each record needs its parents'
  // rows finished before its own, so a parent position must be smaller than the position of its
  // offspring.
  const std::size_t n = ped.size();
  std::vector<double> a((n + 1) * (n + 1), 0.0);
  auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i + j * (n + 1)]; };
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t s = ped[i - 1][1], d = ped[i - 1][2];  // record positions, 0 unknown
    // Row and column 0 stay zero, so an unknown parent adds nothing and needs no branch. Both
    // halves of the matrix are filled at once because later records read it in either order.
    for (std::size_t j = 1; j < i; ++j) at(j, i) = at(i, j) = 0.5 * (at(j, s) + at(j, d));
    // The diagonal is 1 plus half the relationship between the parents. It stays 1 if either is
    // unknown, and for a selfed parent s = d it picks up that parent's own diagonal: with a(s,s) =
    // 1.25 the offspring gets 1.625.
    at(i, i) = 1.0 + 0.5 * at(s, d);
  }
  Matrix m(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i][j] = at(i + 1, j + 1);
  return m;
}

// A random pedigree with inbreeding: record i (1-based) has parents among the records before
// it, or unknown ones. IDs are 100 + position.
std::vector<std::array<int, 3>> random_pedigree(int n, unsigned seed) {
  // A fixed seed makes a test see the same pedigree in each run. The parents are drawn with % and
  // not with a standard distribution, whose results may differ between library implementations.
  std::mt19937 rng(seed);
  std::vector<std::array<int, 3>> ped;
  for (int i = 1; i <= n; ++i) {
    auto parent = [&] {
      // The first 20 records are founders and use up no random numbers. After that each parent is
      // unknown with a chance of 1 in 8.
      if (i <= 20 || rng() % 8 == 0) return 0;
      // Parents come from at most 60 records back, which keeps matings among relatives frequent.
      // Record 21 draws from 1 to 20, record 100 from 40 to 99, so i - back is at least 1. Sire
      // and dam may be the same animal.
      const int back = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(i - 1, 60)));
      return i - back;
    };
    // The elements of a braced list are evaluated from left to right, so the sire is drawn before
    // the dam and the pedigree for a given seed is well defined.
    ped.push_back({i, parent(), parent()});
  }
  return ped;
}

// `record_order` holds 0-based indices into `ped` and changes just the order of the lines. IDs
// come from the positions in `ped`, so a shuffled text describes the same animals and the same A.
std::string pedigree_text(const std::vector<std::array<int, 3>>& ped,
                          const std::vector<std::size_t>& record_order) {
  std::string s;
  for (std::size_t r : record_order) {
    const auto& p = ped[r];
    // Position 0, the unknown parent, must stay 0 and not become ID 100. The record {21, 5, 0} is
    // written as "121 105 0".
    auto id = [](int pos) { return pos == 0 ? 0 : 100 + pos; };
    s += std::to_string(id(p[0])) + " " + std::to_string(id(p[1])) + " " +
         std::to_string(id(p[2])) + "\n";
  }
  return s;
}

// A over the whole pedigree (out_a 1) and A over the part the genotyped animals need (out_a 0)
// must agree bit for bit, and both with the plain method, whatever the order of the records.
// Asking for the A file then never changes a later result.
TEST(PedigreeA, SubPedigreeGivesTheBitsOfTheWholePedigree) {
  const auto ped = random_pedigree(400, 7);
  const Matrix want = plain_tabular(ped);
  std::vector<std::size_t> file_order(ped.size()), shuffled(ped.size());
  for (std::size_t i = 0; i < ped.size(); ++i) file_order[i] = shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  // Genotyped: a scattered quarter of the animals in a marker order of their own.
  std::vector<std::int32_t> genotyped;
  // Takes IDs 101, 105 and so on up to 497, 100 animals in all. The shuffle below keeps their
  // order unlike that of the pedigree, so a mix-up of the two orders would show.
  for (std::size_t i = 0; i < ped.size(); i += 4)
    genotyped.push_back(100 + static_cast<int>(i) + 1);
  std::shuffle(genotyped.begin(), genotyped.end(), std::mt19937(3));

  for (const auto* order : {&file_order, &shuffled}) {
    SCOPED_TRACE(order == &file_order ? "parents first" : "shuffled records");
    const std::string text = pedigree_text(ped, *order);
    PhaseRun whole(text, genotyped, 1), sub(text, genotyped, 0);
    ASSERT_TRUE(whole.phase());
    ASSERT_TRUE(sub.phase());
    const std::size_t bytes = genotyped.size() * genotyped.size() * sizeof(double);
    ASSERT_EQ(whole.g.amat11.size(), sub.g.amat11.size());
    // memcmp is stricter than comparing doubles, as it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(whole.g.amat11.data(), sub.g.amat11.data(), bytes), 0);
    const Matrix got = rows_of(whole.g.amat11, genotyped.size());
    // `want` is indexed by position in the generated pedigree, and ID 101 is position 0 there,
    // hence the 101 taken off. This holds for the shuffled file too, since the IDs did not change.
    for (std::size_t k = 0; k < genotyped.size(); ++k)
      for (std::size_t l = 0; l < genotyped.size(); ++l)
        ASSERT_EQ(got[k][l], want[genotyped[k] - 101][genotyped[l] - 101]) << k << ", " << l;
  }
}

// A pedigree whose genotyped animals have more ancestors than a triangle of A can hold still
// gives A among them: from the sparse pedigree, equal to rounding.
TEST(PedigreeA, TriangleBeyondTheMemoryLimitGivesWayToTheSparsePedigree) {
  const auto ped = random_pedigree(400, 5);
  const Matrix want = plain_tabular(ped);
  std::vector<std::int32_t> genotyped;
  // Counts down from index 399 to 300, giving IDs 500 to 401: the 100 youngest animals, listed
  // against the order of the pedigree.
  for (std::size_t i = ped.size(); i-- > 300;) genotyped.push_back(100 + static_cast<int>(i) + 1);
  PhaseRun run(pedigree_text(ped,
                             [&] {
                               std::vector<std::size_t> order(ped.size());
                               std::iota(order.begin(), order.end(), 0);
                               return order;
                             }()),
               genotyped);
  // The triangle over 400 records is 642 kB; A among the 100 genotyped animals 80 kB.
  set_memory_limit_for_tests(std::uint64_t{400} << 10);
  const bool ok = run.phase();
  // Reset before the ASSERT, which leaves the test on failure and would carry the limit into the
  // tests that follow.
  set_memory_limit_for_tests(0);
  ASSERT_TRUE(ok) << run.console_text();
  const Matrix got = rows_of(run.g.amat11, genotyped.size());
  for (std::size_t k = 0; k < genotyped.size(); ++k)
    for (std::size_t l = 0; l < genotyped.size(); ++l)
      ASSERT_NEAR(got[k][l], want[genotyped[k] - 101][genotyped[l] - 101], 1e-14) << k << ", " << l;
}

// A backend that holds no matrix whole, as the distributed one, on a single process.
class NotWhole : public LocalBackend {
 public:
  bool holds_whole_matrices() const override { return false; }
};

// Where the phase takes A from and what it keeps: the triangle only on a backend that holds its
// matrices whole, where it fits, and past the phase only for APY's blocks; otherwise the sparse
// pedigree, kept as the one the single-step matrices take their inbreeding from. A22 is A among
// the genotyped animals whichever source gave it.
TEST(PedigreePhase, TakesAFromOneSourceAndKeepsWhatLaterPhasesRead) {
  // `whole` chooses the backend, `limited` sets the memory limit and `blocks` asks for what APY
  // needs. The two flags after them say which source of A must still be there once the phase is
  // over; no case keeps both, and with A22 alone on whole matrices neither stays.
  struct Case {
    const char* name;
    bool whole, limited, blocks;
    bool triangle_kept, sparse_kept;
  };
  const Case cases[] = {
      {"whole matrices, APY", true, false, true, true, false},
      {"whole matrices, A22 alone", true, false, false, false, false},
      {"whole matrices, no room for the triangle", true, true, true, false, true},
      {"no whole matrices, APY", false, false, true, false, true},
      {"no whole matrices, A22 alone", false, false, false, false, true},
  };
  const auto ped = random_pedigree(400, 5);
  const Matrix want = plain_tabular(ped);
  std::vector<std::size_t> order(ped.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<std::int32_t> genotyped;
  for (std::size_t i = ped.size(); i-- > 300;) genotyped.push_back(100 + static_cast<int>(i) + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseRun run(pedigree_text(ped, order), genotyped);
    LocalBackend local;
    NotWhole not_whole;
    Backend& be = c.whole ? static_cast<Backend&>(local) : not_whole;
    // As in TriangleBeyondTheMemoryLimitGivesWayToTheSparsePedigree: room for A22, not the
    // triangle.
    if (c.limited) set_memory_limit_for_tests(std::uint64_t{400} << 10);
    // run_phase is called directly and not through PhaseRun::phase(), which tells just success or
    // failure; here the returned Pedigree is what gets examined. It is an empty optional if the
    // phase stops.
    std::optional<pedigree::Pedigree> got =
        pedigree::run_phase(run.g, test::phase_inputs(run.g), {.a22 = true, .blocks = c.blocks}, be,
                            run.console, run.warn, InputRegistry());
    set_memory_limit_for_tests(0);
    ASSERT_TRUE(got) << run.console_text();
    EXPECT_EQ(got->triangle != nullptr, c.triangle_kept);
    EXPECT_EQ(got->sparse != nullptr, c.sparse_kept);
    if (c.blocks) {
      ASSERT_NE(got->a(), nullptr);
      // The single-step matrices find the inbreeding the phase already has.
      if (c.sparse_kept) {
        // The addresses are compared, not the values: a() has to hand out the very object the
        // phase kept, not a second one built from the same pedigree.
        EXPECT_EQ(got->a(), &got->sparse_a());
      }
    }
    // A22 is read from the returned Pedigree. The tolerance of 1e-14 is there for the sparse
    // source, which does its sums in another order; one bound serves all the cases.
    const Matrix a22 = rows_of(got->a22.a, genotyped.size());
    for (std::size_t k = 0; k < genotyped.size(); ++k)
      for (std::size_t l = 0; l < genotyped.size(); ++l)
        ASSERT_NEAR(a22[k][l], want[genotyped[k] - 101][genotyped[l] - 101], 1e-14)
            << k << ", " << l;
  }
}

// ---------------------------------------------------------------------------------------------
// The A file.

TEST(PedigreeAFile, RowsInPedigreeFileOrder) {
  // The file covers all records in the order of the pedigree file, even though nobody is genotyped
  // here. In the selfing case a(2,2) = 1 + 0.5 * 1 = 1.5 and a(3,3) = 1 + 0.5 * 1.5 = 1.75.
  struct Case {
    const char* name;
    const char* pedigree;
    const char* file;
  } cases[] = {
      {"three records", "1 0 0\n2 0 0\n3 1 2\n",
       " 1.000 0.000 0.500\n 0.000 1.000 0.500\n 0.500 0.500 1.000\n"},
      {"offspring listed first", "3 1 2\n1 0 0\n2 0 0\n",
       " 1.000 0.500 0.500\n 0.500 1.000 0.000\n 0.500 0.000 1.000\n"},
      {"selfing", "1 0 0\n2 1 1\n3 2 2\n",
       " 1.000 1.000 1.000\n 1.000 1.500 1.500\n 1.000 1.500 1.750\n"},
      // 0.0625 and 0.1875 are ties at three decimals: they go to the even digit.
      {"a line of descent and an inbred offspring", "1 0 0\n2 1 0\n3 2 0\n4 3 0\n5 4 0\n6 4 3\n",
       " 1.000 0.500 0.250 0.125 0.062 0.188\n"
       " 0.500 1.000 0.500 0.250 0.125 0.375\n"
       " 0.250 0.500 1.000 0.500 0.250 0.750\n"
       " 0.125 0.250 0.500 1.000 0.500 0.750\n"
       " 0.062 0.125 0.250 0.500 1.000 0.375\n"
       " 0.188 0.375 0.750 0.750 0.375 1.250\n"},
      {"empty pedigree", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseRun run(c.pedigree, {}, 1);
    ASSERT_TRUE(run.phase());
    // An empty pedigree must still leave a file, one without any bytes, so its existence is
    // checked apart from its content.
    ASSERT_TRUE(run.dir.exists("A.txt"));
    EXPECT_EQ(run.a_file(), c.file);
  }
}

TEST(PedigreeAFile, EveryFieldIsTheF63OfA) {
  // 300 rows span two blocks of rows; inbreeding gives many distinct values and rounding ties.
  const auto ped = random_pedigree(300, 5);
  std::vector<std::size_t> order(ped.size());
  std::vector<std::int32_t> everyone(ped.size());
  for (std::size_t i = 0; i < ped.size(); ++i) {
    order[i] = i;
    everyone[i] = 100 + static_cast<int>(i) + 1;
  }
  PhaseRun run(pedigree_text(ped, order), everyone, 1);
  ASSERT_TRUE(run.phase());
  const std::string file = run.a_file();
  // A row is n fields of 6 characters and a newline: 1801 bytes for 300 records. With rows of
  // fixed length the size check below makes the offsets used in the loop valid.
  const std::size_t n = ped.size(), row = 6 * n + 1;
  ASSERT_EQ(file.size(), n * row);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(file[i * row + row - 1], '\n') << "row " << i;
    for (std::size_t j = 0; j < n; ++j) {
      // The buffer has no terminating zero, so its length is given when it is made into a string.
      char want[kF63Width];
      format_f63(want, run.g.amat11[i + j * n]);
      ASSERT_EQ(file.substr(i * row + 6 * j, 6), std::string(want, 6)) << i << ", " << j;
    }
  }
}

// Every process's share of the A file's rows, as pieces: a backend that does not hold its
// matrices whole, posing as process `rank` of `processes`, lays its pieces into `file`.
class SharePieces : public NotWhole {
 public:
  // The string belongs to the caller and is shared by the objects that pose as the different
  // ranks. It has to outlive them, and each adds its own pieces to it.
  SharePieces(int rank, int processes, std::string& file)
      : rank_(rank), processes_(processes), file_(&file) {}
  int rank() const override { return rank_; }
  int processes() const override { return processes_; }
  // Stands in for the collective write: the file name is ignored and the pieces land in the
  // string, so no file is touched.
  void write_pieces(const std::string&, const PieceSource& source, const InputRegistry&,
                    Packing) override {
    std::vector<char> bytes;
    std::vector<FilePiece> pieces;
    // The source returns false along with its last batch, so the pieces of that call are still
    // placed before the loop ends.
    for (bool more = true; more;) {
      bytes.clear();
      pieces.clear();
      more = source(1, bytes, pieces);
      // The pieces of a batch lie one behind the other in `bytes`, in the order of `pieces`. `at`
      // is the start of the current piece there, while p.offset is its place in the file.
      std::size_t at = 0;
      for (const FilePiece& p : pieces) {
        const std::size_t end = static_cast<std::size_t>(p.offset + p.length);
        // Pieces may arrive in any order of offset. The string grows as needed and the gap is
        // filled with '?', which is no character of an A file, so a range that no process writes
        // shows up in the comparison.
        if (file_->size() < end) file_->resize(end, '?');
        file_->replace(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length),
                       bytes.data() + at, static_cast<std::size_t>(p.length));
        at += static_cast<std::size_t>(p.length);
      }
      // Bytes left over would mean data that no piece gives a place in the file.
      EXPECT_EQ(at, bytes.size());
    }
  }

 private:
  int rank_, processes_;
  std::string* file_;
};

// The rows formed from A's blocks and placed as pieces, on one process or shared among several
// (batches of rows cut at a share's ends), hold the bytes that the triangle streams.
TEST(PedigreeAFile, PiecesOfEveryShareGiveTheStreamedFile) {
  const auto ped = random_pedigree(100, 5);  // three batches of rows and part of a fourth
  std::vector<std::size_t> order(ped.size());
  std::iota(order.begin(), order.end(), 0);
  PhaseRun run(pedigree_text(ped, order), {}, 1);
  LocalBackend local;
  // With APY's blocks the triangle over every record stays after the phase.
  const std::optional<pedigree::Pedigree> got =
      pedigree::run_phase(run.g, test::phase_inputs(run.g), {.a22 = false, .blocks = true}, local,
                          run.console, run.warn, InputRegistry());
  ASSERT_TRUE(got && got->triangle);
  const std::string streamed = run.a_file();
  ASSERT_EQ(streamed.size(), ped.size() * (6 * ped.size() + 1));
  // 100 rows divide evenly among 4 processes but not among 3, so shares of unequal size are tried
  // as well.
  for (const int processes : {1, 3, 4}) {
    SCOPED_TRACE(processes);
    std::string file;
    // The ranks take turns within this one process, all filling the same string. It is complete,
    // and can be compared, after the last rank.
    for (int rank = 0; rank < processes; ++rank) {
      SharePieces be(rank, processes, file);
      pedigree::write_a_file(be, "A.txt", static_cast<std::int32_t>(ped.size()), *got->triangle,
                             InputRegistry());
    }
    EXPECT_EQ(file, streamed);
  }
}

TEST(PedigreeAFile, UnwritableFileIsAnOutputError) {
  PhaseRun run("1 0 0\n", {1}, 1);
  // Replaces the path set by the constructor with one whose directory does not exist, so that
  // creating the file fails. The pedigree is good, and the exit code has to be that of output
  // errors, not of input errors.
  run.g.amatrixfile = (run.dir.path() / "no-such-dir" / "A.txt").string();
  const std::string msg = error_of([&] { run.phase(); }, kExitOutput);
  EXPECT_NE(msg.find("no-such-dir/A.txt"), std::string::npos) << msg;
}

// ---------------------------------------------------------------------------------------------
// The matching checks: one console record, false, and with out_a > 0 a complete A file.

TEST(PedigreeMatch, FailedChecksStopWithTheirMessage) {
  // The console texts are compared byte for byte, with their leading blank and their newline.
  const char* missing = " at least one genotyped animals is not in the pedigree file\n";
  const char* inconsistent = " inconsysyent in numbers of animals\n";
  const char* three = "1 0 0\n2 0 0\n3 1 2\n";
  const char* three_file = " 1.000 0.000 0.500\n 0.000 1.000 0.500\n 0.500 0.500 1.000\n";
  // `file` is what the A file must hold when it is asked for: it is complete although the matching
  // fails, since it does not depend on the genotyped animals. An ID given twice is reported on the
  // console alone, so `warn` is empty there. With IDs 1, 2, 2 against three records the counts
  // agree, and the repeat must be found all the same.
  struct Case {
    const char* name;
    const char* pedigree;
    std::vector<std::int32_t> genotyped;
    const char* console;
    const char* file;
    std::string warn;  // which animals are missing, on standard error
  } cases[] = {
      {"a genotyped animal without a record",
       three,
       {3, 9, 1},
       missing,
       three_file,
       "relmat: ped.txt: 1 genotyped animal is not in the pedigree file: 9\n"},
      {"an ID twice in the marker file", three, {3, 1, 3}, inconsistent, three_file, ""},
      {"twice and missing: the first check speaks",
       three,
       {3, 3, 9},
       missing,
       three_file,
       "relmat: ped.txt: 1 genotyped animal is not in the pedigree file: 9\n"},
      {"as many genotyped as records, one twice", three, {1, 2, 2}, inconsistent, three_file, ""},
      {"empty pedigree",
       "",
       {1, 5},
       missing,
       "",
       "relmat: ped.txt: 2 genotyped animals are not in the pedigree file: 1 5\n"},
      {"more than 20 missing: the first 20 in marker-file order and the count",
       three,
       {3, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 1, 20},
       missing,
       three_file,
       "relmat: ped.txt: 21 genotyped animals are not in the pedigree file; the first 20 in "
       "marker-file order: 40 39 38 37 36 35 34 33 32 31 30 29 28 27 26 25 24 23 22 21\n"},
  };
  for (const Case& c : cases) {
    for (int out_a : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", out_a " + std::to_string(out_a));
      PhaseRun run(c.pedigree, c.genotyped, out_a);
      // A failed match is reported by returning false, not by an exception, and must leave A22
      // unallocated so that no later step can take it for a result.
      EXPECT_FALSE(run.phase());
      EXPECT_EQ(run.console_text(), c.console);
      EXPECT_EQ(run.warn.str(), c.warn);
      EXPECT_TRUE(run.g.amat11.empty());
      if (out_a > 0) {
        EXPECT_EQ(run.a_file(), c.file);
      } else {
        EXPECT_FALSE(run.dir.exists("A.txt"));
      }
    }
  }
}

// The marker file is read in passes: A is matched on the ID pass's IDs and G keyed by the genotype
// pass's. IDs that differ between the passes stop the run, with a pedigree read in between too.
TEST(PedigreePhase, IdsChangedBetweenTheMarkerPassesAreCaught) {
  test::CapturedConsole captured;
  std::ostringstream warn;
  test::SingleRun g;
  set_defaults(g);
  g.p_amatrix = 0.05;
  // The survey is the first pass over this source and leaves IDs 7 and 8 in g.idtemp. Both have a
  // pedigree record, so the pedigree phase succeeds and the run gets as far as the genotype pass.
  genotype::TextSource src(FreeReader::from_string("1\n2\n", "map.dat"),
                           FreeReader::from_string("7 1 2 2 2\n8 1 1 2 2\n", "marker.dat"));
  g.pedigree_in.emplace(FreeReader::from_string("7 0 0\n8 0 0\n", "ped.txt"));
  test::survey(g, src, captured.out, warn);
  g.npdg = count_pedigree(*g.pedigree_in);
  ASSERT_TRUE(test::pedigree_phase(g, captured.out, warn));
  // The same records with the two animals' IDs swapped, as a file rewritten in between.
  genotype::TextSource changed(FreeReader::from_string("1\n2\n", "map.dat"),
                               FreeReader::from_string("8 1 2 2 2\n7 1 1 2 2\n", "marker.dat"));
  // The changed source goes through its own survey before its genotypes are read. The results go
  // to a scratch run, as g has to keep the IDs of the first pass for the comparison.
  test::SingleRun scratch;
  test::survey(scratch, changed, captured.out, warn);
  EXPECT_EQ(
      test::error_of(
          [&] {
            // The IDs of the ID pass are handed over from g.idtemp, which is why the pedigree
            // phase must leave that array in place.
            read_genotypes(g, changed, {g.idtemp.data(), g.idtemp.size()}, captured.out, warn);
          },
          kExitInput),
      "marker.dat: changed while being read: animal 1 has ID 8 in the genotype pass but 7 "
      "in the ID pass");
}

// ---------------------------------------------------------------------------------------------
// The base block (agscale = 2).

TEST(PedigreeBase, BaseBlockOfA22HoldsTheGenotypedBaseAnimalsInMarkerOrder) {
  // Full sibs 3 and 4 of founders 1 and 2, and their inbred offspring 5.
  const char* ped = "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n";
  // The base block takes its order from here and not from the base list. For the list 4, 1 the
  // 0-based marker positions are 2 for animal 1 and 4 for animal 4, so animal 1 comes first.
  const std::vector<std::int32_t> genotyped = {5, 3, 1, 2, 4};
  struct Case {
    const char* name;
    const char* base;
    std::int32_t nbase;
    Matrix amatbase;
  } cases[] = {
      {"listed in another order than the marker file", "4\n1\n", 2, {{1, .5}, {.5, 1}}},
      {"an ID twice and one not genotyped", "4\n99\n1\n4\n", 4, {{1, .5}, {.5, 1}}},
      {"all",
       "1 2 3 4 5\n2\n3\n4\n5\n",
       5,
       {{1.25, .75, .5, .5, .75},
        {.75, 1, .5, .5, .5},
        {.5, .5, 1, 0, .5},
        {.5, .5, 0, 1, .5},
        {.75, .5, .5, .5, 1}}},
  };
  for (const Case& c : cases) {
    for (int out_a : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", out_a " + std::to_string(out_a));
      PhaseRun run(ped, genotyped, out_a);
      // The list must be read and matched before the phase, which uses the positions found.
      run.base_list(c.base);
      ASSERT_TRUE(run.phase());
      // nbase counts list records, nbase_found the genotyped animals among them, each once. The
      // list 4, 99, 1, 4 gives 4 and 2.
      EXPECT_EQ(run.g.nbase, c.nbase);
      ASSERT_EQ(static_cast<std::size_t>(run.g.nbase_found), c.amatbase.size());
      // The adjustment reads the base block of A22 in place through basepos.
      const std::size_t n = genotyped.size();
      Matrix block;
      // basepos holds 0-based positions in the marker order, which serve as both row and column of
      // A22. The element is again at i + j * n, by columns.
      for (std::int32_t i : run.g.basepos) {
        std::vector<double> row;
        for (std::int32_t j : run.g.basepos) {
          row.push_back(
              run.g.amat11[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n]);
        }
        block.push_back(row);
      }
      EXPECT_EQ(block, c.amatbase);
    }
  }
}

// An empty list and a list without a genotyped animal end alike. base_list() is called outside
// error_of, so it must accept both; the error has to come from the phase.
TEST(PedigreeBase, NoGenotypedBaseAnimalIsFatal) {
  for (const char* base : {"98\n99\n", ""}) {
    SCOPED_TRACE(base);
    PhaseRun run("1 0 0\n2 0 0\n", {1, 2});
    run.base_list(base);
    EXPECT_EQ(error_of([&] { run.phase(); }, kExitInput),
              "base.txt: no ID of the base-population list is a genotyped animal, so A cannot be "
              "taken on the base population ($AGSCALE 2)");
  }
}

}  // namespace
}  // namespace relmat
