// The command line: relmat [OPTIONS] [PARFILE], shared by every executable of the project.
//
// parse_command_line reads argv[1..argc) and never prints: it returns what to do. PARFILE
// defaults to "par.dat"; the file names inside it resolve against the working directory, wherever
// PARFILE itself is. "--" ends the options (a PARFILE may then start with '-'). An unknown option,
// a missing or bad value or a second PARFILE gives kError with a one-line message; the caller
// prints it and the usage on standard error and exits with status 2.
#pragma once

#include <string>
#include <string_view>

namespace relmat {

struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kError };
  Action action = kRun;
  std::string parfile = "par.dat";
  int threads = 0;      // --threads N; 0 when not given
  bool quiet = false;   // --quiet: no progress line, no run summary
  std::string summary;  // --summary FILE: the JSON run summary; empty when not given
  std::string error;    // kError: the diagnostic, without the program name
};

CommandLine parse_command_line(int argc, const char* const* argv);

// The usage text of `program` (several lines, each ending in a line feed).
std::string usage_text(std::string_view program = "relmat");
// "<program> <version>" and a line feed.
std::string version_text(std::string_view program = "relmat");

}  // namespace relmat
