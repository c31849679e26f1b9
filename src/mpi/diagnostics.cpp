#include "mpi/diagnostics.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "mpi/collective.hpp"

namespace relmat::mpi {

namespace {

using i64 = std::int64_t;

// Sums `v` (count values) over the processes into the first one's.
void sum_to_first(MPI_Comm comm, int rank, double* v, std::size_t count) {
  MPI_Reduce(rank == 0 ? MPI_IN_PLACE : v, v, static_cast<int>(count), MPI_DOUBLE, MPI_SUM, 0,
             comm);
}

// Every process's records, in rank order, at the first one (trivially copyable records).
template <class T>
std::vector<T> gather(MPI_Comm comm, int rank, int size, const std::vector<T>& mine) {
  int bytes = static_cast<int>(mine.size() * sizeof(T));
  std::vector<int> counts(static_cast<std::size_t>(size)), displs(counts.size());
  MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
  int total = 0;
  for (std::size_t p = 0; p < counts.size(); ++p) displs[p] = total, total += counts[p];
  std::vector<T> all(rank == 0 ? static_cast<std::size_t>(total) / sizeof(T) : 0);
  MPI_Gatherv(mine.data(), bytes, MPI_BYTE, all.data(), counts.data(), displs.data(), MPI_BYTE, 0,
              comm);
  return all;
}

}  // namespace

void write_diagnostics(const genomevar& g, const DistMatrix& gm, const DistMatrix* am,
                       const std::int32_t* parent, std::ostream& warn,
                       const InputRegistry& inputs) {
  const std::string prefix = file_name(g.diagfile);
  if (prefix.empty()) return;
  const ProcessGrid& grid = *gm.grid;
  const MPI_Comm comm = grid.comm();
  const int rank = grid.rank();
  const std::size_t n = static_cast<std::size_t>(gm.n);
  const bool with_a = am != nullptr && n > 0;

  // The whole diagonals on every process: each element is held by one process, zero elsewhere.
  std::vector<double> gd(n, 0.0), ad(with_a ? n : 0, 0.0);
  for (i64 lc = 0; lc < gm.mc; ++lc) {
    const i64 j = gm.col(lc);
    for (i64 lr = 0; lr < gm.mr; ++lr) {
      if (gm.row(lr) != j) continue;
      gd[static_cast<std::size_t>(j)] = gm.at(lr, lc);
      if (with_a) ad[static_cast<std::size_t>(j)] = am->at(lr, lc);
    }
  }
  checkpoint(comm);
  MPI_Allreduce(MPI_IN_PLACE, gd.data(), static_cast<int>(n), MPI_DOUBLE, MPI_SUM, comm);
  if (with_a)
    MPI_Allreduce(MPI_IN_PLACE, ad.data(), static_cast<int>(n), MPI_DOUBLE, MPI_SUM, comm);
  diag::Start st = diag::start(std::move(gd), std::move(ad));

  // The pass over this process's part of the upper triangle: in each local column, the local
  // rows above the diagonal are a leading run (local rows ascend with their global rows).
  std::vector<i64> rows(static_cast<std::size_t>(gm.mr));
  for (i64 lr = 0; lr < gm.mr; ++lr) rows[static_cast<std::size_t>(lr)] = gm.row(lr);
  if (n > 0) {
    for (i64 lc = 0; lc < gm.mc; ++lc) {
      const i64 j = gm.col(lc);
      const std::size_t m =
          static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), j) - rows.begin());
      const std::size_t at = static_cast<std::size_t>(lc) * static_cast<std::size_t>(gm.lld);
      diag::add_column(st, static_cast<std::size_t>(j), m, gm.a.data() + at,
                       with_a ? am->a.data() + at : nullptr, rows.data());
    }
  }

  // Parent-offspring pairs whose element (offspring, parent) this process holds.
  std::vector<diag::Flag> parents;
  std::vector<i64> order;
  i64 flagged = 0;
  if (parent && with_a) {
    flagged = diag::parent_flags(
        st, parent,
        [&](std::size_t k, std::size_t up, double& gv, double& av) {
          const i64 i = static_cast<i64>(k), j = static_cast<i64>(up);
          if (owner(i, gm.nb, grid.nprow()) != grid.myrow() ||
              owner(j, gm.nb, grid.npcol()) != grid.mycol()) {
            return false;
          }
          const i64 lr = global_to_local(i, gm.nb, grid.nprow());
          const i64 lc = global_to_local(j, gm.nb, grid.npcol());
          gv = gm.at(lr, lc);
          av = am->at(lr, lc);
          return true;
        },
        parents, &order);
  }

  // Everything to the first process.
  checkpoint(comm);
  diag::Sums& off = st.off;
  double sums[6] = {off.n, off.x, off.xx, off.y, off.yy, off.xy};
  sum_to_first(comm, rank, sums, 6);
  off.n = sums[0], off.x = sums[1], off.xx = sums[2], off.y = sums[3], off.yy = sums[4],
  off.xy = sums[5];
  double lows[2] = {st.golo, st.aolo}, highs[2] = {st.gohi, st.aohi};
  MPI_Reduce(rank == 0 ? MPI_IN_PLACE : lows, lows, 2, MPI_DOUBLE, MPI_MIN, 0, comm);
  MPI_Reduce(rank == 0 ? MPI_IN_PLACE : highs, highs, 2, MPI_DOUBLE, MPI_MAX, 0, comm);
  st.golo = lows[0], st.aolo = lows[1], st.gohi = highs[0], st.aohi = highs[1];
  for (std::vector<double>* v : {&st.rx, &st.rxx, &st.ry, &st.ryy, &st.rxy}) {
    sum_to_first(comm, rank, v->data(), v->size());
  }
  for (std::vector<std::uint64_t>* c : {&st.r.g_off_hist.count, &st.r.density.count}) {
    MPI_Reduce(rank == 0 ? MPI_IN_PLACE : c->data(), c->data(), static_cast<int>(c->size()),
               MPI_UINT64_T, MPI_SUM, 0, comm);
  }
  i64 counts[2] = {st.r.duplicates, flagged};
  MPI_Reduce(rank == 0 ? MPI_IN_PLACE : counts, counts, 2, MPI_INT64_T, MPI_SUM, 0, comm);
  std::vector<diag::Flag> dups = gather(comm, rank, grid.size(), st.dups);
  std::vector<diag::Flag> all_parents = gather(comm, rank, grid.size(), parents);
  std::vector<i64> all_order = gather(comm, rank, grid.size(), order);
  if (rank != 0) return;

  st.r.duplicates = counts[0];
  // In the single pass's order (by column, then row), so that pairs of equal G are listed as
  // relmat lists them.
  std::sort(dups.begin(), dups.end(), [](const diag::Flag& x, const diag::Flag& y) {
    return x.k != y.k ? x.k < y.k : x.i < y.i;
  });
  st.dups = std::move(dups);
  diag::keep_worst(st.dups);
  // The first kMaxPairFlags flagged pairs in pair order, as the single pass lists them.
  std::vector<std::size_t> by_order(all_parents.size());
  for (std::size_t t = 0; t < by_order.size(); ++t) by_order[t] = t;
  std::sort(by_order.begin(), by_order.end(),
            [&](std::size_t x, std::size_t y) { return all_order[x] < all_order[y]; });
  if (by_order.size() > diag::kMaxPairFlags) by_order.resize(diag::kMaxPairFlags);
  parents.clear();
  for (std::size_t t : by_order) parents.push_back(all_parents[t]);
  const std::int64_t pairs = parent && with_a ? diag::parent_pairs(parent, n) : 0;
  diag::Report r = diag::finish(st, std::move(parents));
  r.parent_pairs = pairs;
  r.parents_flagged = counts[1];
  diag::write_report(r, prefix, g.idnum.data(), warn, inputs);
}

}  // namespace relmat::mpi
