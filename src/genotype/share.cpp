/*
 * Derives from a block-cyclic layout of G the indices of the animals whose rows or columns this
 * process holds, and ties the backend's reductions to that list.
 */
#include "genotype/share.hpp"

#include <algorithm>

namespace relmat {

GenotypeShare share_of(Backend& be, const Matrix& layout) {
  GenotypeShare s;
  const std::int64_t n = layout.n, nb = layout.nb;
  const std::int64_t nblocks = (n + nb - 1) / nb;
  for (std::int64_t b = 0; b < nblocks; ++b) {
    const bool row = matrix::owner(b * nb, nb, layout.nprow) == layout.myrow;
    const bool col = matrix::owner(b * nb, nb, layout.npcol) == layout.mycol;
    if (!row && !col) continue;
    const std::int64_t last = std::min(n, (b + 1) * nb);
    if (row && col) {
      // Recorded before the block's animals are pushed, so keep.size() is where they will start:
      // with n = 10 and nb = 4 on one process the pairs are (0, 4), (4, 4) and (8, 2).
      s.counted.emplace_back(s.keep.size(), static_cast<std::size_t>(last - b * nb));
    }
    for (std::int64_t i = b * nb; i < last; ++i) s.keep.push_back(static_cast<std::int32_t>(i));
  }
  s.min_max = [&be](std::int32_t* low, std::int32_t* high, std::size_t count) {
    be.min(low, count);
    be.max(high, count);
  };
  s.sum = [&be](std::uint64_t* v, std::size_t count) { be.sum(v, count); };
  return s;
}

std::optional<GenotypeShare> genotype_share(Backend& be, std::int64_t n) {
  if (be.holds_whole_matrices()) return std::nullopt;
  return share_of(be, be.layout(n));
}

}  // namespace relmat
