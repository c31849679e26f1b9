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
#include <memory>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/record.hpp"
#include "matrix/backend.hpp"
#include "pedigree/a_source.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"
#include "ssgblup/ainv.hpp"
#include "state/genomevar.hpp"

namespace relmat::ssgblup {

// Any single-step output asked for: the run then needs the pedigree.
bool wanted(const genomevar& g);
// τG⁻¹ - ωA22⁻¹ or H⁻¹ asked for: the run then inverts G.
bool needs_g_inverse(const genomevar& g);
// A22⁻¹ is formed: A22⁻¹, τG⁻¹ - ωA22⁻¹ or H⁻¹ asked for.
bool needs_a22_inverse(const genomevar& g);

// Error(kExitInput) naming the keyword when a single-step matrix is asked for and the parameter
// file names no pedigree file.
void check_settings(const genomevar& g, const std::string& parfile);
struct ResultFile {
  std::string role, name;
};
std::vector<ResultFile> result_files(const genomevar& g);
// A22⁻¹ and G⁻¹ are held together: both checked before either is allocated (Error(kExitMemory)
// after the record "allocate A22inv and gmatrix Failed").
void check_memory(const genomevar& g, Backend& be, AllocationReporter& report);

// What the pedigree phase leaves for the single-step phases.
struct Pedigree {
  pedigree::Graph graph;
  Array<std::int32_t> pos;  // the genotyped animals' record positions, marker-file order
  SparseUpper ainv;         // kept for H⁻¹ and the sparse route to A22⁻¹
  // The inbreeding coefficients, the costly part of both A⁻¹ and A22: found once, on first use.
  std::unique_ptr<pedigree::SparseA> a;
  // A22 as the pedigree phase formed it for the adjustment of G (make_matrix's layout), when
  // A22⁻¹ is asked for: the dense route inverts it in place instead of forming it again.
  Matrix a22;
  const pedigree::SparseA& sparse_a();
};

// Local: this process's part of A22 (am's layout) from `a` at the record positions `pos`.
void fill_a22(Matrix& am, const pedigree::ASource& a, const std::int32_t* pos);

// Collective: A22⁻¹ into am (make_matrix's layout, n = nanimals) by the dense route (ped.a22 when
// it holds A22, else A22 from the sparse pedigree; the backend's Cholesky inversion) or the sparse
// one (ssgblup/a22inv.hpp; needs ped.ainv), kAuto choosing the faster for the sizes; `logdet` =
// log|A22|. False after the failure records of a dense factorisation or inversion, `cause` naming
// the matrix and the reason.
enum class A22Route { kAuto, kDense, kSparse };
bool invert_a22(Backend& be, RecordWriter& out, Pedigree& ped, std::int32_t nanimals,
                A22Route route, Matrix& am, double& logdet, std::string* cause);

// Collective: A⁻¹ when it is written or H⁻¹ needs it; writes its file and section.
void after_pedigree(const genomevar& g, Backend& be, RecordWriter& out, Pedigree& ped,
                    const InputRegistry& inputs);
// Collective: A22⁻¹ (invert_a22, kAuto; log|A22| printed with detneed = 1), then
// gm = τ gm - ω A22⁻¹ and H⁻¹, with their files and sections. False after the failure records of
// a factorisation or inversion of A22 that failed (the run stops with code 16), `cause` naming
// the matrix and the reason.
bool after_g_inverse(const genomevar& g, Backend& be, RecordWriter& out, Matrix& gm, Pedigree& ped,
                     const InputRegistry& inputs, std::string* cause);

}  // namespace relmat::ssgblup
