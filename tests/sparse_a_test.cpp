// A from the sparse pedigree against the tabular method of the pedigree phase, on generated
// pedigrees: parents listed after their offspring, unknown parents (0 or IDs without a record),
// repeated records (the first wins), selfing, deep inbreeding, full sibs, and a pedigree large
// enough that the inbreeding coefficients are found by several threads; the inbreeding by
// ancestor walks and by the generation window alike.
#include "pedigree/sparse_a.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/memory.hpp"
#include "pedigree/pedigree.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::pedigree_phase;

using i32 = std::int32_t;

struct Record {
  i32 id, sire, dam;
};

struct Shape {
  const char* name;
  int n;           // animals
  int founders;    // animals without parents at the start
  double unknown;  // chance that a parent is unknown (0 or an ID without a record)
  double repeats;  // chance of a repeated record for an animal
  double selfing;  // chance that sire = dam
  int window;      // parents among the latest `window` animals (small: deep inbreeding)
  bool shuffle;    // records out of parents-first order
  unsigned seed;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

std::vector<Record> generate(const Shape& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<i32> ids(static_cast<std::size_t>(s.n));
  for (int i = 0; i < s.n; ++i) ids[i] = 1000 + 7 * i + static_cast<i32>(rng() % 5);
  std::vector<Record> recs;
  auto parent = [&](int i) -> i32 {
    if (i < s.founders) return 0;
    if (u(rng) < s.unknown) return u(rng) < 0.5 ? 0 : -5 - static_cast<i32>(rng() % 100);
    const int lo = std::max(0, i - s.window);
    return ids[static_cast<std::size_t>(lo + static_cast<int>(rng() % (i - lo)))];
  };
  for (int i = 0; i < s.n; ++i) {
    const i32 sire = parent(i);
    const i32 dam = (sire != 0 && u(rng) < s.selfing) ? sire : parent(i);
    recs.push_back({ids[i], sire, dam});
    // A repeat takes parents older than the animal's own parents could be, so that whichever
    // record comes first, no animal becomes its own ancestor.
    if (i > 0 && u(rng) < s.repeats) {
      recs.push_back(
          {ids[i], u(rng) < 0.5 ? 0 : ids[rng() % static_cast<unsigned>(std::max(1, i - s.window))],
           0});
    }
  }
  if (s.shuffle) std::shuffle(recs.begin(), recs.end(), rng);
  return recs;
}

// Sparse A over the records as the pedigree file lists them: IDs recoded to the first record,
// parents-first order by depth-first search.
struct Sparse {
  std::vector<i32> sire, dam, order;
  std::unordered_map<i32, i32> first;
  explicit Sparse(const std::vector<Record>& recs) {
    const i32 n = static_cast<i32>(recs.size());
    for (i32 p = 0; p < n; ++p) first.emplace(recs[p].id, p);
    auto pos = [&](i32 id) {
      auto it = first.find(id);
      return it == first.end() ? -1 : it->second;
    };
    for (const Record& r : recs) {
      sire.push_back(pos(r.sire));
      dam.push_back(pos(r.dam));
    }
    std::vector<char> done(recs.size(), 0);
    std::vector<i32> stack;
    for (i32 root = 0; root < n; ++root) {
      stack.push_back(root);
      while (!stack.empty()) {
        const i32 v = stack.back();
        if (done[v]) {
          stack.pop_back();
          continue;
        }
        bool pushed = false;
        for (i32 p : {sire[v], dam[v]}) {
          if (p >= 0 && !done[p]) {
            stack.push_back(p);
            pushed = true;
          }
        }
        if (!pushed) {
          done[v] = 1;
          order.push_back(v);
          stack.pop_back();
        }
      }
    }
  }
};

const Shape kShapes[] = {
    {"parents first, all known", 60, 6, 0.0, 0.0, 0.0, 60, false, 1},
    {"parents after offspring, unknown parents", 200, 10, 0.2, 0.0, 0.0, 200, true, 2},
    {"repeated records, first wins", 150, 8, 0.1, 0.2, 0.0, 150, true, 3},
    {"deep inbreeding and selfing", 400, 3, 0.05, 0.0, 0.1, 6, true, 4},
    {"founders only", 20, 20, 0.0, 0.0, 0.0, 1, false, 5},
    {"full sibs, one parent known", 300, 4, 0.3, 0.0, 0.0, 3, true, 6},
    {"levels large enough to share out among threads", 3000, 600, 0.05, 0.0, 0.02, 3000, true, 7},
};

class SparseAVersusTabular : public ::testing::TestWithParam<Shape> {};

TEST_P(SparseAVersusTabular, GenotypedBlockAgreesWithin1e12) {
  const Shape& shape = GetParam();
  const std::vector<Record> recs = generate(shape);
  std::ostringstream text;
  for (const Record& r : recs) text << r.id << ' ' << r.sire << ' ' << r.dam << '\n';

  // Genotyped: every other distinct ID, in an order of their own.
  Sparse sp(recs);
  std::vector<i32> genotyped;
  for (const Record& r : recs) {
    if (sp.first.at(r.id) == static_cast<i32>(&r - recs.data()) && (r.id % 2 == 0 || r.id % 3 == 0))
      genotyped.push_back(r.id);
  }
  std::mt19937 rng(shape.seed + 100);
  std::shuffle(genotyped.begin(), genotyped.end(), rng);
  const std::size_t na = genotyped.size();
  ASSERT_GT(na, 0u);

  test::CapturedConsole captured;
  std::ostringstream warn;
  test::SingleRun g;
  g.npdg = count_pedigree(g.pedigree_in.emplace(FreeReader::from_string(text.str(), "ped.txt")));
  g.nanimals = static_cast<i32>(na);
  g.idtemp = test::array_of(genotyped);
  ASSERT_TRUE(pedigree_phase(g, captured.out, warn));

  std::vector<i32> pos(na);
  for (std::size_t k = 0; k < na; ++k) pos[k] = sp.first.at(genotyped[k]);
  for (const auto method : {pedigree::Inbreeding::kWalks, pedigree::Inbreeding::kWindow,
                            pedigree::Inbreeding::kHalfWindow, pedigree::Inbreeding::kAuto}) {
    SCOPED_TRACE(method == pedigree::Inbreeding::kWalks        ? "walks"
                 : method == pedigree::Inbreeding::kWindow     ? "generation window"
                 : method == pedigree::Inbreeding::kHalfWindow ? "generation window as triangles"
                                                               : "chosen by cost");
    const pedigree::SparseA a(static_cast<i32>(recs.size()), sp.sire.data(), sp.dam.data(),
                              sp.order.data(), method);
    // Columns in two calls (a batch boundary inside), rows with a leading dimension of their own.
    const std::size_t ld = na + 3;
    std::vector<double> out(ld * na, -9.0);
    const std::int64_t split = std::min<std::int64_t>(static_cast<std::int64_t>(na), 37);
    a.block(pos.data(), static_cast<std::int64_t>(na), pos.data(), split, out.data(), ld);
    a.block(pos.data(), static_cast<std::int64_t>(na), pos.data() + split,
            static_cast<std::int64_t>(na) - split,
            out.data() + static_cast<std::size_t>(split) * ld, ld);
    double fmax = 0.0;
    for (std::size_t c = 0; c < na; ++c) {
      for (std::size_t r = 0; r < na; ++r) {
        SCOPED_TRACE("A(" + std::to_string(genotyped[r]) + ", " + std::to_string(genotyped[c]) +
                     ")");
        ASSERT_NEAR(out[r + c * ld], g.amat11[r + c * na], 1e-12);
      }
      EXPECT_EQ(out[na + c * ld], -9.0);  // past the rows: untouched
      EXPECT_NEAR(a.inbreeding(pos[c]), g.amat11[c + c * na] - 1.0, 1e-12);
      fmax = std::max(fmax, a.inbreeding(pos[c]));
    }
    if (std::string(shape.name).find("inbreeding") != std::string::npos) {
      EXPECT_GT(fmax, 0.3);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pedigrees, SparseAVersusTabular, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string s = info.param.name;
                           for (char& ch : s) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return s;
                         });

// A memory limit that does not hold the generation window whole keeps the window as triangles,
// and only one that holds not even those takes the walks; either says so on standard error, and
// the coefficients are the window's.
TEST(SparseAInbreeding, ATightLimitShrinksTheWindowBeforeItTakesTheWalks) {
  // 12 generations of 300, parents from the generation before: a window of about 300 records,
  // 1.4 MB whole and 0.7 MB as triangles.
  constexpr int kGen = 300, kLevels = 13;
  std::mt19937 rng(21);
  std::vector<i32> sire, dam, order;
  for (int i = 0; i < kGen * kLevels; ++i) {
    const int g = i / kGen;
    sire.push_back(g == 0 ? -1 : (g - 1) * kGen + static_cast<i32>(rng() % kGen));
    dam.push_back(g == 0 ? -1 : (g - 1) * kGen + static_cast<i32>(rng() % kGen));
    order.push_back(i);
  }
  const i32 n = static_cast<i32>(order.size());
  const pedigree::SparseA whole(n, sire.data(), dam.data(), order.data(),
                                pedigree::Inbreeding::kWindow);
  const struct {
    std::uint64_t limit;
    const char* says;
  } cases[] = {
      {0, ""},  // no limit: the whole window, silently
      {1'000'000, "it is held as triangles"},
      {300'000, "the inbreeding is found by ancestor walks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    set_memory_limit_for_tests(c.limit);
    std::ostringstream warn;
    set_memory_warnings(&warn);
    const pedigree::SparseA a(n, sire.data(), dam.data(), order.data());
    set_memory_warnings(nullptr);
    const std::string err = warn.str();
    set_memory_limit_for_tests(0);
    if (*c.says) {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    for (i32 p = 0; p < n; ++p) ASSERT_NEAR(a.inbreeding(p), whole.inbreeding(p), 1e-14) << p;
  }
}

}  // namespace
}  // namespace relmat
