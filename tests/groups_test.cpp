// Unknown parent groups: A*⁻¹ against [I; -Q'] A⁻¹ [I, -Q] formed densely (A from the tabular
// method, Q by its recursion written out here), the H*⁻¹ files of both forms against their dense
// construction, the Q file, and the checks of the group file.
#include "pedigree/groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/reader.hpp"
#include "local/backend.hpp"
#include "pedigree/metafounders.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/phase.hpp"
#include "pedigree/sparse_a.hpp"
#include "ssgblup/ainv.hpp"
#include "ssgblup/ssgblup.hpp"
#include "support/dense.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using i32 = std::int32_t;
using test::TempDir;

using test::Dense;
using test::inverse;
using test::max_difference;
using test::product;
using test::read_records;
using test::transpose;

// A herd of five generations and three breeds whose unknown parents fall into groups, written
// with most records after those of their offspring. Matings within the breed among few sires
// inbreed it. `by`: the group of an unknown parent born in generation t of breed b.
struct Herd {
  const char* name;
  i32 groups;
  i32 (*by)(i32 generation, i32 breed);
  bool single;  // one more group, named by a single parent field
};
void PrintTo(const Herd& h, std::ostream* os) { *os << h.name; }

const std::vector<Herd> kHerds = {
    {"one_group", 1, [](i32, i32) { return 0; }, false},
    {"three_by_breed", 3, [](i32, i32 b) { return b; }, false},
    {"twelve_by_generation_and_breed", 12, [](i32 t, i32 b) { return (3 * t + b) % 11; }, true},
};

constexpr i32 kGroupName0 = 9001;  // group names: integers that are no animal's ID
constexpr i32 kGenerations = 5, kPerGeneration = 15;

// Γ of three metafounders, positive definite.
const std::vector<double> kGamma3 = {0.6, 0.2, 0.1, 0.2, 0.5, 0.15, 0.1, 0.15, 0.4};
const char* const kGamma3File = "1 1 0.6\n2 1 0.2\n2 2 0.5\n3 1 0.1\n3 2 0.15\n3 3 0.4\n";

struct Built {
  std::string pedigree, group_file;
  std::vector<i32> genotyped;
};

Built build(const Herd& h) {
  std::mt19937 rng(17);
  struct Rec {
    i32 id, sire, dam;
  };
  std::vector<Rec> recs;
  std::vector<std::vector<i32>> of_breed(3);  // animals by breed, in birth order
  const auto group = [&](i32 t, i32 b) { return kGroupName0 + h.by(t, b); };
  i32 id = 0;
  for (i32 t = 0; t < kGenerations; ++t) {
    for (i32 k = 0; k < kPerGeneration; ++k) {
      const i32 b = k % 3;
      ++id;
      std::vector<i32>& pool = of_breed[static_cast<std::size_t>(b)];
      // The first animals of each breed and generation have an unknown sire, so every group is
      // named; some unknown parents stay unknown (0).
      const auto parent = [&](bool first) -> i32 {
        if (t == 0 || first || rng() % 6 == 0) return rng() % 7 == 0 && !first ? 0 : group(t, b);
        const std::size_t few = std::min<std::size_t>(pool.size(), 4);
        return pool[pool.size() - 1 - rng() % few];
      };
      const i32 sire = parent(k < 3);
      const i32 dam = parent(false);
      recs.push_back({id, sire, dam});
      pool.push_back(id);
    }
  }
  if (h.single) recs[40].dam = kGroupName0 + h.groups - 1;
  Built out;
  // The last generations first, parents after their offspring.
  std::vector<Rec> listed(recs.rbegin(), recs.rbegin() + 30);
  listed.insert(listed.end(), recs.begin(), recs.end() - 30);
  for (const Rec& r : listed)
    out.pedigree +=
        std::to_string(r.id) + " " + std::to_string(r.sire) + " " + std::to_string(r.dam) + "\n";
  for (i32 g = 0; g < h.groups; ++g) out.group_file += std::to_string(kGroupName0 + g) + "\n";
  for (i32 a = 3; a <= id; a += 3) out.genotyped.push_back(a);
  std::shuffle(out.genotyped.begin(), out.genotyped.end(), rng);
  return out;
}

struct Read {
  pedigree::Graph graph;
  explicit Read(const std::string& pedigree, const std::string& groups) {
    test::CapturedConsole console;
    std::ostringstream warn;
    FreeReader in = FreeReader::from_string(pedigree, "ped.txt");
    graph = pedigree::read_graph(&in, count_pedigree(in), console.out, warn);
    FreeReader g = FreeReader::from_string(groups, "groups.txt");
    pedigree::assign_groups(graph, pedigree::read_group_file(g), "ped.txt", "groups.txt",
                            console.out);
  }
  std::size_t n() const { return static_cast<std::size_t>(graph.n); }
  Dense a() const {
    test::CapturedConsole console;
    const pedigree::TabularA tab(graph, nullptr, 0, console.out);
    std::vector<i32> all(n());
    for (std::size_t p = 0; p < n(); ++p) all[p] = static_cast<i32>(p);
    Dense r(n(), n());
    tab.block(all.data(), graph.n, all.data(), graph.n, r.a.data(), n());
    return r;
  }
  // Q by its definition, each record from its parents' rows, taken in file order again and again
  // until nothing changes (parents may come later in the file).
  Dense q() const {
    const std::size_t ng = static_cast<std::size_t>(graph.groups());
    Dense m(n(), ng);
    for (std::size_t pass = 0; pass < n(); ++pass) {
      Dense next(n(), ng);
      for (std::size_t i = 0; i < n(); ++i) {
        const i32 par[2] = {graph.sire()[i], graph.dam()[i]};
        const i32 grp[2] = {graph.sire_group(static_cast<i32>(i)),
                            graph.dam_group(static_cast<i32>(i))};
        for (int c = 0; c < 2; ++c) {
          for (std::size_t g = 0; g < ng; ++g) {
            if (par[c] >= 0) next(i, g) += 0.5 * m(static_cast<std::size_t>(par[c]), g);
            if (grp[c] == static_cast<i32>(g)) next(i, g) += 0.5;
          }
        }
      }
      if (next.a == m.a) break;
      m = next;
    }
    return m;
  }
  // [I; -Q'] A⁻¹ [I, -Q], formed densely.
  Dense expected_ainv() const {
    const Dense q = this->q();
    Dense k(n(), n() + q.c);  // [I, -Q]
    for (std::size_t i = 0; i < n(); ++i) k(i, i) = 1.0;
    for (std::size_t g = 0; g < q.c; ++g)
      for (std::size_t i = 0; i < n(); ++i) k(i, n() + g) = -q(i, g);
    return product(transpose(k), product(inverse(a()), k));
  }
};

class Herds : public ::testing::TestWithParam<Herd> {};

TEST_P(Herds, AInverseWithGroupsIsTheTransformOfAInverse) {
  const Built b = build(GetParam());
  const Read r(b.pedigree, b.group_file);
  ASSERT_EQ(r.graph.groups(), GetParam().groups);
  test::CapturedConsole console;
  const pedigree::SparseA inbreeding(r.graph.n, r.graph.sire(), r.graph.dam(),
                                     r.graph.order.data());
  const ssgblup::SparseUpper s = ssgblup::henderson_inverse(r.graph, inbreeding, console.out);
  const std::size_t n = static_cast<std::size_t>(s.n);
  ASSERT_EQ(n, r.n() + static_cast<std::size_t>(GetParam().groups));
  Dense got(n, n);
  for (std::size_t p = 0; p < n; ++p) {
    for (auto t = s.start[p]; t < s.start[p + 1]; ++t) {
      const std::size_t q = static_cast<std::size_t>(s.col[static_cast<std::size_t>(t)]);
      ASSERT_GE(q, p);
      got(p, q) = got(q, p) = s.val[static_cast<std::size_t>(t)];
    }
  }
  // The herd is inbred: the rules with inbreeding are what is tested.
  double fmax = 0.0;
  for (i32 p = 0; p < r.graph.n; ++p) fmax = std::max(fmax, inbreeding.inbreeding(p));
  EXPECT_GT(fmax, 0.1);
  EXPECT_LE(max_difference(got, r.expected_ainv()), 1e-12);
  // The fractions the library finds are those of the definition.
  std::vector<i32> all(r.n());
  for (std::size_t p = 0; p < r.n(); ++p) all[p] = static_cast<i32>(p);
  const std::vector<double> q = pedigree::group_fractions(r.graph, all.data(), all.size());
  const Dense want = r.q();
  for (std::size_t e = 0; e < q.size(); ++e) ASSERT_NEAR(q[e], want.a[e], 1e-15) << e;
}

// The sparse route to A22⁻¹ from A*⁻¹ leaves the group equations out: it agrees with the dense
// one, from A.
TEST_P(Herds, A22InverseLeavesTheGroupsOut) {
  const Built b = build(GetParam());
  Read r(b.pedigree, b.group_file);
  pedigree::Pedigree ped;
  ped.pos = test::positions_of(r.graph, b.genotyped);
  ped.graph = std::move(r.graph);
  test::CapturedConsole console;
  const ssgblup::SparseUpper ainv =
      ssgblup::henderson_inverse(ped.graph, ped.sparse_a(), console.out);
  ASSERT_GT(ainv.groups, 0);
  test::expect_a22_routes_agree(ped, ainv);
}

// `files`: more file keywords; `extra`: more numeric ones.
void write_run(const TempDir& dir, const Built& b, const std::string& extra,
               const std::string& files = "") {
  test::write_random_genotypes(dir, b.genotyped, 400, 3);
  dir.write("ped.txt", b.pedigree);
  dir.write("groups.txt", b.group_file);
  dir.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n$GROUPFILE\n"
            "groups.txt\n" +
                files +
                "%PARSTART\n$OUT_AINV\n1\n$OUT_GA22INV\n1\n$OUT_HINV\n1\n$OUT_QMATRIX\n1\n"
                "$TAU\n0.9\n$OMEGA\n0.7\n$PROP_A_to_G\n0.05\n" +
                extra);
}

// Both forms of H*⁻¹ from the run's files: A*⁻¹ formed densely, D = τG⁻¹ - ωA22⁻¹ the run's own
// (its dense file), Q2 the genotyped rows of Q.
TEST_P(Herds, HInverseWithGroupsInBothForms) {
  const Built b = build(GetParam());
  const Read r(b.pedigree, b.group_file);
  const std::size_t n = r.n(), ng = b.genotyped.size();
  const std::size_t groups = static_cast<std::size_t>(r.graph.groups());
  std::vector<i32> keys(r.graph.ids(), r.graph.ids() + n);
  keys.insert(keys.end(), r.graph.group_names.begin(), r.graph.group_names.end());
  std::vector<std::size_t> gpos;
  for (i32 id : b.genotyped)
    gpos.push_back(
        static_cast<std::size_t>(std::find(keys.begin(), keys.end(), id) - keys.begin()));
  const Dense ainv = r.expected_ainv();
  const Dense q = r.q();
  for (const int qp : {0, 1}) {
    SCOPED_TRACE(qp ? "QP" : "groups in A-inverse only");
    TempDir dir;
    write_run(dir, b, std::string("$OUT_GMATRIX\n1\n") + (qp ? "$UPG_QP\n1\n" : ""),
              "$GMATRIXFILE\nG.txt\n");
    const test::RunResult run = test::run_relmat_in(dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LE(max_difference(read_records(dir.read("Ainv.txt"), keys), ainv), 1e-12);
    const Dense d = read_records(dir.read("GA22inv.txt"), b.genotyped);
    // D of the run is τG⁻¹ - ωA22⁻¹ with A22 that of A: groups leave A22 alone.
    {
      const Dense a = r.a();
      Dense a22(ng);
      for (std::size_t k = 0; k < ng; ++k)
        for (std::size_t l = 0; l < ng; ++l) a22(k, l) = a(gpos[k], gpos[l]);
      const Dense gi = inverse(read_records(dir.read("G.txt"), b.genotyped));
      const Dense ai = inverse(a22);
      double worst = 0.0;
      for (std::size_t e = 0; e < d.a.size(); ++e)
        worst = std::max(worst, std::fabs(d.a[e] - (0.9 * gi.a[e] - 0.7 * ai.a[e])));
      EXPECT_LE(worst, 1e-7);
    }
    Dense h = ainv;
    // [0, 0, 0; 0, D, -D Q2; 0, -Q2' D, Q2' D Q2], or D alone.
    Dense q2(ng, groups);
    for (std::size_t k = 0; k < ng; ++k)
      for (std::size_t g = 0; g < groups; ++g) q2(k, g) = q(gpos[k], g);
    const Dense dq = product(d, q2);
    const Dense qdq = product(transpose(q2), dq);
    for (std::size_t k = 0; k < ng; ++k) {
      for (std::size_t l = 0; l < ng; ++l) h(gpos[k], gpos[l]) += d(k, l);
      if (!qp) continue;
      for (std::size_t g = 0; g < groups; ++g) {
        h(gpos[k], n + g) -= dq(k, g);
        h(n + g, gpos[k]) -= dq(k, g);
      }
    }
    if (qp) {
      for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t e = 0; e < groups; ++e) h(n + g, n + e) += qdq(g, e);
    }
    EXPECT_LE(max_difference(read_records(dir.read("Hinv.txt"), keys), h), 1e-10);

    // The Q file: the genotyped animals' non-zero fractions, marker-file order.
    std::istringstream qf(dir.read("Q.txt"));
    Dense got(ng, groups);
    i32 animal, group;
    double v;
    std::size_t records = 0, nonzero = 0;
    while (qf >> animal >> group >> v) {
      const std::size_t k = static_cast<std::size_t>(
          std::find(b.genotyped.begin(), b.genotyped.end(), animal) - b.genotyped.begin());
      ASSERT_LT(k, ng);
      got(k, static_cast<std::size_t>(group - kGroupName0)) = v;
      EXPECT_NE(v, 0.0);
      ++records;
    }
    for (double x : q2.a) nonzero += x != 0.0;
    EXPECT_EQ(records, nonzero);
    EXPECT_LE(max_difference(got, q2), 1e-14);
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, Herds, ::testing::ValuesIn(kHerds),
                         [](const ::testing::TestParamInfo<Herd>& info) {
                           return std::string(info.param.name);
                         });

// Each check of the groups is a status-2 stop naming the file, the record and the group.
TEST(Groups, BadGroupsStopWithStatus2) {
  struct Case {
    const char* name;
    const char* pedigree;
    const char* groups;
    std::vector<const char*> said;
  };
  const std::vector<Case> cases = {
      {"group_without_animal",
       "1 900 900\n2 900 0\n3 1 2\n",
       "900\n901\n",
       {"groups.txt: record 2: group 901 has no animal"}},
      {"group_as_animal",
       "1 900 900\n900 0 0\n3 1 900\n",
       "900\n",
       {"ped.txt: record 2: the animal ID 900 is group 1 of groups.txt"}},
      {"group_listed_twice",
       "1 900 901\n2 900 0\n",
       "900\n901\n900\n",
       {"groups.txt: record 3: group 900 is listed already, as group 1"}},
      {"group_not_an_integer", "1 900 0\n", "900\nx7\n", {"groups.txt: line 2: record 2: 'x7'"}},
      {"no_group", "1 0 0\n", "", {"groups.txt: the group file lists no group"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = test::error_of([&] { Read r(c.pedigree, c.groups); }, kExitInput);
    for (const char* s : c.said) EXPECT_NE(msg.find(s), std::string::npos) << msg;
  }
}

// A genotyped animal whose ID is a group name: the run stops before matching the animals.
TEST(Groups, GenotypedGroupStopsTheRun) {
  TempDir dir;
  Built b;
  b.pedigree = "1 900 900\n2 900 0\n3 1 2\n";
  b.group_file = "900\n";
  b.genotyped = {3, 900, 1};
  write_run(dir, b, "");
  const test::RunResult run = test::run_relmat_in(dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("genotyped animal 2 has the ID 900, which is group 1 of groups.txt"),
            std::string::npos)
      << run.err;
}

// ---------------------------------------------------------------------------------------------
// Groups with text IDs: the herds renamed (letters, leading zeros, groups like UPG_1990) give the
// integer run's files through the cross-reference.

// The text name of an integer of the herds: groups UPG_1990.., animals in three spellings.
std::string text_name(const std::string& tok) {
  const i32 v = std::stoi(tok);
  if (v == 0) return "0";
  if (v >= kGroupName0) return "UPG_" + std::to_string(1990 + v - kGroupName0);
  if (v % 3 == 0) return "DK-254-" + std::string(5 - std::to_string(v).size(), '0') + tok;
  if (v % 3 == 1) return "hol" + tok + "x";
  return "00" + tok;
}

// Every token of each line renamed, or the first one only (the marker file's ID).
std::string renamed(const std::string& text, bool first_only) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream rec(line);
    std::string tok;
    for (bool first = true; rec >> tok; first = false) {
      if (!first) out += ' ';
      out += first || !first_only ? text_name(tok) : tok;
    }
    out += '\n';
  }
  return out;
}

// A file's "row col value" records keyed by the rows' original names: the integers renamed, or
// with text IDs the codes through the cross-reference.
using Named = std::map<std::pair<std::string, std::string>, double>;
Named read_named(const std::string& text, const std::map<std::string, std::string>* xref) {
  Named m;
  std::istringstream in(text);
  std::string r, c;
  double v;
  while (in >> r >> c >> v) {
    const auto name = [&](const std::string& t) { return xref ? xref->at(t) : text_name(t); };
    EXPECT_TRUE(m.emplace(std::pair{name(r), name(c)}, v).second) << r << " " << c;
  }
  return m;
}

TEST_P(Herds, TextIdsGiveTheIntegerRunsFilesThroughTheCrossReference) {
  const Built b = build(GetParam());
  const bool three = GetParam().groups == 3;
  struct Form {
    const char* name;
    std::string extra, files;
    std::vector<const char*> results;
  };
  std::vector<Form> forms = {
      {"groups", "", "", {"Ainv.txt", "Hinv.txt", "Q.txt", "GA22inv.txt"}},
      {"groups_qp", "$UPG_QP\n1\n", "", {"Hinv.txt"}},
  };
  if (three) {
    forms.push_back({"metafounders",
                     "$METAFOUNDERS\n1\n$OUT_A22INV\n1\n$OUT_QMATRIX\n0\n",
                     "$GAMMAFILE\ngamma.txt\n",
                     {"Ainv.txt", "Hinv.txt", "A22inv.txt"}});
  }
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    TempDir ints, texts;
    write_run(ints, b, f.extra, f.files);
    write_run(texts, b, f.extra + "$TEXT_IDS\n1\n$OUT_XREF\n1\n", f.files);
    for (const char* name : {"ped.txt", "groups.txt"})
      texts.write(name, renamed(texts.read(name), false));
    texts.write("geno.txt", renamed(texts.read("geno.txt"), true));
    for (const TempDir* d : {&ints, &texts}) d->write("gamma.txt", kGamma3File);
    const test::RunResult r0 = test::run_relmat_in(ints.path());
    ASSERT_EQ(r0.status, 0) << r0.err;
    const test::RunResult r1 = test::run_relmat_in(texts.path());
    ASSERT_EQ(r1.status, 0) << r1.err;
    // The cross-reference: the animals, then the groups in group-file order, genotyped 0 and in
    // the pedigree 0.
    std::map<std::string, std::string> xref;
    std::istringstream xf(texts.read("xref.txt"));
    std::vector<std::string> groups;
    for (std::string code, id, genotyped, pedigree; xf >> code >> id >> genotyped >> pedigree;) {
      xref[code] = id;
      EXPECT_EQ(id.rfind("UPG_", 0) == 0, genotyped == "0" && pedigree == "0") << id;
      if (id.rfind("UPG_", 0) == 0) {
        EXPECT_EQ(std::stoi(code), static_cast<i32>(xref.size())) << "a group's code is its place";
        groups.push_back(id);
      } else {
        EXPECT_TRUE(groups.empty()) << "animal " << id << " after a group";
      }
    }
    EXPECT_EQ(groups, test::lines_of(texts.read("groups.txt")));
    for (const char* name : f.results) {
      SCOPED_TRACE(name);
      const Named want = read_named(ints.read(name), nullptr);
      const Named got = read_named(texts.read(name), &xref);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [k, v] : want) {
        const auto it = got.find(k);
        ASSERT_NE(it, got.end()) << k.first << " " << k.second;
        EXPECT_EQ(it->second, v) << k.first << " " << k.second;
      }
    }
  }
}

// The checks of the groups with text names: each a status-2 stop naming the file and record.
TEST(Groups, BadTextGroupsStopWithStatus2) {
  struct Case {
    const char* name;
    const char* pedigree;
    const char* groups;
    std::vector<std::string> genotyped;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"group_without_animal",
       "a1 UPG_1 UPG_1\na2 UPG_1 0\na3 a1 a2\n",
       "UPG_1\nUPG_2\n",
       {"a3", "a1"},
       "groups.txt: record 2: group 'UPG_2' has no animal"},
      {"group_as_animal",
       "a1 UPG_1 UPG_1\nUPG_1 0 0\na3 a1 UPG_1\n",
       "UPG_1\n",
       {"a3", "a1"},
       "ped.txt: record 2: the animal ID 'UPG_1' is group 1 of groups.txt"},
      {"group_genotyped",
       "a1 UPG_1 UPG_1\na2 UPG_1 0\na3 a1 a2\n",
       "UPG_1\n",
       {"a3", "UPG_1", "a1"},
       "genotyped animal 2 has the ID 'UPG_1', which is group 1"},
      {"group_listed_twice",
       "a1 UPG_1 UPG_2\na2 UPG_1 0\n",
       "UPG_1\nUPG_2\nUPG_1\n",
       {"a1"},
       "groups.txt: record 3: group 'UPG_1' is listed already, as group 1"},
      {"group_named_0",
       "a1 UPG_1 0\n",
       "UPG_1\n0\n",
       {"a1"},
       "groups.txt: line 2: record 2: '0' is no group name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Built b;
    b.pedigree = c.pedigree;
    b.group_file = c.groups;
    b.genotyped.assign(c.genotyped.size(), 0);
    for (std::size_t k = 0; k < b.genotyped.size(); ++k) b.genotyped[k] = static_cast<i32>(k + 1);
    write_run(dir, b, "$TEXT_IDS\n1\n");
    std::string geno = dir.read("geno.txt");
    for (std::size_t k = 0, at = 0; k < c.genotyped.size(); ++k) {
      geno.replace(at, std::to_string(k + 1).size(), c.genotyped[k]);
      at = geno.find('\n', at) + 1;
    }
    dir.write("geno.txt", geno);
    const test::RunResult run = test::run_relmat_in(dir.path());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

// A parent that is a group's name but for case or leading zeros is warned about: a group
// mistyped is not taken for an unknown parent silently.
TEST(Groups, AParentThatResemblesAGroupIsWarnedAbout) {
  TempDir dir;
  Built b;
  b.pedigree = "a1 UPG_1 UPG_1\na2 upg_01 0\na3 a1 a2\n";
  b.group_file = "UPG_1\n";
  b.genotyped = {1, 2};
  write_run(dir, b, "$TEXT_IDS\n1\n");
  std::string geno = dir.read("geno.txt");
  geno.replace(0, 1, "a3");
  geno.replace(geno.find('\n') + 1, 1, "a1");
  dir.write("geno.txt", geno);
  const test::RunResult run = test::run_relmat_in(dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("parent 'upg_01' has no record of its own and is taken as unknown, "
                         "though it differs only in case or leading zeros from group 'UPG_1'"),
            std::string::npos)
      << run.err;
}

// ---------------------------------------------------------------------------------------------
// Metafounders.

// Every unknown parent of the herd made the first group's.
std::string all_in_first_group(const std::string& pedigree) {
  std::istringstream in(pedigree);
  std::string out;
  for (i32 a, s, d; in >> a >> s >> d;) {
    const auto g = [](i32 p) { return std::to_string(p == 0 ? kGroupName0 : p); };
    out += std::to_string(a) + " " + g(s) + " " + g(d) + "\n";
  }
  return out;
}

// A^Γ over the records and then the metafounders, from the tabular method.
Dense gamma_a(const Read& r, const std::vector<double>& gamma) {
  test::CapturedConsole console;
  const pedigree::TabularA tab(r.graph, gamma, console.out);
  const std::size_t m = r.n() + static_cast<std::size_t>(r.graph.groups());
  std::vector<i32> all(m);
  for (std::size_t p = 0; p < m; ++p) all[p] = static_cast<i32>(p);
  Dense a(m);
  tab.block(all.data(), static_cast<i32>(m), all.data(), static_cast<i32>(m), a.a.data(), m);
  return a;
}

TEST(Metafounders, OneMetafounderGivesTheScaledAPlusGamma) {
  const Built b = build(kHerds[0]);
  const Read r(all_in_first_group(b.pedigree), b.group_file);
  const double gamma = 0.37;
  const Dense ag = gamma_a(r, {gamma});
  const Dense a = r.a();
  double worst = 0.0;
  for (std::size_t i = 0; i < r.n(); ++i)
    for (std::size_t j = 0; j < r.n(); ++j)
      worst = std::max(worst, std::fabs(ag(i, j) - ((1.0 - gamma / 2.0) * a(i, j) + gamma)));
  EXPECT_LE(worst, 1e-12);
  EXPECT_DOUBLE_EQ(ag(r.n(), r.n()), gamma);
}

Dense sparse_dense(const ssgblup::SparseUpper& s) {
  Dense m(static_cast<std::size_t>(s.n));
  for (std::size_t p = 0; p < m.n; ++p)
    for (auto t = s.start[p]; t < s.start[p + 1]; ++t) {
      const std::size_t q = static_cast<std::size_t>(s.col[static_cast<std::size_t>(t)]);
      m(p, q) = m(q, p) = s.val[static_cast<std::size_t>(t)];
    }
  return m;
}

TEST(Metafounders, ThreeMetafoundersInverseTimesAGammaIsTheIdentity) {
  const Built b = build(kHerds[1]);
  const Read r(b.pedigree, b.group_file);
  FreeReader gf = FreeReader::from_string(kGamma3File, "gamma.txt");
  pedigree::Gamma gamma = pedigree::read_gamma_file(gf, 3);
  ASSERT_EQ(gamma.value, kGamma3);
  pedigree::check_gamma(gamma, "gamma.txt");
  test::CapturedConsole console;
  const pedigree::TabularA tab(r.graph, gamma.value, console.out);
  const ssgblup::SparseUpper s = ssgblup::metafounder_inverse(r.graph, tab, gamma, console.out);
  EXPECT_LE(test::distance_from_identity(product(sparse_dense(s), gamma_a(r, kGamma3))), 1e-10);
  double logdet = 0.0;
  inverse(gamma_a(r, kGamma3), &logdet);
  EXPECT_NEAR(s.logdet_a, logdet, 1e-10);
}

// H^Γ⁻¹ = A^Γ⁻¹ + [0, 0; 0, τG⁻¹ - ωA22^Γ⁻¹] from a run, A^Γ from the tabular method.
TEST(Metafounders, RunWritesAGammaInverseA22GammaInverseAndHGammaInverse) {
  const Built b = build(kHerds[1]);
  const Read r(b.pedigree, b.group_file);
  TempDir dir;
  write_run(dir, b, "$METAFOUNDERS\n1\n$OUT_A22INV\n1\n$OUT_QMATRIX\n0\n",
            "$GAMMAFILE\ngamma.txt\n");
  dir.write("gamma.txt", kGamma3File);
  const test::RunResult run = test::run_relmat_in(dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t n = r.n(), ng = b.genotyped.size();
  std::vector<i32> keys(r.graph.ids(), r.graph.ids() + n);
  keys.insert(keys.end(), r.graph.group_names.begin(), r.graph.group_names.end());
  const Dense ag = gamma_a(r, kGamma3);
  const Dense agi = inverse(ag);
  EXPECT_LE(max_difference(read_records(dir.read("Ainv.txt"), keys), agi), 1e-10);
  std::vector<std::size_t> gpos;
  for (i32 id : b.genotyped)
    gpos.push_back(
        static_cast<std::size_t>(std::find(keys.begin(), keys.end(), id) - keys.begin()));
  Dense a22(ng);
  for (std::size_t k = 0; k < ng; ++k)
    for (std::size_t l = 0; l < ng; ++l) a22(k, l) = ag(gpos[k], gpos[l]);
  const Dense a22i = read_records(dir.read("A22inv.txt"), b.genotyped);
  EXPECT_LE(test::distance_from_identity(product(a22i, a22)), 1e-10);
  const Dense d = read_records(dir.read("GA22inv.txt"), b.genotyped);
  Dense h = agi;
  for (std::size_t k = 0; k < ng; ++k)
    for (std::size_t l = 0; l < ng; ++l) h(gpos[k], gpos[l]) += d(k, l);
  EXPECT_LE(max_difference(read_records(dir.read("Hinv.txt"), keys), h), 1e-10);
}

// Γ's checks: not positive definite is status 16 naming Γ; a bad Γ file is status 2.
TEST(Metafounders, BadGammaStops) {
  const Built b = build(kHerds[1]);
  struct Case {
    const char* name;
    const char* gamma;
    int status;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"not_positive_definite", "1 1 0.5\n2 1 0.6\n2 2 0.5\n3 3 0.4\n", 16,
       "Gamma, the relationship matrix of the metafounders (gamma.txt), is not positive definite "
       "(its leading minor of order 2 is not)"},
      {"zero_diagonal", "1 1 0.5\n2 2 0.5\n", 16, "leading minor of order 3"},
      {"group_outside", "1 1 0.5\n4 1 0.1\n", 2,
       "gamma.txt: line 2: record 2: group 4 is not one of the 3 groups"},
      {"given_twice", "1 1 0.5\n2 1 0.1\n1 2 0.1\n", 2, "the element 1 2 of Gamma is given twice"},
      {"not_a_number", "1 1 x\n", 2, "gamma.txt: line 1: record 1: a record of the gamma file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_run(dir, b, "$METAFOUNDERS\n1\n", "$GAMMAFILE\ngamma.txt\n");
    dir.write("gamma.txt", c.gamma);
    const test::RunResult run = test::run_relmat_in(dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

// The sparse route to A22^Γ⁻¹ (the Schur complement of A^Γ⁻¹, metafounders in the block of the
// others) and the dense one (A22^Γ from the triangle) agree, and so do their determinants.
TEST(Metafounders, SparseAndDenseRoutesToA22GammaInverseAgree) {
  const Built b = build(kHerds[1]);
  Read r(b.pedigree, b.group_file);
  test::CapturedConsole console;
  pedigree::Pedigree ped;
  ped.pos = test::positions_of(r.graph, b.genotyped);
  ped.gamma.value = kGamma3;
  pedigree::check_gamma(ped.gamma, "gamma");
  ped.graph = std::move(r.graph);
  ped.triangle = std::make_unique<pedigree::TabularA>(ped.graph, ped.gamma.value, console.out);
  const ssgblup::SparseUpper ainv =
      ssgblup::metafounder_inverse(ped.graph, *ped.triangle, ped.gamma, console.out);
  test::expect_a22_routes_agree(ped, ainv);
}

// A herd of 5 generations of 40 whose founders come from a base of known allele frequencies,
// every unknown parent the one metafounder, genotypes passed down by Mendel's rules; all but the
// first generation genotyped.
struct SimulatedHerd {
  std::string pedigree, map, geno;
  std::vector<i32> genotyped;
};
SimulatedHerd simulate(int loci) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> base(static_cast<std::size_t>(loci));
  for (double& p : base) p = 0.1 + 0.5 * unit(rng);  // far from 0.5: a γ well above 0
  constexpr int kGen = 5, kPer = 40;
  std::vector<std::vector<int>> hap(kGen * kPer);  // two alleles (1 or 2) a locus
  SimulatedHerd h;
  for (int i = 0; i < kGen * kPer; ++i) {
    const int t = i / kPer;
    int s = 0, d = 0;
    std::vector<int>& a = hap[static_cast<std::size_t>(i)];
    a.resize(2 * static_cast<std::size_t>(loci));
    if (t == 0) {
      for (int j = 0; j < 2 * loci; ++j) a[j] = unit(rng) < base[j / 2] ? 2 : 1;
    } else {
      s = (t - 1) * kPer + static_cast<int>(rng() % 10);  // few sires: some inbreeding
      d = (t - 1) * kPer + static_cast<int>(rng() % kPer);
      for (int j = 0; j < loci; ++j) {
        a[2 * j] = hap[static_cast<std::size_t>(s)][2 * j + rng() % 2];
        a[2 * j + 1] = hap[static_cast<std::size_t>(d)][2 * j + rng() % 2];
      }
      s += 1;
      d += 1;
    }
    h.pedigree += std::to_string(i + 1) + " " + std::to_string(t == 0 ? kGroupName0 : s) + " " +
                  std::to_string(t == 0 ? kGroupName0 : d) + "\n";
    if (t == 0) continue;
    h.genotyped.push_back(i + 1);
    h.geno += std::to_string(i + 1);
    for (const int x : a) h.geno += " " + std::to_string(x);
    h.geno += "\n";
  }
  for (int j = 0; j < loci; ++j)
    h.map += "snp" + std::to_string(j) + " 1 " + std::to_string(j) + "\n";
  return h;
}

double console_value(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return 0.0;
  std::istringstream in(out.substr(at + label.size()));
  double v = 0.0;
  in >> v;
  return v;
}

// Both estimators on the simulated herd: each reproduces its formula from what the test finds
// in the genotypes, the G file and the tabular A, and the console gives Γ at 15 digits.
TEST(Metafounders, GammaEstimatorsReproduceTheirFormulas) {
  constexpr int kLoci = 500;
  const SimulatedHerd h = simulate(kLoci);
  // The observed frequencies among the genotyped animals.
  std::vector<double> count(kLoci, 0.0);
  {
    std::istringstream in(h.geno);
    for (std::string line; std::getline(in, line);) {
      std::istringstream rec(line);
      int id, x;
      rec >> id;
      for (int j = 0; rec >> x; ++j) count[static_cast<std::size_t>(j / 2)] += x == 2;
    }
  }
  double naive = 0.0;
  int used = 0;
  for (const double c : count) {
    const double p = c / (2.0 * static_cast<double>(h.genotyped.size()));
    if (p == 0.0 || p == 1.0) continue;  // monomorphic: dropped by $MINMAF
    naive += (2.0 * p - 1.0) * (2.0 * p - 1.0);
    ++used;
  }
  naive *= 2.0 / used;
  for (const int method : {1, 2}) {
    SCOPED_TRACE(method);
    TempDir dir;
    dir.write("ped.txt", h.pedigree);
    dir.write("groups.txt", std::to_string(kGroupName0) + "\n");
    dir.write("snp.map", h.map);
    dir.write("geno.txt", h.geno);
    dir.write("par.dat",
              "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n$GROUPFILE\n"
              "groups.txt\n$GMATRIXFILE\nG.txt\n%PARSTART\n$OUT_GMATRIX\n1\n$FREQMETHOD\n5\n"
              "$SCALEMETHOD\n5\n$DIAG_ADD\n0\n$METAFOUNDERS\n1\n$GAMMA_METHOD\n" +
                  std::to_string(method) + "\n$OUT_AINV\n1\n");
    const test::RunResult run = test::run_relmat_in(dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(pedigree::gamma_method_name(method)), std::string::npos) << run.out;
    const double got = console_value(run.out, "gamma(1,1)");
    if (method == 1) {
      EXPECT_NEAR(got, naive, 1e-13);
      continue;
    }
    const Dense g = read_records(dir.read("G.txt"), h.genotyped);
    double gsum = 0.0;
    for (const double v : g.a) gsum += v;
    const Read r(h.pedigree, std::to_string(kGroupName0) + "\n");
    const Dense a = r.a();
    double asum = 0.0;
    for (const i32 x : h.genotyped)
      for (const i32 y : h.genotyped)
        asum += a(static_cast<std::size_t>(x - 1), static_cast<std::size_t>(y - 1));
    const double n2 = static_cast<double>(h.genotyped.size() * h.genotyped.size());
    const double gbar = gsum / n2, abar = asum / n2;
    EXPECT_NEAR(got, (gbar - abar) / (1.0 - abar / 2.0), 1e-9);
    EXPECT_GT(got, 0.1);
  }
}

// The keywords of groups and metafounders that cannot go together: status 2 before anything
// is read, or, for an estimate of Γ over several groups, once the group file is.
TEST(Groups, KeywordsThatDoNotFitStopWithStatus2) {
  const Built b = build(kHerds[1]);
  struct Case {
    const char* name;
    std::string numeric, files;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"qp_not_0_or_1", "$UPG_QP\n2\n", "", "$UPG_QP 2 is neither 0 nor 1"},
      {"gamma_method_unknown", "$GAMMA_METHOD\n3\n", "", "$GAMMA_METHOD 3 is not a method"},
      {"metafounders_without_gamma", "$METAFOUNDERS\n1\n", "",
       "$METAFOUNDERS 1 needs Gamma, the relationships of the metafounders"},
      {"metafounders_with_qp", "$METAFOUNDERS\n1\n$UPG_QP\n1\n", "$GAMMAFILE\ngamma.txt\n",
       "$UPG_QP 1 is for unknown parent groups"},
      {"estimate_for_three", "$METAFOUNDERS\n1\n$GAMMA_METHOD\n1\n", "",
       "$GAMMA_METHOD 1 estimates Gamma for one metafounder, and the group file lists 3"},
      {"wombat_with_groups", "$OUT_LAYOUT\n2\n$OUT_GMATRIX\n0\n$OUT_GA22INV\n0\n", "",
       "(wombat) opens every file with the log-determinant of its matrix, and the A-inverse file "
       "Ainv.txt has none: unknown parent groups make it singular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_run(dir, b, c.numeric, c.files);
    const test::RunResult run = test::run_relmat_in(dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  // Without the group file.
  TempDir dir;
  write_run(dir, b, "");
  std::string par = dir.read("par.dat");
  par.erase(par.find("$GROUPFILE\ngroups.txt\n"), 22);
  dir.write("par.dat", par);
  const test::RunResult run = test::run_relmat_in(dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("$OUT_QMATRIX 1 writes Q"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace relmat
