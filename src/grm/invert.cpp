// Cholesky inversion of G in place, with the log-determinant from the factor.
//
// After dpotrf only the upper triangle holds U (the lower still holds G); after dpotri only the
// upper triangle holds the inverse, so the lower is mirrored from it at the end.
#include <algorithm>
#include <cmath>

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

}  // namespace grm

bool invert_g(genomevar& g, RecordWriter& console, double& logdet) {
  const int n = std::max(g.nanimals, 0);
  const int ld = std::max(1, n);
  const std::size_t un = static_cast<std::size_t>(n);
  double* a = g.gmatrix.data();
  logdet = 1.0;

  if (n > 0) blas::fit_threads(console);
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
  kernel::mirror_upper(a, un);
  return true;
}

}  // namespace relmat
