// Adjustment of G towards A, the blend, the constants, the statistics and the rescale.
//
// Everything works in place on gmatrix in storage order. The element-wise steps (map, blend,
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

struct BlockSums {
  double diag = 0.0;   // sum of the diagonal, in order
  double total = 0.0;  // sum of all elements, column after column
};

// Sums over the m x m block of the n x n matrix `a` at rows and columns `pos` (increasing), in
// the order the block would have as a matrix of its own; pos = nullptr means the whole matrix.
BlockSums block_sums(const double* a, std::size_t n, const std::vector<std::size_t>* pos) {
  BlockSums s;
  const std::size_t m = pos ? pos->size() : n;
  auto at = [&](std::size_t i) { return pos ? (*pos)[i] : i; };
  for (std::size_t i = 0; i < m; ++i) s.diag += a[at(i) + at(i) * n];
  for (std::size_t l = 0; l < m; ++l) {
    const double* col = a + at(l) * n;
    if (pos) {
      for (std::size_t k = 0; k < m; ++k) s.total += col[(*pos)[k]];
    } else {
      for (std::size_t k = 0; k < m; ++k) s.total += col[k];
    }
  }
  return s;
}

// The positions of the genotyped base animals, in marker-file order: the animals amatbase was
// built for and the marker phase marked idnumcode = 0, found once before either phase.
std::vector<std::size_t> base_positions(const genomevar& g) {
  return std::vector<std::size_t>(g.basepos.begin(), g.basepos.end());
}

// Means of G and A on the chosen block (steps 1 and 2). The base block of G is read in place:
// summing it through the base positions gives the same order as a copied block would.
void block_means(genomevar& g) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  BlockSums gs, as;
  std::int64_t m = 0;
  if (g.agscale == 1) {
    m = g.nanimals;
    gs = block_sums(g.gmatrix.data(), n, nullptr);
    as = block_sums(g.amat11.data(), n, nullptr);
  } else {
    const std::vector<std::size_t> pos = base_positions(g);
    m = static_cast<std::int64_t>(pos.size());
    gs = block_sums(g.gmatrix.data(), n, &pos);
    as = block_sums(g.amatbase.data(), pos.size(), nullptr);
  }
  // m(m - 1) passes 2^31 from m = 46,342 on; in 64 bits it is exact.
  const double dm = static_cast<double>(m);
  const double pairs = static_cast<double>(m * (m - 1));
  g.gdiag = gs.diag / dm;
  g.adiag = as.diag / dm;
  g.goff = (gs.total - gs.diag) / pairs;
  g.aoff = (as.total - as.diag) / pairs;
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
  double breg, aint;     // step 4: v * breg + aint
  double p, keep;        // step 5: v * keep + A * p, keep = 1 - p
  double diag_add;       // step 6
  double g_add;          // step 7
  const double* amat11;  // step 5 only
};

// Steps 4, 5 and 7 on one element, in that order.
template <bool kMap, bool kBlend, bool kAddAll>
inline double element(double v, double a, const Steps& st) {
  if constexpr (kMap) v = v * st.breg + st.aint;
  if constexpr (kBlend) v = v * st.keep + a * st.p;
  if constexpr (kAddAll) v = v + st.g_add;
  return v;
}

// Steps 4 to 7 over the n x n matrix in storage order; the diagonal element of each column gets
// diag_add after the blend and before g_add, as the step order has it.
template <bool kMap, bool kBlend, bool kAddAll>
void apply_steps(double* g, std::size_t n, const Steps& st, bool add_diag) {
  for (std::size_t c = 0; c < n; ++c) {
    double* col = g + c * n;
    const double* acol = kBlend ? st.amat11 + c * n : col;
    for (std::size_t r = 0; r < c; ++r)
      col[r] = element<kMap, kBlend, kAddAll>(col[r], acol[r], st);
    double d = col[c];
    if constexpr (kMap) d = d * st.breg + st.aint;
    if constexpr (kBlend) d = d * st.keep + acol[c] * st.p;
    if (add_diag) d = d + st.diag_add;
    if constexpr (kAddAll) d = d + st.g_add;
    col[c] = d;
    for (std::size_t r = c + 1; r < n; ++r) {
      col[r] = element<kMap, kBlend, kAddAll>(col[r], acol[r], st);
    }
  }
}

using ApplySteps = void (*)(double*, std::size_t, const Steps&, bool);

}  // namespace

void adjust_g(genomevar& g, RecordWriter& console) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  double* a = g.gmatrix.data();

  // The driver accepts agscale 0..2 (and negatives); means exist only for 1 and 2.
  const bool map = g.agscale > 0;
  if (map) {
    if (g.agscale == 1 || g.agscale == 2) block_means(g);
    g.breg = (g.adiag - g.aoff) / (g.gdiag - g.goff);
    g.aint = g.adiag - g.gdiag * g.breg;
  }
  const bool blend = g.p_amatrix > kSmallThreshold;
  const bool add_diag = g.diag_add > kSmallThreshold;
  const bool add_all = g.g_add > kSmallThreshold;

  if (map || blend || add_all) {
    const Steps st{g.breg,
                   g.aint,
                   g.p_amatrix,
                   1.0 - g.p_amatrix,
                   g.diag_add,
                   g.g_add,
                   blend ? g.amat11.data() : nullptr};
    // One instance per combination of steps keeps the column loops free of tests.
    constexpr ApplySteps kApply[8] = {
        apply_steps<false, false, false>, apply_steps<false, false, true>,
        apply_steps<false, true, false>,  apply_steps<false, true, true>,
        apply_steps<true, false, false>,  apply_steps<true, false, true>,
        apply_steps<true, true, false>,   apply_steps<true, true, true>,
    };
    kApply[(map ? 4 : 0) | (blend ? 2 : 0) | (add_all ? 1 : 0)](a, n, st, add_diag);
  } else if (add_diag) {  // the default settings: only the diagonal changes
    for (std::size_t i = 0; i < n; ++i) a[i + i * n] += g.diag_add;
  }
  if (map) report_means(g, console);

  double dsum = 0.0;
  for (std::size_t i = 0; i < n; ++i) dsum += a[i + i * n];
  g.mdiag = dsum / static_cast<double>(g.nanimals);
  report_statistics(g, console);

  if (g.diag_one > 0.0) {
    const double f = g.diag_one / g.mdiag;
    for (std::size_t i = 0; i < n * n; ++i) a[i] *= f;
    console.blank();
    console.text("G-matrix is rescaled so as mean of diagnonals=").real(g.diag_one).end();
  }
}

}  // namespace relmat
