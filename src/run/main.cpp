// relmat: genomic relationship matrix G, its inverse and the pedigree matrix A.
// Takes no arguments: everything comes from par.dat in the working directory.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "run/driver.hpp"
#include "base/outfile.hpp"

int main() {
  // A gone reader or a file size limit must give the output status, not a kill by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  relmat::OutFile out(STDOUT_FILENO, "standard output", false);
  return relmat::run_relmat(out, std::cerr);
}
