// Agreement among the processes of a distributed run.
//
// first_failure is collective: each process passes its own failure text (empty when it has
// none) and all get back the text of the lowest-ranked process that failed, or an empty text.
// A status agreed this way ends every process the same way, with one diagnostic.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>

namespace relmat::dist {

std::string first_failure(MPI_Comm comm, const std::string& mine);

// The largest of the processes' values.
std::int64_t max_over(MPI_Comm comm, std::int64_t n);

}  // namespace relmat::dist
