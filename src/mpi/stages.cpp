/*
 * Derives block sizes and local layouts for square matrices on a process grid, turns them into
 * matrices with storage, and drives the round loop that writes a result file. Block size follows
 * from the order and the longer grid side, and the layout, the size check and the descriptors all
 * rest on it. The file loop shares one flag between rounds, whether the source has more, and
 * combines it over the processes to decide when to stop.
 */
#include "mpi/stages.hpp"

#include <mpi.h>

#include <algorithm>
#include <vector>

#include "base/error.hpp"
#include "mpi/collective.hpp"
#include "mpi/shared_file.hpp"

namespace relmat::mpi {

namespace {

using i64 = std::int64_t;

// Bytes formatted per collective write.
constexpr i64 kWriteBytes = i64{4} << 20;

}  // namespace

namespace {

int block_size(i64 n, GridShape shape) {
  // The longer side decides, so that both directions get at least two full blocks a process while
  // n >= 2p. On a 2 x 3 grid n = 100 gives 100 / 6 = 16, n = 1000 gives 166, cut to 64, and n = 4
  // gives 0, raised to 1.
  const i64 p = std::max(shape.nprow, shape.npcol);
  return static_cast<int>(std::clamp<i64>(n / (2 * p), 1, 64));
}

}  // namespace

int block_size(i64 n, const ProcessGrid& grid) {
  return block_size(n, GridShape{grid.nprow(), grid.npcol()});
}

Matrix layout_on(const ProcessGrid& grid, i64 n) {
  return matrix_layout(n, block_size(n, grid), grid.nprow(), grid.npcol(), grid.myrow(),
                       grid.mycol());
}

namespace {

// The largest part any process of a P-process grid holds of an n x n matrix.
i64 largest_part(i64 n, int p) {
  const GridShape shape = square_grid(p);
  const i64 nb = block_size(n, shape);
  // Coordinate 0 in both directions holds the most, as the block-cyclic deal starts there.
  return std::max<i64>(numroc(n, nb, 0, shape.nprow), 1) * numroc(n, nb, 0, shape.npcol);
}

}  // namespace

void check_part_size(const ProcessGrid& grid, i64 n) {
  const i64 part = largest_part(n, grid.size());
  if (part <= kMaxPart) return;
  // Each count is tried with its own grid shape and block size, since both change with p.
  int p = grid.size();
  while (largest_part(n, p) > kMaxPart) ++p;
  throw Error(kExitMemory,
              "a " + std::to_string(n) + " x " + std::to_string(n) + " matrix over " +
                  std::to_string(grid.size()) + " processes leaves " + std::to_string(part) +
                  " elements to one process, more than the " + std::to_string(kMaxPart) +
                  " that ScaLAPACK's 32-bit local indexing can address; run on at least " +
                  std::to_string(p) + " processes");
}

Matrix make_matrix(const ProcessGrid& grid, AllocationReporter& report, const char* name, i64 n) {
  check_part_size(grid, n);
  Matrix m = layout_on(grid, n);
  m.desc = describe(grid, static_cast<int>(n), static_cast<int>(m.nb), static_cast<int>(m.lld));
  m.a = allocate<double>(
      report, name,
      count_product(static_cast<std::uint64_t>(m.lld), static_cast<std::uint64_t>(m.mc)));
  return m;
}

Matrix make_matrix(const ProcessGrid& grid, i64 n, Array<double> whole) {
  Matrix m = layout_on(grid, n);
  m.desc = describe(grid, static_cast<int>(n), static_cast<int>(m.nb), static_cast<int>(m.lld));
  // On one process every block is local and in order, so the whole column-major array already has
  // the layout's form.
  m.a = std::move(whole);
  return m;
}

void write_pieces(const ProcessGrid& grid, const std::string& path, const PieceSource& source) {
  SharedFile out(grid.comm(), path);
  std::vector<char> bytes;
  std::vector<FilePiece> pieces;
  bool more = true;
  for (;;) {
    std::vector<ByteRange> ranges;
    bytes.clear();
    pieces.clear();
    const bool ok = out.locally([&] {
      if (more) more = source(static_cast<std::size_t>(kWriteBytes), bytes, pieces);
      for (const FilePiece& p : pieces) ranges.push_back({p.offset, p.length});
    });
    // After a failure locally() no longer runs the source, so the flag would stay true and the
    // loop would never end.
    if (!ok) more = false;
    // Also called with no ranges, because the write is collective and other processes may still
    // have rows.
    out.write(ranges, bytes.data());
    // No agreement here: a failed process has handed its failure to the file (abandon).
    int mine = more ? 1 : 0, any = 0;
    // The maximum is 1 while at least one process has more, so all leave the loop in the same
    // round.
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, grid.comm());
    if (any == 0) break;
  }
  out.close();
}

}  // namespace relmat::mpi
