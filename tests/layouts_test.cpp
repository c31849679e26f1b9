// The layouts of $OUT_LAYOUT, end to end: each file read back by a reader written from
// docs/formats.md equals the default layout's file of the same run, its log-determinant line agrees
// with its matrix, and the settings a layout cannot hold are refused. Then the one writer's zero
// handling of a sparse source, on a fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "local/backend.hpp"
#include "sink/writer.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::read_file;
using test::TempDir;

const fs::path kRef =
    fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";

using Key = std::pair<int, int>;  // (smaller code, larger code)
using Elements = std::map<Key, double>;

Key key(int a, int b) { return {std::min(a, b), std::max(a, b)}; }

// The cross-reference: ID -> code.
std::map<std::string, int> xref(const std::string& text) {
  std::map<std::string, int> m;
  for (const std::string& l : lines_of(text)) {
    std::istringstream s(l);
    int c = 0;
    std::string id;
    s >> c >> id;
    m[id] = c;
  }
  return m;
}

// A default text file: "id id value" records, an inverse's first one "0 0 logdet". With text
// IDs the IDs are the codes; otherwise they map through the cross-reference.
Elements read_default(const std::string& text, const std::map<std::string, int>& codes,
                      bool text_ids, double* logdet, bool sparse) {
  Elements e;
  for (const std::string& l : lines_of(text)) {
    std::istringstream s(l);
    std::string a, b;
    double v = 0;
    s >> a >> b >> v;
    if (a == "0" && b == "0") {
      *logdet = v;
      continue;
    }
    if (sparse && v == 0.0) continue;
    const int ca = text_ids ? std::stoi(a) : codes.at(a),
              cb = text_ids ? std::stoi(b) : codes.at(b);
    e[key(ca, cb)] = v;
  }
  return e;
}

// A layout's file as docs/formats.md states it: its header, its records in the stated order and
// triangle, every row's diagonal (asreml).
struct Read {
  bool has_header = false;
  double header = 0;
  Elements e;
};
Read read_layout(int layout, const std::string& text, const std::map<std::string, int>& codes) {
  Read r;
  std::vector<std::string> ls = lines_of(text);
  std::size_t at = 0;
  if (layout == 1 && !ls.empty() && ls[0].rfind("!LDET ", 0) == 0) {
    r.has_header = true;
    r.header = std::stod(ls[0].substr(6));
    at = 1;
  } else if (layout == 2) {
    EXPECT_FALSE(ls.empty());
    std::istringstream s(ls[0]);
    EXPECT_TRUE(s >> r.header);
    std::string more;
    EXPECT_FALSE(s >> more) << "wombat's first line holds the log-determinant alone";
    r.has_header = true;
    at = 1;
  }
  Key last{0, 0};
  int open_row = 0;  // asreml: the row whose diagonal is still to come
  for (; at < ls.size(); ++at) {
    SCOPED_TRACE(ls[at]);
    std::istringstream s(ls[at]);
    std::string a, b;
    double v = 0;
    if (!(s >> a >> b >> v)) {
      ADD_FAILURE() << "not a record";
      return r;
    }
    std::string more;
    EXPECT_FALSE(s >> more);
    const int x = layout == 4 ? codes.at(a) : std::stoi(a);
    const int y = layout == 4 ? codes.at(b) : std::stoi(b);
    // asreml: row x, column y <= x, by rows; wombat: column x, row y >= x; codes and ids:
    // row x, column y >= x. Each by its first field, then its second.
    if (layout == 1) {
      EXPECT_LE(y, x);
      if (x != open_row) {
        EXPECT_EQ(open_row, 0) << "row " << open_row << " ends without its diagonal";
        open_row = x;
      }
      if (x == y) open_row = 0;
    } else {
      EXPECT_LE(x, y);
    }
    EXPECT_LT(last, Key(x, y));
    last = {x, y};
    EXPECT_TRUE(r.e.emplace(key(x, y), v).second);
  }
  EXPECT_EQ(open_row, 0);
  return r;
}

// log|M| from M⁻¹'s upper triangle over `codes` (Cholesky: M⁻¹ is positive definite).
double logdet_of_inverse_of(const Elements& e) {
  std::map<int, int> index;
  for (const auto& [k, v] : e) index.emplace(k.first, 0), index.emplace(k.second, 0);
  int n = 0;
  for (auto& [c, i] : index) i = n++;
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  for (const auto& [k, v] : e) {
    const int i = index[k.first], j = index[k.second];
    a[i * n + j] = a[j * n + i] = v;
  }
  double l = 0;
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < j; ++k) a[j * n + j] -= a[j * n + k] * a[j * n + k];
    const double d = std::sqrt(a[j * n + j]);
    l += std::log(d);
    for (int i = j + 1; i < n; ++i) {
      for (int k = 0; k < j; ++k) a[i * n + j] -= a[i * n + k] * a[j * n + k];
      a[i * n + j] /= d;
    }
  }
  return -2.0 * l;
}

// The reference pedigree with unknown parent groups 9001-9003 (names that read as integers and as
// texts alike) for the founders' unknown parents; the later records as they are.
std::string pedigree_with_groups() {
  std::string out;
  const char* const founders[] = {"9001 9001", "9001 9002", "9002 0",    "9002 9002",
                                  "9003 9001", "0 9003",    "9001 9003", "9002 9001"};
  std::size_t k = 0;
  for (std::string l : lines_of(read_file(kRef / "ped.txt"))) {
    for (char& ch : l)
      if (ch == ',' || ch == '\t' || ch == '\r') ch = ' ';
    if (const auto at = l.find("2*0"); at != std::string::npos) l.replace(at, 3, "0 0");
    std::istringstream s(l);
    std::string a, sire, dam;
    if (!(s >> a >> sire >> dam)) continue;
    out += a + " " + (k < 8 ? std::string(founders[k]) : sire + " " + dam) + "\n";
    ++k;
  }
  return out;
}

// The reference run's inputs with these settings added; `groups`: the pedigree with groups, their
// file, and Γ for them as metafounders.
void write_run(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& keys,
               bool groups = false) {
  for (const char* f : {"geno.txt", "ped.txt", "snp.map"}) dir.write(f, read_file(kRef / f));
  std::string par = read_file(kRef / "par.dat");
  if (groups) {
    dir.write("ped.txt", pedigree_with_groups());
    dir.write("groups.txt", "9001\n9002\n9003\n");
    dir.write("gamma.txt", "1 1 0.6\n2 1 0.2\n2 2 0.5\n3 1 0.1\n3 2 0.15\n3 3 0.4\n");
    par.insert(par.find("%PARSTART"), "$GROUPFILE\ngroups.txt\n$GAMMAFILE\ngamma.txt\n");
  }
  for (const auto& [k, v] : keys) par += k + "\n" + v + "\n";
  dir.write("par.dat", par);
}

struct File {
  const char* name;
  bool sparse;
  bool inverse;          // of a matrix the run has the log-determinant of
  bool pattern = false;  // the default file leaves out elements that are 0 (APY's inverse)
};
const File kG{"G.txt", false, false}, kIG{"iG.txt", false, true}, kAinv{"Ainv.txt", true, true},
    kHinv{"Hinv.txt", true, false}, kA22inv{"A22inv.txt", false, true},
    kGA22inv{"GA22inv.txt", false, false}, kApyIG{"iG.txt", false, true, true},
    kHinvOmegaOne{"Hinv.txt", true, true};
// With unknown parent groups A*⁻¹ is singular: the inverse of no matrix, no log-determinant.
const File kAinvGroups{"Ainv.txt", true, false};

struct Case {
  const char* name;
  int layout;
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<File> files;
  bool groups = false;  // the pedigree with groups (metafounders with $METAFOUNDERS 1)
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::pair<std::string, std::string>> kSingleStep = {
    {"$OUT_AINV", "1"},    {"$OUT_HINV", "1"}, {"$OUT_A22INV", "1"},
    {"$OUT_GA22INV", "1"}, {"$TAU", "0.9"},    {"$OMEGA", "0.8"}};
std::vector<std::pair<std::string, std::string>> with(
    std::vector<std::pair<std::string, std::string>> a,
    const std::vector<std::pair<std::string, std::string>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<File> kAll = {kG, kIG, kAinv, kHinv, kA22inv, kGA22inv};
const std::vector<std::pair<std::string, std::string>> kWombat = {
    {"$OUT_GMATRIX", "0"}, {"$OUT_AINV", "1"}, {"$OUT_A22INV", "1"}};
const std::vector<std::pair<std::string, std::string>> kText = {{"$TEXT_IDS", "1"}};
const std::vector<std::pair<std::string, std::string>> kApy = {
    {"$APY_CORE", "8"}, {"$OUT_GMATRIX", "0"}, {"$OUT_HINV", "1"}};

class Layouts : public ::testing::TestWithParam<Case> {};

TEST_P(Layouts, EachFileHoldsTheDefaultFilesMatrixAsItsRulesSay) {
  const Case& c = GetParam();
  const bool text_ids = std::find(c.keys.begin(), c.keys.end(), kText[0]) != c.keys.end();
  TempDir ref, got;
  write_run(ref, with(c.keys, {{"$OUT_XREF", "1"}}), c.groups);
  write_run(got, with(c.keys, {{"$OUT_XREF", "1"}, {"$OUT_LAYOUT", std::to_string(c.layout)}}),
            c.groups);
  const test::RunResult r0 = test::run_relmat_in(ref.path());
  ASSERT_EQ(r0.status, 0) << r0.err;
  const test::RunResult r1 = test::run_relmat_in(got.path());
  ASSERT_EQ(r1.status, 0) << r1.err;
  const std::string xr = got.read("xref.txt");
  EXPECT_EQ(xr, ref.read("xref.txt"));
  const std::map<std::string, int> codes = xref(xr);
  for (const File& f : c.files) {
    SCOPED_TRACE(f.name);
    double ref_logdet = NAN;
    const Elements want = read_default(ref.read(f.name), codes, text_ids, &ref_logdet, f.sparse);
    const Read have = read_layout(c.layout, got.read(f.name), codes);
    if (f.pattern) {
      // Every element of the triangle: those the default file leaves out are 0.
      for (const auto& [k, v] : have.e)
        if (!want.count(k)) EXPECT_EQ(v, 0.0) << k.first << " " << k.second;
    } else {
      ASSERT_EQ(have.e.size(), want.size());
    }
    for (const auto& [k, v] : want) {
      const auto it = have.e.find(k);
      ASSERT_NE(it, have.e.end()) << k.first << " " << k.second;
      // The default file's 15 significant digits.
      EXPECT_NEAR(it->second, v, 1e-14 * std::fabs(v)) << k.first << " " << k.second;
    }
    const bool header = f.inverse && (c.layout == 1 || c.layout == 2);
    EXPECT_EQ(have.has_header, header);
    if (!header) continue;
    EXPECT_NEAR(have.header, logdet_of_inverse_of(have.e), 1e-9 * std::fabs(have.header));
    if (!std::isnan(ref_logdet))
      EXPECT_NEAR(have.header, ref_logdet, 1e-12 * std::fabs(ref_logdet));
  }
  EXPECT_EQ(r1.out.size(), r0.out.size());
}

const Case kCases[] = {
    {"asreml", 1, kSingleStep, kAll},
    {"asreml_text_ids", 1, with(kSingleStep, kText), kAll},
    {"asreml_apy", 1, kApy, {kApyIG, kHinvOmegaOne}},
    {"asreml_omega_one", 1, with(kSingleStep, {{"$OMEGA", "1"}}), {kIG, kHinvOmegaOne}},
    {"wombat", 2, with(kWombat, {{"$OUT_HINV", "1"}}), {kIG, kAinv, kA22inv, kHinvOmegaOne}},
    {"wombat_apy_text_ids", 2, with(with(kApy, kText), {{"$OUT_HINV", "0"}}), {kApyIG}},
    {"codes", 3, kSingleStep, kAll},
    {"ids", 4, kSingleStep, kAll},
    {"ids_text_ids", 4, with(kSingleStep, kText), kAll},
    // The group equations after the animals, labelled by their codes (ids: their names).
    {"asreml_groups_qp", 1, with(kSingleStep, {{"$UPG_QP", "1"}}), {kAinvGroups, kHinv}, true},
    {"codes_groups_text_ids", 3, with(kSingleStep, kText), {kAinvGroups, kHinv}, true},
    {"ids_groups", 4, kSingleStep, {kAinvGroups, kHinv}, true},
    // A^Γ⁻¹ is full rank: its log-determinant heads the file. (A22^Γ⁻¹ is left out: its sparse
    // route solves both triangles, which agree to rounding only, and a layout writes the lower.)
    {"asreml_metafounders_text_ids",
     1,
     with(with(kSingleStep, kText), {{"$METAFOUNDERS", "1"}}),
     {kAinv, kHinv},
     true},
    {"wombat_metafounders",
     2,
     with(kWombat, {{"$OUT_HINV", "1"}, {"$METAFOUNDERS", "1"}}),
     {kAinv, kHinvOmegaOne},
     true},
};
INSTANTIATE_TEST_SUITE_P(Rows, Layouts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Layouts, WhatALayoutCannotHoldIsRefusedBeforeTheRun) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string message;
  };
  const Row rows[] = {
      {{{"$OUT_LAYOUT", "5"}},
       "par.dat: $OUT_LAYOUT 5 is not a layout (0: the default, 1: asreml, 2: wombat, 3: codes, "
       "4: ids)"},
      {{{"$OUT_LAYOUT", "1"}, {"$OUT_FORMAT", "2"}},
       "par.dat: $OUT_LAYOUT 1 (asreml) writes text records and $OUT_FORMAT 2 binary files: set "
       "one of them to 0"},
      {{{"$OUT_LAYOUT", "2"}},
       "par.dat: $OUT_LAYOUT 2 (wombat) opens every file with the log-determinant of its matrix, "
       "and the G file G.txt has none: it holds G, not an inverse"},
      {{{"$OUT_LAYOUT", "2"}, {"$OUT_GMATRIX", "0"}, {"$CAL_DET", "0"}},
       "par.dat: $OUT_LAYOUT 2 (wombat) opens every file with the log-determinant of its matrix, "
       "and the inverse file iG.txt has none: set $CAL_DET 1"},
      {{{"$OUT_LAYOUT", "2"}, {"$OUT_GMATRIX", "0"}, {"$OUT_GA22INV", "1"}},
       "par.dat: $OUT_LAYOUT 2 (wombat) opens every file with the log-determinant of its matrix, "
       "and the file GA22inv.txt has none: tau G-inverse - omega A22-inverse is the inverse of no "
       "matrix"},
      {{{"$OUT_LAYOUT", "2"}, {"$OUT_GMATRIX", "0"}, {"$OUT_HINV", "1"}, {"$OMEGA", "0.9"}},
       "par.dat: $OUT_LAYOUT 2 (wombat) opens every file with the log-determinant of its matrix, "
       "and the H-inverse file Hinv.txt has none: log|H| is had with $OMEGA 1 and $CAL_DET 1 "
       "only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    TempDir dir;
    write_run(dir, row.keys);
    const test::RunResult r = test::run_relmat_in(dir.path());
    EXPECT_EQ(r.status, kExitInput);
    EXPECT_EQ(r.err, "relmat: " + row.message + "\n");
    EXPECT_FALSE(dir.exists("iG.txt"));
  }
}

// A sparse source whose records 1 and 3 are 0: the file closes the gaps they leave; only
// wombat opens with the log-determinant given (asreml's comes end to end, above).
struct Fixture {
  std::vector<sink::SparseRecord> records;
  std::size_t at = 0;
  bool next(sink::SparseRecord& r) {
    if (at == records.size()) return false;
    r = records[at++];
    return true;
  }
};

TEST(Layouts, ASparseFileLeavesOutItsZerosAndKeepsItsRecordsInOrder) {
  IdTable t = IdTable::from_integers(std::vector<std::int32_t>{7, 1234, 9}, {});
  const std::vector<sink::SparseRecord> recs = {
      {0, 7, 7, 2.5}, {1, 7, 1234, 0.0}, {2, 7, 9, -1.0}, {3, 1234, 1234, 0.0}, {4, 9, 9, 0.1}};
  struct Row {
    sink::Layout layout;
    std::string text;
  };
  const double logdet = -1.5;
  const Row rows[] = {
      {sink::Layout::kCodes,
       "1 1                      2.5\n"
       "1 3                       -1\n"
       "3 3                      0.1\n"},
      {sink::Layout::kWombat,
       "                     -1.5\n"
       "1 1                      2.5\n"
       "1 3                       -1\n"
       "3 3                      0.1\n"},
      {sink::Layout::kIds,
       "7    7                         2.5\n"
       "7    9                          -1\n"
       "9    9                         0.1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(sink::layout_name(static_cast<int>(row.layout) - 2));
    TempDir dir;
    LocalBackend be;
    const std::string path = (dir.path() / "m.txt").string();
    sink::write_sparse_records(
        be, path, row.layout, [&] { return Fixture{recs}; }, &logdet, InputRegistry(), &t);
    EXPECT_EQ(dir.read("m.txt"), row.text);
  }
}

// The one-process backend taken for a distributed one: the writer's walk over held elements.
class PieceBackend : public LocalBackend {
 public:
  bool local() const override { return false; }
};

TEST(Layouts, ADenseFileOverSeveralRoundsIsTheSameFromTheThreadsAndFromThePieces) {
  // 600 animals: 180,300 records, more than one round of the threaded formatter.
  constexpr std::int64_t n = 600;
  test::CapturedConsole console;
  LocalBackend local;
  Matrix m = local.make_matrix(console.out, "gmatrix", n);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i <= j; ++i) m.global(i, j) = 1.0 / (1 + i) + 0.001 * j;
  std::vector<std::int32_t> ids(n), pedigree;
  for (std::int64_t k = 0; k < n; ++k) ids[static_cast<std::size_t>(k)] = 1000 + 7 * k;
  // Codes against the rows' order: the odd rows first, each half backwards.
  for (std::int64_t k = n - 1; k >= 0; k -= 2) pedigree.push_back(ids[static_cast<std::size_t>(k)]);
  for (std::int64_t k = n - 2; k >= 0; k -= 2) pedigree.push_back(ids[static_cast<std::size_t>(k)]);
  const IdTable t = IdTable::from_integers(pedigree, ids);
  const double logdet = 2.0;
  for (const sink::Layout l : {sink::Layout::kAsreml, sink::Layout::kCodes}) {
    SCOPED_TRACE(sink::layout_name(static_cast<int>(l) - 2));
    TempDir dir;
    PieceBackend pieces;
    const std::string a = (dir.path() / "threads.txt").string(),
                      b = (dir.path() / "pieces.txt").string();
    sink::write_dense(local, a, l, m, ids.data(), nullptr, &logdet, InputRegistry(), &t);
    sink::write_dense(pieces, b, l, m, ids.data(), nullptr, &logdet, InputRegistry(), &t);
    const std::string text = dir.read("threads.txt");
    EXPECT_EQ(text, dir.read("pieces.txt"));
    // Spot checks against the matrix: the last record, and one in the middle of the file.
    std::map<std::string, int> codes;
    for (std::int32_t c = 1; c <= t.size(); ++c) codes[std::string(t.id(c))] = c;
    const Read r = read_layout(l == sink::Layout::kAsreml ? 1 : 3, text, codes);
    ASSERT_EQ(r.e.size(), static_cast<std::size_t>(n * (n + 1) / 2));
    for (std::int64_t k = 0; k < n; k += 37) {
      for (std::int64_t q = k; q < n; q += 53) {
        const int ck = t.code_of(ids[static_cast<std::size_t>(k)]);
        const int cq = t.code_of(ids[static_cast<std::size_t>(q)]);
        EXPECT_EQ(r.e.at(key(ck, cq)), m.global(k, q));
      }
    }
  }
}

}  // namespace
}  // namespace relmat
