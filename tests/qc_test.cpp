// The genotype QC: the exact HWE test, the filters in their order with ties kept, the Mendelian
// counts of the packed genotypes against a plain count, the settings it refuses, the pedigree's
// pairs, what the phase keeps, and a run whose removed animals and loci reach neither G nor A22.
#include "qc/qc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "genotype/markers.hpp"
#include "genotype/plink.hpp"
#include "local/backend.hpp"
#include "pedigree/pedigree.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::CapturedConsole;

// The exact p-value from every heterozygote count's probability, each formed on its own from
// log-factorials in long double.
double reference_hwe(std::int64_t aa, std::int64_t ab, std::int64_t bb) {
  const std::int64_t n = aa + ab + bb, rare = 2 * std::min(aa, bb) + ab;
  if (n == 0) return 1.0;
  const auto logp = [&](std::int64_t h) {
    const long double r = static_cast<long double>((rare - h) / 2);
    const long double c = static_cast<long double>(n - h - (rare - h) / 2);
    return static_cast<long double>(h) * std::log(2.0L) - std::lgamma(r + 1) -
           std::lgamma(static_cast<long double>(h) + 1) - std::lgamma(c + 1);
  };
  const long double obs = logp(ab);
  long double top = -INFINITY;
  for (std::int64_t h = rare % 2; h <= rare; h += 2) top = std::max(top, logp(h));
  long double total = 0, tail = 0;
  for (std::int64_t h = rare % 2; h <= rare; h += 2) {
    const long double p = std::exp(logp(h) - top);
    total += p;
    if (logp(h) <= obs + 1e-10L) tail += p;
  }
  return static_cast<double>(tail / total);
}

TEST(Hwe, ExactPValues) {
  struct Case {
    std::int64_t aa, ab, bb;
    double p;  // NaN: against the reference
  } cases[] = {
      {0, 0, 0, 1.0},         // no genotype
      {5, 0, 0, 1.0},         // monomorphic
      {0, 1, 0, 1.0},         // one heterozygote: the only count possible
      {1, 0, 1, 1.0 / 3.0},   // 0 of 2 heterozygotes against 2 with twice the weight
      {0, 2, 0, 1.0},         // the likelier count
      {0, 3, 0, 0.4},         // 3 heterozygotes: 4/3 against 2 for one
      {1, 1, 1, 1.0},         // ... and the likelier one
      {1, 0, 1, 1.0 / 3.0},   // the two homozygotes swap roles alike
      {100, 500, 400, NAN},   // a common allele, heterozygote excess
      {400, 500, 100, NAN},   // the same, alleles swapped
      {700, 10, 290, NAN},    // a strong deficit
      {980, 20, 0, NAN},      // a rare allele in equilibrium
      {2490, 20, 2490, NAN},  // p near 1e-280: far in the tail, still a double
      {12, 1, 0, NAN},       {3000, 4000, 1000, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.aa) + "/" + std::to_string(c.ab) + "/" + std::to_string(c.bb));
    const double want = std::isnan(c.p) ? reference_hwe(c.aa, c.ab, c.bb) : c.p;
    const double got = qc::hwe_pvalue(c.aa, c.ab, c.bb);
    EXPECT_NEAR(got, want, 1e-9 * want);
    EXPECT_EQ(got, qc::hwe_pvalue(c.bb, c.ab, c.aa));
  }
  EXPECT_EQ(qc::hwe_pvalue(5000, 0, 5000), 0.0);  // below any double: reported as 0
}

// A store from one text row per animal, one character per locus: 0, 1, 2 copies of allele 2
// (codes 1 and 2), '.' missing, 'h' one allele missing.
genotype_store store_of(const std::vector<std::string>& rows) {
  const std::size_t n = rows.size(), m = n ? rows[0].size() : 0;
  genotype_store st;
  st.reset_tables(test::array_of(std::vector<std::uint8_t>(
                      std::max<std::uint64_t>(genotype_store::bytes_for(n, m), 1))),
                  n, m);
  for (std::size_t l = 0; l < m; ++l) {
    std::vector<std::int8_t> a1(n), a2(n);
    for (std::size_t k = 0; k < n; ++k) {
      const char c = rows[k][l];
      a1[k] = c == '.' ? 0 : c == '2' ? 2 : 1;
      a2[k] = c == '.' || c == 'h' ? 0 : c == '0' ? 1 : 2;
    }
    st.encode(l, 0, n, a1.data(), a2.data());
  }
  return st;
}

qc::Outcome evaluate(const std::vector<std::string>& rows, const std::vector<qc::Pair>& pairs,
                     const qc::Thresholds& t) {
  const genotype_store st = store_of(rows);
  LocalBackend be;
  CapturedConsole console;
  return qc::evaluate(st, pairs, t, be, console.out);
}

TEST(QcFilters, OrderAndTies) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<qc::Pair> pairs;
    qc::Thresholds t;
    std::vector<int> loci;     // filter of each locus
    std::vector<int> animals;  // filter of each animal
    std::vector<int> flagged;
  } cases[] = {
      {"a locus at the least call rate stays, one below goes",
       {"11", "1.", "1.", "11", "11"},  // 5 animals: locus 1 called by 3 of 5
       {},
       {0.6, 0, 0, 0, 0},
       {0, 0},
       {0, 0, 0, 0, 0},
       {}},
      {"... and one call below goes",
       {"11", "1.", "1.", "1.", "11"},
       {},
       {0.6, 0, 0, 0, 0},
       {0, 1},
       {0, 0, 0, 0, 0},
       {}},
      {"a half-missing genotype is not called",
       {"1h", "11"},
       {},
       {1.0, 0, 0, 0, 0},
       {0, 1},
       {0, 0},
       {}},
      {"the animal call rate counts only the loci kept: missing at a removed locus costs nothing",
       // Locus 1 goes (1 of 4 called); animals 0 and 3 have 2 of the 3 loci left.
       {"1..1", "1.11", "1.11", "11.1"},
       {},
       {0.5, 0.75, 0, 0, 0},
       {0, 1, 0, 0},
       {1, 0, 0, 1},
       {}},
      {"HWE over the animals kept: the removed animal's heterozygote would keep locus 0",
       // Kept: 2 + 0 + 2 at locus 0, p = 0.086; with animal 4, 2 + 1 + 2, p = 0.37. Locus 1,
       // four heterozygotes: p = 0.31.
       {"01", "01", "21", "21", "1."},
       {},
       {0, 0.75, 0.2, 0, 0},
       {2, 0},
       {0, 0, 0, 0, 1},
       {}},
      {"HWE p at the threshold stays",
       {"0", "2"},  // 1/3
       {},
       {0, 0, 1.0 / 3.0, 0, 0},
       {0},
       {0, 0},
       {}},
      {"a Mendelian conflict is a pair of opposite homozygotes; a locus at the largest share stays",
       // Pairs (0, 1), (0, 2), (3, 2): locus 0 conflicts in 1 of 3, locus 1 in 2 of 3, locus 2
       // in none (heterozygotes, and a missing genotype not compared).
       {"021", "201", "10.", "111"},
       {{0, 1}, {0, 2}, {3, 2}},
       {0, 0, 0, 1.0 / 3.0, 0},
       {0, 3, 0},
       {0, 0, 0, 0},
       {0, 0, 0}},
      {"pairs are flagged on the loci kept only",
       // Locus 1 goes by the call rate (2 of 5); there pair (0, 1) conflicts, which would make
       // its share 1 of 4. Over the loci kept: (0, 1) 0 of 3, the others 1, 3 and 1 of 3.
       {"0201", "0002", "0.20", "2.02", "1.10"},
       {{0, 1}, {0, 2}, {3, 2}, {4, 1}},
       {0.75, 0, 0, 0, 0.2},
       {0, 1, 0, 0},
       {0, 0, 0, 0, 0},
       {0, 1, 1, 1}},
      {"a pair with a removed animal is no pair of the report",
       {"00", "22", "2."},
       {{0, 1}, {0, 2}},
       {0, 0.75, 0, 0, 0.5},
       {0, 0},
       {0, 0, 1},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qc::Outcome o = evaluate(c.rows, c.pairs, c.t);
    EXPECT_EQ(std::vector<int>(o.locus_filter.begin(), o.locus_filter.end()), c.loci);
    EXPECT_EQ(std::vector<int>(o.animal_filter.begin(), o.animal_filter.end()), c.animals);
    EXPECT_EQ(std::vector<int>(o.flagged.begin(), o.flagged.end()), c.flagged);
    ASSERT_EQ(o.steps.size(), 5u);
    for (std::size_t s = 1; s < 4; ++s) {
      if (o.steps[s].unit == "loci" && o.steps[s - 1].unit == "loci") {
        EXPECT_EQ(o.steps[s].before, o.steps[s - 1].after) << o.steps[s].filter;
      }
    }
  }
}

// Random genotypes over several words of loci, checked against plain counts genotype by
// genotype: the per-locus conflicts, the pairs' counts and the call rates.
TEST(QcFilters, PackedCountsEqualPlainCounts) {
  std::mt19937 rng(11);
  const std::size_t n = 37, m = 200;
  std::vector<std::string> rows(n, std::string(m, '0'));
  const char kinds[] = "0012221.h";
  for (auto& r : rows) {
    for (char& c : r) c = kinds[rng() % 9];
  }
  std::vector<qc::Pair> pairs;
  for (int i = 0; i < 60; ++i) {
    pairs.push_back({static_cast<std::int32_t>(rng() % n), static_cast<std::int32_t>(rng() % n)});
  }
  const qc::Thresholds t{0.55, 0.5, 0, 0.9, 0.3};
  const qc::Outcome o = evaluate(rows, pairs, t);
  const auto called = [&](std::size_t k, std::size_t l) {
    return rows[k][l] != '.' && rows[k][l] != 'h';
  };
  std::vector<bool> locus_live(m), animal_kept(n);
  std::int64_t live = 0;
  for (std::size_t l = 0; l < m; ++l) {
    std::int64_t c = 0;
    for (std::size_t k = 0; k < n; ++k) c += called(k, l);
    EXPECT_EQ(o.called[l], c);
    locus_live[l] = static_cast<double>(c) / n >= t.callrate_locus;
    live += locus_live[l];
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t c = 0;
    for (std::size_t l = 0; l < m; ++l) c += locus_live[l] && called(k, l);
    EXPECT_EQ(o.animal_called[k], c);
    animal_kept[k] = static_cast<double>(c) / live >= t.callrate_animal;
    EXPECT_EQ(o.animal_filter[k] == qc::kKept, animal_kept[k]);
  }
  const auto conflict = [&](const qc::Pair& p, std::size_t l) {
    const char a = rows[p.parent][l], b = rows[p.offspring][l];
    return (a == '0' && b == '2') || (a == '2' && b == '0');
  };
  std::vector<qc::Pair> kept_pairs;
  for (const qc::Pair& p : pairs) {
    if (animal_kept[p.parent] && animal_kept[p.offspring]) kept_pairs.push_back(p);
  }
  ASSERT_EQ(o.pairs.size(), kept_pairs.size());
  std::vector<bool> locus_kept(m);
  for (std::size_t l = 0; l < m; ++l) {
    std::int64_t conflicts = 0, compared = 0;
    for (const qc::Pair& p : kept_pairs) {
      conflicts += conflict(p, l);
      compared += called(p.parent, l) && called(p.offspring, l);
    }
    if (!locus_live[l]) continue;
    EXPECT_EQ(o.conflicts[l], conflicts) << l;
    EXPECT_EQ(o.compared[l], compared) << l;
    locus_kept[l] = !(compared > 0 && static_cast<double>(conflicts) / compared > t.mendel_locus);
    EXPECT_EQ(o.locus_filter[l] == qc::kKept, locus_kept[l]) << l;
  }
  for (std::size_t i = 0; i < kept_pairs.size(); ++i) {
    std::int64_t conflicts = 0, compared = 0;
    for (std::size_t l = 0; l < m; ++l) {
      if (!locus_kept[l]) continue;
      conflicts += conflict(kept_pairs[i], l);
      compared += called(kept_pairs[i].parent, l) && called(kept_pairs[i].offspring, l);
    }
    EXPECT_EQ(o.pair_conflicts[i], conflicts) << i;
    EXPECT_EQ(o.pair_compared[i], compared) << i;
  }
}

TEST(QcSettings, Refused) {
  struct Case {
    const char* key;
    double genomevar::*field;
    double value;
    const char* message;
  } cases[] = {
      {"$CALLRATE_LOCUS", &genomevar::callrate_locus, 95,
       "par.dat: $CALLRATE_LOCUS 95 is not a share (0 to 1; 0 turns the filter off)"},
      {"$CALLRATE_ANIMAL", &genomevar::callrate_animal, -0.9,
       "par.dat: $CALLRATE_ANIMAL -0.9 is not a share (0 to 1; 0 turns the filter off)"},
      {"$MENDEL_LOCUS", &genomevar::mendel_locus, -1e-300,
       "par.dat: $MENDEL_LOCUS -1e-300 is not a share (0 to 1; 0 turns the filter off)"},
      {"$HWE_PVALUE", &genomevar::hwe_pvalue, NAN,
       "par.dat: $HWE_PVALUE nan is not a share (0 to 1; 0 turns the filter off)"},
      {"$MENDEL_PAIR", &genomevar::mendel_pair, 0.1,
       "par.dat: $MENDEL_LOCUS and $MENDEL_PAIR compare genotyped parents with their offspring: "
       "name the pedigree in $PEDIGREEFILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    genomevar g;
    g.pdgfile = "pedigree file not availbale";
    g.*c.field = c.value;
    EXPECT_EQ(test::error_of([&] { qc::check_settings(g, "par.dat"); }, kExitInput), c.message);
  }
  genomevar g;
  g.pdgfile = "ped.txt";
  g.mendel_locus = 1.0;
  g.callrate_animal = 0.0;  // off
  g.hwe_pvalue = 1.0;       // both ends of a share are taken
  qc::check_settings(g, "par.dat");
}

// The pairs of the genotyped animals through the pedigree: sire before dam, through an ID's first
// record, and to an ID's first genotyped animal as parent.
TEST(QcPairs, ThroughFirstRecordAndFirstGenotypedAnimal) {
  struct Case {
    const char* name;
    const char* pedigree;
    std::vector<std::int32_t> ids;  // the genotyped animals, marker-file order
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  } cases[] = {
      {"sire before dam; a parent not genotyped or without a record gives none",
       "1 0 0\n2 0 0\n3 1 2\n4 1 9\n5 8 0\n8 0 0\n",
       {3, 1, 2, 4, 5},
       {{1, 0}, {2, 0}, {1, 3}}},
      {"a genotyped animal without a record has no parents", "1 0 0\n", {7, 1}, {}},
      {"an ID with two records: the first is the animal",
       "5 0 0\n8 0 0\n6 5 0\n6 8 8\n",
       {5, 6, 8},
       {{0, 1}}},
      {"an ID genotyped twice: each is an offspring, the first is the parent",
       "9 0 0\n1 9 0\n2 1 0\n",
       {1, 9, 2, 1},
       {{1, 0}, {0, 2}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedConsole console;
    std::ostringstream warn;
    FreeReader in = FreeReader::from_string(c.pedigree, "ped.txt");
    const std::int32_t records = count_pedigree(in);
    const pedigree::Graph graph = pedigree::read_graph(&in, records, console.out, warn);
    std::vector<std::pair<std::int32_t, std::int32_t>> got;
    for (const qc::Pair& p : qc::pedigree_pairs(c.ids, graph))
      got.emplace_back(p.parent, p.offspring);
    EXPECT_EQ(got, c.pairs);
  }
}

// What the phase keeps: the animals and loci that pass in their order, the base animals among
// them at their new positions, the store narrowed to the kept animals' genotypes, the counts.
TEST(QcPhase, ReturnsWhatPassesInOrder) {
  // Locus 1 is called by 1 of 5 animals, animal 2 at none of the loci kept.
  const std::vector<std::string> rows = {"0.2", "1.1", "...", "2.0", "111"};
  const std::vector<std::int32_t> ids = {11, 12, 13, 14, 15}, base = {0, 2, 4};
  settings s;
  s.callrate_locus = 0.7;
  s.callrate_animal = 0.5;
  genotype_store st = store_of(rows);
  const std::vector<std::int32_t> kept_positions = {0, 1, 3, 4};
  std::vector<std::vector<std::uint8_t>> classes(3, std::vector<std::uint8_t>(rows.size()));
  for (std::size_t l = 0; l < 3; ++l) locus_classes(st, l, classes[l].data());

  genotype::PlinkSource src("unused");  // its locus names are read for a report alone
  LocalBackend be;
  CapturedConsole console;
  std::ostringstream warn;
  const qc::Kept kept =
      qc::qc_phase(s, src, std::move(st), ids, base, {}, be, console.out, warn, InputRegistry());
  EXPECT_EQ(std::vector<std::int32_t>(kept.ids.begin(), kept.ids.end()),
            (std::vector<std::int32_t>{11, 12, 14, 15}));
  EXPECT_EQ(kept.positions, kept_positions);
  EXPECT_EQ(kept.basepos, (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(std::vector<int>(kept.locus_filter.begin(), kept.locus_filter.end()),
            (std::vector<int>{qc::kKept, qc::kCallRate, qc::kKept}));
  EXPECT_EQ(kept.removed.loci, 1);
  EXPECT_EQ(kept.removed.animals, 1);
  EXPECT_EQ(kept.removed.pairs_flagged, 0);
  ASSERT_EQ(kept.genotypes.nanimals(), kept_positions.size());
  for (const std::size_t l : {0u, 2u}) {
    std::vector<std::uint8_t> cls(kept_positions.size());
    locus_classes(kept.genotypes, l, cls.data());
    for (std::size_t i = 0; i < cls.size(); ++i) {
      EXPECT_EQ(cls[i], classes[l][static_cast<std::size_t>(kept_positions[i])]) << l << " " << i;
    }
  }
  EXPECT_EQ(warn.str(), "");

  // Every animal removed: said on the warning stream, the store narrowed to none.
  s.callrate_locus = 0.0;
  s.callrate_animal = 1.0;
  const qc::Kept none =
      qc::qc_phase(s, src, store_of({"1.", ".1"}), std::vector<std::int32_t>{1, 2}, {}, {}, be,
                   console.out, warn, InputRegistry());
  EXPECT_TRUE(none.positions.empty());
  EXPECT_EQ(none.genotypes.nanimals(), 0u);
  EXPECT_EQ(warn.str(),
            "relmat: warning: the genotype QC removed every animal: G is formed from no "
            "genotypes\n");
}

std::vector<std::vector<std::string>> records_of(const std::string& text) {
  std::vector<std::vector<std::string>> r;
  for (const std::string& line : test::lines_of(text)) {
    std::istringstream in(line);
    r.emplace_back();
    for (std::string t; in >> t;) r.back().push_back(t);
  }
  return r;
}

std::string text_of(const std::vector<std::vector<std::string>>& records) {
  std::string t;
  for (const auto& r : records) {
    for (std::size_t i = 0; i < r.size(); ++i) t += (i ? " " : "") + r[i];
    t += "\n";
  }
  return t;
}

// A run whose QC removes animals and loci writes the G, inverse and A files of a run without QC
// on the marker and map files without them: nothing of theirs reaches A22 or G, nor the
// pedigree check.
TEST(QcRun, RemovedAnimalsAndLociReachNeitherGNorA) {
  const std::filesystem::path source =
      std::filesystem::path(RELMAT_SOURCE_DIR) / "tests/data/runs/ped_agscale1_all_outputs";
  test::TempDir with_qc, without;
  for (const char* f : {"geno.txt", "ped.txt", "snp.map"}) {
    with_qc.write(f, test::read_file(source / f));
  }
  auto geno = records_of(test::read_file(source / "geno.txt"));
  for (std::size_t l = 0; l < 60; ++l) geno[3][1 + 2 * l] = geno[3][2 + 2 * l] = "0";
  for (std::size_t k = 0; k < 8; ++k) geno[k + 5][1 + 2 * 70] = "0";
  // An animal without genotypes and without a pedigree record: removed, it stops nothing.
  geno.push_back(std::vector<std::string>(geno[0].size(), "0"));
  geno.back()[0] = "999999";
  with_qc.write("geno.txt", text_of(geno));
  const std::string par = test::read_file(source / "par.dat");
  const std::string numbers = par.substr(par.find("%PARSTART"));
  with_qc.write("par.dat", par.substr(0, par.find("%PARSTART")) + "$QCFILE\nqc\n" + numbers +
                               "$CALLRATE_LOCUS\n0.9\n$CALLRATE_ANIMAL\n0.9\n");
  const test::RunResult r = test::run_relmat_in(with_qc.path());
  ASSERT_EQ(r.status, 0) << r.err;

  // The reduced inputs, from the report's lists.
  std::vector<bool> drop_locus(geno[0].size() / 2), drop_animal(geno.size());
  const auto loci = records_of(with_qc.read("qc.loci.txt"));
  const auto animals = records_of(with_qc.read("qc.animals.txt"));
  for (std::size_t i = 1; i < loci.size(); ++i) drop_locus[std::stoul(loci[i][0]) - 1] = true;
  for (std::size_t i = 1; i < animals.size(); ++i) {
    for (std::size_t k = 0; k < geno.size(); ++k)
      drop_animal[k] = drop_animal[k] || geno[k][0] == animals[i][0];
  }
  ASSERT_TRUE(drop_animal[3]);
  ASSERT_TRUE(drop_locus[70]);
  std::vector<std::vector<std::string>> reduced, map;
  const auto full_map = records_of(test::read_file(source / "snp.map"));
  for (std::size_t l = 0; l < full_map.size(); ++l) {
    if (!drop_locus[l]) map.push_back(full_map[l]);
  }
  for (std::size_t k = 0; k < geno.size(); ++k) {
    if (drop_animal[k]) continue;
    reduced.push_back({geno[k][0]});
    for (std::size_t l = 0; l < drop_locus.size(); ++l) {
      if (drop_locus[l]) continue;
      reduced.back().push_back(geno[k][1 + 2 * l]);
      reduced.back().push_back(geno[k][2 + 2 * l]);
    }
  }
  without.write("geno.txt", text_of(reduced));
  without.write("snp.map", text_of(map));
  without.write("ped.txt", test::read_file(source / "ped.txt"));
  without.write("par.dat", par);
  const test::RunResult plain = test::run_relmat_in(without.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* f : {"G.txt", "iG.txt", "A.txt"}) {
    EXPECT_EQ(with_qc.read(f), without.read(f)) << f;
  }
  EXPECT_NE(r.out.find(" animals removed by the genotype QC                            2\n"),
            std::string::npos)
      << r.out;
}

// A herd for plink 1.9: founders and offspring inheriting their alleles, 2% of genotypes missing
// plus loci and animals with many more, loci without heterozygotes (out of equilibrium), a few
// genotyping errors, and offspring whose recorded sire is not their sire. Written as the PLINK
// fileset herd (with the parents and sexes in the .fam) and the pedigree file ped.txt.
struct Herd {
  std::vector<std::int32_t> ids, sire, dam;  // sire and dam: animal index or -1
};

Herd write_herd(const test::TempDir& dir) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int founders = 60, n = 200, loci = 400;
  Herd h;
  std::vector<std::vector<int>> geno(n, std::vector<int>(loci));  // copies of allele 2, -1 missing
  std::vector<double> freq(loci);
  for (double& f : freq) f = 0.1 + 0.8 * u(rng);
  std::vector<std::array<int, 2>> alleles(static_cast<std::size_t>(n) * loci);
  for (int k = 0; k < n; ++k) {
    h.ids.push_back(7001 + 2 * k);
    int s = -1, d = -1;
    if (k >= founders) {
      s = 2 * static_cast<int>(rng() % (founders / 2));      // even founders are sires
      d = 2 * static_cast<int>(rng() % (founders / 2)) + 1;  // odd ones dams
    }
    h.sire.push_back(s);
    h.dam.push_back(d);
    for (int l = 0; l < loci; ++l) {
      auto& a = alleles[static_cast<std::size_t>(k) * loci + l];
      if (k < founders) {
        a = {u(rng) < freq[l] ? 2 : 1, u(rng) < freq[l] ? 2 : 1};
      } else {
        a = {alleles[static_cast<std::size_t>(s) * loci + l][rng() % 2],
             alleles[static_cast<std::size_t>(d) * loci + l][rng() % 2]};
      }
      geno[k][l] = (a[0] == 2) + (a[1] == 2);
    }
  }
  for (int l = 0; l < 12; ++l) {  // no heterozygotes
    for (int k = 0; k < n; ++k) {
      if (geno[k][l * 31] == 1) geno[k][l * 31] = rng() % 2 ? 0 : 2;
    }
  }
  for (int e = 0; e < 40; ++e) geno[rng() % n][rng() % loci] = static_cast<int>(rng() % 3);
  for (int k = founders; k < founders + 6; ++k) h.sire[k] = (h.sire[k] + 2) % founders;
  for (int k = 0; k < n; ++k) {
    const double rate = k % 37 == 5 ? 0.15 : 0.02;
    for (int l = 0; l < loci; ++l) {
      if (u(rng) < (l % 23 == 7 ? 0.12 : rate)) geno[k][l] = -1;
    }
  }
  std::string bed = "\x6c\x1b\x01", bim, fam, ped;
  for (int l = 0; l < loci; ++l) {
    std::string bytes((n + 3) / 4, '\0');
    for (int k = 0; k < n; ++k) {
      static const unsigned kCode[3] = {0, 2, 3};  // missing is 1
      const int c = geno[k][l];
      bytes[k / 4] = static_cast<char>(bytes[k / 4] | ((c < 0 ? 1u : kCode[c]) << (2 * (k % 4))));
    }
    bed += bytes;
    bim += "1\tsnp" + std::to_string(l) + "\t0\t" + std::to_string(1000 * (l + 1)) + "\tA\tG\n";
  }
  const auto id = [&](int k) { return k < 0 ? std::string("0") : std::to_string(h.ids[k]); };
  for (int k = 0; k < n; ++k) {
    fam += "herd " + id(k) + " " + id(h.sire[k]) + " " + id(h.dam[k]) + " " +
           (k < founders ? (k % 2 ? "2" : "1") : "1") + " -9\n";
    ped += id(k) + " " + id(h.sire[k]) + " " + id(h.dam[k]) + "\n";
  }
  dir.write("herd.bed", bed);
  dir.write("herd.bim", bim);
  dir.write("herd.fam", fam);
  dir.write("ped.txt", ped);
  return h;
}

bool plink_ran(const test::TempDir& dir, const std::string& args) {
  const std::string cmd =
      "cd '" + dir.path().string() + "' && plink1.9 " + args + " > plink.log 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Whitespace-separated records of a plink report, its header line dropped.
std::vector<std::vector<std::string>> table_of(const test::TempDir& dir, const std::string& f) {
  auto r = records_of(dir.read(f));
  if (!r.empty()) r.erase(r.begin());
  return r;
}

// The QC against plink 1.9 on the same fileset: missing rates, HWE counts and p-values (with
// --nonfounders, as the QC takes every animal), the opposite homozygotes of every pair, and the
// loci and animals kept by the chain --geno, --mind, --hwe.
TEST(QcPlink, SameAsPlink19) {
  if (std::system("command -v plink1.9 > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "plink1.9 is not installed";
  }
  test::TempDir dir;
  const Herd herd = write_herd(dir);
  const std::size_t n = herd.ids.size();
  ASSERT_TRUE(plink_ran(dir, "--bfile herd --missing --out miss")) << dir.read("plink.log");
  ASSERT_TRUE(plink_ran(dir, "--bfile herd --hardy --nonfounders --out hw"))
      << dir.read("plink.log");
  ASSERT_TRUE(plink_ran(dir, "--bfile herd --mendel --mendel-duos --out me"))
      << dir.read("plink.log");

  // The statistics of every locus, animal and pair.
  test::SingleRun g;
  genotype::PlinkSource src((dir.path() / "herd").string());
  CapturedConsole console;
  std::ostringstream warn;
  src.open();
  test::survey(g, src, console.out, warn);
  const GenotypePass pass =
      read_genotypes(g, src, {g.idtemp.data(), g.idtemp.size()}, console.out, warn);
  std::vector<qc::Pair> pairs;
  for (std::size_t k = 0; k < n; ++k) {
    for (const std::int32_t p : {herd.sire[k], herd.dam[k]}) {
      if (p >= 0) pairs.push_back({p, static_cast<std::int32_t>(k)});
    }
  }
  LocalBackend be;
  const qc::Outcome o = qc::evaluate(pass.data.xmk2, pairs, {0, 0, 1e-300, 0, 0}, be, console.out);

  const auto lmiss = table_of(dir, "miss.lmiss");  // CHR SNP N_MISS N_GENO F_MISS
  ASSERT_EQ(lmiss.size(), o.called.size());
  for (std::size_t l = 0; l < lmiss.size(); ++l) {
    EXPECT_EQ(o.called[l], std::stol(lmiss[l][3]) - std::stol(lmiss[l][2])) << lmiss[l][1];
  }
  const auto imiss = table_of(dir, "miss.imiss");  // FID IID MISS_PHENO N_MISS N_GENO F_MISS
  ASSERT_EQ(imiss.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(o.animal_called[k], std::stol(imiss[k][4]) - std::stol(imiss[k][3])) << imiss[k][1];
  }
  std::size_t tested = 0;
  for (const auto& r : table_of(dir, "hw.hwe")) {  // CHR SNP TEST A1 A2 GENO O(HET) E(HET) P
    if (r[2].rfind("ALL", 0) != 0) continue;       // ALL, or ALL(NP) without phenotypes
    const std::size_t l = std::stoul(r[1].substr(3));
    std::istringstream geno(r[5]);
    std::int64_t aa = 0, ab = 0, bb = 0;
    char slash;
    geno >> aa >> slash >> ab >> slash >> bb;
    // plink's A1 is the minor allele: its homozygotes may be either of the QC's.
    const bool same = o.hom_low[l] == aa;
    EXPECT_EQ(same ? o.hom_low[l] : o.hom_high[l], aa) << r[1];
    EXPECT_EQ(o.het[l], ab) << r[1];
    EXPECT_EQ(same ? o.hom_high[l] : o.hom_low[l], bb) << r[1];
    const double want = reference_hwe(aa, ab, bb), printed = std::stod(r[8]);
    EXPECT_NEAR(o.hwe_p[l], want, 1e-6 * want) << r[1];
    EXPECT_NEAR(o.hwe_p[l], printed, 5e-4 * printed) << r[1];
    ++tested;
  }
  EXPECT_EQ(tested, o.called.size());

  // plink's error codes: 3, 6 the father alone opposite the offspring, 4, 7 the mother alone,
  // 5, 8 both.
  std::map<std::pair<std::int32_t, std::int32_t>, std::int64_t> errors;  // (parent, offspring)
  std::map<std::int32_t, std::size_t> index;
  for (std::size_t k = 0; k < n; ++k) index[herd.ids[k]] = k;
  for (const auto& r : table_of(dir, "me.mendel")) {  // FID KID CHR SNP CODE ERROR
    const std::size_t k = index.at(std::stoi(r[1]));
    const int code = std::stoi(r[4]);
    if (code == 3 || code == 6 || code == 5 || code == 8)
      ++errors[{herd.sire[k], static_cast<std::int32_t>(k)}];
    if (code == 4 || code == 7 || code == 5 || code == 8)
      ++errors[{herd.dam[k], static_cast<std::int32_t>(k)}];
  }
  ASSERT_EQ(o.pairs.size(), pairs.size());
  std::int64_t planted = 0;
  for (std::size_t i = 0; i < o.pairs.size(); ++i) {
    const auto key = std::make_pair(o.pairs[i].parent, o.pairs[i].offspring);
    EXPECT_EQ(o.pair_conflicts[i], errors.count(key) ? errors[key] : 0)
        << herd.ids[o.pairs[i].parent] << " " << herd.ids[o.pairs[i].offspring];
    planted += o.pair_conflicts[i] > 20;
  }
  EXPECT_EQ(planted, 6);  // the wrong sires stand out

  // The chain, each step on the output of the one before, against one run of relmat.
  ASSERT_TRUE(plink_ran(dir, "--bfile herd --geno 0.1 --make-bed --out s1"))
      << dir.read("plink.log");
  ASSERT_TRUE(plink_ran(dir, "--bfile s1 --mind 0.1 --make-bed --out s2")) << dir.read("plink.log");
  ASSERT_TRUE(plink_ran(dir, "--bfile s2 --hwe 1e-4 --nonfounders --make-bed --out s3"))
      << dir.read("plink.log");
  dir.write("par.dat",
            "$PLINKFILE\nherd\n$QCFILE\nqc\n%PARSTART\n$CALLRATE_LOCUS\n0.9\n"
            "$CALLRATE_ANIMAL\n0.9\n$HWE_PVALUE\n1e-4\n");
  const test::RunResult r = test::run_relmat_in(dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> loci, animals, plink_loci, plink_animals;
  for (std::size_t l = 0; l < o.called.size(); ++l) loci.insert("snp" + std::to_string(l));
  for (const std::int32_t id : herd.ids) animals.insert(std::to_string(id));
  std::size_t removed_loci = 0;
  for (const auto& rec : table_of(dir, "qc.loci.txt")) removed_loci += loci.erase(rec[1]);
  for (const auto& rec : table_of(dir, "qc.animals.txt")) animals.erase(rec[0]);
  for (const auto& rec : records_of(dir.read("s3.bim"))) plink_loci.insert(rec[1]);
  for (const auto& rec : records_of(dir.read("s3.fam"))) plink_animals.insert(rec[1]);
  EXPECT_EQ(loci, plink_loci);
  EXPECT_EQ(animals, plink_animals);
  EXPECT_GT(removed_loci, 20u);  // every filter had work to do
  EXPECT_LT(animals.size(), n);
}

}  // namespace
}  // namespace relmat
