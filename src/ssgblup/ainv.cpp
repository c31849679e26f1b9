/*
 * Builds the inverse of a pedigree's relationship matrix as the upper triangle of a sparse matrix
 * by rows, straight from the records and without forming the matrix itself. Each record adds the
 * outer product of a vector of at most a few non-zeros, divided by its within-family variance. The
 * plain and the metafounder builds differ in that variance and in the Gamma terms, and share one
 * assembly that walks the terms twice, to count and then to fill, so both walks must give the same
 * terms. The plain build divides without testing, so check_within_family has to pass first; the
 * metafounder build tests for itself.
 */
#include "ssgblup/ainv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "pedigree/sparse_a.hpp"

namespace relmat::ssgblup {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// The terms one record adds: its own v = e_i - e_s/2 - e_d/2 with a parent known twice merged.
struct Family {
  // Three slots are enough as long as each parent side gives a parent or a group, not both: add()
  // does not check the bound.
  i32 idx[3];
  double c[3];
  int m = 0;
  void add(i32 p, double v) {
    // Merging keeps the indices distinct. With one animal as both sire and dam, -1/2 and -1/2
    // become a single -1, so the outer product has 2 x 2 elements and the parent's diagonal gets
    // the full term.
    for (int k = 0; k < m; ++k) {
      if (idx[k] == p) {
        c[k] += v;
        return;
      }
    }
    idx[m] = p;
    c[m++] = v;
  }
};

// Henderson's within-family variance D(i), as pedigree/sparse_a.hpp takes it.
double within_family(const pedigree::Graph& graph, const pedigree::SparseA& a, i32 i) {
  // Non-inbred parents give 0.5; a sire with F = 0.25 and a dam with F = 0 give 0.5 - 0.0625 =
  // 0.4375.
  const i32 s = graph.sire()[i], d = graph.dam()[i];
  if (s >= 0 && d >= 0) return 0.5 - 0.25 * (a.inbreeding(s) + a.inbreeding(d));
  if (s >= 0 || d >= 0) return 0.75 - 0.25 * a.inbreeding(s >= 0 ? s : d);
  return 1.0;
}

// Below this fraction of its leading term (1/2 with both parents known, 3/4 with one) D(i) is
// taken as 0. The inbreeding coefficients carry rounding errors of some 1e-16 per generation, so
// a D that is truly 0 (both parents fully inbred, F = 1) comes out as such a residue of either
// sign; a D this small in earnest needs some 40 generations of selfing, and its inverse would
// carry no exact digit anyway.
constexpr double kNoMendelianSampling = 1e-12;

// Record position -> row, -1 for a later record of an ID; empty when there is none.
std::vector<i32> rows_of(const pedigree::Graph& graph) {
  std::vector<i32> row;
  if (graph.repeats.empty()) return row;
  row.assign(static_cast<std::size_t>(graph.n), 0);
  for (const pedigree::Graph::Repeat& r : graph.repeats)
    row[static_cast<std::size_t>(r.later)] = -1;
  // Rows are numbered over the records kept: of four records with the third a repeat, the rows are
  // 0, 1, -1, 2.
  i32 next = 0;
  for (i32& v : row) v = v < 0 ? -1 : next++;
  return row;
}

}  // namespace

void check_within_family(const pedigree::Graph& graph, const pedigree::SparseA& a,
                         const std::string& pedigree_name) {
  const std::vector<i32> row = rows_of(graph);
  for (i32 i = 0; i < graph.n; ++i) {
    const i32 s = graph.sire()[i], d = graph.dam()[i];
    // Without known parents D is 1 and cannot fail; a later record of an ID adds no terms, so its
    // D is never divided by.
    if ((s < 0 && d < 0) || (!row.empty() && row[static_cast<std::size_t>(i)] < 0)) continue;
    const double lead = s >= 0 && d >= 0 ? 0.5 : 0.75;
    const double v = within_family(graph, a, i);
    // Written as "large enough, go on", so that a NaN variance also ends in the error.
    if (v >= kNoMendelianSampling * lead) continue;
    char d_text[32];
    std::snprintf(d_text, sizeof d_text, "%.3g", v);
    throw Error(kExitInput, pedigree_name + ": record " + std::to_string(i + 1) + ": animal " +
                                std::to_string(graph.ids()[i]) +
                                " has no Mendelian sampling variance (d = " + d_text +
                                ", its parents being fully inbred), which no sexual population "
                                "has: A is singular and has no inverse");
  }
}

namespace {

// The terms in rows (`row` from rows_of): a parent is always the first record of its ID.
template <class Dvar, class F>
void for_each_term(const pedigree::Graph& graph, const Dvar& dvar, const std::vector<i32>& row,
                   const std::vector<double>& gamma_inverse, F&& f) {
  const i32* sire = graph.sire();
  const i32* dam = graph.dam();
  const auto at = [&](i32 p) { return row.empty() ? p : row[static_cast<std::size_t>(p)]; };
  // The group equations after the animals' rows.
  const i32 group0 = graph.n - static_cast<i32>(graph.repeats.size());
  for (i32 i = 0; i < graph.n; ++i) {
    if (at(i) < 0) continue;
    const i32 s = sire[i], d = dam[i];
    // With two distinct, non-inbred parents D = 0.5 and alpha = 2: the record adds 2 to its own
    // diagonal, -1 between itself and each parent, and 0.5 to each parent's diagonal and between
    // the parents.
    const double alpha = 1.0 / dvar(i);
    Family fam;
    fam.add(at(i), 1.0);
    if (s >= 0) fam.add(at(s), -0.5);
    // A parent side's group takes the -1/2 in its own equation, so two sides of the same group
    // merge into -1 there.
    if (const i32 g = graph.sire_group(i); g >= 0) fam.add(group0 + g, -0.5);
    if (d >= 0) fam.add(at(d), -0.5);
    if (const i32 g = graph.dam_group(i); g >= 0) fam.add(group0 + g, -0.5);
    for (int x = 0; x < fam.m; ++x) {
      for (int y = 0; y < fam.m; ++y) {
        const i32 p = fam.idx[x], q = fam.idx[y];
        // The loops meet each pair in both orders; keeping p <= q emits it once, in the upper
        // triangle that SparseUpper stores.
        if (p > q || (p == q && x != y)) continue;
        f(p, q, alpha * fam.c[x] * fam.c[y]);
      }
    }
  }
  // Metafounders: Γ⁻¹ in their block.
  const std::size_t k = static_cast<std::size_t>(graph.groups());
  if (gamma_inverse.empty()) return;
  for (std::size_t g = 0; g < k; ++g)
    for (std::size_t h = g; h < k; ++h)
      f(group0 + static_cast<i32>(g), group0 + static_cast<i32>(h), gamma_inverse[g + h * k]);
}

}  // namespace

// The 1-norm of A22 is its largest column sum. One product of A with the indicator of the chosen
// animals gives all these sums, and no absolute values are needed because relationships in A are
// not negative. An empty choice gives 0.
double a22_norm1(const pedigree::Graph& graph, const pedigree::SparseA& a, const i32* pos, i32 ng) {
  const std::vector<double> y = pedigree::a_times_indicator(graph, a, pos, ng);
  double norm = 0.0;
  for (i32 k = 0; k < ng; ++k) norm = std::max(norm, y[static_cast<std::size_t>(pos[k])]);
  return norm;
}

// The same norm taken column by column, holding one column of ng values rather than the whole
// block.
double a22_norm1(const pedigree::TabularA& a, const i32* pos, i32 ng) {
  std::vector<double> col(static_cast<std::size_t>(ng));
  double norm = 0.0;
  for (i32 l = 0; l < ng; ++l) {
    a.block(pos, ng, pos + l, 1, col.data(), static_cast<std::size_t>(ng));
    double sum = 0.0;
    for (const double v : col) sum += std::fabs(v);
    norm = std::max(norm, sum);
  }
  return norm;
}

// Needs p <= q, since the lower triangle is not stored: a swapped pair reads as 0. The binary
// search relies on the ascending columns that assemble() leaves in each row.
double SparseUpper::at(i32 p, i32 q) const {
  const i32* b = col.data() + start[static_cast<std::size_t>(p)];
  const i32* e = col.data() + start[static_cast<std::size_t>(p) + 1];
  const i32* it = std::lower_bound(b, e, q);
  return it != e && *it == q ? val[static_cast<std::size_t>(it - col.data())] : 0.0;
}

// `pos` must be the first record of its ID. With kept records 0, 1, 3, position 3 is row 2, while
// the dropped position 2 would also give 2, the row of the next record.
i32 SparseUpper::row(i32 pos) const {
  if (record.empty()) return pos;
  return static_cast<i32>(std::lower_bound(record.begin(), record.end(), pos) - record.begin());
}

namespace {

template <class Dvar>
SparseUpper assemble(const pedigree::Graph& graph, const Dvar& dvar,
                     const std::vector<double>& gamma_inverse, double logdet_gamma,
                     AllocationReporter& report) {
  const std::vector<i32> rows = rows_of(graph);
  const i32 n = graph.n - static_cast<i32>(graph.repeats.size()) + graph.groups();
  const std::size_t un = static_cast<std::size_t>(n);
  SparseUpper r;
  r.n = n;
  r.groups = graph.groups();
  r.metafounders = !gamma_inverse.empty();
  r.start = allocate<i64>(report, "Ainv", un + 1);
  if (n == 0) return r;
  // A = T D T' with T unit triangular, so log|A| is the sum of log D, plus log|Gamma| with
  // metafounders. Two founders and their child give 0 + 0 + log 0.5. Repeated records are left
  // out, or their D would count twice.
  r.logdet_a = logdet_gamma;
  for (i32 i = 0; i < graph.n; ++i) {
    if (rows.empty() || rows[static_cast<std::size_t>(i)] >= 0) r.logdet_a += std::log(dvar(i));
  }
  if (!rows.empty()) {
    r.record.reserve(un);
    for (i32 i = 0; i < graph.n; ++i) {
      if (rows[static_cast<std::size_t>(i)] >= 0) r.record.push_back(i);
    }
  }
  // Terms bucketed by row (a counting sort), then each row sorted by column and summed.
  for_each_term(graph, dvar, rows, gamma_inverse,
                [&](i32 p, i32, double) { ++r.start[static_cast<std::size_t>(p) + 1]; });
  // Counts were put one slot ahead, so the running sum turns them into row starts: 0, 2, 0, 3
  // becomes 0, 2, 2, 5.
  std::partial_sum(r.start.begin(), r.start.end(), r.start.begin());
  const std::size_t terms = static_cast<std::size_t>(r.start[un]);
  Array<i32> tcol = allocate<i32>(report, "Ainv", terms);
  Array<double> tval = allocate<double>(report, "Ainv", terms);
  {
    // A separate cursor per row leaves r.start unchanged for the compaction below.
    Array<i64> next = allocate<i64>(report, "Ainv", un);
    std::copy(r.start.begin(), r.start.begin() + n, next.begin());
    for_each_term(graph, dvar, rows, gamma_inverse, [&](i32 p, i32 q, double v) {
      const std::size_t at = static_cast<std::size_t>(next[static_cast<std::size_t>(p)]++);
      tcol[at] = q;
      tval[at] = v;
    });
  }
  std::vector<std::pair<i32, double>> row;
  i64 kept = 0;
  for (std::size_t p = 0; p < un; ++p) {
    // Both bounds are read before start[p] is overwritten with the compacted start; start[p + 1]
    // still holds its old value here.
    const i64 b = r.start[p], e = r.start[p + 1];
    r.start[p] = kept;
    row.clear();
    for (i64 t = b; t < e; ++t) row.emplace_back(tcol[t], tval[t]);
    // Stable: the terms of one element are summed in record order, the same on every process.
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t k = 0; k < row.size();) {
      const i32 c = row[k].first;
      double sum = 0.0;
      for (; k < row.size() && row[k].first == c; ++k) sum += row[k].second;
      // Exact cancellation does occur: a sire and his non-inbred daughter have -1 from her record,
      // and two non-inbred-parent matings between them add 0.5 each.
      if (sum == 0.0) continue;
      tcol[static_cast<std::size_t>(kept)] = c;  // kept <= b: the slots are already read
      tval[static_cast<std::size_t>(kept)] = sum;
      ++kept;
    }
  }
  r.start[un] = kept;
  r.col = allocate<i32>(report, "Ainv", static_cast<std::size_t>(kept));
  r.val = allocate<double>(report, "Ainv", static_cast<std::size_t>(kept));
  std::copy(tcol.begin(), tcol.begin() + kept, r.col.begin());
  std::copy(tval.begin(), tval.begin() + kept, r.val.begin());
  return r;
}

}  // namespace

// The empty Gamma inverse marks the result as without metafounders; any group equations then hold
// the records' terms alone.
SparseUpper henderson_inverse(const pedigree::Graph& graph, const pedigree::SparseA& a,
                              AllocationReporter& report) {
  return assemble(
      graph, [&](i32 i) { return within_family(graph, a, i); }, {}, 0.0, report);
}

// A parent's diagonal element is 1 + F, so two non-inbred parents give 1 - 0.25 * 2 = 0.5, as in
// within_family. For an unknown parent the group's diagonal of Gamma stands in, at index g * (k +
// 1) of the k x k array: with 0.4 on both sides D is 0.8.
double metafounder_dvar(const pedigree::Graph& graph, const pedigree::TabularA& a,
                        const std::vector<double>& gamma, i32 i) {
  const std::size_t k = static_cast<std::size_t>(graph.groups());
  const auto self = [&](i32 parent, i32 group) {
    if (parent >= 0) return a.self(parent);
    if (group >= 0) return gamma[static_cast<std::size_t>(group) * (k + 1)];
    return 0.0;
  };
  return 1.0 - 0.25 * (self(graph.sire()[i], graph.sire_group(i)) +
                       self(graph.dam()[i], graph.dam_group(i)));
}

SparseUpper metafounder_inverse(const pedigree::Graph& graph, const pedigree::TabularA& a,
                                const pedigree::Gamma& gamma, AllocationReporter& report) {
  // This runs ahead of assemble(), which divides by D and takes its logarithm. The limit is 5e-13
  // whichever parents are known.
  for (i32 i = 0; i < graph.n; ++i) {
    const double v = metafounder_dvar(graph, a, gamma.value, i);
    if (v >= kNoMendelianSampling * 0.5) continue;
    char d_text[32];
    std::snprintf(d_text, sizeof d_text, "%.3g", v);
    throw Error(kExitInput, "record " + std::to_string(i + 1) + " of the pedigree: animal " +
                                std::to_string(graph.ids()[i]) +
                                " has no Mendelian sampling variance under Gamma (d = " + d_text +
                                "): A^Gamma is singular and has no inverse");
  }
  return assemble(
      graph, [&](i32 i) { return metafounder_dvar(graph, a, gamma.value, i); }, gamma.inverse,
      gamma.logdet, report);
}

}  // namespace relmat::ssgblup
