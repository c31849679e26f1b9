// The map and marker text files as the genotype source (genotype/source.hpp).
//
// Loci are the map's records (one text item each), animals the marker file's: an integer ID (a
// text with text IDs, source.hpp) and
// 2 x nloci0 integer codes (-128 to 127; 0 missing) in the free format of base/reader.hpp. The
// survey counts the map, then the animals read completely (a record that does not fit the map,
// or a bad value or the end of the file in one, stops the count with a warning), then reads the
// IDs (from the first values the count kept). The genotype pass reads the records again and encodes
// the codes as they come into the store; a bad value of a counted animal throws Error(kExitInput)
// naming the marker file, the line and the animal. Locus names are the map record numbers.
//
// On a thread budget above 1 the genotype pass parses blocks of records on every thread: the
// counting pass keeps where each counted record ends (its byte offset and the lines before the
// next one), so the blocks are split at record starts even where a record spans several lines.
// The store gets the same genotypes and the first bad record in file order throws the same
// error as one thread reading alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/reader.hpp"
#include "genotype/source.hpp"

namespace relmat::genotype {

class TextSource : public Source {
 public:
  // The files of the settings, opened by open().
  explicit TextSource(const settings& s);
  // Files already open (tests, fuzzing): the echo shows their names.
  TextSource(FreeReader map, FreeReader marker);

  std::vector<InputFile> files() const override;
  std::string echo_map() const override { return echo_map_; }
  std::string echo_marker() const override { return echo_marker_; }
  std::string animal_file() const override { return marker_name_; }
  std::string locus_file() const override { return map_name_; }
  void open() override;
  Survey survey(RecordWriter& console, std::ostream& warn) override;
  void read(std::int32_t* ids, genotype_store& store, std::ostream& warn,
            const GenotypeShare* share) override;
  std::vector<std::string> locus_names(const std::vector<std::size_t>& records) override;

 private:
  void count_loci();
  void count_animals(std::ostream& warn);
  Array<std::int32_t> read_ids(RecordWriter& console);
  std::int32_t next_id(FreeReader& in, std::int64_t k, bool survey);
  void threaded_pass(std::int32_t* ids, genotype_store& store, const GenotypeShare* share,
                     int threads);
  void first_record_fit(FreeReader& in, std::int64_t first_line, std::ostream& warn) const;
  std::uint64_t codes_per_animal() const { return 2 * static_cast<std::uint64_t>(nloci0_); }

  std::string echo_map_, echo_marker_, map_name_, marker_name_;
  std::optional<FreeReader> map_, marker_;
  std::int32_t nloci0_ = 0, nanimals_ = 0;
  // Of each counted record: the offset just past it and the line ends before the next one; its
  // first value as read (a comma for a null, a slash) and that value's line, which the ID pass
  // reads again instead of the file.
  std::vector<std::uint64_t> record_end_;
  std::vector<std::int64_t> record_lines_;
  std::vector<std::string> id_value_;
  std::vector<std::int64_t> id_line_;
};

}  // namespace relmat::genotype
