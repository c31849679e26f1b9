// The matrix backend: what the run's one phase sequence needs from the processes that hold its
// animal-by-animal matrices. Two implementations: LocalBackend (local/, one process, the whole
// matrix) and mpi::MpiBackend (mpi/, 2-D block-cyclic over MPI processes, ScaLAPACK). Every
// phase, formula, message, check and status is written once over this interface and the walks of
// matrix/matrix.hpp; only holding, communicating, factorising and writing differ.
//
// It owns the processes (rank, count), their agreements and reductions, matrix storage and
// layout, the factorisation and the piece writer, and nothing of the stages: the genotype share
// (genotype/share.hpp), the product (grm/product.hpp) and the A file (pedigree/a_file.hpp) reach
// the processes through the layout, the reductions and write_pieces.
//
// Collective members must be called by every process in the same order. Each starts with an
// agreement: a process that failed on its own since the last agreement (an Error or an allocation
// refused in local work) makes every process throw the same error there, so none waits for ever.
// On one process agreements cost nothing and reductions return their input.
//
// The console and the warnings are the first process's: the others get sinks nobody reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "matrix/matrix.hpp"

namespace relmat {

// A piece of a result file: `length` bytes at `offset`.
struct FilePiece {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
// One round of a process's share of a result file: appends about `budget` bytes (at most a
// record more) to `bytes` and their places to `pieces`, each piece after every earlier piece of
// this process; returns false once this process has nothing more to write.
using PieceSource = std::function<bool(std::size_t budget, std::vector<char>& bytes,
                                       std::vector<FilePiece>& pieces)>;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual int rank() const = 0;
  virtual int processes() const = 0;
  bool first() const { return rank() == 0; }
  // One process that holds every matrix whole (n x n at a.data()) and writes each result file
  // itself in sequence: the writer (sink/writer.hpp) may then stream a file without pieces.
  virtual bool local() const = 0;

  // Runs `f` on every process and agrees on its outcome: an Error, an allocation failure or any
  // other exception on one process is thrown on all as the same Error (an exception that is not
  // an Error becomes one with status kExitInternal).
  virtual void together(const std::function<void()>& f) = 0;
  virtual void checkpoint() = 0;

  // Collective reductions in place; every process has the result.
  virtual void sum(double* v, std::size_t n) = 0;
  virtual void sum(std::int64_t* v, std::size_t n) = 0;
  virtual void min(double* v, std::size_t n) = 0;
  virtual void max(double* v, std::size_t n) = 0;
  virtual void min(std::int64_t* v, std::size_t n) = 0;
  virtual void sum(std::uint64_t* v, std::size_t n) = 0;
  virtual void min(std::int32_t* v, std::size_t n) = 0;
  virtual void max(std::int32_t* v, std::size_t n) = 0;
  double sum(double v) {
    sum(&v, 1);
    return v;
  }
  std::int64_t sum(std::int64_t v) {
    sum(&v, 1);
    return v;
  }
  // Collective: the first process's text on every process.
  virtual void broadcast(std::string& text) = 0;
  // Collective: every process's bytes in rank order, on the first process (empty on the others).
  virtual std::vector<char> gather(const void* data, std::size_t bytes) = 0;
  // Collective, without an agreement (the run's last step): the first process's status.
  virtual int final_status(int status) = 0;

  // Local, before anything is allocated: refuses (Error(kExitMemory)) matrices of n x n that this
  // backend cannot hold however much memory there is.
  virtual void check_size(std::int64_t n) = 0;
  // Local: this process's layout of an n x n matrix (matrix/matrix.hpp: its local sizes, block
  // size and grid position), with no array; make_matrix's parts have this layout.
  virtual Matrix layout(std::int64_t n) const = 0;
  // Local: this process's part of an n x n matrix, zero-filled; its name goes to `report` and
  // Error(kExitMemory) is thrown when it cannot be had. A distributed part that ScaLAPACK's 32-bit
  // local indexing cannot address is refused (Error(kExitMemory)) before anything is allocated.
  virtual Matrix make_matrix(AllocationReporter& report, const char* name, std::int64_t n) = 0;
  // Local, on one process only: the whole n x n matrix `whole` (taken over) as this backend's
  // matrix, without a copy.
  virtual Matrix adopt_matrix(Array<double> whole, std::int64_t n) = 0;
  // Collective: the Cholesky factor U in the upper triangle; LAPACK's info.
  virtual int factorise(Matrix& m) = 0;
  // Collective: the inverse from U, in the upper triangle (and, on one process, mirrored into
  // the lower); LAPACK's info.
  virtual int invert_factor(Matrix& m) = 0;
  // Collective: the estimate of the reciprocal 1-norm condition number (LAPACK dpocon, ScaLAPACK
  // pdpocon) of the matrix whose factor U factorise left in m, from `anorm`, its 1-norm before
  // factorising; the same on every process. NaN when the routine reports an error.
  virtual double rcond(const Matrix& m, double anorm) = 0;

  // Whether this process holds every matrix whole (one process): A may then be held as the
  // tabular method's triangle and G formed whole; a distributed backend takes A's blocks from the
  // sparse pedigree, so that no process holds a triangle of A, and G's from its genotype share.
  virtual bool holds_whole_matrices() const = 0;
  // Collective: the result file `path` from every process's pieces (`source`), which together
  // cover the file once; on one process the pieces follow each other from offset 0. The pieces
  // are the uncompressed bytes; `packing` says whether a ".gz" name is written as BGZF.
  virtual void write_pieces(const std::string& path, const PieceSource& source,
                            const InputRegistry& inputs, Packing packing) = 0;
};

}  // namespace relmat
