// The single-step matrices against dense references on small pedigrees of every shape that
// matters: A⁻¹ from Henderson's rules against the tabular A, and whole runs whose A22⁻¹,
// τG⁻¹ - ωA22⁻¹ and H⁻¹ files are checked against A (tabular), G (the run's G file) and H built
// densely by Legarra's formula.
#include "ssgblup/ssgblup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/reader.hpp"
#include "local/backend.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/phase.hpp"
#include "ssgblup/ainv.hpp"
#include "support/dense.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using i32 = std::int32_t;
using test::TempDir;

using test::Dense;
using test::distance_from_identity;
using test::inverse;
using test::product;
using test::read_records;

struct Shape {
  // Used unchanged as the suffix of the gtest name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  const char* pedigree;        // animal, sire, dam
  // Every ID needs a record of its own in `pedigree`, because the tests look up its position
  // there. The order given here is also the row and column order of G, A22 and their inverses.
  std::vector<i32> genotyped;  // marker-file order
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Some tests below pick shapes by index (0, 1 and 3), so a new shape belongs at the end.
const std::vector<Shape> kShapes = {
    // Full-sib matings over three generations and a parent mated with its offspring.
    {"inbred", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 3 5\n7 5 6\n8 6 7\n", {5, 8, 7, 2}},
    {"one_parent_known", "1 0 0\n2 1 0\n3 0 2\n4 2 3\n5 4 0\n6 0 5\n", {2, 4, 6}},
    // Parents coded 0 or by IDs without a record of their own.
    {"unknown_parents", "1 0 0\n2 99 0\n3 1 98\n4 2 3\n5 1 4\n6 97 96\n", {3, 5, 4}},
    // Offspring listed before their parents.
    {"unordered", "5 3 4\n6 5 3\n4 1 2\n3 1 2\n1 0 0\n2 0 0\n7 6 4\n", {6, 1, 4, 7}},
    {"genotyped_founders", "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 2 3\n6 4 5\n", {1, 2, 3}},
    // Genotyped animals with no parents in the pedigree and no offspring either.
    {"genotyped_without_parents", "10 0 0\n11 0 0\n1 0 0\n2 0 0\n3 1 2\n4 3 2\n", {10, 4, 11}},
    // A parent known twice: sire and dam are the same record.
    {"selfing", "1 0 0\n2 1 1\n3 2 2\n4 2 3\n5 4 4\n", {3, 5}},
};

struct Read {
  pedigree::Graph graph;
  explicit Read(const std::string& text) {
    test::CapturedConsole console;
    std::ostringstream warn;
    FreeReader in = FreeReader::from_string(text, "ped.txt");
    graph = pedigree::read_graph(&in, count_pedigree(in), console.out, warn);
  }
  Dense a() const {
    test::CapturedConsole console;
    const pedigree::TabularA tab(graph, nullptr, 0, console.out);
    const std::size_t n = static_cast<std::size_t>(graph.n);
    std::vector<i32> all(n);
    for (std::size_t p = 0; p < n; ++p) all[p] = static_cast<i32>(p);
    Dense r(n);
    tab.block(all.data(), graph.n, all.data(), graph.n, r.a.data(), n);
    return r;
  }
};

class Shapes : public ::testing::TestWithParam<Shape> {};

// The sparse inverse is expanded to a dense matrix and multiplied by an A computed by a different
// method. The identity can come out only if both agree on values and on record order.
TEST_P(Shapes, HendersonInverseTimesTabularAIsTheIdentity) {
  const Read r(GetParam().pedigree);
  test::CapturedConsole console;
  const pedigree::SparseA inbreeding(r.graph.n, r.graph.sire(), r.graph.dam(),
                                     r.graph.order.data());
  const ssgblup::SparseUpper s = ssgblup::henderson_inverse(r.graph, inbreeding, console.out);
  const std::size_t n = static_cast<std::size_t>(r.graph.n);
  Dense ai(n);
  // Row p occupies the entries start[p] up to but not including start[p + 1] of `col` and `val`.
  // Only the upper triangle is stored, with the diagonal as the first entry of its row, so each
  // value is mirrored into the lower triangle here.
  for (std::size_t p = 0; p < n; ++p) {
    ASSERT_EQ(s.col[static_cast<std::size_t>(s.start[p])], static_cast<i32>(p)) << "diagonal first";
    for (auto t = s.start[p]; t < s.start[p + 1]; ++t) {
      const std::size_t q = static_cast<std::size_t>(s.col[static_cast<std::size_t>(t)]);
      ASSERT_GE(q, p);
      // An entry that cancels to zero must not be stored at all.
      EXPECT_NE(s.val[static_cast<std::size_t>(t)], 0.0);
      ai(p, q) = ai(q, p) = s.val[static_cast<std::size_t>(t)];
    }
  }
  EXPECT_LE(distance_from_identity(product(ai, r.a())), 1e-12);
}

// The two routes to A22⁻¹ on the shapes and on a generated herd of 400 records with 150
// genotyped (more than one batch of right-hand sides), the determinant with them.
void expect_routes_agree(const std::string& pedigree, const std::vector<i32>& genotyped) {
  Read r(pedigree);
  test::CapturedConsole console;
  pedigree::Pedigree ped;
  ped.pos = test::positions_of(r.graph, genotyped);
  ped.graph = std::move(r.graph);
  const ssgblup::SparseUpper ainv =
      ssgblup::henderson_inverse(ped.graph, ped.sparse_a(), console.out);
  test::expect_a22_routes_agree(ped, ainv);
}

// The sparse route's condition estimate takes ‖A22‖₁ from the pedigree alone.
TEST_P(Shapes, A22NormFromThePedigreeIsThatOfTheTabularA) {
  const Shape& s = GetParam();
  const Read r(s.pedigree);
  const Dense a = r.a();
  std::vector<i32> pos;
  for (i32 id : s.genotyped)
    pos.push_back(
        static_cast<i32>(std::find(r.graph.ids(), r.graph.ids() + r.graph.n, id) - r.graph.ids()));
  double want = 0.0;
  for (i32 c : pos) {
    double sum = 0.0;
    for (i32 k : pos) sum += std::fabs(a(static_cast<std::size_t>(k), static_cast<std::size_t>(c)));
    want = std::max(want, sum);
  }
  const pedigree::SparseA inbreeding(r.graph.n, r.graph.sire(), r.graph.dam(),
                                     r.graph.order.data());
  EXPECT_NEAR(ssgblup::a22_norm1(r.graph, inbreeding, pos.data(), static_cast<i32>(pos.size())),
              want, 1e-12);
}

TEST_P(Shapes, SparseAndDenseRoutesToA22InverseAgree) {
  expect_routes_agree(GetParam().pedigree, GetParam().genotyped);
}

// A fixed seed gives the same herd on each run. Every parent has a lower ID than its offspring, so
// the records are parents first and free of cycles.
TEST(SingleStep, SparseAndDenseRoutesAgreeOnAGeneratedHerd) {
  std::mt19937 rng(5);
  std::string ped;
  std::vector<i32> genotyped;
  for (i32 i = 1; i <= 400; ++i) {
    const auto parent = [&]() -> i32 {
      // The first 20 animals are founders; after that each parent is unknown with a chance of 1 in
      // 8.
      if (i <= 20 || rng() % 8 == 0) return 0;
      // A parent comes from the 60 animals just before i, clamped to ID 1: for i = 400 the range
      // is 340 to 399, and for i = 30 a draw of 45 gives -16 and so animal 1.
      return std::max(1, i - 1 - static_cast<i32>(rng() % 60));
    };
    ped +=
        std::to_string(i) + " " + std::to_string(parent()) + " " + std::to_string(parent()) + "\n";
    // Multiples of 3 are left out until 150 are chosen, which happens at animal 224. The herd so
    // has ungenotyped animals both among and after the genotyped ones.
    if (i % 3 != 0 && genotyped.size() < 150) genotyped.push_back(i);
  }
  // The genotyped order must not follow the pedigree order, or a mix-up of the two would go
  // unnoticed.
  std::shuffle(genotyped.begin(), genotyped.end(), rng);
  expect_routes_agree(ped, genotyped);
}

// ---------------------------------------------------------------------------------------------
// Whole runs.

// The genotypes: random codes 1/2 at `loci` loci for each genotyped animal.
void write_inputs(const TempDir& dir, const Shape& s, const std::string& extra) {
  test::write_random_genotypes(dir, s.genotyped, 300, 11);
  dir.write("ped.txt", s.pedigree);
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n$GMATRIXFILE\n"
            "G.txt\n%PARSTART\n$OUT_GMATRIX\n1\n$OUT_AINV\n1\n$OUT_A22INV\n1\n$OUT_GA22INV\n1\n"
            "$OUT_HINV\n1\n$CAL_DET\n1\n" +
                extra);
}

TEST_P(Shapes, RunWritesMatricesThatInvertAAndH) {
  const Shape& s = GetParam();
  TempDir dir;
  write_inputs(dir, s, "");
  const test::RunResult run = test::run_relmat_in(dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("nearly singular"), std::string::npos) << run.err;
  const Read r(s.pedigree);
  const std::size_t n = static_cast<std::size_t>(r.graph.n), ng = s.genotyped.size();
  const std::vector<i32> ped_ids(r.graph.ids(), r.graph.ids() + n);
  const Dense a = r.a();
  std::vector<std::size_t> gpos;
  for (i32 id : s.genotyped)
    gpos.push_back(
        static_cast<std::size_t>(std::find(ped_ids.begin(), ped_ids.end(), id) - ped_ids.begin()));
  Dense a22(ng);
  for (std::size_t k = 0; k < ng; ++k)
    for (std::size_t l = 0; l < ng; ++l) a22(k, l) = a(gpos[k], gpos[l]);

  std::size_t records = 0;
  const Dense ainv = read_records(dir.read("Ainv.txt"), ped_ids, nullptr);
  EXPECT_LE(distance_from_identity(product(ainv, a)), 1e-12);
  const Dense a22inv = read_records(dir.read("A22inv.txt"), s.genotyped, &records);
  EXPECT_EQ(records, ng * (ng + 1) / 2) << "every element of a dense matrix";
  EXPECT_LE(distance_from_identity(product(a22inv, a22)), 1e-10);
  double logdet = 0.0;
  inverse(a22, &logdet);
  EXPECT_NE(run.out.find("log determinant of A22matrix"), std::string::npos);
  std::istringstream console(run.out.substr(run.out.find("log determinant of A22matrix") + 28));
  double printed = 0.0;
  console >> printed;
  EXPECT_NEAR(printed, logdet, 1e-12);

  const Dense g = read_records(dir.read("G.txt"), s.genotyped, nullptr);
  const Dense ginv = inverse(g);
  const Dense d = read_records(dir.read("GA22inv.txt"), s.genotyped, nullptr);
  for (std::size_t k = 0; k < ng * ng; ++k) EXPECT_NEAR(d.a[k], ginv.a[k] - a22inv.a[k], 1e-9);

  // Legarra: H = A + C (G - A22) C' with C = A(:, genotyped) A22⁻¹.
  const Dense a22i = inverse(a22);
  std::vector<double> c(n * ng, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < ng; ++l)
      for (std::size_t k = 0; k < ng; ++k) c[i + l * n] += a(i, gpos[k]) * a22i(k, l);
  Dense h = a;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < ng; ++k)
        for (std::size_t l = 0; l < ng; ++l)
          h(i, j) += c[i + k * n] * (g(k, l) - a22(k, l)) * c[j + l * n];
  const Dense hinv = read_records(dir.read("Hinv.txt"), ped_ids, &records);
  EXPECT_LE(distance_from_identity(product(hinv, h)), 1e-9);
  for (const char* name : {"Ainv", "A22inv", "GA22inv", "Hinv"}) {
    EXPECT_NE(run.out.find(std::string("Size of ") + name), std::string::npos) << name;
    EXPECT_NE(run.out.find(std::string("Time used for ") + name + " = "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Pedigrees, Shapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

// The console but its times.
std::string untimed(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Time") == std::string::npos && line.find("time") == std::string::npos)
      kept += line + "\n";
  }
  return kept;
}

// A later record of an ID is no animal of the single-step matrices: their files and sections are
// those of the pedigree without it, and one warning names it and the record kept. A and the A
// file keep it as a row of their own. The later records here are a parent's, before the records
// of most genotyped animals (their rows move up by one), and a genotyped animal's with other
// parents. Four genotyped animals take the dense route to A22⁻¹, all eight the sparse one.
TEST(SingleStep, RepeatedIdCountsOnlyItsFirstRecord) {
  for (const std::vector<i32>& genotyped :
       {kShapes[0].genotyped, std::vector<i32>{8, 1, 2, 3, 4, 5, 6, 7}}) {
    SCOPED_TRACE(genotyped.size());
    const Shape s = {"inbred", kShapes[0].pedigree, genotyped};
    TempDir plain, repeated;
    for (const TempDir* d : {&plain, &repeated}) {
      write_inputs(*d, s, "$OUT_AMATRIX\n1\n");
      d->write("par.dat", "$AMATRIXFILE\nA.txt\n" + d->read("par.dat"));
    }
    const std::string ped = s.pedigree;
    const std::size_t fifth = ped.find("5 3 4");
    repeated.write("ped.txt", ped.substr(0, fifth) + "3 0 0\n" + ped.substr(fifth) + "7 1 2\n");
    const test::RunResult want = test::run_relmat_in(plain.path());
    const test::RunResult got = test::run_relmat_in(repeated.path());
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err,
              "relmat: warning: ped.txt: 2 records repeat the animal ID of an earlier record; the "
              "single-step matrices take the first record of an ID only: record 5 (animal 3, "
              "record 3 kept), record 10 (animal 7, record 8 kept)\n");
    for (const char* name : {"Ainv.txt", "A22inv.txt", "GA22inv.txt", "Hinv.txt", "G.txt"})
      EXPECT_EQ(repeated.read(name), plain.read(name)) << name;
    const std::string a = repeated.read("A.txt");
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 10) << "a row for every record";
    // The console but the pedigree's record count, which keeps the later records.
    const std::string count = "number of animal in pedigree file";
    const auto uncounted = [&](const std::string& out) {
      const std::size_t at = out.find(count);
      return at == std::string::npos ? out : out.substr(0, at) + out.substr(out.find('\n', at));
    };
    EXPECT_NE(got.out.find(count + std::string(37, ' ') + "10\n"), std::string::npos) << got.out;
    EXPECT_EQ(uncounted(untimed(got.out)), uncounted(untimed(want.out)));
  }
}

// Many later records: their count and the first 20 of them.
TEST(SingleStep, RepeatedIdWarningListsTheFirstTwenty) {
  const Shape& s = kShapes[0];
  TempDir dir;
  write_inputs(dir, s, "");
  std::string ped = s.pedigree;
  for (int k = 0; k < 25; ++k) ped += std::to_string(1 + k % 8) + " 0 0\n";
  dir.write("ped.txt", ped);
  const test::RunResult run = test::run_relmat_in(dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::string want =
      "relmat: warning: ped.txt: 25 records repeat the animal ID of an earlier record; the "
      "single-step matrices take the first record of an ID only; the first 20: ";
  for (int k = 0; k < 20; ++k) {
    want += (k > 0 ? ", record " : "record ") + std::to_string(9 + k) + " (animal " +
            std::to_string(1 + k % 8) + ", record " + std::to_string(1 + k % 8) + " kept)";
  }
  EXPECT_EQ(run.err, want + "\n");
  EXPECT_NE(run.out.find("Size of Ainv                                             8\n"),
            std::string::npos)
      << run.out;
}

TEST(SingleStep, TauAndOmegaWeighTheTwoInverses) {
  const Shape& s = kShapes[0];
  TempDir plain, weighted;
  write_inputs(plain, s, "");
  write_inputs(weighted, s, "$TAU\n0.75\n$OMEGA\n0.5\n");
  ASSERT_EQ(test::run_relmat_in(plain.path()).status, 0);
  ASSERT_EQ(test::run_relmat_in(weighted.path()).status, 0);
  const Dense ginv = inverse(read_records(plain.read("G.txt"), s.genotyped, nullptr));
  const Dense a22inv = read_records(plain.read("A22inv.txt"), s.genotyped, nullptr);
  const Dense d = read_records(weighted.read("GA22inv.txt"), s.genotyped, nullptr);
  for (std::size_t k = 0; k < d.a.size(); ++k)
    EXPECT_NEAR(d.a[k], 0.75 * ginv.a[k] - 0.5 * a22inv.a[k], 1e-9);
}

// The binary triplets hold the text file's records: int32 IDs and the value in float64.
TEST(SingleStep, BinaryTripletsHoldTheTextRecords) {
  const Shape& s = kShapes[3];
  TempDir text, bin;
  write_inputs(text, s, "");
  write_inputs(bin, s, "$OUT_FORMAT\n2\n");
  ASSERT_EQ(test::run_relmat_in(text.path()).status, 0);
  const test::RunResult r = test::run_relmat_in(bin.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Named by default for the format: the binary files take .bin where the text ones take .txt.
  for (const char* name : {"Ainv", "Hinv"}) {
    SCOPED_TRACE(name);
    std::istringstream want(text.read(std::string(name) + ".txt"));
    const std::string got = bin.read(std::string(name) + ".bin");
    ASSERT_EQ(got.size() % 16, 0u);
    std::size_t at = 0;
    i32 row, col;
    double v;
    for (; want >> row >> col >> v; at += 16) {
      ASSERT_LT(at, got.size());
      i32 grow, gcol;
      double gv;
      std::memcpy(&grow, got.data() + at, 4);
      std::memcpy(&gcol, got.data() + at + 4, 4);
      std::memcpy(&gv, got.data() + at + 8, 8);
      EXPECT_EQ(grow, row);
      EXPECT_EQ(gcol, col);
      EXPECT_NEAR(gv, v, 1e-14 * std::max(1.0, std::fabs(v)));
    }
    EXPECT_EQ(at, got.size());
  }
  // The dense ones in the GCTA layout, inverses with no .N.bin.
  EXPECT_TRUE(bin.exists("A22inv.bin"));
  EXPECT_TRUE(bin.exists("GA22inv.id"));
  EXPECT_FALSE(bin.exists("A22inv.N.bin"));
  EXPECT_FALSE(bin.exists("GA22inv.N.bin"));
  EXPECT_FALSE(bin.exists("Ainv.txt"));
  EXPECT_FALSE(bin.exists("A22inv.txt.bin"));
}

TEST(SingleStep, AskedForWithoutAPedigreeStopsWithStatus2) {
  for (const char* key : {"$OUT_AINV", "$OUT_A22INV", "$OUT_GA22INV", "$OUT_HINV"}) {
    SCOPED_TRACE(key);
    TempDir dir;
    write_inputs(dir, kShapes[0], "");
    dir.write("par.dat",
              "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n%PARSTART\n" + std::string(key) + "\n1\n");
    const test::RunResult r = test::run_relmat_in(dir.path());
    EXPECT_EQ(r.status, kExitInput);
    EXPECT_EQ(r.err, "relmat: par.dat: " + std::string(key) +
                         " asks for a single-step matrix, which is built from the pedigree, but "
                         "no pedigree file is named: give it with $PEDIGREEFILE\n");
  }
}

TEST(SingleStep, A22InverseAndGInverseMustFitTogether) {
  settings s;
  s.out_ga22inv = 1;
  const std::int32_t nanimals = 30000;  // two matrices of 7.2 GB
  LocalBackend be;
  test::CapturedConsole console;
  set_memory_limit_for_tests(std::uint64_t{10} << 30);
  const std::string msg =
      test::error_of([&] { ssgblup::check_memory(s, nanimals, be, console.out); }, kExitMemory);
  set_memory_limit_for_tests(0);
  EXPECT_NE(msg.find("cannot allocate A22inv and gmatrix"), std::string::npos) << msg;
  EXPECT_EQ(console.text(), " allocate A22inv and gmatrix Failed\n");
}

TEST(SingleStep, OneMatrixAloneAndTheDefaultNames) {
  TempDir dir;
  write_inputs(dir, kShapes[1], "");
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n%PARSTART\n"
            "$OUT_A22INV\n1\n");
  const test::RunResult r = test::run_relmat_in(dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.exists("A22inv.txt"));
  for (const char* other : {"Ainv.txt", "GA22inv.txt", "Hinv.txt"}) EXPECT_FALSE(dir.exists(other));
  // G is not inverted for A22⁻¹ alone.
  EXPECT_EQ(r.out.find("inv_G matrix"), std::string::npos);
  EXPECT_EQ(r.out.find("Size of Ainv"), std::string::npos);
}

}  // namespace
}  // namespace relmat
