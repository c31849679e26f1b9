// Diagnostics of G against the pedigree: statistics, flags and a picture.
//
// write_diagnostics runs after the adjustment when $DIAGFILE names a prefix and writes
// <prefix>.txt (statistics and flags, each with its reason) and <prefix>.svg (histograms of the
// diagonals, the binned density of G against A22 off-diagonals with the flagged pairs marked, the
// row correlations). A22 is amat11, present when the pedigree was read; without it only G's own
// statistics, duplicates and diagonal outliers are reported. The files open through OutFile, so
// they never overwrite an input in `inputs` (the driver rejects a prefix that names a result file
// of the run); a file that cannot be written throws Error(kExitOutput). The one message on `warn`
// is the warning for an off-diagonal correlation of G with A22 below kWarnCorrelation. Nothing
// goes to the console.
//
// Cost: one streaming pass over the upper triangle of G and of A22, column by column (no copy of
// either), plus O(nanimals) work arrays and fixed-size bins (under 1 MB); the picture's size is
// bounded whatever nanimals is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "state/genomevar.hpp"

namespace relmat {

void write_diagnostics(const genomevar& g, std::ostream& warn, const InputRegistry& inputs);

namespace diag {

inline constexpr double kDuplicate = 0.95;          // standardised G at or above: one animal twice
inline constexpr double kDiagonalSd = 3.0;          // a diagonal further than this many SD
inline constexpr double kParentLow = 0.25;          // G of a parent and its offspring below this
inline constexpr double kParentFar = 0.25;          // standardised G further than this from 0.5
inline constexpr double kRowZ = -3.5;               // robust z of a row correlation at or below
inline constexpr double kRowGap = 0.3;              // ... and at least this far below the median
inline constexpr double kWarnCorrelation = 0.3;     // off-diagonal G-A22 correlation below: warn
inline constexpr std::size_t kMaxPairFlags = 1000;  // pair flags kept of each kind (all counted)

struct Moments {
  std::int64_t count = 0;
  double mean = 0.0, sd = 0.0, min = 0.0, max = 0.0;
};

struct Flag {
  enum Kind { kDuplicate, kDiagonal, kParent, kRow };
  Kind kind;
  std::int64_t i = 0, k = -1;  // animal positions; k = -1 for a flag on one animal
  double value = 0.0;          // duplicate, parent: G(i, k); diagonal: G(i, i); row: correlation
  double standardised = 0.0;   // duplicate, parent: G(i,k)/sqrt(G(i,i)G(k,k)); diagonal, row: z
  double a = 0.0;              // duplicate, parent: A22(i, k) (NaN without A22)
};

// Counts over equal-width bins of [lo, hi]; values outside go to the end bins.
struct Histogram {
  double lo = 0.0, hi = 1.0;
  std::vector<std::uint64_t> count;
};

// Counts over a square grid of bins: x = A22 off-diagonal, y = G off-diagonal.
struct Grid {
  double xlo = 0.0, xhi = 1.0, ylo = 0.0, yhi = 1.0;
  std::size_t bins = 0;
  std::vector<std::uint64_t> count;  // x fastest
};

struct Report {
  std::int64_t n = 0;
  bool with_a = false;
  Moments g_diag, g_off, a_diag, a_off;
  // Correlations of G with A22 over all elements (the full square), the diagonals and the
  // off-diagonals; NaN when undefined. Regression of G on A22 over all elements: G = a + b A22.
  double r_all = 0.0, r_diag = 0.0, r_off = 0.0, reg_a = 0.0, reg_b = 0.0;
  std::vector<Flag> flags;  // duplicates, diagonals, parents, rows; each kind worst first
  std::int64_t duplicates = 0, parent_pairs = 0, parents_flagged = 0;
  std::vector<double> row_r;  // per animal with A22: its row correlation (NaN: undefined)
  double row_median = 0.0, row_spread = 0.0;
  Histogram g_diag_hist, a_diag_hist, g_off_hist, row_hist;
  Grid density;
};

// The pass. `g` and `a` are n x n column-major (a may be null); `parent` is n x 2 as gparent
// (may be null).
Report analyse(const double* g, const double* a, std::size_t n, const std::int32_t* parent);

// The two files' contents; `ids` are the animal IDs in matrix order.
std::string text_report(const Report& r, const std::int32_t* ids);
std::string svg_picture(const Report& r, const std::int32_t* ids);

}  // namespace diag

}  // namespace relmat
