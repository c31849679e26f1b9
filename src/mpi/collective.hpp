// Agreement among the processes of a distributed run.
//
// A process that fails on its own (a read error, an allocation refused, an output write on the
// first process) must not leave the others waiting in a collective step. The run is one
// `together` block: a local failure is caught there and joins the others' next agreement with
// its status and message, and every collective step of the run starts with an agreement
// (checkpoint, or agree in code that may itself have failed). So every process meets the same
// agreement, all throw the same Agreed error from it, and only its message is printed.
//
// first_failure is collective: each process passes its own failure text (empty when it has
// none) and all get back the text of the lowest-ranked process that failed, or an empty text.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <new>
#include <string>

#include "base/error.hpp"

namespace relmat::mpi {

// A failure every process has agreed on and throws alike: passed on, never agreed on again.
class Agreed : public Error {
 public:
  using Error::Error;
};

std::string first_failure(MPI_Comm comm, const std::string& mine);

// Collective: when any process passes a failure (status != 0), every process throws the same
// Agreed, with the status and message of the lowest-ranked failing process.
void agree(MPI_Comm comm, int status, const std::string& message);

// Collective: every process is still in the run; throws the Agreed failure of a process that
// failed since the last agreement. Nothing that can throw may come between it and the
// collective call it guards.
inline void checkpoint(MPI_Comm comm) { agree(comm, 0, std::string()); }

// Runs `f` on every process and agrees on its outcome: an Error, an allocation failure or any
// other exception on any process is thrown on all as Agreed (with the messages of
// base/error.hpp for the last two). `f` may communicate when each of its collective steps
// starts with a checkpoint (the collective functions of src/mpi do).
template <class F>
void together(MPI_Comm comm, F&& f);

// The largest of the processes' values (starts with a checkpoint).
std::int64_t max_over(MPI_Comm comm, std::int64_t n);

template <class F>
void together(MPI_Comm comm, F&& f) {
  Failure failure{0, std::string()};
  try {
    f();
  } catch (const Agreed&) {
    throw;
  } catch (...) {
    failure = current_failure();
  }
  agree(comm, failure.status, failure.message);
}

}  // namespace relmat::mpi
