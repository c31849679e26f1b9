// Helpers shared by the tests: temporary run directories and running the built binary.
#pragma once

#include <filesystem>
#include <string>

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

struct RunResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the relmat binary with `dir` as working directory.
RunResult run_relmat_in(const std::filesystem::path& dir);

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& p);

// Replaces the value of every "Time used for" record and the three credit lines of the banner by
// a fixed text, so that two console reports can be compared line by line.
std::string mask_console(const std::string& console);

}  // namespace relmat::test
