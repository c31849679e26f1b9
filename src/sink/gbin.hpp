// The one-process writer of a dense result in the binary GCTA layout, and that layout.
//
// For a result named `name` (the G or inverse file name of the run):
//   float32 (1): name.grm.bin, name.grm.N.bin, name.grm.id
//   float64 (2): name.bin,     name.N.bin,     name.id
// .bin: the lower triangle with the diagonal, by rows: (0,0), (1,0), (1,1), (2,0), ... as
// little-endian IEEE values, no header. .N.bin, G's alone: the same shape, each element the
// number of loci used for that pair (nloci for every pair: missing genotypes are mean-imputed);
// an inverse has none, the loci of a pair mean nothing there, and GCTA-format readers do
// without it. .id: one line per animal, "ID<tab>ID", in the order of the rows. With G's
// inverse, name.logdet holds the log-determinant as one text record "0 0 value" (the inverse
// text file's first record).
//
// The matrix must be exactly symmetric (row i is read as column i from the top to the
// diagonal: contiguous). Every file opens through OutFile::create_result (never over an input
// of the run, never left half-written under its name) and is written in large sequential blocks; a
// file that cannot be written completely throws Error(kExitOutput) naming it. Nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/outfile.hpp"
#include "state/id_table.hpp"

namespace relmat {

enum class Precision { kFloat32, kFloat64 };

// Result files are opened through `inputs`, which refuses an input of the run.
// The n x n matrix `a` keyed by `ids`; with `nloci` (G) the .N.bin of every pair counted over
// that many loci, with `logdet` (G's inverse) name.logdet first. With text IDs (`names` text) the
// .id file holds FID and ID (sink::id_line).
void write_binary_result(const std::string& name, Precision p, const double* a, std::size_t n,
                         const std::int32_t* ids, const double* nloci, const double* logdet,
                         const InputRegistry& inputs, const IdTable* names = nullptr);

// The same files for a matrix handed over a block of rows at a time (G streamed: its upper
// triangle's columns are the lower triangle's rows), row i as the values a[0 .. i] of its
// column. The files open on construction; a writer destroyed before close() leaves none of them.
// With `progress` the rows advance the progress line in elements, as the writing phase counts
// them; a caller whose phase counts something else passes false.
class CountsWriter;
class TriangleStream {
 public:
  TriangleStream(const std::string& name, Precision p, std::size_t n, const std::int32_t* ids,
                 const double* nloci, const InputRegistry& inputs, const IdTable* names = nullptr,
                 bool progress = true);
  ~TriangleStream();
  // Rows [i0, i0 + count), the next ones of the file: row i0 + t's values at a + t * ld.
  void rows(std::size_t i0, std::size_t count, const double* a, std::size_t ld);
  // Once every row is in: the files complete under their names.
  void close();

 private:
  std::string id_path_;
  Precision p_;
  std::size_t n_;
  const std::int32_t* ids_;
  const InputRegistry& inputs_;
  const IdTable* names_;
  double nloci_ = 0.0;
  bool progress_;
  OutFile bin_;
  std::optional<OutFile> count_;
  std::unique_ptr<CountsWriter> counts_;

  void start_counts();
};

namespace gbin {

inline std::uint64_t element_bytes(Precision p) { return p == Precision::kFloat32 ? 4 : 8; }

// Position of element (i, j), 0 <= j <= i, in the lower triangle stored by rows: a writer of a
// block of rows (another process, say) writes at element_bytes * lower_index(i, 0).
inline std::uint64_t lower_index(std::uint64_t i, std::uint64_t j) { return i * (i + 1) / 2 + j; }
// Elements of the triangle of an n x n matrix.
inline std::uint64_t triangle_elements(std::uint64_t n) { return n * (n + 1) / 2; }

struct FileNames {
  std::string bin, count, id;
};
FileNames file_names(const std::string& name, Precision p);
// Every file a binary result of that name writes: an `inverse` has no .N.bin; the
// log-determinant file with `logdet`.
std::vector<std::string> all_files(const std::string& name, Precision p, bool inverse, bool logdet);

}  // namespace gbin

}  // namespace relmat
