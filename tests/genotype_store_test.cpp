// The two-bit genotype store: what a source encodes decodes to the same pair of codes, whatever
// the code set, the order of the animal ranges, or the point where a locus outgrows its table.
#include "state/genotype_store.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/memory.hpp"

namespace relmat {
namespace {

// Zero-filled rows for n animals at nloci loci, as the allocator gives them.
Array<std::uint8_t> test_rows(std::size_t n, std::size_t nloci) {
  const std::size_t bytes = genotype_store::bytes_for(n, nloci);
  return Array<std::uint8_t>(static_cast<std::uint8_t*>(map_bytes(bytes)), bytes);
}

std::pair<int, int> decoded(const genotype_store& st, std::size_t l, std::size_t k) {
  if (st.wide(l)) {
    const std::int8_t* raw = st.wide_codes(l);
    return {raw[k], raw[st.nanimals() + k]};
  }
  const auto [s1, s2] = st.slots(l, k);
  return {st.code(l, s1), st.code(l, s2)};
}

// A genotype as an unordered pair: the store keeps which codes it has, not their order.
std::pair<int, int> unordered(std::pair<int, int> p) {
  if (p.first == 0 || (p.second != 0 && p.second < p.first)) std::swap(p.first, p.second);
  return p;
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
      {"two codes, ranges not multiples of 16", 100, 2, 30, 7, false, false},
      {"two codes, ranges backwards", 120, 2, 30, 17, true, false},
      {"three codes: wide", 200, 3, 5, 33, false, true},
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
    st.reset_tables(test_rows(n, nloci), n, nloci);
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
        ASSERT_EQ(unordered(decoded(st, l, k)), unordered(want))
            << "locus " << l << ", animal " << k;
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
  st.reset_tables(test_rows(5, 1), 5, 1);
  st.set_codes(0, {1, 2});
  const std::uint8_t b[] = {genotype_store::make_byte(1, 1), genotype_store::make_byte(1, 2),
                            genotype_store::make_byte(2, 2), genotype_store::make_byte(0, 2)};
  st.put_slots(0, 0, 4, b);  // animal 5 left unwritten: both missing
  const std::pair<int, int> want[] = {{1, 1}, {1, 2}, {2, 2}, {2, 0}, {0, 0}};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(decoded(st, 0, k), want[k]) << k;
  EXPECT_EQ(st.slot_alleles(0, 0, 5), std::make_pair(std::uint64_t{3}, std::uint64_t{4}));
  EXPECT_EQ(st.nslots(0), 3);
}

TEST(GenotypeStore, KeepAnimalsDropsCodesNoKeptAnimalCarries) {
  // Locus 0: animal 1 alone carries code 7; locus 1 is wide (20 codes); locus 2 keeps its codes;
  // at locus 3 animal 0 alone carries the code of slot 1, so the other code moves to it.
  const std::size_t n = 40, nloci = 4;
  std::vector<std::int8_t> a(nloci * 2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    a[k] = 1, a[n + k] = 1;
    a[2 * n + k] = static_cast<std::int8_t>(k % 20 + 1), a[3 * n + k] = 3;
    a[4 * n + k] = static_cast<std::int8_t>(k % 3 == 0 ? 0 : 4), a[5 * n + k] = 5;
    a[6 * n + k] = static_cast<std::int8_t>(k == 0 ? 8 : 9), a[7 * n + k] = k % 7 ? 9 : 0;
  }
  a[n + 1] = 7;
  genotype_store st;
  st.reset_tables(test_rows(n, nloci), n, nloci);
  for (std::size_t l = 0; l < nloci; ++l) st.encode(l, 0, n, &a[2 * l * n], &a[2 * l * n + n]);
  ASSERT_TRUE(st.wide(1));
  std::vector<std::int32_t> keep;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(n); ++k) {
    if (k > 1 && k % 5 != 4) keep.push_back(k);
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
  EXPECT_EQ(st.nslots(0), 2);  // code 1: the 7 went with animal 1
  EXPECT_EQ(st.code(0, 1), 1);
  EXPECT_EQ(st.nslots(2), 3);
  EXPECT_EQ(st.nslots(3), 2);  // the 8 went with animal 0
  EXPECT_EQ(st.code(3, 1), 9);
}

}  // namespace
}  // namespace relmat

namespace relmat {
namespace {

// The counts a distributed run takes over runs of animals: word edges inside the range, ranges
// of one animal and of none, against a count of the decoded slots.
TEST(GenotypeStore, SlotAllelesOverAnyRangeOfAnimals) {
  const std::size_t n = 100;
  std::mt19937 rng(3);
  std::vector<std::int8_t> a1(n), a2(n);
  const std::int8_t codes[] = {0, 5, 9};
  for (std::size_t k = 0; k < n; ++k) a1[k] = codes[rng() % 3], a2[k] = codes[rng() % 3];
  a1[0] = a2[0] = 5;  // code 5 in slot 1
  genotype_store st;
  st.reset_tables(test_rows(n, 1), n, 1);
  st.encode(0, 0, n, a1.data(), a2.data());
  ASSERT_FALSE(st.wide(0));
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 100}, {1, 31}, {31, 2}, {32, 32},
                                                        {5, 90},  {99, 1}, {64, 0}, {33, 67}};
  for (const auto& [first, count] : ranges) {
    SCOPED_TRACE(testing::Message() << "animals " << first << " + " << count);
    std::uint64_t want1 = 0, want2 = 0;
    for (std::size_t k = first; k < first + count; ++k) {
      const auto [s1, s2] = st.slots(0, k);
      for (int s : {s1, s2}) want1 += s == 1, want2 += s == 2;
    }
    EXPECT_EQ(st.slot_alleles(0, first, count), std::make_pair(want1, want2));
  }
}

TEST(GenotypeStore, KeepLociMovesBytesTablesWideCodesAndCounts) {
  // Locus 1 is wide; locus 3 has slot counts; loci 0 and 2 are dropped.
  const std::size_t n = 20, nloci = 5;
  std::vector<std::int8_t> a(nloci * 2 * n);
  for (std::size_t l = 0; l < nloci; ++l) {
    for (std::size_t k = 0; k < n; ++k) {
      a[2 * l * n + k] = static_cast<std::int8_t>(l == 1 ? k % 18 + 1 : (k + l) % 3);
      a[2 * l * n + n + k] = static_cast<std::int8_t>(k % 2 + 1);  // two codes, some half missing
    }
  }
  genotype_store st;
  st.reset_tables(test_rows(n, nloci), n, nloci);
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
