/*
 * Turns the argument vector into a CommandLine in one left-to-right pass and builds the usage and
 * version texts. Each argument is taken as an option, an option's value or the parameter file
 * name. The first error ends the pass, while a help or version request lets it go on, so a bad
 * argument after --help still gives kError.
 */
#include "run/cmdline.hpp"

#include <charconv>
#include <string_view>

namespace relmat {

namespace {

// Far above any machine this runs on; a larger value is a typo.
constexpr int kMaxThreads = 4096;

// The whole of `v` must be the number: from_chars skips no blanks and takes no '+', and `p == end`
// refuses "8x". Empty or overflowing text sets `ec`. `n` may already hold an out-of-range value
// such as 5000 when this returns false.
bool parse_threads(std::string_view v, int& n) {
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, n);
  return ec == std::errc() && p == end && n >= 1 && n <= kMaxThreads;
}

}  // namespace

std::string usage_text(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [OPTIONS] [PARFILE]\n"
         "Builds G, its inverse and A as PARFILE (default par.dat) sets out; the file names in\n"
         "PARFILE are taken relative to the working directory.\n"
         "\n"
         "Options:\n"
         "  --threads N   threads for the matrix kernels and for writing result files\n"
         "  --quiet       no progress line and no run summary on standard error\n"
         "  --summary FILE  write a JSON summary of the run to FILE\n"
         "  --help        print this help and exit\n"
         "  --version     print the version and exit\n";
}

std::string version_text(std::string_view program) {
  return std::string(program) + " " RELMAT_VERSION "\n";
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine c;
  bool parfile_given = false, options_done = false;
  auto fail = [&](std::string message) {
    c.action = CommandLine::kError;
    c.error = std::move(message);
    return c;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A lone "-" has size 1 and so is taken as a parameter file name.
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_done = true;
      } else if (a == "--help" || a == "-h") {
        // The first of --help and --version wins.
        if (c.action == CommandLine::kRun) c.action = CommandLine::kHelp;
      } else if (a == "--version") {
        if (c.action == CommandLine::kRun) c.action = CommandLine::kVersion;
      } else if (a == "--quiet" || a == "-q") {
        c.quiet = true;
      } else if (a == "--summary" || a.rfind("--summary=", 0) == 0) {
        if (a == "--summary") {
          if (i + 1 >= argc) return fail("option --summary needs a file name");
          // The next argument is taken whatever it looks like: "--summary --quiet" names a file
          // "--quiet".
          c.summary = argv[++i];
        } else {
          // "--summary=" is 10 characters long, as is "--threads=" below.
          c.summary = std::string(a.substr(10));
        }
        if (c.summary.empty()) return fail("option --summary: the file name is empty");
      } else if (a == "--threads" || a.rfind("--threads=", 0) == 0) {
        std::string_view v;
        if (a == "--threads") {
          if (i + 1 >= argc) return fail("option --threads needs a value");
          v = argv[++i];
        } else {
          v = a.substr(10);
        }
        if (!parse_threads(v, c.threads)) {
          return fail("option --threads: '" + std::string(v) +
                      "' is not a number of threads (1 to " + std::to_string(kMaxThreads) + ")");
        }
      } else {
        return fail("unknown option '" + std::string(a) + "'");
      }
      continue;
    }
    if (parfile_given) {
      return fail("more than one parameter file: '" + c.parfile + "' and '" + std::string(a) + "'");
    }
    if (a.empty()) return fail("the parameter file name is empty");
    c.parfile = std::string(a);
    // A flag, since comparing with the default name would miss a second file after an explicit
    // "par.dat".
    parfile_given = true;
  }
  return c;
}

}  // namespace relmat
