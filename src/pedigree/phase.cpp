#include "pedigree/phase.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "pedigree/a_file.hpp"
#include "pedigree/groups.hpp"

namespace relmat::pedigree {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

constexpr int kLabelWidth = 46;  // the console's labels, as every section has them

// A over every record (positions null) or over the `count` records at `positions` and their
// ancestors. The triangle over the genotyped animals' ancestors grows with their square: past
// what the machine holds, the sparse pedigree serves the same blocks (equal to rounding) without
// it. Without whole matrices (a distributed backend) the sparse pedigree always: no process
// holds a triangle.
void take_a(Pedigree& ped, bool whole, const i32* positions, std::size_t count,
            AllocationReporter& report) {
  const Graph& graph = ped.graph;
  if (whole && (!positions || allocatable(TabularA::triangle_elements(graph, positions, count),
                                          sizeof(double)))) {
    ped.triangle = std::make_unique<TabularA>(graph, positions, count, report);
  } else {
    ped.sparse_a();
  }
}

// Γ checked and reported, and A^Γ over every record, whole: every later use of A is one of A^Γ.
void take_gamma(Pedigree& ped, Gamma gamma, const std::string& from, i32 method,
                RecordWriter& out) {
  // Reported before the check, so that a Γ refused is seen.
  out.blank();
  out.text(std::string("Gamma of the metafounders: ") +
           (method == 0 ? "from " + from : gamma_method_name(method)))
      .end();
  const i32 k = gamma.k();
  for (i32 i = 0; i < k; ++i) {
    for (i32 j = 0; j <= i; ++j) {
      out.label("gamma(" + std::to_string(i + 1) + "," + std::to_string(j + 1) + ")", kLabelWidth)
          .real(gamma.value[static_cast<std::size_t>(i + j * k)])
          .end();
    }
  }
  check_gamma(gamma, method == 0 ? from : gamma_method_name(method));
  ped.gamma = std::move(gamma);
  ped.triangle = std::make_unique<TabularA>(ped.graph, ped.gamma.value, out);
}

}  // namespace

const SparseA& Pedigree::sparse_a() {
  if (!sparse)
    sparse = std::make_unique<SparseA>(graph.n, graph.sire(), graph.dam(), graph.order.data());
  return *sparse;
}

std::optional<Pedigree> run_phase(const settings& s, const PhaseInputs& in, PhaseNeeds needs,
                                  Backend& be, RecordWriter& out, std::ostream& warn,
                                  const InputRegistry& inputs) {
  Pedigree ped;
  ped.graph = read_graph(in.pedigree, in.records, out, warn, in.names);
  const bool whole = be.holds_whole_matrices();
  if (!file_name(s.groupfile).empty()) {
    FreeReader groups(file_name(s.groupfile));
    if (in.names && in.names->text()) groups.code_ids(group_coder(*in.names));
    assign_groups(ped.graph, read_group_file(groups, in.names),
                  in.pedigree ? in.pedigree->path() : file_name(s.pdgfile), groups.path(), out,
                  in.names);
    check_genotyped_not_groups(ped.graph, in.genotyped, in.animals, groups.path(), in.names);
  }
  const bool metafounders = s.metafounders == 1 && ped.graph.groups() > 0;
  const bool estimated = metafounders && s.gamma_method != 0;
  if (estimated && ped.graph.groups() != 1) {
    throw Error(kExitInput, file_name(s.groupfile) + ": $GAMMA_METHOD " +
                                std::to_string(s.gamma_method) +
                                " estimates Gamma for one metafounder, and the group file lists " +
                                std::to_string(ped.graph.groups()) +
                                ": give their Gamma with $GAMMAFILE ($GAMMA_METHOD 0)");
  }
  if (metafounders && !estimated) {
    FreeReader file(file_name(s.gammafile));
    take_gamma(ped, read_gamma_file(file, ped.graph.groups()), file.path(), s.gamma_method, out);
  } else if (estimated && s.gamma_method == 1) {
    take_gamma(ped, one_metafounder(in.gamma_naive), "", 1, out);
  }
  // A (A^Γ when Γ is known now) and its file; under the method of moments both wait for the
  // genotyped animals' positions.
  const bool a_file_now = !(estimated && !ped.triangle);
  if (s.out_a > 0 && a_file_now) {
    if (!ped.a()) take_a(ped, whole, nullptr, 0, out);
    write_a_file(be, file_name(s.amatrixfile), ped.graph.n, *ped.a(), inputs);
  }
  const std::string pedigree_name = in.pedigree ? in.pedigree->path() : file_name(s.pdgfile);
  if (!match_positions(in.genotyped, in.animals, pedigree_name, out, warn, ped.graph, ped.pos,
                       in.names))
    return std::nullopt;
  const std::size_t na = static_cast<std::size_t>(in.animals);
  const i32* pos = ped.pos.data();
  if (!a_file_now) {
    // The method of moments: ā, the mean of A22 without metafounders, linear in the records.
    const std::vector<double> y = a_times_indicator(ped.graph, ped.sparse_a(), pos, in.animals);
    double sum = 0.0;
    for (std::size_t k = 0; k < na; ++k) sum += y[static_cast<std::size_t>(pos[k])];
    const double a_mean = na > 0 ? sum / (static_cast<double>(na) * static_cast<double>(na)) : 0.0;
    take_gamma(ped, one_metafounder(moments_gamma(in.g_mean, a_mean)), "", 2, out);
    if (s.out_a > 0) write_a_file(be, file_name(s.amatrixfile), ped.graph.n, *ped.a(), inputs);
  }
  // A over the genotyped animals only when a phase reads it (A22, APY's blocks): the single-step
  // matrices alone take theirs from the sparse pedigree later, without the triangle of the
  // genotyped animals' ancestors.
  if (!ped.a() && (needs.a22 || needs.blocks)) take_a(ped, whole, pos, na, out);

  // The genotyped parents of every genotyped animal, through each record's first genotyped
  // animal.
  ped.gparent = allocate<i32>(out, "gparent", count_product(2, na));
  {
    const Graph& graph = ped.graph;
    std::vector<i32> first(static_cast<std::size_t>(graph.n), -1);
    for (std::size_t k = na; k-- > 0;)
      first[static_cast<std::size_t>(pos[k])] = static_cast<i32>(k);
    for (std::size_t k = 0; k < na; ++k) {
      const std::size_t p = static_cast<std::size_t>(pos[k]);
      const i32 sire = graph.sire()[p], dam = graph.dam()[p];
      ped.gparent[k] = sire >= 0 ? first[static_cast<std::size_t>(sire)] : -1;
      ped.gparent[na + k] = dam >= 0 ? first[static_cast<std::size_t>(dam)] : -1;
    }
  }
  if (s.agscale == 2 && !in.base_found) {
    throw Error(kExitInput, (in.base ? in.base->path() : file_name(s.idbasefile)) +
                                ": no ID of the base-population list is a genotyped animal, so "
                                "A cannot be taken on the base population ($AGSCALE 2)");
  }
  if (needs.a22) {
    ped.a22 = be.make_matrix(out, "amat11", in.animals);
    be.checkpoint();  // before the long local step
    fill_a22(ped.a22, *ped.a(), pos);
  }
  // The triangle goes unless blocks are taken from it later; the sparse pedigree stays for the
  // single-step matrices.
  if (!needs.blocks && !metafounders) ped.triangle.reset();
  return ped;
}

void fill_a22(Matrix& am, const ASource& a, const i32* pos) {
  // This process's rows and columns of A22, at the genotyped animals' record positions.
  std::vector<i32> rows(static_cast<std::size_t>(am.mr));
  std::vector<i32> cols(static_cast<std::size_t>(am.mc));
  for (i64 l = 0; l < am.mr; ++l) rows[static_cast<std::size_t>(l)] = pos[am.row(l)];
  for (i64 l = 0; l < am.mc; ++l) cols[static_cast<std::size_t>(l)] = pos[am.col(l)];
  if (am.mr > 0 && am.mc > 0) {
    a.block(rows.data(), am.mr, cols.data(), am.mc, am.a.data(), static_cast<std::size_t>(am.lld));
  }
}

}  // namespace relmat::pedigree
