// A result file written by every process of a run at once (MPI-IO), each at its own offsets.
//
// Fixed-width records make the place of every record known, so no process gathers another's
// data. Every member is collective over the communicator: all processes call it the same number
// of times (a process with nothing to write passes no ranges). A failure on any process (open,
// write, short write, close) makes close() throw Error(kExitOutput) naming the file on every
// process, so that all agree on the status; before close() a failed process keeps taking part in
// the collective calls, so no process is left waiting. The same holds for a failure of the
// caller's own work between the writes: it is handed to abandon() instead of thrown, since a
// process that left would close the file (a collective call) while the others still write.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace relmat::mpi {

struct ByteRange {
  std::int64_t offset;  // in the file
  std::int64_t length;  // bytes, taken one after the other from the buffer
};

class SharedFile {
 public:
  // Creates the file under a temporary name, renamed over `path` by close() when every process
  // wrote its part: over the file `path` leads to, in that file's folder, as OutFile does (a
  // symbolic link stays and its target is replaced; a device is written in place, a regular file
  // never: a temporary file that cannot be created fails the file). A file not closed, or whose
  // writing failed, is removed, and a previous file of that name stays. Refuses (Error(kExitOutput)
  // on every process) a name with a NUL byte or a folder that cannot be found. Keeping results
  // off the inputs is the driver's check_results, and off folders that take no new file its
  // result_folders_refusal (asked by one process).
  SharedFile(MPI_Comm comm, std::string path);
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Writes the ranges (increasing offsets, disjoint from every other process's) from `buf`, which
  // holds their bytes back to back; fewer than 2^31 bytes per call.
  void write(const std::vector<ByteRange>& ranges, const char* buf);
  void close();

  // This process failed (status, message) while preparing its writes: it writes nothing more,
  // and close() throws that failure on every process (the lowest-ranked failure wins).
  void abandon(int status, const std::string& message);
  // Runs the local work `f` of one round, handing its Error or allocation failure to abandon().
  // False when this process has failed: its round then writes no ranges.
  template <class F>
  bool locally(F&& f);

  const std::string& path() const { return path_; }

 private:
  void fail(const std::string& what, int code);
  void discard_partial() noexcept;

  MPI_Comm comm_;
  std::string path_;
  MPI_File fh_ = MPI_FILE_NULL;
  int status_ = 0;  // this process's first failure: its status and message
  std::string error_;
  bool abandoned_ = false;
  std::string target_;   // the file close() renames over (links followed); empty when in place
  std::string partial_;  // the temporary name until close() renames it; empty when in place
};

template <class F>
bool SharedFile::locally(F&& f) {
  if (abandoned_) return false;
  try {
    f();
  } catch (...) {
    const Failure failure = current_failure();
    abandon(failure.status, failure.message);
  }
  return !abandoned_;
}

}  // namespace relmat::mpi
