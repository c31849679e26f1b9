#include "pedigree/sparse_a.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/threads.hpp"

namespace relmat::pedigree {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;
using u32 = std::uint32_t;

// Work arrays that the walks read at random: mapped, so that large ones get huge pages and
// their reads fewer translation misses, and zero-filled by the kernel.
template <class T>
Array<T> work_array(std::size_t n) {
  if (n == 0) return {};
  Array<T> a(static_cast<T*>(map_bytes(n * sizeof(T))), n);
  if (!a.data()) throw Error(kExitMemory, "cannot allocate the work arrays of the inbreeding");
  return a;
}

// One record as the ancestor walk reads it, in walk order: parents and their levels side by
// side, so that a step's parents are placed without reading the parents' own records.
struct Node {
  i32 s, d;    // parents in walk order, -1 unknown
  i32 ls, ld;  // their levels
  double dvar;
};

// The ancestors of one record, from the highest level down. A parent's level is below its
// offspring's, so when a level's turn comes every path into it has been followed and the path
// coefficients are complete. A parent reached twice is simply listed twice and summed before its
// level is read: the walk never waits on a record's memory to decide where it goes, and the
// records it will read are prefetched when they are listed.
class Walk {
 public:
  Walk(std::size_t n, std::size_t levels) : x_(work_array<double>(n)), head_(levels, kNone) {}

  // A(t, t) - 1 for the record at t with both parents known: the sum of x_k^2 D(k) over t and
  // its ancestors (A = T D T', x row t of T).
  double inbreeding(i32 t, const Node* node) {
    node_ = node;
    const Node& nt = node[t];
    double att = nt.dvar;
    lo_ = std::min(nt.ls, nt.ld);
    add(nt.s, nt.ls, 0.5);
    add(nt.d, nt.ld, 0.5);
    for (i32 l = std::max(nt.ls, nt.ld); l >= lo_; --l) {
      u32& head = head_[static_cast<std::size_t>(l)];
      const u32 first = head;
      if (first == kNone) continue;
      // Records of lower levels only are listed meanwhile: this level's list stays as it is.
      head = kNone;
      for (u32 e = first; e != kNone; e = list_[e].next)
        x_[static_cast<std::size_t>(list_[e].k)] += list_[e].h;
      for (u32 e = first; e != kNone; e = list_[e].next) {
        double& xk = x_[static_cast<std::size_t>(list_[e].k)];
        const double v = xk;
        if (v == 0.0) continue;  // listed more than once, already counted
        xk = 0.0;
        const Node& nk = node[list_[e].k];
        att += v * v * nk.dvar;
        const double h = 0.5 * v;
        if (h == 0.0) continue;  // underflow: nothing left to pass on
        if (nk.s >= 0) add(nk.s, nk.ls, h);
        if (nk.d >= 0) add(nk.d, nk.ld, h);
      }
    }
    list_.clear();
    return att - 1.0;
  }

 private:
  // A walk lists each record once for each of its offspring in the walk, so fewer than 2^32
  // entries.
  static constexpr u32 kNone = ~u32{0};
  struct Entry {
    i32 k;     // the record
    u32 next;  // the entry listed before it on the same level
    double h;  // the share of its path coefficient that this entry brings
  };
  void add(i32 k, i32 level, double h) {
    __builtin_prefetch(&x_[static_cast<std::size_t>(k)], 1);
    __builtin_prefetch(&node_[k]);
    u32& head = head_[static_cast<std::size_t>(level)];
    list_.push_back(Entry{k, head, h});
    head = static_cast<u32>(list_.size() - 1);
    lo_ = std::min(lo_, level);
  }

  Array<double> x_;          // path coefficients by record, 0 outside the walk
  std::vector<u32> head_;    // the latest entry of each level
  std::vector<Entry> list_;  // this walk's entries; its capacity is kept from walk to walk
  const Node* node_ = nullptr;
  i32 lo_ = 0;
};

// Inbreeding coefficients and Henderson's D by steps (parents -1 or earlier steps), in the manner
// of Meuwissen and Luo with the refinements of Sargolzaei and co-workers: levels in place of a
// heap, reusable work vectors, full sibs computed once, and no walk for a record with fewer than
// two parents known (F = 0: an unknown parent is a founder of its own). Records of one level
// depend on lower levels only, so the run's threads share out each level; every F is found by the
// same arithmetic whichever thread finds it.
void inbreeding_by_steps(i32 n, const i32* sire, const i32* dam, double* fs, double* dvar) {
  const std::size_t un = static_cast<std::size_t>(n);
  if (n == 0) return;
  std::vector<i32> level(un);
  i32 levels = 1;
  for (std::size_t t = 0; t < un; ++t) {
    const i32 s = sire[t], d = dam[t];
    i32 l = 0;
    if (s >= 0) l = std::max(l, level[static_cast<std::size_t>(s)] + 1);
    if (d >= 0) l = std::max(l, level[static_cast<std::size_t>(d)] + 1);
    level[t] = l;
    levels = std::max(levels, l + 1);
  }
  const std::size_t ul = static_cast<std::size_t>(levels);
  // Walk order: by level, then by parents, so that full sibs follow each other and half sibs
  // find the ancestors just walked still in cache. A stable counting sort on each key, the last
  // key first.
  std::vector<i32> seq(un), tmp(un);
  {
    std::vector<i64> count(std::max(un + 1, ul) + 1);
    const auto sort_by = [&](auto key, std::size_t keys) {
      std::fill(count.begin(), count.begin() + static_cast<std::ptrdiff_t>(keys) + 1, 0);
      for (std::size_t j = 0; j < un; ++j) ++count[key(tmp[j]) + 1];
      for (std::size_t k = 0; k < keys; ++k) count[k + 1] += count[k];
      for (std::size_t j = 0; j < un; ++j)
        seq[static_cast<std::size_t>(count[key(tmp[j])]++)] = tmp[j];
      tmp.swap(seq);
    };
    for (std::size_t t = 0; t < un; ++t) tmp[t] = static_cast<i32>(t);
    const auto lower = [&](i32 t) {
      return static_cast<std::size_t>(std::min(sire[t], dam[t]) + 1);
    };
    const auto higher = [&](i32 t) {
      return static_cast<std::size_t>(std::max(sire[t], dam[t]) + 1);
    };
    sort_by(lower, un + 1);
    sort_by(higher, un + 1);
    sort_by([&](i32 t) { return static_cast<std::size_t>(level[static_cast<std::size_t>(t)]); },
            ul);
    seq.swap(tmp);
  }
  std::vector<i64> level_start(ul + 1, 0);
  for (std::size_t t = 0; t < un; ++t) ++level_start[static_cast<std::size_t>(level[t]) + 1];
  for (std::size_t l = 0; l < ul; ++l) level_start[l + 1] += level_start[l];
  // Records renumbered to walk order (tmp: step -> walk position).
  std::vector<i32>& at = tmp;
  for (std::size_t w = 0; w < un; ++w) at[static_cast<std::size_t>(seq[w])] = static_cast<i32>(w);
  Array<Node> node = work_array<Node>(un);
  for (std::size_t w = 0; w < un; ++w) {
    const i32 t = seq[w];
    i32 s = sire[t], d = dam[t];
    if (s < d) std::swap(s, d);
    Node& nw = node[w];
    nw.s = s < 0 ? -1 : at[static_cast<std::size_t>(s)];
    nw.d = d < 0 ? -1 : at[static_cast<std::size_t>(d)];
    nw.ls = s < 0 ? 0 : level[static_cast<std::size_t>(s)];
    nw.ld = d < 0 ? 0 : level[static_cast<std::size_t>(d)];
    nw.dvar = 1.0;
  }
  level.clear();
  level.shrink_to_fit();
  Array<double> f = work_array<double>(un);  // by walk position
  // The record at w; its full sib at w - 1 is reused when w > first (found by this thread).
  const auto visit = [&](Walk& walk, i64 w, i64 first) {
    const std::size_t uw = static_cast<std::size_t>(w);
    const Node& nw = node[uw];
    if (nw.d < 0) return;  // F = 0
    if (w > first && node[uw - 1].s == nw.s && node[uw - 1].d == nw.d) {
      f[uw] = f[uw - 1];
      return;
    }
    f[uw] = walk.inbreeding(static_cast<i32>(w), node.data());
  };
  constexpr i64 kChunk = 64;  // records a thread takes at a time
  const int threads = thread_budget();
  std::unique_ptr<WorkerPool> pool;
  if (threads > 1 && n >= 8 * kChunk) pool = std::make_unique<WorkerPool>(threads);
  const int parts = pool ? pool->size() : 1;
  std::vector<Walk> walks;
  walks.reserve(static_cast<std::size_t>(parts));
  for (int p = 0; p < parts; ++p) walks.emplace_back(un, ul);
  // Level 0 holds the records without parents: D = 1 and F = 0, as set.
  for (std::size_t l = 1; l < ul; ++l) {
    const i64 b = level_start[l], e = level_start[l + 1];
    for (i64 w = b; w < e; ++w) {
      Node& nw = node[static_cast<std::size_t>(w)];
      const double fsire = f[static_cast<std::size_t>(nw.s)];
      nw.dvar =
          nw.d < 0 ? 0.75 - 0.25 * fsire : 0.5 - 0.25 * (fsire + f[static_cast<std::size_t>(nw.d)]);
    }
    if (!pool || e - b < 2 * kChunk) {
      for (i64 w = b; w < e; ++w) visit(walks[0], w, b);
      continue;
    }
    std::atomic<i64> next{b};
    pool->run(parts, [&](int p) {
      for (;;) {
        const i64 cb = next.fetch_add(kChunk);
        if (cb >= e) return;
        const i64 ce = std::min(e, cb + kChunk);
        for (i64 w = cb; w < ce; ++w) visit(walks[static_cast<std::size_t>(p)], w, cb);
      }
    });
  }
  for (std::size_t w = 0; w < un; ++w) {
    const std::size_t t = static_cast<std::size_t>(seq[w]);
    fs[t] = f[w];
    dvar[t] = node[w].dvar;
  }
}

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
  std::vector<double> fs(static_cast<std::size_t>(n));
  inbreeding_by_steps(n, s_.data(), d_.data(), fs.data(), dvar_.data());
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
