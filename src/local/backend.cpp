/*
 * Keeps each n x n matrix in one column-major array and does the Cholesky work on it in place. A
 * matrix is allocated zero-filled or adopted, then factorise leaves U in its upper triangle for
 * rcond and invert_factor to read. Since invert_factor overwrites U with the inverse, rcond has to
 * be called before it. Result files take a separate path, pulled from a source round by round.
 */
#include "local/backend.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "kernel/product.hpp"

namespace relmat {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t elements(const Matrix& m) {
  return static_cast<std::size_t>(std::max<std::int64_t>(m.n, 0));
}

}  // namespace

Matrix whole_matrix(Array<double> a, std::int64_t n) {
  Matrix m = LocalBackend().layout(n);
  m.a = std::move(a);
  return m;
}

// The block size is at least 1 even for n = 0, because the grid maps divide by it.
Matrix LocalBackend::layout(std::int64_t n) const {
  return matrix_layout(n, std::max<std::int64_t>(n, 1), 1, 1, 0, 0);
}

std::vector<char> LocalBackend::gather(const void* data, std::size_t bytes) {
  std::vector<char> all(bytes);
  if (bytes > 0) std::memcpy(all.data(), data, bytes);
  return all;
}

Matrix LocalBackend::make_matrix(AllocationReporter& report, const char* name, std::int64_t n) {
  const std::uint64_t un = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  return whole_matrix(allocate<double>(report, name, count_product(un, un)), n);
}

// LAPACK requires a leading dimension of at least 1, even for an empty matrix.
int LocalBackend::factorise(Matrix& m) {
  const int n = static_cast<int>(m.n);
  return blas::potrf_upper(n, m.a.data(), std::max(1, n));
}

int LocalBackend::invert_factor(Matrix& m) {
  const int n = static_cast<int>(m.n);
  const int s = blas::potri_upper(n, m.a.data(), std::max(1, n));
  // The writers read row i as column i from the diagonal down.
  if (s == 0) kernel::mirror_upper(m.a.data(), elements(m));
  // On a nonzero status the lower triangle has not been mirrored.
  return s;
}

double LocalBackend::rcond(const Matrix& m, double anorm) {
  const int n = static_cast<int>(m.n);
  double r = 0.0;
  if (n == 0) return 1.0;
  return blas::pocon_upper(n, m.a.data(), std::max(1, n), anorm, r) == 0 ? r : kNaN;
}

void LocalBackend::write_pieces(const std::string& path, const PieceSource& source,
                                const InputRegistry& inputs, Packing packing) {
  OutFile out = OutFile::create_result(path, inputs, packing);
  constexpr std::size_t kBudget = std::size_t{4} << 20;
  std::vector<char> bytes;
  std::vector<FilePiece> pieces;
  std::int64_t written = 0;
  for (bool more = true; more;) {
    bytes.clear();
    pieces.clear();
    more = source(kBudget, bytes, pieces);
    // Restarts with each round's buffer, while written runs on over the whole file.
    std::size_t at = 0;
    for (const FilePiece& p : pieces) {
      // Bytes are only appended, so after pieces of 100 and 50 bytes the next must have offset
      // 150; a gap or overlap throws.
      if (p.offset != written) {
        throw Error(kExitInternal, path + ": a piece at byte " + std::to_string(p.offset) +
                                       " does not follow byte " + std::to_string(written));
      }
      out.put(std::string_view(bytes.data() + at, static_cast<std::size_t>(p.length)));
      at += static_cast<std::size_t>(p.length);
      written += p.length;
    }
  }
  out.close();
}

}  // namespace relmat
