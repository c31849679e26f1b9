// Two-bit rows and their lists: the layout is in two_bit.hpp.
#include "state/two_bit.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace relmat {

// Keeps a packed two-bit matrix and, beside it, one sorted list per row for the zeros that need a
// kind. reset_rows sizes lists_ and ends_ together, and every later change of the row count must
// keep the two the same length, since rows() is read from lists_. Counting reads the packed words
// alone, while moving, truncating and subsetting rows change bits and lists together. Subsetting
// rewrites the rows at a narrower stride, so row pointers taken before it no longer fit.
void TwoBitRows::reset_rows(Array<std::uint8_t>&& memory, std::size_t n, std::size_t nloci) {
  bits_ = std::move(memory);
  n_ = n;
  stride_ = stride_for(n);
  lists_.assign(nloci, {});
  ends_.assign(nloci, 0);
}

void TwoBitRows::release() {
  bits_.reset();
  n_ = stride_ = 0;
  // Swapping with an empty temporary frees the capacity, which clear() would keep.
  std::vector<std::vector<std::uint32_t>>().swap(lists_);
  std::vector<std::uint32_t>().swap(ends_);
}

int TwoBitRows::kind(std::size_t l, std::size_t a) const {
  const std::vector<std::uint32_t>& v = lists_[l];
  // The search compares the animal bits alone, because the kind sits above them and would break
  // the order: animal 5 of kind 2 is stored as 0x80000005.
  const auto it = std::lower_bound(v.begin(), v.end(), a,
                                   [](std::uint32_t e, std::size_t x) { return animal_of(e) < x; });
  return it != v.end() && animal_of(*it) == a ? kind_of(*it) : 0;
}

// list() comes here only for an animal below ends_[l], so the last animal, and with it ends_,
// stays as it was.
void TwoBitRows::insert(std::vector<std::uint32_t>& v, std::uint32_t e) {
  const std::size_t a = animal_of(e);
  v.insert(std::upper_bound(v.begin(), v.end(), a,
                            [](std::size_t x, std::uint32_t f) { return x < animal_of(f); }),
           e);
}

namespace {

// Genotypes of values 1, 2 and 3 among animals [first, end) of a row, a word (32 animals) at a
// time, the first and last word masked to the range.
struct ValueCounts {
  std::uint64_t c1 = 0, c2 = 0, c3 = 0;
};
// Forced inline so that the body is compiled again inside count_words_popcnt, under that
// function's target.
__attribute__((always_inline)) inline ValueCounts count_words(const std::uint8_t* r,
                                                              std::size_t first, std::size_t end) {
  constexpr std::uint64_t kLow = 0x5555555555555555ull;
  ValueCounts c;
  for (std::size_t w = first / 32; w * 32 < end; ++w) {
    std::uint64_t x;
    std::memcpy(&x, r + 8 * w, 8);
    std::uint64_t mask = kLow;
    const std::size_t a0 = w * 32;
    if (first > a0) mask &= ~std::uint64_t{0} << (2 * (first - a0));
    // A full last word skips this, as a shift by 64 would be undefined. For animals [3, 10) the
    // two masks leave bits 6 to 19.
    if (end < a0 + 32) mask &= (std::uint64_t{1} << (2 * (end - a0))) - 1;
    const std::uint64_t lo = x & mask, hi = (x >> 1) & mask;
    c.c3 += static_cast<std::uint64_t>(__builtin_popcountll(lo & hi));
    c.c2 += static_cast<std::uint64_t>(__builtin_popcountll(hi & ~lo));
    c.c1 += static_cast<std::uint64_t>(__builtin_popcountll(lo & ~hi));
  }
  return c;
}
// The same with the popcnt instruction, where the CPU has it.
__attribute__((target("popcnt"))) ValueCounts count_words_popcnt(const std::uint8_t* r,
                                                                 std::size_t first,
                                                                 std::size_t end) {
  return count_words(r, first, end);
}

}  // namespace

void TwoBitRows::count_values(std::size_t l, std::size_t first, std::size_t count,
                              std::uint64_t out[4]) const {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  const std::uint8_t* r = row(l);
  const ValueCounts c =
      popcnt ? count_words_popcnt(r, first, first + count) : count_words(r, first, first + count);
  const std::uint64_t c1 = c.c1, c2 = c.c2, c3 = c.c3;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
  // Zeros come by subtraction, so they include the animals listed with a kind; the range must lie
  // within the row.
  out[0] = count - c1 - c2 - c3;
}

void TwoBitRows::move_row(std::size_t from, std::size_t to) {
  if (from == to) return;
  // A process that holds no animal has rows of no bytes, over no memory.
  if (stride_ > 0) std::memmove(row(to), row(from), stride_);
  lists_[to] = std::move(lists_[from]);
  // A moved-from vector has no guaranteed content; it must be empty to agree with the end of 0 set
  // below.
  lists_[from].clear();
  ends_[to] = ends_[from];
  ends_[from] = 0;
}

void TwoBitRows::truncate(std::size_t nloci) {
  lists_.resize(nloci);
  ends_.resize(nloci);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to a whole page so that the page holding the end of the last kept row survives:
  // 8000 bytes with 4096-byte pages give 8192.
  const std::size_t used = (stride_ * nloci + page - 1) / page * page;
  if (bits_.size() > used) ::madvise(bits_.data() + used, bits_.size() - used, MADV_DONTNEED);
}

void TwoBitRows::keep_animals(const std::int32_t* keep, std::size_t m) {
  const std::size_t nl = lists_.size(), to_stride = stride_for(m);
  std::vector<std::uint8_t> src(stride_);
  std::vector<std::int32_t> where(n_, -1);
  for (std::size_t i = 0; i < m; ++i)
    where[static_cast<std::size_t>(keep[i])] = static_cast<std::int32_t>(i);
  for (std::size_t l = 0; l < nl; ++l) {
    // Row l moves from l * stride to l * to_stride, over bytes it has read: copied out first.
    if (stride_ > 0) std::memcpy(src.data(), row(l), stride_);
    // With m no larger than n_, the new row ends at or before the old one, so rows still to be
    // read are untouched.
    std::uint8_t* dst = bits_.data() + l * to_stride;
    if (to_stride > 0) std::memset(dst, 0, to_stride);
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t a = static_cast<std::size_t>(keep[i]);
      const unsigned v = (src[a >> 2] >> (2 * (a & 3))) & 3;
      dst[i >> 2] = static_cast<std::uint8_t>(dst[i >> 2] | v << (2 * (i & 3)));
    }
    std::vector<std::uint32_t>& v = lists_[l];
    std::size_t t = 0;
    for (const std::uint32_t e : v) {
      const std::int32_t at = where[animal_of(e)];
      // t never passes the entry being read, so the list compacts in place; ascending keep leaves
      // it sorted. With keep {2, 5}, animal 5 becomes 1 and its kind bits stay.
      if (at >= 0) v[t++] = static_cast<std::uint32_t>(at) | (e & ~((1u << kAnimalBits) - 1));
    }
    v.resize(t);
    ends_[l] = v.empty() ? 0 : static_cast<std::uint32_t>(animal_of(v.back()) + 1);
  }
  // Set only after the loop, because row(l) must find the old rows by the old stride.
  n_ = m;
  stride_ = to_stride;
}

}  // namespace relmat
