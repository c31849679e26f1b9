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
// stream_g forms G's upper triangle a strip of columns at a time on one process, for a run that
// needs no more of G than its triangle, in the order of the binary triangle's rows: for each
// strip, every panel of loci is unpacked for the animals up to the strip's last and the strip's
// tiles are summed with the calls form_g makes for them, so its elements are form_g's bit for bit.
// Held: the genotypes, one panel, the strip and its 32-bit sums. Only on the integer path
// (streams()): BLAS does not round a strip's product as it rounds the triangle's.
//
// Both are collective. form_g starts with an agreement, so a process that could not have its
// blocks stops the others before they form theirs; a buffer that cannot be had, BLAS work buffers
// included, is named to `report` and throws Error(kExitMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Whether stream_g can form G from these genotypes (the integer path).
bool streams(const kernel::CodedGenotypes& coded);

// Columns [j0, j0 + nj) of G, rows 0 to the diagonal: element (i, j0 + t) at strip[i + t * ld].
// The strip may be changed in place; it is overwritten once the call returns.
using GStrip = std::function<void(std::size_t j0, std::size_t nj, double* strip, std::size_t ld)>;
// Strips are whole tiles of the product (1,024 animals a side), since an element's sparse terms
// are summed in an order that follows its tile, each as wide as keeps it (its rows, the animals
// up to its last, times its columns) within `strip_elements`: 2,048·n by default (0), which
// leaves the first strips wide, where they are short, and the panels unpacked for fewer of them.
// At least one tile a strip. Local; the coded genotypes stay the caller's. Buffers that cannot
// be had are named to `report` and throw Error(kExitMemory).
void stream_g(const kernel::CodedGenotypes& coded, AllocationReporter& report, const GStrip& done,
              std::uint64_t strip_elements = 0);

}  // namespace relmat::grm
