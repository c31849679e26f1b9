// G after the product: its adjustment towards A, and the inversion with the log-determinant, over
// the matrix backend (matrix/backend.hpp): the same steps, sums and messages on one process or
// many.
//
// adjust_g runs the adjustment steps in place, in storage order, and writes their report
// records; `am` (A22, the same layout) is read when agscale > 0 or the blend is on; with
// agscale = 2 the means are taken over the base block through basepos.
// invert_g factorises and inverts gm in place and sets `logdet` (1.0 unless detneed = 1); it
// returns false after writing the failure records (the run then stops with code 16). A G holding
// NaN or infinity fails as a factorisation at the first column holding one, and an inverse
// holding one fails as an inversion at that column. BLAS work buffers that the address space
// cannot hold throw Error(kExitMemory) after their allocation line. Only adjust_g and the
// log-determinant record of invert_g print on success. Both are collective.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "base/memory.hpp"
#include "base/record.hpp"
#include "matrix/backend.hpp"
#include "state/genomevar.hpp"

namespace relmat {

void adjust_g(genomevar& g, Matrix& gm, const Matrix* am, Backend& be, RecordWriter& console);
// On failure `cause`, when given, receives a one-line reason for standard error when the
// LAPACK status alone does not tell it (a non-finite G or inverse); otherwise it stays empty.
// After the factorisation the reciprocal condition number of G is estimated (about n^2 work, and
// a pass over G for its 1-norm before); below kNearlySingular a warning goes to `warn` and the
// inversion goes on.
bool invert_g(const genomevar& g, Matrix& gm, Backend& be, RecordWriter& console,
              std::ostream& warn, double& logdet, std::string* cause = nullptr);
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

// The console records of a failed factorisation / inversion with LAPACK status s (s != 0).
void report_potrf_failure(RecordWriter& console, int s);
void report_potri_failure(RecordWriter& console, int s);
// The console record of G's log-determinant ($CAL_DET 1).
void report_logdet(RecordWriter& console, double logdet);
// The end of the cause of a failed inversion whose result holds NaN or Infinity.
inline constexpr const char* kBeyondDouble =
    ": G is too close to 0 or to singular to invert in double precision";

// The records of adjust_g from the results they show: the means and factors (agscale > 0), and
// the statistics.
void report_means(const genomevar& g, RecordWriter& out);
void report_statistics(const genomevar& g, RecordWriter& out);

// Collective: the first element of the upper triangle (diagonal included) that is NaN or
// infinite, in the storage order of the whole matrix, the same on every process.
struct NonFinite {
  bool found = false;
  bool nan = false;
  std::size_t row = 0, col = 0;
};
NonFinite first_nonfinite_upper(const Matrix& m, Backend& be);
// "G holds NaN: <what made it>" for the element `at` of g.gmatrix, from the adjustment results.
std::string nonfinite_cause(const genomevar& g, const NonFinite& at);

}  // namespace grm

}  // namespace relmat
