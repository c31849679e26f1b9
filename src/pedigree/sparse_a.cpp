#include "pedigree/sparse_a.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <type_traits>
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

// body(begin, end, part) over [first, last) in chunks of `chunk` items, taken in turn by the
// pool's parts (part < pool->size()); without a pool, body(first, last, 0) on the caller.
template <class Body>
void share_out(WorkerPool* pool, i64 first, i64 last, i64 chunk, const Body& body) {
  if (!pool) {
    if (first < last) body(first, last, 0);
    return;
  }
  std::atomic<i64> next{first};
  pool->run(pool->size(), [&](int part) {
    for (i64 b; (b = next.fetch_add(chunk)) < last;) body(b, std::min(last, b + chunk), part);
  });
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

// Levels by steps: 0 without a known parent, else one above the higher parent's; returns the
// number of levels (at least 1).
i32 levels_of(i32 n, const i32* sire, const i32* dam, i32* level) {
  i32 levels = 1;
  for (i32 t = 0; t < n; ++t) {
    const i32 s = sire[t], d = dam[t];
    i32 l = 0;
    if (s >= 0) l = std::max(l, level[s] + 1);
    if (d >= 0) l = std::max(l, level[d] + 1);
    level[t] = l;
    levels = std::max(levels, l + 1);
  }
  return levels;
}

// Henderson's D of a record from its parents' F (-1: unknown).
double within_family(i32 s, i32 d, const double* f) {
  if (s < 0 && d < 0) return 1.0;
  if (s < 0 || d < 0) return 0.75 - 0.25 * f[s < 0 ? d : s];
  return 0.5 - 0.25 * (f[s] + f[d]);
}

// Inbreeding coefficients and Henderson's D by steps (parents -1 or earlier steps), in the manner
// of Meuwissen and Luo with the refinements of Sargolzaei and co-workers: levels in place of a
// heap, reusable work vectors, full sibs computed once, and no walk for a record with fewer than
// two parents known (F = 0: an unknown parent is a founder of its own). Records of one level
// depend on lower levels only, so the run's threads share out each level; every F is found by the
// same arithmetic whichever thread finds it.
void inbreeding_by_steps(i32 n, const i32* sire, const i32* dam, std::vector<i32> level, i32 levels,
                         double* fs, double* dvar) {
  const std::size_t un = static_cast<std::size_t>(n);
  if (n == 0) return;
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
      nw.dvar = within_family(nw.s, nw.d, f.data());
    }
    share_out(e - b < 2 * kChunk ? nullptr : pool.get(), b, e, kChunk, [&](i64 cb, i64 ce, int p) {
      for (i64 w = cb; w < ce; ++w) visit(walks[static_cast<std::size_t>(p)], w, cb);
    });
  }
  for (std::size_t w = 0; w < un; ++w) {
    const std::size_t t = static_cast<std::size_t>(seq[w]);
    fs[t] = f[w];
    dvar[t] = node[w].dvar;
  }
}

// The window of the generation method (Tier's): the records whose offspring are still to come,
// with A among them held whole. Level by level, each record of the level takes F = A(s, d) / 2
// from the window, where both parents are; the records with offspring on later levels enter it
// with their rows of A by the tabular rule (half of each parent's row: no record in the window
// descends from one of the level), and the parents leave after their last offspring's level.
// Each element is found once by the same arithmetic whichever thread finds it.
struct WindowPlan {
  std::vector<i32> last;         // by step: the highest level of its offspring, -1 none
  i64 width = 0;                 // records in the window at most
  double cost = 0.0;             // elements written
  double walks = 0.0;            // an upper bound of the ancestors that the walks visit
  std::uint64_t bytes() const {  // two windows, this level's and the next
    return 2 * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(width) * 8;
  }
  std::uint64_t half_bytes() const {  // the same, each as its upper triangle only
    const auto w = static_cast<std::uint64_t>(width);
    return w * (w + 1) * 8;
  }
};

WindowPlan plan_window(i32 n, const i32* sire, const i32* dam, const std::vector<i32>& level,
                       i32 levels) {
  WindowPlan p;
  const std::size_t un = static_cast<std::size_t>(n);
  p.last.assign(un, -1);
  for (std::size_t t = 0; t < un; ++t) {
    for (const i32 q : {sire[t], dam[t]}) {
      if (q >= 0) p.last[static_cast<std::size_t>(q)] = std::max(p.last[q], level[t]);
    }
  }
  const std::size_t ul = static_cast<std::size_t>(levels);
  std::vector<i64> enter(ul + 1, 0), leave(ul + 1, 0), below(ul + 1, 0);
  for (std::size_t t = 0; t < un; ++t) {
    ++below[static_cast<std::size_t>(level[t]) + 1];
    if (p.last[t] < 0) continue;
    ++enter[static_cast<std::size_t>(level[t])];
    ++leave[static_cast<std::size_t>(p.last[t])];
  }
  i64 in = 0;
  for (std::size_t l = 0; l < ul; ++l) {
    below[l + 1] += below[l];
    in += enter[l] - leave[l];
    p.width = std::max(p.width, in);
    const double e = static_cast<double>(enter[l]);
    p.cost += 3.0 * e * static_cast<double>(in) + static_cast<double>(below[l + 1] - below[l]);
  }
  // A record's ancestors: at most its parents and theirs, and at most the records below its level.
  std::vector<double> up(un);
  for (std::size_t t = 0; t < un; ++t) {
    double a = 0.0;
    for (const i32 q : {sire[t], dam[t]}) {
      if (q >= 0) a += 1.0 + up[static_cast<std::size_t>(q)];
    }
    up[t] = std::min(a, static_cast<double>(below[static_cast<std::size_t>(level[t])]));
    if (sire[t] >= 0 && dam[t] >= 0) p.walks += up[t];
  }
  return p;
}

// The window's memory at most, so that a pedigree of wide generations takes the walks instead.
constexpr std::uint64_t kWindowBytes = std::uint64_t{2} << 30;

// Where A(a, b) of the window's slots a, b lies: the whole square, or its upper triangle packed
// by columns (half the memory, for a limit that holds no more; rows are then read partly across).
struct Square {
  std::size_t w;
  std::size_t operator()(std::size_t a, std::size_t b) const { return a * w + b; }
  std::size_t elements() const { return w * w; }
};
struct Triangle {
  std::size_t w;
  std::size_t operator()(std::size_t a, std::size_t b) const {
    if (a > b) std::swap(a, b);
    return b * (b + 1) / 2 + a;
  }
  std::size_t elements() const { return w * (w + 1) / 2; }
};

template <class Layout>
void inbreeding_by_window(i32 n, const i32* sire, const i32* dam, const std::vector<i32>& level,
                          i32 levels, const WindowPlan& p, double* fs, double* dvar) {
  constexpr bool kHalf = std::is_same_v<Layout, Triangle>;
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t ul = static_cast<std::size_t>(levels);
  const std::size_t w = static_cast<std::size_t>(std::max<i64>(p.width, 1));
  // Records by level, in step order within a level.
  std::vector<i64> start(ul + 1, 0);
  for (std::size_t t = 0; t < un; ++t) ++start[static_cast<std::size_t>(level[t]) + 1];
  for (std::size_t l = 0; l < ul; ++l) start[l + 1] += start[l];
  std::vector<i32> by(un);
  {
    std::vector<i64> at(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < un; ++t)
      by[static_cast<std::size_t>(at[static_cast<std::size_t>(level[t])]++)] = static_cast<i32>(t);
  }
  // A among the window's slots, whole: this level's window and the next one's. A record keeps
  // its slot while it stays; an entrant takes a slot vacated on its level.
  const Layout ix{w};
  Array<double> cur = work_array<double>(ix.elements()), next = work_array<double>(ix.elements());
  std::vector<i32> slot(un, -1), vacant;
  std::vector<char> used(w, 0);
  for (std::size_t k = w; k-- > 0;) vacant.push_back(static_cast<i32>(k));
  const int threads = thread_budget();
  std::unique_ptr<WorkerPool> pool;
  if (threads > 1 && p.width >= 256) pool = std::make_unique<WorkerPool>(threads);
  const int parts = pool ? pool->size() : 1;
  // body(i, part) for i < count, 16 at a time over the pool's parts.
  const auto share = [&](i64 count, const auto& body) {
    share_out(count < 64 ? nullptr : pool.get(), 0, count, 16, [&](i64 b, i64 e, int part) {
      for (i64 i = b; i < e; ++i) body(i, part);
    });
  };
  std::vector<std::vector<double>> scratch(static_cast<std::size_t>(parts));
  std::vector<i32> in;          // the level's entrants (steps)
  std::vector<i32> ps, pd, at;  // their parents' slots on this level, their own on the next
  std::vector<i32> stay;        // the slots of the records that stay
  for (std::size_t l = 0; l < ul; ++l) {
    const i32* rec = by.data() + start[l];
    const i64 count = start[l + 1] - start[l];
    in.clear();
    for (i64 r = 0; r < count; ++r) {
      const i32 t = rec[r];
      const i32 s = sire[t], d = dam[t];
      fs[t] = s >= 0 && d >= 0
                  ? 0.5 * cur[ix(static_cast<std::size_t>(slot[static_cast<std::size_t>(s)]),
                                 static_cast<std::size_t>(slot[static_cast<std::size_t>(d)]))]
                  : 0.0;
      dvar[t] = within_family(s, d, fs);
      if (p.last[static_cast<std::size_t>(t)] > static_cast<i32>(l)) in.push_back(t);
    }
    const i64 ne = static_cast<i64>(in.size());
    ps.resize(in.size());
    pd.resize(in.size());
    at.resize(in.size());
    for (i64 e = 0; e < ne; ++e) {
      const i32 t = in[static_cast<std::size_t>(e)];
      ps[static_cast<std::size_t>(e)] = sire[t] >= 0 ? slot[static_cast<std::size_t>(sire[t])] : -1;
      pd[static_cast<std::size_t>(e)] = dam[t] >= 0 ? slot[static_cast<std::size_t>(dam[t])] : -1;
    }
    // Parents whose last offspring is on this level leave; the entrants take the lowest slots
    // free, so that their columns lie side by side.
    for (i64 r = 0; r < count; ++r) {
      const i32 t = rec[r];
      for (const i32 q : {sire[t], dam[t]}) {
        if (q < 0 || p.last[static_cast<std::size_t>(q)] != static_cast<i32>(l)) continue;
        i32& sq = slot[static_cast<std::size_t>(q)];
        if (sq < 0) continue;  // both parents, or a parent of full sibs: gone already
        vacant.push_back(sq);
        used[static_cast<std::size_t>(sq)] = 0;
        sq = -1;
      }
    }
    stay.clear();
    for (std::size_t k = 0; k < w; ++k) {
      if (used[k]) stay.push_back(static_cast<i32>(k));
    }
    std::sort(vacant.begin(), vacant.end(), std::greater<>());
    for (i64 e = 0; e < ne; ++e) {
      const i32 k = vacant.back();
      vacant.pop_back();
      at[static_cast<std::size_t>(e)] = k;
      used[static_cast<std::size_t>(k)] = 1;
      slot[static_cast<std::size_t>(in[static_cast<std::size_t>(e)])] = k;
    }
    // An entrant's row: against this level's window, half of each known parent's row; against
    // the other entrants, A(e, f) = (A(e, s_f) + A(e, d_f)) / 2 from that row; 1 + F with itself.
    share(ne, [&](i64 e, int part) {
      const std::size_t ue = static_cast<std::size_t>(e);
      std::vector<double>& r = scratch[static_cast<std::size_t>(part)];
      r.resize(w);
      const i32 a = ps[ue], b = pd[ue];
      if constexpr (kHalf) {
        // The parents' rows, read from their columns of the triangle and across its rows.
        for (std::size_t j = 0; j < w; ++j) {
          double x = 0.0;
          if (a >= 0) x += cur[ix(static_cast<std::size_t>(a), j)];
          if (b >= 0) x += cur[ix(static_cast<std::size_t>(b), j)];
          r[j] = 0.5 * x;
        }
        const std::size_t me = static_cast<std::size_t>(at[ue]);
        for (const i32 k : stay)
          next[ix(me, static_cast<std::size_t>(k))] = r[static_cast<std::size_t>(k)];
        // A(e, f) once, by the entrant of the lower slot, so that no two threads write it.
        for (i64 f = 0; f < ne; ++f) {
          const std::size_t uf = static_cast<std::size_t>(f);
          if (static_cast<std::size_t>(at[uf]) <= me) continue;
          double x = 0.0;
          if (ps[uf] >= 0) x += r[static_cast<std::size_t>(ps[uf])];
          if (pd[uf] >= 0) x += r[static_cast<std::size_t>(pd[uf])];
          next[ix(me, static_cast<std::size_t>(at[uf]))] = 0.5 * x;
        }
        next[ix(me, me)] = 1.0 + fs[in[ue]];
        return;
      }
      const double* ra = a >= 0 ? cur.data() + static_cast<std::size_t>(a) * w : nullptr;
      const double* rb = b >= 0 ? cur.data() + static_cast<std::size_t>(b) * w : nullptr;
      if (ra && rb) {
        for (std::size_t j = 0; j < w; ++j) r[j] = 0.5 * (ra[j] + rb[j]);
      } else if (ra || rb) {
        const double* one = ra ? ra : rb;
        for (std::size_t j = 0; j < w; ++j) r[j] = 0.5 * one[j];
      } else {
        std::fill(r.begin(), r.end(), 0.0);
      }
      double* out = next.data() + static_cast<std::size_t>(at[ue]) * w;
      for (const i32 k : stay) out[k] = r[static_cast<std::size_t>(k)];
      for (i64 f = 0; f < ne; ++f) {
        const std::size_t uf = static_cast<std::size_t>(f);
        double x = 0.0;
        if (ps[uf] >= 0) x += r[static_cast<std::size_t>(ps[uf])];
        if (pd[uf] >= 0) x += r[static_cast<std::size_t>(pd[uf])];
        out[at[uf]] = 0.5 * x;
      }
      out[at[ue]] = 1.0 + fs[in[ue]];
    });
    // A record that stays keeps its row against the others that stay, and takes the entrants'
    // columns from their rows, tile by tile.
    const i64 ns = static_cast<i64>(stay.size());
    if constexpr (kHalf) {
      // The triangle holds each pair once: the rows that stay keep theirs.
      share(ns, [&](i64 j, int) {
        const std::size_t k = static_cast<std::size_t>(stay[static_cast<std::size_t>(j)]);
        for (const i32 q : stay) {
          if (static_cast<std::size_t>(q) <= k)
            next[ix(static_cast<std::size_t>(q), k)] = cur[ix(static_cast<std::size_t>(q), k)];
        }
      });
      std::swap(cur, next);
      continue;
    }
    constexpr i64 kTile = 64;
    share((ns + kTile - 1) / kTile, [&](i64 tile, int) {
      const i64 j0 = tile * kTile, j1 = std::min(ns, j0 + kTile);
      for (i64 j = j0; j < j1; ++j) {
        const std::size_t k = static_cast<std::size_t>(stay[static_cast<std::size_t>(j)]);
        const double* from = cur.data() + k * w;
        double* to = next.data() + k * w;
        for (const i32 q : stay) to[q] = from[q];
      }
      for (i64 e0 = 0; e0 < ne; e0 += kTile) {
        for (i64 e = e0; e < std::min(ne, e0 + kTile); ++e) {
          const std::size_t col = static_cast<std::size_t>(at[static_cast<std::size_t>(e)]);
          const double* row = next.data() + col * w;
          for (i64 j = j0; j < j1; ++j) {
            const std::size_t k = static_cast<std::size_t>(stay[static_cast<std::size_t>(j)]);
            next[k * w + col] = row[k];
          }
        }
      }
    });
    std::swap(cur, next);
  }
}

}  // namespace

SparseA::SparseA(i32 n, const i32* sire, const i32* dam, const i32* order, Inbreeding method)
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
  std::vector<i32> level(static_cast<std::size_t>(n));
  const i32 levels = levels_of(n, s_.data(), d_.data(), level.data());
  bool window = method == Inbreeding::kWindow, half = method == Inbreeding::kHalfWindow;
  WindowPlan plan;
  if (method != Inbreeding::kWalks && n > 0) {
    plan = plan_window(n, s_.data(), d_.data(), level, levels);
    // A window element is written in a stream, a walk visits its ancestors at random: about a
    // quarter of the time each.
    const bool cheaper = plan.bytes() <= kWindowBytes && plan.cost < 4.0 * plan.walks;
    if (method == Inbreeding::kAuto) {
      window = cheaper && allocatable(plan.bytes(), 1);
      // A limit that does not hold the two windows whole may hold their triangles: slower than
      // the whole squares, far faster than the walks.
      half = !window && cheaper && allocatable(plan.half_bytes(), 1);
      std::ostream* warn = memory_warnings();
      if (half && warn) {
        *warn << "relmat: warning: the memory limit leaves no room for the inbreeding's "
                 "generation window in full ("
              << (plan.bytes() >> 20) << " MiB); it is held as triangles ("
              << (plan.half_bytes() >> 20) << " MiB), which is slower\n";
      } else if (!window && cheaper && warn) {
        *warn << "relmat: warning: the memory limit leaves no room for the inbreeding's "
                 "generation window ("
              << (plan.half_bytes() >> 20)
              << " MiB at least); the inbreeding is found by ancestor walks, which is "
                 "slower\n";
      }
    }
  }
  if (window) {
    inbreeding_by_window<Square>(n, s_.data(), d_.data(), level, levels, plan, fs.data(),
                                 dvar_.data());
  } else if (half) {
    inbreeding_by_window<Triangle>(n, s_.data(), d_.data(), level, levels, plan, fs.data(),
                                   dvar_.data());
  } else {
    inbreeding_by_steps(n, s_.data(), d_.data(), std::move(level), levels, fs.data(), dvar_.data());
  }
  for (i32 t = 0; t < n; ++t) f_[order[t]] = fs[t];
}

void SparseA::block(const i32* rows, std::int64_t nr, const i32* cols, std::int64_t nc, double* out,
                    std::size_t ld) const {
  if (nr <= 0 || nc <= 0) return;
  const std::size_t un = static_cast<std::size_t>(n_);
  i32 last_row = 0;
  for (std::int64_t r = 0; r < nr; ++r) last_row = std::max(last_row, rank_[rows[r]]);
  // Batches are independent: the thread budget's threads take them in turn, each with a work
  // array of its own. Every column is found by the same arithmetic whichever thread finds it.
  const std::int64_t batches = (nc + kBatch - 1) / kBatch;
  const int threads = static_cast<int>(std::min<std::int64_t>(thread_budget(), batches));
  std::unique_ptr<WorkerPool> pool;
  if (threads > 1) pool = std::make_unique<WorkerPool>(threads);
  const int parts = pool ? pool->size() : 1;
  // w(t, c) by steps, the batch's columns side by side: one record's parents are two rows.
  const std::size_t bytes = un * kBatch * sizeof(double);
  std::vector<Array<double>> work;
  for (int p = 0; p < parts; ++p) {
    work.emplace_back(static_cast<double*>(map_bytes(bytes)), un * kBatch);
    if (!work.back().data())
      throw Error(kExitMemory, "cannot allocate the work array of A's columns");
  }
  const auto batch = [&](double* w, std::int64_t c0) {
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
  };
  share_out(pool.get(), 0, batches, 1, [&](i64 b, i64 e, int p) {
    for (; b < e; ++b) batch(work[static_cast<std::size_t>(p)].data(), b * kBatch);
  });
}

}  // namespace relmat::pedigree
