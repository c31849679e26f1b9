// Helpers shared by the tests: temporary run directories and running the built binary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"

namespace relmat::test {

// A fresh directory under the system temporary directory, removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` inside the directory (creating subdirectories).
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// A console captured in a file of its own directory: phases write their records to `out`.
struct CapturedConsole {
  TempDir dir;
  OutFile file{OutFile::create((dir.path() / "console").string())};
  RecordWriter out{file};
  // Closes the file and returns everything written to it.
  std::string text();
};

// The end of the message of an input that cannot be opened, for a run in `dir` ("{cwd}" in
// `message` stands for it): the folder a relative name was looked for in.
std::string with_working_directory(const std::string& message, const std::filesystem::path& dir);

// Runs `f`, which must throw an Error with `status`, and returns its message.
std::string error_of(const std::function<void()>& f, int status);

struct RunResult {
  int status = -1;
  std::string out;               // standard output
  std::string err;               // standard error
  std::uint64_t max_rss_kb = 0;  // peak resident memory of the run
};

// Where the run's standard output goes: a file (returned in RunResult::out), the full disk, a
// closed descriptor, or a pipe whose reader has gone.
enum class Stdout { kFile, kDevFull, kClosed, kBrokenPipe };

struct RunOptions {
  Stdout stdout_to = Stdout::kFile;
  unsigned timeout_s = 120;           // killed by SIGALRM after this: a hang
  std::uint64_t file_size_limit = 0;  // > 0: RLIMIT_FSIZE of the run, in bytes
  std::vector<std::string> args;      // command-line arguments after the program name
  int stderr_fd = -1;                 // >= 0: standard error goes there (RunResult::err empty)
  std::uint64_t address_space = 0;    // > 0: RLIMIT_AS of the run (ulimit -v), in bytes
  // > 0: this signal is sent to the run as soon as one of `signal_when` exists in its directory.
  int signal = 0;
  std::vector<std::string> signal_when = {};
  // The run as kUnprivilegedUser when the test runs as root, whom folder and file permissions do
  // not stop; otherwise as the test's own user.
  bool unprivileged = false;
};

// The user an unprivileged run takes (nobody), and the status of such a run when that user
// cannot reach the binary (a build folder closed to others): the caller skips the run.
inline constexpr unsigned kUnprivilegedUser = 65534;
inline constexpr int kUnprivilegedCannotRun = 126;

// Runs the relmat binary with `dir` as working directory and standard input from /dev/null.
RunResult run_relmat_in(const std::filesystem::path& dir, const RunOptions& options = {});

// An Array holding a copy of `v` (tests build run states by hand).
template <class T>
Array<T> array_of(const std::vector<T>& v) {
  if (v.empty()) return {};
  Array<T> a(static_cast<T*>(map_bytes(v.size() * sizeof(T))), v.size());
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& p);
// The whole content of a gzip (BGZF) file, read as any gzip reader reads it.
std::string gunzip(const std::filesystem::path& p);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& s);

// Replaces the value of every "Time used for" record and the three credit lines of the banner by
// a fixed text, so that two console reports can be compared line by line.
std::string mask_console(const std::string& console);

}  // namespace relmat::test
