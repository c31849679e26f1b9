/*
 * Turns file names into keys that can be compared, and looks up the recorded input that a result
 * would land on. An input's key is taken once, when it is added; the result's key is taken afresh
 * at each query. Device and inode decide when both files exist, resolved paths otherwise.
 */
#include "base/inputs.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relmat {

namespace {

std::string real_path(const std::string& name) {
  char buf[PATH_MAX];
  return ::realpath(name.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string resolved_path(const std::string& path) {
  std::string name = path;
  // Each round follows one dangling link. Links that point at each other would go round forever,
  // so 40 rounds end in an empty path.
  for (int hops = 0; hops < 40; ++hops) {
    if (std::string r = real_path(name); !r.empty()) return r;
    const std::size_t slash = name.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string rdir = real_path(dir);
    if (rdir.empty() || leaf.empty()) return {};
    char target[PATH_MAX];
    const ssize_t n = ::readlink(name.c_str(), target, sizeof target - 1);
    // Not a link, so the leaf is a name yet to be created. A root folder is dropped from the
    // prefix to give "/x", not "//x".
    if (n <= 0) return (rdir == "/" ? "" : rdir) + "/" + leaf;
    target[n] = '\0';
    // A relative target counts from the link's own folder: /a/l pointing to ../b becomes /a/../b,
    // which the next round resolves.
    name = target[0] == '/' ? std::string(target) : rdir + "/" + target;
  }
  return {};
}

FileKey file_key(const std::string& name) {
  FileKey k;
  // stat() would stop at the NUL and describe another file. The default key returned here matches
  // no other key.
  if (name.empty() || name.find('\0') != std::string::npos) return k;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    k.exists = true;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.regular = S_ISREG(st.st_mode);
  }
  k.resolved = resolved_path(name);
  return k;
}

FileKey file_key_of_fd(int fd) {
  FileKey k;
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    k.exists = true;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.regular = S_ISREG(st.st_mode);
  }
  return k;
}

bool same_file(const FileKey& a, const FileKey& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return !a.resolved.empty() && a.resolved == b.resolved;
}

void InputRegistry::add(const std::string& name, const std::string& role) {
  inputs_.push_back({name, role, file_key(name)});
}

std::string InputRegistry::overwritten_by(const std::string& result) const {
  const FileKey r = file_key(result);
  for (const Input& in : inputs_) {
    if (same_file(in.key, r)) return in.role + " " + in.name;
  }
  return {};
}

}  // namespace relmat
