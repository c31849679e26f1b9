// Helpers shared by the fuzz targets: failing loudly, a scratch directory, and one whole run of
// relmat with the properties every run must have, whatever its input.
//
// Everything that costs more than a small run is done once per process, not per input: the
// scratch directory (in RAM when it can be), the thread budget of one (BLAS and the writers
// start no thread), and the console file the runs report into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relmat::fuzz {

// Reports a broken property and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const std::string& what);

// Once per process: makes a fresh directory under $TMPDIR (else /dev/shm, else /tmp), changes
// into it and removes it at exit; sets the thread budget to one and the memory limit of a run.
void enter_scratch_dir();
void write_file(const std::string& name, std::string_view content);
std::string read_file(const std::string& name);
bool file_exists(const std::string& name);

// What par.dat asks for, so that the result files can be checked.
struct Expect {
  bool g_file = false;        // $OUT_GMATRIX 1, written to G.txt
  bool inverse_file = false;  // $OUT_IGMATRIX 1, written to iG.txt
  bool a_file = false;        // $OUT_AMATRIX 1, written to A.txt
};

// Runs run_relmat on par.dat in the scratch directory, standard output through one OutFile
// reused by every run (its file emptied before each), and checks: the status is one of 0, 2, 3, 4,
// 16; a nonzero status comes with a diagnostic on standard error ("16" for the stop code, "allocate
// <array> Failed" as the last console line for status 4); a run that ends normally closes its
// report with the final line and leaves complete result files (keys in upper-triangle order, no NaN
// unless the report shows one); a stop 16 leaves a complete G file and no inverse file.
void run_and_check(const Expect& expect);

// par.dat settings of a whole-run target: the lines after %PARSTART and what they ask for.
struct Variant {
  const char* numeric;
  Expect expect;
};

// One whole-run input: the first byte picks a variant, the rest becomes `fuzzed_file`; par.dat
// names map.dat, marker.dat, ped.txt, base.txt and the result files G.txt, iG.txt, A.txt.
void run_fuzzed_file(const Variant* variants, std::size_t count, const char* fuzzed_file,
                     const std::uint8_t* data, std::size_t size);

}  // namespace relmat::fuzz
