// Subsets by list: the animals ($KEEPFILE, $REMOVEFILE) and loci ($EXTRACTFILE, $EXCLUDEFILE)
// a run takes from its genotype source, applied in the survey so that every later phase (the
// frequencies, the genotype QC, the pedigree match, G) sees only the subset, as if the files held
// nothing else.
//
// A list holds one entry a record (line): an animal ID, or a locus by its .bim or VCF name or its
// record number in a text map (1 for the first). Blank lines are passed over; a record of more
// than one field is refused, naming the file and line, and so, with integer IDs, is one that is not
// an integer. Order: the keep list keeps the animals it names, then the remove list removes those
// it names; the extract and exclude lists do the same to the loci. An entry that matches nothing
// is a warning with the count and the first few. The wrapper owns the source it wraps. With a
// locus list its genotype pass fills the store with the kept animals at every locus of the file,
// then keeps the listed loci in place: the pass's peak is that of the file's loci.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "genotype/source.hpp"
#include "state/settings.hpp"

namespace relmat::genotype {

// A list's entries in file order (views into `text`) with their line numbers.
struct List {
  std::string path, text;
  std::vector<std::string_view> entries;
  std::vector<std::uint64_t> lines;
};
// Splits `text` (the content of `path`) into one entry a non-blank line (LF, CR LF or CR).
List parse_list(std::string path, std::string text);

// What a list matched: listed[i] is 1 when it names entity i; `unmatched` entries named none,
// the first of them in `first` (at most kShown).
struct Match {
  static constexpr std::size_t kShown = 5;
  std::vector<std::uint8_t> listed;
  std::size_t unmatched = 0;
  std::vector<std::string> first;
};
// The animals `ids` (the survey's, in file order) a list of animal IDs names: each entry names
// every animal that carries it. With a code table (text IDs) an entry is any ID, looked up there;
// without one it must be an integer.
Match match_animals(std::span<const std::int32_t> ids, const List& list,
                    const IdTable* table = nullptr);
// The loci `names` (in file order) a list of locus names names.
Match match_loci(std::span<const std::string> names, const List& list);

// What the lists removed, each counted against what the list before it left.
struct ListRemovals {
  std::int64_t keep = 0, remove = 0, extract = 0, exclude = 0;
};

// `src` behind the lists the settings name; `src` itself when they name none.
std::unique_ptr<Source> with_lists(const settings& s, std::unique_ptr<Source> src);
// The removals of a source from with_lists, after its survey; nullopt for any other source.
std::optional<ListRemovals> list_removals(const Source& src);

}  // namespace relmat::genotype
