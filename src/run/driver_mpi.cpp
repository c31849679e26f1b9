#include "run/driver_mpi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <sstream>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/threads.hpp"
#include "mpi/collective.hpp"
#include "mpi/diagnostics.hpp"
#include "mpi/dmatrix.hpp"
#include "mpi/genotypes.hpp"
#include "mpi/scalapack.hpp"
#include "genotype/markers.hpp"
#include "genotype/plink.hpp"
#include "kernel/intproduct.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"
#include "run/driver.hpp"
#include "run/params.hpp"
#include "state/genomevar.hpp"

namespace relmat {

namespace {

using mpi::together;

struct Run {
  const mpi::ProcessGrid& grid;
  genomevar& g;
  RecordWriter& out;
  std::ostream& err;
  const std::string& parfile;
  const OutFile& console;
  MPI_Comm comm() const { return grid.comm(); }
};

// Pedigree phase: the graph, the A file, the matching and this process's blocks of A22.
// False after a check stop (the same on every process: all read the same files).
bool pedigree_phase(Run& r, mpi::DistMatrix& am, int nb, bool need_a22) {
  genomevar& g = r.g;
  pedigree::Graph graph = pedigree::read_graph(g, r.out, r.err);
  pedigree::SparseA a(graph.n, graph.sire(), graph.dam(), graph.order.data());
  if (g.out_a > 0) mpi::write_a_file(r.grid, file_name(g.amatrixfile), graph, a);
  Array<std::int32_t> pos;
  if (!pedigree::match_positions(g, r.out, graph, pos)) return false;
  if (g.agscale == 2) {
    if (g.basepos.empty()) {
      throw Error(kExitInput, (g.base_in ? g.base_in->path() : file_name(g.idbasefile)) +
                                  ": no ID of the base-population list is a genotyped animal, "
                                  "so A cannot be taken on the base population ($AGSCALE 2)");
    }
  }
  // The genotyped parents of every genotyped animal, through each record's first genotyped
  // animal, as the single-process pedigree phase leaves them.
  const std::size_t na = static_cast<std::size_t>(g.nanimals);
  g.gparent = allocate<std::int32_t>(r.out, "gparent", count_product(2, na));
  {
    std::vector<std::int32_t> first(static_cast<std::size_t>(graph.n), -1);
    for (std::size_t k = na; k-- > 0;) {
      first[static_cast<std::size_t>(pos[k])] = static_cast<std::int32_t>(k);
    }
    for (std::size_t k = 0; k < na; ++k) {
      const std::size_t p = static_cast<std::size_t>(pos[k]);
      const std::int32_t s = graph.sire()[p], d = graph.dam()[p];
      g.gparent[k] = s >= 0 ? first[static_cast<std::size_t>(s)] : -1;
      g.gparent[na + k] = d >= 0 ? first[static_cast<std::size_t>(d)] : -1;
    }
  }
  if (need_a22) {
    am = mpi::make_matrix(r.grid, r.out, "amat11", g.nanimals, nb);
    mpi::checkpoint(r.comm());  // before the long local step, as below
    mpi::a22_blocks(a, pos.data(), am);
  }
  g.idtemp.reset();
  return true;
}

// The phases of the run; true at the end of the run, false after a check stop or (stop16) a
// failed inversion. Run inside one `together`: the phases' local steps may throw, their
// collective steps start with a checkpoint.
bool run_phases(Run& r, bool& stop16, std::string& stop_cause) {
  genomevar& g = r.g;
  RecordWriter& out = r.out;
  const bool plink = !g.plinkfile.empty();
  InputRegistry inputs;
  {
    driver::write_banner(out);
    write_echo(g, out);
    driver::check_settings(g, r.parfile);
    // Every process holds the same inputs and results, so all agree on the refusal.
    inputs = driver::register_inputs(g, r.parfile);
    driver::check_results(g, inputs, r.console);
    if (plink) {
      open_plink_files(g);
    } else {
      open_marker_files(g);
    }
    g.npdg = 0;
    if (driver::a_needed(g)) count_pedigree(g);
    if (plink) {
      count_plink_loci(g);
      count_plink_animals(g);
      read_plink_ids(g, out);
    } else {
      count_loci(g);
      count_animals(g, r.err);
      read_ids(g, out);
    }
    warn_about_ids(g, plink ? file_name(g.plinkfile) + ".fam" : file_name(g.mkfile),
                   driver::a_needed(g),
                   g.out_ig == 1 && g.out_format == 0 ? file_name(g.igmatrixfile) : "", r.err);
    g.nbase = 0;
    if (g.freqmethod == 10) {
      read_base_list(g, out);
      find_base_animals(g, out);
    }
  }
  mpi::checkpoint(r.comm());

  const int nb = mpi::block_size(g.nanimals, r.grid);
  const bool blend = g.p_amatrix > kSmallThreshold;
  mpi::DistMatrix am;
  driver::Timer timer;
  if (driver::a_needed(g)) {
    timer.start();
    const bool diagnostics = !file_name(g.diagfile).empty();
    if (!pedigree_phase(r, am, nb, blend || g.agscale > 0 || diagnostics)) return false;
    timer.report(out, "Time used for A-matrix = ");
  }

  // This process keeps the genotypes of its blocks' animals alone; the per-locus statistics are
  // combined across processes inside code_markers, whose failures come after its reductions.
  GenotypeShare share = mpi::share_for(r.grid, g.nanimals, nb);
  timer.start();
  if (plink) {
    read_plink_genotypes(g, out, &share);
  } else {
    read_genotypes(g, out, &share);
  }
  code_markers(g, out, r.err, &share);
  const std::uint64_t missing = mpi::count_missing(r.grid, g, share);
  const kernel::ProductPath path = mpi::agree_product_path(r.grid, g, missing);
  mpi::PackedClasses classes(std::move(g.xclass), share.keep.size(),
                              static_cast<std::size_t>(std::max(g.nloci, 0)));
  timer.report(out, "Time used for organizing marker data");

  mpi::DistMatrix gm = mpi::make_matrix(r.grid, out, "gmatrix", g.nanimals, nb);
  // A process that could not have its blocks stops the others before they form theirs.
  mpi::checkpoint(r.comm());
  timer.start();
  mpi::form_local_g(g, classes, share, path, thread_budget(), out, gm);
  classes = mpi::PackedClasses();
  g.xvalue.reset();
  g.xcentred.reset();
  g.mfreq.reset();
  timer.report(out, "Time used for calculate MxM'");
  g.nneg = mpi::count_negatives(gm);

  timer.start();
  mpi::adjust_g(g, gm, am, out);
  timer.report(out, "Time used for adjust G matrix");
  mpi::write_diagnostics(g, gm, driver::a_needed(g) ? &am : nullptr,
                          g.gparent.empty() ? nullptr : g.gparent.data(), r.err, inputs);
  am = mpi::DistMatrix();
  out.blank();
  out.line(" G-matrix has been built successfully");

  if (g.out_g == 1) {
    if (const grm::NonFinite bad = mpi::first_nonfinite_upper(gm); bad.found) {
      r.err << "relmat: warning: " << file_name(g.gmatrixfile) << ": "
            << grm::nonfinite_cause(g, bad) << "; the G file holds it as computed\n";
    }
    if (g.out_format == 0) {
      mpi::write_upper_file(g, gm, file_name(g.gmatrixfile), false, 1.0);
    } else {
      mpi::write_binary(g, gm, file_name(g.gmatrixfile), binary_precision(g.out_format), nullptr);
    }
  }

  if (g.out_ig > 0) {
    double logdet = 1.0;
    timer.start();
    if (!mpi::invert_g(g, gm, out, logdet, &stop_cause)) {
      stop16 = true;
      return false;
    }
    timer.report(out, "Time used for calculate inv_G matrix");
    if (g.out_ig == 1) {
      if (g.out_format == 0) {
        mpi::write_upper_file(g, gm, file_name(g.igmatrixfile), true, logdet);
      } else {
        mpi::write_binary(g, gm, file_name(g.igmatrixfile), binary_precision(g.out_format),
                           &logdet);
      }
    }
  }
  out.blank();
  out.line("Inversed G-matrix has been built successfully");
  return true;
}

}  // namespace

int run_relmat_mpi(MPI_Comm comm, OutFile& stdout_file, std::ostream& err,
                   const std::string& parfile) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // The other processes write their console and warnings where nobody reads them.
  OutFile quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null", true);
  std::ostringstream quiet_err;
  OutFile& console_file = rank == 0 ? stdout_file : quiet;
  std::ostream& warn = rank == 0 ? err : quiet_err;
  RecordWriter out(console_file);
  int status = kExitOk;
  std::string diagnostic;
  try {
    mpi::ProcessGrid grid(comm);
    genomevar g;
    bool stop16 = false;
    std::string stop_cause;
    // A failure on one process joins the others' next agreement, so every process leaves the
    // run at the same step with the same error.
    together(comm, [&] {
      FreeReader par(parfile);
      std::vector<std::string> warnings;
      read_parameters(g, par, warnings);
      for (const std::string& w : warnings) warn << "relmat: warning: " << w << '\n';
      Run r{grid, g, out, warn, parfile, console_file};
      run_phases(r, stop16, stop_cause);
    });
    if (stop16) {
      status = kExitStop16;
      diagnostic = stop_cause;
    }
  } catch (const Error& e) {
    status = e.status();
    diagnostic = e.what();
  } catch (const std::bad_alloc&) {
    status = kExitMemory;
    diagnostic = "out of memory";
  }
  try {
    console_file.flush();
  } catch (const Error& e) {
    if (status == kExitOk || status == kExitStop16) status = kExitOutput;
    if (diagnostic.empty()) diagnostic = e.what();
  }
  // Standard output is the first process's alone, so its status counts for all.
  MPI_Bcast(&status, 1, MPI_INT, 0, comm);
  if (rank == 0) {
    if (!diagnostic.empty()) err << "relmat: " << diagnostic << '\n';
    if (status == kExitStop16) err << "16\n";
    err.flush();
  }
  return status;
}

}  // namespace relmat
