// IdTable: the code table of a run, every animal of the run (the genotyped animals and the
// pedigree's) with its code 1..size(), its original ID and where it was found.
//
// Built once, in the input survey, before any phase uses an ID: first the pedigree's animals
// (each ID at its first record, in pedigree-file order), then the genotyped animals, in
// marker-file order, a genotyped animal without a pedigree record taking the next code after the
// pedigree's. Without a pedigree, the codes are the marker-file order. Unknown parent groups (or
// metafounders, $GROUPFILE) come last, in group-file order: codes n+1..n+g after the n animals,
// neither genotyped nor in the pedigree, so that the group equations of A*⁻¹ and H*⁻¹ have codes.
// The driver builds it when ids::table_wanted(settings) (state/id_files.hpp: text IDs, or a result
// that names codes) and holds it to the end of the run (Run::ids); otherwise it stays empty and
// code_of gives 0.
//
// Run IDs: the int32 values the phases carry as animal IDs. With text IDs ($TEXT_IDS 1) they are
// the codes themselves (an ID is any token without blanks of at most kMaxIdBytes bytes, matched by
// exact equality); with integer IDs they are the integer IDs as read, and the table maps them to
// codes (code_of). Either way code_of / id_of answer for any run ID the phases hand over (the
// rows of G, G⁻¹ and A22⁻¹ are genotyped run IDs, those of A, A⁻¹ and H⁻¹ the pedigree's).
//
// The table owns its texts; views it returns live as long as the table. add_* throw
// Error(kExitInput) naming the file and record (an ID too long, a genotyped ID twice, a .fam IID
// under two FIDs); nothing here prints.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "base/reader.hpp"

namespace relmat {

namespace detail {

// A growable array in pages mapped by map_bytes, which advises huge pages on large ones: a first
// touch of plain heap pages costs more here than building the table (MACHINE.md). Throws
// std::bad_alloc when a mapping fails; new elements are zero.
template <class T>
class PagedVector {
 public:
  PagedVector() = default;
  PagedVector(PagedVector&& o) noexcept : a_(std::move(o.a_)), n_(std::exchange(o.n_, 0)) {}
  PagedVector& operator=(PagedVector&& o) noexcept {
    a_ = std::move(o.a_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return a_.data(); }
  const T* data() const { return a_.data(); }
  T& operator[](std::size_t i) { return a_[i]; }
  const T& operator[](std::size_t i) const { return a_[i]; }
  void reserve(std::size_t cap) {
    if (cap <= a_.size()) return;
    void* p = map_bytes(cap * sizeof(T));
    if (!p) throw std::bad_alloc();
    Array<T> b(static_cast<T*>(p), cap);
    if (n_ > 0) std::memcpy(b.data(), a_.data(), n_ * sizeof(T));
    a_ = std::move(b);
  }
  void append(const T* v, std::size_t k) {
    if (n_ + k > a_.size()) reserve(std::max<std::size_t>({16, 2 * a_.size(), n_ + k}));
    if (k > 0) std::memcpy(a_.data() + n_, v, k * sizeof(T));
    n_ += k;
  }
  void push_back(T v) { append(&v, 1); }
  // n zero elements in place of the contents.
  void assign_zero(std::size_t n) {
    a_.reset();
    n_ = 0;
    reserve(n);
    n_ = n;
  }

 private:
  Array<T> a_;
  std::size_t n_ = 0;
};

}  // namespace detail

class IdTable {
 public:
  static constexpr std::size_t kMaxIdBytes = 64;

  // An empty table; `text`: run IDs are codes.
  explicit IdTable(bool text = false) : text_(text) {}

  bool text() const { return text_; }
  std::int32_t size() const { return static_cast<std::int32_t>(flags_.size()); }
  bool empty() const { return flags_.empty(); }

  // The code of an ID text, 0 when the table does not have it.
  std::int32_t find(std::string_view id) const;
  // The original ID of code c (1..size()); the .fam family ID where one was given, else empty.
  std::string_view id(std::int32_t c) const;
  std::string_view fid(std::int32_t c) const;
  bool genotyped(std::int32_t c) const { return (flags_[index(c)] & kGenotyped) != 0; }
  bool in_pedigree(std::int32_t c) const { return (flags_[index(c)] & kPedigree) != 0; }
  bool group(std::int32_t c) const { return (flags_[index(c)] & kGroup) != 0; }

  // The code of a run ID (0: no animal of the table), and its original ID (the integer's decimal
  // form when the table does not have it).
  std::int32_t code_of(std::int32_t run_id) const;
  std::string id_of(std::int32_t run_id) const;
  // The run ID of code c: c with text IDs, the integer ID otherwise.
  std::int32_t run_id(std::int32_t c) const;

  // The survey's inserts. `where` names the file and record for a message ("pedigree.txt: line 4:
  // record 4"). A pedigree animal seen again keeps its first code. A genotyped animal gets the
  // code of its pedigree record, or the next one; `fid` is its .fam family ID (empty otherwise).
  std::int32_t add_pedigree(std::string_view id, const std::string& where);
  // The same for an ID whose length the caller has checked (check_length), with no message to
  // build for each record.
  std::int32_t add_pedigree(std::string_view id);
  // `animal` is its 1-based place in the genotype file, named when the ID comes again.
  std::int32_t add_genotyped(std::string_view id, std::string_view fid, std::int32_t animal,
                             const std::string& where);
  // A group of the group file, after every animal (the survey adds the groups last): text IDs
  // take the name as text (at most kMaxIdBytes, and not `0`, the unknown parent), integer runs
  // its integer `integer`. A name that is already an animal's ID keeps that animal's code, which
  // the pedigree phase then refuses as a group used as an animal, naming the record.
  std::int32_t add_group(std::string_view name, std::int32_t integer, const std::string& where);
  // Room for `animals` IDs of `text_bytes` in all without growing (the survey knows the records
  // it will add; the bytes may be a bound, such as the file's size).
  void reserve(std::size_t animals, std::size_t text_bytes);
  // Throws Error(kExitInput) when `id` is longer than kMaxIdBytes.
  static void check_length(std::string_view id, const std::string& where);

  // An integer run's table: the pedigree animals' IDs then the genotyped animals' (either may be
  // empty).
  static IdTable from_integers(std::span<const std::int32_t> pedigree,
                               std::span<const std::int32_t> genotyped);

  // The code of the record that ID `id` only resembles: equal once ASCII case and the leading
  // zeros of its digit runs are set aside ("hol12" and "HOL0012"), among the pedigree's animals
  // and the groups; 0 when none does. For the warning on a parent without a record of its own.
  // Builds its index on the first call.
  std::int32_t near_pedigree_id(std::string_view id) const;

  // Readers of IDs as text (FreeReader::code_ids), over the table as the survey left it:
  //   pedigree_coder: a pedigree record's IDs; a parent `0`, or one without a record of its own,
  //     gives a run ID that no record has (unknown). A group's name gives the group's code
  //     (pedigree::group_of_parent then knows it). The first unknown parent whose ID resembles a
  //     record's or a group's (near_pedigree_id) is warned about on `warn`, once for the reader.
  //   genotyped_coder: a list of genotyped animals (`list` names it: "base-population", "core");
  //     an ID that is not a genotyped animal's is an Error naming the file and line.
  // Both throw for an ID over kMaxIdBytes. The table must outlive the reader.
  FreeReader::IdCoder pedigree_coder(std::ostream& warn) const;
  FreeReader::IdCoder genotyped_coder(std::string list) const;

 private:
  static constexpr std::uint8_t kGenotyped = 1, kPedigree = 2, kGroup = 4;
  std::size_t index(std::int32_t c) const { return static_cast<std::size_t>(c - 1); }
  std::int32_t insert(std::string_view id, std::uint8_t flag, bool& added);
  void rehash(std::size_t at_least);
  static std::uint64_t hash(std::string_view s);
  static std::string folded(std::string_view s);

  bool text_ = false;
  detail::PagedVector<char> chars_;             // every ID's text, back to back
  detail::PagedVector<std::uint64_t> offsets_;  // size() + 1 starts into chars_
  detail::PagedVector<std::uint8_t> flags_;     // kGenotyped | kPedigree by code
  detail::PagedVector<std::uint64_t> slots_;    // open addressing: hash bits and code, 0 empty
  detail::PagedVector<std::int32_t> animal_;    // 1-based place in the genotype file, 0: none
  std::vector<std::int32_t> integers_;          // integer runs: the run ID of each code
  std::unordered_map<std::int32_t, std::int32_t> by_integer_;  // integer runs: run ID -> code
  std::string fids_;  // .fam family IDs, back to back, in the order they came
  struct Span {
    std::uint64_t at = 0;
    std::uint32_t len = 0;
  };
  std::vector<Span> fid_span_;                  // by code, into fids_
  mutable std::vector<std::string> near_keys_;  // folded pedigree IDs, sorted with their codes
  mutable std::vector<std::int32_t> near_codes_;
  mutable bool near_built_ = false;
};

// The rows of one matrix file, answered by code and original ID. Their run IDs: for G, G⁻¹,
// A22⁻¹ and τG⁻¹ − ωA22⁻¹ the genotyped animals as the phases hold them (the driver's idnum);
// for A, A⁻¹ and H⁻¹ the pedigree's records (pedigree::Graph::ids()).
struct RowIds {
  const IdTable* table = nullptr;
  std::span<const std::int32_t> run_ids;
  std::int32_t code(std::size_t row) const { return table->code_of(run_ids[row]); }
  std::string id(std::size_t row) const { return table->id_of(run_ids[row]); }
};

}  // namespace relmat
