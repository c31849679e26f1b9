// genomevar: the run state, just the records of state/settings.hpp (settings, counts, results)
// under the run's own field names, which the console report reads; kept as one type because the
// driver and the console code take it whole. It holds no array and no open file: the driver holds
// the per-animal arrays and the open pedigree and base files and hands them to the phases as typed
// values. The genotyped animals are in marker-file order in every per-animal array and in rows and
// columns of every animal-by-animal matrix. Matrices are stored by columns (first index fastest),
// 0-based here: element (i, k) of an n-row matrix is at i + k*n.
#pragma once

#include "state/settings.hpp"

namespace relmat {

struct genomevar : settings, counts, results {};

}  // namespace relmat
