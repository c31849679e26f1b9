// The inverse of the pedigree relationship matrix A, sparse, by Henderson's rules with inbreeding.
//
// A = T D T' (pedigree/sparse_a.hpp), so A⁻¹ = (I - P)' D⁻¹ (I - P), P holding 1/2 at each known
// parent of every record: each record i adds α_i v v' with v = e_i - e_s/2 - e_d/2 (unknown
// parents left out, a parent known twice counted twice) and α_i = 1 / D(i), D from the
// inbreeding coefficients of the parents (Meuwissen and Luo). Cost and memory grow linearly
// with the records: no n x n matrix is formed.
//
// The result holds the upper triangle by rows in pedigree-file order, one row for the first record
// of each ID: a later record of an ID (Graph::repeats) would be a second, unrelated animal of that
// ID, so it has no row and adds no term. With unknown parent groups (pedigree/groups.hpp) the
// group equations follow the animals' rows in group-file order, and a group parent enters v as a
// known parent does (-1/2 at its group's equation) while D(i) takes it as unknown: this is
// A*⁻¹ = [I; -Q'] A⁻¹ [I, -Q], whose animal block is A⁻¹ itself. Row p's columns ascend from p;
// only elements that are not exactly 0 are held. Memory through allocate() (named "Ainv";
// Error(kExitMemory) after its allocation line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "pedigree/metafounders.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"

namespace relmat::ssgblup {

struct SparseUpper {
  std::int32_t n = 0;
  std::int32_t groups = 0;    // the last `groups` rows are the group equations
  bool metafounders = false;  // the groups are metafounders: A^Γ⁻¹, with Γ⁻¹ in their block
  Array<std::int64_t> start;  // n + 1: row p's elements at [start[p], start[p + 1])
  Array<std::int32_t> col;    // their columns, ascending, the first one p
  Array<double> val;
  double logdet_a = 0.0;  // log|A| = the sum of log D(i) (|T| = 1), of the animals' block
  std::int32_t animals() const { return n - groups; }
  // Row p's record position when the pedigree repeats an ID (empty: p), ascending.
  std::vector<std::int32_t> record;
  std::int64_t nonzeros() const { return n > 0 ? start[static_cast<std::size_t>(n)] : 0; }
  // Element (p, q), p <= q, or 0 when it is not held.
  double at(std::int32_t p, std::int32_t q) const;
  // The row of the record at position `pos`, the first record of its ID.
  std::int32_t row(std::int32_t pos) const;
};

// Error(kExitInput) naming the file (`pedigree_name`), the record and the animal when a record's
// D(i) is 0 or negative to rounding (its parents fully inbred): A is then singular and
// henderson_inverse would divide by 0. A later record of an ID is not checked: it has no row.
void check_within_family(const pedigree::Graph& graph, const pedigree::SparseA& a,
                         const std::string& pedigree_name);
// ‖A22‖₁, A22 being A among the `ng` records at positions `pos`: A has no negative element, so
// its column sums are A x for x the indicator of those records, A x = T D T' x in two sweeps
// over the records (linear in them).
double a22_norm1(const pedigree::Graph& graph, const pedigree::SparseA& a, const std::int32_t* pos,
                 std::int32_t ng);
// The same from a triangle of A (A^Γ with metafounders), at the cost of ng² of its elements.
double a22_norm1(const pedigree::TabularA& a, const std::int32_t* pos, std::int32_t ng);
// `a` holds the inbreeding coefficients of the graph's records.
SparseUpper henderson_inverse(const pedigree::Graph& graph, const pedigree::SparseA& a,
                              AllocationReporter& report);
// A^Γ⁻¹ = T⁻ᵀ [Γ⁻¹, 0; 0, D⁻¹] T⁻¹, the graph's groups being metafounders (after the animals'
// rows): D(i) = 1 - (a_ss + a_dd)/4 from the parents' self-relationships in A^Γ (`a`, from
// TabularA's Γ constructor), γii for a metafounder parent, 0 for an unknown one. logdet_a is
// log|Γ| + the sum of log D(i). Error(kExitInput) as check_within_family for a D(i) that is not
// positive.
double metafounder_dvar(const pedigree::Graph& graph, const pedigree::TabularA& a,
                        const std::vector<double>& gamma, std::int32_t i);
SparseUpper metafounder_inverse(const pedigree::Graph& graph, const pedigree::TabularA& a,
                                const pedigree::Gamma& gamma, AllocationReporter& report);

}  // namespace relmat::ssgblup
