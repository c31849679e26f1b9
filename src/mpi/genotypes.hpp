// This process's share of the genotypes in a distributed run, and its blocks of G formed from it.
//
// share_for: the animals of the row blocks and the column blocks of G this process holds, in
// marker-file order (about 2n/sqrt(P) on a square grid, n/sqrt(P) on its diagonal), each counted
// in the per-locus statistics by the process that holds its diagonal element; the statistics
// are combined by MPI_Allreduce (collective).
// form_local_g: this process's blocks of G from the coded genotypes once packed
// (kernel/packed.hpp, by the backend's prepare_product), the loci taken in chunks unpacked to one
// byte a genotype into a view whose animals are the local rows, then the local columns (once on
// the grid's diagonal), each chunk a call of the block product (kernel/block_product.hpp) on the
// path agreed by every process, the later chunks adding to the first. Local: no communication; a
// buffer that cannot be had, BLAS work buffers included, is named to `report` and throws
// Error(kExitMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.hpp"
#include "genotype/markers.hpp"
#include "kernel/coded.hpp"
#include "kernel/intproduct.hpp"
#include "matrix/matrix.hpp"
#include "mpi/scalapack.hpp"

namespace relmat::mpi {

// Collective when used: min_max and sum reduce over the grid's communicator, each after a
// checkpoint, so a process that failed before them ends the others' coding with its failure.
GenotypeShare share_for(const ProcessGrid& grid, std::int64_t n, int nb);

// Collective: genotypes with a missing allele at the used loci over all animals (the counted
// runs of xclass, before it is packed).
std::uint64_t count_missing(const ProcessGrid& grid, const kernel::CodedGenotypes& coded,
                            const GenotypeShare& share);

// Collective: the product path every process takes (integer only when all would choose it).
kernel::ProductPath agree_product_path(const ProcessGrid& grid, std::int64_t nanimals,
                                       const kernel::CodedGenotypes& coded, std::uint64_t missing);

void form_local_g(const kernel::CodedGenotypes& coded, const GenotypeShare& share,
                  kernel::ProductPath path, int threads, AllocationReporter& report, Matrix& gm);

}  // namespace relmat::mpi
