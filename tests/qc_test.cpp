// The genotype QC: the exact HWE test, the filters in their order with ties kept, the Mendelian
// counts of the packed genotypes against a plain count, the settings it refuses, and a run whose
// removed animals and loci reach neither G nor A22.
#include "qc/qc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "local/backend.hpp"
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
      {0, 0, 0, 1.0},                  // no genotype
      {5, 0, 0, 1.0},                  // monomorphic
      {0, 1, 0, 1.0},                  // one heterozygote: the only count possible
      {1, 0, 1, 1.0 / 3.0},            // 0 of 2 heterozygotes against 2 with twice the weight
      {0, 2, 0, 1.0},                  // the likelier count
      {0, 3, 0, 0.4},                  // 3 heterozygotes: 4/3 against 2 for one
      {1, 1, 1, 1.0},                  // ... and the likelier one
      {1, 0, 1, 1.0 / 3.0},            // the two homozygotes swap roles alike
      {100, 500, 400, NAN},            // a common allele, heterozygote excess
      {400, 500, 100, NAN},            // the same, alleles swapped
      {700, 10, 290, NAN},             // a strong deficit
      {980, 20, 0, NAN},               // a rare allele in equilibrium
      {2490, 20, 2490, NAN},           // p near 1e-280: far in the tail, still a double
      {12, 1, 0, NAN},
      {3000, 4000, 1000, NAN},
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
  st.bytes = test::array_of(std::vector<std::uint8_t>(std::max<std::size_t>(n * m, 1)));
  st.reset_tables(n, m);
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
  g.callrate_animal = -1.0;  // off, as 0
  qc::check_settings(g, "par.dat");
}

}  // namespace
}  // namespace relmat
