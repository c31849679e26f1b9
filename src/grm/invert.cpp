// Cholesky inversion of G in place, with the log-determinant from the factor.
//
// The factorisation and the inversion are the backend's (LAPACK or ScaLAPACK); the checks, the
// log-determinant from U's diagonal and the failure records are the same for both.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "grm/grm.hpp"
#include "kernel/blas.hpp"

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

void report_logdet(RecordWriter& console, double logdet) {
  console.blank();
  console.label("log determinant of Gmatrix", kLabelWidth).real(logdet).end();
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

NonFinite first_nonfinite_upper(const Matrix& m, Backend& be) {
  // Each process offers its first one as 2 (col n + row) + (infinite); the smallest wins.
  std::int64_t mine = std::numeric_limits<std::int64_t>::max();
  for_each_upper_run(m, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                            std::int64_t, std::int64_t) {
    if (mine != std::numeric_limits<std::int64_t>::max() && mine < 2 * (j * m.n + i0)) return;
    for (std::int64_t t = 0; t < len; ++t) {
      if (std::isfinite(p[t])) continue;
      mine = std::min<std::int64_t>(mine, 2 * (j * m.n + i0 + t) + (std::isnan(p[t]) ? 0 : 1));
      break;
    }
  });
  be.min(&mine, 1);
  NonFinite bad;
  if (mine == std::numeric_limits<std::int64_t>::max()) return bad;
  bad.found = true;
  bad.nan = mine % 2 == 0;
  bad.col = static_cast<std::size_t>(mine / 2 / m.n);
  bad.row = static_cast<std::size_t>(mine / 2 % m.n);
  return bad;
}

double norm1_upper(const Matrix& m, Backend& be) {
  // Column sums of |G| from the upper triangle: an element above the diagonal counts for its
  // column and, by symmetry, for the column of its row.
  std::vector<double> col(static_cast<std::size_t>(std::max<std::int64_t>(m.n, 0)), 0.0);
  for_each_upper_run(m, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                            std::int64_t, std::int64_t) {
    const std::int64_t above = std::min(len, j - i0);
    double s = 0.0;
    for (std::int64_t t = 0; t < above; ++t) {
      const double v = std::fabs(p[t]);
      s += v;
      col[static_cast<std::size_t>(i0 + t)] += v;
    }
    if (above < len) s += std::fabs(p[above]);  // the diagonal
    col[static_cast<std::size_t>(j)] += s;
  });
  be.sum(col.data(), col.size());
  double norm = 0.0;
  for (double c : col) norm = std::max(norm, c);
  return norm;
}

void warn_if_nearly_singular(double rcond, const Checked& what, std::ostream& warn) {
  // The estimate's digits depend on the order of operations (one process or many), so the
  // warning gives the limit only.
  if (!(rcond < kNearlySingular)) return;
  warn << "relmat: warning: " << what.name
       << " is nearly singular (the estimate of its reciprocal condition number is below 1e-12): "
          "its inverse is unreliable; "
       << what.remedy << '\n';
}

int factorise_checked(Matrix& m, Backend& be, const Checked& what, std::ostream& warn) {
  // The condition estimate needs the norm of the matrix itself, gone once factorised.
  const double anorm = norm1_upper(m, be);
  if (const int s = be.factorise(m); s != 0) return s;
  // A factor that exists is no proof of a usable inverse: a singular matrix factorises on
  // rounding errors and inverts to elements of 1e9 and more.
  warn_if_nearly_singular(be.rcond(m, anorm), what, warn);
  return 0;
}

namespace {
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string nonfinite_cause(const settings& s, const counts& k, const Adjusted& a,
                            const NonFinite& at) {
  std::string what = std::string("G holds ") + (at.nan ? "NaN" : "Infinity") + ": ";
  const bool map = s.agscale == 1 || s.agscale == 2;
  if (map && !(std::isfinite(a.breg) && std::isfinite(a.aint))) {
    const std::int64_t m = s.agscale == 1 ? k.nanimals : k.nbase_found;
    const char* block = s.agscale == 1 ? "genotyped animal" : "genotyped base animal";
    if (m <= 1) {
      return what + "the adjustment divided 0 by 0 (" + (m == 1 ? "one " : "no ") + block +
             "; the mean off-diagonal needs two)";
    }
    return what + "the adjustment divided by 0 (the mean diagonal and the mean off-diagonal of " +
           "G over the " + block + "s are equal)";
  }
  if (s.diag_one > 0.0 && !std::isfinite(s.diag_one / a.mdiag)) {
    return what + "rescaling to a mean diagonal of " + shortest(s.diag_one) +
           " divided by a mean diagonal of G of " + (a.mdiag == 0.0 ? "0" : "NaN") +
           (k.nloci == 0 ? " (no locus is used)" : "");
  }
  return what + "row " + std::to_string(at.row + 1) + ", column " + std::to_string(at.col + 1);
}

}  // namespace grm

bool invert_g(const settings& set, const counts& k, const grm::Adjusted& adjusted, Matrix& gm,
              Backend& be, RecordWriter& console, std::ostream& warn, double& logdet,
              std::string* cause) {
  logdet = 1.0;
  if (gm.n > 0) blas::fit_threads(console);
  // A NaN passes through the factorisation with status 0 (the comparisons it makes are all
  // false), so a non-finite G is refused here as the factorisation failure it is: at its first
  // column.
  if (const grm::NonFinite bad = grm::first_nonfinite_upper(gm, be); bad.found) {
    if (cause) *cause = grm::nonfinite_cause(set, k, adjusted, bad);
    grm::report_potrf_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  // A centred G with $DIAG_ADD 0 is singular: it may factorise on rounding errors all the same.
  constexpr grm::Checked kG = {
      "G", "add a constant to the diagonal ($DIAG_ADD) or blend A into G ($PROP_A_to_G)"};
  if (const int s = grm::factorise_checked(gm, be, kG, warn); s != 0) {
    grm::report_potrf_failure(console, s);
    return false;
  }
  if (set.detneed == 1) {
    double l = 0.0;
    for_each_diagonal(
        gm, [&](std::int64_t, double v, std::int64_t, std::int64_t) { l += std::log(v); });
    l = be.sum(l);
    logdet = l + l;
    grm::report_logdet(console, logdet);
  }
  if (const int s = be.invert_factor(gm); s != 0) {
    grm::report_potri_failure(console, s);
    return false;
  }
  // A factor with tiny diagonal elements (G scaled towards 0) inverts to infinities: the
  // inversion could not be completed in double precision.
  if (const grm::NonFinite bad = grm::first_nonfinite_upper(gm, be); bad.found) {
    if (cause) {
      *cause = std::string("the inverse of G holds ") + (bad.nan ? "NaN" : "Infinity") +
               " from column " + std::to_string(bad.col + 1) + grm::kBeyondDouble;
    }
    grm::report_potri_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  return true;
}

}  // namespace relmat
