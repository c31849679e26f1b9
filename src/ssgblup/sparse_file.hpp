// The files of the sparse single-step matrices: A⁻¹ and H⁻¹ = A⁻¹ + [0 0; 0 D], D the dense block
// of the genotyped animals (τG⁻¹ - ωA22⁻¹), as records of the upper triangle by rows in
// pedigree-file order.
//
// Records in the writer's layouts (sink/writer.hpp): text records or binary triplets, no header.
// A⁻¹ holds its elements that are not 0; H⁻¹ those of A⁻¹ plus every element of the genotyped
// block.
//
// Every record has its place known in advance (fixed width, row counts from the structure), so
// each process writes its own records: the rows of its share of the pedigree, and in H⁻¹ the
// genotyped-block elements whose D it holds. Both programs write the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/inputs.hpp"
#include "matrix/backend.hpp"
#include "pedigree/pedigree.hpp"
#include "sink/writer.hpp"
#include "ssgblup/ainv.hpp"

namespace relmat::ssgblup {

// The records of H⁻¹ row by row: `d` (the genotyped animals' block in marker-file order, its
// upper triangle valid) joined to `ainv` at the genotyped animals' record positions `pos`, or
// A⁻¹ alone when `d` is null.
struct SparseLayout {
  Array<std::int64_t> first;    // npdg + 1: index of the first record of each row
  Array<std::int32_t> marker;   // record position -> marker-file index, -1 not genotyped
  Array<std::int32_t> gsorted;  // the genotyped record positions, ascending
};
SparseLayout sparse_layout(const SparseUpper& ainv, const std::int32_t* pos, std::int32_t ng,
                           AllocationReporter& report);

// Collective: the records of the file that are not 0, counted from 1e-12 of the largest diagonal
// element on (in magnitude), as the dense matrices count theirs: the genotyped block holds every
// element, and under APY many of them are 0.
std::int64_t count_nonzeros(Backend& be, const std::int32_t* ids, const SparseUpper& ainv,
                            const SparseLayout& layout, const Matrix* d);

// Collective: writes the file. `ids` are the records' animal IDs; `names` the code table, which
// labels a layout's rows; `logdet`, the log-determinant of the file's matrix (A, H), for the
// layouts that open with it.
void write_sparse(Backend& be, const std::string& path, sink::Layout f, const std::int32_t* ids,
                  const SparseUpper& ainv, const SparseLayout& layout, const Matrix* d,
                  const InputRegistry& inputs, const IdTable* names,
                  const double* logdet = nullptr);

}  // namespace relmat::ssgblup
