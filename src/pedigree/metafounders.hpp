// Metafounders ($METAFOUNDERS 1): every group of the group file is a pseudo-individual at the top
// of the pedigree, related to the others by Γ, so that A^Γ and a G of allele frequencies 0.5
// share one base.
//
// Γ comes from the Γ file ($GAMMAFILE: one record "i j γij" per element of the lower triangle,
// groups numbered from 1 in group-file order; an element not given is 0) or, for one
// metafounder, is estimated from the genotypes (ssgblup/gamma.hpp). check_gamma factorises it:
// Γ not positive definite is Error(kExitStop16) naming Γ. A^Γ is the tabular triangle over the
// metafounders and the records (TabularA's Γ constructor); its inverse, A^Γ⁻¹ = T⁻ᵀ [Γ⁻¹, 0;
// 0, D⁻¹] T⁻¹, is ssgblup::metafounder_inverse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/reader.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"

namespace relmat::pedigree {

struct Gamma {
  std::vector<double> value;    // k x k, column-major, both triangles
  std::vector<double> inverse;  // Γ⁻¹, after check_gamma
  double logdet = 0.0;          // log|Γ|, after check_gamma
  std::int32_t k() const;
};

// Error(kExitInput) naming the file and record for a record that is not "i j γij", an index
// outside 1..groups and an element given twice.
Gamma read_gamma_file(FreeReader& in, std::int32_t groups);
// Γ for one metafounder.
Gamma one_metafounder(double gamma);
// A x for x the indicator of the `ng` records at `pos` (A without metafounders, from the
// inbreeding coefficients of `a`): T D T' x in two sweeps over the records, linear in them.
// A has no negative element, so its largest element at `pos` is ‖A22‖₁, and their sum ng² times
// the mean of A22.
std::vector<double> a_times_indicator(const Graph& graph, const SparseA& a, const std::int32_t* pos,
                                      std::int32_t ng);

// The estimates of γ for one metafounder ($GAMMA_METHOD): the naive one from the allele
// frequencies p of the m used loci, γ = (2/m) Σ (2p - 1)²; the method of moments from the means
// of G and of A22 (ḡ, ā), equating the mean of A22^Γ = (1 - γ/2) A22 + γ 11' with ḡ:
// γ = (ḡ - ā) / (1 - ā/2).
double naive_gamma(const std::vector<double>& p);
double moments_gamma(double g_mean, double a22_mean);
const char* gamma_method_name(std::int32_t method);

// Factorises Γ (Error(kExitStop16) naming Γ and the source `from` when it is not positive
// definite) and fills its inverse and log-determinant.
void check_gamma(Gamma& g, const std::string& from);

}  // namespace relmat::pedigree
