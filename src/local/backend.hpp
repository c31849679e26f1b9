// The matrix backend of a single process: every matrix whole, in storage order (the 1 x 1 grid,
// one block of n), so G is formed whole and A held as the tabular triangle; LAPACK's
// factorisation; the result files' pieces written in sequence to one file. Agreements and
// reductions are no-ops: one process agrees with itself.
#pragma once

#include <cstdint>

#include "matrix/backend.hpp"

namespace relmat {

Matrix whole_matrix(Array<double> a, std::int64_t n);

class LocalBackend : public Backend {
 public:
  int rank() const override { return 0; }
  int processes() const override { return 1; }
  bool local() const override { return true; }
  void together(const std::function<void()>& f) override { f(); }
  void checkpoint() override {}
  void sum(double*, std::size_t) override {}
  void sum(std::int64_t*, std::size_t) override {}
  void min(double*, std::size_t) override {}
  void max(double*, std::size_t) override {}
  void min(std::int64_t*, std::size_t) override {}
  void sum(std::uint64_t*, std::size_t) override {}
  void min(std::int32_t*, std::size_t) override {}
  void max(std::int32_t*, std::size_t) override {}
  void broadcast(std::string&) override {}
  std::vector<char> gather(const void* data, std::size_t bytes) override;
  int final_status(int status) override { return status; }

  void check_size(std::int64_t) override {}
  Matrix layout(std::int64_t n) const override;
  Matrix make_matrix(AllocationReporter& report, const char* name, std::int64_t n) override;
  Matrix adopt_matrix(Array<double> whole, std::int64_t n) override {
    return whole_matrix(std::move(whole), n);
  }
  int factorise(Matrix& m) override;
  int invert_factor(Matrix& m) override;
  double rcond(const Matrix& m, double anorm) override;

  bool holds_whole_matrices() const override { return true; }
  void write_pieces(const std::string& path, const PieceSource& source, const InputRegistry& inputs,
                    Packing packing) override;
};

// A single process's n x n matrix over `a` (n*n elements, taken over): for tests and tools that
// hold a whole matrix.
Matrix whole_matrix(Array<double> a, std::int64_t n);

}  // namespace relmat
