// The dense run's adjustment of G towards A22: the means of the tuning block, the element steps
// of grm/adjustment.hpp over G's runs, the statistics and the rescale.
//
// Everything works in place on G's runs in storage order (matrix/matrix.hpp), on every backend
// alike; sums are combined over the processes. The element steps touch each element
// independently, so they run as one pass with the same operations in the same order as separate
// passes would: results are bit for bit the step-by-step ones, in one sweep over G instead of up
// to four.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "grm/adjustment.hpp"
#include "grm/grm.hpp"

namespace relmat {

namespace {

constexpr int kStatLabelWidth = 60;

// Means of G and A on the chosen block (steps 1 and 2): the whole matrix, or (over_base, agscale
// 2) the base block read in place through the base positions. Each process sums its runs in storage
// order, the diagonal and the total apart; one process thus sums exactly as a copied block would.
grm::Means block_means(const Matrix& gm, const Matrix& am, bool over_base,
                       std::span<const std::int32_t> basepos, Backend& be) {
  const std::int64_t n = gm.n;
  std::vector<char> base;
  std::int64_t m = n;
  if (over_base) {
    base.assign(static_cast<std::size_t>(n), 0);
    for (std::int32_t i : basepos) base[static_cast<std::size_t>(i)] = 1;
    m = static_cast<std::int64_t>(basepos.size());
  }
  double s[4] = {0.0, 0.0, 0.0, 0.0};  // G diagonal, G total, A diagonal, A total
  for_each_run(gm, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                       std::int64_t lc, std::int64_t lr) {
    if (!base.empty() && !base[static_cast<std::size_t>(j)]) return;
    const double* ap = am.column(lc) + lr;
    if (base.empty()) {
      for (std::int64_t t = 0; t < len; ++t) {
        s[1] += p[t];
        s[3] += ap[t];
      }
    } else {
      for (std::int64_t t = 0; t < len; ++t) {
        if (!base[static_cast<std::size_t>(i0 + t)]) continue;
        s[1] += p[t];
        s[3] += ap[t];
      }
    }
    if (j >= i0 && j < i0 + len) {
      s[0] += p[j - i0];
      s[2] += ap[j - i0];
    }
  });
  be.sum(s, 4);
  // m(m - 1) passes 2^31 from m = 46,342 on; in 64 bits it is exact.
  const double dm = static_cast<double>(m);
  const double pairs = static_cast<double>(m * (m - 1));
  grm::Means means;
  means.gdiag = s[0] / dm;
  means.adiag = s[2] / dm;
  means.goff = (s[1] - s[0]) / pairs;
  means.aoff = (s[3] - s[2]) / pairs;
  return means;
}

}  // namespace

namespace grm {

Adjustment adjustment_of(const settings& s, const Means& means) {
  Adjustment st;
  st.map = s.agscale > 0;
  if (st.map) {
    st.breg = (means.adiag - means.aoff) / (means.gdiag - means.goff);
    st.aint = means.adiag - means.gdiag * st.breg;
  }
  st.blend = s.p_amatrix > kSmallThreshold;
  st.add_diag = s.diag_add > kSmallThreshold;
  st.add_all = s.g_add > kSmallThreshold;
  st.p = s.p_amatrix;
  st.keep = 1.0 - s.p_amatrix;
  st.diag_add = s.diag_add;
  st.g_add = s.g_add;
  st.diag_one = s.diag_one;
  return st;
}

void store(const Adjusted& a, results& r) {
  r.gdiag = a.means.gdiag;
  r.adiag = a.means.adiag;
  r.goff = a.means.goff;
  r.aoff = a.means.aoff;
  r.breg = a.breg;
  r.aint = a.aint;
  r.mdiag = a.mdiag;
}

Adjusted adjusted_of(const results& r) {
  return {{r.gdiag, r.adiag, r.goff, r.aoff}, r.breg, r.aint, r.mdiag};
}

double mean_diagonal(double diagonal_sum, std::int32_t nanimals) {
  return diagonal_sum / static_cast<double>(nanimals);
}

void report_adjustment(const settings& s, const counts& k, double sum2pq, const Adjusted& a,
                       RecordWriter& out) {
  if (s.agscale > 0) {
    out.line("");
    out.label("mean diagonals of G matrix", kLabelWidth).real(a.means.gdiag).end();
    out.label("mean diagonals of A matrix", kLabelWidth).real(a.means.adiag).end();
    out.label("mean off-diagonals of G matrix", kLabelWidth).real(a.means.goff).end();
    out.label("mean off-diagonals of A matrix", kLabelWidth).real(a.means.aoff).end();
    out.label("Adjust factor b (regression)", kLabelWidth).real(a.breg).end();
    out.label("Adjust factor a (intercept)", kLabelWidth).real(a.aint).end();
    out.line("");
  }
  out.blank();
  out.label("number of animal in pedigree file", kStatLabelWidth).integer(k.npdg).end();
  out.label("number of loci in total", kStatLabelWidth).integer(k.nloci0).end();
  out.label("number of loci used", kStatLabelWidth).integer(k.nloci).end();
  out.label("number of animals with genotype", kStatLabelWidth).integer(k.nanimals).end();
  out.label("number of animals with genotype as base population", kStatLabelWidth)
      .integer(k.nbase)
      .end();
  out.label("Sum of 2pq", kStatLabelWidth).real(sum2pq).end();
  out.label("number of negative valus in Gmatrix", kStatLabelWidth).integer(k.nneg).end();
  out.label("Mean of diagonals", kStatLabelWidth).real(a.mdiag).end();
  if (s.diag_one > 0.0) {
    out.blank();
    out.text("G-matrix is rescaled so as mean of diagnonals=").real(s.diag_one).end();
  }
}

}  // namespace grm

namespace {

// The element steps over a run of `len` elements of one column (A22's run beside it, or null
// when the steps do not read it); the diagonal element is at `diag` when it is in the run. The
// adjustment comes by value, so that the stores into the column cannot alias its factors.
void adjust_run(double* col, const double* acol, std::int64_t len, std::int64_t diag,
                const grm::Adjustment st) {
  for (std::int64_t r = 0; r < len; ++r) col[r] = st.apply(col[r], acol ? acol[r] : 0.0, r == diag);
}

}  // namespace

grm::Adjusted adjust_g(const settings& s, const counts& k, double sum2pq,
                       std::span<const std::int32_t> basepos, Matrix& gm, const Matrix* am,
                       Backend& be, RecordWriter& console) {
  grm::Adjusted found;
  // The driver accepts agscale 0..2 (and negatives); means exist only for 1 and 2.
  if (s.agscale == 1 || s.agscale == 2)
    found.means = block_means(gm, *am, s.agscale == 2, basepos, be);
  const grm::Adjustment st = grm::adjustment_of(s, found.means);
  found.breg = st.breg;
  found.aint = st.aint;
  if (st.map || st.blend || st.add_all) {
    for_each_run(gm, [&](std::int64_t j, std::int64_t i0, double* p, std::int64_t len,
                         std::int64_t lc, std::int64_t lr) {
      adjust_run(p, st.needs_a() ? am->column(lc) + lr : nullptr, len, j - i0, st);
    });
  } else if (st.add_diag) {  // the default settings: only the diagonal changes
    for_each_diagonal(gm, [&](std::int64_t, double& v, std::int64_t, std::int64_t) {
      v = st.apply(v, 0.0, true);
    });
  }
  double dsum = 0.0;
  for_each_diagonal(gm, [&](std::int64_t, double v, std::int64_t, std::int64_t) { dsum += v; });
  found.mdiag = grm::mean_diagonal(be.sum(dsum), k.nanimals);
  grm::report_adjustment(s, k, sum2pq, found, console);
  if (st.rescales()) {
    const double f = st.rescale_factor(found.mdiag);
    for (double& v : gm.a) v *= f;
  }
  return found;
}

std::int64_t count_negatives(const Matrix& gm, Backend& be) {
  std::int64_t neg = 0;
  for_each_upper_run(gm, [&](std::int64_t j, std::int64_t i0, const double* p, std::int64_t len,
                             std::int64_t, std::int64_t) {
    for (std::int64_t t = 0; t < len; ++t) {
      if (p[t] < 0.0) neg += i0 + t == j ? 1 : 2;
    }
  });
  return be.sum(neg);
}

}  // namespace relmat
