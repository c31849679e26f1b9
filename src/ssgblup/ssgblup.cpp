#include "ssgblup/ssgblup.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/threads.hpp"
#include "grm/grm.hpp"
#include "pedigree/groups.hpp"
#include "pedigree/metafounders.hpp"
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
bool has_groups(const settings& s) { return !file_name(s.groupfile).empty(); }
bool writes_q(const settings& s) { return s.out_qmatrix == 1 && has_groups(s); }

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
    // The sum covers one triangle, so it is doubled over the n(n - 1) elements off the diagonal: n
    // = 3 with a sum of 1.5 gives 3 / 6 = 0.5. Sizes 0 and 1 would divide by zero and report 0.
    out.label("Mean off-diagonal of " + name, kLabelWidth)
        .real(n > 1 ? 2.0 * off / (nd * (nd - 1.0)) : 0.0)
        .end();
    out.blank();
    out.text("Time used for " + name + " = ").real(seconds).end();
  }
};

// Needs no reduction over the processes, since each one holds the whole of A⁻¹.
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
  // The threshold must come from the largest diagonal of the whole matrix, or the count would
  // depend on how the matrix is shared out.
  be.max(&largest, 1);
  const double tiny = 1e-12 * largest;
  double sums[2] = {0.0, 0.0};
  i64 nz = 0;
  for_each_upper_run(m, [&](i64 j, i64 i0, const double* p, i64 len, i64, i64) {
    for (i64 t = 0; t < len; ++t) {
      // Column j's run starts at row i0, so the element is on the diagonal when i0 + t equals j.
      sums[i0 + t == j ? 0 : 1] += p[t];
      // The second test matters when the whole diagonal is 0: the threshold is then 0 as well, and
      // exact zeros would pass the first test.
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

// `logdet`: of the matrix m inverts, for the layouts that open with it (the default one has no
// header here).
void write_dense(const settings& s, Backend& be, const Matrix& m, const std::string& padded,
                 const std::int32_t* ids, const InputRegistry& inputs, const IdTable* names,
                 const double* logdet = nullptr) {
  const sink::Layout l = sink::layout(s.out_format, s.out_layout);
  sink::write_dense(be, file_name(padded), l, m, ids, nullptr, sink::records(l) ? logdet : nullptr,
                    inputs, names);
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
  if (ainv.record.empty() && ainv.groups == 0) return r;
  r.held_ids.reserve(static_cast<std::size_t>(ainv.n));
  if (ainv.record.empty()) {
    r.held_ids.assign(ped.graph.ids(), ped.graph.ids() + ped.graph.n);
  } else {
    for (const i32 p : ainv.record) r.held_ids.push_back(ped.graph.ids()[p]);
    r.held_pos.reserve(ped.pos.size());
    for (const i32 p : ped.pos) r.held_pos.push_back(ainv.row(p));
    r.pos = r.held_pos.data();
  }
  // The group equations' records are keyed by the group names.
  r.held_ids.insert(r.held_ids.end(), ped.graph.group_names.begin(), ped.graph.group_names.end());
  r.ids = r.held_ids.data();
  return r;
}

// H⁻¹ with the QP transformation: the genomic block D = τG⁻¹ - ωA22⁻¹ carried to the group
// equations through Q2 (the genotyped rows of Q), [D, -D Q2; -Q2' D, Q2' D Q2]. D's own elements
// stay with the writer; the two other blocks are added to A*⁻¹'s rows. Collective: D Q2 is summed
// over the processes' parts of D (its upper triangle), the same on every process.
SparseUpper with_qp_blocks(Backend& be, const SparseUpper& ainv, const Rows& r,
                           const pedigree::Pedigree& ped, const Matrix& d,
                           AllocationReporter& report) {
  const std::size_t ng = ped.pos.size();
  const std::size_t groups = static_cast<std::size_t>(ainv.groups);
  const std::vector<double> q = pedigree::group_fractions(ped.graph, ped.pos.data(), ng);
  std::vector<double> dq(ng * groups, 0.0);  // ng x groups, column-major
  // Each run of a column of D's upper triangle, (i0 .. i0 + len, j), adds to D Q2 twice: the run
  // times Q2's row j down dq's rows i0.., and the mirrored run's dot with Q2's rows i0.. to row j.
  // Each thread owns a range of dq's rows and takes both in column order, so every element sums
  // its terms in the same order whatever the number of threads; groups innermost but one, so
  // that both walk their columns in storage order.
  WorkerPool pool(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(thread_budget()),
                                                         std::max<std::size_t>(ng / 256, 1))));
  const int parts = pool.size();
  pool.run(parts, [&](int part) {
    const i64 r0 = static_cast<i64>(ng) * part / parts;
    const i64 r1 = static_cast<i64>(ng) * (part + 1) / parts;
    for_each_upper_run(d, [&](i64 j, i64 i0, const double* p, i64 len, i64, i64) {
      const std::size_t uj = static_cast<std::size_t>(j);
      // The diagonal element, when the run holds it, is taken once, by the dot.
      const i64 off = i0 + len > j ? j - i0 : len;
      const i64 a0 = std::max(i0, r0) - i0, a1 = std::min(i0 + off, r1) - i0;
      const bool dot = j >= r0 && j < r1;
      if (a0 >= a1 && !dot) return;
      for (std::size_t g = 0; g < groups; ++g) {
        const double* qg = q.data() + g * ng;
        double* dg = dq.data() + g * ng;
        const double qj = qg[uj];
        for (i64 t = a0; t < a1; ++t) dg[static_cast<std::size_t>(i0 + t)] += p[t] * qj;
        if (!dot) continue;
        double sum = 0.0;
        for (i64 t = 0; t < off; ++t) sum += p[t] * qg[static_cast<std::size_t>(i0 + t)];
        if (off < len) dg[uj] += p[off] * qj;
        dg[uj] += sum;
      }
    });
  });
  be.sum(dq.data(), dq.size());
  // The extra terms by row: the genotyped rows' group columns, then the group block's upper
  // triangle.
  const i32 g0 = ainv.animals();
  std::vector<std::vector<std::pair<i32, double>>> extra(static_cast<std::size_t>(ainv.n));
  for (std::size_t k = 0; k < ng; ++k) {
    auto& row = extra[static_cast<std::size_t>(r.pos[k])];
    for (std::size_t g = 0; g < groups; ++g)
      row.emplace_back(g0 + static_cast<i32>(g), -dq[k + g * ng]);
  }
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t h = g; h < groups; ++h) {
      double v = 0.0;
      for (std::size_t k = 0; k < ng; ++k) v += q[k + g * ng] * dq[k + h * ng];
      extra[static_cast<std::size_t>(g0) + g].emplace_back(g0 + static_cast<i32>(h), v);
    }
  }
  std::int64_t total = ainv.nonzeros();
  for (const auto& row : extra) total += static_cast<std::int64_t>(row.size());
  SparseUpper h;
  h.n = ainv.n;
  h.groups = ainv.groups;
  h.logdet_a = ainv.logdet_a;
  h.record = ainv.record;
  h.start = allocate<i64>(report, "Hinv", static_cast<std::size_t>(ainv.n) + 1);
  Array<i32> col = allocate<i32>(report, "Hinv", static_cast<std::size_t>(total));
  Array<double> val = allocate<double>(report, "Hinv", static_cast<std::size_t>(total));
  std::size_t at = 0;
  std::vector<std::pair<i32, double>> merged;
  for (std::size_t p = 0; p < static_cast<std::size_t>(ainv.n); ++p) {
    h.start[p] = static_cast<i64>(at);
    merged.clear();
    for (i64 t = ainv.start[p]; t < ainv.start[p + 1]; ++t)
      merged.emplace_back(ainv.col[static_cast<std::size_t>(t)],
                          ainv.val[static_cast<std::size_t>(t)]);
    merged.insert(merged.end(), extra[p].begin(), extra[p].end());
    // Stable: A*⁻¹'s element first, then the genomic term, on every process alike.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t k = 0; k < merged.size();) {
      const i32 c = merged[k].first;
      double sum = 0.0;
      for (; k < merged.size() && merged[k].first == c; ++k) sum += merged[k].second;
      if (sum == 0.0) continue;
      col[at] = c;
      val[at++] = sum;
    }
  }
  h.start[static_cast<std::size_t>(ainv.n)] = static_cast<i64>(at);
  h.col = allocate<i32>(report, "Hinv", at);
  h.val = allocate<double>(report, "Hinv", at);
  std::copy(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(at), h.col.begin());
  std::copy(val.begin(), val.begin() + static_cast<std::ptrdiff_t>(at), h.val.begin());
  return h;
}

// Q's rows of the genotyped animals (marker-file order): "animal group fraction" records of the
// fractions that are not 0, written by the first process.
class QRecords {
 public:
  QRecords(Backend& be, const pedigree::Pedigree& ped, std::span<const i32> ids)
      : ids_(ids), names_(ped.graph.group_names), mine_(be.first()) {
    q_ = pedigree::group_fractions(ped.graph, ped.pos.data(), ped.pos.size());
  }
  bool next(sink::SparseRecord& r) {
    if (!mine_) return false;
    const std::size_t ng = ids_.size();
    // Animal by animal, each one's groups in group-file order.
    while (at_ < ng * names_.size()) {
      const std::size_t k = at_ / names_.size(), g = at_ % names_.size();
      ++at_;
      const double v = q_[k + g * ng];
      if (v == 0.0) continue;
      r = {place_++, ids_[k], names_[g], v};
      return true;
    }
    return false;
  }

 private:
  std::span<const i32> ids_;
  const std::vector<i32>& names_;
  bool mine_;
  std::vector<double> q_;
  std::size_t at_ = 0;
  i64 place_ = 0;
};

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

double naive_gamma(const Array<double>& mfreq, i32 nloci0) {
  std::vector<double> p;
  for (std::size_t l = 0; l < static_cast<std::size_t>(std::max(nloci0, 0)); ++l) {
    const double* row = mfreq.data() + 5 * l;
    if (row[4] == 1.0) p.push_back(row[2]);
  }
  return pedigree::naive_gamma(p);
}

double mean_of(const Matrix& gm, Backend& be) {
  double sums[2] = {0.0, 0.0};
  for_each_upper_run(gm, [&](i64 j, i64 i0, const double* p, i64 len, i64, i64) {
    for (i64 t = 0; t < len; ++t) sums[i0 + t == j ? 0 : 1] += p[t];
  });
  be.sum(sums, 2);
  const double n = static_cast<double>(gm.n);
  return gm.n > 0 ? (sums[0] + 2.0 * sums[1]) / (n * n) : 0.0;
}

bool wanted(const settings& s) {
  return writes_ainv(s) || writes_a22inv(s) || writes_ga22inv(s) || writes_hinv(s) || writes_q(s);
}

bool needs_g_inverse(const settings& s) { return writes_ga22inv(s) || writes_hinv(s); }

bool needs_a22_inverse(const settings& s) { return writes_a22inv(s) || needs_g_inverse(s); }

void check_settings(const settings& s, const std::string& parfile) {
  const auto refuse = [&](const std::string& why) {
    throw Error(kExitInput, parfile + ": " + why);
  };
  for (const auto& [key, value] :
       {std::pair{"$OUT_QMATRIX", s.out_qmatrix}, std::pair{"$UPG_QP", s.upg_qp},
        std::pair{"$METAFOUNDERS", s.metafounders}}) {
    if (value != 0 && value != 1)
      refuse(std::string(key) + " " + std::to_string(value) + " is neither 0 nor 1");
  }
  if (s.gamma_method < 0 || s.gamma_method > 2) {
    refuse("$GAMMA_METHOD " + std::to_string(s.gamma_method) +
           " is not a method (0: Gamma from $GAMMAFILE, 1: the naive estimate, 2: the method of "
           "moments)");
  }
  if (!has_groups(s)) {
    if (s.out_qmatrix == 1)
      refuse(
          "$OUT_QMATRIX 1 writes Q, the fractions of genes from the groups, but no group file is "
          "named: give it with $GROUPFILE");
    if (s.upg_qp == 1)
      refuse(
          "$UPG_QP 1 carries the genomic block to the group equations, but no group file is named: "
          "give it with $GROUPFILE");
    if (s.metafounders == 1)
      refuse(
          "$METAFOUNDERS 1 takes the groups as metafounders, but no group file is named: give it "
          "with $GROUPFILE");
  } else if (file_name(s.pdgfile) == kNoPedigreeFile) {
    refuse(
        "$GROUPFILE names the groups of the pedigree's unknown parents, but no pedigree file is "
        "named: give it with $PEDIGREEFILE");
  }
  if (s.metafounders == 1) {
    if (s.upg_qp == 1)
      refuse(
          "$UPG_QP 1 is for unknown parent groups; with $METAFOUNDERS 1 the groups are "
          "metafounders, whose H-inverse has no QP form");
    if (s.gamma_method != 0 && s.apy_core > 0) {
      refuse("$GAMMA_METHOD " + std::to_string(s.gamma_method) +
             " estimates Gamma from the full G, which APY ($APY_CORE) does not form: give Gamma "
             "with $GAMMAFILE");
    }
    if (s.gamma_method == 0 && file_name(s.gammafile).empty())
      refuse(
          "$METAFOUNDERS 1 needs Gamma, the relationships of the metafounders: give them with "
          "$GAMMAFILE, or estimate them for one metafounder with $GAMMA_METHOD 1 or 2");
  }
  if (!wanted(s) || file_name(s.pdgfile) != kNoPedigreeFile) return;
  const char* key = writes_ainv(s)      ? "$OUT_AINV"
                    : writes_a22inv(s)  ? "$OUT_A22INV"
                    : writes_ga22inv(s) ? "$OUT_GA22INV"
                    : writes_hinv(s)    ? "$OUT_HINV"
                                        : "$OUT_QMATRIX";
  throw Error(kExitInput, parfile + ": " + key +
                              " asks for a single-step matrix, which is built from the pedigree, "
                              "but no pedigree file is named: give it with $PEDIGREEFILE");
}

std::vector<ResultFile> result_files(const settings& s) {
  std::vector<ResultFile> r;
  const auto dense = [&](bool on, const char* role, const std::string& padded) {
    if (!on) return;
    for (const std::string& f : sink::dense_files(
             file_name(padded), sink::layout(s.out_format, s.out_layout), true, false)) {
      r.push_back({role, f});
    }
  };
  if (writes_ainv(s)) r.push_back({"the A-inverse file", file_name(s.ainvfile)});
  dense(writes_a22inv(s), "the A22-inverse file", s.a22invfile);
  dense(writes_ga22inv(s), "the G-inverse minus A22-inverse file", s.ga22invfile);
  if (writes_hinv(s)) r.push_back({"the H-inverse file", file_name(s.hinvfile)});
  if (writes_q(s)) r.push_back({"the Q file", file_name(s.qfile)});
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

namespace {
// Group equations without metafounders make A*⁻¹ (and H*⁻¹) singular: no matrix they are the
// inverse of, so no log-determinant for the layouts that print one.
bool full_rank(const SparseUpper& ainv, const pedigree::Pedigree& ped) {
  return ainv.groups == 0 || !ped.gamma.value.empty();
}
}  // namespace

void after_pedigree(const settings& s, Backend& be, RecordWriter& out, std::ostream& warn,
                    pedigree::Pedigree& ped, SparseUpper& ainv, const InputRegistry& inputs,
                    const IdTable* names) {
  // The sparse route to A22⁻¹ starts from A⁻¹ too.
  const bool sparse_a22 = needs_a22_inverse(s);
  const bool shown = writes_ainv(s) || writes_hinv(s);
  if (writes_q(s)) {
    std::vector<i32> ids(ped.pos.size());
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = ped.graph.ids()[ped.pos[k]];
    QRecords q(be, ped, ids);
    sink::write_sparse(be, file_name(s.qfile), sink::layout(s.out_format), q, inputs);
  }
  if (!shown && !sparse_a22) return;
  const PhaseStart t0;
  // Every process builds the same A⁻¹ (linear in the records) and writes its share of the rows.
  warn_repeats(ped.graph, file_name(s.pdgfile), warn);
  if (ped.gamma.value.empty()) {
    check_within_family(ped.graph, ped.sparse_a(), file_name(s.pdgfile));
    ainv = henderson_inverse(ped.graph, ped.sparse_a(), out);
  } else {
    ainv = metafounder_inverse(ped.graph, *ped.triangle, ped.gamma, out);
  }
  if (writes_ainv(s)) {
    const Rows r = rows(ainv, ped);
    const SparseLayout layout = sparse_layout(ainv, nullptr, 0, out);
    write_sparse(be, file_name(s.ainvfile), sink::layout(s.out_format, s.out_layout), r.ids, ainv,
                 layout, nullptr, inputs, names, full_rank(ainv, ped) ? &ainv.logdet_a : nullptr);
  }
  if (shown) summarise(ainv).report(out, "Ainv", end_phase("Ainv", t0));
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
        const double norms =
            (ainv.metafounders ? a22_norm1(*ped.triangle, ped.pos.data(), nanimals)
                               : a22_norm1(ped.graph, ped.sparse_a(), ped.pos.data(), nanimals)) *
            grm::norm1_upper(am, be);
        grm::warn_if_nearly_singular(1.0 / norms, kA22, *warn);
      }
      return true;
    }
    // A22^Γ from A^Γ's triangle where metafounders keep it.
    const pedigree::ASource& a =
        ainv.metafounders ? static_cast<const pedigree::ASource&>(*ped.triangle) : ped.sparse_a();
    pedigree::fill_a22(am, a, ped.pos.data());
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
  PhaseStart t0;
  Matrix am;
  double logdet = 0.0;
  if (!invert_a22(be, out, ped, ainv, nanimals, A22Route::kAuto, am, logdet, cause, &warn))
    return false;
  if (s.detneed == 1) {
    out.blank();
    out.label("log determinant of A22matrix", kLabelWidth).real(logdet).end();
  }
  summarise(am, be).report(out, "A22inv", end_phase("A22inv", t0));
  if (writes_a22inv(s))
    write_dense(s, be, am, s.a22invfile, animals.ids.data(), inputs, animals.names, &logdet);
  if (!needs_g_inverse(s)) return true;

  t0 = PhaseStart();
  // In place over every element this process holds: the lower triangle stays the mirror of the
  // upper one where the backend keeps it (one process), as the writers read it.
  const double tau = s.tau, omega = s.omega;
  for_each_run(gm, [&](i64, i64, double* p, i64 len, i64 lc, i64 lr) {
    const double* q = am.column(lc) + lr;
    for (i64 t = 0; t < len; ++t) p[t] = tau * p[t] - omega * q[t];
  });
  am = Matrix();
  const Summary d = summarise(gm, be);
  d.report(out, "GA22inv", end_phase("GA22inv", t0));
  if (writes_ga22inv(s)) {
    write_dense(s, be, gm, s.ga22invfile, animals.ids.data(), inputs, animals.names);
  }

  if (writes_hinv(s)) {
    t0 = PhaseStart();
    const Rows r = rows(ainv, ped);
    SparseUpper qp;
    if (ainv.groups > 0 && s.upg_qp == 1) qp = with_qp_blocks(be, ainv, r, ped, gm, out);
    const SparseUpper& h_sparse = qp.n > 0 ? qp : ainv;
    const SparseLayout layout = sparse_layout(h_sparse, r.pos, nanimals, out);
    // ln|H| = ln|A| - ln|A22| + ln|G| - n ln τ when ω = 1: H⁻¹ - A⁻¹ is then τG⁻¹ - A22⁻¹, and
    // det(H⁻¹) = det(A⁻¹) det(A22) det(τG⁻¹).
    std::optional<double> logdet_h;
    if (s.omega == 1.0 && animals.logdet && full_rank(ainv, ped))
      logdet_h = ainv.logdet_a - logdet + *animals.logdet - nanimals * std::log(tau);
    write_sparse(be, file_name(s.hinvfile), sink::layout(s.out_format, s.out_layout), r.ids,
                 h_sparse, layout, &gm, inputs, animals.names, logdet_h ? &*logdet_h : nullptr);
    Summary h = summarise(h_sparse);
    h.nonzeros = count_nonzeros(be, r.ids, h_sparse, layout, &gm);
    h.diag += d.diag;
    h.off += d.off;
    h.report(out, "Hinv", end_phase("Hinv", t0));
  }
  return true;
}

}  // namespace relmat::ssgblup
