// PLINK 1 binary filesets as the genotype source (genotype/source.hpp): prefix.bed, .bim, .fam.
//
// Loci are the .bim records and animals the .fam records, in file order; an animal's ID is the
// .fam individual ID (column 2), a 4-byte integer. Allele 1 of the .bim (column 5) gets code 1,
// allele 2 code 2, a missing genotype 0 0, so the genotype store holds what a marker file with
// those codes gives.
//
// open() opens the three files (each must exist and be regular). The survey counts the .bim
// (every record has 6 fields) and the .fam (the same), checks the .bed header (SNP-major:
// 6c 1b 01) and size (3 + nloci0 * ceil(nanimals / 4) bytes) and reads the IDs. Blank lines
// (blanks and tabs alone) of the .bim and .fam are no records, in every pass. The genotype pass
// reads the IDs again, counts the loci whose last byte has padding bits set after the last
// animal (read as padding, as plink reads them; one warning names the first, since a .fam short
// of a line leaves them), and decodes the .bed 2 bits a genotype straight into the store, declaring
// for every locus the codes that occur (1, 2, one of them or none) and how many alleles carry
// each (counted from the same bytes, so the coding need not count them again); there is no text
// pass. With a share, only the kept animals' genotypes are taken from each locus's bytes as they
// are read: the store holds the kept animals alone from the start. Locus names are the variant
// IDs (.bim column 2). Bad files throw Error(kExitInput) naming the file and the line or the
// bytes found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/infile.hpp"
#include "genotype/source.hpp"

namespace relmat {

namespace genotype {

class PlinkSource : public Source {
 public:
  // The fileset of `prefix` (the setting's text, blank-padded or not), opened by open().
  explicit PlinkSource(const std::string& prefix);

  std::vector<InputFile> files() const override;
  std::string echo_map() const override { return echo_; }
  std::string echo_marker() const override { return echo_; }
  std::string animal_file() const override { return prefix_ + ".fam"; }
  std::string locus_file() const override { return prefix_ + ".bim"; }
  void open() override;
  Survey survey(RecordWriter& console, std::ostream& warn) override;
  void read(std::int32_t* ids, genotype_store& store, std::ostream& warn,
            const GenotypeShare* share) override;
  std::vector<std::string> locus_names(const std::vector<std::size_t>& records) override;

 private:
  void warn_padding(std::ostream& warn, std::uint64_t loci, std::size_t first,
                    std::uint8_t last) const;
  // The .fam reader's coding of text IDs (empty with integer IDs).
  std::function<std::int32_t(std::string_view, std::string_view, std::int64_t, std::int64_t)>
  text_ids(bool survey);

  std::string echo_, prefix_;
  std::optional<InFile> bed_, bim_, fam_;
  std::int32_t nloci0_ = 0, nanimals_ = 0;
};

}  // namespace genotype

namespace plink {

inline constexpr unsigned char kMagic[3] = {0x6c, 0x1b, 0x01};

// Bytes of one locus in a SNP-major .bed: four animals a byte.
inline std::uint64_t bytes_per_locus(std::uint64_t nanimals) { return (nanimals + 3) / 4; }

// Store bytes (genotype_store: allele slots in the two nibbles) with allele 1 in slot 1 and
// allele 2 in slot 2, for the 2-bit .bed codes 00, 01, 10, 11.
inline constexpr std::uint8_t kStoreByte[4] = {0x11, 0x00, 0x21, 0x22};

// Copies of each allele over the animals of a locus (a missing genotype carries neither).
struct AlleleCounts {
  std::uint64_t allele1 = 0, allele2 = 0;
};

// Decodes one locus of `n` animals (`(n + 3) / 4` bytes, the first animal in the low 2 bits, the
// padding of the last byte ignored) into n store bytes (kStoreByte) and counts its alleles.
AlleleCounts decode_locus(const std::uint8_t* bytes, std::size_t n, std::uint8_t* store);
// Converts one locus of `n` animals into a row of the genotype store (state/two_bit.hpp, at
// least TwoBitRows::stride_for(n) bytes, allele 1 in slot 1) and counts its alleles.
AlleleCounts pack_locus(const std::uint8_t* bytes, std::size_t n, std::uint8_t* row);
// The same for the animals keep[0 .. m) (positions in the locus) alone, into m store bytes.
AlleleCounts decode_animals(const std::uint8_t* bytes, const std::int32_t* keep, std::size_t m,
                            std::uint8_t* store);

}  // namespace plink

}  // namespace relmat
