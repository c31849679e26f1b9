// Records written by every process at their offsets: the file holds each record once, in
// place, whatever the number of processes and rounds; only a complete file takes its name; a file
// that cannot be created fails on every process with the same message.
#include "mpi/shared_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/inputs.hpp"
#include "base/outfile.hpp"
#include "mpi/collective.hpp"
#include "mpi/mpi_support.hpp"
#include "support/test_support.hpp"

namespace relmat::mpi {
namespace {

constexpr int kWidth = 10;  // "%9d\n"

TEST(SharedFile, RecordsLandAtTheirOffsetsOverUnevenRounds) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  test::TempDir dir;
  const std::string path = test::shared_dir(dir) + "/records.txt";
  struct Case {
    const char* name;
    int records, run;  // records in all, records per run dealt to the processes in turn
    bool stale;        // a longer file is there before
  } cases[] = {{"single records", 50, 1, false},
               {"runs of seven", 203, 7, true},
               {"fewer runs than processes", 5, 4, true},
               {"empty", 0, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (rank == 0 && c.stale) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      std::fputs(std::string(5000, 'x').c_str(), f);
      std::fclose(f);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    SharedFile out(MPI_COMM_WORLD, path);
    // Each round writes at most two runs of this process, so the processes need different
    // numbers of rounds.
    std::vector<ByteRange> mine;
    std::string bytes;
    for (int r0 = 0; r0 < c.records; r0 += c.run) {
      if ((r0 / c.run) % size != rank) continue;
      const int end = std::min(c.records, r0 + c.run);
      mine.push_back({std::int64_t{r0} * kWidth, std::int64_t{end - r0} * kWidth});
      for (int r = r0; r < end; ++r) {
        char rec[16];
        std::snprintf(rec, sizeof rec, "%9d\n", r);
        bytes += rec;
      }
    }
    const std::int64_t rounds =
        max_over(MPI_COMM_WORLD, (static_cast<std::int64_t>(mine.size()) + 1) / 2);
    std::size_t next = 0, at = 0;
    for (std::int64_t round = 0; round < rounds; ++round) {
      std::vector<ByteRange> now;
      std::size_t from = at;
      for (int k = 0; k < 2 && next < mine.size(); ++k, ++next) {
        now.push_back(mine[next]);
        at += static_cast<std::size_t>(mine[next].length);
      }
      out.write(now, bytes.data() + from);
    }
    out.close();
    if (rank == 0) {
      std::string want;
      for (int r = 0; r < c.records; ++r) {
        char rec[16];
        std::snprintf(rec, sizeof rec, "%9d\n", r);
        want += rec;
      }
      EXPECT_EQ(test::read_file(path), want);
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
}

// A file left unclosed (a run that failed between its writes) is removed, and the file of the
// same name from before stays as it was; a closed one replaces it.
TEST(SharedFile, OnlyACompleteFileTakesTheName) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  test::TempDir dir;
  const std::string path = test::shared_dir(dir) + "/G.txt";
  if (rank == 0) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("the G of an earlier run\n", f);
    std::fclose(f);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  const std::string record = "  record " + std::to_string(rank) + "\n";
  const std::vector<ByteRange> mine = {
      {static_cast<std::int64_t>(rank) * static_cast<std::int64_t>(record.size()),
       static_cast<std::int64_t>(record.size())}};
  {
    SharedFile out(MPI_COMM_WORLD, path);
    out.write(mine, record.data());
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) {
    EXPECT_EQ(test::read_file(path), "the G of an earlier run\n");
    EXPECT_FALSE(std::filesystem::exists(partial_result_name(path)));
  }
  MPI_Barrier(MPI_COMM_WORLD);
  {
    SharedFile out(MPI_COMM_WORLD, path);
    out.write(mine, record.data());
    out.close();
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) {
    EXPECT_EQ(test::read_file(path).rfind("  record 0\n", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(partial_result_name(path)));
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

// A result named by a symbolic link replaces the file the link leads to, and the link stays, in
// relmat-mpi as in relmat: both writers take the same names to the same place.
TEST(SharedFile, ALinkStaysAndItsTargetTakesTheResultAsInRelmat) {
  namespace fs = std::filesystem;
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  test::TempDir dir;
  const fs::path root = test::shared_dir(dir);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, where it points
    bool exists;                                             // the final target is there before
  } cases[] = {
      {"a relative link into another folder", {{"G.txt", "sub/real.txt"}}, true},
      {"an absolute link", {{"G.txt", (root / "sub/real.txt").string()}}, true},
      {"a chain of links", {{"G.txt", "hop.txt"}, {"hop.txt", "sub/real.txt"}}, true},
      {"a dangling link: the result is created where it points",
       {{"G.txt", "sub/real.txt"}},
       false},
  };
  const std::string record = "  record " + std::to_string(rank) + "\n";
  const std::vector<ByteRange> mine = {
      {static_cast<std::int64_t>(rank) * static_cast<std::int64_t>(record.size()),
       static_cast<std::int64_t>(record.size())}};
  std::string all;
  for (int r = 0; r < size; ++r) all += "  record " + std::to_string(r) + "\n";
  const fs::path target = root / "sub/real.txt";
  const std::string path = (root / "G.txt").string();
  for (const Case& c : cases) {
    for (const char* writer : {"relmat", "relmat-mpi"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + writer);
      if (rank == 0) {
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        fs::create_directory(root / "sub");
        if (c.exists) {
          std::FILE* f = std::fopen(target.c_str(), "w");
          std::fputs("the G of an earlier run\n", f);
          std::fclose(f);
        }
        for (const auto& link : c.links) fs::create_symlink(link.second, root / link.first);
      }
      MPI_Barrier(MPI_COMM_WORLD);
      if (std::string(writer) == "relmat") {
        if (rank == 0) {
          OutFile out = OutFile::create_result(path, InputRegistry());
          out.put(all);
          out.close();
        }
      } else {
        SharedFile out(MPI_COMM_WORLD, path);
        out.write(mine, record.data());
        out.close();
      }
      MPI_Barrier(MPI_COMM_WORLD);
      if (rank == 0) {
        for (const auto& link : c.links) {
          EXPECT_TRUE(fs::is_symlink(root / link.first)) << link.first << " is no longer a link";
          if (fs::is_symlink(root / link.first)) {
            EXPECT_EQ(fs::read_symlink(root / link.first).string(), link.second);
          }
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(test::read_file(target), all);
        // Nothing else is left in either folder: no partial file, no file under the link's name.
        std::vector<std::string> names, want = {"sub", "sub/real.txt"};
        for (const auto& link : c.links) want.push_back(link.first);
        for (const auto& e : fs::recursive_directory_iterator(root)) {
          names.push_back(e.path().lexically_relative(root).string());
        }
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
      }
      MPI_Barrier(MPI_COMM_WORLD);
    }
  }
}

TEST(SharedFile, UncreatableFileFailsEverywhereWithOneMessage) {
  test::TempDir dir;
  const std::string path = test::shared_dir(dir) + "/no/such/dir/G.txt";
  std::string message;
  try {
    SharedFile out(MPI_COMM_WORLD, path);
    out.write({}, nullptr);
    out.close();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), kExitOutput);
    message = e.what();
  }
  EXPECT_EQ(message.rfind(path + ": cannot be created", 0), 0u) << message;
  // The same text on every process.
  EXPECT_EQ(first_failure(MPI_COMM_WORLD, message), message);
}

}  // namespace
}  // namespace relmat::mpi
