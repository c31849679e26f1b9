// A failure on one process alone, at any step of a distributed run, ends every process with the
// same error and leaves none waiting: before the coding's first reduction (the genotype share's
// min_max), between its reductions, while a shared file is written, after the last collective
// step. Each case runs to its end; a process left in a collective step would hang the test
// (its CTest TIMEOUT fails it).
#include "mpi/collective.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "genotype/share.hpp"
#include "mpi/backend.hpp"
#include "mpi/mpi_support.hpp"
#include "mpi/scalapack.hpp"
#include "mpi/shared_file.hpp"
#include "support/test_support.hpp"

namespace relmat::mpi {
namespace {

enum class Where { kNowhere, kBeforeCoding, kBetweenReductions, kWhileWriting, kAfterLast };
// What the failing process throws.
enum class Thrown { kError, kMemory, kOther };

// The steps of a run in miniature: the share's two reductions, a shared file written in two
// rounds, then local work; process `bad` fails at `where` by throwing `thrown`.
void steps(MpiBackend& be, const std::string& path, Where where, int bad, Thrown thrown) {
  const ProcessGrid& grid = be.grid();
  const bool me = grid.rank() == bad;
  auto fail = [&] {
    if (thrown == Thrown::kMemory) throw std::bad_alloc();
    if (thrown == Thrown::kOther) throw std::logic_error("a fault of the program");
    throw Error(kExitInput, "geno.txt: process " + std::to_string(bad) + " cannot read it");
  };
  const GenotypeShare share =
      share_of(be, matrix_layout(40, 4, grid.nprow(), grid.npcol(), grid.myrow(), grid.mycol()));
  if (me && where == Where::kBeforeCoding) fail();
  std::vector<std::int32_t> low(3, grid.rank()), high(3, grid.rank());
  share.min_max(low.data(), high.data(), low.size());
  EXPECT_EQ(low[0], 0);
  EXPECT_EQ(high[2], grid.size() - 1);
  if (me && where == Where::kBetweenReductions) fail();
  std::vector<std::uint64_t> counts(2, 1);
  share.sum(counts.data(), counts.size());
  EXPECT_EQ(counts[1], static_cast<std::uint64_t>(grid.size()));
  SharedFile out(grid.comm(), path);
  const std::string line = std::to_string(grid.rank()) + "\n";  // rank < 10: two bytes each
  for (int round = 0; round < 2; ++round) {
    std::vector<ByteRange> ranges;
    out.locally([&] {
      if (me && round == 1 && where == Where::kWhileWriting) fail();
      ranges.push_back({2 * (round * grid.size() + grid.rank()), 2});
    });
    out.write(ranges, line.data());
  }
  out.close();
  if (me && where == Where::kAfterLast) fail();
}

TEST(Together, AFailureOnOneProcessEndsAllWithItsError) {
  MpiBackend be(MPI_COMM_WORLD);
  const ProcessGrid& grid = be.grid();
  test::TempDir mine;
  const std::string path = test::shared_dir(mine) + "/records.txt";
  const int last = grid.size() - 1;
  struct Case {
    const char* name;
    Where where;
    int bad;  // the failing process
    Thrown thrown;
  } cases[] = {
      {"no failure", Where::kNowhere, 0, Thrown::kError},
      {"last process, before the coding's first reduction", Where::kBeforeCoding, last,
       Thrown::kError},
      {"first process, before the coding's first reduction", Where::kBeforeCoding, 0,
       Thrown::kMemory},
      {"last process, between the reductions", Where::kBetweenReductions, last, Thrown::kMemory},
      {"last process, not an Error, between the reductions", Where::kBetweenReductions, last,
       Thrown::kOther},
      {"last process, while writing", Where::kWhileWriting, last, Thrown::kError},
      {"last process, allocation while writing", Where::kWhileWriting, last, Thrown::kMemory},
      {"first process, not an Error, while writing", Where::kWhileWriting, 0, Thrown::kOther},
      {"last process, after the last collective step", Where::kAfterLast, last, Thrown::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    MPI_Barrier(MPI_COMM_WORLD);
    int status = 0;
    std::string message;
    try {
      together(grid.comm(), [&] { steps(be, path, c.where, c.bad, c.thrown); });
    } catch (const Agreed& e) {
      status = e.status();
      message = e.what();
    }
    if (c.where == Where::kNowhere) {
      EXPECT_EQ(status, 0) << message;
      continue;
    }
    const struct {
      int status;
      std::string message;
    } want[] = {
        {kExitInput, "geno.txt: process " + std::to_string(c.bad) + " cannot read it"},
        {kExitMemory, "out of memory while starting"},
        {kExitInternal, "internal error while starting: a fault of the program"},
    };
    EXPECT_EQ(status, want[static_cast<int>(c.thrown)].status);
    EXPECT_EQ(message, want[static_cast<int>(c.thrown)].message);
    // A file whose writing failed is not left under its name; one written whole stays.
    MPI_Barrier(MPI_COMM_WORLD);
    EXPECT_EQ(std::filesystem::exists(path), c.where == Where::kAfterLast);
    MPI_Barrier(MPI_COMM_WORLD);  // the first process removes the folder at the end
  }
}

}  // namespace
}  // namespace relmat::mpi
