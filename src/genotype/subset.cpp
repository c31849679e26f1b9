/*
 * Narrows a genotype source to listed animals and loci by wrapping it in another source. The
 * survey reads each list, matches it against the wrapped source's IDs or names, and clears flags
 * that start at 1; the flags left become ascending file positions. The genotype pass and the name
 * lookup rely on those positions to translate between subset and file numbering, so the survey has
 * to come first. Callers see subset numbering, while the wrapped source works in that of its own
 * files.
 */
#include "genotype/subset.hpp"

#include <algorithm>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"
#include "base/infile.hpp"
#include "base/reader.hpp"
#include "genotype/markers.hpp"

namespace relmat::genotype {

List parse_list(std::string path, std::string text) {
  List list;
  list.path = std::move(path);
  list.text = std::move(text);
  const std::string_view t = list.text;
  std::uint64_t line = 0;
  std::size_t at = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (at < t.size()) {
    std::size_t end = t.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = t.size();
    ++line;
    std::string_view rec = t.substr(at, end - at);
    // CR LF is one line end, so it does not add an empty line to the count: in "a\r\nb" the first
    // record ends at 1 and the next starts at 3. On a last line without a line end, `at` goes one
    // past the size, which stops the loop.
    at = end + (end + 1 < t.size() && t[end] == '\r' && t[end + 1] == '\n' ? 2 : 1);
    while (!rec.empty() && blank(rec.front())) rec.remove_prefix(1);
    while (!rec.empty() && blank(rec.back())) rec.remove_suffix(1);
    // Blank lines have been counted by now, so the line numbers in messages agree with the file.
    if (rec.empty()) continue;
    for (std::size_t i = 0; i < rec.size(); ++i) {
      // Both ends are trimmed, so a blank found here lies between two fields.
      if (!blank(rec[i])) continue;
      throw Error(kExitInput, list.path + ": line " + std::to_string(line) +
                                  ": one entry a record is expected, found more than one field ('" +
                                  std::string(rec.substr(0, 40)) + "')");
    }
    list.entries.push_back(rec);
    list.lines.push_back(line);
  }
  return list;
}

namespace {

// Marks the entities each entry names; `find` gives the positions of those carrying an entry's
// key, or none.
template <class Find>
Match mark(std::size_t n, const List& list, Find find) {
  Match m;
  m.listed.assign(n, 0);
  for (std::size_t e = 0; e < list.entries.size(); ++e) {
    const std::vector<std::size_t>* hits = find(e);
    if (hits == nullptr) {
      // The test uses the count before the increment: entries 0 to 4 that match nothing are
      // stored, and later ones are only counted.
      if (m.unmatched++ < Match::kShown) m.first.emplace_back(list.entries[e]);
      continue;
    }
    // Setting a flag rather than counting makes a repeated entry harmless.
    for (const std::size_t i : *hits) m.listed[i] = 1;
  }
  return m;
}

// Maps each key to its positions, in ascending order; a key that occurs twice has both positions
// under it. With string_view keys the text stays with the caller and must outlive the map.
template <class Key>
std::unordered_map<Key, std::vector<std::size_t>> index_of(std::span<const Key> keys) {
  std::unordered_map<Key, std::vector<std::size_t>> at;
  at.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) at[keys[i]].push_back(i);
  return at;
}

}  // namespace

Match match_animals(std::span<const std::int32_t> ids, const List& list, const IdTable* table) {
  const auto at = index_of(ids);
  // The pointer returned leads into `at`, which is not changed while mark runs, so it stays valid
  // until its positions have been flagged.
  return mark(ids.size(), list, [&](std::size_t e) -> const std::vector<std::size_t>* {
    std::int32_t id = 0;
    if (table) {
      // The survey's run IDs are the table's codes; an ID it does not have names no animal.
      id = table->find(list.entries[e]);
      if (id == 0) return nullptr;
    } else if (!parse_int32(list.entries[e], id)) {
      throw Error(kExitInput, list.path + ": line " + std::to_string(list.lines[e]) +
                                  ": animal ID '" + std::string(list.entries[e].substr(0, 40)) +
                                  "' is not a 4-byte integer (animal IDs are integers)");
    }
    const auto it = at.find(id);
    return it == at.end() ? nullptr : &it->second;
  });
}

Match match_loci(std::span<const std::string> names, const List& list) {
  // The keys are views so that the list's entries, views themselves, can be looked up directly
  // without copying a name.
  std::vector<std::string_view> views(names.begin(), names.end());
  const auto at = index_of(std::span<const std::string_view>(views));
  return mark(names.size(), list, [&](std::size_t e) -> const std::vector<std::size_t>* {
    const auto it = at.find(list.entries[e]);
    return it == at.end() ? nullptr : &it->second;
  });
}

namespace {

List read_list(const std::string& path) {
  InFile in(path);
  std::string text(static_cast<std::size_t>(in.size()), '\0');
  // Cut to the bytes really read, so that a short read leaves no null characters to be parsed as
  // an entry.
  text.resize(in.read(text.data(), text.size()));
  in.check_unchanged();
  return parse_list(path, std::move(text));
}

// Applies a keep (`keep` true) or remove list's match to `kept`; returns how many it removed.
std::int64_t apply(const Match& m, bool keep, std::vector<std::uint8_t>& kept) {
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // A keep list clears what it does not name, a remove list what it names. Positions cleared
    // earlier are not counted again: of animals 0 to 4, a keep list naming 0, 1 and 2 removes two,
    // and a remove list naming 2 and 4 then removes one.
    if (kept[i] && (m.listed[i] != 0) != keep) {
      kept[i] = 0;
      ++removed;
    }
  }
  return removed;
}

void warn_unmatched(std::ostream& warn, const List& list, const Match& m, const char* what,
                    const std::string& file) {
  if (m.unmatched == 0) return;
  warn << "relmat: warning: " << list.path << ": " << m.unmatched
       << (m.unmatched == 1 ? " entry matches no " : " entries match no ") << what << " of " << file
       << " (";
  for (std::size_t i = 0; i < m.first.size(); ++i) warn << (i ? ", " : "") << m.first[i];
  // The dots stand for entries beyond those stored: 7 unmatched entries print five and then the
  // dots.
  warn << (m.unmatched > m.first.size() ? ", ...)\n" : ")\n");
}

std::vector<std::int32_t> positions(const std::vector<std::uint8_t>& kept) {
  std::vector<std::int32_t> p;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) p.push_back(static_cast<std::int32_t>(i));
  }
  return p;
}

// A source in front of another one that it owns. Until the survey has run, no positions are known
// and both subset flags are false, so the read and name methods would pass their arguments through
// unchanged.
class ListedSource : public Source {
 public:
  ListedSource(const settings& s, std::unique_ptr<Source> src)
      : src_(std::move(src)),
        keep_(file_name(s.keepfile)),
        remove_(file_name(s.removefile)),
        extract_(file_name(s.extractfile)),
        exclude_(file_name(s.excludefile)) {}

  std::vector<InputFile> files() const override {
    std::vector<InputFile> f = src_->files();
    const std::pair<const std::string*, const char*> lists[] = {{&keep_, "the keep list"},
                                                                {&remove_, "the remove list"},
                                                                {&extract_, "the extract list"},
                                                                {&exclude_, "the exclude list"}};
    for (const auto& [name, role] : lists) {
      if (!name->empty()) f.push_back({*name, role});
    }
    return f;
  }
  // The wrapped source reads the IDs through the table; the lists are matched against it.
  void use_id_table(IdTable* table) override {
    Source::use_id_table(table);
    src_->use_id_table(table);
  }

  std::string echo_map() const override { return src_->echo_map(); }
  std::string echo_marker() const override { return src_->echo_marker(); }
  std::string animal_file() const override { return src_->animal_file(); }
  std::string locus_file() const override { return src_->locus_file(); }

  void open() override {
    src_->open();
    // A list that cannot be read fails before anything is counted.
    for (const std::string* name : {&keep_, &remove_, &extract_, &exclude_}) {
      if (!name->empty()) InFile probe(*name);
    }
  }

  Survey survey(RecordWriter& console, std::ostream& warn) override {
    // Held as a pointer, so the writer must live until the genotype pass, which allocates through
    // it when loci are subset.
    console_ = &console;
    Survey all = src_->survey(console, warn);
    // Negative counts become 0 before the cast, which would otherwise turn them into huge sizes.
    const std::size_t n0 = static_cast<std::size_t>(std::max(all.nanimals, 0));
    const std::size_t m0 = static_cast<std::size_t>(std::max(all.nloci0, 0));
    nanimals0_ = all.nanimals;
    nloci0_ = all.nloci0;

    std::vector<std::uint8_t> animal(n0, 1);
    // A view of the surveyed array, good only until all.ids is moved or reset below.
    const std::span<const std::int32_t> ids(all.ids.data(), n0);
    if (!keep_.empty()) {
      const List list = read_list(keep_);
      const Match m = match_animals(ids, list, table_);
      warn_unmatched(warn, list, m, "animal", src_->animal_file());
      removed_.keep = apply(m, true, animal);
    }
    if (!remove_.empty()) {
      const List list = read_list(remove_);
      const Match m = match_animals(ids, list, table_);
      warn_unmatched(warn, list, m, "animal", src_->animal_file());
      removed_.remove = apply(m, false, animal);
    }
    std::vector<std::uint8_t> locus(m0, 1);
    // Names are asked for only when a locus list needs them, since that takes a string for each
    // locus in the file.
    if (!extract_.empty() || !exclude_.empty()) {
      std::vector<std::size_t> every(m0);
      for (std::size_t l = 0; l < m0; ++l) every[l] = l;
      const std::vector<std::string> names = src_->locus_names(every);
      // The extract list goes first, so the exclude list's removals are counted among the loci it
      // left.
      for (const bool keep : {true, false}) {
        const std::string& path = keep ? extract_ : exclude_;
        if (path.empty()) continue;
        const List list = read_list(path);
        const Match m = match_loci(names, list);
        warn_unmatched(warn, list, m, "locus", src_->locus_file());
        (keep ? removed_.extract : removed_.exclude) = apply(m, keep, locus);
      }
    }
    animals_ = positions(animal);
    loci_ = positions(locus);
    animal_subset_ = animals_.size() < n0;
    locus_subset_ = loci_.size() < m0;

    Survey s;
    s.nanimals = static_cast<std::int32_t>(animals_.size());
    s.nloci0 = static_cast<std::int32_t>(loci_.size());
    // With no animal removed, the surveyed array is handed on as it is and no second one is
    // allocated.
    if (!animal_subset_) {
      s.ids = std::move(all.ids);
      return s;
    }
    // The kept IDs wait in a plain vector so that the full array can be released before the
    // smaller one is allocated under the same name.
    std::vector<std::int32_t> kept(animals_.size());
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = ids[animals_[i]];
    all.ids.reset();
    s.ids = allocate<std::int32_t>(console, "idtemp", kept.size());
    std::copy(kept.begin(), kept.end(), s.ids.begin());
    return s;
  }

  void read(std::int32_t* ids, genotype_store& store, std::ostream& warn,
            const GenotypeShare* share) override {
    // The source reads only the listed animals of the share (or all listed animals), at
    // positions of its own file.
    const GenotypeShare* use = share;
    GenotypeShare mapped;
    if (animal_subset_) {
      if (share) {
        mapped.keep.reserve(share->keep.size());
        // The share counts positions within the subset, the wrapped source within its file: with
        // animals_ = {1, 4, 6}, a share of {0, 2} becomes {1, 6}. Both lists ascend, so the result
        // does too, as a pass that walks the file once with a single next-kept index requires.
        for (const std::int32_t k : share->keep) mapped.keep.push_back(animals_[k]);
      } else {
        mapped.keep = animals_;
      }
      use = &mapped;
    }
    // Taken before the reset below, as is the locus file's name, because both have to be carried
    // over to the new tables.
    const std::size_t na = store.nanimals();
    if (locus_subset_) {
      // Every locus of the file for the kept animals, in place of the listed loci's store.
      const std::string locus_file = store.locus_file;
      // Reset ahead of the allocation, so that the old bytes need not be held beside the larger
      // array.
      store.reset();
      store.reset_tables(allocate<std::uint8_t>(
                             *console_, "xmk2",
                             genotype_store::bytes_for(na, static_cast<std::uint64_t>(nloci0_))),
                         na, static_cast<std::size_t>(nloci0_));
      store.locus_file = locus_file;
    }
    // The wrapped source writes an ID for each animal in its file, which may be more than the
    // caller's `ids` has room for.
    std::vector<std::int32_t> every(static_cast<std::size_t>(std::max(nanimals0_, 0)));
    src_->read(animal_subset_ ? every.data() : ids, store, warn, use);
    if (animal_subset_) {
      // Picks out the listed animals: with animals_ = {1, 4}, ids[0] and ids[1] come from every[1]
      // and every[4]. The caller thus gets IDs in the survey's order and can compare the two.
      for (std::size_t i = 0; i < animals_.size(); ++i) ids[i] = every[animals_[i]];
    }
    // Has to follow the read, which encodes by the file's locus numbers; from here on the store is
    // numbered by the subset.
    if (locus_subset_) store.keep_loci(loci_.data(), loci_.size());
  }

  std::vector<std::string> locus_names(const std::vector<std::size_t>& records) override {
    if (!locus_subset_) return src_->locus_names(records);
    std::vector<std::size_t> in_file(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // `records` are subset positions: with loci_ = {2, 5}, record 1 is locus 5 of the file,
      // which a text map names "6".
      in_file[i] = static_cast<std::size_t>(loci_[records[i]]);
    }
    return src_->locus_names(in_file);
  }

  const ListRemovals& removed() const { return removed_; }

 private:
  std::unique_ptr<Source> src_;
  std::string keep_, remove_, extract_, exclude_;
  RecordWriter* console_ = nullptr;           // the survey's, for the genotype pass's allocation
  std::int32_t nanimals0_ = 0, nloci0_ = 0;   // in the source's files
  std::vector<std::int32_t> animals_, loci_;  // kept positions in the source's files, ascending
  bool animal_subset_ = false, locus_subset_ = false;
  ListRemovals removed_;
};

}  // namespace

std::unique_ptr<Source> with_lists(const settings& s, std::unique_ptr<Source> src) {
  const bool any = !file_name(s.keepfile).empty() || !file_name(s.removefile).empty() ||
                   !file_name(s.extractfile).empty() || !file_name(s.excludefile).empty();
  // Returned unwrapped, which is how list_removals tells a run without lists (nullopt) from one
  // whose lists removed nothing (zeros).
  if (!any) return src;
  return std::make_unique<ListedSource>(s, std::move(src));
}

std::optional<ListRemovals> list_removals(const Source& src) {
  const auto* listed = dynamic_cast<const ListedSource*>(&src);
  if (!listed) return std::nullopt;
  return listed->removed();
}

}  // namespace relmat::genotype
