#include "base/infile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.hpp"

namespace relmat {

std::string relative_to_working_directory(const std::string& path) {
  if (!path.empty() && path[0] == '/') return "";
  // A run started elsewhere than the parameter file's folder looks for its inputs here.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return std::string(" (looked for in the working directory, ") + cwd +
         ": relative names are relative to it)";
}

InFile::InFile(std::string path, Use use) : path_(std::move(path)) {
  // open(2) stops at a NUL: the file opened would not be the one named.
  if (path_.find('\0') != std::string::npos)
    throw Error(kExitInput,
                "a file name holds a NUL byte after \"" + std::string(path_.c_str()) + "\"");
  // Non-blocking only for the open, so that a FIFO fails below instead of hanging the run; a
  // FIFO read once waits for its writer, as any reader of one does.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | (use == kOnce ? 0 : O_NONBLOCK));
  if (fd_ < 0) {
    const int e = errno;
    throw Error(kExitInput, path_ + ": cannot open for reading: " + std::strerror(e) +
                                relative_to_working_directory(path_));
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    errno = e;
    throw_errno(kExitInput, path_, "cannot open for reading");
  }
  stream_ = use == kOnce && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
  if (!S_ISREG(st.st_mode) && !stream_) {
    ::close(fd_);
    fd_ = -1;
    throw Error(kExitInput,
                path_ + (use == kOnce ? ": not a regular file, a pipe or a character device"
                                      : ": not a regular file"));
  }
  if (stream_) return;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  size_ = static_cast<std::uint64_t>(st.st_size);
  id_ = {st.st_dev, st.st_ino};
  mtime_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

InFile::InFile(InFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      id_(o.id_),
      mtime_ns_(o.mtime_ns_),
      stream_(o.stream_) {}

InFile::~InFile() {
  if (fd_ < 0) return;
  ::close(fd_);
}

std::size_t InFile::read(void* dst, std::size_t n) {
  char* p = static_cast<char*>(dst);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(kExitInput, path_, "read failed");
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void InFile::rewind() {
  if (stream_) throw Error(kExitInput, path_ + ": a pipe or device is read only once");
  check_unchanged();
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw_errno(kExitInput, path_, "cannot rewind");
}

void InFile::check_unchanged() const {
  if (stream_) return;  // its size and times say nothing of what was read
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_errno(kExitInput, path_, "cannot check the file");
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (static_cast<std::uint64_t>(st.st_size) != size_ || mtime != mtime_ns_) {
    throw Error(kExitInput, path_ +
                                ": changed while being read (its size or modification time is "
                                "not what it was when the run opened it); run again on a file "
                                "that stays as it is");
  }
}

}  // namespace relmat
