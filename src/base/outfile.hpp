// OutFile: a checked, buffered output file (or standard output).
//
// Owns a file descriptor and one reusable buffer. Callers either append bytes with put() or ask
// for room with reserve()/commit() and format straight into the buffer. Every write(2) is
// checked; a short or failed write, or a failed close, throws Error(kExitOutput) naming the file.
// close() must be called for a file to count as complete; the destructor only flushes quietly
// (it runs on error paths, where the first error is the one reported).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace relmat {

class OutFile {
 public:
  // Creates or truncates `path` for writing.
  static OutFile create(const std::string& path);
  // Wraps an already open descriptor (standard output); `name` is used in diagnostics.
  OutFile(int fd, std::string name, bool owns);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile();

  void put(std::string_view s) {
    if (s.size() > buf_.size() - used_) make_room(s.size());
    std::copy(s.begin(), s.end(), buf_.data() + used_);
    used_ += s.size();
  }
  // Room for at least n bytes at the returned pointer; commit(k) keeps the first k of them.
  char* reserve(std::size_t n) {
    if (n > buf_.size() - used_) make_room(n);
    return buf_.data() + used_;
  }
  void commit(std::size_t n) { used_ += n; }

  void flush();
  void close();
  const std::string& name() const { return name_; }

 private:
  void make_room(std::size_t n);
  void write_all(const char* p, std::size_t n);

  int fd_;
  std::string name_;
  bool owns_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

}  // namespace relmat
