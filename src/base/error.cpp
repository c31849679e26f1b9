#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace relmat {

void throw_errno(int status, const std::string& file, const std::string& what) {
  int e = errno;
  throw Error(status, file + ": " + what + ": " + std::strerror(e));
}

}  // namespace relmat
