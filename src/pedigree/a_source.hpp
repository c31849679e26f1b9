// Blocks of the pedigree relationship matrix A at record positions (0-based), whatever holds A:
// the triangle of the tabular method (one process) or the sparse pedigree (pedigree/sparse_a.hpp).
#pragma once

#include "matrix/block_source.hpp"

namespace relmat::pedigree {

using ASource = BlockSource;

}  // namespace relmat::pedigree
