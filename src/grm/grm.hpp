// G after the product: its adjustment towards A, and the inversion with the log-determinant, over
// the matrix backend (matrix/backend.hpp): the same steps, sums and messages on one process or
// many.
//
// adjust_g runs the adjustment (grm/adjustment.hpp) in place, in storage order, writes its
// records (from the counts and sum2pq given) and returns what it found; `am` (A22, the same
// layout) is read when agscale > 0 or the blend is on; with agscale = 2 the means are taken over
// the base block through `basepos`, the genotyped base animals' positions.
// invert_g factorises and inverts gm in place and sets `logdet` (1.0 unless detneed = 1); it
// returns false after writing the failure records (the run then stops with code 16). A G holding
// NaN or infinity fails as a factorisation at the first column holding one (its cause told from
// the counts and the adjustment, nonfinite_cause), and an inverse
// holding one fails as an inversion at that column. BLAS work buffers that the address space
// cannot hold throw Error(kExitMemory) after their allocation line. Only adjust_g and the
// log-determinant record of invert_g print on success. Both are collective.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "base/memory.hpp"
#include "base/record.hpp"
#include "grm/adjustment.hpp"
#include "matrix/backend.hpp"
#include "state/settings.hpp"

namespace relmat {

grm::Adjusted adjust_g(const settings& s, const counts& k, double sum2pq,
                       std::span<const std::int32_t> basepos, Matrix& gm, const Matrix* am,
                       Backend& be, RecordWriter& console);
// On failure `cause`, when given, receives a one-line reason for standard error when the
// LAPACK status alone does not tell it (a non-finite G or inverse); otherwise it stays empty.
// After the factorisation the reciprocal condition number of G is estimated (about n^2 work, and
// a pass over G for its 1-norm before); below kNearlySingular a warning goes to `warn` and the
// inversion goes on.
bool invert_g(const settings& set, const counts& k, const grm::Adjusted& adjusted, Matrix& gm,
              Backend& be, RecordWriter& console, std::ostream& warn, double& logdet,
              std::string* cause = nullptr);
// Collective: nneg, the elements of G below 0 (the upper triangle counted twice off the
// diagonal).
std::int64_t count_negatives(const Matrix& gm, Backend& be);

namespace grm {

// Width of the labels of the adjustment and log-determinant records.
inline constexpr int kLabelWidth = 46;
// A reciprocal condition number below this leaves too few exact digits in the inverse.
inline constexpr double kNearlySingular = 1e-12;

// Collective: the 1-norm of the symmetric matrix whose upper triangle m holds.
double norm1_upper(const Matrix& m, Backend& be);

// A matrix whose inverse is checked: its name in the warning and what the user can do about it.
struct Checked {
  const char* name;
  const char* remedy;
};
// The warning on `warn` that `what` is nearly singular: its reciprocal condition number `rcond`
// (an estimate) is below kNearlySingular. Nothing otherwise.
void warn_if_nearly_singular(double rcond, const Checked& what, std::ostream& warn);
// Collective: Backend::factorise of the symmetric positive definite m in place, its status
// returned; once it succeeds, the estimate of its reciprocal condition number (Backend::rcond,
// about n^2 work, from the 1-norm taken before) goes to warn_if_nearly_singular.
int factorise_checked(Matrix& m, Backend& be, const Checked& what, std::ostream& warn);

// The console records of a failed factorisation / inversion with LAPACK status s (s != 0).
void report_potrf_failure(RecordWriter& console, int s);
void report_potri_failure(RecordWriter& console, int s);
// The console record of G's log-determinant ($CAL_DET 1).
void report_logdet(RecordWriter& console, double logdet);
// The end of the cause of a failed inversion whose result holds NaN or Infinity.
inline constexpr const char* kBeyondDouble =
    ": G is too close to 0 or to singular to invert in double precision";

// Collective: the first element of the upper triangle (diagonal included) that is NaN or
// infinite, in the storage order of the whole matrix, the same on every process.
struct NonFinite {
  bool found = false;
  bool nan = false;
  std::size_t row = 0, col = 0;
};
NonFinite first_nonfinite_upper(const Matrix& m, Backend& be);
// "G holds NaN: <what made it>" for the element `at` of G adjusted, from the settings, the counts
// and what the adjustment found.
std::string nonfinite_cause(const settings& s, const counts& k, const Adjusted& a,
                            const NonFinite& at);

}  // namespace grm

}  // namespace relmat
