#include "base/infile.hpp"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/hts_log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.hpp"
#include "base/threads.hpp"

namespace relmat {

std::string relative_to_working_directory(const std::string& path) {
  if (!path.empty() && path[0] == '/') return "";
  // A run started elsewhere than the parameter file's folder looks for its inputs here.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return std::string(" (looked for in the working directory, ") + cwd +
         ": relative names are relative to it)";
}

InFile::InFile(std::string path, Use use, Content content) : path_(std::move(path)) {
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
  if (content == kByName && path_.size() > 3 && path_.compare(path_.size() - 3, 3, ".gz") == 0) {
    try {
      open_gz();
    } catch (...) {
      ::close(fd_);
      fd_ = -1;
      throw;
    }
  }
}

void InFile::open_gz() {
  // htslib writes its own diagnostics on standard error; ours name the file.
  hts_set_log_level(HTS_LOG_OFF);
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw_errno(kExitInput, path_, "cannot open for reading");
  if (::lseek(dup, 0, SEEK_SET) < 0) {
    ::close(dup);
    throw_errno(kExitInput, path_, "cannot rewind");
  }
  gz_ = bgzf_dopen(dup, "r");
  if (gz_ == nullptr) {
    ::close(dup);
    throw Error(kExitInput, path_ + ": cannot be opened as a gzip file");
  }
  // A BGZF file ends with an empty block: without it the file was cut at a block boundary, which
  // no read would notice. A plain gzip stream has no such block; its end is checked as it is read.
  if (gz_->is_compressed && !gz_->is_gzip) {
    if (bgzf_check_EOF(gz_) != 1) damaged();
    if (thread_budget() > 1) bgzf_mt(gz_, thread_budget(), 256);
  }
}

void InFile::damaged() const {
  throw Error(kExitInput, path_ +
                              ": the compressed file is cut short or damaged (it does not "
                              "decompress to its end); compress it again, or give the plain file");
}

InFile::InFile(InFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      id_(o.id_),
      mtime_ns_(o.mtime_ns_),
      stream_(o.stream_),
      gz_(std::exchange(o.gz_, nullptr)) {}

InFile::~InFile() {
  if (gz_) bgzf_close(gz_);
  if (fd_ < 0) return;
  ::close(fd_);
}

std::size_t InFile::read(void* dst, std::size_t n) {
  char* p = static_cast<char*>(dst);
  std::size_t got = 0;
  if (gz_) {
    while (got < n) {
      const ssize_t r = bgzf_read(gz_, p + got, n - got);
      if (r < 0) damaged();
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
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
  if (gz_) {
    // Plain gzip cannot seek: the decompression starts again from the first byte.
    bgzf_close(std::exchange(gz_, nullptr));
    open_gz();
    return;
  }
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw_errno(kExitInput, path_, "cannot rewind");
}

void InFile::check_unchanged() const {
  if (stream_) return;  // its size and times say nothing of what was read
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_errno(kExitInput, path_, "cannot check the file");
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Either difference is enough: a rewrite of equal length shows only in the time.
  if (static_cast<std::uint64_t>(st.st_size) != size_ || mtime != mtime_ns_) {
    throw Error(kExitInput, path_ +
                                ": changed while being read (its size or modification time is "
                                "not what it was when the run opened it); run again on a file "
                                "that stays as it is");
  }
}

}  // namespace relmat
