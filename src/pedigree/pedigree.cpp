#include "pedigree/pedigree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/outfile.hpp"
#include "base/progress.hpp"

namespace relmat {

namespace {

using i32 = std::int32_t;
using u64 = std::uint64_t;

constexpr std::size_t kCountItem = 50;  // the one text item of a counting read

// Positions below are 0-based record positions of the pedigree file; -1 is an unknown parent.

// The first position of every ID in an array of IDs: open addressing with linear probing over
// slots that hold position + 1 (0 = empty). Inserting in array order makes the first record win.
class IdIndex {
 public:
  IdIndex(RecordWriter& console, std::string_view name, const i32* ids, i32 n) : ids_(ids) {
    int bits = 4;
    while ((u64{1} << bits) < 2 * static_cast<u64>(n)) ++bits;
    shift_ = 64 - bits;
    mask_ = (u64{1} << bits) - 1;
    slots_ = allocate<i32>(console, name, u64{1} << bits);
    for (i32 p = 0; p < n; ++p) {
      u64 h = hash(ids[p]);
      while (slots_[h] != 0 && ids_[slots_[h] - 1] != ids[p]) h = (h + 1) & mask_;
      if (slots_[h] == 0) slots_[h] = p + 1;
    }
  }
  i32 find(i32 id) const {
    for (u64 h = hash(id);; h = (h + 1) & mask_) {
      const i32 s = slots_[h];
      if (s == 0) return -1;
      if (ids_[s - 1] == id) return s - 1;
    }
  }

 private:
  u64 hash(i32 id) const {
    return (static_cast<u64>(static_cast<std::uint32_t>(id)) * 0x9E3779B97F4A7C15ull) >> shift_;
  }
  const i32* ids_;
  Array<i32> slots_;
  int shift_ = 60;
  u64 mask_ = 15;
};

// One counting pass: reads of a single text item until `stop` says so, then a rewind.
template <class Stop>
i32 count_records(FreeReader& in, Stop stop) {
  char item[kCountItem];
  i32 n = 0;
  for (;;) {
    in.begin();
    const FreeReader::Status s = in.text(item, kCountItem);
    in.end();
    if (stop(s)) break;
    if (n == INT32_MAX) throw Error(kExitInput, in.path() + ": more than 2^31-1 records");
    ++n;
  }
  in.rewind();
  return n;
}

[[noreturn]] void bad_value(const FreeReader& in, i32 record, FreeReader::Status s,
                            const std::string& expected) {
  std::string why;
  switch (s) {
    case FreeReader::kError:
      why = "'" + in.last_token() +
            (in.out_of_range() ? "' does not fit in 4 bytes (an ID is an integer from -2147483648 "
                                 "to 2147483647)"
                               : "' is not an integer");
      break;
    case FreeReader::kNull:
      why = "a null value stands where an ID is expected";
      break;
    case FreeReader::kEnded:
      why = "a slash ends the record early";
      break;
    default:
      why = "the file ends inside the record";
      break;
  }
  throw Error(kExitInput, in.path() + ": line " + std::to_string(in.line()) + ": record " +
                              std::to_string(record) + ": " + why + "; " + expected);
}

// An ID as a message names it: the original ID where the run carries codes.
std::string id_name(i32 run_id, const IdTable* names) {
  return names && names->text() ? "'" + names->id_of(run_id) + "'" : std::to_string(run_id);
}

// pdg0 by columns: animal, sire and dam IDs of every record, as read.
void read_records(FreeReader& in, i32 n, i32* pdg0) {
  const std::size_t un = static_cast<std::size_t>(n);
  for (i32 i = 0; i < n; ++i) {
    in.begin();
    for (std::size_t c = 0; c < 3; ++c) {
      // A record is one line: the reader would take a missing ID from the next line, and every
      // later record would shift by a line.
      if (c > 0 && in.rest_of_line_blank()) {
        throw Error(kExitInput, in.path() + ": line " + std::to_string(in.line()) + ": record " +
                                    std::to_string(i + 1) + ": the line ends after " +
                                    std::to_string(c) +
                                    " of its 3 IDs; a pedigree record is one "
                                    "line of three integers: animal, sire and dam IDs");
      }
      const FreeReader::Status s = in.int32(pdg0[i + c * un]);
      if (s != FreeReader::kOk) {
        bad_value(in, i + 1, s,
                  "a pedigree record holds three integers: animal, sire and dam IDs (" +
                      std::to_string(n) + " records counted)");
      }
    }
    in.end();
  }
}

// Record positions in an order where parents come before their offspring: the file order when
// the file keeps that rule, else a depth-first order that takes a late parent just before its
// first offspring. An animal met again while its own ancestors are being visited is its own
// ancestor: A does not exist then.
Array<i32> parents_first(RecordWriter& console, const FreeReader& in, i32 n, const i32* ids,
                         const i32* sire, const i32* dam, const IdTable* names) {
  Array<i32> order = allocate<i32>(console, "pedigree order", static_cast<u64>(n));
  Array<i32> stack = allocate<i32>(console, "pedigree order", static_cast<u64>(n));
  Array<std::uint8_t> state =
      allocate<std::uint8_t>(console, "pedigree order", static_cast<u64>(n));
  enum : std::uint8_t { kNew = 0, kOpen = 1, kDone = 2 };  // state is zero-filled: all kNew
  i32 emitted = 0;
  for (i32 root = 0; root < n; ++root) {
    if (state[root] != kNew) continue;
    i32 top = 0;
    stack[top++] = root;
    state[root] = kOpen;
    while (top > 0) {
      const i32 v = stack[top - 1];
      i32 next = -1;
      for (i32 p : {sire[v], dam[v]}) {
        if (p < 0 || state[p] == kDone) continue;
        if (state[p] == kOpen) {
          throw Error(kExitInput, in.path() + ": record " + std::to_string(p + 1) + ": animal " +
                                      id_name(ids[p], names) +
                                      " is its own ancestor (a loop in the pedigree)");
        }
        next = p;
        break;
      }
      if (next >= 0) {
        stack[top++] = next;
        state[next] = kOpen;
      } else {
        --top;
        state[v] = kDone;
        order[emitted++] = v;
      }
    }
  }
  return order;
}

// The lower triangle of A by rows, in processing order: A(a, b) with b <= a at a(a+1)/2 + b.
inline u64 row_start(u64 a) { return a * (a + 1) / 2; }

// Down column c, the entries A(b, c), b > c, sit one row apart, each in a cache line of its own:
// they are fetched a few rows ahead.
constexpr u64 kPrefetchRows = 8;

// The tabular method over `m` records taken in the order `seq` (parents first). `rank` maps a
// record position to its step; `T` is zero-filled, so the zero entries of rows without known
// parents need no writes. A(b, a) = (A(b, s) + A(b, d)) / 2, A(a, a) = 1 + A(s, d) / 2, an
// unknown parent counting 0: every value depends only on the ancestors of the two animals, so
// any parents-first order, and any ancestor-closed subset, gives the same bits. The first
// `preset` rows are filled already (metafounders' relationships) and have no parents.
void tabular(const i32* seq, i32 m, const i32* sire, const i32* dam, const i32* rank, double* T,
             i32 preset = 0) {
  for (i32 a = preset; a < m; ++a) {
    const i32 p = seq[a];
    i32 s = sire[p] >= 0 ? rank[sire[p]] : -1;
    i32 d = dam[p] >= 0 ? rank[dam[p]] : -1;
    if (s > d) std::swap(s, d);  // the parents enter symmetrically; now s <= d
    double* row = T + row_start(static_cast<u64>(a));
    const u64 ua = static_cast<u64>(a);
    if (d < 0) {
      row[a] = 1.0;
      continue;
    }
    const u64 ud = static_cast<u64>(d);
    const double* rd = T + row_start(ud);
    if (s < 0) {
      for (u64 b = 0; b <= ud; ++b) row[b] = 0.5 * rd[b];
      u64 rb = row_start(ud + 1), pf = row_start(ud + 1 + kPrefetchRows);
      for (u64 b = ud + 1; b < ua; ++b) {
        __builtin_prefetch(T + pf + ud);
        row[b] = 0.5 * T[rb + ud];
        rb += b + 1;
        pf += b + 1 + kPrefetchRows;
      }
      row[a] = 1.0;
      continue;
    }
    const u64 us = static_cast<u64>(s);
    const double* rs = T + row_start(us);
    for (u64 b = 0; b <= us; ++b) row[b] = 0.5 * (rs[b] + rd[b]);
    u64 rb = row_start(us + 1), pf = row_start(us + 1 + kPrefetchRows);
    for (u64 b = us + 1; b <= ud; ++b) {
      __builtin_prefetch(T + pf + us);
      row[b] = 0.5 * (T[rb + us] + rd[b]);
      rb += b + 1;
      pf += b + 1 + kPrefetchRows;
    }
    for (u64 b = ud + 1; b < ua; ++b) {
      __builtin_prefetch(T + pf + us);
      __builtin_prefetch(T + pf + ud);
      row[b] = 0.5 * (T[rb + us] + T[rb + ud]);
      rb += b + 1;
      pf += b + 1 + kPrefetchRows;
    }
    row[a] = 1.0 + 0.5 * rd[s];
  }
}

inline double tri_at(const double* T, i32 x, i32 y) {
  if (x < y) std::swap(x, y);
  return T[row_start(static_cast<u64>(x)) + static_cast<u64>(y)];
}

// Rows of the A file are formatted a block at a time: for every column j the block's values sit
// side by side in row j of the triangle (or down the block's own rows), so both reads stream.
constexpr std::size_t kAFileBlockBytes = std::size_t{8} << 20;

void write_a_file(const std::string& path, const InputRegistry& inputs, i32 n, const i32* rank,
                  const double* T) {
  OutFile out = OutFile::create_result(path, inputs, Packing::kGzipByName);
  const std::size_t un = static_cast<std::size_t>(n);
  progress::phase("writing the A file", un, progress::Unit::kRows);
  const std::size_t row_chars = static_cast<std::size_t>(kF63Width) * un + 1;
  const std::size_t block = std::clamp<std::size_t>(kAFileBlockBytes / row_chars, 1, 256);
  i32 ranks[256];
  const double* rows[256];
  for (std::size_t i0 = 0; i0 < un; i0 += block) {
    const std::size_t nb = std::min(block, un - i0);
    for (std::size_t b = 0; b < nb; ++b) {
      ranks[b] = rank[i0 + b];
      rows[b] = T + row_start(static_cast<u64>(ranks[b]));
    }
    char* buf = out.reserve(nb * row_chars);
    for (std::size_t j = 0; j < un; ++j) {
      const i32 rj = rank[j];
      const double* rowj = T + row_start(static_cast<u64>(rj));
      char* f = buf + static_cast<std::size_t>(kF63Width) * j;
      for (std::size_t b = 0; b < nb; ++b, f += row_chars) {
        format_f63(f, ranks[b] <= rj ? rowj[ranks[b]] : rows[b][rj]);
      }
    }
    for (std::size_t b = 0; b < nb; ++b) buf[b * row_chars + row_chars - 1] = '\n';
    out.commit(nb * row_chars);
    progress::advance_to(i0 + nb);
  }
  out.close();
  progress::finish();
}

enum class Match { kOk, kMissing, kInconsistent };

// idpdg by columns: the animal ID of every record, 1 when a genotyped animal matched it.
// idhmat by columns: ID and record position of the genotyped animals in marker-file order, then
// of the unmatched records in file order. Rows past npdg are counted, not stored: the count
// then fails one of the two checks.
// `missing` receives the first kListedMissing genotyped IDs not in the pedigree, in marker-file
// order; the return counts them all.
constexpr std::size_t kListedMissing = 20;
Match match_genotyped(const i32* genotyped, i32 animals, const IdIndex& index,
                      const pedigree::Graph& graph, i32* idpdg, i32* idhmat,
                      std::vector<i32>& missing, std::int64_t& missed) {
  const i32 n = graph.n;
  const i32* ids = graph.ids();
  const std::size_t un = static_cast<std::size_t>(n);
  std::copy(ids, ids + un, idpdg);
  std::fill(idpdg + un, idpdg + 2 * un, 0);
  std::int64_t r = 0;
  auto store = [&](i32 p) {
    if (r < n) {
      idhmat[r] = ids[p];
      idhmat[un + r] = p;
    }
    ++r;
  };
  for (i32 k = 0; k < animals; ++k) {
    const i32 p = index.find(genotyped[k]);
    if (p < 0) {
      if (missing.size() < kListedMissing) missing.push_back(genotyped[k]);
      ++missed;
      continue;
    }
    idpdg[un + p] = 1;
    store(p);
  }
  if (r != animals) return Match::kMissing;
  for (i32 p = 0; p < n; ++p) {
    if (idpdg[un + p] == 0) store(p);
  }
  return r == n ? Match::kOk : Match::kInconsistent;
}

}  // namespace

FreeReader open_pedigree(const settings& s) { return FreeReader(file_name(s.pdgfile)); }

FreeReader open_base_list(const settings& s) { return FreeReader(file_name(s.idbasefile)); }

i32 count_pedigree(FreeReader& in) {
  // A read that fails for any reason but the end of the file still is a record: reading it later
  // reports what is wrong with it.
  return count_records(in, [](FreeReader::Status s) { return s == FreeReader::kEof; });
}

std::vector<i32> survey_pedigree_ids(FreeReader& in, i32 records, IdTable* table) {
  std::vector<i32> ids;
  // An animal's ID is at most a third of its record.
  if (table) table->reserve(static_cast<std::size_t>(std::max(records, 0)), in.size() / 3 + 64);
  for (i32 i = 0; i < records; ++i) {
    in.begin();
    if (table) {
      std::string_view tok;
      if (in.token(tok) == FreeReader::kOk) {
        const auto where = [&] {
          return in.path() + ": line " + std::to_string(in.line()) + ": record " +
                 std::to_string(i + 1);
        };
        if (tok == "0") {
          throw Error(kExitInput, where() +
                                      ": animal ID 0 stands for an unknown parent and "
                                      "cannot be an animal's own ID");
        }
        if (tok.size() > IdTable::kMaxIdBytes) IdTable::check_length(tok, where());
        table->add_pedigree(tok);
      }
    } else {
      // A record that does not start with an integer is reported when the pedigree is read.
      i32 v = 0;
      if (in.int32(v) == FreeReader::kOk) ids.push_back(v);
    }
    in.end();
  }
  in.rewind();
  return ids;
}

Array<i32> read_base_list(FreeReader& in, RecordWriter& console) {
  const i32 n = count_records(
      in, [](FreeReader::Status s) { return s == FreeReader::kEof || s == FreeReader::kError; });
  Array<i32> ids = allocate<i32>(console, "idbase", static_cast<u64>(n));
  for (i32 b = 0; b < n; ++b) {
    in.begin();
    const FreeReader::Status s = in.int32(ids[b]);
    // Before end(): a refill there would drop the offending token from the message.
    if (s != FreeReader::kOk) {
      bad_value(in, b + 1, s, "a base-population record starts with an integer animal ID");
    }
    in.end();
  }
  return ids;
}

namespace pedigree {

Graph read_graph(FreeReader* file, i32 records, RecordWriter& console, std::ostream& warn,
                 const IdTable* names) {
  const i32 n = records;
  const std::size_t un = static_cast<std::size_t>(n);
  Graph graph;
  graph.n = n;
  // Read and recode: pdg holds the sire and dam positions (-1: unknown).
  graph.pdg0 = allocate<i32>(console, "pdg0 and pdg", count_product(3, un));
  graph.pdg = allocate<i32>(console, "pdg0 and pdg", count_product(2, un));
  FreeReader* in = n > 0 ? file : nullptr;
  if (in) read_records(*in, n, graph.pdg0.data());
  const i32* ids = graph.pdg0.data();
  i32* sire = graph.pdg.data();
  i32* dam = sire + un;
  IdIndex index(console, "idpdg index", ids, n);
  for (std::size_t i = 0; i < un; ++i) {
    sire[i] = index.find(graph.pdg0[un + i]);
    dam[i] = index.find(graph.pdg0[2 * un + i]);
    if (const i32 first = index.find(ids[i]); first != static_cast<i32>(i))
      graph.repeats.push_back({static_cast<i32>(i), first});
  }
  if (in) graph.order = parents_first(console, *in, n, ids, sire, dam, names);
  for (i32 i = 0; i < n; ++i) {
    if (sire[i] > i || dam[i] > i) {
      const i32 late = sire[i] > i ? sire[i] : dam[i];
      warn << "relmat: warning: " << in->path() << ": record " << i + 1 << " (animal "
           << id_name(ids[i], names) << ") comes before the record of its parent "
           << id_name(ids[late], names) << " (record " << late + 1
           << "); A is computed with every parent taken before its offspring\n";
      break;
    }
  }
  return graph;
}

bool match_positions(const i32* genotyped, i32 animals, const std::string& pedigree_name,
                     RecordWriter& console, std::ostream& warn, const Graph& graph,
                     Array<i32>& positions, const IdTable* names) {
  const std::size_t un = static_cast<std::size_t>(graph.n);
  IdIndex index(console, "idpdg index", graph.ids(), graph.n);
  Array<i32> idpdg = allocate<i32>(console, "idpdg", count_product(2, un));
  Array<i32> idhmat = allocate<i32>(console, "idhmat", count_product(2, un));
  std::vector<i32> missing;
  std::int64_t missed = 0;
  const Match m = match_genotyped(genotyped, animals, index, graph, idpdg.data(), idhmat.data(),
                                  missing, missed);
  if (m == Match::kMissing) {
    // The console keeps its one check line; which animals, on standard error.
    warn << "relmat: " << pedigree_name << ": " << missed
         << (missed == 1 ? " genotyped animal is" : " genotyped animals are")
         << " not in the pedigree file"
         << (missed > static_cast<std::int64_t>(missing.size()) ? "; the first " : ": ");
    if (missed > static_cast<std::int64_t>(missing.size()))
      warn << missing.size() << " in marker-file order: ";
    for (std::size_t t = 0; t < missing.size(); ++t)
      warn << (t ? " " : "") << id_name(missing[t], names);
    warn << '\n';
  }
  if (m != Match::kOk) {
    console.line(m == Match::kMissing ? "at least one genotyped animals is not in the pedigree file"
                                      : "inconsysyent in numbers of animals");
    return false;
  }
  const std::size_t na = static_cast<std::size_t>(animals);
  positions = allocate<i32>(console, "idhmat", na);
  std::copy(idhmat.data() + un, idhmat.data() + un + na, positions.data());
  return true;
}

}  // namespace pedigree

namespace pedigree {

namespace {

// Marks the `count` records at `positions` and their ancestors in keep (n entries, zeroed): in
// reverse parents-first order every kept record passes the mark on to its parents before they
// are looked at.
void mark_ancestors(const Graph& graph, const i32* positions, std::size_t count,
                    std::uint8_t* keep) {
  const i32* sire = graph.sire();
  const i32* dam = graph.dam();
  for (std::size_t k = 0; k < count; ++k) keep[positions[k]] = 1;
  for (i32 t = graph.n - 1; t >= 0; --t) {
    const i32 p = graph.order[t];
    if (!keep[p]) continue;
    if (sire[p] >= 0) keep[sire[p]] = 1;
    if (dam[p] >= 0) keep[dam[p]] = 1;
  }
}

}  // namespace

std::uint64_t TabularA::triangle_elements(const Graph& graph, const i32* positions,
                                          std::size_t count) {
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(graph.n));
  mark_ancestors(graph, positions, count, keep.data());
  const auto m = static_cast<u64>(std::count(keep.begin(), keep.end(), std::uint8_t{1}));
  return row_start(m);
}

TabularA::TabularA(const Graph& graph, const i32* positions, std::size_t count,
                   AllocationReporter& report) {
  const i32 n = graph.n;
  const std::size_t un = static_cast<std::size_t>(n);
  const i32* sire = graph.sire();
  const i32* dam = graph.dam();
  // rank: the step of a record in the recursion, -1 when it is not computed.
  rank_ = allocate<i32>(report, "pedigree order", un);
  Array<i32> seq = allocate<i32>(report, "pedigree order", un);
  i32 m = n;
  if (!positions) {
    for (i32 t = 0; t < n; ++t) {
      seq[t] = graph.order[t];
      rank_[graph.order[t]] = t;
    }
  } else {
    Array<std::uint8_t> keep = allocate<std::uint8_t>(report, "pedigree order", un);
    mark_ancestors(graph, positions, count, keep.data());
    m = 0;
    for (i32 t = 0; t < n; ++t) {
      const i32 p = graph.order[t];
      rank_[p] = keep[p] ? m : -1;
      if (keep[p]) seq[m++] = p;  // the kept records, still parents first
    }
  }
  n_ = n;
  tri_ = allocate<double>(report, "amat", row_start(static_cast<u64>(m)));
  tabular(seq.data(), m, sire, dam, rank_.data(), tri_.data());
}

void TabularA::block(const i32* rows, std::int64_t nr, const i32* cols, std::int64_t nc,
                     double* out, std::size_t ld) const {
  std::vector<i32> gr(static_cast<std::size_t>(nr));
  for (std::int64_t k = 0; k < nr; ++k) gr[static_cast<std::size_t>(k)] = rank_[rows[k]];
  for (std::int64_t l = 0; l < nc; ++l) {
    double* col = out + static_cast<std::size_t>(l) * ld;
    const i32 rl = rank_[cols[l]];
    for (std::int64_t k = 0; k < nr; ++k)
      col[k] = tri_at(tri_.data(), gr[static_cast<std::size_t>(k)], rl);
  }
}

TabularA::TabularA(const Graph& graph, const std::vector<double>& gamma,
                   AllocationReporter& report) {
  const i32 n = graph.n, k = graph.groups();
  const std::size_t un = static_cast<std::size_t>(n), uk = static_cast<std::size_t>(k);
  // Positions n + g are the metafounders, ranked first; a group parent is its metafounder.
  rank_ = allocate<i32>(report, "pedigree order", un + uk);
  Array<i32> seq = allocate<i32>(report, "pedigree order", un + uk);
  Array<i32> parents = allocate<i32>(report, "pedigree order", count_product(2, un + uk));
  i32* sire = parents.data();
  i32* dam = sire + un + uk;
  for (i32 g = 0; g < k; ++g) {
    seq[static_cast<std::size_t>(g)] = n + g;
    rank_[un + static_cast<std::size_t>(g)] = g;
    sire[un + static_cast<std::size_t>(g)] = dam[un + static_cast<std::size_t>(g)] = -1;
  }
  for (i32 t = 0; t < n; ++t) {
    const i32 p = graph.order[static_cast<std::size_t>(t)];
    seq[static_cast<std::size_t>(k + t)] = p;
    rank_[static_cast<std::size_t>(p)] = k + t;
    const i32 s = graph.sire()[p], d = graph.dam()[p];
    const i32 gs = graph.sire_group(p), gd = graph.dam_group(p);
    sire[p] = s >= 0 ? s : gs >= 0 ? n + gs : -1;
    dam[p] = d >= 0 ? d : gd >= 0 ? n + gd : -1;
  }
  n_ = n;
  const u64 m = un + uk;
  tri_ = allocate<double>(report, "amat", row_start(m));
  for (std::size_t i = 0; i < uk; ++i)
    for (std::size_t j = 0; j <= i; ++j) tri_[row_start(i) + j] = gamma[i + j * uk];
  tabular(seq.data(), static_cast<i32>(m), sire, dam, rank_.data(), tri_.data(), k);
}

double TabularA::self(i32 p) const {
  const i32 r = rank_[static_cast<std::size_t>(p)];
  return tri_at(tri_.data(), r, r);
}

void TabularA::write_file(const std::string& path, const InputRegistry& inputs) const {
  write_a_file(path, inputs, n_, rank_.data(), tri_.data());
}

}  // namespace pedigree

}  // namespace relmat
