// relmat-mpi: the run of relmat over the processes started by mpirun, in the directory of
// par.dat. Takes no arguments.
#include <mpi.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "base/outfile.hpp"
#include "run/driver_mpi.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  MPI_Init(&argc, &argv);
  int status = 0;
  {
    relmat::OutFile out(STDOUT_FILENO, "standard output", false);
    status = relmat::run_relmat_mpi(MPI_COMM_WORLD, out, std::cerr);
  }
  MPI_Finalize();
  return status;
}
