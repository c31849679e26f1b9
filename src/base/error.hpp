// The one error path of relmat.
//
// Deep code throws `Error` with a complete message (it names the file, the record or keyword and
// the reason) and an exit status; only the driver turns it into a diagnostic on standard error
// and a status. The inversion's stop code 16 is not an Error: it has its own path in the driver.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace relmat {

// Exit statuses, documented in the README.
enum ExitStatus : int {
  kExitOk = 0,
  kExitInput = 2,      // an input file is missing, unreadable or holds bad data (par.dat included)
  kExitOutput = 3,     // a result file or standard output cannot be written completely
  kExitMemory = 4,     // an array cannot be allocated
  kExitCheck = 5,      // stopped at a check (a pedigree check): its message is on the console
  kExitStop16 = 16,    // factorisation or inversion failed (the program's own stop code)
  kExitInternal = 70,  // a failure the program does not expect (a fault of its own)
};

class Error : public std::runtime_error {
 public:
  Error(int status, std::string message)
      : std::runtime_error(std::move(message)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The diagnostics of an allocation failure ("out of memory while <phase>", the phase from the
// progress line's last phase) and of an exception the program does not expect.
std::string out_of_memory_message();
std::string internal_error_message(const std::exception& e);

// Inside a catch block: the status and diagnostic of the exception being handled (an Error's own,
// kExitMemory for an allocation failure, kExitInternal for anything else).
struct Failure {
  int status;
  std::string message;
};
Failure current_failure();

// "file: reason" with the reason taken from errno.
[[noreturn]] void throw_errno(int status, const std::string& file, const std::string& what);

}  // namespace relmat
