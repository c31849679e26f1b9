/*
 * Compares a genomic matrix G with a pedigree matrix A22 and reports its statistics, correlations
 * and suspect animals as text and a picture. start() takes the diagonals and sets the bin ranges,
 * add_run() adds runs of elements above the diagonal to the same Start, and finish() turns the
 * totals into a Report, so they must run in that order. analyse() does this for whole matrices in
 * memory. write_diagnostics() does it for a distributed matrix, combining each process's partial
 * totals before the first process finishes and writes. Duplicates are searched separately with
 * check_formed(), on G before its adjustment.
 */
#include "diag/diag.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "base/outfile.hpp"
#include "base/progress.hpp"

namespace relmat {

namespace diag {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kGridBins = 256;  // fine bins (512 KB: a larger grid costs cache misses)
constexpr std::size_t kHistBins = 40;

}  // namespace

// The variance divides by n, not n - 1. Rounding can leave the difference slightly below zero for
// nearly constant data, so it is clamped before corr() takes a square root; no data gives NaN.
double Sums::var_x() const { return n > 0 ? std::max(0.0, xx / n - (x / n) * (x / n)) : kNaN; }
double Sums::var_y() const { return n > 0 ? std::max(0.0, yy / n - (y / n) * (y / n)) : kNaN; }
double Sums::cov() const { return n > 0 ? xy / n - (x / n) * (y / n) : kNaN; }
// The divisor n cancels between the covariance and the variances, so the choice of n or n - 1 does
// not matter here. A constant series, a single pair or no data gives NaN instead of a division by
// zero.
double Sums::corr() const {
  const double d = var_x() * var_y();
  return d > 0.0 ? cov() / std::sqrt(d) : kNaN;
}

namespace {

// Turns one half of the sums into printable moments: y false reads G's sums, y true those of A22.
// The extremes come from the caller. With no elements the default Moments are returned, apart from
// the count.
Moments moments(const Sums& s, bool y, double lo, double hi) {
  Moments m;
  m.count = static_cast<std::int64_t>(s.n);
  if (s.n <= 0) return m;
  // For the values 1, 2, 3 the sum is 6 and the sum of squares 14: mean 2, (14 - 6 * 2) / 2 = 1,
  // SD 1. A single value has SD 0.
  const double sum = y ? s.y : s.x, sq = y ? s.yy : s.xx;
  m.mean = sum / s.n;
  // Sample SD, n - 1 in the denominator.
  m.sd = s.n > 1 ? std::sqrt(std::max(0.0, (sq - sum * m.mean) / (s.n - 1))) : 0.0;
  m.min = lo;
  m.max = hi;
  return m;
}

// The density grid's cells of a G and an A22 value, the ends taking what lies beyond.
struct GridBins {
  double gbound, gscale, alo, ascale;
  // The range is tested before the cast because converting a negative or too large double to an
  // unsigned integer is undefined. With gbound 1 the scale is 256 / 2 = 128, so G = 0.5 falls in
  // bin 1.5 * 128 = 192, and G = 1 gives 256, which is taken into bin 255.
  static std::size_t clamp(double f) {
    return f <= 0.0 ? std::size_t{0} : f >= kGridBins ? kGridBins - 1 : static_cast<std::size_t>(f);
  }
  std::size_t g(double v) const { return clamp((v + gbound) * gscale); }
  std::size_t a(double v) const { return clamp((v - alo) * ascale); }
};

// Equal bins over [lo, hi], which needs hi > lo. With lo 0, hi 2 and 40 bins, 0.5 goes to bin 10;
// hi itself would be bin 40 and is put in bin 39.
std::size_t bin_of(double v, double lo, double hi, std::size_t bins) {
  if (!(v > lo)) return 0;  // NaN too
  const double f = (v - lo) / (hi - lo) * static_cast<double>(bins);
  return f >= static_cast<double>(bins) ? bins - 1 : static_cast<std::size_t>(f);
}

// Bins the values between lo and hi and leaves NaN out of the counts. The range kept in the result
// can be wider than the one asked for, so callers that need matching axes must read it back from
// the result.
Histogram histogram(const std::vector<double>& v, double lo, double hi) {
  Histogram h;
  // An empty or reversed range becomes one unit either side of lo: all values at 1 give [0, 2] and
  // land in bin 20. hi is set first because it needs the old lo.
  if (!(hi > lo)) hi = lo + 1.0, lo -= 1.0;
  h.lo = lo;
  h.hi = hi;
  h.count.assign(kHistBins, 0);
  for (double x : v) {
    if (!std::isnan(x)) ++h.count[bin_of(x, lo, hi, kHistBins)];
  }
  return h;
}

// Takes its own copy because nth_element reorders it. For {4, 1, 3, 2}, h is 2 and v[2] becomes 3;
// the lower half then holds 1 and 2 in some order, its largest is 2, and the median is 2.5. No
// values give NaN.
double median_of(std::vector<double> v) {
  if (v.empty()) return kNaN;
  const std::size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  double m = v[h];
  if (v.size() % 2 == 0)
    m = (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h))) / 2;
  return m;
}

}  // namespace

// Prepares the shared state from the complete diagonals of G and A22. An empty ad means that there
// is no A22, and later steps test for that. For a distributed matrix both vectors must already be
// combined, since each process derives the same scales and bins from them.
Start start(std::vector<double> gd, std::vector<double> ad) {
  Start st;
  Report& r = st.r;
  const std::size_t n = gd.size();
  const bool am = !ad.empty();
  r.n = static_cast<std::int64_t>(n);
  r.with_a = am;
  st.gd = std::move(gd);
  st.ad = std::move(ad);
  if (n == 0) return st;

  // The diagonals first: they scale every pair and fix the bin ranges.
  st.gis.resize(n);
  Sums& dsum = st.dsum;
  double& gdlo = st.gdlo;
  double& gdhi = st.gdhi;
  double& adlo = st.adlo;
  double& adhi = st.adhi;
  // Start from the infinities so that the first value replaces both ends.
  gdlo = kInf, gdhi = -kInf, adlo = kInf, adhi = -kInf;
  for (std::size_t i = 0; i < n; ++i) {
    const double g = st.gd[i];
    // The factor 1 / sqrt(G(i,i)) standardises an element like a correlation: with both diagonals
    // 2, an element 1.96 becomes 0.98. A diagonal that is zero or negative has no root, so its
    // factor is 0 and finite elements of that animal standardise to 0.
    st.gis[i] = g > 0.0 ? 1.0 / std::sqrt(g) : 0.0;
    gdlo = std::min(gdlo, g), gdhi = std::max(gdhi, g);
    dsum.n += 1, dsum.x += g, dsum.xx += g * g;
    if (am) {
      const double a = st.ad[i];
      adlo = std::min(adlo, a), adhi = std::max(adhi, a);
      dsum.y += a, dsum.yy += a * a, dsum.xy += g * a;
    }
  }
  r.g_diag = moments(dsum, false, gdlo, gdhi);
  if (am) r.a_diag = moments(dsum, true, adlo, adhi);

  // Off-diagonals of a positive semi-definite matrix lie within the largest diagonal (Cauchy-
  // Schwarz); anything beyond goes to the end bins, and the statistics keep the true range.
  st.gbound = std::max({std::fabs(gdlo), std::fabs(gdhi), 1e-12});
  Grid& grid = r.density;
  Histogram& goff = r.g_off_hist;
  goff.lo = -st.gbound, goff.hi = st.gbound;
  // With A22 these bins stay zero during the pass, and finish() fills them from the density grid;
  // without it add_run() counts into them directly.
  goff.count.assign(kGridBins, 0);
  if (am) {
    grid.bins = kGridBins;
    // The A22 axis includes 0, where unrelated pairs lie, and the floor again keeps its width
    // above zero for ascale.
    grid.xlo = std::min(0.0, adlo), grid.xhi = std::max({adhi, std::fabs(adlo), 1e-12});
    grid.ylo = -st.gbound, grid.yhi = st.gbound;
    grid.count.assign(kGridBins * kGridBins, 0);
  }
  st.gscale = static_cast<double>(kGridBins) / (2 * st.gbound);
  st.ascale = am ? static_cast<double>(kGridBins) / (grid.xhi - grid.xlo) : 0.0;
  // Row sums for the row correlations: the pair (i, j), i < j, counts for row i and for row j.
  // Row sums of G, G², A, A², GA (structure of arrays: the row updates vectorise).
  st.rx.assign(am ? n : 0, 0.0);
  // Copies of rx, so all five have n zeros with A22 and are empty without it.
  st.rxx = st.ry = st.ryy = st.rxy = st.rx;
  st.golo = kInf, st.gohi = -kInf, st.aolo = kInf, st.aohi = -kInf;
  return st;
}

// Adds the m elements of column j that start at row i0. gc points at the G values and ac at the
// A22 values of the same elements, null without A22. The run must end above the diagonal (i0 + m
// <= j) and each pair may be given only once, or the row sums and counts would no longer match the
// n - 1 elements finish() assumes per row.
void add_run(Start& st, std::size_t j, std::size_t i0, std::size_t m, const double* gc,
             const double* ac) {
  if (m == 0) return;
  Report& r = st.r;
  Grid& grid = r.density;
  Histogram& goff = r.g_off_hist;
  const GridBins bins{st.gbound, st.gscale, grid.xlo, st.ascale};
  Sums col;  // this run's part, added once: shorter sums keep more digits
  // Reading the first element is why an empty run has to return earlier.
  double lo = gc[0], hi = gc[0];
  if (ac) {
    // Row sums for the row correlations: the pair (i, j), i < j, counts for row i and for row j.
    double* rx = st.rx.data() + i0;
    double* rxx = st.rxx.data() + i0;
    double* ry = st.ry.data() + i0;
    double* ryy = st.ryy.data() + i0;
    double* rxy = st.rxy.data() + i0;
    double alo = ac[0], ahi = ac[0];
    // Sums in four lanes, so that the loop vectorises without reassociating by itself.
    double sx[4] = {}, sxx[4] = {}, sy[4] = {}, syy[4] = {}, sxy[4] = {};
    double glo[4] = {lo, lo, lo, lo}, ghi[4] = {hi, hi, hi, hi};
    double alo4[4] = {alo, alo, alo, alo}, ahi4[4] = {ahi, ahi, ahi, ahi};
    std::size_t i = 0;
    // Whole blocks of four go to the lanes and the rest to lane 0: a run of 10 handles elements 0
    // to 7 here and 8 and 9 in the next loop. The rows i0 + i are all different within a run, so
    // their updates do not overlap.
    for (; i + 4 <= m; i += 4) {
      for (int l = 0; l < 4; ++l) {
        const double g = gc[i + l], a = ac[i + l];
        sx[l] += g, sxx[l] += g * g, sy[l] += a, syy[l] += a * a, sxy[l] += g * a;
        glo[l] = g < glo[l] ? g : glo[l], ghi[l] = g > ghi[l] ? g : ghi[l];
        alo4[l] = a < alo4[l] ? a : alo4[l], ahi4[l] = a > ahi4[l] ? a : ahi4[l];
        rx[i + l] += g, rxx[i + l] += g * g, ry[i + l] += a, ryy[i + l] += a * a;
        rxy[i + l] += g * a;
      }
    }
    for (; i < m; ++i) {
      const double g = gc[i], a = ac[i];
      sx[0] += g, sxx[0] += g * g, sy[0] += a, syy[0] += a * a, sxy[0] += g * a;
      glo[0] = std::min(glo[0], g), ghi[0] = std::max(ghi[0], g);
      alo4[0] = std::min(alo4[0], a), ahi4[0] = std::max(ahi4[0], a);
      rx[i] += g, rxx[i] += g * g, ry[i] += a, ryy[i] += a * a, rxy[i] += g * a;
    }
    for (int l = 0; l < 4; ++l) {
      col.x += sx[l], col.xx += sxx[l], col.y += sy[l], col.yy += syy[l], col.xy += sxy[l];
      lo = std::min(lo, glo[l]), hi = std::max(hi, ghi[l]);
      alo = std::min(alo, alo4[l]), ahi = std::max(ahi, ahi4[l]);
    }
    // Every element of this run also belongs to row j by symmetry, so row j takes the run's totals
    // in one step, while the rows i were updated one element at a time.
    st.rx[j] += col.x, st.rxx[j] += col.xx, st.ry[j] += col.y, st.ryy[j] += col.yy;
    st.rxy[j] += col.xy;
    // Counting is kept out of the vector loop because two elements may fall in the same cell. The
    // A22 bin runs fastest: A22 bin 3 with G bin 2 is cell 3 + 2 * 256 = 515.
    for (i = 0; i < m; ++i) ++grid.count[bins.a(ac[i]) + bins.g(gc[i]) * kGridBins];
    st.aolo = std::min(st.aolo, alo), st.aohi = std::max(st.aohi, ahi);
  } else {
    for (std::size_t i = 0; i < m; ++i) {
      const double g = gc[i];
      col.x += g, col.xx += g * g;
      lo = std::min(lo, g), hi = std::max(hi, g);
      ++goff.count[bins.g(g)];
    }
  }
  col.n = static_cast<double>(m);
  st.off.add(col);
  st.golo = std::min(st.golo, lo), st.gohi = std::max(st.gohi, hi);
}

// Looks for pairs whose standardised G reaches kDuplicate in the run of column j from row i0. It
// needs only the factors in gis, so it can work on G before start() has been called. The count in
// f covers every pair found, while the list may be cut by keep_worst().
void find_duplicates(Formed& f, const std::vector<double>& gis, std::size_t j, std::size_t i0,
                     std::size_t m, const double* gc, const double* ac) {
  const double* gi = gis.data() + i0;
  const double gj = gis[j];
  int any = 0;
  // The comparison is collected without a branch, so the usual run with no duplicate costs one
  // simple scan. A NaN compares false and is not taken for a duplicate, here or in the second
  // look.
  for (std::size_t i = 0; i < m; ++i) any |= gc[i] * gi[i] * gj >= kDuplicate;
  if (!any) return;  // rare: a second look at this run only
  for (std::size_t i = 0; i < m; ++i) {
    const double sd = gc[i] * gi[i] * gj;
    if (!(sd >= kDuplicate)) continue;
    ++f.duplicates;
    f.dups.push_back({Flag::kDuplicate, static_cast<std::int64_t>(i0 + i),
                      static_cast<std::int64_t>(j), gc[i], sd, ac ? ac[i] : kNaN});
  }
  keep_worst(f.dups);
}

void keep_worst(std::vector<Flag>& dups) {
  // Waiting until the list is over four times the limit spreads the cost of the selection over
  // many additions. A flag dropped here has at least kMaxPairFlags others as high or higher, so
  // the worst of all pairs seen remain listed. The result is not sorted; finish() does that.
  if (dups.size() <= 4 * kMaxPairFlags) return;
  // Keep the worst; Report::duplicates counts them all.
  std::nth_element(dups.begin(), dups.begin() + static_cast<std::ptrdiff_t>(kMaxPairFlags),
                   dups.end(),
                   [](const Flag& x, const Flag& y) { return x.standardised > y.standardised; });
  dups.resize(kMaxPairFlags);
}

// Checks each recorded parent against G and returns how many pairs fail. parent holds n indices
// for one parent followed by n for the other, negative where there is none. The callback at()
// supplies the pair's G and A22, or returns false if this process does not hold the element, so
// the sum of the counts over all processes covers each pair once. The list stops at kMaxPairFlags
// but the count goes on.
std::int64_t parent_flags(const Start& st, const std::int32_t* parent,
                          const std::function<bool(std::size_t, std::size_t, double&, double&)>& at,
                          std::vector<Flag>& f, std::vector<std::int64_t>* order) {
  const std::size_t n = st.gd.size();
  const bool am = !st.ad.empty();
  const std::vector<double>& gis = st.gis;
  std::int64_t flagged = 0;
  for (std::size_t k = 0; k < n; ++k) {
    for (int s = 0; s < 2; ++s) {
      const std::int32_t p = parent[k + static_cast<std::size_t>(s) * n];
      if (p < 0 || static_cast<std::size_t>(p) == k) continue;
      const std::size_t up = static_cast<std::size_t>(p);
      double g = 0.0, a = kNaN;
      if (!at(k, up, g, a)) continue;
      const double sd = g * gis[k] * gis[up];
      // Either test is enough: a low G itself, or a standardised G far from the 0.5 expected of
      // parent and offspring. Standardised 0.45, for example, is 0.05 away.
      if (g < kParentLow || std::fabs(sd - 0.5) > kParentFar) {
        ++flagged;
        if (!am) a = kNaN;
        if (f.size() < kMaxPairFlags) {
          f.push_back({Flag::kParent, static_cast<std::int64_t>(up), static_cast<std::int64_t>(k),
                       g, sd, a});
          // The key rises with the order of this loop, offspring by offspring and then by parent
          // slot: offspring 3 with slot 1 gives 7. write_diagnostics() uses it to restore that
          // order after gathering.
          if (order) order->push_back(static_cast<std::int64_t>(2 * k + s));
        }
      }
    }
  }
  return flagged;
}

// Counts the pairs by the same rule as parent_flags(), skipping absent parents and an animal given
// as its own parent, so that the flagged count is a part of this total.
std::int64_t parent_pairs(const std::int32_t* parent, std::size_t n) {
  std::int64_t pairs = 0;
  for (std::size_t k = 0; k < n; ++k) {
    for (int s = 0; s < 2; ++s) {
      const std::int32_t p = parent[k + static_cast<std::size_t>(s) * n];
      if (p >= 0 && static_cast<std::size_t>(p) != k) ++pairs;
    }
  }
  return pairs;
}

// A cheap test on sums that exist anyway. Finite elements can overflow a sum too, so a true result
// only calls for the exact count by count_nonfinite().
bool maybe_nonfinite(const Start& st) {
  // A NaN or an infinite element leaves its sum NaN or infinite; large finite elements may too.
  return !std::isfinite(st.dsum.x) || !std::isfinite(st.off.x);
}

void count_nonfinite(NonFinite& c, std::size_t n, std::size_t j, std::size_t i0, std::size_t m,
                     const double* gc) {
  for (std::size_t i = 0; i < m; ++i) {
    if (std::isfinite(gc[i])) continue;
    ++(std::isnan(gc[i]) ? c.nan : c.infinite);
    // A position in column order, row + column * n, so that the smallest is the first element by
    // column and then by row whatever order the runs come in. For n = 5, row 1 of column 3 is 16.
    // A negative first means that none was found yet.
    const std::int64_t at = static_cast<std::int64_t>(i0 + i + j * n);
    if (c.first < 0 || at < c.first) c.first = at;
  }
}

void set_nonfinite(Report& r, const NonFinite& c, std::size_t n) {
  r.nan = c.nan;
  r.infinite = c.infinite;
  if (c.first >= 0) {
    const std::int64_t nn = static_cast<std::int64_t>(n);
    // Undoes the column order: with n = 5, 16 gives row 16 % 5 = 1 and column 16 / 5 = 3, both
    // counted from 0.
    r.first_row = c.first % nn;
    r.first_col = c.first / nn;
  }
}

// Computes everything that needs the complete totals. It moves the report and the duplicate list
// out of st, so it can be called only once for each Start. An empty G, or one already marked as
// not finite by set_nonfinite(), returns before any statistic is made.
Report finish(Start& st, std::vector<Flag> parents) {
  Report& r = st.r;
  const std::size_t n = st.gd.size();
  if (n == 0 || !r.finite()) return std::move(r);
  const bool am = !st.ad.empty();
  const std::vector<double>& gd = st.gd;
  const Sums& dsum = st.dsum;
  const Sums& off = st.off;
  Histogram& goff = r.g_off_hist;
  const Grid& grid = r.density;
  if (n > 1) {
    r.g_off = moments(off, false, st.golo, st.gohi);
    if (am) {
      r.a_off = moments(off, true, st.aolo, st.aohi);
      for (std::size_t y = 0; y < kGridBins; ++y) {
        // Summing the grid over the A22 bins leaves the distribution of G alone, since both use
        // the same G bins.
        for (std::size_t x = 0; x < kGridBins; ++x) goff.count[y] += grid.count[x + y * kGridBins];
      }
    }
  }

  if (am) {
    Sums all = dsum;
    // Each pair was added once but stands twice in the symmetric matrix, hence the weight 2. For 4
    // animals that is 4 + 2 * 6 = 16 elements, the whole matrix.
    all.add(off, 2.0);
    r.r_all = all.corr();
    r.r_diag = dsum.corr();
    r.r_off = off.corr();
    const double va = all.var_y();
    // Least squares of G on A22: slope cov / var(A22), and an intercept that makes the line pass
    // through both means. A constant A22 has no slope, and the NaN carries over to the intercept.
    r.reg_b = va > 0.0 ? all.cov() / va : kNaN;
    r.reg_a = all.x / all.n - r.reg_b * all.y / all.n;
  }

  // Flags: duplicates (worst first), diagonals, parent-offspring pairs, rows.
  std::vector<Flag>& dups = st.dups;
  std::sort(dups.begin(), dups.end(),
            [](const Flag& x, const Flag& y) { return x.standardised > y.standardised; });
  if (dups.size() > kMaxPairFlags) dups.resize(kMaxPairFlags);
  r.flags = std::move(dups);
  if (n > 2) {
    // Each diagonal against its expectation, A22's 1 + F (without A22, against the herd's typical
    // diagonal), on a robust scale: the median and MAD of the deviations are not pulled by the
    // outliers themselves, nor by inbreeding the pedigree accounts for.
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = am ? gd[i] - st.ad[i] : gd[i];
    const double med = median_of(d);
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = std::fabs(d[i] - med);
    r.diag_centre = med;
    // For deviations 0, 0.01, 0.02, 0.03 and 0.5 the median is 0.02 and the MAD 0.01, so the
    // spread is 0.014826 before the floor, and the last animal does not inflate it. The floor also
    // prevents a division by zero when over half the deviations are equal.
    r.diag_spread = std::max(1.4826 * median_of(dev), kDiagonalFloor);
    std::vector<Flag> f;
    for (std::size_t i = 0; i < n; ++i) {
      const double z = (d[i] - med) / r.diag_spread;
      // Both tests must hold: in a very uniform herd a tiny difference can have a large z, and the
      // absolute gap keeps it from being flagged.
      if (std::fabs(z) > kDiagonalZ && std::fabs(d[i] - med) >= kDiagonalGap) {
        // The -1 marks a flag about one animal instead of a pair; text_report() prints a dash for
        // it.
        f.push_back({Flag::kDiagonal, static_cast<std::int64_t>(i), -1, gd[i], z, kNaN});
      }
    }
    std::sort(f.begin(), f.end(), [](const Flag& x, const Flag& y) {
      return std::fabs(x.standardised) > std::fabs(y.standardised);
    });
    r.flags.insert(r.flags.end(), f.begin(), f.end());
  }
  // Lowest G first, the pairs that least resemble parent and offspring.
  std::sort(parents.begin(), parents.end(),
            [](const Flag& x, const Flag& y) { return x.value < y.value; });
  r.flags.insert(r.flags.end(), parents.begin(), parents.end());
  if (am) {
    r.row_r.resize(n);
    std::vector<double> defined;
    for (std::size_t i = 0; i < n; ++i) {
      Sums ri;
      ri.n = static_cast<double>(n - 1);  // every element of the row but the diagonal
      ri.x = st.rx[i], ri.xx = st.rxx[i], ri.y = st.ry[i], ri.yy = st.ryy[i], ri.xy = st.rxy[i];
      r.row_r[i] = ri.corr();
      // Rows without a correlation, such as those where A22 is constant, are kept out of the
      // median but stay as NaN in row_r, so that its index is still the animal.
      if (!std::isnan(r.row_r[i])) defined.push_back(r.row_r[i]);
    }
    if (defined.size() > 2) {
      const double med = median_of(defined);
      std::vector<double> dev(defined.size());
      for (std::size_t i = 0; i < defined.size(); ++i) dev[i] = std::fabs(defined[i] - med);
      // 1.4826 MAD estimates the SD of a normal sample; a floor keeps a tight herd from turning
      // rounding noise into flags.
      const double spread = std::max(1.4826 * median_of(dev), 1e-3);
      r.row_median = med;
      r.row_spread = spread;
      std::vector<Flag> f;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = r.row_r[i];
        if (std::isnan(v)) continue;
        const double z = (v - med) / spread;
        // One-sided, unlike the diagonal test: only a row that agrees with A22 much less than the
        // others is suspect. The gap in r is required as well as the z.
        if (z <= kRowZ && med - v >= kRowGap) {
          f.push_back({Flag::kRow, static_cast<std::int64_t>(i), -1, v, z, kNaN});
        }
      }
      std::sort(f.begin(), f.end(), [](const Flag& x, const Flag& y) { return x.value < y.value; });
      r.flags.insert(r.flags.end(), f.begin(), f.end());
    }
    // If no row has a correlation the range stays reversed, and histogram() replaces it and counts
    // nothing.
    double lo = 1.0, hi = -1.0;
    for (double v : defined) lo = std::min(lo, v), hi = std::max(hi, v);
    r.row_hist = histogram(r.row_r, lo, hi);
  }
  const double adlo = st.adlo, adhi = st.adhi, gdlo = st.gdlo, gdhi = st.gdhi;
  // The range covers both diagonals, and A22's histogram takes it from the result, after any
  // widening, so that the two can be compared bin by bin.
  r.g_diag_hist = histogram(gd, std::min(gdlo, am ? adlo : gdlo), std::max(gdhi, am ? adhi : gdhi));
  if (am) r.a_diag_hist = histogram(st.ad, r.g_diag_hist.lo, r.g_diag_hist.hi);
  return std::move(r);
}

// Runs all steps on full n by n matrices stored by column, where element (i, j) is at i + j * n.
// am and parent may be null. Only the upper triangle is used for the pairs.
Report analyse(const double* gm, const double* am, std::size_t n, const std::int32_t* parent) {
  std::vector<double> gd(n), ad(am ? n : 0);
  for (std::size_t i = 0; i < n; ++i) {
    gd[i] = gm[i + i * n];
    if (am) ad[i] = am[i + i * n];
  }
  Start st = start(std::move(gd), std::move(ad));
  if (n == 0) return std::move(st.r);
  // One G here: as formed and adjusted alike.
  Formed formed;
  // Column j has j elements above the diagonal, so column 0 has none and is skipped. The factors
  // in st.gis come from start(), which has to run first.
  for (std::size_t j = 1; j < n; ++j)
    find_duplicates(formed, st.gis, j, 0, j, gm + j * n, am ? am + j * n : nullptr);
  st.dups = std::move(formed.dups);
  st.r.duplicates = formed.duplicates;
  for (std::size_t j = 1; j < n; ++j) add_run(st, j, 0, j, gm + j * n, am ? am + j * n : nullptr);
  if (maybe_nonfinite(st)) {
    NonFinite c;
    // Here the length is j + 1, because the diagonal must be searched too.
    for (std::size_t j = 0; j < n; ++j) count_nonfinite(c, n, j, 0, j + 1, gm + j * n);
    set_nonfinite(st.r, c, n);
  }
  std::vector<Flag> parents;
  if (parent) {
    st.r.parent_pairs = parent_pairs(parent, n);
    st.r.parents_flagged = parent_flags(
        st, parent,
        [&](std::size_t k, std::size_t up, double& g, double& a) {
          g = gm[k + up * n];
          if (am) a = am[k + up * n];
          return true;
        },
        parents, nullptr);
  }
  return finish(st, std::move(parents));
}

namespace {

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// No number that is not one reaches the files.
std::string num(double v) { return std::isfinite(v) ? fmt("%.6f", v) : "undefined"; }
// A number in a column `width` wide (its leading blank included): "undefined" in place of one
// that is not finite, and an exponent where fixed notation would overrun the column.
std::string cell(const char* f, double v, int width) {
  if (!std::isfinite(v)) {
    // "undefined" has 9 letters, so a column of 13 gets 4 blanks before it.
    return std::string(static_cast<std::size_t>(std::max(0, width - 9)), ' ') + "undefined";
  }
  // 1e12 in "%12.6f" would take 20 characters. The exponent form takes a blank and width - 1 more,
  // which gives the full width again.
  if (std::fabs(v) >= 1e12) {
    char b[64];
    std::snprintf(b, sizeof b, " %*.6g", width - 1, v);
    return b;
  }
  return fmt(f, v);
}

const char* kind_name(Flag::Kind k) {
  switch (k) {
    case Flag::kDuplicate:
      return "duplicate";
    case Flag::kDiagonal:
      return "diagonal";
    case Flag::kParent:
      return "parent-offspring";
    case Flag::kRow:
      return "mislabel";
  }
  return "";
}

std::string reason(const Flag& f, bool with_a) {
  switch (f.kind) {
    case Flag::kDuplicate:
      return "standardised G before the adjustment at least " + fmt("%.2f", kDuplicate) +
             ": likely the same animal genotyped twice";
    case Flag::kDiagonal:
      return std::string("G diagonal ") + (f.standardised > 0 ? "above" : "below") +
             (with_a ? " 1 + F of A22" : " the herd's median") + " by more than " +
             fmt("%.0f", kDiagonalZ) + " robust SD and " + fmt("%.2f", kDiagonalGap) +
             ": sample quality, contamination or unrecorded inbreeding";
    case Flag::kParent:
      // A pair can fail both parent tests; the low G is then the reason given.
      if (f.value < kParentLow) {
        return "recorded parent and offspring with G below " + fmt("%.2f", kParentLow) +
               ": pedigree error or mislabelled genotype";
      }
      return "recorded parent and offspring with standardised G further than " +
             fmt("%.2f", kParentFar) + " from 0.5: pedigree error or mislabelled genotype";
    case Flag::kRow:
      return "row of G correlates with the row of A22 far below the other animals: likely "
             "mislabelled genotype";
  }
  return "";
}

void moments_line(std::string& t, const char* label, const Moments& m) {
  char b[64];
  std::snprintf(b, sizeof b, "%-18s %14lld", label, static_cast<long long>(m.count));
  t += b;
  for (double v : {m.mean, m.sd, m.min, m.max}) t += cell(" %12.6f", v, 13);
  t += '\n';
}

}  // namespace

// Describes the non-finite elements in one sentence. It uses first_row and first_col as indices
// into ids, so it may be called only when at least one such element was found. Rows and columns
// are printed from 1.
std::string nonfinite_notice(const Report& r, const std::int32_t* ids) {
  // The triangle with its diagonal: 4 animals have 4 * 5 / 2 = 10 elements.
  const std::int64_t bad = r.nan + r.infinite, elements = r.n * (r.n + 1) / 2;
  return "G is not finite: " + std::to_string(bad) + " of its " + std::to_string(elements) +
         " elements (the upper triangle with the diagonal) " +
         (bad == 1 ? "is not a finite number" : "are not finite numbers") + "; " +
         std::to_string(r.nan) + " not a number, " + std::to_string(r.infinite) +
         " \u00b1\u221e; the first is at row " + std::to_string(r.first_row + 1) + ", column " +
         std::to_string(r.first_col + 1) + " (animals " + std::to_string(ids[r.first_row]) +
         " and " + std::to_string(ids[r.first_col]) + ")";
}

std::string text_report(const Report& r, const std::int32_t* ids) {
  std::string t = "relmat diagnostics: G";
  t += r.with_a ? " against A22 (A among the genotyped animals)\n" : " (no pedigree read)\n";
  t += "animals " + std::to_string(r.n) + "\n\n";
  if (!r.finite()) {
    t += nonfinite_notice(r, ids) + ".\n";
    t += "No statistics, correlations or flags are computed from a G that is not finite.\n";
    return t;
  }
  t += "statistics          count          mean           SD          min          max\n";
  moments_line(t, "G diagonal", r.g_diag);
  moments_line(t, "G off-diagonal", r.g_off);
  if (r.with_a) {
    moments_line(t, "A22 diagonal", r.a_diag);
    moments_line(t, "A22 off-diagonal", r.a_off);
  }
  t += "(off-diagonal elements: each pair once; SD with n - 1)\n";
  if (!r.with_a && r.n > 2) {
    t += "\ndiagonal of G                              median " + num(r.diag_centre) +
         ", spread (1.4826 MAD) " + num(r.diag_spread) + "\n";
  }
  if (r.with_a) {
    t += "\ncorrelation of G with A22, all elements    " + num(r.r_all) + "\n";
    t += "correlation of G with A22, diagonals       " + num(r.r_diag) + "\n";
    t += "correlation of G with A22, off-diagonals   " + num(r.r_off) + "\n";
    t += "regression of G on A22, all elements       G = " + num(r.reg_a) + " + " + num(r.reg_b) +
         " A22\n";
    t += "row correlations of G with A22             median " + num(r.row_median) +
         ", spread (1.4826 MAD) " + num(r.row_spread) + "\n";
    t += "diagonal of G less diagonal of A22         median " + num(r.diag_centre) +
         ", spread (1.4826 MAD) " + num(r.diag_spread) + "\n";
    // An undefined correlation compares false and gives no warning.
    if (r.r_off < kWarnCorrelation) {
      t += "\nWARNING: the off-diagonal correlation of G with A22 is below " +
           fmt("%.1f", kWarnCorrelation) +
           ": many genotypes may be filed under the wrong animal, or the pedigree holds errors\n";
    }
  }
  // Indexed by the kind itself, so the four kinds must have the values 0 to 3; a new kind needs a
  // larger array.
  std::int64_t counts[4] = {0, 0, 0, 0};
  for (const Flag& f : r.flags) ++counts[f.kind];
  t += "\nflags\n";
  // Totals for duplicates and parent pairs come from the report's own counters, because the flag
  // list is capped for them. The other two kinds are listed in full and can be counted from it.
  t += "  duplicate pairs                " + std::to_string(r.duplicates) + "\n";
  t += "  diagonal outliers              " + std::to_string(counts[Flag::kDiagonal]) + "\n";
  if (r.with_a) {
    t += "  parent-offspring pairs         " + std::to_string(r.parents_flagged) + " of " +
         std::to_string(r.parent_pairs) + " genotyped pairs\n";
    t += "  animals likely mislabelled     " + std::to_string(counts[Flag::kRow]) + "\n";
  }
  if (r.duplicates > counts[Flag::kDuplicate] || r.parents_flagged > counts[Flag::kParent]) {
    t += "  (" + std::to_string(kMaxPairFlags) + " pairs of each kind listed, the worst first)\n";
  }
  t += "\nkind               animal   animal-2       G or r  standardised/z";
  t += r.with_a ? "      A22  reason\n" : "  reason\n";
  for (const Flag& f : r.flags) {
    char b[200];
    std::snprintf(b, sizeof b, "%-16s %9d %10s", kind_name(f.kind), ids[f.i],
                  f.k >= 0 ? std::to_string(ids[f.k]).c_str() : "-");
    t += b;
    t += cell(" %12.6f", f.value, 13);
    t += cell(" %15.6f", f.standardised, 16);
    if (r.with_a) t += std::isnan(f.a) ? std::string("        -") : fmt(" %8.4f", f.a);
    t += "  ";
    t += reason(f, r.with_a);
    t += '\n';
  }
  return t;
}

void write_report(const Report& r, const std::string& prefix, const std::int32_t* ids,
                  std::ostream& warn, const InputRegistry& inputs) {
  // The second character of the extension tells the two apart: 't' gets the text, anything else
  // the picture.
  for (const char* ext : {".txt", ".svg"}) {
    OutFile out = OutFile::create_result(prefix + ext, inputs);
    out.put(ext[1] == 't' ? text_report(r, ids) : svg_picture(r, ids));
    out.close();
  }
  if (!r.finite()) {
    const std::int64_t bad = r.nan + r.infinite;
    warn << "relmat: warning: " << prefix << ".txt, " << prefix << ".svg: G holds NaN or "
         << "infinity (" << bad << (bad == 1 ? " element" : " elements") << ", the first at row "
         << r.first_row + 1 << ", column " << r.first_col + 1
         << "); the diagnostics report no statistics of it\n";
  } else if (r.with_a && r.n > 1 && r.r_off < kWarnCorrelation) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", r.r_off);
    warn << "relmat: warning: " << prefix << ".txt: the correlation of G with A22 over the "
         << "off-diagonals is " << b << ", below 0.3: many genotypes may be filed under the wrong "
         << "animal, or the pedigree holds errors\n";
  }
}

}  // namespace diag

namespace {

// Every process's records, in rank order, at the first one (trivially copyable records).
template <class T>
std::vector<T> gather(Backend& be, const std::vector<T>& mine) {
  const std::vector<char> bytes = be.gather(mine.data(), mine.size() * sizeof(T));
  std::vector<T> all(bytes.size() / sizeof(T));
  // The bytes are copied straight into the records, which is why T must be trivially copyable. The
  // test avoids handing memcpy a null pointer when nothing was gathered.
  if (!all.empty()) std::memcpy(static_cast<void*>(all.data()), bytes.data(), bytes.size());
  return all;
}

}  // namespace

// Searches G as formed, before it is adjusted. The result must be kept and handed to
// write_diagnostics(). Without a diagnostics file it returns an empty result and takes no part in
// any exchange.
diag::Formed check_formed(const settings& s, const Matrix& gm, const Matrix* am, Backend& be) {
  diag::Formed f;
  if (file_name(s.diagfile).empty()) return f;
  const std::size_t n = static_cast<std::size_t>(gm.n);
  std::vector<double> gis(n, 0.0);
  for_each_diagonal(gm, [&](std::int64_t j, double v, std::int64_t, std::int64_t) {
    gis[static_cast<std::size_t>(j)] = v;
  });
  // Each process filled in only the diagonal elements it holds and left zeros elsewhere, so the
  // sum gives every process the whole diagonal.
  be.sum(gis.data(), gis.size());
  for (double& v : gis) v = v > 0.0 ? 1.0 / std::sqrt(v) : 0.0;
  progress::phase("checking G for duplicates", static_cast<std::uint64_t>(gm.mc),
                  progress::Unit::kRows);
  std::int64_t done_lc = -1;
  for_each_upper_run(gm, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                             std::int64_t lc, std::int64_t lr) {
    // A run may reach the diagonal or below. For column 10, a run of 8 from row 8 keeps rows 8 and
    // 9, and one from row 16 gives -6 and is skipped.
    const std::int64_t m = std::min(len, j - i0);  // above the diagonal
    if (m > 0) {
      diag::find_duplicates(f, gis, static_cast<std::size_t>(j), static_cast<std::size_t>(i0),
                            static_cast<std::size_t>(m), p, am ? am->column(lc) + lr : nullptr);
    }
    // A column can come in several runs, so progress moves only when the local column changes. The
    // assignment inside the call remembers it.
    if (lc != done_lc) progress::advance_to(static_cast<std::uint64_t>(done_lc = lc) + 1);
  });
  progress::finish();
  return f;
}

// Every process must call this, since all of them take part in the sums and gathers; only the
// first writes the files. gm and am must have the same layout, because elements of both are read
// at the same local position.
void write_diagnostics(const settings& s, std::span<const std::int32_t> idnum,
                       std::span<const std::int32_t> gparent, const Matrix& gm, const Matrix* am,
                       Backend& be, std::ostream& warn, const InputRegistry& inputs,
                       diag::Formed formed) {
  const std::string prefix = file_name(s.diagfile);
  if (prefix.empty()) return;
  const std::size_t n = static_cast<std::size_t>(gm.n);
  const bool with_a = am != nullptr && n > 0;
  // Parent checks need A22 and exactly two parent entries per animal; otherwise they are left out.
  const std::int32_t* parent = with_a && gparent.size() == 2 * n ? gparent.data() : nullptr;

  // The whole diagonals on every process: each element is held by one process, zero elsewhere.
  std::vector<double> gd(n, 0.0), ad(with_a ? n : 0, 0.0);
  for_each_diagonal(gm, [&](std::int64_t j, double v, std::int64_t lc, std::int64_t lr) {
    gd[static_cast<std::size_t>(j)] = v;
    if (with_a) ad[static_cast<std::size_t>(j)] = am->at(lr, lc);
  });
  be.sum(gd.data(), gd.size());
  be.sum(ad.data(), ad.size());
  diag::Start st = diag::start(std::move(gd), std::move(ad));
  // The duplicates as found on G as formed, shown with their adjusted G (the same process holds
  // the element: the layout does not change).
  st.dups = std::move(formed.dups);
  // Only the shown G changes; the standardised value stays the one that made the pair a duplicate.
  for (diag::Flag& f : st.dups) f.value = gm.global(f.i, f.k);
  st.r.duplicates = formed.duplicates;

  // The pass over this process's runs above the diagonal.
  progress::phase("diagnostics", static_cast<std::uint64_t>(gm.mc), progress::Unit::kRows);
  if (n > 0) {
    std::int64_t done_lc = -1;
    for_each_upper_run(gm, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                               std::int64_t lc, std::int64_t lr) {
      const std::int64_t m = std::min(len, j - i0);  // above the diagonal
      if (m > 0) {
        diag::add_run(st, static_cast<std::size_t>(j), static_cast<std::size_t>(i0),
                      static_cast<std::size_t>(m), p, with_a ? am->column(lc) + lr : nullptr);
      }
      if (lc != done_lc) progress::advance_to(static_cast<std::uint64_t>(done_lc = lc) + 1);
    });
  }
  progress::finish();

  // Parent-offspring pairs whose element (offspring, parent) this process holds.
  std::vector<diag::Flag> parents;
  std::vector<std::int64_t> order;
  std::int64_t flagged = 0;
  if (parent) {
    flagged = diag::parent_flags(
        st, parent,
        [&](std::size_t k, std::size_t up, double& gv, double& av) {
          const std::int64_t i = static_cast<std::int64_t>(k), j = static_cast<std::int64_t>(up);
          if (!gm.holds(i, j)) return false;
          gv = gm.global(i, j);
          av = am->global(i, j);
          return true;
        },
        parents, be.processes() > 1 ? &order : nullptr);
  }

  // Everything combined: sums, ranges, bins and counts; the flags gathered on the first process.
  diag::Sums& off = st.off;
  double sums[6] = {off.n, off.x, off.xx, off.y, off.yy, off.xy};
  be.sum(sums, 6);
  off.n = sums[0], off.x = sums[1], off.xx = sums[2], off.y = sums[3], off.yy = sums[4],
  off.xy = sums[5];
  // A process that holds no pairs still has the starting infinities, which cannot win the minimum
  // or the maximum.
  double lows[2] = {st.golo, st.aolo}, highs[2] = {st.gohi, st.aohi};
  be.min(lows, 2);
  be.max(highs, 2);
  st.golo = lows[0], st.aolo = lows[1], st.gohi = highs[0], st.aohi = highs[1];
  for (std::vector<double>* v : {&st.rx, &st.rxx, &st.ry, &st.ryy, &st.rxy}) {
    be.sum(v->data(), v->size());
  }
  for (std::vector<std::uint64_t>* c : {&st.r.g_off_hist.count, &st.r.density.count}) {
    static_assert(sizeof(std::uint64_t) == sizeof(std::int64_t));
    be.sum(reinterpret_cast<std::int64_t*>(c->data()), c->size());
  }
  std::int64_t counts[2] = {st.r.duplicates, flagged};
  be.sum(counts, 2);
  // This must come after the sums are combined. The block makes exchanges of its own, so all
  // processes have to enter it or none.
  if (diag::maybe_nonfinite(st)) {  // the same on every process: the sums are combined
    diag::NonFinite c;
    // The whole run is counted, not the part above the diagonal as before, so that a bad diagonal
    // element is found too.
    for_each_upper_run(gm, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                               std::int64_t, std::int64_t) {
      diag::count_nonfinite(c, n, static_cast<std::size_t>(j), static_cast<std::size_t>(i0),
                            static_cast<std::size_t>(len), p);
    });
    std::int64_t found[2] = {c.nan, c.infinite};
    be.sum(found, 2);
    // A process that found nothing has -1, which would win the minimum, so it offers the largest
    // integer instead.
    std::int64_t first = c.first < 0 ? std::numeric_limits<std::int64_t>::max() : c.first;
    be.min(&first, 1);
    c.nan = found[0], c.infinite = found[1];
    c.first = found[0] + found[1] > 0 ? first : -1;
    diag::set_nonfinite(st.r, c, n);
  }
  // The gathers come before the return of the other processes because each of them has to
  // contribute its records.
  std::vector<diag::Flag> dups = gather(be, st.dups);
  std::vector<diag::Flag> all_parents = gather(be, parents);
  std::vector<std::int64_t> all_order = gather(be, order);
  if (!be.first()) return;

  st.r.duplicates = counts[0];
  if (be.processes() > 1) {
    // In the single pass's order (by column, then row), so that pairs of equal G are listed
    // alike on any number of processes.
    std::sort(dups.begin(), dups.end(), [](const diag::Flag& x, const diag::Flag& y) {
      return x.k != y.k ? x.k < y.k : x.i < y.i;
    });
    // The first kMaxPairFlags flagged pairs in pair order, as one process lists them.
    std::vector<std::size_t> by_order(all_parents.size());
    for (std::size_t t = 0; t < by_order.size(); ++t) by_order[t] = t;
    std::sort(by_order.begin(), by_order.end(),
              [&](std::size_t x, std::size_t y) { return all_order[x] < all_order[y]; });
    // Each process listed its own first kMaxPairFlags pairs, so the first ones overall are certain
    // to be among those gathered.
    if (by_order.size() > diag::kMaxPairFlags) by_order.resize(diag::kMaxPairFlags);
    parents.clear();
    for (std::size_t t : by_order) parents.push_back(all_parents[t]);
  } else {
    parents = std::move(all_parents);
  }
  st.dups = std::move(dups);
  diag::keep_worst(st.dups);
  const std::int64_t pairs = parent ? diag::parent_pairs(parent, n) : 0;
  diag::Report r = diag::finish(st, std::move(parents));
  // finish() does not set these two; they are filled in on its result from the full parent list
  // and the combined count.
  r.parent_pairs = pairs;
  r.parents_flagged = counts[1];
  diag::write_report(r, prefix, idnum.data(), warn, inputs);
}

}  // namespace relmat
