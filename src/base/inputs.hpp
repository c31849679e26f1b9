// InputRegistry: the input files of one run, so that no result file is written over one.
//
// The driver owns the registry. It records the parameter file and every input file the
// parameter file names, whether or not the run reads it, and hands the registry to whatever
// opens result files. A file is identified by device and inode when it exists, and otherwise by
// its resolved path (symbolic links and "." / ".." followed), so a result under another name of
// an input (a link, "./", a path through another directory) is recognised too. The registry is
// only read after the survey of the inputs; it does not throw when a name cannot be resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relmat {

// What a file name leads to.
struct FileKey {
  bool exists = false;    // stat(2) succeeded: dev and ino are set
  std::uint64_t dev = 0;  // device and inode of the file the name leads to
  std::uint64_t ino = 0;
  bool regular = false;  // a regular file (not a device, pipe or folder)
  std::string resolved;  // absolute path with links resolved (empty when that fails)
};

// The absolute path `name` leads to, or would be created under: links and "." / ".." followed,
// a dangling link followed to where it points. Empty when the folder cannot be resolved.
std::string resolved_path(const std::string& name);
FileKey file_key(const std::string& name);
// The file open on `fd` (device and inode only).
FileKey file_key_of_fd(int fd);
// True when both keys lead to the same file: same device and inode, or same resolved path.
bool same_file(const FileKey& a, const FileKey& b);

class InputRegistry {
 public:
  // `role` says what the file is in diagnostics, such as "the marker file".
  void add(const std::string& name, const std::string& role);
  // The role and name of the input that `result` would overwrite, or an empty text.
  std::string overwritten_by(const std::string& result) const;
  bool empty() const { return inputs_.empty(); }
  // Every input as added, in order: its name and role.
  struct Named {
    std::string name, role;
  };
  std::vector<Named> files() const {
    std::vector<Named> r;
    for (const Input& i : inputs_) r.push_back({i.name, i.role});
    return r;
  }

 private:
  struct Input {
    std::string name, role;
    FileKey key;
  };
  std::vector<Input> inputs_;
};

}  // namespace relmat
