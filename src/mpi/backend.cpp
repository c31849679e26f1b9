/*
 * Carries out the matrix operations of a distributed run as MPI calls and ScaLAPACK routines, all
 * on the one process grid held in grid_. The reductions, the broadcast, the gather and the factor
 * routines each begin with a checkpoint, so a failure on one process is thrown on every process
 * instead of leaving the others waiting. For this to work, all processes must make these calls in
 * the same order. A matrix is factorised, then inverted from its factor, in the same local blocks.
 * Result files are written by all processes together, and a gzip result takes a further step on
 * the first process.
 */
#include "mpi/backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <optional>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "mpi/collective.hpp"
#include "mpi/shared_file.hpp"
#include "mpi/stages.hpp"

namespace relmat::mpi {

namespace {

// Reductions in place, in pieces that an int count can name.
template <class T>
void all_reduce(MPI_Comm comm, T* v, std::size_t n, MPI_Datatype type, MPI_Op op) {
  // Comes before the loop, so a call with n = 0 still takes part in the agreement. Every process
  // must pass the same n, since the number of reductions follows from it.
  checkpoint(comm);
  for (std::size_t done = 0; done < n;) {
    // For n = 5,000,000,000 the pieces are 2147483647, 2147483647 and 705032706 elements.
    const int c = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    MPI_Allreduce(MPI_IN_PLACE, v + done, c, type, op, comm);
    done += static_cast<std::size_t>(c);
  }
}

}  // namespace

MpiBackend::MpiBackend(MPI_Comm comm) : grid_(comm) {}

// The mpi:: prefix is needed: inside the class the plain name finds the member, which hides the
// namespace's function.
void MpiBackend::together(const std::function<void()>& f) { mpi::together(grid_.comm(), f); }
void MpiBackend::checkpoint() { mpi::checkpoint(grid_.comm()); }

void MpiBackend::sum(double* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_DOUBLE, MPI_SUM);
}
void MpiBackend::sum(std::int64_t* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_INT64_T, MPI_SUM);
}
void MpiBackend::min(double* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_DOUBLE, MPI_MIN);
}
void MpiBackend::max(double* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_DOUBLE, MPI_MAX);
}
void MpiBackend::min(std::int64_t* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_INT64_T, MPI_MIN);
}
void MpiBackend::sum(std::uint64_t* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_UINT64_T, MPI_SUM);
}
void MpiBackend::min(std::int32_t* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_INT32_T, MPI_MIN);
}
void MpiBackend::max(std::int32_t* v, std::size_t n) {
  all_reduce(grid_.comm(), v, n, MPI_INT32_T, MPI_MAX);
}

void MpiBackend::broadcast(std::string& text) {
  checkpoint();
  long long len = static_cast<long long>(text.size());
  // The first process's length replaces the others' own, so all resize alike and loop over the
  // same pieces. An empty text sends its length only.
  MPI_Bcast(&len, 1, MPI_LONG_LONG, 0, grid_.comm());
  text.resize(static_cast<std::size_t>(len));
  for (long long done = 0; done < len;) {
    const int c = static_cast<int>(std::min<long long>(len - done, INT_MAX));
    MPI_Bcast(text.data() + done, c, MPI_CHAR, 0, grid_.comm());
    done += c;
  }
}

std::vector<char> MpiBackend::gather(const void* data, std::size_t bytes) {
  checkpoint();
  const MPI_Comm comm = grid_.comm();
  const bool first = grid_.rank() == 0;
  // Counts in 64 bits; the flags gathered are bounded, so one int-sized message each suffices.
  long long mine = static_cast<long long>(bytes);
  // Stays empty except on the first process, so elsewhere the loop below does nothing and an empty
  // vector is returned.
  std::vector<long long> counts(first ? static_cast<std::size_t>(grid_.size()) : 0);
  MPI_Gather(&mine, 1, MPI_LONG_LONG, counts.data(), 1, MPI_LONG_LONG, 0, comm);
  std::vector<int> icounts(counts.size()), displs(counts.size());
  long long total = 0;
  // Each process's bytes start where the previous rank's end: counts 3, 0, 5 give offsets 0, 3, 3
  // and a total of 8.
  for (std::size_t p = 0; p < counts.size(); ++p) {
    icounts[p] = static_cast<int>(counts[p]);
    displs[p] = static_cast<int>(total);
    total += counts[p];
  }
  std::vector<char> all(first ? static_cast<std::size_t>(total) : 0);
  MPI_Gatherv(data, static_cast<int>(bytes), MPI_BYTE, all.data(), icounts.data(), displs.data(),
              MPI_BYTE, 0, comm);
  return all;
}

// Overwrites the status of every other process, a nonzero one included, and takes no checkpoint
// first.
int MpiBackend::final_status(int status) {
  // Standard output is the first process's alone, so its status counts for all.
  MPI_Bcast(&status, 1, MPI_INT, 0, grid_.comm());
  return status;
}

void MpiBackend::check_size(std::int64_t n) { check_part_size(grid_, n); }

Matrix MpiBackend::layout(std::int64_t n) const { return layout_on(grid_, n); }

Matrix MpiBackend::make_matrix(AllocationReporter& report, const char* name, std::int64_t n) {
  return mpi::make_matrix(grid_, report, name, n);
}

Matrix MpiBackend::adopt_matrix(Array<double> whole, std::int64_t n) {
  // Only on a grid of one process is the local block the whole matrix, so that the array can be
  // moved in without being redistributed.
  if (grid_.size() != 1) throw Error(kExitInternal, "a whole matrix adopted on several processes");
  Matrix m = mpi::make_matrix(grid_, n, std::move(whole));
  return m;
}

int MpiBackend::factorise(Matrix& m) {
  checkpoint();
  // Tested after the checkpoint, so an empty matrix still joins the agreement; it counts as a
  // success.
  if (m.n == 0) return 0;
  return pdpotrf_upper(static_cast<int>(m.n), m.a.data(), m.desc);
}

// Expects the upper factor that factorise left in m, and overwrites it with the upper triangle of
// the inverse.
int MpiBackend::invert_factor(Matrix& m) {
  checkpoint();
  if (m.n == 0) return 0;
  return pdpotri_upper(static_cast<int>(m.n), m.a.data(), m.desc);
}

// Works on the factor, so the caller must take anorm, the 1-norm, before factorise overwrites the
// matrix. A nonzero info comes back as NaN, which fails every ordered comparison.
double MpiBackend::rcond(const Matrix& m, double anorm) {
  checkpoint();
  if (m.n == 0) return 1.0;
  double r = 0.0;
  return pdpocon_upper(static_cast<int>(m.n), m.a.data(), m.desc, anorm, r) == 0
             ? r
             : std::numeric_limits<double>::quiet_NaN();
}

// The first process compresses the whole uncompressed file `plain` into the result `path`.
static void compress_file(const std::string& plain, const std::string& path,
                          const InputRegistry& inputs, Packing packing) {
  const int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  // Errors name the result, not the scratch file.
  if (fd < 0) throw_errno(kExitOutput, path, "cannot read back its uncompressed pieces");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  OutFile out = OutFile::create_result(path, inputs, packing);
  constexpr std::size_t kRead = std::size_t{4} << 20;
  for (;;) {
    // Reads straight into the output's buffer and commits only the bytes received, so a short read
    // does no harm. A 10 MiB file read in full pieces takes 4, 4 and 2 MiB, then 0 ends the loop.
    const ssize_t r = ::read(fd, out.reserve(kRead), kRead);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_errno(kExitOutput, path, "cannot read back its uncompressed pieces");
    if (r == 0) break;
    out.commit(static_cast<std::size_t>(r));
  }
  out.close();
}

void MpiBackend::write_pieces(const std::string& path, const PieceSource& source,
                              const InputRegistry& inputs, Packing packing) {
  if (!gzip_result(path, packing)) {
    mpi::write_pieces(grid_, path, source);
    return;
  }
  // The pieces sit at their uncompressed offsets: the processes write the uncompressed file
  // under a scratch name beside the result, which the first process then compresses.
  const std::string plain = partial_result_name(path) + "-plain";
  // The first process removes it, at the end, on a failure or on a signal.
  std::optional<ScratchFile> scratch;
  // On the other processes the optional stays empty, so just one process removes the file.
  if (first()) scratch.emplace(plain);
  try {
    mpi::write_pieces(grid_, plain, source);
  } catch (const Error& e) {
    // Named as the result the run was asked for.
    std::string m = e.what();
    // A message without the scratch name passes through unchanged; the status is kept either way.
    if (const auto at = m.find(plain); at != std::string::npos) m.replace(at, plain.size(), path);
    throw Error(e.status(), m);
  }
  // Starts once the pieces are written. The other processes do nothing in the block but wait in
  // its agreement, so a failed compression is thrown on all of them.
  together([&] {
    if (first()) compress_file(plain, path, inputs, packing);
  });
}

}  // namespace relmat::mpi
