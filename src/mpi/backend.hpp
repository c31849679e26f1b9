// The matrix backend over MPI processes: matrices 2-D block-cyclic on the process grid,
// ScaLAPACK's factorisation, the result files written through MPI-IO by every process at once
// (each process's blocks of G and rows of the A file reach it through the layout, the reductions
// and the piece writer). Agreements and reductions go over the grid's communicator
// (mpi/collective.hpp).
#pragma once

#include <mpi.h>

#include "matrix/backend.hpp"
#include "mpi/scalapack.hpp"

namespace relmat::mpi {

class MpiBackend final : public Backend {
 public:
  // Collective: the process grid over `comm`.
  explicit MpiBackend(MPI_Comm comm);

  const ProcessGrid& grid() const { return grid_; }

  int rank() const override { return grid_.rank(); }
  int processes() const override { return grid_.size(); }
  bool local() const override { return false; }
  void together(const std::function<void()>& f) override;
  void checkpoint() override;
  void sum(double* v, std::size_t n) override;
  void sum(std::int64_t* v, std::size_t n) override;
  void min(double* v, std::size_t n) override;
  void max(double* v, std::size_t n) override;
  void min(std::int64_t* v, std::size_t n) override;
  void sum(std::uint64_t* v, std::size_t n) override;
  void min(std::int32_t* v, std::size_t n) override;
  void max(std::int32_t* v, std::size_t n) override;
  void broadcast(std::string& text) override;
  std::vector<char> gather(const void* data, std::size_t bytes) override;
  int final_status(int status) override;

  void check_size(std::int64_t n) override;
  Matrix layout(std::int64_t n) const override;
  Matrix make_matrix(AllocationReporter& report, const char* name, std::int64_t n) override;
  Matrix adopt_matrix(Array<double> whole, std::int64_t n) override;
  int factorise(Matrix& m) override;
  int invert_factor(Matrix& m) override;
  double rcond(const Matrix& m, double anorm) override;

  bool holds_whole_matrices() const override { return false; }
  void write_pieces(const std::string& path, const PieceSource& source, const InputRegistry& inputs,
                    Packing packing) override;

 private:
  ProcessGrid grid_;
};

}  // namespace relmat::mpi
