// The process grid and the block-cyclic maps, against ScaLAPACK's own numroc.
#include "matrix/grid.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// A Fortran routine takes its arguments by address, hence the pointers even for plain integers.
extern "C" int numroc_(const int* n, const int* nb, const int* iproc, const int* isrcproc,
                       const int* nprocs);

namespace relmat::matrix {
namespace {

// The expected nprow is the largest divisor of p not above its square root, so 12 gives 3 by 4 and
// a prime such as 7 a single row; 0 still gives 1 by 1.
TEST(ProcessGrid, AsSquareAsTheCountAllows) {
  struct Case {
    int p, nprow, npcol;
  } cases[] = {{1, 1, 1}, {2, 1, 2},  {3, 1, 3},  {4, 2, 2},  {6, 2, 3},  {7, 1, 7}, {8, 2, 4},
               {9, 3, 3}, {12, 3, 4}, {16, 4, 4}, {18, 3, 6}, {64, 8, 8}, {0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const GridShape s = square_grid(c.p);
    EXPECT_EQ(s.nprow, c.nprow);
    EXPECT_EQ(s.npcol, c.npcol);
  }
}

TEST(BlockCyclic, MapsAgreeWithNumrocAndInvertEachOther) {
  struct Case {
    int n, nb, nprocs;
  } cases[] = {{0, 4, 2},   {1, 4, 3},   {7, 2, 2},    {10, 3, 4},   {64, 64, 1},
               {65, 64, 2}, {100, 7, 3}, {257, 16, 4}, {1000, 64, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.nb) + " over " +
                 std::to_string(c.nprocs));
    // Indices met so far on each process, which is also the next local index expected there.
    std::vector<std::int64_t> held(static_cast<std::size_t>(c.nprocs), 0);
    std::int64_t total = 0;
    for (int p = 0; p < c.nprocs; ++p) {
      // Process 0 holds the first block.
      const int zero = 0;
      EXPECT_EQ(numroc(c.n, c.nb, p, c.nprocs), numroc_(&c.n, &c.nb, &p, &zero, &c.nprocs));
      total += numroc(c.n, c.nb, p, c.nprocs);
    }
    EXPECT_EQ(total, c.n);
    // Global indices in order fill each process's local indices in order.
    for (std::int64_t i = 0; i < c.n; ++i) {
      const int p = owner(i, c.nb, c.nprocs);
      const std::int64_t l = global_to_local(i, c.nb, c.nprocs);
      // With n = 7, nb = 2 and two processes, process 0 owns 0, 1, 4, 5, so global 4 must be its
      // local 2.
      ASSERT_EQ(l, held[static_cast<std::size_t>(p)]++);
      ASSERT_EQ(local_to_global(l, c.nb, p, c.nprocs), i);
    }
  }
}

}  // namespace
}  // namespace relmat::matrix
