// The pedigree phase and what it leaves for the later phases, in one result.
//
// With metafounders, Γ comes from the Γ file or is estimated for one metafounder (the method of
// moments once the genotyped animals are found: the A file then follows the matching checks); the
// console gets Γ's elements and its source.
// run_phase (collective) reads the pedigree, writes the A file when out_a > 0 (over every record,
// complete before the matching checks), finds the genotyped animals in it, forms gparent and,
// when asked, this process's part of A22 (A among the genotyped animals). It returns nothing
// after a check stop, the same on every process (all read the same files); the run then stops
// with status 5 (kExitCheck). Bad data throw Error(kExitInput) naming the file and record.
//
// A's source: the tabular triangle where the backend holds its matrices whole and the triangle
// fits, else the sparse pedigree, whose inbreeding coefficients the single-step matrices reuse.
// The triangle is released at the phase's end unless a later phase takes blocks of A (APY).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

#include "base/inputs.hpp"
#include "base/reader.hpp"
#include "base/record.hpp"
#include "matrix/backend.hpp"
#include "matrix/matrix.hpp"
#include "pedigree/a_source.hpp"
#include "pedigree/metafounders.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"
#include "state/settings.hpp"

namespace relmat::pedigree {

// What the phase reads besides the settings.
struct PhaseInputs {
  FreeReader* pedigree = nullptr;           // the pedigree file as counted (null: not opened)
  std::int32_t records = 0;                 // its records
  const std::int32_t* genotyped = nullptr;  // the genotyped animals' IDs, marker-file order
  std::int32_t animals = 0;
  const FreeReader* base = nullptr;  // the base-population file, for messages (null: not opened)
  bool base_found = false;           // a base-population ID is a genotyped animal
  const IdTable* names = nullptr;    // the code table, naming animals in messages (may be null)
  // With metafounders whose Γ is estimated ($GAMMA_METHOD 1 or 2), the genotypes' part: the
  // naive estimate, and the mean of G for the method of moments.
  double gamma_naive = 0.0;
  double g_mean = 0.0;
};

// What later phases read from A.
struct PhaseNeeds {
  bool a22 = false;     // A22 for the fit, the blend or the diagnostics
  bool blocks = false;  // A's source over the genotyped animals, for blocks taken later (APY)
};

// The phase's result. APY reads a() and pos; the single-step matrices the graph, pos, a22 (taken
// over for A22⁻¹) and sparse_a().
struct Pedigree {
  Graph graph;
  Array<std::int32_t> pos;      // the genotyped animals' record positions, marker-file order
  Array<std::int32_t> gparent;  // nanimals x 2: each genotyped animal's genotyped sire and dam
  Matrix a22;                   // this process's part of A22 (make_matrix's layout), when asked
  // The tabular triangle, kept only with PhaseNeeds::blocks, or A^Γ's with metafounders (kept:
  // the single-step matrices read its self-relationships and A22^Γ).
  std::unique_ptr<TabularA> triangle;
  Gamma gamma;  // with metafounders
  // The sparse pedigree: the inbreeding coefficients, the costly part of both A⁻¹ and A22, found
  // once (by the phase when it took A from them, else on the first sparse_a()).
  std::unique_ptr<SparseA> sparse;

  const SparseA& sparse_a();
  // A's source as the phase took it (over the genotyped animals' ancestors at least).
  const ASource* a() const {
    return triangle ? static_cast<const ASource*>(triangle.get()) : sparse.get();
  }
};

// Collective. Opens nothing: `in.pedigree` is the file as count_pedigree left it.
std::optional<Pedigree> run_phase(const settings& s, const PhaseInputs& in, PhaseNeeds needs,
                                  Backend& be, RecordWriter& out, std::ostream& warn,
                                  const InputRegistry& inputs);

// The inbreeding file ($OUT_INBREEDING 1): one record per pedigree animal, in pedigree-file
// order (an animal with several records at its first), "ID F", or "ID code F" with text IDs
// (`names` text), F from `a`'s coefficients. Error(kExitOutput) when it cannot be written fully.
void write_inbreeding(const std::string& path, const Graph& graph, const SparseA& a,
                      const IdTable* names, const InputRegistry& inputs);

// Local: this process's part of A22 (am's layout) from `a` at the record positions `pos`.
void fill_a22(Matrix& am, const ASource& a, const std::int32_t* pos);

}  // namespace relmat::pedigree
