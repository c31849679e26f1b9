// PLINK 1 binary filesets as the genotype source: prefix.bed, prefix.bim, prefix.fam.
//
// Used instead of the map and marker files when the setting `plinkfile` (the prefix) is given;
// the operations stand where the text source's do in the run. Loci are the .bim records and
// animals the .fam records, in file order; an animal's ID is the .fam individual ID (column 2),
// a 4-byte integer. Allele 1 of the .bim (column 5) gets code 1, allele 2 code 2, a missing
// genotype 0 0, so the genotype store holds what a marker file with those codes gives.
//
// Input survey: open_plink_files opens the three files (each must exist and be regular);
// count_plink_loci sets nloci0 (every .bim record has 6 fields); count_plink_animals sets
// nanimals (every .fam record has 6 fields) and checks the .bed header (SNP-major: 6c 1b 01) and
// size (3 + nloci0 * ceil(nanimals / 4) bytes); read_plink_ids fills idtemp. Blank lines (blanks
// and tabs alone) of the .bim and .fam are no records, in every pass. read_plink_genotypes
// is the genotype pass of the marker-data phase: it allocates xmk2, mfreq, idnum and idnumcode as
// the text source does, fills idnum, checks that the padding bits after the last animal in each
// locus's last byte are zero (else the .fam lists fewer animals than the .bed holds), on every
// process whatever its share, and decodes the .bed 2 bits a genotype straight into the
// genotype store xmk2, declaring for every locus the codes that occur (1, 2, one of them or
// none), as the text source's tables would hold them, and how many alleles carry each (counted
// from the same bytes, so the coding need not count them again); there is no text pass. Bad files
// throw Error(kExitInput) naming the file and the line or the bytes found. Nothing is printed
// except allocation lines. With a share (a process of a distributed run), only the kept
// animals' genotypes are taken from each locus's bytes as they are read: the store holds the
// kept animals alone from the start, never every animal, and its codes and counts are theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "state/genomevar.hpp"

namespace relmat {

void open_plink_files(genomevar& g);
void count_plink_loci(genomevar& g);
void count_plink_animals(genomevar& g);
void read_plink_ids(genomevar& g, RecordWriter& console);
struct GenotypeShare;
void read_plink_genotypes(genomevar& g, RecordWriter& console,
                          const GenotypeShare* share = nullptr);
// The variant IDs (.bim column 2) of the loci `records` (0-based, ascending), for reports.
std::vector<std::string> plink_locus_names(genomevar& g, const std::vector<std::size_t>& records);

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
// The same for the animals keep[0 .. m) (positions in the locus) alone, into m store bytes.
AlleleCounts decode_animals(const std::uint8_t* bytes, const std::int32_t* keep, std::size_t m,
                            std::uint8_t* store);

}  // namespace plink

}  // namespace relmat
