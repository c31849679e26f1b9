// The adjustment of G towards A22, one element at a time, and its console records: the one
// definition that the dense run (grm/adjust.cpp, over G's runs) and APY (apy/apy.cpp, over Gcc,
// Gcn and G's diagonal) both apply, so that a core of every animal adjusts exactly as the dense G.
//
// adjustment_of turns the settings and the tuning's means into the factors once; apply runs the
// element steps in their one order: the fit to A22 (g * breg + aint, agscale > 0), the blend
// (g * (1 - w) + a * w, $PROP_A_to_G above kSmallThreshold), $DIAG_ADD on the diagonal, $G_ADD.
// How the means are summed, and over which elements apply runs, is the caller's.
#pragma once

#include <cstdint>

#include "base/record.hpp"
#include "state/settings.hpp"

namespace relmat::grm {

// Means of G and A22 over the tuning block: every genotyped animal (agscale 1) or the genotyped
// base animals (agscale 2).
struct Means {
  double gdiag = 0.0, adiag = 0.0, goff = 0.0, aoff = 0.0;
};

struct Adjustment {
  bool map = false, blend = false, add_diag = false, add_all = false;
  double breg = 0.0, aint = 0.0;  // the fit, when map; else 0.0 (the results' default)
  double p = 0.0, keep = 1.0;     // the blend: keep = 1 - p
  double diag_add = 0.0, g_add = 0.0;
  double diag_one = 0.0;  // the rescale's mean diagonal; 0.0: none

  // Whether an element step changes G at all, and whether apply reads A22's element.
  bool changes_g() const { return map || blend || add_diag || add_all; }
  bool needs_a() const { return blend; }

  // G's element g (A22's a beside it, read only by the blend; `diagonal` on G's diagonal),
  // adjusted.
  double apply(double g, double a, bool diagonal) const {
    if (map) g = g * breg + aint;
    if (blend) g = g * keep + a * p;
    if (diagonal && add_diag) g = g + diag_add;
    if (add_all) g = g + g_add;
    return g;
  }

  // The $DIAG_ONE rescale, after the element steps: G is multiplied by this, from the mean of
  // the adjusted diagonal. Only when rescales().
  bool rescales() const { return diag_one > 0.0; }
  double rescale_factor(double mdiag) const { return diag_one / mdiag; }
};

// What the adjustment found: the tuning's means (agscale 1 and 2, else 0.0), the fit's factors
// (agscale > 0, else 0.0) and the mean of G's diagonal after the element steps, before the
// rescale.
struct Adjusted {
  Means means;
  double breg = 0.0, aint = 0.0;
  double mdiag = 0.0;
};
// Into the run's results under their own names (gdiag, adiag, goff, aoff, breg, aint, mdiag), and
// back from them.
void store(const Adjusted& a, results& r);
Adjusted adjusted_of(const results& r);

// From the settings and, when agscale > 0, the means (read only then).
Adjustment adjustment_of(const settings& s, const Means& means);

// The mean of G's diagonal after the element steps (the results' mdiag) from its sum.
double mean_diagonal(double diagonal_sum, std::int32_t nanimals);

// The adjustment's console records, in their order: the means and factors (agscale > 0), the
// statistics (sum2pq is the coding's), and the rescale line ($DIAG_ONE).
void report_adjustment(const settings& s, const counts& k, double sum2pq, const Adjusted& a,
                       RecordWriter& out);

}  // namespace relmat::grm
