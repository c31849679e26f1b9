// The distributed matrices of a run: their layout on the process grid (2-D block-cyclic, as
// ScaLAPACK holds them), and the result files written in pieces through MPI-IO.
//
// No process ever holds a whole matrix. Functions marked collective must be called by every
// process of the grid in the same order, and start with an agreement (mpi::checkpoint), so that a
// process that failed on its own before them stops the others there; the others are local.
#pragma once

#include <cstdint>
#include <string>

#include "base/memory.hpp"
#include "matrix/backend.hpp"
#include "matrix/matrix.hpp"
#include "mpi/scalapack.hpp"

namespace relmat::mpi {

// Rows and columns per block for n animals: 64, smaller for small herds so that every process
// gets blocks.
int block_size(std::int64_t n, const ProcessGrid& grid);

// Local: this process's layout of an n x n matrix in blocks of block_size (no array).
Matrix layout_on(const ProcessGrid& grid, std::int64_t n);

// ScaLAPACK's local indexing is 32-bit (the LP64 build): a process's part holds at most this many
// elements.
inline constexpr std::int64_t kMaxPart = 2147483647;
// Local: Error(kExitMemory) naming the smallest process count that fits when one process's part
// of an n x n matrix would hold more than kMaxPart elements. The same on every process.
void check_part_size(const ProcessGrid& grid, std::int64_t n);

// Local: allocates this process's blocks (zero-filled) after check_part_size; Error(kExitMemory)
// as allocate().
Matrix make_matrix(const ProcessGrid& grid, AllocationReporter& report, const char* name,
                   std::int64_t n);

// Local, on a grid of one process: the whole n x n matrix `whole` (n*n elements) as its matrix.
Matrix make_matrix(const ProcessGrid& grid, std::int64_t n, Array<double> whole);

// Collective: a result file from every process's pieces (matrix/backend.hpp), in rounds of about
// 4 MiB a process until none has more.
void write_pieces(const ProcessGrid& grid, const std::string& path, const PieceSource& source);

}  // namespace relmat::mpi
