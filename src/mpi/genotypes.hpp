// This process's share of the genotypes in a distributed run, and its blocks of G formed from it.
//
// share_for: the animals of the row blocks and the column blocks of G this process holds, in
// marker-file order (about 2n/sqrt(P) on a square grid, n/sqrt(P) on its diagonal), each counted
// in the per-locus statistics by the process that holds its diagonal element; the statistics
// are combined by MPI_Allreduce (collective).
// PackedClasses: the genotype classes of the kept animals at two bits each (classes 0 to 2, or 3
// for a genotype with a missing allele, whose own class is listed by locus), packed in the memory
// of xclass itself, whose tail goes back to the system: a quarter of the bytes the coding left.
// form_local_g: this process's blocks of G, the loci taken in chunks unpacked to one byte a
// genotype, with the kernel of the single-process run (the integer product when
// choose_product_path says so on every process, else the double product through the kernel's
// BLAS wrapper, kernel/blas.hpp, whose fit_threads() it calls first). Local: no communication; a
// buffer that cannot be had, BLAS work buffers included, is named to `report` and throws
// Error(kExitMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.hpp"
#include "genotype/markers.hpp"
#include "kernel/intproduct.hpp"
#include "matrix/matrix.hpp"
#include "mpi/scalapack.hpp"
#include "state/genomevar.hpp"

namespace relmat::mpi {

// Collective when used: min_max and sum reduce over the grid's communicator, each after a
// checkpoint, so a process that failed before them ends the others' coding with its failure.
GenotypeShare share_for(const ProcessGrid& grid, std::int64_t n, int nb);

class PackedClasses {
 public:
  PackedClasses() = default;
  // Takes xclass (n kept animals x nloci classes, animal fastest) and packs it in place.
  PackedClasses(Array<std::uint8_t>&& xclass, std::size_t n, std::size_t nloci);

  // Classes of locus l for the kept animals who[0 .. m) into dst; `where` maps a kept animal to
  // its index in `who`, or -1.
  void unpack(std::size_t l, const std::int32_t* who, std::size_t m, const std::int32_t* where,
              std::uint8_t* dst) const;

  std::size_t bytes() const { return stride_ * k_ + 4 * extra_.size(); }

 private:
  Array<std::uint8_t> bits_;
  std::size_t n_ = 0, k_ = 0, stride_ = 0;
  std::vector<std::uint64_t> start_;  // k + 1: first listed genotype of each locus
  std::vector<std::uint32_t> extra_;  // (class - 3) << 30 | kept animal
};

// Collective: genotypes with a missing allele at the used loci over all animals (the counted
// runs of xclass, before it is packed).
std::uint64_t count_missing(const ProcessGrid& grid, const genomevar& g,
                            const GenotypeShare& share);

// Collective: the product path every process takes (integer only when all would choose it).
kernel::ProductPath agree_product_path(const ProcessGrid& grid, const genomevar& g,
                                       std::uint64_t missing);

void form_local_g(const genomevar& g, const PackedClasses& classes, const GenotypeShare& share,
                  kernel::ProductPath path, int threads, AllocationReporter& report, Matrix& gm);

}  // namespace relmat::mpi
