// The one-byte genotype store: what a source encodes decodes to the same codes, whatever the
// code set, the order of the animal ranges, or the point where a locus outgrows its table.
#include "state/genotype_store.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/memory.hpp"

namespace relmat {
namespace {

std::pair<int, int> decoded(const genotype_store& st, std::size_t l, std::size_t k) {
  if (st.wide(l)) {
    const std::int8_t* raw = st.wide_codes(l);
    return {raw[k], raw[st.nanimals() + k]};
  }
  const std::uint8_t b = st.locus(l)[k];
  return {st.code(l, b & 15), st.code(l, b >> 4)};
}

TEST(GenotypeStore, DecodesWhatWasEncoded) {
  struct Case {
    const char* name;
    int nanimals;
    int codes;        // distinct non-zero codes drawn (negative codes included)
    int missing_pct;  // alleles given as 0
    int range;        // animals per encode call
    bool reversed;    // animal ranges given last first
    bool wide;        // the locus must end up wide
  } cases[] = {
      {"one animal", 1, 2, 0, 1, false, false},
      {"every code missing", 40, 0, 100, 16, false, false},
      {"two codes, vector groups and a tail", 50, 2, 10, 64, false, false},
      {"three codes, ranges not multiples of 16", 100, 3, 30, 7, false, false},
      {"fifteen codes fill the table", 200, 15, 5, 33, false, false},
      {"sixteen codes: wide", 200, 16, 5, 33, false, true},
      {"forty codes, ranges backwards: wide", 300, 40, 20, 17, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = static_cast<std::size_t>(c.nanimals), nloci = 3;
    std::mt19937 rng(7u + static_cast<unsigned>(c.nanimals * 13 + c.codes));
    std::vector<std::int8_t> set;
    for (int i = 0; i < c.codes; ++i) set.push_back(static_cast<std::int8_t>(i % 2 ? -i : i + 1));
    std::vector<std::int8_t> a(nloci * 2 * n);  // locus l: allele-1 column, allele-2 column
    std::uniform_int_distribution<int> pct(0, 99);
    for (std::int8_t& x : a) {
      x = (set.empty() || pct(rng) < c.missing_pct) ? 0 : set[rng() % set.size()];
    }
    for (std::size_t k = 0; k < set.size() && k < n; ++k) a[2 * n + k] = set[k];  // all at locus 1
    genotype_store st;
    st.bytes = Array<std::uint8_t>(static_cast<std::uint8_t*>(map_bytes(n * nloci)), n * nloci);
    st.reset_tables(n, nloci);
    std::vector<std::size_t> starts;
    for (std::size_t k0 = 0; k0 < n; k0 += static_cast<std::size_t>(c.range)) starts.push_back(k0);
    if (c.reversed) std::reverse(starts.begin(), starts.end());
    for (std::size_t k0 : starts) {
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(c.range), n - k0);
      for (std::size_t l = 0; l < nloci; ++l) {
        const std::int8_t* col = a.data() + l * 2 * n;
        st.encode(l, k0, count, col + k0, col + n + k0);
      }
    }
    EXPECT_EQ(st.wide(1), c.wide);
    for (std::size_t l = 0; l < nloci; ++l) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::pair<int, int> want{a[l * 2 * n + k], a[l * 2 * n + n + k]};
        ASSERT_EQ(decoded(st, l, k), want) << "locus " << l << ", animal " << k;
      }
    }
    if (!c.wide) {
      EXPECT_LE(st.nslots(1), c.codes + 1);
    }
  }
}

TEST(GenotypeStore, DeclaredCodesAndDirectBytes) {
  // A source that knows its codes (PLINK: 1 and 2) declares them and writes bytes itself.
  genotype_store st;
  st.bytes = Array<std::uint8_t>(static_cast<std::uint8_t*>(map_bytes(4)), 4);
  st.reset_tables(4, 1);
  st.set_codes(0, {1, 2});
  st.locus(0)[0] = genotype_store::make_byte(1, 1);
  st.locus(0)[1] = genotype_store::make_byte(1, 2);
  st.locus(0)[2] = genotype_store::make_byte(2, 2);  // animal 3 left unwritten: both missing
  const std::pair<int, int> want[] = {{1, 1}, {1, 2}, {2, 2}, {0, 0}};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(decoded(st, 0, k), want[k]) << k;
  EXPECT_EQ(st.nslots(0), 3);
}

TEST(GenotypeStore, KeepAnimalsDropsCodesNoKeptAnimalCarries) {
  // Locus 0: animal 1 alone carries code 7; locus 1 is wide (20 codes); locus 2 keeps its codes.
  const std::size_t n = 40, nloci = 3;
  std::vector<std::int8_t> a(nloci * 2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    a[k] = 1, a[n + k] = k % 2 ? 2 : 1;
    a[2 * n + k] = static_cast<std::int8_t>(k % 20 + 1), a[3 * n + k] = 3;
    a[4 * n + k] = static_cast<std::int8_t>(k % 3 == 0 ? 0 : 4), a[5 * n + k] = 5;
  }
  a[1] = 7;
  genotype_store st;
  st.bytes = Array<std::uint8_t>(static_cast<std::uint8_t*>(map_bytes(n * nloci)), n * nloci);
  st.reset_tables(n, nloci);
  for (std::size_t l = 0; l < nloci; ++l) st.encode(l, 0, n, &a[2 * l * n], &a[2 * l * n + n]);
  ASSERT_TRUE(st.wide(1));
  std::vector<std::int32_t> keep;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(n); ++k) {
    if (k != 1 && k % 5 != 4) keep.push_back(k);
  }
  std::vector<std::pair<int, int>> want;
  for (std::size_t l = 0; l < nloci; ++l) {
    for (const std::int32_t k : keep) want.push_back(decoded(st, l, static_cast<std::size_t>(k)));
  }
  st.keep_animals(keep.data(), keep.size());
  ASSERT_EQ(st.nanimals(), keep.size());
  std::size_t i = 0;
  for (std::size_t l = 0; l < nloci; ++l) {
    for (std::size_t k = 0; k < keep.size(); ++k, ++i) {
      ASSERT_EQ(decoded(st, l, k), want[i]) << "locus " << l << ", kept animal " << k;
    }
  }
  EXPECT_EQ(st.nslots(0), 3);  // codes 1 and 2: the 7 went with animal 1
  for (int s = 1; s < st.nslots(0); ++s) EXPECT_NE(st.code(0, s), 7);
  EXPECT_EQ(st.nslots(2), 3);
}

TEST(GenotypeStore, KeepLociMovesBytesTablesWideCodesAndCounts) {
  // Locus 1 is wide; locus 3 has slot counts; loci 0 and 2 are dropped.
  const std::size_t n = 20, nloci = 5;
  std::vector<std::int8_t> a(nloci * 2 * n);
  for (std::size_t l = 0; l < nloci; ++l) {
    for (std::size_t k = 0; k < n; ++k) {
      a[2 * l * n + k] = static_cast<std::int8_t>(l == 1 ? k % 18 + 1 : (k + l) % 3);
      a[2 * l * n + n + k] = static_cast<std::int8_t>(l + 1);
    }
  }
  genotype_store st;
  st.bytes = Array<std::uint8_t>(static_cast<std::uint8_t*>(map_bytes(n * nloci)), n * nloci);
  st.reset_tables(n, nloci);
  for (std::size_t l = 0; l < nloci; ++l) st.encode(l, 0, n, &a[2 * l * n], &a[2 * l * n + n]);
  st.set_slot_counts(3, 11, 13);
  const std::vector<std::int32_t> keep = {1, 3, 4};
  std::vector<std::pair<int, int>> want;
  for (const std::int32_t l : keep) {
    for (std::size_t k = 0; k < n; ++k) want.push_back(decoded(st, static_cast<std::size_t>(l), k));
  }
  st.keep_loci(keep.data(), keep.size());
  ASSERT_EQ(st.nloci0(), keep.size());
  std::size_t i = 0;
  for (std::size_t j = 0; j < keep.size(); ++j) {
    for (std::size_t k = 0; k < n; ++k, ++i) {
      ASSERT_EQ(decoded(st, j, k), want[i]) << "kept locus " << j << ", animal " << k;
    }
  }
  EXPECT_TRUE(st.wide(0));
  EXPECT_FALSE(st.wide(1));
  ASSERT_TRUE(st.has_slot_counts(1));
  EXPECT_EQ(st.slot_count(1, 1), 11u);
  EXPECT_FALSE(st.has_slot_counts(2));
}

}  // namespace
}  // namespace relmat
