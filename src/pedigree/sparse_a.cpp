#include "pedigree/sparse_a.hpp"

#include <algorithm>
#include <queue>
#include <utility>

#include "base/error.hpp"
#include "base/memory.hpp"

namespace relmat::pedigree {

namespace {

using i32 = std::int32_t;

}  // namespace

SparseA::SparseA(i32 n, const i32* sire, const i32* dam, const i32* order)
    : n_(n),
      rank_(static_cast<std::size_t>(n)),
      s_(static_cast<std::size_t>(n)),
      d_(static_cast<std::size_t>(n)),
      f_(static_cast<std::size_t>(n)),
      dvar_(static_cast<std::size_t>(n)) {
  for (i32 t = 0; t < n; ++t) rank_[order[t]] = t;
  for (i32 t = 0; t < n; ++t) {
    const i32 p = order[t];
    i32 s = sire[p] >= 0 ? rank_[sire[p]] : -1;
    i32 d = dam[p] >= 0 ? rank_[dam[p]] : -1;
    if (s < d) std::swap(s, d);
    s_[t] = s;
    d_[t] = d;
  }
  // Inbreeding by steps: A(t, t) = sum over the ancestors k of t (t included) of x_k^2 D(k), x the
  // path coefficients of row t of T, gathered from the latest ancestor back. Full sibs that follow
  // each other share it.
  std::vector<double> fs(static_cast<std::size_t>(n), 0.0);
  std::vector<double> x(static_cast<std::size_t>(n), 0.0);
  std::priority_queue<i32> open;
  for (i32 t = 0; t < n; ++t) {
    const i32 s = s_[t], d = d_[t];
    if (s < 0) {
      dvar_[t] = 1.0;
      continue;  // fs[t] = 0
    }
    dvar_[t] = d < 0 ? 0.75 - 0.25 * fs[s] : 0.5 - 0.25 * (fs[s] + fs[d]);
    if (t > 0 && s == s_[t - 1] && d == d_[t - 1]) {
      fs[t] = fs[t - 1];
      continue;
    }
    double att = 0.0;
    x[t] = 1.0;
    open.push(t);
    while (!open.empty()) {
      const i32 k = open.top();
      open.pop();
      const double xk = x[k];
      x[k] = 0.0;
      att += xk * xk * dvar_[k];
      for (const i32 p : {s_[k], d_[k]}) {
        if (p < 0) continue;
        if (x[p] == 0.0) open.push(p);
        x[p] += 0.5 * xk;
      }
    }
    fs[t] = att - 1.0;
  }
  for (i32 t = 0; t < n; ++t) f_[order[t]] = fs[t];
}

void SparseA::block(const i32* rows, std::int64_t nr, const i32* cols, std::int64_t nc, double* out,
                    std::size_t ld) const {
  if (nr <= 0 || nc <= 0) return;
  const std::size_t un = static_cast<std::size_t>(n_);
  i32 last_row = 0;
  for (std::int64_t r = 0; r < nr; ++r) last_row = std::max(last_row, rank_[rows[r]]);
  // w(t, c) by steps, the batch's columns side by side: one record's parents are two rows.
  const std::size_t bytes = un * kBatch * sizeof(double);
  Array<double> work(static_cast<double*>(map_bytes(bytes)), un * kBatch);
  if (!work.data()) throw Error(kExitMemory, "cannot allocate the work array of A's columns");
  double* w = work.data();
  for (std::int64_t c0 = 0; c0 < nc; c0 += kBatch) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::int64_t>(kBatch, nc - c0));
    i32 top = 0;
    for (std::size_t c = 0; c < m; ++c) top = std::max(top, rank_[cols[c0 + c]]);
    const i32 end = std::max(top, last_row) + 1;
    std::fill(w, w + static_cast<std::size_t>(end) * m, 0.0);
    for (std::size_t c = 0; c < m; ++c)
      w[static_cast<std::size_t>(rank_[cols[c0 + c]]) * m + c] = 1.0;
    // T': each record hands half of its coefficients to its parents, latest first.
    for (i32 t = top; t >= 0; --t) {
      const double* wt = w + static_cast<std::size_t>(t) * m;
      for (const i32 p : {s_[t], d_[t]}) {
        if (p < 0) continue;
        double* wp = w + static_cast<std::size_t>(p) * m;
        for (std::size_t c = 0; c < m; ++c) wp[c] += 0.5 * wt[c];
      }
    }
    // D, then T: each record takes its own share plus half of each parent, parents first.
    for (i32 t = 0; t < end; ++t) {
      double* wt = w + static_cast<std::size_t>(t) * m;
      const double dt = dvar_[t];
      const i32 s = s_[t], d = d_[t];
      if (s < 0) {
        for (std::size_t c = 0; c < m; ++c) wt[c] *= dt;
      } else if (d < 0) {
        const double* ws = w + static_cast<std::size_t>(s) * m;
        for (std::size_t c = 0; c < m; ++c) wt[c] = wt[c] * dt + 0.5 * ws[c];
      } else {
        const double* ws = w + static_cast<std::size_t>(s) * m;
        const double* wd = w + static_cast<std::size_t>(d) * m;
        for (std::size_t c = 0; c < m; ++c) wt[c] = wt[c] * dt + 0.5 * (ws[c] + wd[c]);
      }
    }
    for (std::size_t c = 0; c < m; ++c) {
      double* col = out + (static_cast<std::size_t>(c0) + c) * ld;
      for (std::int64_t r = 0; r < nr; ++r)
        col[r] = w[static_cast<std::size_t>(rank_[rows[r]]) * m + c];
    }
  }
}

}  // namespace relmat::pedigree
