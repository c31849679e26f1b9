// The diagnostics of $DIAGFILE in a distributed run: the files relmat writes (src/diag), from
// this process's blocks of G and A22.
//
// Every process takes the pass of diag::analyse over the upper triangle of its own blocks; the
// sums, ranges, bins and per-animal row sums are reduced to the first process and the flagged
// pairs gathered there (each process keeps at most a bounded number of each kind), which
// finishes the report and writes <prefix>.txt and <prefix>.svg through OutFile (refusing an
// input in `inputs`) and the correlation warning on `warn`. No process holds an n x n matrix:
// besides its blocks, O(n) vectors and the fixed bins. Collective (starts with a checkpoint); a
// file the first process cannot write throws Error(kExitOutput) there, agreed on at the next
// checkpoint.
#pragma once

#include <cstdint>
#include <ostream>

#include "base/inputs.hpp"
#include "mpi/dmatrix.hpp"
#include "state/genomevar.hpp"

namespace relmat::mpi {

// `am`: A22's blocks, or null without a pedigree; `parent`: n x 2 as gparent (null without).
void write_diagnostics(const genomevar& g, const DistMatrix& gm, const DistMatrix* am,
                       const std::int32_t* parent, std::ostream& warn, const InputRegistry& inputs);

}  // namespace relmat::mpi
