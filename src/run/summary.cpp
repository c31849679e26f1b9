/*
 * Turns the record of a run into indented JSON text, stores such text as a result file, and splits
 * a copy of the warning stream into lines. summary_json builds one ordered object, so keys come
 * out in the order they are assigned. It reads file sizes from disk as it goes, so results must be
 * closed before the call. WarningTee carries an unfinished line from one write to the next without
 * a lock, so writes to it must not overlap.
 */
#include "run/summary.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/outfile.hpp"

namespace relmat {

namespace {

using nlohmann::ordered_json;

// The size of a regular file; null when the name leads to none (an input the run never read).
ordered_json file_bytes(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file gives its target's size. A directory
  // or pipe gives null, an empty file 0.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return static_cast<std::uint64_t>(st.st_size);
}

// Keys are the field names themselves, through #f, so renaming a field of settings renames the key
// that scripts look up.
ordered_json settings_json(const settings& s) {
  ordered_json j;
  // File names without their padding: the names the run opens.
#define RELMAT_NAME(f) j[#f] = file_name(s.f)
#define RELMAT_VALUE(f) j[#f] = s.f
  RELMAT_NAME(mapfile);
  RELMAT_NAME(mkfile);
  RELMAT_NAME(pdgfile);
  RELMAT_NAME(idbasefile);
  RELMAT_NAME(gmatrixfile);
  RELMAT_NAME(igmatrixfile);
  RELMAT_NAME(amatrixfile);
  RELMAT_NAME(diagfile);
  RELMAT_NAME(plinkfile);
  RELMAT_NAME(vcffile);
  RELMAT_NAME(ainvfile);
  RELMAT_NAME(a22invfile);
  RELMAT_NAME(ga22invfile);
  RELMAT_NAME(hinvfile);
  RELMAT_VALUE(tau);
  RELMAT_VALUE(omega);
  RELMAT_VALUE(out_ainv);
  RELMAT_VALUE(out_a22inv);
  RELMAT_VALUE(out_ga22inv);
  RELMAT_VALUE(out_hinv);
  RELMAT_NAME(corefile);
  RELMAT_VALUE(minmaf);
  RELMAT_VALUE(p_amatrix);
  RELMAT_VALUE(diag_add);
  RELMAT_VALUE(g_add);
  RELMAT_VALUE(diag_one);
  RELMAT_VALUE(freqmethod);
  RELMAT_VALUE(scalemethod);
  RELMAT_VALUE(agscale);
  RELMAT_VALUE(detneed);
  RELMAT_VALUE(out_g);
  RELMAT_VALUE(out_ig);
  RELMAT_VALUE(out_a);
  RELMAT_VALUE(out_format);
  RELMAT_NAME(qcfile);
  RELMAT_VALUE(callrate_locus);
  RELMAT_VALUE(callrate_animal);
  RELMAT_VALUE(hwe_pvalue);
  RELMAT_VALUE(mendel_locus);
  RELMAT_VALUE(mendel_pair);
  RELMAT_VALUE(apy_core);
  RELMAT_NAME(summaryfile);
  RELMAT_NAME(keepfile);
  RELMAT_NAME(removefile);
  RELMAT_NAME(extractfile);
  RELMAT_NAME(excludefile);
#undef RELMAT_NAME
#undef RELMAT_VALUE
  return j;
}

ordered_json files_json(const std::vector<RunSummary::File>& files) {
  ordered_json a = ordered_json::array();
  for (const RunSummary::File& f : files) {
    ordered_json e;
    e["path"] = f.path;
    e["bytes"] = file_bytes(f.path);
    e["kind"] = f.kind;
    a.push_back(std::move(e));
  }
  return a;
}

}  // namespace

std::string summary_json(const RunSummary& s) {
  const genomevar& g = s.state;
  ordered_json j;
  j["schema_version"] = 1;
  j["program"] = s.program;
  j["version"] = RELMAT_VERSION;
  j["exit_status"] = s.exit_status;
  j["message"] = s.message;
  j["settings"] = settings_json(g);
  // This assignment replaces the whole "counts" object, so the list and QC removals below can be
  // added only after it.
  j["counts"] = {
      {"nloci0", g.nloci0}, {"nloci", g.nloci}, {"nanimals", g.nanimals},      {"npdg", g.npdg},
      {"nbase", g.nbase},   {"nneg", g.nneg},   {"nbase_found", g.nbase_found}};
  ordered_json r = {{"gdiag", g.gdiag}, {"goff", g.goff}, {"adiag", g.adiag}, {"aoff", g.aoff},
                    {"breg", g.breg},   {"aint", g.aint}, {"mdiag", g.mdiag}, {"sum2pq", g.sum2pq}};
  // Without a value the key is absent, not null.
  if (s.logdet) r["logdet"] = *s.logdet;
  j["results"] = std::move(r);
  j["inputs"] = files_json(s.inputs);
  j["results_files"] = files_json(s.results);
  if (s.lists) {
    j["counts"]["list_removed"] = {{"keep", s.lists->keep},
                                   {"remove", s.lists->remove},
                                   {"extract", s.lists->extract},
                                   {"exclude", s.lists->exclude}};
  }
  if (s.qc) {
    j["counts"]["qc_removed"] = {
        {"loci", s.qc->loci}, {"animals", s.qc->animals}, {"pairs_flagged", s.qc->pairs_flagged}};
  }
  j["warnings"] = s.warnings;
  ordered_json phases = ordered_json::array();
  for (const PhaseTime& p : s.phases) {
    phases.push_back(
        {{"name", p.name}, {"wall_seconds", p.wall_seconds}, {"cpu_seconds", p.cpu_seconds}});
  }
  j["phases"] = std::move(phases);
  j["threads"] = s.threads;
  j["processes"] = s.processes;
  j["peak_memory_bytes"] = s.peak_memory_bytes;
  j["wall_seconds"] = s.wall_seconds;
  j["cpu_seconds"] = s.cpu_seconds;
  // The library writes a NaN or infinite number as null.
  return j.dump(2) + "\n";
}

std::string phase_name(std::string_view label) {
  constexpr std::string_view kPrefix = "Time used for ";
  // substr stops at the label's end, so a label shorter than the prefix is compared without
  // throwing. "Time used for G ==" becomes "G ==" here and "G" after the trimming loop.
  if (label.substr(0, kPrefix.size()) == kPrefix) label.remove_prefix(kPrefix.size());
  while (!label.empty() && (label.back() == ' ' || label.back() == '=')) label.remove_suffix(1);
  return std::string(label);
}

void write_summary(const std::string& path, const std::string& text, const InputRegistry& inputs) {
  OutFile f = OutFile::create_result(path, inputs);
  f.put(text);
  // An exception from put skips this call, and a result file not closed does not appear under its
  // name.
  f.close();
}

WarningTee::int_type WarningTee::overflow(int_type c) {
  // An eof argument carries no character: nothing is written, and the value returned still means
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize WarningTee::xsputn(const char* s, std::streamsize n) {
  target_.write(s, n);
  keep(s, n);
  return n;
}

int WarningTee::sync() {
  // An unfinished line stays in partial_: a flush does not end it.
  target_.flush();
  return 0;
}

// Lines may span calls: "ab\ncd" then "e\n" keeps "ab" and "cde". Text with no line feed yet is
// not in lines().
void WarningTee::keep(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) {
    if (s[i] == '\n') {
      lines_.push_back(std::move(partial_));
      // A moved-from string has unspecified contents, so it is emptied before the next line
      // starts.
      partial_.clear();
    } else {
      partial_ += s[i];
    }
  }
}

}  // namespace relmat
