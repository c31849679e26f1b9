// relmat: genomic relationship matrix G, its inverse and the pedigree matrix A.
// relmat [OPTIONS] [PARFILE]: everything else comes from the parameter file.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "run/driver.hpp"

int main(int argc, char** argv) {
  // A gone reader or a file size limit must give the output status, not a kill by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A run stopped by a signal leaves no partial result file behind.
  relmat::remove_partial_results_on_signals();
  relmat::OutFile out(STDOUT_FILENO, "standard output", false);
  int status = relmat::kExitInternal;
  // The run catches its own failures; this is the last barrier for anything around it.
  try {
    status = relmat::relmat_main(argc, argv, out, std::cerr, STDERR_FILENO);
  } catch (...) {
    const relmat::Failure f = relmat::current_failure();
    status = f.status;
    std::cerr << "relmat: " << f.message << '\n';
  }
  // Leave without the exit handlers: the BLAS's thread pool may be stuck retrying a buffer the
  // address space cannot hold, and its shutdown would wait for it for ever. Everything the run
  // wrote is flushed and closed by now.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
