// The G and inverse-G files: record order, layout, the header and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "grm/grm.hpp"
#include "kernel/product.hpp"
#include "sink/gfile.hpp"
#include "state/genomevar.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::write_g_file;
using test::write_inverse_file;

using test::array_of;

// Pads with blanks to exactly kFileNameLength characters. The same resize would cut a longer name,
// so the temporary path has to fit in that length.
std::string padded_name(const std::string& name) {
  std::string s = name;
  s.resize(kFileNameLength, ' ');
  return s;
}

struct Files : testing::Test {
  test::TempDir dir;
  test::SingleRun g;

  // m is the full square, ids.size() values to a side, in the order of ids. Both output names are
  // set, so a test can call either writer.
  void set(const std::vector<std::int32_t>& ids, const std::vector<double>& m) {
    g.nanimals = static_cast<std::int32_t>(ids.size());
    g.idnum = array_of(ids);
    g.gmatrix = array_of(m);
    g.gmatrixfile = padded_name((dir.path() / "g.txt").string());
    g.igmatrixfile = padded_name((dir.path() / "ig.txt").string());
  }
};

// IDs 11, 7, 30 in marker-file order; a symmetric G.
const std::vector<std::int32_t> kIds = {11, 7, 30};
// Being symmetric, it reads the same by rows or by columns. The values bring out different number
// forms: 0.0625 is written with an exponent, 0.1 and 0.5 without.
const std::vector<double> kG = {1.0, 0.5, -0.25, 0.5, 2.0, 0.0625, -0.25, 0.0625, 0.1};
// Three animals give 3 * 4 / 2 = 6 records, each of two 12-character IDs, a 24-character value and
// a newline: 49 bytes.
const char kGRecords[] =
    "          11          11   1.00000000000000     \n"
    "          11           7  0.500000000000000     \n"
    "          11          30 -0.250000000000000     \n"
    "           7           7   2.00000000000000     \n"
    "           7          30  6.250000000000000E-002\n"
    "          30          30  0.100000000000000     \n";

TEST_F(Files, GFileHoldsTheUpperTriangleRowByRow) {
  set(kIds, kG);
  // The six records take 294 bytes, so writing over the 1000 without truncating would leave a tail
  // of x.
  dir.write("g.txt", std::string(1000, 'x'));  // an earlier, larger file is replaced
  write_g_file(g, InputRegistry{});
  EXPECT_EQ(dir.read("g.txt"), kGRecords);
}

TEST_F(Files, InverseFileStartsWithTheLogDeterminant) {
  set(kIds, kG);
  // The writer does not invert: it puts the given 2.5 in a record with IDs 0 0, then writes
  // gmatrix as it stands.
  write_inverse_file(g, 2.5, InputRegistry{});
  EXPECT_EQ(dir.read("ig.txt"),
            std::string("           0           0   2.50000000000000     \n") + kGRecords);
}

// The triangle is empty, yet the G file must still be created and the inverse file still carries
// its first record.
TEST_F(Files, NoAnimals) {
  set({}, {});
  write_g_file(g, InputRegistry{});
  write_inverse_file(g, 1.0, InputRegistry{});
  EXPECT_TRUE(dir.exists("g.txt"));
  EXPECT_EQ(dir.read("g.txt"), "");
  EXPECT_EQ(dir.read("ig.txt"), "           0           0   1.00000000000000     \n");
}

// Chunks cut rows anywhere and are formatted by up to two threads, or by the writer alone; the
// file must not show it.
TEST_F(Files, ChunkingDoesNotChangeTheFile) {
  const std::size_t n = 300;
  std::vector<std::int32_t> ids(n);
  std::vector<double> m(n * n);
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::int32_t> id(-2000000000, 2000000000);
  std::normal_distribution<double> v(0.0, 0.05);
  for (auto& x : ids) x = id(rng);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c; r < n; ++r) m[r + c * n] = m[c + r * n] = v(rng) + (r == c);
  }
  set(ids, m);

  // The expected bytes come from one plain loop over the format functions, so the comparison tests
  // record order and chunk joins rather than number formatting.
  std::string want;
  char rec[49];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      format_int12(rec, ids[i]);
      format_int12(rec + 12, ids[j]);
      format_real24(rec + 24, m[i + j * n]);
      rec[48] = '\n';
      want.append(rec, sizeof rec);
    }
  }
  const std::size_t records = n * (n + 1) / 2;
  for (int formatters = 0; formatters <= sink::kMaxFormatters; ++formatters) {
    // With n = 300 there are 45150 records. The sizes put a cut just before, at and just after the
    // end of the first row, leave a single record for the last chunk (45149), and exceed the whole
    // file (45151).
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, n - 1, n, n + 1, std::size_t{1000},
                              records - 1, records, records + 1}) {
      SCOPED_TRACE(std::to_string(formatters) + " formatting threads, chunk " +
                   std::to_string(chunk));
      const std::string path = (dir.path() / "chunked.txt").string();
      {
        OutFile out = OutFile::create(path);
        sink::write_upper_records(out, g.gmatrix.data(), n, g.idnum.data(), chunk, formatters);
        out.close();
      }
      const std::string got = test::read_file(path);
      // Sizes are asserted first because the three-iterator std::mismatch below reads want for as
      // long as got lasts.
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                      got.begin();
    }
  }
}

// The writer and its formatting threads keep within the budget: one thread formats on the writer.
TEST(FormattingThreads, StayWithinTheBudget) {
  const struct {
    int budget, formatters;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {64, sink::kMaxFormatters}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(sink::formatting_threads(c.budget), c.formatters);
  }
}

TEST_F(Files, FullDeviceIsAnOutputError) {
  // 3 animals fail at close; 600 fail while the formatting threads are still running.
  for (std::size_t n : {std::size_t{3}, std::size_t{600}}) {
    SCOPED_TRACE(n);
    std::vector<std::int32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i + 1);
    set(ids, std::vector<double>(n * n, 0.5));
    // Linux's /dev/full can be opened but fails writes for lack of space, so the error arises in
    // writing and must still name the path.
    g.gmatrixfile = g.igmatrixfile = padded_name("/dev/full");
    for (bool inverse : {false, true}) {
      const InputRegistry none;
      const std::string what = test::error_of(
          [&] { inverse ? write_inverse_file(g, 1.0, none) : write_g_file(g, none); }, kExitOutput);
      EXPECT_NE(what.find("/dev/full"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace relmat
