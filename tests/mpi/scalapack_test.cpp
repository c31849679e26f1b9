// ScaLAPACK factorisation and inversion of block-cyclic matrices against LAPACK on the whole
// matrix, at small sizes and small blocks so that every process holds several blocks.
#include "mpi/scalapack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kernel/blas.hpp"
#include "mpi/stages.hpp"
#include "support/test_support.hpp"

namespace relmat::mpi {
namespace {

struct Case {
  const char* name;
  int n, nb;
  bool definite;  // false: a matrix whose leading minor of order n/2 + 1 is singular
};

// A symmetric matrix, the same on every process: positive definite by a dominant diagonal,
// or made indefinite by repeating a row and column.
std::vector<double> matrix(const Case& c) {
  const std::size_t n = static_cast<std::size_t>(c.n);
  std::vector<double> a(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      a[i + j * n] = i == j ? 2.0 + static_cast<double>(n) * 0.1
                            : std::sin(static_cast<double>(i * 7 + j * 7 + i * j)) * 0.1;
    }
  }
  if (!c.definite) {
    const std::size_t r = n / 2;  // row and column r repeat row and column r - 1
    for (std::size_t i = 0; i < n; ++i) a[i + r * n] = a[i + (r - 1) * n];
    for (std::size_t j = 0; j < n; ++j) a[r + j * n] = a[r - 1 + j * n];
  }
  return a;
}

class Inversion : public ::testing::TestWithParam<Case> {};

TEST_P(Inversion, AgreesWithLapack) {
  const Case& c = GetParam();
  ProcessGrid grid(MPI_COMM_WORLD);
  const std::vector<double> full = matrix(c);
  const std::size_t n = static_cast<std::size_t>(c.n);
  const std::int64_t mr = numroc(c.n, c.nb, grid.myrow(), grid.nprow());
  const std::int64_t mc = numroc(c.n, c.nb, grid.mycol(), grid.npcol());
  const int lld = static_cast<int>(std::max<std::int64_t>(mr, 1));
  std::vector<double> local(static_cast<std::size_t>(lld * std::max<std::int64_t>(mc, 1)));
  auto grow = [&](std::int64_t l) { return local_to_global(l, c.nb, grid.myrow(), grid.nprow()); };
  auto gcol = [&](std::int64_t l) { return local_to_global(l, c.nb, grid.mycol(), grid.npcol()); };
  for (std::int64_t lc = 0; lc < mc; ++lc)
    for (std::int64_t lr = 0; lr < mr; ++lr) local[lr + lc * lld] = full[grow(lr) + gcol(lc) * n];
  const Descriptor desc = describe(grid, c.n, c.nb, lld);

  std::vector<double> ref = full;
  const int ref_f = blas::potrf_upper(c.n, ref.data(), c.n);
  const int f = pdpotrf_upper(c.n, local.data(), desc);
  ASSERT_EQ(f, ref_f);
  if (f != 0) return;
  ASSERT_EQ(blas::potri_upper(c.n, ref.data(), c.n), 0);
  ASSERT_EQ(pdpotri_upper(c.n, local.data(), desc), 0);
  for (std::int64_t lc = 0; lc < mc; ++lc) {
    for (std::int64_t lr = 0; lr < mr; ++lr) {
      const std::int64_t i = grow(lr), j = gcol(lc);
      if (i > j) continue;  // only the upper triangle holds the inverse
      EXPECT_NEAR(local[lr + lc * lld], ref[i + j * n], 1e-12) << i << ", " << j;
    }
  }
}

const Case kCases[] = {
    {"one block", 5, 8, true},
    {"blocks of four", 37, 4, true},
    {"blocks of three, not definite", 29, 3, false},
    {"blocks of sixteen", 100, 16, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Inversion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string s = info.param.name;
                           for (char& ch : s) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return s;
                         });

// Sizes ScaLAPACK refuses make an Error that names them, not a descriptor used blindly.
TEST(Describe, RefusedSizesAreAnErrorNamingThem) {
  ProcessGrid grid(MPI_COMM_WORLD);
  const int wrapped = static_cast<int>(std::int64_t{3000000000});  // a count past 2^31 - 1
  struct Refused {
    const char* name;
    int n, nb, lld;
    std::string matrix;  // the start of the message
    std::string cause;   // its end
  } cases[] = {
      {"an order past 32-bit counts", wrapped, 64, 1,
       "the distributed " + std::to_string(wrapped) + " x " + std::to_string(wrapped) +
           " matrix in 64 x 64 blocks with local leading dimension 1",
       "the row count (info -2)"},
      {"blocks of no rows", 100, 0, 100,
       "the distributed 100 x 100 matrix in 0 x 0 blocks with local leading dimension 100",
       "the row block size (info -4)"},
      {"a leading dimension below the local rows", 100, 16, 1,
       "the distributed 100 x 100 matrix in 16 x 16 blocks with local leading dimension 1",
       "the local leading dimension (info -9)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    try {
      describe(grid, c.n, c.nb, c.lld);
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), kExitMemory);
      message = e.what();
    }
    const std::string start = "ScaLAPACK cannot describe " + c.matrix + " on a " +
                              std::to_string(grid.nprow()) + " x " + std::to_string(grid.npcol()) +
                              " process grid: descinit refuses ";
    EXPECT_EQ(message, start + c.cause);
  }
}

// ScaLAPACK indexes a process's part in 32 bits: a part past 2^31 - 1 elements is refused before
// anything is allocated, with the smallest process count that fits (worked out by hand below).
TEST(PartSize, APartPast32BitIndexingIsRefusedNamingTheProcessesNeeded) {
  ProcessGrid grid(MPI_COMM_WORLD);
  const struct {
    std::int64_t n;
    int needs;  // the smallest process count that fits
  } cases[] = {
      {46340, 1},    // 46340^2 = 2,147,395,600 fits on one process
      {46341, 2},    // 46341^2 = 2,147,488,281 does not
      {200000, 19},  // 18 = 3 x 6: 66,688 x 33,344 rows and columns; 19 = 1 x 19: 200,000 x 10,560
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    if (grid.size() >= c.needs) {
      EXPECT_NO_THROW(check_part_size(grid, c.n));
      continue;
    }
    const std::string what = test::error_of([&] { check_part_size(grid, c.n); }, kExitMemory);
    EXPECT_NE(what.find("run on at least " + std::to_string(c.needs) + " processes"),
              std::string::npos)
        << what;
  }
}

}  // namespace
}  // namespace relmat::mpi
