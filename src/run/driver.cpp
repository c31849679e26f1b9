#include "run/driver.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include "apy/apy.hpp"
#include "base/error.hpp"
#include "base/infile.hpp"
#include "base/inputs.hpp"
#include "base/progress.hpp"
#include "base/record.hpp"
#include "base/threads.hpp"
#include "diag/diag.hpp"
#include "genotype/markers.hpp"
#include "genotype/share.hpp"
#include "genotype/subset.hpp"
#include "grm/grm.hpp"
#include "grm/product.hpp"
#include "kernel/blas.hpp"
#include "kernel/intproduct.hpp"
#include "kernel/product.hpp"
#include "local/backend.hpp"
#include "pedigree/groups.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/phase.hpp"
#include "qc/qc.hpp"
#include "run/cmdline.hpp"
#include "run/params.hpp"
#include "run/summary.hpp"
#include "sink/writer.hpp"
#include "ssgblup/ssgblup.hpp"
#include "state/genomevar.hpp"
#include "state/id_files.hpp"

namespace relmat {

namespace {

// Times a 768 x 768 rank-768 update, about 0.45 GFLOP; returns the flops and sets `seconds`.
double double_rate_probe(double& seconds) {
  constexpr int kSize = 768;
  std::vector<double> a(static_cast<std::size_t>(kSize) * kSize, 0.5);
  std::vector<double> c(a.size(), 0.0);
  const double start = wall_seconds();
  blas::syrk_upper(kSize, kSize, 1.0, a.data(), kSize, 0.0, c.data(), kSize);
  seconds = wall_seconds() - start;
  return static_cast<double>(kSize) * kSize * kSize;
}

constexpr int kBannerWidth = 76;

std::string centred(std::string_view s) {
  const std::size_t left = (kBannerWidth - s.size()) / 2;
  std::string r(left, ' ');
  r += s;
  r.resize(kBannerWidth, ' ');
  return r;
}

}  // namespace

int threads_in_budget(int threads, std::ostream& err) {
  const int fit = blas::threads_to_start(threads);
  if (fit < threads) {
    err << "relmat: warning: --threads " << threads
        << ": the address-space limit (ulimit -v) leaves room for the BLAS work buffers of " << fit
        << (fit == 1 ? " thread" : " threads") << "; the run uses " << fit << '\n';
  }
  return fit;
}

namespace driver {

void write_banner(RecordWriter& out) {
  out.line("================== Constructing  G-Matrix and the inverse ==================");
  out.line(std::string(kBannerWidth, ' '));
  out.line(centred("relmat " RELMAT_VERSION));
  out.line(std::string(kBannerWidth, ' '));
  out.line(centred("Genomic relationship matrix G, its inverse and the pedigree matrix A"));
  out.line(centred("for genomic evaluation in animal breeding"));
  out.line(std::string(kBannerWidth, '='));
  out.line("");
}

bool a_needed(const settings& s) {
  return s.p_amatrix > 0.0 || s.out_a > 0 || s.agscale > 0 || ssgblup::wanted(s) ||
         s.out_inbreeding == 1;
}

void check_settings(const settings& s, const std::string& parfile) {
  if (s.agscale > 2) {
    throw Error(kExitInput, parfile + ": $AGSCALE " + std::to_string(s.agscale) +
                                " is not a method (0 or less: no adjustment, 1: all genotyped "
                                "animals, 2: base population)");
  }
  if (s.agscale == 2 && s.freqmethod != 10) {
    throw Error(kExitInput,
                parfile +
                    ": $AGSCALE 2 adjusts on the base population, which is read only with "
                    "$FREQMETHOD 10");
  }
  if (s.out_format < 0 || s.out_format > 2) {
    throw Error(kExitInput, parfile + ": $OUT_FORMAT " + std::to_string(s.out_format) +
                                " is not a format (0: text records, 1: binary float32, "
                                "2: binary float64)");
  }
  sink::check_settings(s, parfile);
  ssgblup::check_settings(s, parfile);
  // A result file shared with another result (the diagnostics included) is refused by
  // check_results, on the resolved files, whatever the spelling of the names.
}

InputRegistry register_inputs(const settings& s, const genotype::Source& source,
                              const std::string& parfile) {
  InputRegistry inputs;
  // A parameter file read from a pipe or device is gone once read: nothing to keep results off.
  if (const FileKey par = file_key(parfile); !par.exists || par.regular)
    inputs.add(parfile, "the parameter file");
  inputs.add(file_name(s.mapfile), "the map file");
  inputs.add(file_name(s.mkfile), "the marker file");
  inputs.add(file_name(s.pdgfile), "the pedigree file");
  inputs.add(file_name(s.idbasefile), "the base-population file");
  if (!file_name(s.corefile).empty()) inputs.add(file_name(s.corefile), "the APY core file");
  if (!file_name(s.groupfile).empty()) inputs.add(file_name(s.groupfile), "the group file");
  if (!file_name(s.gammafile).empty()) inputs.add(file_name(s.gammafile), "the gamma file");
  // The map and marker files have defaults, so a run always names them; the genotype source
  // adds the files it reads.
  for (const genotype::InputFile& f : source.files()) inputs.add(f.name, f.role);
  return inputs;
}

std::vector<ResultFile> result_files(const settings& s) {
  std::vector<ResultFile> results;
  auto add = [&](bool written, const char* role, const std::string& name) {
    if (written) results.push_back({role, name});
  };
  add(a_needed(s) && s.out_a > 0, "the A file", file_name(s.amatrixfile));
  // A text result is its one file; a binary one, its files of sink/gbin.hpp.
  const sink::Layout layout = sink::layout(s.out_format, s.out_layout);
  const bool text = !sink::binary(layout);
  auto dense = [&](bool written, const char* one, const char* each, const std::string& name,
                   bool inverse) {
    if (!written) return;
    for (const std::string& f : sink::dense_files(name, layout, inverse, inverse))
      add(true, text ? one : each, f);
  };
  dense(s.out_g == 1, "the G file", "a G file", file_name(s.gmatrixfile), false);
  if (apy::on(s) && !text && !apy::dense_layout(s)) {
    // The block layout of an APY inverse, never the dense one.
    for (const std::string& f :
         sink::block_file_list(file_name(s.igmatrixfile), sink::precision(layout)))
      add(s.out_ig == 1, "an inverse file", f);
  } else {
    dense(s.out_ig == 1, "the inverse file", "an inverse file", file_name(s.igmatrixfile), true);
  }
  for (const ssgblup::ResultFile& f : ssgblup::result_files(s)) add(true, f.role.c_str(), f.name);
  const std::string diag = file_name(s.diagfile);
  add(!diag.empty(), "the diagnostics report", diag + ".txt");
  add(!diag.empty(), "the diagnostics picture", diag + ".svg");
  for (const std::string& f : qc::report_files(s)) add(true, "a genotype QC report", f);
  add(!file_name(s.summaryfile).empty(), kSummaryRole, file_name(s.summaryfile));
  add(ids::xref_written(s), "the cross-reference file", file_name(s.xreffile));
  add(s.out_inbreeding == 1, "the inbreeding file", file_name(s.inbreedingfile));
  return results;
}

void check_results(const settings& s, const InputRegistry& inputs, const OutFile& stdout_file) {
  struct Result {
    ResultFile file;
    FileKey key;
  };
  std::vector<Result> results;
  for (const ResultFile& f : result_files(s)) {
    refuse_input_as_result(f.name, inputs);
    results.push_back({f, file_key(f.name)});
  }
  const FileKey report = file_key_of_fd(stdout_file.fd());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (same_file(results[j].key, r.key)) {
        throw Error(kExitOutput, r.file.name + ": is also " + results[j].file.role +
                                     " of this run (" + results[j].file.name +
                                     "); two results cannot share one file");
      }
    }
    if (report.regular && r.key.exists && same_file(report, r.key)) {
      throw Error(kExitOutput, r.file.name +
                                   ": is the standard output of this run; the report and " +
                                   r.file.role + " cannot share one file");
    }
  }
}

std::string result_folders_refusal(const settings& s) {
  // A result whose temporary file its folder would refuse fails only when it is written, after
  // the whole computation: refused now, with the file left as it is.
  for (const ResultFile& f : result_files(s)) {
    if (const std::string why = result_folder_refusal(f.name); !why.empty())
      return f.name + ": " + why;
  }
  return {};
}

}  // namespace driver

namespace {

using driver::a_needed;
using driver::check_settings;
using driver::write_banner;

// What the phases share besides the run state.
struct Run {
  Backend& be;
  genotype::Source& source;
  RecordWriter& out;
  OutFile& stdout_file;
  std::ostream& err;
  const std::string& parfile;
  const InputRegistry& inputs;
  bool stop16 = false;           // the inversion failed
  bool check_stop = false;       // a pedigree check stopped the run (its message is written)
  std::string stop_cause;        // why, when the LAPACK status alone does not say it
  std::string report_failure;    // the first failed flush of the report, reported at the end
  std::optional<double> logdet;  // when the inversion computed it ($CAL_DET 1)
  // The code table, from the survey on (empty unless ids::table_wanted).
  const IdTable* ids = nullptr;

  std::optional<qc::Removed> qc;  // what the genotype QC removed, once it ran

  // The report so far reaches standard output at the end of each phase, so a run killed later
  // keeps it. A failed flush does not stop the run: the result files are still written, and the
  // failure decides the status at the end.
  void phase_done() {
    try {
      stdout_file.flush();
    } catch (const Error& e) {
      if (report_failure.empty()) report_failure = e.what();
    }
  }
};

// The genotyped animals as the driver holds them between the phases, in marker-file order; each
// array is released, reset, when its last user is done.
struct Animals {
  // nanimals IDs from the survey (or those the QC kept), until the genotype pass checks them.
  Array<std::int32_t> idtemp;
  Array<std::int32_t> idnum;  // nanimals IDs from the genotype pass
  // nbase_found positions (0-based, ascending) of the genotyped base animals: found once, after
  // the base list is read, and used by the marker phase, the pedigree phase and the adjustment.
  Array<std::int32_t> basepos;
  // nanimals x 2: the positions of the sire and the dam of every genotyped animal when that
  // parent is genotyped too, else -1 (from the pedigree phase, for the diagnostics).
  Array<std::int32_t> gparent;
};

// The pedigree and base-population files, open from the input survey to the end of the run (the
// genotype source owns its own: genotype/source.hpp), and the base list read from the latter,
// held as long as its file.
struct OpenFiles {
  std::optional<FreeReader> pedigree_in, base_in;
  Array<std::int32_t> idbase;  // nbase base-population IDs in file order
};

// What the pedigree phase reads: the pedigree file as counted, the ID pass's IDs and the
// base-population file.
pedigree::PhaseInputs phase_inputs(const genomevar& g, const Animals& a, OpenFiles& f,
                                   const IdTable& table) {
  return {f.pedigree_in ? &*f.pedigree_in : nullptr,
          g.npdg,
          a.idtemp.data(),
          g.nanimals,
          f.base_in ? &*f.base_in : nullptr,
          !a.basepos.empty(),
          &table};
}

// The genotyped animals of the genotype pass, as the single-step files label them.
ssgblup::Genotyped genotyped(const genomevar& g, const Animals& a, std::optional<double> logdet,
                             const IdTable* ids) {
  return {{a.idnum.data(), static_cast<std::size_t>(std::max(g.nanimals, 0))}, ids, logdet};
}

// The survey's IDs (or those the QC kept), while held.
std::span<const std::int32_t> survey_ids(const Animals& a) {
  return {a.idtemp.data(), a.idtemp.size()};
}

// The phases from the product on, for an APY inverse (apy/apy.hpp) instead of the dense one.
void run_apy(genomevar& g, const Animals& animals, kernel::CodedGenotypes coded,
             const GenotypeShare* share, Run& run, driver::Timer& timer, pedigree::Pedigree& ped,
             const ssgblup::SparseUpper& ainv, const apy::QcAnimals* qc, const IdTable& table) {
  RecordWriter& out = run.out;
  apy::Blocks b;
  if (share) b.kept = share->keep;
  const PhaseStart apy_start;
  timer.start();
  progress::timed_phase("forming the APY blocks of G", 0.0);
  const std::span<const std::int32_t> idnum(animals.idnum.data(), animals.idnum.size());
  const bool formed = apy::form(g, idnum, {animals.basepos.data(), animals.basepos.size()},
                                std::move(coded), run.be, ped, out, b, &run.stop_cause, qc, &table);
  grm::store(b.adjusted, g);
  for (const std::string& w : b.warnings) run.err << "relmat: warning: " << w << '\n';
  if (!formed) {
    run.stop16 = true;
    return;
  }
  g.nneg = b.nneg;
  progress::finish();
  timer.report(out, "Time used for calculate MxM'");
  run.phase_done();
  timer.start();
  apy::adjust(g, g, g.sum2pq, ped, out, b);
  grm::store(b.adjusted, g);
  timer.report(out, "Time used for adjust G matrix");
  out.blank();
  out.line(" G-matrix has been built successfully");
  run.phase_done();
  timer.start();
  progress::timed_phase("inverting G (APY)", 0.0);
  b.keep_cross = apy::keeps_cross(g, ssgblup::needs_g_inverse(g));
  if (g.out_ig == 1 && sink::layout(g.out_format) != sink::Layout::kText && !apy::dense_layout(g))
    b.stream_to = file_name(g.igmatrixfile);
  const bool inverted = apy::invert(g, g, idnum, run.be, ped, out, b, &run.stop_cause, run.inputs);
  // The last of A's blocks (the panels'): A's triangle is not held beside the single-step
  // matrices.
  ped.triangle.reset();
  if (!inverted) {
    run.stop16 = true;
    return;
  }
  progress::finish();
  timer.report(out, "Time used for calculate inv_G matrix");
  if (g.detneed == 1) run.logdet = b.logdet;
  apy::report(out, run.be, b, end_phase("APY", apy_start));
  run.phase_done();
  if (g.out_ig == 1) {
    progress::note_phase("writing the inverse");
    apy::write_inverse(g, idnum, run.be, b, run.inputs, run.ids);
  }
  // The single-step matrices take G_APY^-1 whole, where it fits beside A22^-1.
  Matrix gm;
  if (ssgblup::needs_g_inverse(g)) {
    gm = run.be.make_matrix(out, "gmatrix", g.nanimals);
    run.be.checkpoint();
    apy::dense_inverse(b, run.be, gm);
  }
  b = apy::Blocks();
  if (!ssgblup::after_g_inverse(g, genotyped(g, animals, run.logdet, run.ids), run.be, out, run.err,
                                gm, ped, ainv, run.inputs, &run.stop_cause)) {
    run.stop16 = true;
    return;
  }
  out.blank();
  out.line("Inversed G-matrix has been built successfully");
}

// The one place that says whether G is streamed to its file as it is formed (grm::stream_g) or
// held whole: streamed when nothing after the product reads it whole (one process, G in the
// binary triangle, no inverse, no pedigree, no diagnostics, no rescale to a mean diagonal) and
// the integer product forms it.
bool g_streamed(const settings& s, const Backend& be, const kernel::CodedGenotypes& coded) {
  const sink::Layout l = sink::layout(s.out_format, s.out_layout);
  return be.holds_whole_matrices() && s.out_g == 1 && sink::binary(l) && s.out_ig <= 0 &&
         !ssgblup::wanted(s) && !a_needed(s) && file_name(s.diagfile).empty() &&
         !grm::adjustment_of(s, {}).rescales() && grm::streams(coded);
}

// The phases from the product on when G is streamed: the held path's records in its order, G's
// negatives counted and its elements adjusted strip by strip on their way to the file.
void run_streamed_g(genomevar& g, const Animals& animals, const kernel::CodedGenotypes& coded,
                    Run& run, driver::Timer& timer) {
  RecordWriter& out = run.out;
  run.be.checkpoint();
  timer.start();
  progress::phase("forming G", static_cast<std::uint64_t>(std::max(g.nloci, 0)),
                  progress::Unit::kLoci);
  const grm::Adjustment st = grm::adjustment_of(g, {});
  const bool every_element = st.map || st.blend || st.add_all;
  const std::size_t n = static_cast<std::size_t>(std::max(g.nanimals, 0));
  const double nloci = g.nloci;
  TriangleStream file(file_name(g.gmatrixfile), sink::precision(sink::layout(g.out_format)), n,
                      animals.idnum.data(), &nloci, run.inputs, run.ids, false);
  std::int64_t negatives = 0;
  double dsum = 0.0;
  grm::NonFinite bad;
  grm::stream_g(coded, out, [&](std::size_t j0, std::size_t nj, double* strip, std::size_t ld) {
    for (std::size_t t = 0; t < nj; ++t) {
      const std::size_t j = j0 + t;
      double* col = strip + t * ld;
      for (std::size_t i = 0; i <= j; ++i) {
        if (col[i] < 0.0) negatives += i == j ? 1 : 2;
      }
      if (every_element) {
        for (std::size_t i = 0; i <= j; ++i) col[i] = st.apply(col[i], 0.0, i == j);
      } else if (st.add_diag) {
        col[j] = st.apply(col[j], 0.0, true);
      }
      dsum += col[j];
      for (std::size_t i = 0; i <= j && !bad.found; ++i) {
        if (!std::isfinite(col[i])) bad = {true, std::isnan(col[i]), i, j};
      }
    }
    file.rows(j0, nj, strip, ld);
  });
  file.close();
  progress::finish();
  timer.report(out, "Time used for calculate MxM'");
  g.nneg = negatives;
  run.phase_done();
  timer.start();
  progress::timed_phase("adjusting G", 0.0);
  grm::Adjusted adjusted;
  adjusted.breg = st.breg;
  adjusted.aint = st.aint;
  adjusted.mdiag = grm::mean_diagonal(dsum, g.nanimals);
  grm::report_adjustment(g, g, g.sum2pq, adjusted, out);
  grm::store(adjusted, g);
  progress::finish();
  timer.report(out, "Time used for adjust G matrix");
  out.blank();
  out.line(" G-matrix has been built successfully");
  run.phase_done();
  if (bad.found) {
    run.err << "relmat: warning: " << file_name(g.gmatrixfile) << ": "
            << grm::nonfinite_cause(g, g, adjusted, bad) << "; the G file holds it as computed\n";
  }
  out.blank();
  out.line("Inversed G-matrix has been built successfully");
}

struct Screened {
  MarkerData markers;
  Array<std::uint8_t> qcdrop;
  // What the QC did to the animals: their count before it and the IDs it removed.
  std::int32_t offered = 0;
  std::vector<std::int32_t> removed;
  apy::QcAnimals animals() const { return {offered, {removed.data(), removed.size()}}; }
};

// The genotype QC (qc/qc.hpp) on the genotype pass of the run, moved before the pedigree phase
// (every animal on every process), and on the pedigree's pairs when the run reads the pedigree
// anyway (A is needed; its warnings are then the pedigree phase's) or the Mendelian check needs
// it. What the QC keeps becomes the counts and animals of the later phases and the coding's
// genotypes, returned with what it did to the animals; with `every_genotype` each process keeps
// every kept animal's genotypes, not its share.
Screened genotype_qc(genomevar& g, Animals& animals, OpenFiles& files, Run& run,
                     bool every_genotype, const IdTable& table) {
  RecordWriter& out = run.out;
  GenotypePass pass = read_genotypes(g, run.source, survey_ids(animals), out, run.err, nullptr);
  progress::finish();
  std::vector<qc::Pair> pairs;
  const bool pedigree_read = a_needed(g);
  if (pedigree_read || qc::needs_pedigree(g)) {
    progress::note_phase("reading the pedigree for the genotype QC");
    if (!pedigree_read) {
      if (!files.pedigree_in) files.pedigree_in.emplace(open_pedigree(g));
      g.npdg = count_pedigree(*files.pedigree_in);
    }
    std::ostringstream later;
    const pedigree::Graph graph =
        pedigree::read_graph(files.pedigree_in ? &*files.pedigree_in : nullptr, g.npdg, out,
                             pedigree_read ? later : run.err, &table);
    if (files.pedigree_in) files.pedigree_in->rewind();
    pairs = qc::pedigree_pairs(survey_ids(animals), graph);
  }
  qc::Kept kept = qc::qc_phase(g, run.source, std::move(pass.data.xmk2), survey_ids(animals),
                               {animals.basepos.data(), animals.basepos.size()}, pairs, run.be, out,
                               run.err, run.inputs, every_genotype);

  run.qc = kept.removed;
  const std::int32_t offered = g.nanimals;
  // The counts and arrays that the QC narrowed, set once from what it kept.
  const std::size_t nk = kept.positions.size();
  Array<std::int32_t> idnum = allocate<std::int32_t>(out, "idnum", nk);
  for (std::size_t i = 0; i < nk; ++i) {
    idnum[i] = pass.idnum[static_cast<std::size_t>(kept.positions[i])];
  }
  animals.idtemp = std::move(kept.ids);
  pass.idnum.reset();  // the kept animals' IDs take the place of the pass's
  animals.idnum = std::move(idnum);
  pass.data.idnumcode = allocate<std::int32_t>(out, "idnumcode", nk);
  animals.basepos = allocate<std::int32_t>(out, "basepos", kept.basepos.size());
  std::copy(kept.basepos.begin(), kept.basepos.end(), animals.basepos.begin());
  g.nbase_found = static_cast<std::int32_t>(kept.basepos.size());
  g.nanimals = static_cast<std::int32_t>(nk);
  const std::size_t m = kept.locus_filter.size();
  Screened r;
  r.qcdrop = allocate<std::uint8_t>(out, "qcdrop", m);
  for (std::size_t l = 0; l < m; ++l) r.qcdrop[l] = kept.locus_filter[l] != qc::kKept;
  pass.data.xmk2 = std::move(kept.genotypes);
  r.markers = std::move(pass.data);
  r.offered = offered;
  r.removed = std::move(kept.removed_ids);
  return r;
}

// What depends on the genotyped animals and is checked before anything is built from them: on
// the animals of the input survey, or on those the genotype QC kept (`qc`).
void check_animals(genomevar& g, const Animals& animals, Run& run, bool apy,
                   const apy::QcAnimals* qc) {
  set_matrix_order(static_cast<std::uint64_t>(std::max(g.nanimals, 0)));
  warn_about_ids(survey_ids(animals), run.source.animal_file(), a_needed(g),
                 g.out_ig == 1 && sink::layout(g.out_format, g.out_layout) == sink::Layout::kText
                     ? file_name(g.igmatrixfile)
                     : "",
                 run.err);
  // APY forms no n x n matrix but for the single-step ones.
  if (!apy || ssgblup::needs_g_inverse(g)) run.be.check_size(g.nanimals);
  ssgblup::check_memory(g, g.nanimals, run.be, run.out);
  if (apy) apy::check_core_size(g, g.nanimals, run.parfile, qc);
  apy::check_memory(g, ssgblup::needs_g_inverse(g), g.nanimals, run.be, run.out);
}

// Runs the phases up to the end of the run or a stop: a pedigree check stop ends it early and
// sets run.check_stop; a failed inversion sets run.stop16.
void run_phases(genomevar& g, Run& run) {
  Backend& be = run.be;
  RecordWriter& out = run.out;
  std::ostream& err = run.err;
  // A memory limit that lowers the thread budget says so here.
  set_memory_warnings(&err);
  struct Unset {
    ~Unset() { set_memory_warnings(nullptr); }
  } unset;
  // Held to the end of the run, each array released by its last user. The code table outlives
  // the readers that code their IDs through it.
  IdTable table(g.text_ids == 1);
  run.ids = &table;
  Animals animals;
  OpenFiles files;
  write_banner(out);
  write_echo(g, run.source, out);
  check_settings(g, run.parfile);
  qc::check_settings(g, run.parfile);
  apy::check_settings(g, run.parfile);
  const bool apy = apy::on(g);
  // Every process holds the same inputs and results, so all agree on the refusal.
  driver::check_results(g, run.inputs, run.stdout_file);
  // The folders are shared: one process makes their check files and the others take its answer.
  std::string refused = be.rank() == 0 ? driver::result_folders_refusal(g) : std::string();
  be.broadcast(refused);
  if (!refused.empty()) throw Error(kExitOutput, refused);
  run.phase_done();

  // The BLAS maps its work buffers only when first called: keep their space from the arrays.
  blas::reserve_buffers(out);

  // Input survey.
  genotype::Source& source = run.source;
  source.open();
  g.npdg = 0;
  progress::note_phase("counting the pedigree");
  // The code table's pedigree animals come from every pedigree the run reads, the QC's too.
  const bool table_built = ids::table_wanted(g);
  if (a_needed(g) || (table_built && qc::needs_pedigree(g))) {
    files.pedigree_in.emplace(open_pedigree(g));
    g.npdg = count_pedigree(*files.pedigree_in);
  }
  std::vector<std::int32_t> pedigree_ids;
  if (table_built && files.pedigree_in) {
    progress::note_phase("reading the pedigree IDs");
    pedigree_ids = survey_pedigree_ids(*files.pedigree_in, g.npdg, table.text() ? &table : nullptr);
  }
  if (table.text()) source.use_id_table(&table);
  genotype::Survey survey = survey_genotypes(source, out, err);
  g.nloci0 = survey.nloci0;
  g.nanimals = survey.nanimals;
  animals.idtemp = std::move(survey.ids);
  if (table_built && !table.text())
    table = IdTable::from_integers(pedigree_ids, survey_ids(animals));
  // The groups after every animal: their names in parent fields read as their codes (text IDs),
  // and the group equations' rows have codes.
  if (table_built && a_needed(g) && !file_name(g.groupfile).empty()) {
    FreeReader groups(file_name(g.groupfile));
    pedigree::add_groups(groups, table);
  }
  if (table.text() && files.pedigree_in) files.pedigree_in->code_ids(table.pedigree_coder(err));
  progress::finish();
  // The margin kept for the threads' work memory grows with the matrices the BLAS will see.
  set_matrix_order(static_cast<std::uint64_t>(std::max(g.nanimals, 0)));
  const bool qc = qc::enabled(g);
  if (!qc) {
    check_animals(g, animals, run, apy, nullptr);
  } else if (apy) {
    // The QC only removes animals: a core too large now is refused before it runs.
    apy::check_core_size(g, g.nanimals, run.parfile);
  }

  g.nbase = 0;
  if (g.freqmethod == 10) {
    progress::note_phase("reading the base-population list");
    files.base_in.emplace(open_base_list(g));
    if (table.text()) files.base_in->code_ids(table.genotyped_coder("base-population"));
    files.idbase = read_base_list(*files.base_in, out);
    g.nbase = static_cast<std::int32_t>(files.idbase.size());
    animals.basepos =
        find_base_animals(survey_ids(animals), {files.idbase.data(), files.idbase.size()}, out);
    g.nbase_found = static_cast<std::int32_t>(animals.basepos.size());
  }
  if (ids::xref_written(g) && be.first()) {
    progress::note_phase("writing the cross-reference");
    ids::write_xref(file_name(g.xreffile), table, run.inputs);
  }
  be.checkpoint();

  driver::Timer timer;
  // The QC reads the genotypes before the pedigree phase, so that the animals it removes reach
  // neither A22 nor G.
  Screened screened;
  if (qc) {
    timer.start();
    screened = genotype_qc(g, animals, files, run, apy, table);
    timer.report(out, "Time used for genotype QC");
    run.phase_done();
  }
  const apy::QcAnimals qc_animals = screened.animals();
  if (qc) check_animals(g, animals, run, apy, &qc_animals);
  const bool blend = g.p_amatrix > kSmallThreshold;
  const bool diagnostics = !file_name(g.diagfile).empty();
  const bool with_a22 = !apy && a_needed(g) && (blend || g.agscale > 0 || diagnostics);
  // APY takes blocks of A for the fit and the blend only.
  const bool apy_blocks = apy && (blend || g.agscale > 0);
  pedigree::Pedigree ped;
  ssgblup::SparseUpper ainv;
  // False after a check stop.
  const auto pedigree_phase = [&](pedigree::PhaseInputs in) {
    timer.start();
    progress::timed_phase("building A", 0.0);
    std::optional<pedigree::Pedigree> read = pedigree::run_phase(
        g, in, {.a22 = with_a22, .blocks = apy_blocks}, be, out, err, run.inputs);
    if (!read) {
      run.check_stop = true;
      return false;
    }
    ped = std::move(*read);
    animals.gparent = std::move(ped.gparent);  // the diagnostics read the parent pairs there
    if (g.out_inbreeding == 1 && be.first()) {
      pedigree::write_inbreeding(file_name(g.inbreedingfile), ped.graph, ped.sparse_a(), &table,
                                 run.inputs);
    }
    progress::finish();
    timer.report(out, "Time used for A-matrix = ");
    ssgblup::after_pedigree(g, be, out, err, ped, ainv, run.inputs, run.ids);
    run.phase_done();
    return true;
  };
  // Γ estimated from the genotypes: the pedigree phase follows the product of G.
  const bool late_pedigree = a_needed(g) && g.metafounders == 1 && g.gamma_method != 0;
  if (a_needed(g) && !late_pedigree && !pedigree_phase(phase_inputs(g, animals, files, table)))
    return;

  timer.start();
  // APY conditions every noncore animal on the whole core: each process keeps the core's genotypes
  // and its noncore slice's where it can, else every genotype.
  const std::optional<GenotypeShare> mine =
      apy ? apy::genotype_share(g, be, survey_ids(animals), qc, &table)
          : genotype_share(be, g.nanimals);
  const GenotypeShare* share = mine ? &*mine : nullptr;
  // With the QC, read by the QC phase, which kept this process's share of the animals it kept.
  if (!qc) {
    GenotypePass pass = read_genotypes(g, source, survey_ids(animals), out, err, share);
    animals.idnum = std::move(pass.idnum);
    screened.markers = std::move(pass.data);
  }
  // The genotype pass has checked the IDs against the ID pass.
  animals.idtemp.reset();
  Coding coding = code_markers(g, g, std::move(screened.markers),
                               {animals.basepos.data(), animals.basepos.size()},
                               {screened.qcdrop.data(), screened.qcdrop.size()}, out, err, share);
  kernel::CodedGenotypes coded = std::move(coding.coded);
  const double gamma_naive = late_pedigree ? ssgblup::naive_gamma(coded.mfreq, g.nloci0) : 0.0;
  // Unread from here on, but held to the end of the run so that its memory use stays the same.
  const Array<std::int32_t> idnumcode = std::move(coding.idnumcode);
  g.nloci = static_cast<std::int32_t>(coded.k);
  g.sum2pq = coded.sum2pq;
  const grm::ProductPlan plan =
      apy ? grm::ProductPlan() : grm::prepare_product(be, coded, share, g.nanimals);
  progress::finish();
  timer.report(out, "Time used for organizing marker data");
  run.phase_done();
  if (apy) {
    run_apy(g, animals, std::move(coded), share, run, timer, ped, ainv, qc ? &qc_animals : nullptr,
            table);
    return;
  }
  if (g_streamed(g, be, coded)) {
    run_streamed_g(g, animals, coded, run, timer);
    return;
  }

  Matrix gm = be.make_matrix(out, "gmatrix", g.nanimals);
  // A process that could not have its blocks stops the others before they form theirs.
  be.checkpoint();
  timer.start();
  progress::phase("forming G", static_cast<std::uint64_t>(std::max(g.nloci, 0)),
                  progress::Unit::kLoci);
  double product_flops = static_cast<double>(g.nanimals) * g.nanimals * g.nloci;
  const double product_start = wall_seconds();
  // The inversion's estimate needs the machine's double-precision rate: the double product
  // measures it; after the integer product a small rank-k update does (untimed, before the
  // inversion, and only when the progress line is shown).
  const bool double_product =
      grm::form_g(be, plan, std::move(coded), gm, out) != kernel::ProductPath::kInteger;
  double product_s = wall_seconds() - product_start;
  progress::finish();
  timer.report(out, "Time used for calculate MxM'");
  g.nneg = count_negatives(gm, be);
  run.phase_done();
  if (late_pedigree) {
    pedigree::PhaseInputs in = phase_inputs(g, animals, files, table);
    in.genotyped = animals.idnum.data();
    in.gamma_naive = gamma_naive;
    in.g_mean = ssgblup::mean_of(gm, be);
    if (!pedigree_phase(in)) return;
  }

  // Duplicates are looked for before the adjustment can hide them (untimed, as the report).
  diag::Formed formed = check_formed(g, gm, with_a22 ? &ped.a22 : nullptr, be);
  timer.start();
  progress::timed_phase("adjusting G", 0.0);
  // A process may hold no element of A22 (more processes than blocks): it is there all the same.
  const grm::Adjusted adjusted =
      adjust_g(g, g, g.sum2pq, {animals.basepos.data(), animals.basepos.size()}, gm,
               with_a22 ? &ped.a22 : nullptr, be, out);
  grm::store(adjusted, g);
  progress::finish();
  timer.report(out, "Time used for adjust G matrix");
  progress::note_phase("writing the diagnostics");
  write_diagnostics(g, {animals.idnum.data(), animals.idnum.size()},
                    {animals.gparent.data(), animals.gparent.size()}, gm,
                    with_a22 ? &ped.a22 : nullptr, be, err, run.inputs, std::move(formed));
  // A22⁻¹ inverts A22 in place; otherwise A22 goes here.
  if (!ssgblup::needs_a22_inverse(g)) ped.a22 = Matrix();
  out.blank();
  out.line(" G-matrix has been built successfully");
  run.phase_done();

  const std::uint64_t n_animals = static_cast<std::uint64_t>(std::max(g.nanimals, 0));
  const std::uint64_t records = n_animals * (n_animals + 1) / 2;
  if (g.out_g == 1) {
    if (const grm::NonFinite bad = grm::first_nonfinite_upper(gm, be); bad.found) {
      err << "relmat: warning: " << file_name(g.gmatrixfile) << ": "
          << grm::nonfinite_cause(g, g, adjusted, bad) << "; the G file holds it as computed\n";
    }
    progress::phase("writing G", records, progress::Unit::kRecords);
    const double nloci = g.nloci;
    sink::write_dense(be, file_name(g.gmatrixfile), sink::layout(g.out_format, g.out_layout), gm,
                      animals.idnum.data(), &nloci, nullptr, run.inputs, run.ids);
    progress::finish();
    run.phase_done();
  }

  if (g.out_ig > 0 || ssgblup::needs_g_inverse(g)) {
    double logdet = 1.0;
    if (!double_product && progress::active()) product_flops = double_rate_probe(product_s);
    timer.start();
    // Factorisation and inversion take about n^3 multiply-adds against the product's n^2 per
    // locus: the product's measured rate gives the estimate.
    const double n = g.nanimals;
    const double estimate =
        product_flops > 0.0 && product_s > 0.0 ? n * n * n / (product_flops / product_s) : 0.0;
    progress::timed_phase("inverting G", estimate);
    if (!invert_g(g, g, adjusted, gm, be, out, err, logdet, &run.stop_cause)) {
      run.stop16 = true;
      return;
    }
    if (g.detneed == 1) run.logdet = logdet;
    progress::finish();
    timer.report(out, "Time used for calculate inv_G matrix");
    run.phase_done();
    if (g.out_ig == 1) {
      progress::phase("writing the inverse", records, progress::Unit::kRecords);
      const sink::Layout l = sink::layout(g.out_format, g.out_layout);
      // Without $CAL_DET 1 the default layout's header holds 1.0; a layout's has none.
      const bool known = !sink::records(l) || g.detneed == 1;
      sink::write_dense(be, file_name(g.igmatrixfile), l, gm, animals.idnum.data(), nullptr,
                        known ? &logdet : nullptr, run.inputs, run.ids);
      progress::finish();
    }
  }
  if (!ssgblup::after_g_inverse(g, genotyped(g, animals, run.logdet, run.ids), be, out, err, gm,
                                ped, ainv, run.inputs, &run.stop_cause)) {
    run.stop16 = true;
    return;
  }
  out.blank();
  out.line("Inversed G-matrix has been built successfully");
}

// The parameter file's text as the first process reads it, on every process.
FreeReader shared_parameters(Backend& be, const std::string& parfile) {
  std::string text;
  if (be.first()) {
    InFile in(parfile, InFile::kOnce);
    char buf[1 << 16];
    for (std::size_t got; (got = in.read(buf, sizeof buf)) > 0;) text.append(buf, got);
  }
  be.broadcast(text);
  return FreeReader::from_string(text, parfile);
}

}  // namespace

int run_relmat(OutFile& stdout_file, std::ostream& err, const std::string& parfile) {
  RunControls controls;
  controls.parfile = parfile;
  return run_relmat(stdout_file, err, controls);
}

int run_relmat(OutFile& stdout_file, std::ostream& plain_err, const RunControls& controls) {
  LocalBackend be;
  return run_relmat(stdout_file, plain_err, controls, be);
}

int run_relmat(OutFile& stdout_file, std::ostream& plain_err, const RunControls& controls,
               Backend& be) {
  const double wall_start = wall_seconds();
  const std::string& parfile = controls.parfile;
  // The other processes write their console and warnings where nobody reads them.
  std::optional<OutFile> quiet;
  std::ostringstream quiet_err;
  if (!be.first()) quiet.emplace(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null", true);
  OutFile& console_file = be.first() ? stdout_file : *quiet;
  if (controls.progress_fd >= 0 && be.first()) progress::start(controls.progress_fd);
  // Every warning line also goes to the summary; the bytes reach the stream unchanged.
  WarningTee tee(be.first() ? progress::guarded_stream(plain_err) : quiet_err);
  std::ostream err(&tee);
  RecordWriter out(console_file);
  int status = kExitOk;
  std::string diagnostic;
  std::string report_failure;
  // Set once the parameter file is read: the summary's settings, counts, results and inputs.
  genomevar g;
  bool parameters_read = false;
  std::optional<InputRegistry> registered;
  std::optional<double> logdet;
  // Every phase's times, for the summary.
  std::vector<PhaseTime> phases;
  set_phase_log(&phases);
  struct Unlog {
    ~Unlog() { set_phase_log(nullptr); }
  } unlog;
  std::optional<qc::Removed> qc_removed;
  std::optional<genotype::ListRemovals> lists;
  try {
    // A failure on one process joins the others' next agreement, so every process leaves the
    // run at the same step with the same error.
    be.together([&] {
      {
        progress::note_phase("reading the parameter file");
        // Read once, so it may come from a pipe (relmat <(...)). A pipe gives its bytes to one
        // reader only: with several processes the first reads it and passes the text on.
        const FileKey key = file_key(parfile);
        FreeReader par = be.processes() == 1 || (key.exists && key.regular)
                             ? FreeReader::once(parfile)
                             : shared_parameters(be, parfile);
        std::vector<std::string> warnings;
        read_parameters(g, par, warnings);
        for (const std::string& w : warnings) err << "relmat: warning: " << w << '\n';
        // The option wins over the keyword; as a setting, result_files refuses its clashes.
        if (!controls.summary_file.empty())
          g.summaryfile = controls.summary_file + std::string(kFileNameLength, ' ');
        parameters_read = true;
      }
      const std::unique_ptr<genotype::Source> source = genotype::make_source(g, parfile);
      const InputRegistry& inputs =
          registered.emplace(driver::register_inputs(g, *source, parfile));
      Run run{be,    *source, out, console_file, err, parfile, inputs,
              false, false,   {},  {},           {},  nullptr, {}};
      // What the summary reads of the run, on every path out of it.
      const auto keep = [&] {
        report_failure = run.report_failure;
        logdet = run.logdet;
        qc_removed = run.qc;
        lists = genotype::list_removals(*source);
      };
      try {
        run_phases(g, run);
      } catch (...) {
        keep();
        throw;
      }
      keep();
      // The check's message is on the console: a pipeline must not take the stop for a result.
      if (run.check_stop) status = kExitCheck;
      if (run.stop16) {
        status = kExitStop16;
        diagnostic = run.stop_cause;
      }
    });
  } catch (...) {
    const Failure f = current_failure();
    status = f.status;
    diagnostic = f.message;
  }
  // The line goes before the console: both may be the same terminal.
  progress::stop();
  // What was written to standard output stays and is complete before the diagnostic.
  try {
    console_file.flush();
    if (!report_failure.empty()) throw Error(kExitOutput, report_failure);
  } catch (const Error& e) {
    if (status == kExitOk || status == kExitCheck || status == kExitStop16) {
      status = kExitOutput;
      diagnostic = e.what();
    } else if (diagnostic.empty()) {
      diagnostic = e.what();
    }
  }
  status = be.final_status(status);
  std::string summary_failure;
  if (parameters_read && !file_name(g.summaryfile).empty()) {
    if (be.first()) {
      RunSummary s;
      s.program = controls.program;
      s.exit_status = status;
      s.message = diagnostic;
      // As standard error says it: a code-16 stop with no cause is its "16" line alone.
      if (s.message.empty() && status == kExitStop16) s.message = "16";
      if (s.message.empty() && status == kExitCheck)
        s.message = "a pedigree check stopped the run; its message is on the console";
      s.state = g;
      s.logdet = logdet;
      if (registered) {
        // The genotype source registers again the map and marker files the settings name.
        for (const InputRegistry::Named& f : registered->files()) {
          const bool seen =
              std::any_of(s.inputs.begin(), s.inputs.end(),
                          [&](const RunSummary::File& e) { return e.path == f.name; });
          if (!seen) s.inputs.push_back({f.name, f.role});
        }
      }
      for (const driver::ResultFile& f : driver::result_files(g)) {
        if (f.role != driver::kSummaryRole && file_key(f.name).exists)
          s.results.push_back({f.name, f.role});
      }
      s.warnings = controls.warnings_before;
      s.warnings.insert(s.warnings.end(), tee.lines().begin(), tee.lines().end());
      set_phase_log(nullptr);
      s.phases = std::move(phases);
      s.qc = qc_removed;
      s.lists = lists;
      s.threads = thread_budget();
      s.processes = be.processes();
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      s.peak_memory_bytes = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
      s.wall_seconds = wall_seconds() - wall_start;
      s.cpu_seconds = cpu_seconds();
      try {
        write_summary(file_name(g.summaryfile), summary_json(s),
                      registered ? *registered : InputRegistry());
      } catch (...) {
        summary_failure = current_failure().message;
        if (status == kExitOk) status = kExitOutput;
      }
    }
    // Every process returns the first one's status, the summary's failure included.
    status = be.final_status(status);
  }
  if (!be.first()) return status;
  if (!diagnostic.empty()) plain_err << "relmat: " << diagnostic << '\n';
  // A summary refused for the run's own reason (an input's name) is said once.
  if (!summary_failure.empty() && summary_failure != diagnostic)
    plain_err << "relmat: " << summary_failure << '\n';
  if (status == kExitStop16) plain_err << "16\n";
  if (controls.summary) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    plain_err << run_summary(wall_seconds() - wall_start, cpu_seconds(),
                             static_cast<std::uint64_t>(ru.ru_maxrss) * 1024);
  }
  plain_err.flush();
  return status;
}

std::string run_summary(double wall_s, double cpu_s, std::uint64_t peak_bytes) {
  char b[128];
  std::snprintf(b, sizeof b, "relmat: wall %.1f s, CPU %.1f s, peak memory %.0f MiB\n", wall_s,
                cpu_s, static_cast<double>(peak_bytes) / 1048576.0);
  return b;
}

int relmat_main(int argc, const char* const* argv, OutFile& out, std::ostream& err, int err_fd) {
  const CommandLine cl = parse_command_line(argc, argv);
  if (cl.action == CommandLine::kError) {
    err << "relmat: " << cl.error << '\n' << usage_text();
    err.flush();
    return kExitInput;
  }
  if (cl.action == CommandLine::kHelp || cl.action == CommandLine::kVersion) {
    try {
      out.put(cl.action == CommandLine::kHelp ? usage_text() : version_text());
      out.flush();
    } catch (const Error& e) {
      err << "relmat: " << e.what() << '\n';
      return kExitOutput;
    }
    return kExitOk;
  }
  // Before any thread starts: each would map a malloc arena of its own under ulimit -v.
  share_malloc_arena_under_address_limit();
  // Before anything runs: BLAS and the file writers take their threads from the budget.
  RunControls controls;
  if (cl.threads > 0) {
    WarningTee tee(err);
    std::ostream before(&tee);
    set_thread_budget(threads_in_budget(cl.threads, before));
    controls.warnings_before = tee.lines();
  }
  controls.parfile = cl.parfile;
  const bool terminal = !cl.quiet && err_fd >= 0 && ::isatty(err_fd) == 1;
  controls.progress_fd = terminal ? err_fd : -1;
  controls.summary = terminal;
  controls.summary_file = cl.summary;
  return run_relmat(out, err, controls);
}

}  // namespace relmat
