// The run driver: the phases in their fixed order, gated by the settings, with the banner, the
// timing lines and the closing records. Reads its parameter file ("par.dat" in the working
// directory unless the command line names another).
//
// run_relmat returns the exit status: 0 at the normal end and after a pedigree check stop, 16
// after a failed factorisation or inversion ("16" on `err`), and the status of an Error otherwise
// (its diagnostic on `err`). `out` receives exactly the console report and is flushed on every
// path.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/inputs.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "genotype/source.hpp"
#include "matrix/backend.hpp"
#include "run/summary.hpp"
#include "state/settings.hpp"

namespace relmat {

int run_relmat(OutFile& out, std::ostream& err, const std::string& parfile = "par.dat");

// What the command line adds to a run: the progress line (standard error a terminal, on
// descriptor `progress_fd`) and the closing summary line on `err` (wall time, CPU time, peak
// memory). Both are off by default, and then the run is the one above.
struct RunControls {
  std::string parfile = "par.dat";
  int progress_fd = -1;  // >= 0: draw progress there
  bool summary = false;
  // The JSON run summary's file (run/summary.hpp); empty: $SUMMARYFILE's, if it names one.
  std::string summary_file;
  std::string program = "relmat";  // as the summary names it
  // Warning lines written before the run (a --threads budget lowered), for the summary.
  std::vector<std::string> warnings_before;
};
int run_relmat(OutFile& out, std::ostream& err, const RunControls& controls);
// The same run over any matrix backend (matrix/backend.hpp): every process calls it; the first
// process's `out` and `err` carry the report and the diagnostics, every process returns the same
// status.
int run_relmat(OutFile& out, std::ostream& err, const RunControls& controls, Backend& be);

// The executable from its command line (run/cmdline.hpp): --help and --version print on `out`
// and return 0, a usage error prints on `err` and returns 2, otherwise the run's status. Progress
// and the summary are on when `err_fd` is a terminal and --quiet is not given.
int relmat_main(int argc, const char* const* argv, OutFile& out, std::ostream& err, int err_fd);

// The thread budget for --threads `threads`: fewer, with a warning on `err`, when an address-space
// limit cannot hold the work buffers OpenBLAS maps for each thread as it starts.
int threads_in_budget(int threads, std::ostream& err);

// The summary line: "relmat: wall <s> s, CPU <s> s, peak memory <n> MiB".
std::string run_summary(double wall_s, double cpu_s, std::uint64_t peak_bytes);
// The banner, the settings the driver rejects, and whether the run needs A.
namespace driver {
void write_banner(RecordWriter& out);
void check_settings(const settings& s, const std::string& parfile);
bool a_needed(const settings& s);

// The parameter file (unless it is a pipe or device, gone once read), every input it names, read
// by this run or not, and the files the genotype source reads.
InputRegistry register_inputs(const settings& s, const genotype::Source& source,
                              const std::string& parfile);
// Every file this run will write, with its role in diagnostics ("the G file").
inline constexpr const char* kSummaryRole = "the run summary";
struct ResultFile {
  std::string role;
  std::string name;
};
std::vector<ResultFile> result_files(const settings& s);
// Before anything is written: a result that is an input, another result of the run or the file
// standard output goes to throws Error(kExitOutput), as each would destroy the other.
void check_results(const settings& s, const InputRegistry& inputs, const OutFile& stdout_file);
// The first regular-file result whose folder takes no new file (its temporary file), as
// "<file>: <why>"; empty when every folder does. Creates and removes a check file in each
// folder: one process asks, for all.
std::string result_folders_refusal(const settings& s);

}  // namespace driver

namespace driver {
// A timed phase: the marks are shared by all phases, and each prints end - start.
class Timer {
 public:
  void start() { start_ = PhaseStart(); }
  // The console's record `label` ("Time used for ..."); the phase is logged under its name.
  void report(RecordWriter& out, std::string_view label) {
    const double cpu = end_phase(phase_name(label), start_);
    out.blank();
    out.text(label).real(cpu).end();
  }

 private:
  PhaseStart start_;
};
}  // namespace driver

}  // namespace relmat
