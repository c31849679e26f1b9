// InFile: an existing regular file read as bytes (binary inputs, whitespace-field text files,
// and the files under FreeReader), or, opened for one pass (kOnce), a pipe, FIFO or character
// device as well (the parameter file).
//
// Owns a file descriptor (the driver's InputRegistry, not this class, keeps results off the
// inputs). Reads go straight into the caller's buffer (large blocks, no copy). Every failure
// throws Error(kExitInput) naming the file: a missing or unreadable file, a file of a kind not
// accepted, a read error, and a regular file whose size or modification time is no longer what
// it was at the open ("changed while being read", checked by rewind() and check_unchanged()). A
// stream cannot be rewound (rewind() throws); it has no size (0) and nothing to check.
//
// A name ending in ".gz" is read decompressed through htslib (BGZF, or any gzip file): read()
// gives the uncompressed bytes, size() and the checks stay the file's own, rewind() starts the
// decompression again. A compressed file that is cut short or damaged throws Error(kExitInput)
// naming it. Other names take the plain path, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

struct BGZF;  // htslib

namespace relmat {

// For a relative name, the note that says in which working directory it was looked for; empty
// for an absolute one. Ends the message of a file that cannot be opened.
std::string relative_to_working_directory(const std::string& path);

class InFile {
 public:
  // kPasses: a regular file, read in as many passes as needed. kOnce: read once from the start,
  // so a pipe, FIFO or character device will do (a FIFO's open waits for its writer).
  enum Use { kPasses, kOnce };
  // kByName decompresses a .gz name; kStored reads the bytes as stored (a reader of its own, such
  // as htslib's for a VCF, decompresses them).
  enum Content { kByName, kStored };
  explicit InFile(std::string path, Use use = kPasses, Content content = kByName);
  InFile(InFile&& o) noexcept;
  InFile& operator=(InFile&&) = delete;
  ~InFile();

  // Size in bytes when opened (compressed, for a .gz name).
  std::uint64_t size() const { return size_; }
  bool compressed() const { return gz_ != nullptr; }
  // Reads up to n bytes from the current position; fewer only at the end of the file.
  std::size_t read(void* dst, std::size_t n);
  // Back to the start; throws Error(kExitInput) "changed while being read" when the file's size
  // or modification time is not what it was at the open, as check_unchanged() does.
  void rewind();
  void check_unchanged() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::pair<std::uint64_t, std::uint64_t> id_{};  // device and inode
  std::int64_t mtime_ns_ = 0;                     // modification time at the open
  bool stream_ = false;                           // not a regular file: read once
  BGZF* gz_ = nullptr;  // the decompression of a .gz name, reading a duplicate of fd_

  void open_gz();
  [[noreturn]] void damaged() const;
};

}  // namespace relmat
