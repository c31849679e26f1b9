// Cholesky inversion of G in place, with the log-determinant from the factor.
//
// After dpotrf only the upper triangle holds U (the lower still holds G); after dpotri only the
// upper triangle holds the inverse, so the lower is mirrored from it at the end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "kernel/product.hpp"

namespace relmat {

namespace grm {

void report_potrf_failure(RecordWriter& console, int s) {
  console.blank();
  console.text("POTRF information for G-matrix = ").integer(s).end();
  if (s > 0) {
    console.text("The leading minor of order ")
        .integer(s)
        .text(" is not positive-definite")
        .text("(and therefore the matrix A itself is not positive-definite)")
        .text(" and the factorization could not be completed.")
        .end();
  }
}

void report_potri_failure(RecordWriter& console, int s) {
  console.blank();
  console.text("POTRI information for Gmatrix").integer(s).end();
  if (s > 0) {
    console.text("Diagonal element")
        .integer(s)
        .text(" of the Cholesky factor is zero")
        .text("(and therefore the factor itself is zero")
        .text(" and the inversion could not be completed.")
        .end();
  }
}

NonFinite first_nonfinite_upper(const double* a, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) {
    const double* col = a + c * n;
    for (std::size_t r = 0; r <= c; ++r) {
      if (!std::isfinite(col[r])) return {true, std::isnan(col[r]), r, c};
    }
  }
  return {};
}

namespace {
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string nonfinite_cause(const genomevar& g, const NonFinite& at) {
  std::string what = std::string("G holds ") + (at.nan ? "NaN" : "Infinity") + ": ";
  const bool map = g.agscale == 1 || g.agscale == 2;
  if (map && !(std::isfinite(g.breg) && std::isfinite(g.aint))) {
    const std::int64_t m = g.agscale == 1 ? g.nanimals : g.nbase_found;
    const char* block = g.agscale == 1 ? "genotyped animal" : "genotyped base animal";
    if (m <= 1) {
      return what + "the adjustment divided 0 by 0 (" + (m == 1 ? "one " : "no ") + block +
             "; the mean off-diagonal needs two)";
    }
    return what + "the adjustment divided by 0 (the mean diagonal and the mean off-diagonal of " +
           "G over the " + block + "s are equal)";
  }
  if (g.diag_one > 0.0 && !std::isfinite(g.diag_one / g.mdiag)) {
    return what + "rescaling to a mean diagonal of " + shortest(g.diag_one) +
           " divided by a mean diagonal of G of " + (g.mdiag == 0.0 ? "0" : "NaN") +
           (g.nloci == 0 ? " (no locus is used)" : "");
  }
  return what + "row " + std::to_string(at.row + 1) + ", column " + std::to_string(at.col + 1);
}

}  // namespace grm

bool invert_g(genomevar& g, RecordWriter& console, double& logdet, std::string* cause) {
  const int n = std::max(g.nanimals, 0);
  const int ld = std::max(1, n);
  const std::size_t un = static_cast<std::size_t>(n);
  double* a = g.gmatrix.data();
  logdet = 1.0;

  if (n > 0) blas::fit_threads(console);
  // A NaN passes through dpotrf with status 0 (the comparisons it makes are all false), so a
  // non-finite G is refused here as the factorisation failure it is: at its first column.
  if (const grm::NonFinite bad = grm::first_nonfinite_upper(a, un); bad.found) {
    if (cause) *cause = grm::nonfinite_cause(g, bad);
    grm::report_potrf_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  if (const int s = blas::potrf_upper(n, a, ld); s != 0) {
    grm::report_potrf_failure(console, s);
    return false;
  }
  if (g.detneed == 1) {
    double l = 0.0;
    for (std::size_t i = 0; i < un; ++i) l += std::log(a[i + i * un]);
    logdet = l + l;
    console.blank();
    console.label("log determinant of Gmatrix", grm::kLabelWidth).real(logdet).end();
  }
  if (const int s = blas::potri_upper(n, a, ld); s != 0) {
    grm::report_potri_failure(console, s);
    return false;
  }
  // A factor with tiny diagonal elements (G scaled towards 0) inverts to infinities: the
  // inversion could not be completed in double precision.
  if (const grm::NonFinite bad = grm::first_nonfinite_upper(a, un); bad.found) {
    if (cause) {
      *cause = std::string("the inverse of G holds ") + (bad.nan ? "NaN" : "Infinity") +
               " from column " + std::to_string(bad.col + 1) +
               ": G is too close to 0 or to singular to invert in double precision";
    }
    grm::report_potri_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  kernel::mirror_upper(a, un);
  return true;
}

}  // namespace relmat
