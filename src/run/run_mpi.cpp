/*
 * Wraps the communicator in an MPI backend that lives for the one run_relmat call it drives.
 */
#include "run/run_mpi.hpp"

#include "mpi/backend.hpp"

namespace relmat {

int run_relmat_mpi(MPI_Comm comm, OutFile& out, std::ostream& err, const RunControls& controls) {
  mpi::MpiBackend be(comm);
  return run_relmat(out, err, controls, be);
}

int run_relmat_mpi(MPI_Comm comm, OutFile& out, std::ostream& err, const std::string& parfile) {
  // Settings other than the parameter file stay as RunControls default-constructs them.
  RunControls controls;
  controls.parfile = parfile;
  return run_relmat_mpi(comm, out, err, controls);
}

}  // namespace relmat
