#include "mpi/shared_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "mpi/collective.hpp"

namespace relmat::mpi {

namespace {
// Collective: the text of process 0 on every process.
std::string broadcast(MPI_Comm comm, std::string text) {
  std::int64_t n = static_cast<std::int64_t>(text.size());
  MPI_Bcast(&n, 1, MPI_INT64_T, 0, comm);
  text.resize(static_cast<std::size_t>(n));
  MPI_Bcast(text.data(), static_cast<int>(n), MPI_CHAR, 0, comm);
  return text;
}
}  // namespace

SharedFile::SharedFile(MPI_Comm comm, std::string path) : comm_(comm), path_(std::move(path)) {
  // The name check of OutFile::create, on every process alike. The driver has already refused a
  // result that is an input of the run.
  std::string refused;
  if (path_.find('\0') != std::string::npos) {
    refused = "a file name holds a NUL byte after \"" + std::string(path_.c_str()) + "\"";
  }
  agree(comm_, refused.empty() ? 0 : kExitOutput, refused);
  // Written under a temporary name and renamed when complete over the file the name leads to, as
  // the single-process results are: a symbolic link stays and its target is replaced; a device
  // (/dev/null) is written in place, a regular file never. The first process decides for all.
  int rank = 0;
  MPI_Comm_rank(comm_, &rank);
  target_ = broadcast(comm_, rank == 0 ? result_rename_target(path_) : std::string());
  if (rank == 0 && target_.empty() && !result_written_in_place(path_)) {
    refused = path_ + ": cannot be created (its folder cannot be found)";
  }
  agree(comm_, refused.empty() ? 0 : kExitOutput, refused);
  if (!target_.empty()) partial_ = partial_result_name(target_);
  const std::string& open_name = target_.empty() ? path_ : partial_;
  int rc = MPI_File_open(comm_, open_name.c_str(), MPI_MODE_CREATE | MPI_MODE_WRONLY, MPI_INFO_NULL,
                         &fh_);
  if (rc != MPI_SUCCESS) {
    fh_ = MPI_FILE_NULL;
    fail("cannot be created", rc);
  }
  // Collective calls only when every process holds the file.
  int ok = fh_ != MPI_FILE_NULL, all = 0;
  MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, comm_);
  if (!all) {
    if (fh_ != MPI_FILE_NULL) MPI_File_close(&fh_);
    fh_ = MPI_FILE_NULL;  // the failing process names the reason at close()
    return;
  }
  rc = MPI_File_set_size(fh_, 0);
  if (rc != MPI_SUCCESS) fail("cannot be emptied", rc);
}

SharedFile::~SharedFile() {
  if (fh_ != MPI_FILE_NULL) MPI_File_close(&fh_);
  discard_partial();
}

void SharedFile::discard_partial() noexcept {
  if (partial_.empty()) return;
  int rank = 0;
  MPI_Comm_rank(comm_, &rank);
  if (rank == 0) ::unlink(partial_.c_str());
  partial_.clear();
}

void SharedFile::fail(const std::string& what, int code) {
  if (status_ != 0) return;
  char text[MPI_MAX_ERROR_STRING];
  int len = 0;
  MPI_Error_string(code, text, &len);
  status_ = kExitOutput;
  error_ = path_ + ": " + what + " (" + std::string(text, static_cast<std::size_t>(len)) + ")";
}

void SharedFile::abandon(int status, const std::string& message) {
  abandoned_ = true;
  if (status_ != 0) return;
  status_ = status;
  error_ = message;
}

void SharedFile::write(const std::vector<ByteRange>& ranges, const char* buf) {
  if (fh_ == MPI_FILE_NULL) return;
  std::vector<int> lengths;
  std::vector<MPI_Aint> displs;
  std::int64_t total = 0;
  for (const ByteRange& r : ranges) {
    if (abandoned_) break;  // the buffer was not made ready
    if (r.length <= 0) continue;
    lengths.push_back(static_cast<int>(r.length));
    displs.push_back(static_cast<MPI_Aint>(r.offset));
    total += r.length;
  }
  if (total > INT_MAX) {
    fail("cannot be written: a single write of more than 2^31-1 bytes", MPI_ERR_COUNT);
    total = 0;
    lengths.clear();
    displs.clear();
  }
  MPI_Datatype view;
  MPI_Type_create_hindexed(static_cast<int>(lengths.size()), lengths.data(), displs.data(),
                           MPI_CHAR, &view);
  MPI_Type_commit(&view);
  int rc = MPI_File_set_view(fh_, 0, MPI_CHAR, view, "native", MPI_INFO_NULL);
  if (rc != MPI_SUCCESS) fail("cannot be written", rc);
  MPI_Status status;
  rc = MPI_File_write_all(fh_, buf, static_cast<int>(total), MPI_CHAR, &status);
  if (rc != MPI_SUCCESS) {
    fail("cannot be written", rc);
  } else {
    int count = 0;
    MPI_Get_count(&status, MPI_CHAR, &count);
    if (count != total) fail("cannot be written completely (short write)", MPI_ERR_IO);
  }
  MPI_Type_free(&view);
}

void SharedFile::close() {
  if (fh_ != MPI_FILE_NULL) {
    const int rc = MPI_File_close(&fh_);
    fh_ = MPI_FILE_NULL;
    if (rc != MPI_SUCCESS) fail("cannot be closed", rc);
  }
  // Every process reports the same failure: the one the lowest-ranked failing process saw.
  try {
    agree(comm_, status_, error_);
    if (!partial_.empty()) {
      int rank = 0;
      MPI_Comm_rank(comm_, &rank);
      std::string renamed;
      if (rank == 0 && ::rename(partial_.c_str(), target_.c_str()) != 0) {
        renamed = path_ + ": cannot put the result under its name (" + std::strerror(errno) + ")";
      }
      if (renamed.empty()) partial_.clear();
      agree(comm_, renamed.empty() ? 0 : kExitOutput, renamed);
    }
  } catch (const Agreed&) {
    discard_partial();
    throw;
  }
}

}  // namespace relmat::mpi
