// Which genotyped animals a process keeps (GenotypeShare, genotype/markers.hpp), from the layout
// of G that the backend gives it: the animals of the row blocks and the column blocks it holds,
// in marker-file order (about 2n/sqrt(P) on a square grid, n/sqrt(P) on its diagonal), each
// counted in the per-locus statistics by the process that holds its diagonal element, whose
// figures are combined by the backend's reductions. A backend that holds its matrices whole
// keeps every animal: no share, and the coding reduces nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "genotype/markers.hpp"
#include "matrix/backend.hpp"
#include "matrix/matrix.hpp"

namespace relmat {

// The share of the process whose part of G has `layout`; its min_max and sum are collective over
// `be` (each starts with an agreement), which must outlive it.
GenotypeShare share_of(Backend& be, const Matrix& layout);

// Local: nothing with holds_whole_matrices(), else share_of(be, be.layout(n)) for n genotyped
// animals.
std::optional<GenotypeShare> genotype_share(Backend& be, std::int64_t n);

}  // namespace relmat
