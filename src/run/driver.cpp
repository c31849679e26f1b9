#include "run/driver.hpp"

#include <time.h>

#include <new>
#include <string_view>

#include "genotype/markers.hpp"
#include "grm/grm.hpp"
#include "kernel/product.hpp"
#include "sink/gfile.hpp"
#include "pedigree/pedigree.hpp"
#include "base/error.hpp"
#include "state/genomevar.hpp"
#include "run/params.hpp"
#include "base/record.hpp"

namespace relmat {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

constexpr int kBannerWidth = 76;

std::string centred(std::string_view s) {
  const std::size_t left = (kBannerWidth - s.size()) / 2;
  std::string r(left, ' ');
  r += s;
  r.resize(kBannerWidth, ' ');
  return r;
}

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

// A timed phase: the marks are shared by all phases, and each prints end - start.
class Timer {
 public:
  void start() { start_ = cpu_seconds(); }
  void report(RecordWriter& out, std::string_view label) {
    const double end = cpu_seconds();
    out.blank();
    out.text(label).real(end - start_).end();
  }

 private:
  double start_ = 0.0;
};

bool a_needed(const genomevar& g) { return g.p_amatrix > 0.0 || g.out_a > 0 || g.agscale > 0; }

void check_settings(const genomevar& g) {
  if (g.agscale > 2) {
    throw Error(kExitInput, "par.dat: $AGSCALE " + std::to_string(g.agscale) +
                                " is not a method (0 or less: no adjustment, 1: all genotyped "
                                "animals, 2: base population)");
  }
  if (g.agscale == 2 && g.freqmethod != 10) {
    throw Error(kExitInput,
                "par.dat: $AGSCALE 2 adjusts on the base population, which is read only with "
                "$FREQMETHOD 10");
  }
}

// Returns true when the run reached its end, false after a pedigree check stop.
// Sets `stop16` when the inversion failed.
bool run_phases(genomevar& g, RecordWriter& out, std::ostream& err, bool& stop16) {
  write_banner(out);
  write_echo(g, out);
  check_settings(g);

  // Input survey.
  open_marker_files(g);
  g.npdg = 0;
  if (a_needed(g)) count_pedigree(g);
  count_loci(g);
  count_animals(g, err);
  read_ids(g, out);

  g.nbase = 0;
  if (g.freqmethod == 10) read_base_list(g, out);

  Timer timer;
  if (a_needed(g)) {
    timer.start();
    if (!pedigree_phase(g, out, err)) return false;
    timer.report(out, "Time used for A-matrix = ");
  }

  timer.start();
  marker_data_phase(g, out, err);
  timer.report(out, "Time used for organizing marker data");

  allocate_g(g, out);
  timer.start();
  form_g(g);
  timer.report(out, "Time used for calculate MxM'");
  count_negatives(g);

  timer.start();
  adjust_g(g, out);
  timer.report(out, "Time used for adjust G matrix");
  out.blank();
  out.line(" G-matrix has been built successfully");

  if (g.out_g == 1) write_g_file(g);

  if (g.out_ig > 0) {
    double logdet = 1.0;
    timer.start();
    if (!invert_g(g, out, logdet)) {
      stop16 = true;
      return false;
    }
    timer.report(out, "Time used for calculate inv_G matrix");
    if (g.out_ig == 1) write_inverse_file(g, logdet);
  }
  out.blank();
  out.line("Inversed G-matrix has been built successfully");
  return true;
}

}  // namespace

int run_relmat(OutFile& stdout_file, std::ostream& err, const std::string& parfile) {
  RecordWriter out(stdout_file);
  int status = kExitOk;
  std::string diagnostic;
  try {
    genomevar g;
    {
      FreeReader par(parfile);
      std::string warning;
      read_parameters(g, par, warning);
      if (!warning.empty()) err << "relmat: warning: " << warning << '\n';
    }
    bool stop16 = false;
    run_phases(g, out, err, stop16);
    if (stop16) status = kExitStop16;
  } catch (const Error& e) {
    status = e.status();
    diagnostic = e.what();
  } catch (const std::bad_alloc&) {
    status = kExitMemory;
    diagnostic = "out of memory";
  }
  // What was written to standard output stays and is complete before the diagnostic.
  try {
    stdout_file.flush();
  } catch (const Error& e) {
    if (status == kExitOk || status == kExitStop16) status = kExitOutput;
    if (diagnostic.empty()) diagnostic = e.what();
  }
  if (!diagnostic.empty()) err << "relmat: " << diagnostic << '\n';
  if (status == kExitStop16) err << "16\n";
  err.flush();
  return status;
}

}  // namespace relmat
