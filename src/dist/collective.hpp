// Agreement among the processes of a distributed run.
//
// first_failure is collective: each process passes its own failure text (empty when it has
// none) and all get back the text of the lowest-ranked process that failed, or an empty text.
// A status agreed this way ends every process the same way, with one diagnostic.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <new>
#include <string>

#include "base/error.hpp"

namespace relmat::dist {

std::string first_failure(MPI_Comm comm, const std::string& mine);

// Collective: when any process passes a failure (status != 0), every process throws the same
// Error, with the status and message of the lowest-ranked failing process.
void agree(MPI_Comm comm, int status, const std::string& message);

// Runs `f` on every process and agrees on its outcome: an Error or an allocation failure on any
// process is thrown on all. `f` must not communicate (a process that failed would not join).
template <class F>
void together(MPI_Comm comm, F&& f);

// The largest of the processes' values.
std::int64_t max_over(MPI_Comm comm, std::int64_t n);

template <class F>
void together(MPI_Comm comm, F&& f) {
  int status = 0;
  std::string message;
  try {
    f();
  } catch (const Error& e) {
    status = e.status();
    message = e.what();
  } catch (const std::bad_alloc&) {
    status = kExitMemory;
    message = "out of memory";
  }
  agree(comm, status, message);
}

}  // namespace relmat::dist
