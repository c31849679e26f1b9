#include "base/outfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/reader.hpp"

namespace relmat {

namespace {
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
}

OutFile OutFile::create(const std::string& path) {
  // open(2) stops at a NUL: the file written would not be the one named.
  if (path.find('\0') != std::string::npos)
    throw Error(kExitOutput,
                "a file name holds a NUL byte after \"" + std::string(path.c_str()) + "\"");
  if (is_open_input(path)) {
    throw Error(kExitOutput, path + ": is an input file of this run; writing it would destroy it");
  }
  // Non-blocking only for the open: a FIFO that nobody reads then fails at once (ENXIO)
  // instead of hanging the run; writes block as usual.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) throw_errno(kExitOutput, path, "cannot open for writing");
  OutFile out(fd, path, true);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    throw_errno(kExitOutput, path, "cannot open for writing");
  }
  return out;
}

OutFile::OutFile(int fd, std::string name, bool owns)
    : fd_(fd), name_(std::move(name)), owns_(owns), buf_(kBufferBytes) {}

OutFile::OutFile(OutFile&& o) noexcept
    : fd_(o.fd_),
      name_(std::move(o.name_)),
      owns_(o.owns_),
      buf_(std::move(o.buf_)),
      used_(o.used_) {
  o.fd_ = -1;
  o.owns_ = false;
  o.used_ = 0;
}

OutFile::~OutFile() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    // Already failing: the first error has been or will be reported.
  }
  if (owns_) ::close(fd_);
}

void OutFile::write_all(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      used_ = 0;  // nothing more will be attempted for this data
      throw_errno(kExitOutput, name_, "write failed");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void OutFile::make_room(std::size_t n) {
  flush();
  if (n > buf_.size()) buf_.resize(n);
}

void OutFile::flush() {
  if (fd_ < 0 || used_ == 0) return;
  std::size_t n = used_;
  used_ = 0;
  write_all(buf_.data(), n);
}

void OutFile::close() {
  if (fd_ < 0) return;
  flush();
  int fd = fd_;
  fd_ = -1;
  if (owns_ && ::close(fd) != 0) throw_errno(kExitOutput, name_, "close failed");
}

}  // namespace relmat
