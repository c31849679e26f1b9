// The binary G and inverse-G files: byte layout, names, the counts and IDs, agreement with the
// text files of the same run, and write failures.
#include "sink/gbin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/threads.hpp"
#include "state/genomevar.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::write_g_binary;
using test::write_inverse_binary;

using test::lines_of;

using test::array_of;
using test::RunResult;
using test::TempDir;

// Reads raw file bytes back as elements in the host's byte order. A length that is not a multiple
// of the element size is reported but does not stop the test; the whole elements before the odd
// tail are still returned. Empty input gives an empty vector and skips the copy.
template <class T>
std::vector<T> values_of(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % sizeof(T), 0u);
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// The index is i(i + 1)/2 + j with j <= i, counted from zero: (3, 0) follows the 1 + 2 + 3
// elements of the rows above, so it is 6. Row 100000 starts at 100000 * 100001 / 2 = 5000050000,
// which a 32-bit index would wrap.
TEST(LowerTriangle, IndexOfEachElementByRows) {
  const struct {
    std::uint64_t i, j, index;
  } cases[] = {
      {0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 0, 3},
      {2, 2, 5}, {3, 0, 6}, {3, 3, 9}, {100000, 0, 5000050000},  // past 2^32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.i) + "," + std::to_string(c.j));
    EXPECT_EQ(gbin::lower_index(c.i, c.j), c.index);
  }
  EXPECT_EQ(gbin::triangle_elements(4), 10u);
  // 65536 * 65537 / 2 is just above 2^31 - 1, so a count held in a signed 32-bit integer would
  // turn negative here.
  EXPECT_EQ(gbin::triangle_elements(65536), 2147516416u);
}

TEST(LowerTriangle, FileNamesOfEachFormat) {
  EXPECT_EQ(gbin::all_files("out/G", Precision::kFloat32, false, false),
            (std::vector<std::string>{"out/G.grm.bin", "out/G.grm.N.bin", "out/G.grm.id"}));
  // An inverse has no .N.bin; G's adds the .logdet.
  EXPECT_EQ(gbin::all_files("iG", Precision::kFloat64, true, true),
            (std::vector<std::string>{"iG.bin", "iG.id", "iG.logdet"}));
  EXPECT_EQ(gbin::all_files("A22i", Precision::kFloat32, true, false),
            (std::vector<std::string>{"A22i.grm.bin", "A22i.grm.id"}));
}

// IDs 11, 7, 30 in marker-file order; a symmetric G (column-major).
const std::vector<std::int32_t> kIds = {11, 7, 30};
const std::vector<double> kG = {1.0, 0.5, -0.25, 0.5, 2.0, 0.0625, -0.25, 0.0625, 0.1};
// Its lower triangle by rows: (0,0), (1,0), (1,1), (2,0), (2,1), (2,2).
const std::vector<double> kLower = {1.0, 0.5, 2.0, -0.25, 0.0625, 0.1};

struct Files : testing::Test {
  TempDir dir;
  test::SingleRun g;
  std::string name = (dir.path() / "G").string();
  InputRegistry inputs;  // none: these files only write

  // Fills just what these tests give the writers: `m` is column-major and must hold ids.size()
  // squared elements. The 17 loci are the value expected back in every element of the count file.
  void set(const std::vector<std::int32_t>& ids, const std::vector<double>& m) {
    g.nanimals = static_cast<std::int32_t>(ids.size());
    g.nloci = 17;
    g.idnum = array_of(ids);
    g.gmatrix = array_of(m);
  }
};

TEST_F(Files, EachFormatHoldsTheLowerTriangleCountsAndIds) {
  set(kIds, kG);
  for (Precision p : {Precision::kFloat32, Precision::kFloat64}) {
    SCOPED_TRACE(p == Precision::kFloat32 ? "float32" : "float64");
    write_g_binary(g, name, p, inputs);
    const gbin::FileNames f = gbin::file_names(name, p);
    if (p == Precision::kFloat32) {
      // The expectation is narrowed to float as well, because 0.1 has no exact binary form and its
      // float and double values differ; the other elements are exact in both.
      std::vector<float> want(kLower.begin(), kLower.end());
      EXPECT_EQ(values_of<float>(test::read_file(f.bin)), want);
      // Three animals make 3 * 4 / 2 = 6 elements, and the count file holds one locus count for
      // each of them.
      EXPECT_EQ(values_of<float>(test::read_file(f.count)), std::vector<float>(6, 17.0f));
    } else {
      EXPECT_EQ(values_of<double>(test::read_file(f.bin)), kLower);
      EXPECT_EQ(values_of<double>(test::read_file(f.count)), std::vector<double>(6, 17.0));
    }
    // Each ID is written twice, tab-separated, in the order of the marker file: 11, 7, 30 must not
    // come out sorted.
    EXPECT_EQ(test::read_file(f.id), "11\t11\n7\t7\n30\t30\n");
    EXPECT_FALSE(dir.exists("G.logdet"));
  }
}

TEST_F(Files, TheInverseAddsTheLogDeterminantRecord) {
  set({-2147483647 - 1, 2147483647}, {4.0, -1.0, -1.0, 3.0});
  write_inverse_binary(g, name, Precision::kFloat64, -12.6587656851855, inputs);
  EXPECT_EQ(dir.read("G.logdet"), "           0           0  -12.6587656851855     \n");
  EXPECT_EQ(values_of<double>(dir.read("G.bin")), (std::vector<double>{4.0, -1.0, 3.0}));
  EXPECT_EQ(dir.read("G.id"), "-2147483648\t-2147483648\n2147483647\t2147483647\n");
  EXPECT_FALSE(dir.exists("G.N.bin"));
}

// With n = 0 the files must still be created, with no bytes in them, so existence and content are
// checked separately.
TEST_F(Files, NoAnimalsGiveEmptyFiles) {
  set({}, {});
  write_g_binary(g, name, Precision::kFloat32, inputs);
  for (const char* f : {"G.grm.bin", "G.grm.N.bin", "G.grm.id"}) {
    EXPECT_TRUE(dir.exists(f)) << f;
    EXPECT_EQ(dir.read(f), "") << f;
  }
}

// Rows longer than the output buffer's block and a triangle of many blocks.
TEST_F(Files, LargeMatrixRoundTrips) {
  const std::size_t n = 1500;
  std::vector<double> m(n * n);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t c = 0; c < n; ++c) {
    // Both halves get the same draw, so the matrix is exactly symmetric and the check below may
    // read either one.
    for (std::size_t r = c; r < n; ++r) m[r + c * n] = m[c + r * n] = u(rng);
  }
  std::vector<std::int32_t> ids(n);
  for (std::size_t k = 0; k < n; ++k) ids[k] = static_cast<std::int32_t>(k * 3);
  set(ids, m);
  write_g_binary(g, name, Precision::kFloat64, inputs);
  const std::vector<double> v = values_of<double>(dir.read("G.bin"));
  ASSERT_EQ(v.size(), gbin::triangle_elements(n));
  // The strides sample the triangle from its first row to near its last; the size check above has
  // to pass first, or these indices could run past the end.
  for (std::size_t i = 0; i < n; i += 37) {
    for (std::size_t j = 0; j <= i; j += 11) ASSERT_EQ(v[gbin::lower_index(i, j)], m[i + j * n]);
  }
  EXPECT_EQ(values_of<double>(dir.read("G.N.bin")), std::vector<double>(v.size(), 17.0));
}

// A full disk under either large file fails with that file's name, whether the counts are
// written beside the triangle on a second thread or after it on the same one.
TEST_F(Files, AFullDiskNamesTheFileThatFailed) {
  const std::size_t n = 1500;  // triangles above a million elements take the second thread
  std::vector<double> m(n * n, 0.5);
  std::vector<std::int32_t> ids(n, 1);
  set(ids, m);
  const struct {
    const char* victim;
    int budget;
  } cases[] = {{"G.grm.bin", 2}, {"G.grm.N.bin", 2}, {"G.grm.bin", 1}, {"G.grm.N.bin", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.victim) + ", thread budget " + std::to_string(c.budget));
    // An earlier case leaves a regular file under this name, and a symlink cannot be created over
    // an existing path. Opening /dev/full succeeds and the writes fail with "no space", which
    // imitates a full disk.
    std::filesystem::remove(dir.path() / c.victim);
    std::filesystem::create_symlink("/dev/full", dir.path() / c.victim);
    set_thread_budget(c.budget);
    try {
      write_g_binary(g, name, Precision::kFloat32, inputs);
      // Records the failure without leaving the test, so the thread budget and the link are still
      // reset below.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), kExitOutput);
      EXPECT_EQ(std::string(e.what()),
                (dir.path() / c.victim).string() + ": write failed: No space left on device");
    }
    set_thread_budget(0);
    // Removes the link itself, not its target; left in place it would make the next case fail on
    // the wrong file.
    std::filesystem::remove(dir.path() / c.victim);
  }
}

// 30 animals, 60 loci, every locus polymorphic, so that with $MINMAF 0 every locus is used.
void write_inputs(const TempDir& d) {
  // The fixed seed matters: separate directories must receive identical inputs, or the text and
  // binary runs could not be compared.
  std::mt19937 rng(11);
  std::string map, marker;
  for (int l = 0; l < 60; ++l) map += "snp" + std::to_string(l) + "\n";
  for (int k = 0; k < 30; ++k) {
    // IDs fall from 500 to 123, so an ID file in sorted order would not match.
    marker += std::to_string(500 - 13 * k);
    for (int l = 0; l < 60; ++l) {
      const int c = k < 2 ? k * 2 : static_cast<int>(rng() % 3);  // animals 1 and 2: 1 1, 2 2
      marker += c == 0 ? " 1 1" : c == 1 ? " 1 2" : " 2 2";
    }
    marker += '\n';
  }
  d.write("map.dat", map);
  d.write("marker.dat", marker);
}

// par.dat writing G and its inverse under the names G and iG (G.txt and iG.txt for text).
std::string par(int out_format, const std::string& ext) {
  return "$GMATRIXFILE\nG" + ext + "\n$IGMATRIXFILE\niG" + ext +
         "\n%PARSTART\n$MINMAF\n0\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n"
         "$OUT_FORMAT\n" +
         std::to_string(out_format) + "\n";
}
std::string par(int out_format) { return par(out_format, out_format == 0 ? ".txt" : ""); }

// The text records as a lower triangle by rows: record (i, j), j >= i, is element (j, i).
std::vector<double> lower_of_text(const std::string& text, bool header, std::size_t n,
                                  std::vector<std::int32_t>& ids) {
  // Text record r runs over i, then j >= i, so the first n records (i = 0) pair the first animal
  // with each animal in turn; their second ID gives the full ID list. The optional header is the
  // log-determinant line of the inverse file.
  std::vector<std::string> lines = lines_of(text);
  if (header) lines.erase(lines.begin());
  EXPECT_EQ(lines.size(), gbin::triangle_elements(n));
  std::vector<double> lower(gbin::triangle_elements(n));
  std::size_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j, ++r) {
      std::istringstream s(lines[r]);
      std::int32_t a, b;
      s >> a >> b >> lower[gbin::lower_index(j, i)];
      if (i == 0) ids.push_back(b);
    }
  }
  return lower;
}

TEST(BinaryRun, BinaryFilesHoldWhatTheTextFilesHold) {
  TempDir text;
  write_inputs(text);
  text.write("par.dat", par(0));
  const RunResult t = test::run_relmat_in(text.path());
  ASSERT_EQ(t.status, 0) << t.err;
  const std::size_t n = 30;
  std::vector<std::int32_t> ids;
  const std::vector<double> g = lower_of_text(text.read("G.txt"), false, n, ids);
  std::vector<std::int32_t> ignored;
  const std::vector<double> ig = lower_of_text(text.read("iG.txt"), true, n, ignored);
  std::string id_file;
  for (std::int32_t id : ids) id_file += std::to_string(id) + "\t" + std::to_string(id) + "\n";

  const struct {
    int format;
    const char *bin, *count, *id;
    double tol;  // relative: float32 rounding, or the 15 digits of the text
  } cases[] = {
      {1, ".grm.bin", ".grm.N.bin", ".grm.id", 6.0e-8},
      {2, ".bin", ".N.bin", ".id", 5.0e-15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir d;
    write_inputs(d);
    d.write("par.dat", par(c.format));
    const RunResult r = test::run_relmat_in(d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(d.exists("G"));
    EXPECT_FALSE(d.exists("iG"));
    for (const auto& [stem, want] : {std::pair{"G", &g}, std::pair{"iG", &ig}}) {
      SCOPED_TRACE(stem);
      const std::string bin = d.read(stem + std::string(c.bin));
      std::vector<double> got;
      if (c.format == 1) {
        for (float v : values_of<float>(bin)) got.push_back(v);
      } else {
        got = values_of<double>(bin);
      }
      ASSERT_EQ(got.size(), want->size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_LE(std::fabs(got[k] - (*want)[k]), c.tol * std::fabs((*want)[k]) + 1e-300) << k;
      }
      // G's pairs are counted; the inverse has no counts file.
      if (std::string(stem) == "iG") {
        EXPECT_FALSE(d.exists(stem + std::string(c.count)));
        EXPECT_EQ(d.read(stem + std::string(c.id)), id_file);
        continue;
      }
      const std::string count = d.read(stem + std::string(c.count));
      if (c.format == 1) {
        EXPECT_EQ(values_of<float>(count), std::vector<float>(want->size(), 60.0f));
      } else {
        EXPECT_EQ(values_of<double>(count), std::vector<double>(want->size(), 60.0));
      }
      EXPECT_EQ(d.read(stem + std::string(c.id)), id_file);
    }
    EXPECT_EQ(d.read("iG.logdet"), lines_of(text.read("iG.txt")).at(0) + "\n");
  }
}

TEST(BinaryRun, ConsoleIsTheSameAsWithTextFiles) {
  TempDir text, bin;
  write_inputs(text);
  write_inputs(bin);
  // The text run uses the bare names too, so the two parameter files differ only in the value of
  // $OUT_FORMAT.
  text.write("par.dat", par(0, ""));
  bin.write("par.dat", par(1));
  const RunResult a = test::run_relmat_in(text.path()), b = test::run_relmat_in(bin.path());
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(test::mask_console(b.out), test::mask_console(a.out));
}

// G alone in a binary layout is written as it is formed: the same files as a run that holds G
// for its diagnostics, and the console of the run that holds it for a text file.
TEST(StreamedRun, GAloneWritesTheFilesOfTheRunThatHoldsG) {
  const struct {
    const char* name;
    std::string settings;
  } adjustments[] = {
      {"the default diagonal", ""},
      {"nothing added", "$DIAG_ADD\n0\n"},
      {"every element moved", "$G_ADD\n0.25\n$DIAG_ADD\n0.5\n"},
  };
  const char* files[][3] = {{"G.grm.bin", "G.grm.N.bin", "G.grm.id"}, {"G.bin", "G.N.bin", "G.id"}};
  for (const auto& a : adjustments) {
    for (int format : {1, 2}) {
      SCOPED_TRACE(testing::Message() << a.name << ", $OUT_FORMAT " << format);
      const std::string g_alone = "$GMATRIXFILE\nG\n%PARSTART\n$MINMAF\n0\n$OUT_GMATRIX\n1\n";
      TempDir streamed, held, text;
      for (const TempDir* d : {&streamed, &held, &text}) write_inputs(*d);
      streamed.write("par.dat",
                     g_alone + a.settings + "$OUT_FORMAT\n" + std::to_string(format) + "\n");
      held.write("par.dat", g_alone + a.settings + "$DIAGFILE\ndiag\n$OUT_FORMAT\n" +
                                std::to_string(format) + "\n");
      text.write("par.dat", g_alone + a.settings + "$OUT_FORMAT\n0\n");
      const RunResult s = test::run_relmat_in(streamed.path());
      const RunResult h = test::run_relmat_in(held.path());
      const RunResult t = test::run_relmat_in(text.path());
      ASSERT_EQ(s.status, 0) << s.err;
      ASSERT_EQ(h.status, 0) << h.err;
      ASSERT_EQ(t.status, 0) << t.err;
      for (const char* f : files[format - 1]) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(streamed.exists(f));
        EXPECT_TRUE(streamed.read(f) == held.read(f));
      }
      EXPECT_EQ(test::mask_console(s.out), test::mask_console(t.out));
      EXPECT_EQ(s.err, t.err);
    }
  }
}

// A streamed G file that cannot be written ends the run as the held one does, and the files the
// result would write after it are not left.
TEST(StreamedRun, FullDiskIsStatusThree) {
  const struct {
    std::string victim;
    std::vector<std::string> absent;
  } cases[] = {
      {"G.grm.bin", {"G.grm.N.bin", "G.grm.id"}},
      {"G.grm.N.bin", {"G.grm.id"}},
      {"G.grm.id", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.victim);
    TempDir d;
    write_inputs(d);
    d.write("par.dat", "$GMATRIXFILE\nG\n%PARSTART\n$MINMAF\n0\n$OUT_GMATRIX\n1\n$OUT_FORMAT\n1\n");
    std::filesystem::create_symlink("/dev/full", d.path() / c.victim);
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "relmat: " + c.victim + ": write failed: No space left on device\n");
    for (const std::string& f : c.absent) EXPECT_FALSE(d.exists(f)) << f;
  }
}

// A binary file that cannot be written completely ends the run with status 3, whichever it is.
TEST(BinaryRun, FullDiskIsStatusThree) {
  for (const char* victim : {"G.grm.bin", "G.grm.N.bin", "G.grm.id", "iG.logdet", "iG.grm.bin"}) {
    SCOPED_TRACE(victim);
    TempDir d;
    write_inputs(d);
    d.write("par.dat", par(1));
    // The link is in place before the run, so the program opens it as its own output file. The
    // expected message carries the name relative to the run directory, as par.dat gives it.
    std::filesystem::create_symlink("/dev/full", d.path() / victim);
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              std::string("relmat: ") + victim + ": write failed: No space left on device\n");
  }
}

}  // namespace
}  // namespace relmat
