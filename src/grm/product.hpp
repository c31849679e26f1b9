// G = Z Z' from the coded genotypes (kernel/coded.hpp), on whatever backend holds G.
//
// On a backend that holds its matrices whole: G whole by kernel::form_g (the upper triangle as one
// block over panels of loci unpacked from the two-bit classes, then mirrored), its path chosen
// from the classes there. Otherwise each process forms its own blocks of G from its genotype
// share (genotype/share.hpp): prepare_product counts the genotypes with a missing allele over
// every process and agrees on the path (integer only when every process would choose it: a min
// over the flag); form_g then takes the loci in chunks unpacked from the share's two-bit classes
// (kernel/packed.hpp) to one byte a genotype into a view whose animals are the local rows, then
// the local columns (once on the grid's diagonal), each chunk a call of the block product
// (kernel/block_product.hpp), the later chunks adding to the first.
//
// Both are collective. form_g starts with an agreement, so a process that could not have its
// blocks stops the others before they form theirs; a buffer that cannot be had, BLAS work buffers
// included, is named to `report` and throws Error(kExitMemory).
#pragma once

#include <cstdint>

#include "base/memory.hpp"
#include "genotype/markers.hpp"
#include "kernel/coded.hpp"
#include "kernel/intproduct.hpp"
#include "matrix/backend.hpp"
#include "matrix/matrix.hpp"

namespace relmat::grm {

// What the product settled before G's blocks are allocated.
struct ProductPlan {
  const GenotypeShare* share = nullptr;                   // null: G whole on this process
  kernel::ProductPath path = kernel::ProductPath::kAuto;  // with a share, every process's path
};

// `share` is genotype_share(be, nanimals) (null with holds_whole_matrices()); it must outlive the
// plan.
ProductPlan prepare_product(Backend& be, kernel::CodedGenotypes& coded, const GenotypeShare* share,
                            std::int64_t nanimals);

// G into gm (at least its upper triangle; exactly symmetric when whole) from the coded genotypes,
// which are freed on return. Returns the path taken.
kernel::ProductPath form_g(Backend& be, const ProductPlan& plan, kernel::CodedGenotypes coded,
                           Matrix& gm, AllocationReporter& report);

}  // namespace relmat::grm
