#include "base/outfile.hpp"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.hpp"
#include "base/inputs.hpp"
#include "base/threads.hpp"

namespace relmat {

namespace {
// A file starts with a small buffer and doubles it each time it fills, up to the large one: the
// many small files of a run (and of the fuzz targets) stay cheap, a large one soon writes in
// large blocks.
constexpr std::size_t kFirstBufferBytes = std::size_t{64} << 10;
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

// Partial result files for the signal handler: fixed storage, so the handler only reads memory
// that is never freed. A slot's name is complete before its flag is set.
constexpr int kPartialSlots = 8;
char g_partial_names[kPartialSlots][PATH_MAX];
std::atomic<bool> g_partial_used[kPartialSlots];

int add_partial(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kPartialSlots; ++i) {
    if (g_partial_used[i].load()) continue;
    std::memcpy(g_partial_names[i], name.c_str(), name.size() + 1);
    g_partial_used[i].store(true);
    return i;
  }
  return -1;
}

void drop_partial(int slot) {
  if (slot >= 0) g_partial_used[slot].store(false);
}

extern "C" void remove_partials_and_die(int sig) {
  for (int i = 0; i < kPartialSlots; ++i) {
    if (g_partial_used[i].load()) ::unlink(g_partial_names[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Opens for writing without blocking on a FIFO that nobody reads (it fails at once with ENXIO
// instead of hanging the run); writes block as usual.
int open_for_writing(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return fd;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void check_name(const std::string& path) {
  // open(2) stops at a NUL: the file written would not be the one named.
  if (path.find('\0') != std::string::npos)
    throw Error(kExitOutput,
                "a file name holds a NUL byte after \"" + std::string(path.c_str()) + "\"");
}

// Opens and locks the temporary file of a result, empty. Returns -1 with errno set when it
// cannot be created; throws when another run holds it.
int open_locked(const std::string& tmp, const std::string& shown) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open_for_writing(tmp, O_CREAT);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        throw Error(kExitOutput, shown + ": another run is writing this result file now");
      }
      errno = e;
      return -1;
    }
    // The holder before us may have renamed the file we opened: lock the one under the name.
    struct stat a, b;
    if (::fstat(fd, &a) == 0 && ::stat(tmp.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      if (::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

// ".<leaf>.relmat-partial" in the folder of `final`, or a shorter fixed name when that would
// pass the file-name length limit.
std::string partial_result_name(const std::string& final) {
  const std::size_t slash = final.find_last_of('/');
  const std::string dir = final.substr(0, slash + 1);
  const std::string leaf = final.substr(slash + 1);
  std::string name = "." + leaf + ".relmat-partial";
  if (name.size() > NAME_MAX) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a of the leaf
    for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
    hex[16] = '\0';
    name = std::string(".relmat-partial-") + hex;
  }
  return dir + name;
}

bool result_written_in_place(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string result_rename_target(const std::string& path) {
  if (result_written_in_place(path)) return {};
  return resolved_path(path);
}

std::string result_folder_refusal(const std::string& path) {
  if (path.find('\0') != std::string::npos || result_written_in_place(path)) return {};
  const std::string final = result_rename_target(path);
  if (final.empty()) return "cannot be written: its folder cannot be found";
  // A file of our own, created and removed: permission bits alone do not tell (ACLs, read-only
  // mounts, root).
  const std::string partial = partial_result_name(final);
  std::string probe = partial.substr(0, partial.find_last_of('/') + 1) + ".relmat-check-XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::string("cannot be written: its folder takes no new file (") + std::strerror(errno) +
           "), and a result file is first written under a temporary name in its folder, never "
           "in place";
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

bool gzip_result(const std::string& path, Packing p) {
  return p == Packing::kGzipByName && path.size() > 3 && path.ends_with(".gz");
}

OutFile OutFile::create(const std::string& path) {
  check_name(path);
  const int fd = open_for_writing(path, O_CREAT | O_TRUNC);
  if (fd < 0) throw_errno(kExitOutput, path, "cannot open for writing");
  return OutFile(fd, path, true);
}

void refuse_input_as_result(const std::string& path, const InputRegistry& inputs) {
  if (!inputs.overwritten_by(path).empty()) {
    throw Error(kExitOutput, path + ": is an input file of this run; writing it would destroy it");
  }
}

OutFile OutFile::create_result(const std::string& path, const InputRegistry& inputs,
                               Packing packing) {
  check_name(path);
  refuse_input_as_result(path, inputs);
  // A device or a pipe cannot be replaced; a regular file is never written in place, as a write
  // that fails there would leave a cut-short file where the old one was.
  if (result_written_in_place(path)) {
    OutFile out = create(path);
    if (gzip_result(path, packing)) out.start_gzip();
    return out;
  }
  const std::string final = result_rename_target(path);
  if (final.empty()) {
    throw Error(kExitOutput, path + ": cannot be written: its folder cannot be found");
  }
  const std::string tmp = partial_result_name(final);
  // Listed for the signal handler before it exists, so no signal can leave it behind.
  const int slot = add_partial(tmp);
  int fd = -1;
  try {
    fd = open_locked(tmp, path);
  } catch (...) {
    drop_partial(slot);  // another run's file
    throw;
  }
  if (fd < 0) {
    const int e = errno;
    drop_partial(slot);
    errno = e;
    throw_errno(kExitOutput, path, "cannot create its temporary file " + tmp);
  }
  OutFile out(fd, path, true);
  out.partial_ = tmp;
  out.final_ = final;
  out.slot_ = slot;
  if (gzip_result(path, packing)) out.start_gzip();
  return out;
}

// The stream writes through a duplicate of the descriptor: bgzf_close closes its own, and the
// file's lock stays held by fd_ until the rename.
void OutFile::start_gzip() {
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw_errno(kExitOutput, name_, "cannot open for writing");
  BGZF* gz = bgzf_dopen(dup, "w");
  if (!gz) {
    ::close(dup);
    throw Error(kExitOutput, name_ + ": cannot start its compressed stream");
  }
  const int threads = thread_budget();
  if (threads > 1 && bgzf_mt(gz, threads, 256) != 0) {
    // Fewer threads only cost speed: the stream compresses on the calling thread.
  }
  gz_ = gz;
}

void OutFile::finish_gzip() {
  BGZF* gz = static_cast<BGZF*>(std::exchange(gz_, nullptr));
  errno = 0;
  if (gz && bgzf_close(gz) != 0) gzip_failed();
}

// htslib leaves errno as the failed write(2) set it, when one did.
void OutFile::gzip_failed() {
  used_ = 0;
  if (errno != 0) throw_errno(kExitOutput, name_, "write failed");
  throw Error(kExitOutput, name_ + ": write failed");
}

void OutFile::drop_gzip() noexcept {
  if (gz_) bgzf_close(static_cast<BGZF*>(std::exchange(gz_, nullptr)));
}

OutFile::OutFile(int fd, std::string name, bool owns)
    : fd_(fd),
      name_(std::move(name)),
      owns_(owns),
      buf_(new char[kFirstBufferBytes]),
      cap_(kFirstBufferBytes) {}

OutFile::OutFile(OutFile&& o) noexcept
    : fd_(o.fd_),
      name_(std::move(o.name_)),
      owns_(o.owns_),
      buf_(std::move(o.buf_)),
      cap_(o.cap_),
      used_(o.used_),
      partial_(std::move(o.partial_)),
      final_(std::move(o.final_)),
      slot_(o.slot_),
      gz_(std::exchange(o.gz_, nullptr)) {
  o.fd_ = -1;
  o.owns_ = false;
  o.used_ = 0;
  o.cap_ = 0;
  o.partial_.clear();
  o.slot_ = -1;
}

OutFile::~OutFile() {
  if (!partial_.empty()) {
    // Not closed: the run failed, and a partial result must not remain.
    drop_gzip();
    if (owns_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    discard_partial();
    return;
  }
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    // Already failing: the first error has been or will be reported.
  }
  drop_gzip();
  if (owns_) ::close(fd_);
}

void OutFile::discard_partial() noexcept {
  if (partial_.empty()) return;
  ::unlink(partial_.c_str());
  drop_partial(slot_);
  slot_ = -1;
  partial_.clear();
}

void OutFile::write_all(const char* p, std::size_t n) {
  if (gz_) {
    errno = 0;
    if (bgzf_write(static_cast<BGZF*>(gz_), p, n) != static_cast<ssize_t>(n)) gzip_failed();
    return;
  }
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
  const std::size_t want = std::max(n, std::min(cap_ * 2, std::max(kBufferBytes, cap_)));
  if (want > cap_) {
    buf_.reset(new char[want]);
    cap_ = want;
  }
}

void OutFile::flush() {
  if (fd_ < 0 || used_ == 0) return;
  std::size_t n = used_;
  used_ = 0;
  write_all(buf_.get(), n);
}

void OutFile::close() {
  if (fd_ < 0) return;
  flush();
  finish_gzip();
  if (!partial_.empty()) {
    // Renamed while the lock is still held, so no other run can take the file in between.
    if (::rename(partial_.c_str(), final_.c_str()) != 0) {
      throw_errno(kExitOutput, name_, "cannot put the result under its name");
    }
    drop_partial(slot_);
    slot_ = -1;
    partial_.clear();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(final_.c_str());  // the data may not have reached the file
      errno = e;
      throw_errno(kExitOutput, name_, "close failed");
    }
    return;
  }
  int fd = fd_;
  fd_ = -1;
  if (owns_ && ::close(fd) != 0) throw_errno(kExitOutput, name_, "close failed");
}

ScratchFile::ScratchFile(std::string name) : name_(std::move(name)), slot_(add_partial(name_)) {}

ScratchFile::~ScratchFile() {
  ::unlink(name_.c_str());
  drop_partial(slot_);
}

void remove_partial_results_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = remove_partials_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace relmat
