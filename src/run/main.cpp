// relmat: genomic relationship matrix G, its inverse and the pedigree matrix A.
// Takes no arguments: everything comes from par.dat in the working directory.
#include <unistd.h>

#include <iostream>

#include "run/driver.hpp"
#include "run/outfile.hpp"

int main() {
  relmat::OutFile out(STDOUT_FILENO, "standard output", false);
  return relmat::run_relmat(out, std::cerr);
}
