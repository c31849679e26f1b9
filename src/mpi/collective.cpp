/*
 * Settles on one failure or one maximum by reducing over the communicator. agree packs status and
 * message into a single text for first_failure, then unpacks the winner's.
 */
#include "mpi/collective.hpp"

#include <vector>

namespace relmat::mpi {

std::string first_failure(MPI_Comm comm, const std::string& mine) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  // The value size means no failure: if ranks 1 and 3 of 4 fail, 4, 1, 4, 3 reduce to 1.
  int me = mine.empty() ? size : rank, first = size;
  MPI_Allreduce(&me, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == size) return {};
  int len = static_cast<int>(mine.size());
  MPI_Bcast(&len, 1, MPI_INT, first, comm);
  std::vector<char> text(static_cast<std::size_t>(len));
  if (rank == first) text.assign(mine.begin(), mine.end());
  MPI_Bcast(text.data(), len, MPI_CHAR, first, comm);
  return std::string(text.begin(), text.end());
}

void agree(MPI_Comm comm, int status, const std::string& message) {
  const std::string first =
      first_failure(comm, status != 0 ? std::to_string(status) + " " + message : std::string());
  if (first.empty()) return;
  // Splits at the first space only, so the message keeps its own.
  const std::size_t space = first.find(' ');
  throw Agreed(std::stoi(first.substr(0, space)), first.substr(space + 1));
}

std::int64_t max_over(MPI_Comm comm, std::int64_t n) {
  checkpoint(comm);
  std::int64_t m = n;
  MPI_Allreduce(&n, &m, 1, MPI_INT64_T, MPI_MAX, comm);
  return m;
}

}  // namespace relmat::mpi
