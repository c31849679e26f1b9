// Diagnostics of G against the pedigree: statistics, flags and a picture.
//
// check_formed runs before the adjustment and finds the likely duplicates on G as formed from the
// genotypes; write_diagnostics runs after the adjustment when $DIAGFILE names a prefix and writes
// <prefix>.txt (statistics and flags, each with its reason) and <prefix>.svg (histograms of the
// diagonals, the binned density of G against A22 off-diagonals with the flagged pairs marked, the
// row correlations). A22 is amat11, present when the pedigree was read; without it only G's own
// statistics, duplicates and diagonal outliers are reported. The files open through OutFile, so
// they never overwrite an input in `inputs` (the driver rejects a prefix that names a result file
// of the run); a file that cannot be written throws Error(kExitOutput). The messages on `warn`
// are the warnings for a G that is not finite (NaN or infinite elements: the files then say so,
// with their count and the first one, in place of the statistics and panels) and for an
// off-diagonal correlation of G with A22 below kWarnCorrelation. Nothing goes to the console.
//
// Cost: a streaming pass over the upper triangle of G as formed (duplicates), then one over G
// and A22 adjusted, column by column (no copy of either; one more over G only when its sums are
// not finite), plus O(nanimals) work arrays and fixed-size bins (under 1 MB); the picture's size is
// bounded whatever nanimals is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "matrix/backend.hpp"
#include "state/settings.hpp"

namespace relmat {

namespace diag {

inline constexpr double kDuplicate = 0.95;  // standardised G at or above: one animal twice
// A diagonal outlier: G(i,i) - A22(i,i) (without A22, G(i,i)) further from the herd's median
// than kDiagonalZ times 1.4826 MAD, the MAD floored at kDiagonalFloor, and by kDiagonalGap at
// least.
inline constexpr double kDiagonalZ = 5.0;
inline constexpr double kDiagonalGap = 0.1;
inline constexpr double kDiagonalFloor = 1e-3;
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

// The likely duplicates of G as formed from the genotypes, found before the adjustment: blending
// pulls a pair's G towards A22 and tuning adds an intercept, and either can hide one animal
// genotyped twice.
struct Formed {
  std::vector<Flag> dups;       // this process's pairs, the worst kept; value: G as formed
  std::int64_t duplicates = 0;  // this process's count of them
};
// The pairs (i0 + i, j), i < m, all above the diagonal, of column j of G as formed (gc; A22 in ac,
// null without); gis[i] = 1/sqrt(G(i,i)) of G as formed, 0 where G(i,i) is not positive.
void find_duplicates(Formed& f, const std::vector<double>& gis, std::size_t j, std::size_t i0,
                     std::size_t m, const double* gc, const double* ac);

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
  // The diagonal outliers' centre and scale: median and 1.4826 MAD (floored) of G(i,i) - A22(i,i),
  // or of G(i,i) without A22.
  double diag_centre = 0.0, diag_spread = 0.0;
  Histogram g_diag_hist, a_diag_hist, g_off_hist, row_hist;
  Grid density;
  // Elements of G (the upper triangle with the diagonal) that are NaN or infinite, and the first
  // of them in column order. When there are any, the report holds nothing computed from G: the
  // files say that G is not finite instead.
  std::int64_t nan = 0, infinite = 0;
  std::int64_t first_row = -1, first_col = -1;
  bool finite() const { return nan == 0 && infinite == 0; }
};

// The pass. `g` and `a` are n x n column-major (a may be null); `parent` is n x 2 as gparent
// (may be null).
Report analyse(const double* g, const double* a, std::size_t n, const std::int32_t* parent);

// The pass in steps, for a matrix held in pieces (the blocks of one process, whose sums, bins and
// flags are then combined): start from the whole diagonals, add the upper part of columns in runs
// of consecutive rows, count the parent pairs, put in the duplicates found on G as formed
// (Start::dups and Report::duplicates), finish. analyse() takes the same steps over whole
// columns, its one G standing for G as formed.

// Sums of one variable, or of two for their covariance.
struct Sums {
  double n = 0.0, x = 0.0, xx = 0.0, y = 0.0, yy = 0.0, xy = 0.0;
  void add(const Sums& o, double w = 1.0) {
    n += w * o.n, x += w * o.x, xx += w * o.xx, y += w * o.y, yy += w * o.yy, xy += w * o.xy;
  }
  double var_x() const;
  double var_y() const;
  double cov() const;
  double corr() const;
};

struct Start {
  Report r;  // the diagonals' statistics and the bins' ranges, then the counts
  std::vector<double> gd, ad, gis;  // the diagonals of G and A22 (empty without), 1/sqrt(G(i,i))
  Sums dsum, off;                   // over the diagonals; over the off-diagonal pairs added
  double gdlo = 0.0, gdhi = 0.0, adlo = 0.0, adhi = 0.0;  // the diagonals' ranges
  double golo = 0.0, gohi = 0.0, aolo = 0.0, aohi = 0.0;  // the off-diagonals' ranges so far
  double gbound = 0.0, gscale = 0.0, ascale = 0.0;        // the density bins
  std::vector<double> rx, rxx, ry, ryy, rxy;  // per animal: row sums of G, G², A, A², GA
  std::vector<Flag> dups;  // the duplicate pairs find_duplicates found (the worst, kept)
};

// `gd` and `ad` (empty without A22): the n diagonal elements.
Start start(std::vector<double> gd, std::vector<double> ad);
// Elements (i0 + i, j), i < m, of column j, all above the diagonal: gc[i] of G and ac[i] of
// A22 (ac null without A22).
void add_run(Start& st, std::size_t j, std::size_t i0, std::size_t m, const double* gc,
             const double* ac);
// More than 4 kMaxPairFlags duplicate pairs: keeps the kMaxPairFlags worst.
void keep_worst(std::vector<Flag>& dups);
// The genotyped parent-offspring pairs of `parent` (n x 2 as gparent).
std::int64_t parent_pairs(const std::int32_t* parent, std::size_t n);
// The flagged parent-offspring pairs among those whose G (and A22) element `at` gives (false:
// not here), the first kMaxPairFlags of them into `f` in pair order (2 offspring + parent,
// appended to `order` when given); returns how many are flagged.
std::int64_t parent_flags(const Start& st, const std::int32_t* parent,
                          const std::function<bool(std::size_t, std::size_t, double&, double&)>& at,
                          std::vector<Flag>& f, std::vector<std::int64_t>* order);
// Whether G may hold NaN or infinity, from the sums of the pass: only then are its elements
// counted, by count_nonfinite over the runs of the upper triangle (the diagonal included), then
// combined (the counts summed, the first taken as the smallest row + column n).
bool maybe_nonfinite(const Start& st);
struct NonFinite {
  std::int64_t nan = 0, infinite = 0;
  std::int64_t first = -1;  // row + column n of the first in column order; -1: none
};
void count_nonfinite(NonFinite& c, std::size_t n, std::size_t j, std::size_t i0, std::size_t m,
                     const double* gc);
// The combined counts into the report of an n x n G.
void set_nonfinite(Report& r, const NonFinite& c, std::size_t n);
// The report from the steps' sums, with the parent flags given (at most kMaxPairFlags);
// r.parent_pairs and r.parents_flagged are the caller's to set, and so are the non-finite
// counts, before: a report of a G that is not finite is not finished beyond its counts.
Report finish(Start& st, std::vector<Flag> parents);

// The two files' contents; `ids` are the animal IDs in matrix order.
std::string text_report(const Report& r, const std::int32_t* ids);
std::string svg_picture(const Report& r, const std::int32_t* ids);
// "G is not finite: <count> of its <elements> ...; the first is at row <i>, column <j> (animals
// <id> and <id>)", for a report of a G that is not finite.
std::string nonfinite_notice(const Report& r, const std::int32_t* ids);
// Writes <prefix>.txt and <prefix>.svg of `r` through OutFile (never over an input in `inputs`)
// and warns on `warn` when G is not finite or, with A22, when G's off-diagonal correlation with
// it is low. Neither file holds a number that is not one (no "nan" or "inf").
void write_report(const Report& r, const std::string& prefix, const std::int32_t* ids,
                  std::ostream& warn, const InputRegistry& inputs);

}  // namespace diag

// Collective, before the adjustment, when $DIAGFILE (s.diagfile) names a prefix (otherwise it
// returns nothing): the likely duplicates of G as formed, each process over its own blocks. One
// pass over the upper triangle of G.
diag::Formed check_formed(const settings& s, const Matrix& gm, const Matrix* am, Backend& be);

// Collective over the backend: every process passes over the runs of its own blocks of G (and
// A22), the sums, ranges, bins and row sums are combined and the flagged pairs gathered on the
// first process, which finishes the report and writes the files, under s.diagfile. `am` is A22
// (null without a pedigree); `idnum` are the animals' IDs in matrix order; `gparent` (n x 2 as
// the run's gparent; not read when empty or without A22) gives the parent pairs; `formed` is what
// check_formed found before the adjustment (the pairs' values become those of G adjusted).
void write_diagnostics(const settings& s, std::span<const std::int32_t> idnum,
                       std::span<const std::int32_t> gparent, const Matrix& gm, const Matrix* am,
                       Backend& be, std::ostream& warn, const InputRegistry& inputs,
                       diag::Formed formed);

}  // namespace relmat
