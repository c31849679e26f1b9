// The writer of matrix files: its piece walks against the one-process streaming writers, in
// every layout, with rounds of a single record; patterns; the sparse records.
#include "sink/writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "local/backend.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::TempDir;

// One process that writes through pieces, one record a round: the walks must resume mid-run
// and give their pieces in file order (LocalBackend::write_pieces refuses any other).
struct Pieced : LocalBackend {
  bool local() const override { return false; }
  void write_pieces(const std::string& path, const PieceSource& source, const InputRegistry& inputs,
                    Packing packing) override {
    LocalBackend::write_pieces(
        path,
        [&](std::size_t, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
          return source(1, bytes, pieces);
        },
        inputs, packing);
  }
};

constexpr std::int64_t kN = 5;
const std::int32_t kIds[kN] = {7, 123456, 3, 42, 99999999};

// Symmetric, every element distinct; zero outside `keep` when given.
Matrix fixture(bool (*keep)(std::int64_t, std::int64_t) = nullptr) {
  std::vector<double> a(kN * kN);
  for (std::int64_t i = 0; i < kN; ++i)
    for (std::int64_t j = 0; j < kN; ++j) {
      const std::int64_t lo = std::min(i, j), hi = std::max(i, j);
      a[static_cast<std::size_t>(i + j * kN)] =
          keep && !keep(lo, hi) ? 0.0 : 1.0 / (1.0 + static_cast<double>(lo * kN + hi)) - 0.1;
    }
  return whole_matrix(test::array_of(a), kN);
}

// The pattern of a core of animals 0 and 3: the others keep their diagonal and the core after.
bool in_core_pattern(std::int64_t i, std::int64_t j) {
  return i == j || i == 0 || i == 3 || j == 3;
}

struct CorePattern {
  const Matrix& m;
  std::int64_t n() const { return kN; }
  std::vector<std::int64_t> columns(std::int64_t i) const {
    std::vector<std::int64_t> c;
    for (std::int64_t j = i; j < kN; ++j)
      if (in_core_pattern(i, j)) c.push_back(j);
    return c;
  }
  std::int64_t count(std::int64_t i) const { return static_cast<std::int64_t>(columns(i).size()); }
  std::int64_t column(std::int64_t i, std::int64_t k) const {
    return columns(i)[static_cast<std::size_t>(k)];
  }
  bool holds(std::int64_t, std::int64_t) const { return true; }
  double value(std::int64_t i, std::int64_t j) const {
    return m.a[static_cast<std::size_t>(i + j * kN)];
  }
};

std::vector<std::string> file_bytes(const std::vector<std::string>& files) {
  std::vector<std::string> v;
  for (const std::string& f : files) v.push_back(test::read_file(f));
  return v;
}

const struct LayoutCase {
  const char* name;
  sink::Layout layout;
  bool inverse;
} kLayouts[] = {
    {"text", sink::Layout::kText, false},       {"text inverse", sink::Layout::kText, true},
    {"float32", sink::Layout::kFloat32, false}, {"float32 inverse", sink::Layout::kFloat32, true},
    {"float64", sink::Layout::kFloat64, false}, {"float64 inverse", sink::Layout::kFloat64, true},
};

TEST(MatrixWriter, PiecesAndPatternsWriteTheStreamingWritersBytes) {
  const double logdet = -12.6587656851855;
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const double* ld = c.inverse ? &logdet : nullptr;
    const double loci = 300.0;
    const double* nloci = c.inverse ? nullptr : &loci;  // an inverse has no .N.bin
    const InputRegistry inputs;
    auto path = [&](const char* name) { return (dir.path() / name).string(); };
    auto files = [&](const char* name) {
      return sink::dense_files(path(name), c.layout, c.inverse, c.inverse);
    };
    LocalBackend local;
    Pieced pieced;
    const Matrix m = fixture();
    sink::write_dense(local, path("streamed"), c.layout, m, kIds, nloci, ld, inputs);
    sink::write_dense(pieced, path("pieced"), c.layout, m, kIds, nloci, ld, inputs);
    const std::vector<std::string> streamed = file_bytes(files("streamed"));
    EXPECT_EQ(file_bytes(files("pieced")), streamed);

    // The files' sizes: the records, the header; the triangle, its counts, the IDs.
    const std::size_t records = kN * (kN + 1) / 2;
    if (c.layout == sink::Layout::kText) {
      EXPECT_EQ(streamed[0].size(), (records + (c.inverse ? 1 : 0)) * sink::kTextRecord);
    } else {
      const std::size_t es = gbin::element_bytes(sink::precision(c.layout));
      const std::size_t ids = c.inverse ? 1 : 2;
      EXPECT_EQ(streamed[0].size(), records * es);
      if (!c.inverse) {
        EXPECT_EQ(streamed[1].size(), records * es);
      }
      EXPECT_EQ(streamed[ids], "7\t7\n123456\t123456\n3\t3\n42\t42\n99999999\t99999999\n");
      if (c.inverse) {
        EXPECT_EQ(streamed[2], sink::logdet_record(logdet));
      }
    }

    // A pattern: its text file holds the pattern's records alone, its binary one every element.
    const Matrix zeroed = fixture(in_core_pattern);
    sink::write_dense(local, path("zeroed"), c.layout, zeroed, kIds, nloci, ld, inputs);
    sink::write_pattern(pieced, path("pattern"), c.layout, CorePattern{zeroed}, kIds, nloci, ld,
                        inputs);
    std::vector<std::string> expected = file_bytes(files("zeroed"));
    if (c.layout == sink::Layout::kText) {
      std::string kept;
      const std::string& all = expected[0];
      std::size_t at = c.inverse ? sink::kTextRecord : 0;
      kept = all.substr(0, at);
      for (std::int64_t i = 0; i < kN; ++i)
        for (std::int64_t j = i; j < kN; ++j, at += sink::kTextRecord)
          if (in_core_pattern(i, j)) kept += all.substr(at, sink::kTextRecord);
      expected[0] = kept;
    }
    EXPECT_EQ(file_bytes(files("pattern")), expected);
  }
}

TEST(MatrixWriter, SparseRecordsInEachLayout) {
  const struct {
    sink::Layout layout;
    std::string bytes;
  } cases[] = {
      {sink::Layout::kText, "          42    99999999  0.250000000000000     \n"},
      {sink::Layout::kFloat32, std::string("\x2a\0\0\0\xff\xe0\xf5\x05\0\0\x80\x3e", 12)},
      {sink::Layout::kFloat64, std::string("\x2a\0\0\0\xff\xe0\xf5\x05\0\0\0\0\0\0\xd0\x3f", 16)},
  };
  for (const auto& c : cases) {
    std::string out(sink::sparse_record_bytes(c.layout), '?');
    sink::put_sparse_record(out.data(), c.layout, 42, 99999999, 0.25);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace relmat
