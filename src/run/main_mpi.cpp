// relmat-mpi: the run of relmat over the processes started by mpirun, in the directory of
// par.dat, with relmat's command line: --threads N sets each process's threads; the progress
// line is not drawn (--quiet changes nothing).
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/threads.hpp"
#include "run/cmdline.hpp"
#include "run/driver.hpp"
#include "run/run_mpi.hpp"

namespace {

// Help, version and usage errors: printed by the first process only; every process parsed the
// same command line, so all return the same status.
int answer(const relmat::CommandLine& cl, relmat::OutFile& out, bool first) {
  if (!first) return cl.action == relmat::CommandLine::kError ? relmat::kExitInput : 0;
  if (cl.action == relmat::CommandLine::kError) {
    std::cerr << "relmat-mpi: " << cl.error << '\n' << relmat::usage_text("relmat-mpi");
    std::cerr.flush();
    return relmat::kExitInput;
  }
  try {
    out.put(cl.action == relmat::CommandLine::kHelp ? std::string(relmat::usage_text("relmat-mpi"))
                                                    : relmat::version_text("relmat-mpi"));
    out.flush();
  } catch (const relmat::Error& e) {
    std::cerr << "relmat: " << e.what() << '\n';
    return relmat::kExitOutput;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Before any thread starts: each would map a malloc arena of its own under ulimit -v.
  relmat::share_malloc_arena_under_address_limit();
  MPI_Init(&argc, &argv);
  // After MPI_Init, so that a signal mpirun passes on meets these handlers: a run stopped leaves
  // no partial result or scratch file behind.
  relmat::remove_partial_results_on_signals();
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int status = 0;
  {
    relmat::OutFile out(STDOUT_FILENO, "standard output", false);
    const relmat::CommandLine cl = relmat::parse_command_line(argc, argv);
    if (cl.action == relmat::CommandLine::kRun) {
      // Each process's BLAS and product threads (OPENBLAS_NUM_THREADS otherwise); by default its
      // share of the CPUs it may use among the run's processes on the same node, so that the
      // processes of one node do not each start a thread for every CPU.
      relmat::RunControls controls;
      if (cl.threads > 0) {
        std::ostringstream quiet;
        relmat::WarningTee tee(rank == 0 ? std::cerr : quiet);
        std::ostream before(&tee);
        relmat::set_thread_budget(relmat::threads_in_budget(cl.threads, before));
        controls.warnings_before = tee.lines();
      } else if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) {
        MPI_Comm node;
        MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
        int local = 1;
        MPI_Comm_size(node, &local);
        MPI_Comm_free(&node);
        relmat::set_thread_budget(std::max(relmat::thread_budget() / std::max(local, 1), 1));
      }
      // The run agrees on its own failures; anything escaping it may be one process's alone, so
      // it ends them all rather than leave the others waiting.
      try {
        controls.parfile = cl.parfile;
        controls.summary_file = cl.summary;
        controls.program = "relmat-mpi";
        status = relmat::run_relmat_mpi(MPI_COMM_WORLD, out, std::cerr, controls);
      } catch (...) {
        const relmat::Failure f = relmat::current_failure();
        std::cerr << "relmat: " << f.message << '\n';
        MPI_Abort(MPI_COMM_WORLD, f.status);
      }
    } else {
      status = answer(cl, out, rank == 0);
      // The others must not finish first and have mpirun stop the printing process.
      MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
    }
  }
  MPI_Finalize();
  // Leave without the exit handlers, as relmat does: the BLAS's thread pool may be stuck retrying
  // a buffer the address space cannot hold, and its shutdown would wait for it for ever.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
