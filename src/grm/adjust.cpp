// Adjustment of G towards A, the blend, the constants, the statistics and the rescale.
//
// Everything works in place on G's runs in storage order (matrix/matrix.hpp), on every backend
// alike; sums are combined over the processes. The element-wise steps (map, blend,
// diagonal and all-element constants) touch each element independently, so they run as one
// pass with the same operations in the same order as separate passes would: results are
// bit for bit the step-by-step ones, in one sweep over G instead of up to four.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "grm/grm.hpp"

namespace relmat {

namespace {

constexpr int kStatLabelWidth = 60;

// Means of G and A on the chosen block (steps 1 and 2): the whole matrix, or the base block
// (agscale 2) read in place through the base positions. Each process sums its runs in storage
// order, the diagonal and the total apart; one process thus sums exactly as a copied block would.
void block_means(genomevar& g, const Matrix& gm, const Matrix& am, Backend& be) {
  const std::int64_t n = gm.n;
  std::vector<char> base;
  std::int64_t m = n;
  if (g.agscale == 2) {
    base.assign(static_cast<std::size_t>(n), 0);
    for (std::int32_t i : g.basepos) base[static_cast<std::size_t>(i)] = 1;
    m = static_cast<std::int64_t>(g.basepos.size());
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
  g.gdiag = s[0] / dm;
  g.adiag = s[2] / dm;
  g.goff = (s[1] - s[0]) / pairs;
  g.aoff = (s[3] - s[2]) / pairs;
}

}  // namespace

namespace grm {

void report_means(const genomevar& g, RecordWriter& out) {
  out.line("");
  out.label("mean diagonals of G matrix", grm::kLabelWidth).real(g.gdiag).end();
  out.label("mean diagonals of A matrix", grm::kLabelWidth).real(g.adiag).end();
  out.label("mean off-diagonals of G matrix", grm::kLabelWidth).real(g.goff).end();
  out.label("mean off-diagonals of A matrix", grm::kLabelWidth).real(g.aoff).end();
  out.label("Adjust factor b (regression)", grm::kLabelWidth).real(g.breg).end();
  out.label("Adjust factor a (intercept)", grm::kLabelWidth).real(g.aint).end();
  out.line("");
}

void report_statistics(const genomevar& g, RecordWriter& out) {
  out.blank();
  out.label("number of animal in pedigree file", kStatLabelWidth).integer(g.npdg).end();
  out.label("number of loci in total", kStatLabelWidth).integer(g.nloci0).end();
  out.label("number of loci used", kStatLabelWidth).integer(g.nloci).end();
  out.label("number of animals with genotype", kStatLabelWidth).integer(g.nanimals).end();
  out.label("number of animals with genotype as base population", kStatLabelWidth)
      .integer(g.nbase)
      .end();
  out.label("Sum of 2pq", kStatLabelWidth).real(g.sum2pq).end();
  out.label("number of negative valus in Gmatrix", kStatLabelWidth).integer(g.nneg).end();
  out.label("Mean of diagonals", kStatLabelWidth).real(g.mdiag).end();
}

}  // namespace grm

namespace {

using grm::report_means;
using grm::report_statistics;

struct Steps {
  double breg, aint;  // step 4: v * breg + aint
  double p, keep;     // step 5: v * keep + A * p, keep = 1 - p
  double diag_add;    // step 6
  double g_add;       // step 7
};

// Steps 4, 5 and 7 on one element, in that order.
template <bool kMap, bool kBlend, bool kAddAll>
inline double element(double v, double a, const Steps& st) {
  if constexpr (kMap) v = v * st.breg + st.aint;
  if constexpr (kBlend) v = v * st.keep + a * st.p;
  if constexpr (kAddAll) v = v + st.g_add;
  return v;
}

// Steps 4 to 7 over a run of `len` elements of one column (A's run beside it); the diagonal
// element, at `diag` when it is in the run, gets diag_add after the blend and before g_add, as
// the step order has it.
template <bool kMap, bool kBlend, bool kAddAll>
void apply_steps(double* col, const double* acol, std::int64_t len, std::int64_t diag,
                 const Steps& st, bool add_diag) {
  const std::int64_t before = diag >= 0 && diag < len ? diag : len;
  for (std::int64_t r = 0; r < before; ++r)
    col[r] = element<kMap, kBlend, kAddAll>(col[r], kBlend ? acol[r] : 0.0, st);
  if (before == len) return;
  double d = col[diag];
  if constexpr (kMap) d = d * st.breg + st.aint;
  if constexpr (kBlend) d = d * st.keep + acol[diag] * st.p;
  if (add_diag) d = d + st.diag_add;
  if constexpr (kAddAll) d = d + st.g_add;
  col[diag] = d;
  for (std::int64_t r = diag + 1; r < len; ++r) {
    col[r] = element<kMap, kBlend, kAddAll>(col[r], kBlend ? acol[r] : 0.0, st);
  }
}

using ApplySteps = void (*)(double*, const double*, std::int64_t, std::int64_t, const Steps&, bool);

}  // namespace

void adjust_g(genomevar& g, Matrix& gm, const Matrix* am, Backend& be, RecordWriter& console) {
  // The driver accepts agscale 0..2 (and negatives); means exist only for 1 and 2.
  const bool map = g.agscale > 0;
  if (map) {
    if (g.agscale == 1 || g.agscale == 2) block_means(g, gm, *am, be);
    g.breg = (g.adiag - g.aoff) / (g.gdiag - g.goff);
    g.aint = g.adiag - g.gdiag * g.breg;
  }
  const bool blend = g.p_amatrix > kSmallThreshold;
  const bool add_diag = g.diag_add > kSmallThreshold;
  const bool add_all = g.g_add > kSmallThreshold;

  if (map || blend || add_all) {
    const Steps st{g.breg, g.aint, g.p_amatrix, 1.0 - g.p_amatrix, g.diag_add, g.g_add};
    // One instance per combination of steps keeps the column loops free of tests.
    constexpr ApplySteps kApply[8] = {
        apply_steps<false, false, false>, apply_steps<false, false, true>,
        apply_steps<false, true, false>,  apply_steps<false, true, true>,
        apply_steps<true, false, false>,  apply_steps<true, false, true>,
        apply_steps<true, true, false>,   apply_steps<true, true, true>,
    };
    const ApplySteps apply = kApply[(map ? 4 : 0) | (blend ? 2 : 0) | (add_all ? 1 : 0)];
    for_each_run(gm, [&](std::int64_t j, std::int64_t i0, double* p, std::int64_t len,
                         std::int64_t lc, std::int64_t lr) {
      apply(p, blend ? am->column(lc) + lr : nullptr, len, j - i0, st, add_diag);
    });
  } else if (add_diag) {  // the default settings: only the diagonal changes
    for_each_diagonal(
        gm, [&](std::int64_t, double& v, std::int64_t, std::int64_t) { v += g.diag_add; });
  }
  if (map) report_means(g, console);

  double dsum = 0.0;
  for_each_diagonal(gm, [&](std::int64_t, double v, std::int64_t, std::int64_t) { dsum += v; });
  g.mdiag = be.sum(dsum) / static_cast<double>(g.nanimals);
  report_statistics(g, console);

  if (g.diag_one > 0.0) {
    const double f = g.diag_one / g.mdiag;
    for (double& v : gm.a) v *= f;
    console.blank();
    console.text("G-matrix is rescaled so as mean of diagnonals=").real(g.diag_one).end();
  }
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
