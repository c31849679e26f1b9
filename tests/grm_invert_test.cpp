// Cholesky inversion of G in place, the log-determinant and the failure records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

using test::invert_g;

using Matrix = std::vector<double>;  // column-major, square

struct Invert : testing::Test {
  test::CapturedConsole captured;
  RecordWriter& console = captured.out;
  test::SingleRun g;

  // m.size() must be a perfect square: the number of animals is its root, so 22500 values make 150
  // animals. gmatrix gets a copy because invert_g works in place, and the caller's m stays
  // available for checks.
  void set(const Matrix& m, std::int32_t detneed) {
    g.nanimals = static_cast<std::int32_t>(std::lround(std::sqrt(m.size())));
    g.gmatrix = Array<double>(static_cast<double*>(map_bytes(m.size() * sizeof(double))), m.size());
    std::copy(m.begin(), m.end(), g.gmatrix.begin());
    g.detneed = detneed;
  }
  std::string text() { return captured.text(); }
};

const std::string kLogdetLabel = " log determinant of Gmatrix                    ";  // 1 + 46

TEST_F(Invert, KnownInversesAndLogDeterminants) {
  struct Case {
    const char* what;
    Matrix g;
    // Only 1 asks for the log-determinant and its console record; in the cases with 0 and 2 the
    // value comes back as 1.0 and nothing is printed.
    std::int32_t detneed;
    double logdet;
    Matrix inverse;
    const char* console;
  };
  // The determinant is 4 * 5 - 2 * 2 = 16, so the inverse is {5, -2, -2, 4} / 16 and the
  // log-determinant is ln 16 = 2.7726.
  const Matrix g2 = {4, 2, 2, 5}, g2_inverse = {5 / 16., -2 / 16., -2 / 16., 4 / 16.};
  const Case cases[] = {
      {"2 x 2", g2, 1, std::log(16.0), g2_inverse, "   2.77258872223978     \n"},
      {"no log-determinant with detneed 2", g2, 2, 1.0, g2_inverse, nullptr},
      {"no log-determinant with detneed 0", g2, 0, 1.0, g2_inverse, nullptr},
      {"one animal", {4}, 1, std::log(4.0), {0.25}, "   1.38629436111989     \n"},
      {"diagonal",
       {2, 0, 0, 0, 3, 0, 0, 0, 5},
       1,
       std::log(30.0),
       {0.5, 0, 0, 0, 1 / 3., 0, 0, 0, 0.2},
       "   3.40119738166216     \n"},
  };
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.g, c.detneed);
    // No case expects -99, so a logdet that invert_g leaves unset shows up, even where 1.0 is
    // wanted.
    double logdet = -99.0;
    ASSERT_TRUE(invert_g(g, console, logdet));
    EXPECT_NEAR(logdet, c.logdet, 1e-14);
    // The whole square is compared, so both triangles must hold the inverse, not just the one a
    // Cholesky routine fills.
    for (std::size_t i = 0; i < c.g.size(); ++i)
      EXPECT_NEAR(g.gmatrix[i], c.inverse[i], 1e-15) << i;
    // One console serves all the cases, so its text builds up in case order and is compared once
    // after the loop; a case without a record must add nothing.
    if (c.console) want += "  \n" + kLogdetLabel + c.console;
  }
  EXPECT_EQ(text(), want);
}

// The first pivot is 1 and the second 1 - 2 * 2 = -3, so the factorisation stops at order 2. The
// long message is broken after 80 characters, even inside a word, and goes on after a leading
// blank.
TEST_F(Invert, NotPositiveDefiniteStopsWithItsRecords) {
  set({1, 2, 2, 1}, 1);
  double logdet = 0.0;
  EXPECT_FALSE(invert_g(g, console, logdet));
  EXPECT_EQ(text(),
            "  \n"
            " POTRF information for G-matrix =            2\n"
            " The leading minor of order            2 is not positive-definite(and therefore \n"
            " the matrix A itself is not positive-definite) and the factorization could not b\n"
            " e completed.\n");
}

// A G that factorises but is singular up to rounding inverts all the same, with a warning on
// standard error; the console does not change.
TEST_F(Invert, NearlySingularGWarnsAndStillInverts) {
  const std::string warning =
      "relmat: warning: G is nearly singular (the estimate of its reciprocal condition number is "
      "below 1e-12): its inverse is unreliable; add a constant to the diagonal ($DIAG_ADD) or "
      "blend A into G ($PROP_A_to_G)\n";
  struct Case {
    const char* what;
    // For {1, 1, 1, 1 + d} the reciprocal condition number is about d / 4: 2.5e-15 for d = 1e-14,
    // below the limit of 1e-12, and 2.5e-11 for d = 1e-10, above it.
    Matrix g;
    bool warned;
  } cases[] = {
      {"well conditioned", {4, 2, 2, 5}, false},
      {"two animals almost the same", {1, 1, 1, 1 + 1e-14}, true},
      {"rcond just above the limit", {1, 1, 1, 1 + 1e-10}, false},
      // Centred over three animals: the rows sum to zero up to rounding.
      {"rows summing to 1e-15",
       {2 / 3., -1 / 3., -1 / 3. + 1e-15, -1 / 3., 2 / 3., -1 / 3., -1 / 3. + 1e-15, -1 / 3.,
        2 / 3. + 1e-15},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.g, 0);
    test::CapturedConsole own;
    std::ostringstream warn;
    double logdet = 0.0;
    std::string cause;
    const bool ok = invert_g(g, own.out, logdet, &cause, &warn);
    if (!ok) {  // rounding decided the last pivot: only a factor that exists is checked
      // A failed factorisation is accepted only for a matrix expected to be nearly singular, and
      // the warning text is then not checked.
      EXPECT_TRUE(c.warned);
      continue;
    }
    EXPECT_EQ(warn.str(), c.warned ? warning : "");
    EXPECT_EQ(own.text(), "");
  }
}

// The report functions are called directly, without a matrix. The positive status adds the text on
// the zero diagonal element; the negative ones print the status alone.
TEST_F(Invert, FailureRecordsByStatus) {
  grm::report_potri_failure(console, 3);
  grm::report_potri_failure(console, -4);
  grm::report_potrf_failure(console, -1);
  EXPECT_EQ(text(),
            "  \n"
            " POTRI information for Gmatrix           3\n"
            " Diagonal element           3 of the Cholesky factor is zero(and therefore the f\n"
            " actor itself is zero and the inversion could not be completed.\n"
            "  \n"
            " POTRI information for Gmatrix          -4\n"
            "  \n"
            " POTRF information for G-matrix =           -1\n");
}

// A random positive-definite G, large enough to cross the mirror's tiles.
TEST_F(Invert, ProductWithTheInverseIsTheIdentity) {
  // With k above n the products alone should give full rank, and the 0.05 added to the diagonal
  // keeps the smallest eigenvalue well above zero.
  const std::size_t n = 150, k = 400;
  std::mt19937 rng(5);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> b(n * k);
  for (double& v : b) v = z(rng);
  Matrix m(n * n);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      double s = 0;
      for (std::size_t j = 0; j < k; ++j) s += b[r + j * n] * b[c + j * n];
      m[r + c * n] = s / k + (r == c ? 0.05 : 0.0);
    }
  }
  set(m, 2);
  double logdet = 0.0;
  ASSERT_TRUE(invert_g(g, console, logdet));
  EXPECT_EQ(logdet, 1.0);
  double worst = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      // Equality is exact because mirroring copies one triangle onto the other, which involves no
      // rounding.
      ASSERT_EQ(g.gmatrix[r + c * n], g.gmatrix[c + r * n])
          << "not symmetric at " << r << ", " << c;
      double s = 0;
      // m still holds G from before the inversion, so s is one element of G times its inverse.
      for (std::size_t j = 0; j < n; ++j) s += m[r + j * n] * g.gmatrix[j + c * n];
      worst = std::max(worst, std::abs(s - (r == c ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-10);
  EXPECT_EQ(text(), "");
}

}  // namespace
}  // namespace relmat
