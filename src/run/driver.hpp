// The run driver: the phases in their fixed order, gated by the settings, with the banner, the
// timing lines and the closing records. Reads "par.dat" from the working directory.
//
// run_relmat returns the exit status: 0 at the normal end and after a pedigree check stop, 16
// after a failed factorisation or inversion ("16" on `err`), and the status of an Error otherwise
// (its diagnostic on `err`). `out` receives exactly the console report and is flushed on every
// path.
#pragma once

#include <ostream>
#include <string>

#include "base/outfile.hpp"

namespace relmat {

int run_relmat(OutFile& out, std::ostream& err, const std::string& parfile = "par.dat");

// Process CPU time, user plus system, of all threads, in seconds.
double cpu_seconds();

}  // namespace relmat
