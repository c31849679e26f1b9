// The product that forms G = Z Z' from the genotype classes: the kernels of the run.
//
// allocate_g allocates gmatrix (its allocation line comes before the product's start mark).
// form_g forms G = Z Z' from the genotype classes and values left by the marker phase and
// releases xclass, xvalue, xcentred and mfreq; Z itself is never held. It takes one of two paths
// (kernel::choose_product_path, intproduct.hpp): the exact integer product when the column factor
// is common and the CPU has 8-bit dot products, else the double product here (upper triangle by
// symmetric rank-k updates over blocks of loci expanded into a buffer allocated as "product
// block"). Either way the upper triangle is mirrored, so G is exactly symmetric. count_negatives
// sets nneg. Nothing here prints except allocation lines (through `report`); a buffer that cannot
// be had throws Error(kExitMemory), and so do BLAS work buffers that the address space cannot
// hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/record.hpp"
#include "state/genomevar.hpp"

namespace relmat {

void allocate_g(genomevar& g, RecordWriter& console);
void form_g(genomevar& g, AllocationReporter& report);
void count_negatives(genomevar& g);

namespace kernel {

// Loci per block of the product for a matrix of `nanimals` rows.
int product_block_loci(std::int32_t nanimals);

// form_g with an explicit block of `block_loci` (>= 1) loci.
void form_g_blocked(genomevar& g, AllocationReporter& report, int block_loci);

// Copies the upper triangle of the n x n column-major matrix `a` into its lower triangle.
void mirror_upper(double* a, std::size_t n);

}  // namespace kernel

}  // namespace relmat
