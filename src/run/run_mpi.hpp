// relmat-mpi's run: the run of run_relmat (run/driver.hpp) over the MPI backend of `comm`'s
// processes (mpi/backend.hpp). Only the first process writes to `out` and `err`, so the console
// report and each diagnostic appear once. Every process returns the same status.
#pragma once

#include <mpi.h>

#include <ostream>
#include <string>

#include "base/outfile.hpp"
#include "run/driver.hpp"

namespace relmat {

int run_relmat_mpi(MPI_Comm comm, OutFile& out, std::ostream& err, const RunControls& controls);
int run_relmat_mpi(MPI_Comm comm, OutFile& out, std::ostream& err,
                   const std::string& parfile = "par.dat");

}  // namespace relmat
