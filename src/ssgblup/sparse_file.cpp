#include "ssgblup/sparse_file.hpp"

#include <algorithm>
#include <cmath>

namespace relmat::ssgblup {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// One process's records, the writer's sparse source: row by row, each row the merge of A⁻¹'s
// columns and the genotyped positions from the row on (genotyped rows only). With `lower` (A the
// lower triangle's rows, `first` their records' starts) the genotyped positions up to the row.
template <class A>
class Walk {
 public:
  Walk(Backend& be, const i32* ids, const A& ainv, const SparseLayout& layout, const Matrix* d,
       bool lower = false, const i64* first = nullptr)
      : ids_(ids),
        a_(ainv),
        l_(layout),
        d_(d),
        lower_(lower),
        first_(first ? first : layout.first.data()) {
    const i64 n = ainv.n;
    // Rows of this process's share: A⁻¹'s records outside the genotyped block.
    lo_ = n * be.rank() / be.processes();
    hi_ = n * (be.rank() + 1) / be.processes();
    start_row(0);
  }

  bool next(sink::SparseRecord& r) {
    const i32 n = a_.n;
    while (p_ < n) {
      const bool mine = p_ >= lo_ && p_ < hi_;
      const i64 ae = a_.start[static_cast<std::size_t>(p_) + 1];
      const i32 kp = l_.marker[static_cast<std::size_t>(p_)];
      const i64 ge = kp >= 0 && d_ ? gend_ : ig_;
      while (ia_ < ae || ig_ < ge) {
        const i32 ca = ia_ < ae ? a_.col[static_cast<std::size_t>(ia_)] : INT32_MAX;
        const i32 cg = ig_ < ge ? l_.gsorted[static_cast<std::size_t>(ig_)] : INT32_MAX;
        const i32 q = std::min(ca, cg);
        const double av = ca == q ? a_.val[static_cast<std::size_t>(ia_)] : 0.0;
        if (ca == q) ++ia_;
        if (cg == q) ++ig_;
        const i64 index = rec_index_++;
        double v = av;
        bool write = mine;
        if (cg == q) {
          // Both genotyped: D's element, held in the upper triangle of the marker-file order.
          const i32 kq = l_.marker[static_cast<std::size_t>(q)];
          const i64 r = std::min(kp, kq), c = std::max(kp, kq);
          write = d_->holds(r, c);
          if (write) v += d_->global(r, c);
        }
        if (!write) continue;
        diagonal_ = q == p_;
        r = {index, ids_[p_], ids_[q], v};
        return true;
      }
      start_row(p_ + 1);
    }
    return false;
  }
  // The record next() gave last is on the diagonal.
  bool diagonal() const { return diagonal_; }

 private:
  void start_row(i32 p) {
    p_ = p;
    if (p >= a_.n) return;
    ia_ = a_.start[static_cast<std::size_t>(p)];
    rec_index_ = first_[static_cast<std::size_t>(p)];
    const i32* g = l_.gsorted.data();
    const i32* e = g + l_.gsorted.size();
    ig_ = lower_ ? 0 : std::lower_bound(g, e, p) - g;
    gend_ = lower_ ? std::upper_bound(g, e, p) - g : e - g;
  }

  const i32* ids_;
  const A& a_;
  const SparseLayout& l_;
  const Matrix* d_;
  bool lower_;
  const i64* first_;
  i64 gend_ = 0;
  i64 lo_ = 0, hi_ = 0;
  i32 p_ = 0;
  i64 ia_ = 0, ig_ = 0, rec_index_ = 0;
  bool diagonal_ = false;
};

// A⁻¹ by the rows of its lower triangle (row q: the elements (q, p), p <= q, ascending), and the
// first record of each row of the file they make with the genotyped block (`with_d`).
struct LowerRows {
  i32 n = 0;
  std::vector<i64> start;
  std::vector<i32> col;
  std::vector<double> val;
  std::vector<i64> first;
};

LowerRows lower_rows(const SparseUpper& a, const SparseLayout& l, bool with_d) {
  LowerRows r;
  const std::size_t un = static_cast<std::size_t>(a.n);
  r.n = a.n;
  r.start.assign(un + 1, 0);
  const i64 nz = a.nonzeros();
  for (i64 t = 0; t < nz; ++t) ++r.start[static_cast<std::size_t>(a.col[t]) + 1];
  for (std::size_t q = 0; q < un; ++q) r.start[q + 1] += r.start[q];
  r.col.resize(static_cast<std::size_t>(nz));
  r.val.resize(static_cast<std::size_t>(nz));
  std::vector<i64> at(r.start.begin(), r.start.end() - 1);
  for (i32 p = 0; p < a.n; ++p) {
    for (i64 t = a.start[static_cast<std::size_t>(p)]; t < a.start[static_cast<std::size_t>(p) + 1];
         ++t) {
      const i64 k = at[static_cast<std::size_t>(a.col[t])]++;
      r.col[static_cast<std::size_t>(k)] = p;
      r.val[static_cast<std::size_t>(k)] = a.val[t];
    }
  }
  // Row q's records: A⁻¹'s, and for a genotyped row every genotyped column up to q that A⁻¹ does
  // not hold already.
  r.first.assign(un + 1, 0);
  std::size_t g = 0;  // genotyped positions <= q
  for (std::size_t q = 0; q < un; ++q) {
    const i64 b = r.start[q], e = r.start[q + 1];
    i64 count = e - b;
    while (g < l.gsorted.size() && static_cast<std::size_t>(l.gsorted[g]) <= q) ++g;
    if (with_d && l.marker[q] >= 0) {
      i64 both = 0;
      for (i64 t = b; t < e; ++t) both += l.marker[static_cast<std::size_t>(r.col[t])] >= 0;
      count += static_cast<i64>(g) - both;
    }
    r.first[q + 1] = r.first[q] + count;
  }
  return r;
}

}  // namespace

// Without genotyped animals `pos` may be null and `ng` 0; every marker then stays -1 and the rows
// count A⁻¹'s elements alone.
SparseLayout sparse_layout(const SparseUpper& ainv, const i32* pos, i32 ng,
                           AllocationReporter& report) {
  const std::size_t un = static_cast<std::size_t>(ainv.n);
  SparseLayout l;
  l.first = allocate<i64>(report, "Hinv layout", un + 1);
  l.marker = allocate<i32>(report, "Hinv layout", un);
  l.gsorted = allocate<i32>(report, "Hinv layout", static_cast<std::size_t>(ng));
  std::fill(l.marker.begin(), l.marker.end(), -1);
  for (i32 k = 0; k < ng; ++k) {
    l.marker[static_cast<std::size_t>(pos[k])] = k;
    l.gsorted[static_cast<std::size_t>(k)] = pos[k];
  }
  std::sort(l.gsorted.begin(), l.gsorted.end());
  // Records of row p: A⁻¹'s, and for a genotyped row every genotyped column from p on that A⁻¹
  // does not hold already.
  i64 at = 0;
  std::size_t g = 0;
  for (std::size_t p = 0; p < un; ++p) {
    l.first[p] = at;
    const i64 b = ainv.start[p], e = ainv.start[p + 1];
    at += e - b;
    while (g < l.gsorted.size() && static_cast<std::size_t>(l.gsorted[g]) < p) ++g;
    if (pos && l.marker[p] >= 0) {
      i64 both = 0;
      for (i64 t = b; t < e; ++t) both += l.marker[static_cast<std::size_t>(ainv.col[t])] >= 0;
      // Row 3 with A⁻¹ columns 3, 5, 8 and genotyped 3, 8, 9 counts 3 + (3 - 2) = 4 records, as
      // the walk's merge yields.
      at += static_cast<i64>(l.gsorted.size() - g) - both;
    }
  }
  // The closing entry is the total number of records in the file.
  l.first[un] = at;
  return l;
}

i64 count_nonzeros(Backend& be, const i32* ids, const SparseUpper& ainv, const SparseLayout& layout,
                   const Matrix* d) {
  sink::SparseRecord r;
  double largest = 0.0;
  for (Walk<SparseUpper> w(be, ids, ainv, layout, d); w.next(r);) {
    if (w.diagonal()) largest = std::max(largest, std::fabs(r.value));
  }
  be.max(&largest, 1);
  const double tiny = 1e-12 * largest;
  i64 nz = 0;
  for (Walk<SparseUpper> w(be, ids, ainv, layout, d); w.next(r);)
    nz += std::fabs(r.value) >= tiny && r.value != 0.0;
  return be.sum(nz);
}

void write_sparse(Backend& be, const std::string& path, sink::Layout f, const i32* ids,
                  const SparseUpper& ainv, const SparseLayout& layout, const Matrix* d,
                  const InputRegistry& inputs, const IdTable* names, const double* logdet) {
  if (!sink::records(f)) {
    Walk<SparseUpper> walk(be, ids, ainv, layout, d);
    sink::write_sparse(be, path, f, walk, inputs);
    return;
  }
  // The rows are the pedigree's records, in code order.
  const sink::Records rec(f, names);
  if (!rec.lower()) {
    sink::write_sparse_records(
        be, path, f, [&] { return Walk<SparseUpper>(be, ids, ainv, layout, d); }, logdet, inputs,
        names);
    return;
  }
  const LowerRows low = lower_rows(ainv, layout, d != nullptr);
  sink::write_sparse_records(
      be, path, f, [&] { return Walk<LowerRows>(be, ids, low, layout, d, true, low.first.data()); },
      logdet, inputs, names);
}

}  // namespace relmat::ssgblup
