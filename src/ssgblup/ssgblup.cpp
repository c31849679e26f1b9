#include "ssgblup/ssgblup.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "grm/grm.hpp"
#include "pedigree/sparse_a.hpp"
#include "sink/writer.hpp"
#include "ssgblup/a22inv.hpp"
#include "ssgblup/sparse_file.hpp"

namespace relmat::ssgblup {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

using grm::kLabelWidth;

bool writes_ainv(const settings& s) { return s.out_ainv == 1; }
bool writes_a22inv(const settings& s) { return s.out_a22inv == 1; }
bool writes_ga22inv(const settings& s) { return s.out_ga22inv == 1; }
bool writes_hinv(const settings& s) { return s.out_hinv == 1; }

// What a console section shows.
struct Summary {
  i64 n = 0;
  i64 nonzeros = 0;   // of the upper triangle, the diagonal included
  double diag = 0.0;  // sum of the diagonal
  double off = 0.0;   // sum of the upper triangle off the diagonal
  void report(RecordWriter& out, const std::string& name, double seconds) const {
    const double nd = static_cast<double>(n);
    out.blank();
    out.label("Size of " + name, kLabelWidth).integer(n).end();
    out.label("Nonzeros of " + name + " (upper triangle)", kLabelWidth).integer(nonzeros).end();
    out.label("Mean diagonal of " + name, kLabelWidth).real(n > 0 ? diag / nd : 0.0).end();
    out.label("Mean off-diagonal of " + name, kLabelWidth)
        .real(n > 1 ? 2.0 * off / (nd * (nd - 1.0)) : 0.0)
        .end();
    out.blank();
    out.text("Time used for " + name + " = ").real(seconds).end();
  }
};

Summary summarise(const SparseUpper& a) {
  Summary s;
  s.n = a.n;
  s.nonzeros = a.nonzeros();
  for (i32 p = 0; p < a.n; ++p) {
    for (i64 t = a.start[static_cast<std::size_t>(p)]; t < a.start[static_cast<std::size_t>(p) + 1];
         ++t) {
      (a.col[static_cast<std::size_t>(t)] == p ? s.diag : s.off) +=
          a.val[static_cast<std::size_t>(t)];
    }
  }
  return s;
}

// Collective. An element counts as nonzero from 1e-12 of the largest diagonal element on: exact
// zeros of one factorisation are rounding residues of another (LAPACK against ScaLAPACK).
Summary summarise(const Matrix& m, Backend& be) {
  double largest = 0.0;
  for_each_diagonal(m, [&](i64, double v, i64, i64) { largest = std::max(largest, std::fabs(v)); });
  be.max(&largest, 1);
  const double tiny = 1e-12 * largest;
  double sums[2] = {0.0, 0.0};
  i64 nz = 0;
  for_each_upper_run(m, [&](i64 j, i64 i0, const double* p, i64 len, i64, i64) {
    for (i64 t = 0; t < len; ++t) {
      sums[i0 + t == j ? 0 : 1] += p[t];
      nz += std::fabs(p[t]) >= tiny && p[t] != 0.0;
    }
  });
  be.sum(sums, 2);
  Summary s;
  s.n = m.n;
  s.nonzeros = be.sum(nz);
  s.diag = sums[0];
  s.off = sums[1];
  return s;
}

void write_dense(const settings& s, Backend& be, const Matrix& m, const std::string& padded,
                 const std::int32_t* ids, const InputRegistry& inputs) {
  sink::write_dense(be, file_name(padded), sink::layout(s.out_format), m, ids, nullptr, nullptr,
                    inputs);
}

// The animal IDs of A⁻¹'s rows and the rows of the genotyped animals: the pedigree's own arrays
// unless a later record of an ID has no row.
struct Rows {
  std::vector<i32> held_ids, held_pos;
  const i32* ids = nullptr;
  const i32* pos = nullptr;
};
Rows rows(const SparseUpper& ainv, const pedigree::Pedigree& ped) {
  Rows r;
  r.ids = ped.graph.ids();
  r.pos = ped.pos.data();
  if (ainv.record.empty()) return r;
  r.held_ids.reserve(ainv.record.size());
  for (const i32 p : ainv.record) r.held_ids.push_back(ped.graph.ids()[p]);
  r.held_pos.reserve(ped.pos.size());
  for (const i32 p : ped.pos) r.held_pos.push_back(ainv.row(p));
  r.ids = r.held_ids.data();
  r.pos = r.held_pos.data();
  return r;
}

// One line naming the records A⁻¹ leaves out (the first kListed), each with the record kept.
void warn_repeats(const pedigree::Graph& graph, const std::string& pedigree_name,
                  std::ostream& warn) {
  constexpr std::size_t kListed = 20;
  const std::size_t n = graph.repeats.size();
  if (n == 0) return;
  warn << "relmat: warning: " << pedigree_name << ": " << n
       << (n == 1 ? " record repeats" : " records repeat")
       << " the animal ID of an earlier record; the single-step matrices take the first record of "
          "an ID only"
       << (n > kListed ? "; the first " + std::to_string(kListed) + ": " : ": ");
  for (std::size_t k = 0; k < std::min(n, kListed); ++k) {
    const pedigree::Graph::Repeat& r = graph.repeats[k];
    warn << (k > 0 ? ", " : "") << "record " << r.later + 1 << " (animal " << graph.ids()[r.later]
         << ", record " << r.first + 1 << " kept)";
  }
  warn << '\n';
}

}  // namespace

bool wanted(const settings& s) {
  return writes_ainv(s) || writes_a22inv(s) || writes_ga22inv(s) || writes_hinv(s);
}

bool needs_g_inverse(const settings& s) { return writes_ga22inv(s) || writes_hinv(s); }

bool needs_a22_inverse(const settings& s) { return writes_a22inv(s) || needs_g_inverse(s); }

void check_settings(const settings& s, const std::string& parfile) {
  if (!wanted(s) || file_name(s.pdgfile) != kNoPedigreeFile) return;
  const char* key = writes_ainv(s)      ? "$OUT_AINV"
                    : writes_a22inv(s)  ? "$OUT_A22INV"
                    : writes_ga22inv(s) ? "$OUT_GA22INV"
                                        : "$OUT_HINV";
  throw Error(kExitInput, parfile + ": " + key +
                              " asks for a single-step matrix, which is built from the pedigree, "
                              "but no pedigree file is named: give it with $PEDIGREEFILE");
}

std::vector<ResultFile> result_files(const settings& s) {
  std::vector<ResultFile> r;
  const auto dense = [&](bool on, const char* role, const std::string& padded) {
    if (!on) return;
    for (const std::string& f :
         sink::dense_files(file_name(padded), sink::layout(s.out_format), true, false)) {
      r.push_back({role, f});
    }
  };
  if (writes_ainv(s)) r.push_back({"the A-inverse file", file_name(s.ainvfile)});
  dense(writes_a22inv(s), "the A22-inverse file", s.a22invfile);
  dense(writes_ga22inv(s), "the G-inverse minus A22-inverse file", s.ga22invfile);
  if (writes_hinv(s)) r.push_back({"the H-inverse file", file_name(s.hinvfile)});
  return r;
}

void check_memory(const settings& s, i32 nanimals, Backend& be, AllocationReporter& report) {
  if (!needs_a22_inverse(s)) return;
  // A22⁻¹ next to G⁻¹: two n x n matrices, shared out over the processes.
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(nanimals, 0));
  const std::uint64_t p = static_cast<std::uint64_t>(be.processes());
  const std::uint64_t part = (count_product(n, n) + p - 1) / p;
  check_allocatable(report, "A22inv and gmatrix", count_product(2, part), sizeof(double));
}

void after_pedigree(const settings& s, Backend& be, RecordWriter& out, std::ostream& warn,
                    pedigree::Pedigree& ped, SparseUpper& ainv, const InputRegistry& inputs) {
  // The sparse route to A22⁻¹ starts from A⁻¹ too.
  const bool sparse_a22 = needs_a22_inverse(s);
  const bool shown = writes_ainv(s) || writes_hinv(s);
  if (!shown && !sparse_a22) return;
  const double t0 = cpu_seconds();
  // Every process builds the same A⁻¹ (linear in the records) and writes its share of the rows.
  warn_repeats(ped.graph, file_name(s.pdgfile), warn);
  check_within_family(ped.graph, ped.sparse_a(), file_name(s.pdgfile));
  ainv = henderson_inverse(ped.graph, ped.sparse_a(), out);
  if (writes_ainv(s)) {
    const Rows r = rows(ainv, ped);
    const SparseLayout layout = sparse_layout(ainv, nullptr, 0, out);
    write_sparse(be, file_name(s.ainvfile), sink::layout(s.out_format), r.ids, ainv, layout,
                 nullptr, inputs);
  }
  if (shown) summarise(ainv).report(out, "Ainv", cpu_seconds() - t0);
  if (!writes_hinv(s) && !sparse_a22) ainv = SparseUpper();
}

namespace {
// A22 is as singular as the pedigree makes it: genotyped animals it cannot tell apart.
constexpr grm::Checked kA22 = {"A22 (A among the genotyped animals)",
                               "genotyped animals that the pedigree can hardly tell apart (full "
                               "sibs of fully inbred parents, say) make it so"};
}  // namespace

bool invert_a22(Backend& be, RecordWriter& out, pedigree::Pedigree& ped, const SparseUpper& ainv,
                i32 nanimals, A22Route route, Matrix& am, double& logdet, std::string* cause,
                std::ostream* warn) {
  std::optional<SparseA22> sparse;
  if (route != A22Route::kDense) {
    // Every process orders and factorises A¹¹ alike and solves for its own columns.
    const Rows r = rows(ainv, ped);
    sparse.emplace(ainv, r.pos, nanimals);
    if (route == A22Route::kAuto && !sparse->faster_than_dense()) sparse.reset();
  }
  if (sparse || nanimals == 0 || ped.a22.n != nanimals) {
    ped.a22 = Matrix();
    am = be.make_matrix(out, "A22inv", nanimals);
    be.checkpoint();
    if (sparse) {
      logdet = sparse->invert(am);
      // No factor of A22 here to estimate from: its condition from both norms, ‖A22‖₁ exact
      // from the pedigree in linear time, ‖A22⁻¹‖₁ from the inverse formed (a pass over it).
      if (warn) {
        const double norms = a22_norm1(ped.graph, ped.sparse_a(), ped.pos.data(), nanimals) *
                             grm::norm1_upper(am, be);
        grm::warn_if_nearly_singular(1.0 / norms, kA22, *warn);
      }
      return true;
    }
    pedigree::fill_a22(am, ped.sparse_a(), ped.pos.data());
  } else {
    am = std::move(ped.a22);
  }
  // A22 is positive definite for every pedigree (A = T D T' with D > 0); a failure here is one
  // of rounding or of the machine, reported as the inversion of G reports its own. Nearly
  // singular it may be, and then it gets G's warning.
  if (const int s = warn ? grm::factorise_checked(am, be, kA22, *warn) : be.factorise(am); s != 0) {
    out.blank();
    out.text("POTRF information for A22-matrix = ").integer(s).end();
    if (cause) {
      *cause = "A22, A among the genotyped animals, cannot be factorised: LAPACK status " +
               std::to_string(s) +
               (s > 0 ? " (its leading minor of order " + std::to_string(s) +
                            " is not positive definite in double precision)"
                      : std::string());
    }
    return false;
  }
  double l = 0.0;
  for_each_diagonal(am, [&](i64, double v, i64, i64) { l += std::log(v); });
  logdet = 2.0 * be.sum(l);
  if (const int s = be.invert_factor(am); s != 0) {
    out.blank();
    out.text("POTRI information for A22-matrix").integer(s).end();
    if (cause) {
      *cause =
          "A22, A among the genotyped animals, cannot be inverted from its factor: LAPACK "
          "status " +
          std::to_string(s);
    }
    return false;
  }
  return true;
}

bool after_g_inverse(const settings& s, const Genotyped& animals, Backend& be, RecordWriter& out,
                     std::ostream& warn, Matrix& gm, pedigree::Pedigree& ped,
                     const SparseUpper& ainv, const InputRegistry& inputs, std::string* cause) {
  if (!needs_a22_inverse(s)) return true;
  const i32 nanimals = static_cast<i32>(animals.ids.size());
  double t0 = cpu_seconds();
  Matrix am;
  double logdet = 0.0;
  if (!invert_a22(be, out, ped, ainv, nanimals, A22Route::kAuto, am, logdet, cause, &warn))
    return false;
  if (s.detneed == 1) {
    out.blank();
    out.label("log determinant of A22matrix", kLabelWidth).real(logdet).end();
  }
  summarise(am, be).report(out, "A22inv", cpu_seconds() - t0);
  if (writes_a22inv(s)) write_dense(s, be, am, s.a22invfile, animals.ids.data(), inputs);
  if (!needs_g_inverse(s)) return true;

  t0 = cpu_seconds();
  // In place over every element this process holds: the lower triangle stays the mirror of the
  // upper one where the backend keeps it (one process), as the writers read it.
  const double tau = s.tau, omega = s.omega;
  for_each_run(gm, [&](i64, i64, double* p, i64 len, i64 lc, i64 lr) {
    const double* q = am.column(lc) + lr;
    for (i64 t = 0; t < len; ++t) p[t] = tau * p[t] - omega * q[t];
  });
  am = Matrix();
  const Summary d = summarise(gm, be);
  d.report(out, "GA22inv", cpu_seconds() - t0);
  if (writes_ga22inv(s)) {
    write_dense(s, be, gm, s.ga22invfile, animals.ids.data(), inputs);
  }

  if (writes_hinv(s)) {
    t0 = cpu_seconds();
    const Rows r = rows(ainv, ped);
    const SparseLayout layout = sparse_layout(ainv, r.pos, nanimals, out);
    write_sparse(be, file_name(s.hinvfile), sink::layout(s.out_format), r.ids, ainv, layout, &gm,
                 inputs);
    Summary h = summarise(ainv);
    h.nonzeros = count_nonzeros(be, ped.graph.ids(), ainv, layout, &gm);
    h.diag += d.diag;
    h.off += d.off;
    h.report(out, "Hinv", cpu_seconds() - t0);
  }
  return true;
}

}  // namespace relmat::ssgblup
