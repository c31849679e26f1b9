// The adjustment of G towards A, the blend, the constants, the statistics and the rescale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "grm/grm.hpp"
#include "kernel/product.hpp"
#include "sink/gfile.hpp"
#include "state/genomevar.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::adjust_g;

using Matrix = std::vector<double>;  // column-major, square

using test::array_of;

// Fills column by column from a seeded generator, so the same arguments give the same matrix. Each
// element below the diagonal is drawn once and written to both halves, which makes the symmetry
// exact; diagonal elements lie between diag - 0.3 and diag + 0.6.
Matrix random_symmetric(std::size_t n, double diag, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> off(-0.3, 0.6);
  Matrix m(n * n);
  for (std::size_t c = 0; c < n; ++c) {
    m[c + c * n] = diag + off(rng);
    for (std::size_t r = c + 1; r < n; ++r) m[r + c * n] = m[c + r * n] = off(rng);
  }
  return m;
}

// Picks out the rows and columns `pos` of an n by n matrix. The outer loop runs over columns, so
// the result is column-major again, with its animals in the order of `pos`.
Matrix block(const Matrix& a, std::size_t n, const std::vector<std::size_t>& pos) {
  Matrix b;
  for (std::size_t l : pos) {
    for (std::size_t k : pos) b.push_back(a[k + l * n]);
  }
  return b;
}

struct Means {
  double diag, off;
};
// The order m comes from the element count, so `a` must be square. Both halves go into the
// off-diagonal sum, hence the divisor m(m - 1). A 1 by 1 matrix would give 0/0, a NaN, for `off`.
Means means(const Matrix& a) {
  const std::size_t m = static_cast<std::size_t>(std::lround(std::sqrt(a.size())));
  double d = 0, o = 0;
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t r = 0; r < m; ++r) (r == c ? d : o) += a[r + c * m];
  }
  return {d / m, o / (m * (m - 1.0))};
}

// A run state with G and A of n animals, every optional step off, and a console to read back.
struct Adjust : testing::Test {
  // Declared before `console`, because members are initialised in declaration order and the
  // reference binds to a part of this one.
  test::CapturedConsole captured;
  RecordWriter& console = captured.out;
  // Each TEST_F gets a fresh fixture, but the cases looped over inside one test share this state
  // and the captured text.
  test::SingleRun g;

  // Switches the optional steps off again, so a test must call this before it sets agscale,
  // p_amatrix or the constants. The base population is not cleared here.
  void set(const Matrix& gm, const Matrix& am) {
    g.nanimals = static_cast<std::int32_t>(std::lround(std::sqrt(gm.size())));
    g.gmatrix = array_of(gm);
    g.amat11 = array_of(am);
    g.agscale = 0;
    g.p_amatrix = 0.0;
    g.diag_add = 0.0;
    g.g_add = 0.0;
    g.diag_one = 0.0;
  }
  // Marks `pos` as the genotyped base animals of A22 `am`, whose base block the adjustment reads in
  // place.
  void set_base(const std::vector<std::size_t>& pos, const Matrix& am) {
    // Positions count from 0 and index rows of G and A alike.
    g.basepos = array_of(std::vector<std::int32_t>(pos.begin(), pos.end()));
    g.nbase_found = static_cast<std::int32_t>(pos.size());
    g.amat11 = array_of(am);
  }
  Matrix result() const { return Matrix(g.gmatrix.begin(), g.gmatrix.end()); }
  std::string text() { return captured.text(); }
};

// Fills with blanks on the right up to `width`; a longer string would be cut.
std::string padded(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

// Zero and negative agscale both skip the map: G must stay identical to the last bit and the six
// statistics must stay at zero.
TEST_F(Adjust, NoMapWithoutAgscale) {
  for (std::int32_t agscale : {0, -1}) {
    SCOPED_TRACE(agscale);
    const Matrix gm = random_symmetric(4, 1.0, 3), am = random_symmetric(4, 1.0, 4);
    set(gm, am);
    g.agscale = agscale;
    adjust_g(g, console);
    EXPECT_EQ(result(), gm);
    for (double v : {g.gdiag, g.adiag, g.goff, g.aoff, g.breg, g.aint}) EXPECT_EQ(v, 0.0);
  }
  // The search is case-sensitive, so a "Mean of diagonals" record would not trip it; only the
  // lower-case labels of the adjustment do.
  EXPECT_EQ(text().find("mean"), std::string::npos);
}

// With equal means, b is a number divided by itself and a is that mean minus itself, so 1, 0 and
// an unchanged G can be checked without a tolerance.
TEST_F(Adjust, GEqualToALeavesGUnchanged) {
  const Matrix gm = random_symmetric(5, 1.0, 7);
  set(gm, gm);
  g.agscale = 1;
  adjust_g(g, console);
  EXPECT_EQ(g.breg, 1.0);
  EXPECT_EQ(g.aint, 0.0);
  EXPECT_EQ(result(), gm);
}

// Two unknowns meet two conditions: gdiag * b + a = adiag and goff * b + a = aoff. Subtracting
// them gives b, and the first then gives a.
TEST_F(Adjust, MapBringsTheBlockMeansToThoseOfA) {
  struct Case {
    std::int32_t agscale;
    std::vector<std::size_t> base;  // the block the means are taken on
  } cases[] = {{1, {0, 1, 2, 3, 4, 5}}, {2, {1, 2, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agscale);
    const std::size_t n = 6;
    const Matrix gm = random_symmetric(n, 0.8, 11), am = random_symmetric(n, 1.1, 12);
    set(gm, am);
    g.agscale = c.agscale;
    // With agscale 1 the means run over the whole matrix, so no base is set and `base` lists all
    // six animals.
    if (c.agscale == 2) set_base(c.base, am);
    adjust_g(g, console);

    const Means g0 = means(block(gm, n, c.base)), a0 = means(block(am, n, c.base));
    EXPECT_NEAR(g.gdiag, g0.diag, 1e-14);
    EXPECT_NEAR(g.goff, g0.off, 1e-14);
    EXPECT_NEAR(g.adiag, a0.diag, 1e-14);
    EXPECT_NEAR(g.aoff, a0.off, 1e-14);
    const Means g1 = means(block(result(), n, c.base));
    EXPECT_NEAR(g1.diag, a0.diag, 1e-13);
    EXPECT_NEAR(g1.off, a0.off, 1e-13);
    // One map for the whole matrix, base block or not.
    const double b = (a0.diag - a0.off) / (g0.diag - g0.off), a = a0.diag - g0.diag * b;
    for (std::size_t i = 0; i < n * n; ++i) EXPECT_NEAR(g.gmatrix[i], gm[i] * b + a, 1e-13);
  }
}

// The base block is the base population found once (basepos).
TEST_F(Adjust, BaseBlockIsTheBasePopulationFoundOnce) {
  const Matrix gm = random_symmetric(4, 1.0, 51);
  set(gm, gm);
  g.agscale = 2;
  set_base({0, 2}, gm);
  adjust_g(g, console);
  EXPECT_DOUBLE_EQ(g.gdiag, (gm[0] + gm[2 + 2 * 4]) / 2);
  // A block of two animals has a single distinct off-diagonal value, here row 2 of column 0, so
  // the mean equals that element.
  EXPECT_DOUBLE_EQ(g.goff, gm[2]);
}

// One animal has no off-diagonal elements, so their mean is NaN; it spreads through b and a into
// G, and the run must still finish and print it.
TEST_F(Adjust, SingleAnimalGivesNaNAndGoesOn) {
  set({1.25}, {1.0});
  g.agscale = 1;
  adjust_g(g, console);
  EXPECT_TRUE(std::isnan(g.goff));
  EXPECT_TRUE(std::isnan(g.breg));
  EXPECT_TRUE(std::isnan(g.aint));
  EXPECT_TRUE(std::isnan(g.gmatrix[0]));
  std::string record = " Adjust factor b (regression)";
  // The label has 28 characters and its field 46, which leaves 18 blanks before the value.
  record += std::string(46 - 28, ' ');
  record += "                     NaN\n";
  EXPECT_NE(text().find(record), std::string::npos);
}

// The comparison is strict: p equal to the threshold leaves G alone, while 1e-6, just above it,
// blends.
TEST_F(Adjust, BlendAboveTheThresholdOnly) {
  struct Case {
    double p;
    bool blends;
  } cases[] = {
      {5e-7, false}, {9.999999974752427e-7, false}, {1e-6, true}, {0.3, true}, {1.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const Matrix gm = random_symmetric(4, 1.0, 21), am = random_symmetric(4, 1.0, 22);
    set(gm, am);
    g.p_amatrix = c.p;
    adjust_g(g, console);
    for (std::size_t i = 0; i < gm.size(); ++i) {
      // Compared exactly, so the expression must round as the blend does: each matrix is weighted
      // first, then the two products are added.
      const double want = c.blends ? gm[i] * (1.0 - c.p) + am[i] * c.p : gm[i];
      ASSERT_EQ(g.gmatrix[i], want) << i;
    }
    // At p = 1 the weight of G is exactly 0, so nothing of G remains.
    if (c.p == 1.0) {
      EXPECT_EQ(result(), am);
    }
  }
}

// Negative constants and ones equal to the threshold add nothing. The two are judged separately,
// so either can be on alone.
TEST_F(Adjust, ConstantsAboveTheThresholdOnly) {
  const double thr = 9.999999974752427e-7;
  struct Case {
    double diag_add, g_add;
    double want_diag, want_all;  // what each element gains
  } cases[] = {
      {-0.5, -0.5, 0, 0},   {0, 0, 0, 0},       {thr, thr, 0, 0},     {1e-6, 0, 1e-6, 0},
      {0, 1e-6, 0, 1e-6},   {0.25, 0, 0.25, 0}, {0, 0.125, 0, 0.125}, {0.25, 0.125, 0.25, 0.125},
      {0.1, 0.3, 0.1, 0.3},  // rounds differently if the two are added in the other order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "diag_add " << c.diag_add << ", g_add " << c.g_add);
    const std::size_t n = 40;
    const Matrix gm = random_symmetric(n, 1.0, 31);
    set(gm, gm);
    g.diag_add = c.diag_add;
    g.g_add = c.g_add;
    adjust_g(g, console);
    for (std::size_t col = 0; col < n; ++col) {
      for (std::size_t r = 0; r < n; ++r) {
        double want = gm[r + col * n];
        // The diagonal constant goes in before the overall one. The comparison is exact, so
        // swapping these two lines could change the last bit for 0.1 and 0.3.
        if (r == col && c.want_diag != 0) want = want + c.want_diag;
        if (c.want_all != 0) want = want + c.want_all;
        EXPECT_EQ(g.gmatrix[r + col * n], want) << r << ", " << col;
      }
    }
  }
}

// Only a positive diag_one rescales; zero and negative values leave the diagonal mean where it
// was.
TEST_F(Adjust, RescaleToMeanDiagonal) {
  struct Case {
    double diag_one;
    bool rescales;
  } cases[] = {{1.0, true}, {2.5, true}, {0.0, false}, {-2.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diag_one);
    const Matrix gm = random_symmetric(5, 1.3, 41);
    set(gm, gm);
    g.diag_one = c.diag_one;
    adjust_g(g, console);
    const Means before = means(gm), after = means(result());
    EXPECT_NEAR(g.mdiag, before.diag, 1e-15);  // the report shows the mean before the rescale
    EXPECT_NEAR(after.diag, c.rescales ? c.diag_one : before.diag, 1e-14);
  }
  // Read once after the loop, so the text covers the four cases together: two of them rescale,
  // which gives two messages, and one of those names 2.5.
  const std::string out = text();
  auto count = [&](const std::string& s) {
    std::size_t k = 0;
    for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count("rescaled"), 2u);
  EXPECT_EQ(count(" G-matrix is rescaled so as mean of diagnonals=   2.50000000000000     \n"), 1u);
}

// Every step on, with values that keep each intermediate exact: the whole report and the result.
TEST_F(Adjust, FullReportWithEveryStep) {
  // The base block takes animals 0 and 2, so b = (1.0 - 0.5) / (1.5 - 0.5) = 0.5 and a = 1.0 - 1.5
  // * 0.5 = 0.25. Row 1 of column 0 then goes 0.25 to 0.375 by the map, 0.3125 by the blend and
  // 0.375 by g_add.
  const Matrix gm = {1.5, 0.25, 0.5, 0.25, 1.0, -0.25, 0.5, -0.25, 1.5};
  const Matrix am = {1.0, 0.25, 0.5, 0.25, 1.0, 0.0, 0.5, 0.0, 1.0};
  set(gm, am);
  set_base({0, 2}, am);  // base block of G: diag 1.5, off 0.5; of A: 1.0, 0.5
  g.agscale = 2;
  g.p_amatrix = 0.5;
  g.diag_add = 0.125;
  g.g_add = 0.0625;
  g.diag_one = 2.0;
  g.npdg = 12;
  g.nloci0 = 40;
  g.nloci = 37;
  g.nbase = 3;  // the list had one animal that is not genotyped
  g.sum2pq = 12.25;
  g.nneg = 2;
  adjust_g(g, console);

  // b = 0.5, a = 0.25; then the blend with p = 0.5, +0.125 on the diagonal, +0.0625 everywhere.
  const Matrix before_rescale = {1.1875, 0.375,  0.5625, 0.375, 1.0625,
                                 0.125,  0.5625, 0.125,  1.1875};
  // The diagonal sum 3.4375 is exact but its third is not, so the factor is formed as target over
  // mean, in that order, to match to the last bit.
  const double f = 2.0 / (3.4375 / 3.0);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(g.gmatrix[i], before_rescale[i] * f) << i;

  // Records of a label of `width` and a value; a real after a 60-column label wraps.
  std::string want;
  // With the leading blank, a 12-character integer after a 60-column label ends at column 73, but
  // a 24-character real would end at 85 and goes on a new line.
  auto record = [&](const char* label, int width, const char* value, bool wraps = false) {
    want += ' ';
    want += padded(label, static_cast<std::size_t>(width));
    if (wraps) want += '\n';
    want += value;
    want += '\n';
  };
  want += " \n";
  record("mean diagonals of G matrix", 46, "   1.50000000000000     ");
  record("mean diagonals of A matrix", 46, "   1.00000000000000     ");
  record("mean off-diagonals of G matrix", 46, "  0.500000000000000     ");
  record("mean off-diagonals of A matrix", 46, "  0.500000000000000     ");
  record("Adjust factor b (regression)", 46, "  0.500000000000000     ");
  record("Adjust factor a (intercept)", 46, "  0.250000000000000     ");
  // Blank records differ in length, one blank here and two in the next, and the final comparison
  // is byte for byte.
  want += " \n";
  want += "  \n";
  record("number of animal in pedigree file", 60, "          12");
  record("number of loci in total", 60, "          40");
  record("number of loci used", 60, "          37");
  record("number of animals with genotype", 60, "           3");
  // This is nbase, the length of the list, not the two base animals found in G.
  record("number of animals with genotype as base population", 60, "           3");
  record("Sum of 2pq", 60, "   12.2500000000000     ", true);
  record("number of negative valus in Gmatrix", 60, "           2");
  // The mean is taken after the blend and the constants but before the rescale: 3.4375 / 3, not
  // the target 2.
  record("Mean of diagonals", 60, "   1.14583333333333     ", true);
  want += "  \n";
  want += " G-matrix is rescaled so as mean of diagnonals=   2.00000000000000     \n";
  EXPECT_EQ(text(), want);
}

}  // namespace
}  // namespace relmat
