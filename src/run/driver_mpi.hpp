// The distributed run driver (relmat-mpi): the run of run_relmat over the processes of `comm`.
//
// Every process reads par.dat and the input files; G, A among the genotyped animals and the
// inverse are 2-D block-cyclic over the process grid, and the result files are written by all
// processes at their records' offsets. Only the first process writes to `out` and `err`, so the
// console report and each diagnostic appear once. Every process returns the same status (0, 2,
// 3, 4 or 16), agreed after each phase, so none is left waiting.
#pragma once

#include <mpi.h>

#include <ostream>
#include <string>

#include "base/outfile.hpp"

namespace relmat {

int run_relmat_mpi(MPI_Comm comm, OutFile& out, std::ostream& err,
                   const std::string& parfile = "par.dat");

}  // namespace relmat
