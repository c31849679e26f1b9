/*
 * Turns a failure into an exit status and one line of text, naming the phase progress last
 * recorded, or "starting" when there is none.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/progress.hpp"

namespace relmat {

std::string out_of_memory_message() {
  const char* doing = progress::last_phase();
  return std::string("out of memory while ") + (doing ? doing : "starting");
}

std::string internal_error_message(const std::exception& e) {
  const char* doing = progress::last_phase();
  return std::string("internal error while ") + (doing ? doing : "starting") + ": " + e.what();
}

Failure current_failure() {
  try {
    // Rethrows the exception in flight to sort it by type, so with none in flight the program
    // terminates. The std::exception handler comes after the two types derived from it.
    throw;
  } catch (const Error& e) {
    return {e.status(), e.what()};
  } catch (const std::bad_alloc&) {
    return {kExitMemory, out_of_memory_message()};
  } catch (const std::exception& e) {
    return {kExitInternal, internal_error_message(e)};
  } catch (...) {
    const char* doing = progress::last_phase();
    return {kExitInternal, std::string("internal error while ") + (doing ? doing : "starting")};
  }
}

void throw_errno(int status, const std::string& file, const std::string& what) {
  // Copied first: building the strings below may allocate and change errno.
  int e = errno;
  throw Error(status, file + ": " + what + ": " + std::strerror(e));
}

}  // namespace relmat
