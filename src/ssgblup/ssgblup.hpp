// The single-step matrices of a run: A⁻¹ of the whole pedigree, A22⁻¹ (A among the genotyped
// animals, inverted), τG⁻¹ - ωA22⁻¹ from the run's final G⁻¹, and H⁻¹ = A⁻¹ + [0 0; 0 τG⁻¹ -
// ωA22⁻¹].
//
// The driver calls, over the matrix backend (collective where marked, the same on every process):
//   check_settings / result_files     with the other settings and results, before anything runs;
//   check_memory                      once the number of genotyped animals is known;
//   after_pedigree                    right after the pedigree phase (A⁻¹, its file);
//   after_g_inverse                   right after the inverse of G (gm holds G⁻¹).
// Each matrix has a console section (size, nonzeros of the upper triangle, mean diagonal and
// off-diagonal over the whole matrix, CPU time). The dense files (A22⁻¹, τG⁻¹ - ωA22⁻¹) are the G
// file's records in marker-file order, or the GCTA binary layout; the sparse ones
// ssgblup/sparse_file.hpp. With none of the outputs asked for, nothing here runs or prints.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/record.hpp"
#include "matrix/backend.hpp"
#include "pedigree/phase.hpp"
#include "ssgblup/ainv.hpp"
#include "state/id_table.hpp"
#include "state/settings.hpp"

namespace relmat::ssgblup {

// Any single-step output asked for: the run then needs the pedigree.
bool wanted(const settings& s);
// τG⁻¹ - ωA22⁻¹ or H⁻¹ asked for: the run then inverts G.
bool needs_g_inverse(const settings& s);
// A22⁻¹ is formed: A22⁻¹, τG⁻¹ - ωA22⁻¹ or H⁻¹ asked for.
bool needs_a22_inverse(const settings& s);

// The genotypes' part of the estimates of γ ($GAMMA_METHOD 1 and 2, pedigree/metafounders.hpp):
// the naive γ from the frequencies of the used loci (`mfreq`, nloci0 x 5 as the coding leaves
// it), and (collective) the mean of G's n² elements from its upper triangle.
double naive_gamma(const Array<double>& mfreq, std::int32_t nloci0);
double mean_of(const Matrix& gm, Backend& be);

// Error(kExitInput) naming the keyword when a single-step matrix is asked for and the parameter
// file names no pedigree file.
void check_settings(const settings& s, const std::string& parfile);
struct ResultFile {
  std::string role, name;
};
std::vector<ResultFile> result_files(const settings& s);
// A22⁻¹ and G⁻¹ of `nanimals` animals are held together: both checked before either is allocated
// (Error(kExitMemory) after the record "allocate A22inv and gmatrix Failed").
void check_memory(const settings& s, std::int32_t nanimals, Backend& be,
                  AllocationReporter& report);

// Collective: A22⁻¹ into am (make_matrix's layout, n = nanimals) by the dense route (ped.a22 when
// it holds A22, taken over, else A22 from the sparse pedigree; the backend's Cholesky inversion) or
// the sparse one (ssgblup/a22inv.hpp; from `ainv`), kAuto choosing the faster for the sizes;
// `logdet` = log|A22|. False after the failure records of a dense factorisation or inversion,
// `cause` naming the matrix and the reason. With `warn`, a nearly singular A22 gets G's warning
// there: from the condition estimate after the dense factorisation, or on the sparse route (no
// factor of A22) from ‖A22‖₁ (a22_norm1) times ‖A22⁻¹‖₁ of the inverse formed.
enum class A22Route { kAuto, kDense, kSparse };
bool invert_a22(Backend& be, RecordWriter& out, pedigree::Pedigree& ped, const SparseUpper& ainv,
                std::int32_t nanimals, A22Route route, Matrix& am, double& logdet,
                std::string* cause, std::ostream* warn = nullptr);

// Collective: A⁻¹ into `ainv` when it is written or H⁻¹ or the sparse route to A22⁻¹ needs it
// (kept for after_g_inverse); writes its file and section. A pedigree that repeats an ID gets one
// warning on `warn` first, naming the later records (the first 20), which A⁻¹ leaves out.
// `names`, the code table, labels the rows of a layout's file.
void after_pedigree(const settings& s, Backend& be, RecordWriter& out, std::ostream& warn,
                    pedigree::Pedigree& ped, SparseUpper& ainv, const InputRegistry& inputs,
                    const IdTable* names);
// The genotyped animals as the dense files label them.
struct Genotyped {
  std::span<const std::int32_t> ids;  // marker-file order; their count is n
  const IdTable* names = nullptr;     // the code table, for a binary layout's .id files
  // ln|G| (G_APY under APY) where the inversion computed it ($CAL_DET 1): with ω = 1 it gives
  // ln|H| for the layouts that open H⁻¹'s file with it.
  std::optional<double> logdet;
};
// Collective: A22⁻¹ (invert_a22, kAuto; log|A22| printed with detneed = 1), then
// gm = τ gm - ω A22⁻¹ and H⁻¹, with their files and sections. False after the failure records of
// a factorisation or inversion of A22 that failed (the run stops with code 16), `cause` naming
// the matrix and the reason; the warning of a nearly singular A22 on `warn`.
bool after_g_inverse(const settings& s, const Genotyped& animals, Backend& be, RecordWriter& out,
                     std::ostream& warn, Matrix& gm, pedigree::Pedigree& ped,
                     const SparseUpper& ainv, const InputRegistry& inputs, std::string* cause);

}  // namespace relmat::ssgblup
