/*
 * Stores IDs as numbered texts and finds them again by hash or by a looser spelling. Inserts go
 * through one routine, which appends the text, its end offset, its flags and its genotype place in
 * step, so that code c is entry c - 1 of each array, and then files the code in a hash table.
 * Integer runs also keep a map between integers and codes. The reader callbacks at the end only
 * look IDs up, so they expect the table to be filled first.
 */
#include "state/id_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <numeric>

#include "base/error.hpp"

namespace relmat {

namespace {

// The ID quoted in a message: cut, as the readers quote tokens.
std::string quoted(std::string_view id) {
  // An ID of up to 80 bytes is shown whole; a longer one ends in "..." after its first 80.
  return "'" + std::string(id.substr(0, 80)) + (id.size() > 80 ? "...'" : "'");
}

std::string decimal(std::int32_t v) {
  char b[16];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

}  // namespace

std::uint64_t IdTable::hash(std::string_view s) {
  // Eight bytes at a time, each word mixed by a multiply: IDs are short, and one probe sequence
  // per lookup keeps a pedigree of millions of records at a few tens of ns an ID.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (i < s.size()) {
    // The tail is padded with zero bytes. The length mixed into the seed keeps an ID apart from
    // the same ID followed by real zero bytes, which would give the same word.
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h * 0x94D049BB133111EBull;
}

std::string_view IdTable::id(std::int32_t c) const {
  // Entry k + 1 exists even for the last code, because the offsets hold one more entry than there
  // are codes. With offsets 0, 3, 7, code 2 is the four bytes from 3.
  const std::size_t k = index(c);
  return std::string_view(chars_.data() + offsets_[k], offsets_[k + 1] - offsets_[k]);
}

std::string_view IdTable::fid(std::int32_t c) const {
  // The spans reach only as far as the highest code given a family ID, so a later code has none. A
  // code below that without one has a zero-length span and also gives an empty view.
  if (index(c) >= fid_span_.size()) return {};
  const Span f = fid_span_[index(c)];
  return std::string_view(fids_).substr(f.at, f.len);
}

// A slot holds a code (low 32 bits, 0 empty) and the high 32 bits of its ID's hash: a probe
// touches an ID's text only when the hashes agree, and growing rehashes without the texts.
namespace {
inline std::uint64_t slot_of(std::uint64_t h, std::int32_t c) {
  return (h >> 32 << 32) | static_cast<std::uint32_t>(c);
}
inline std::int32_t slot_code(std::uint64_t s) {
  return static_cast<std::int32_t>(s & 0xFFFFFFFFu);
}
}  // namespace

std::int32_t IdTable::find(std::string_view id) const {
  if (slots_.empty()) return 0;
  // The slot count is a power of two, so the mask does the work of a remainder.
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hash(id);
  // The loop has no bound of its own: it ends because insert leaves at least half the slots empty.
  // A zero slot means absent, since codes start at 1 and nothing is ever removed.
  for (std::size_t at = (h >> 32) & mask;; at = (at + 1) & mask) {
    const std::uint64_t s = slots_[at];
    if (s == 0) return 0;
    if ((s >> 32) == (h >> 32) && this->id(slot_code(s)) == id) return slot_code(s);
  }
}

void IdTable::reserve(std::size_t animals, std::size_t text_bytes) {
  // Reserved memory is touched only as it fills: growing by copies would touch it twice, and a
  // first touch is what the table costs on a large pedigree.
  if (2 * animals > slots_.size()) rehash(2 * animals);
  offsets_.reserve(animals + 1);
  flags_.reserve(animals);
  animal_.reserve(animals);
  chars_.reserve(text_bytes);
}

void IdTable::rehash(std::size_t at_least) {
  // Doubling from 16 keeps the count a power of two: a request for 100 gives 128, and one for 0
  // gives 16.
  std::size_t want = 16;
  while (want < at_least) want *= 2;
  detail::PagedVector<std::uint64_t> old = std::move(slots_);
  slots_.assign_zero(want);
  const std::size_t mask = want - 1;
  for (std::size_t k = 0; k < old.size(); ++k) {
    const std::uint64_t s = old[k];
    if (s == 0) continue;
    // The upper half of a slot is the part of the hash that insert and find start from, so the
    // entry lands on the path a later find will probe.
    std::size_t at = (s >> 32) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

std::int32_t IdTable::insert(std::string_view id, std::uint8_t flag, bool& added) {
  added = false;
  // A known ID gains the new flag and keeps its code, which is how an animal of the pedigree also
  // becomes genotyped.
  if (std::int32_t c = find(id); c != 0) {
    flags_[index(c)] |= flag;
    return c;
  }
  if (offsets_.empty()) offsets_.push_back(0);
  // Half full at most: probes stay short.
  if (2 * (flags_.size() + 1) > slots_.size()) rehash(2 * slots_.size());
  chars_.append(id.data(), id.size());
  offsets_.push_back(chars_.size());
  flags_.push_back(flag);
  animal_.push_back(0);
  // The flags have already grown, so the size is now the new entry's code.
  const std::int32_t c = size();
  const std::uint64_t h = hash(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = (h >> 32) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot_of(h, c);
  added = true;
  return c;
}

void IdTable::check_length(std::string_view id, const std::string& where) {
  if (id.size() > kMaxIdBytes) {
    throw Error(kExitInput, where + ": ID " + quoted(id) + " has " + std::to_string(id.size()) +
                                " bytes; an ID has at most 64");
  }
}

std::int32_t IdTable::add_pedigree(std::string_view id, const std::string& where) {
  check_length(id, where);
  return add_pedigree(id);
}

std::int32_t IdTable::add_pedigree(std::string_view id) {
  bool added = false;
  return insert(id, kPedigree, added);
}

std::int32_t IdTable::add_genotyped(std::string_view id, std::string_view fid, std::int32_t animal,
                                    const std::string& where) {
  check_length(id, where);
  check_length(fid, where);
  bool added = false;
  // The repeat is looked for before anything is inserted, so a throw leaves the table as it was.
  // An ID known only from the pedigree passes.
  const std::int32_t c = find(id);
  if (c != 0 && genotyped(c)) {
    const std::string first = std::to_string(animal_[index(c)]);
    if (this->fid(c) != fid) {
      throw Error(kExitInput, where + ": individual ID " + quoted(id) +
                                  " comes again under family ID " + quoted(fid) + " (animal " +
                                  first + " has family ID " + quoted(this->fid(c)) +
                                  "); text IDs match on the individual ID alone, so it must be "
                                  "unique in the file");
    }
    throw Error(kExitInput, where + ": ID " + quoted(id) + " is also that of animal " + first +
                                "; a genotyped animal has one record");
  }
  const std::int32_t code = insert(id, kGenotyped, added);
  animal_[index(code)] = animal;
  if (!fid.empty()) {
    // Codes skipped by the resize get empty spans: with two spans held, code 5 extends them to
    // five, leaving codes 3 and 4 without a family ID.
    if (fid_span_.size() <= index(code)) fid_span_.resize(index(code) + 1);
    // The start must be taken before the append below moves the end of the text.
    fid_span_[index(code)] = {fids_.size(), static_cast<std::uint32_t>(fid.size())};
    fids_.append(fid);
  }
  return code;
}

std::int32_t IdTable::add_group(std::string_view name, std::int32_t integer,
                                const std::string& where) {
  if (text_) {
    check_length(name, where);
    if (name == "0") {
      throw Error(kExitInput, where +
                                  ": '0' is no group name: a parent 0 is unknown, so a group "
                                  "needs another name");
    }
  } else if (const auto it = by_integer_.find(integer); it != by_integer_.end()) {
    return it->second;
  }
  bool added = false;
  // The flag passed is 0, so an ID already in the table keeps its flags unchanged; only a new
  // entry is marked as a group.
  const std::int32_t c = insert(text_ ? std::string(name) : decimal(integer), 0, added);
  if (added) {
    flags_[index(c)] = kGroup;
    if (!text_) {
      // Pushed once for each new code, to keep the integer of code c at place c - 1, where run_id
      // reads it.
      integers_.push_back(integer);
      by_integer_.emplace(integer, c);
    }
  }
  return c;
}

std::int32_t IdTable::code_of(std::int32_t run_id) const {
  if (text_) return run_id >= 1 && run_id <= size() ? run_id : 0;
  const auto it = by_integer_.find(run_id);
  return it == by_integer_.end() ? 0 : it->second;
}

std::string IdTable::id_of(std::int32_t run_id) const {
  const std::int32_t c = code_of(run_id);
  return c != 0 ? std::string(id(c)) : decimal(run_id);
}

std::int32_t IdTable::run_id(std::int32_t c) const { return text_ ? c : integers_[index(c)]; }

IdTable IdTable::from_integers(std::span<const std::int32_t> pedigree,
                               std::span<const std::int32_t> genotyped) {
  IdTable t(false);
  bool added = false;
  // Pedigree 7, 9 and genotyped 9, 4 give codes 1 for 7, 2 for 9 and 3 for 4, with 9 as genotyped
  // animal 1 and 4 as animal 2.
  auto put = [&](std::int32_t v, std::uint8_t flag, std::int32_t animal) {
    const std::string text = decimal(v);
    const std::int32_t c = t.insert(text, flag, added);
    if (added) {
      t.integers_.push_back(v);
      t.by_integer_.emplace(v, c);
    }
    // Only a place still 0 is filled, so an integer listed twice keeps its first place;
    // add_genotyped throws for such a repeat.
    if (flag == kGenotyped && t.animal_[t.index(c)] == 0) t.animal_[t.index(c)] = animal;
  };
  for (const std::int32_t v : pedigree) put(v, kPedigree, 0);
  for (std::size_t k = 0; k < genotyped.size(); ++k)
    put(genotyped[k], kGenotyped, static_cast<std::int32_t>(k + 1));
  return t;
}

std::string IdTable::folded(std::string_view s) {
  // Lower case, and every run of digits without its leading zeros ("HOL0012" as "hol12").
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    // A zero after another digit is part of the number and stays: "100" is unchanged.
    const bool starts_run = i == 0 || s[i - 1] < '0' || s[i - 1] > '9';
    if (ch == '0' && starts_run) {
      std::size_t j = i;
      while (j + 1 < s.size() && s[j] == '0' && s[j + 1] >= '0' && s[j + 1] <= '9') ++j;
      r.append(s.substr(j, 1));
      i = j;
      continue;
    }
    r.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  return r;
}

std::int32_t IdTable::near_pedigree_id(std::string_view id) const {
  // The index is built once and not refreshed, so IDs added after the first call would not be
  // found here.
  if (!near_built_) {
    std::vector<std::int32_t> codes;
    for (std::int32_t c = 1; c <= size(); ++c)
      if (in_pedigree(c) || group(c)) codes.push_back(c);
    std::vector<std::string> keys(codes.size());
    for (std::size_t k = 0; k < codes.size(); ++k) keys[k] = folded(this->id(codes[k]));
    std::vector<std::size_t> order(codes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal keys stay in code order, and the lower bound below takes the first, so the lowest code
    // wins among IDs that fold alike.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    near_keys_.reserve(order.size());
    near_codes_.reserve(order.size());
    for (const std::size_t k : order) {
      near_keys_.push_back(std::move(keys[k]));
      near_codes_.push_back(codes[k]);
    }
    near_built_ = true;
  }
  const std::string key = folded(id);
  const auto it = std::lower_bound(near_keys_.begin(), near_keys_.end(), key);
  if (it == near_keys_.end() || *it != key) return 0;
  return near_codes_[static_cast<std::size_t>(it - near_keys_.begin())];
}

namespace {

std::string at_line(const FreeReader& in) {
  return in.path() + ": line " + std::to_string(in.line());
}

}  // namespace

FreeReader::IdCoder IdTable::pedigree_coder(std::ostream& warn) const {
  struct State {
    bool warned = false;
    // The code the next record's animal most likely has: the codes follow the records' order, so
    // the animal column costs a comparison with a text nearby, not a probe of the whole table.
    std::int32_t next = 1;
    std::int64_t line = 0;  // of the last ID read: a smaller one means the file was read again
  };
  // Shared, so that copies of the returned callback go on with the same position and the same
  // single warning.
  auto state = std::make_shared<State>();
  return [this, &warn, state](std::string_view tok, const FreeReader& in) -> std::int32_t {
    if (in.line() < state->line) state->next = 1;
    state->line = in.line();
    if (tok == "0") return 0;
    if (tok.size() > kMaxIdBytes) check_length(tok, at_line(in));
    // A wrong guess costs only the probe below, which gives the same code. A parent can match too
    // and move the guess on; its own record is then found by the probe.
    if (state->next <= size() && id(state->next) == tok && in_pedigree(state->next))
      return state->next++;
    const std::int32_t c = find(tok);
    if (c != 0 && (in_pedigree(c) || group(c))) return c;
    bool* warned = &state->warned;
    if (!*warned) {
      // Runs for each unresolved parent until one resembles a record; after that warning the
      // search is skipped.
      if (const std::int32_t near = near_pedigree_id(tok); near != 0) {
        *warned = true;
        warn << "relmat: warning: " << at_line(in) << ": parent " << quoted(tok)
             << " has no record of its own and is taken as unknown, though it differs only in "
                "case or leading zeros from "
             << (group(near) ? "group " : "animal ") << quoted(id(near))
             << " (text IDs match exactly)\n";
      }
    }
    // A genotyped parent without a record keeps its code, which no record has.
    return c;
  };
}

FreeReader::IdCoder IdTable::genotyped_coder(std::string list) const {
  return [this, list](std::string_view tok, const FreeReader& in) -> std::int32_t {
    // "0" has no special meaning here: it is looked up like other tokens and refused unless it is
    // a genotyped animal's ID.
    check_length(tok, at_line(in));
    const std::int32_t c = find(tok);
    if (c == 0 || !genotyped(c)) {
      throw Error(kExitInput, at_line(in) + ": " + list + " ID " + quoted(tok) +
                                  " is not a genotyped animal (with text IDs every " + list +
                                  " ID must be one of the genotype file's)");
    }
    return c;
  };
}

}  // namespace relmat
