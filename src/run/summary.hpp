// The run summary: one JSON document (nlohmann-json) that says what a run was asked, what it
// found and what it wrote, for scripts that would otherwise scrape the console.
//
// The driver fills a RunSummary at the end of a run that read its parameter file, whatever its
// status; summary_json renders it (its fields are in docs/summary.md) and write_summary writes it
// as a result file, refusing an input. The document holds no time of day and no host name: two
// identical runs differ only in the timing fields (wall_seconds, cpu_seconds, peak_memory_bytes,
// and the phases' times).
// WarningTee passes every byte on to the run's warning stream unchanged and keeps its lines.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/inputs.hpp"
#include "genotype/subset.hpp"
#include "qc/qc.hpp"
#include "state/genomevar.hpp"

namespace relmat {

// The phase a "Time used for ..." label names, without the prefix, a closing "=" and blanks.
std::string phase_name(std::string_view label);

struct RunSummary {
  std::string program;  // "relmat" or "relmat-mpi"
  int exit_status = 0;
  std::string message;  // the stop or error diagnostic; empty at a normal end
  genomevar state;      // the settings in force, the counts and the results
  std::optional<double> logdet;
  struct File {
    std::string path, kind;  // kind: the role, such as "the G file"
  };
  std::vector<File> inputs, results;  // results: only those that exist at the end
  std::vector<std::string> warnings;  // each line as written on standard error
  std::vector<PhaseTime> phases;      // in the order run
  // What the lists and the genotype QC removed, when they were named or ran.
  std::optional<genotype::ListRemovals> lists;
  std::optional<qc::Removed> qc;
  int threads = 1, processes = 1;
  std::uint64_t peak_memory_bytes = 0;
  double wall_seconds = 0.0, cpu_seconds = 0.0;
};

std::string summary_json(const RunSummary& s);
// Writes `text` to `path` through a result file; throws Error(kExitOutput) when it cannot.
void write_summary(const std::string& path, const std::string& text, const InputRegistry& inputs);

// An unbuffered stream buffer over `target`: what is written reaches `target` at once, and each
// completed line is kept (without its line feed).
class WarningTee : public std::streambuf {
 public:
  explicit WarningTee(std::ostream& target) : target_(target) {}
  const std::vector<std::string>& lines() const { return lines_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void keep(const char* s, std::streamsize n);
  std::ostream& target_;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace relmat
