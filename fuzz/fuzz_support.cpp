#include "fuzz_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/threads.hpp"
#include "run/driver.hpp"

namespace relmat::fuzz {

namespace fs = std::filesystem;

void fail(const std::string& what) {
  std::fprintf(stderr, "\n*** relmat fuzz property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

std::string g_scratch;  // the directory enter_scratch_dir made

void remove_scratch() {
  std::error_code ec;
  fs::remove_all(g_scratch, ec);
}

bool usable_dir(const char* d) {
  struct stat st;
  return ::stat(d, &st) == 0 && S_ISDIR(st.st_mode) && ::access(d, W_OK | X_OK) == 0;
}

}  // namespace

void enter_scratch_dir() {
  static bool done = false;
  if (done) return;
  // In RAM unless the caller says where: every input writes and reads a few small files.
  const char* tmp = std::getenv("TMPDIR");
  const char* base = tmp && *tmp ? tmp : usable_dir("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/relmat-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) fail("cannot create a scratch directory under " + pattern);
  if (chdir(pattern.c_str()) != 0) fail("cannot enter " + pattern);
  g_scratch = pattern;
  std::atexit(remove_scratch);
  // Large implied sizes must end as a clean allocation failure, not as an out-of-memory kill
  // of the fuzzer (its -rss_limit_mb is far below what the machine reports available).
  set_memory_limit_for_tests(std::uint64_t{256} << 20);
  // The inputs are tiny: threads started for BLAS or the writers would cost more than the run.
  set_thread_budget(1);
  done = true;
}

void write_file(const std::string& name, std::string_view content) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) fail("cannot write " + name);
}

std::string read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& name) { return fs::exists(name); }

namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string::npos) fail("unterminated last line: '" + s.substr(at, 80) + "'");
    v.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

// Non-finite elements are a fault unless the report already shows a non-finite statistic (the
// adjustment with a single animal gives NaN by definition and the run goes on).
bool g_nonfinite_allowed = false;

// A G or inverse file: `header` records of 0 0 value, then n(n+1)/2 element records keyed in
// upper-triangle order. Returns the keys of the element records.

std::vector<std::string> check_matrix_file(const std::string& name, bool header) {
  const std::vector<std::string> lines = lines_of(read_file(name));
  std::size_t first = 0;
  if (header) {
    if (lines.empty() || lines[0].substr(0, 24) != "           0           0")
      fail(name + ": no header record 0 0 logdet");
    first = 1;
  }
  const std::size_t records = lines.size() - first;
  std::size_t n = 0;
  while (n * (n + 1) / 2 < records) ++n;
  if (n * (n + 1) / 2 != records)
    fail(name + ": " + std::to_string(records) + " records is no triangle");
  std::vector<std::string> keys;
  std::vector<std::string> ids(n);
  std::size_t r = first;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j, ++r) {
      const std::string& l = lines[r];
      if (l.size() != 48)
        fail(name + ": record " + std::to_string(r + 1) + " is not 48 characters");
      if (!g_nonfinite_allowed &&
          (l.find("NaN") != std::string::npos || l.find("Infinity") != std::string::npos))
        fail(name + ": record " + std::to_string(r + 1) + " holds " + l.substr(24));
      if (i == j) ids[i] = l.substr(0, 12);
      if (l.substr(0, 12) != ids[i])
        fail(name + ": row key changes inside row " + std::to_string(i + 1));
      if (j == i && l.substr(12, 12) != ids[i])
        fail(name + ": diagonal record keyed off the diagonal");
      keys.push_back(l.substr(0, 24));
    }
  }
  // Column keys of row 0 name every animal in order; every later row must repeat them.
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j, ++k) {
      if (keys[k].substr(12) != keys[j].substr(12)) fail(name + ": column keys out of order");
    }
  }
  return keys;
}

// The A file: m rows of m F6.3 fields.
void check_a_file() {
  const std::vector<std::string> lines = lines_of(read_file("A.txt"));
  for (const std::string& l : lines) {
    if (l.size() != 6 * lines.size())
      fail("A.txt: a row of " + std::to_string(l.size()) + " characters in " +
           std::to_string(lines.size()) + " rows");
  }
}

std::string last_line(const std::string& s) {
  const std::vector<std::string> l = lines_of(s);
  return l.empty() ? std::string() : l.back();
}

// The console of every run: one OutFile (and its buffer) for the process, over a file that is
// emptied before each run.
OutFile& console_file() {
  static OutFile* out = [] {
    const int fd = ::open("stdout.txt", O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open stdout.txt");
    return new OutFile(fd, "stdout.txt", true);
  }();
  return *out;
}

std::string take_console(OutFile& out) {
  struct stat st;
  if (::fstat(out.fd(), &st) != 0) fail("cannot stat stdout.txt");
  std::string s(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(out.fd(), s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
    fail("cannot read stdout.txt");
  if (::ftruncate(out.fd(), 0) != 0) fail("cannot empty stdout.txt");
  return s;
}

}  // namespace

void run_and_check(const Expect& expect) {
  for (const char* f : {"G.txt", "iG.txt", "A.txt"}) std::remove(f);
  std::ostringstream err;
  OutFile& out = console_file();
  // run_relmat flushes the console on every path.
  const int status = run_relmat(out, err, "par.dat");
  const std::string console = take_console(out);
  const std::string diag = err.str();
  const std::string tail = last_line(console);
  g_nonfinite_allowed =
      console.find("NaN") != std::string::npos || console.find("Infinity") != std::string::npos;
  switch (status) {
    case kExitCheck:
      if (tail != " at least one genotyped animals is not in the pedigree file" &&
          tail != " inconsysyent in numbers of animals")
        fail("status 5 but the report ends with '" + tail + "'");
      if (file_exists("G.txt") || file_exists("iG.txt")) fail("G written after a pedigree stop");
      if (expect.a_file) check_a_file();
      return;
    case 0:
      if (tail != " Inversed G-matrix has been built successfully")
        fail("status 0 but the report ends with '" + tail + "'");
      if (expect.g_file != file_exists("G.txt")) fail("G file presence does not follow par.dat");
      if (expect.inverse_file != file_exists("iG.txt"))
        fail("inverse file presence does not follow par.dat");
      if (expect.a_file) check_a_file();
      if (expect.g_file && !expect.inverse_file) check_matrix_file("G.txt", false);
      if (expect.inverse_file && !expect.g_file) check_matrix_file("iG.txt", true);
      if (expect.g_file && expect.inverse_file) {
        if (check_matrix_file("G.txt", false) != check_matrix_file("iG.txt", true))
          fail("G and inverse files are keyed differently");
      }
      return;
    case 16:
      if (diag.size() < 3 || diag.substr(diag.size() - 3) != "16\n")
        fail("status 16 without 16 on stderr");
      if (expect.g_file) check_matrix_file("G.txt", false);
      if (file_exists("iG.txt")) fail("inverse file left after stop 16");
      return;
    case 2:
    case 3:
    case 4:
      if (diag.rfind("relmat: ", 0) != 0)
        fail("status " + std::to_string(status) + " without a diagnostic: '" + diag + "'");
      if (status == 4 && !(tail.rfind(" allocate ", 0) == 0 && tail.size() > 17 &&
                           tail.substr(tail.size() - 7) == " Failed"))
        fail("status 4 but the report ends with '" + tail + "'");
      return;
    default:
      fail("status " + std::to_string(status) +
           " is not one of 0, 2, 3, 4, 5, 16; stderr: " + diag);
  }
}

void run_fuzzed_file(const Variant* variants, std::size_t count, const char* fuzzed_file,
                     const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const Variant& v = variants[data[0] % count];
  write_file("par.dat", std::string("$MAPFILE\nmap.dat\n$MARKERFILE\nmarker.dat\n"
                                    "$PEDIGREEFILE\nped.txt\n$IDBASEFILE\nbase.txt\n"
                                    "$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n"
                                    "$AMATRIXFILE\nA.txt\n%PARSTART\n") +
                            v.numeric);
  write_file(fuzzed_file, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  run_and_check(v.expect);
}

}  // namespace relmat::fuzz
