// OutFile: a checked, buffered output file (or standard output).
//
// Owns a file descriptor and one reusable buffer. Callers either append bytes with put() or ask
// for room with reserve()/commit() and format straight into the buffer. Every write(2) is
// checked; a short or failed write, or a failed close, throws Error(kExitOutput) naming the file.
// close() must be called for a file to count as complete; the destructor only flushes quietly
// (it runs on error paths, where the first error is the one reported).
//
// Result files (create_result) are never left half-written under their own name: they are
// written under a temporary name in the same folder (".<name>.relmat-partial") and renamed over
// the final name by close(); a file not closed is removed, by the destructor or, on SIGTERM,
// SIGINT and SIGHUP, by the handler that remove_partial_results_on_signals() installs. The
// temporary file carries an advisory lock (flock), so a second run writing the same result at
// the same time is refused. A result that exists and is not a regular file (a device, a pipe)
// is written in place, as it cannot be replaced; a regular file never is: when its folder takes
// no temporary file, the result is refused (result_folder_refusal tells before the run).
//
// A text result opened with Packing::kGzipByName whose name ends in ".gz" is written as BGZF
// (htslib, compressed on the thread budget), so any gzip reader reads it; every other file gets
// the bytes as put. The BGZF stream is finished (EOF block) by close() before the rename.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relmat {

class InputRegistry;

// Whether a result file is compressed: text layouts ask kGzipByName, binary ones kPlain.
enum class Packing { kPlain, kGzipByName };
// True when a result `path` opened with `p` is written as BGZF.
bool gzip_result(const std::string& path, Packing p);

class OutFile {
 public:
  // Creates or truncates `path` for writing (consoles and scratch files of tests and tools).
  static OutFile create(const std::string& path);
  // Opens the result file `path`. Throws Error(kExitOutput) when it is an input in `inputs`,
  // when another run is writing it, or when it (or its temporary file) cannot be opened.
  static OutFile create_result(const std::string& path, const InputRegistry& inputs,
                               Packing packing = Packing::kPlain);
  // Wraps an already open descriptor (standard output); `name` is used in diagnostics.
  OutFile(int fd, std::string name, bool owns);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile();

  void put(std::string_view s) {
    if (s.size() > cap_ - used_) make_room(s.size());
    std::copy(s.begin(), s.end(), buf_.get() + used_);
    used_ += s.size();
  }
  // Room for at least n bytes at the returned pointer; commit(k) keeps the first k of them.
  char* reserve(std::size_t n) {
    if (n > cap_ - used_) make_room(n);
    return buf_.get() + used_;
  }
  void commit(std::size_t n) { used_ += n; }

  void flush();
  // Flushes, closes and, for a result file, puts it under its final name.
  void close();
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

 private:
  void make_room(std::size_t n);
  void write_all(const char* p, std::size_t n);
  void discard_partial() noexcept;
  void start_gzip();
  void finish_gzip();
  [[noreturn]] void gzip_failed();
  void drop_gzip() noexcept;

  int fd_;
  std::string name_;
  bool owns_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t used_ = 0;
  std::string partial_;  // the temporary name of a result file until close() renames it
  std::string final_;    // the name it is renamed to
  int slot_ = -1;        // its entry in the list the signal handler removes
  void* gz_ = nullptr;   // the BGZF stream (on a duplicate of fd_) of a compressed result
};

// Throws Error(kExitOutput) when the result `path` is an input of the run in `inputs`: writing it
// would destroy it.
void refuse_input_as_result(const std::string& path, const InputRegistry& inputs);

// True when the result `path` is written in place: it exists and is not a regular file (a
// device, a pipe), so it cannot be replaced.
bool result_written_in_place(const std::string& path);

// The name a complete result named `path` is renamed over: the file `path` leads to, symbolic
// links followed (a link keeps pointing where it did, at the new file). Empty when the result is
// written in place, or when its folder cannot be resolved (then it cannot be written). Shared by
// every writer of result files.
std::string result_rename_target(const std::string& path);

// Why the result `path` cannot be written ("cannot be written: its folder ..."), or empty when
// it can as far as its folder goes: a result not written in place needs its folder to take a new
// file. Tells by creating and removing a uniquely named file there, as permissions alone do not.
std::string result_folder_refusal(const std::string& path);

// The temporary name a result file `final` is written under until it is complete: in the same
// folder, ".<name>.relmat-partial" (a fixed-length name when that one would be too long).
std::string partial_result_name(const std::string& final);

// A scratch file of the run (a result's uncompressed pieces): while the guard lives, the signal
// handler removes it as it removes the partial results; the guard removes it when it goes.
class ScratchFile {
 public:
  explicit ScratchFile(std::string name);
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

 private:
  std::string name_;
  int slot_ = -1;  // its entry in the signal handler's list
};

// Installs handlers for SIGTERM, SIGINT and SIGHUP that remove the partial result files and the
// scratch files, then end the process by the same signal. Called once by main.
void remove_partial_results_on_signals();

}  // namespace relmat
