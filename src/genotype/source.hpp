// genotype::Source: where the genotypes of a run come from (the map and marker text files, a PLINK
// fileset, a VCF or BCF file), behind one interface, chosen once from the settings by make_source.
//
// A source owns its open files. The run asks it, in this order: files() (for the registry of
// inputs, at any time), open() (each file must exist), survey() (loci, animals and every animal's
// ID, with its own progress phases), then once read() (the genotype pass: every animal's ID again
// and the genotypes of a share of the animals into the genotype store) and locus_names() (reports,
// after the pass). Loci and animals are in file order. Bad files throw Error(kExitInput) naming
// the file and the record; a file changed since the survey is caught by the pass. Nothing is
// printed but warnings on `warn` and the allocation lines of the survey's IDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "base/record.hpp"
#include "state/genotype_store.hpp"
#include "state/id_table.hpp"
#include "state/settings.hpp"

namespace relmat {

struct GenotypeShare;  // genotype/markers.hpp

namespace genotype {

// An input file and what it is in diagnostics ("the marker file").
struct InputFile {
  std::string name, role;
};

struct Survey {
  std::int32_t nloci0 = 0;    // loci
  std::int32_t nanimals = 0;  // animals
  Array<std::int32_t> ids;    // every animal's ID (allocated as "idtemp")
};

class Source {
 public:
  virtual ~Source() = default;

  // The files it reads.
  virtual std::vector<InputFile> files() const = 0;
  // What the settings echo shows in its "Map file=" and "Marker file=" records.
  virtual std::string echo_map() const = 0;
  virtual std::string echo_marker() const = 0;
  // The file whose records are the animals, and the one that lists the loci, for messages.
  virtual std::string animal_file() const = 0;
  virtual std::string locus_file() const = 0;

  virtual void open() = 0;
  virtual Survey survey(RecordWriter& console, std::ostream& warn) = 0;
  // After the survey: every animal's ID into ids[0 .. nanimals) and the genotypes of the share's
  // animals (every animal without a share) into `store`, whose bytes are allocated and tables
  // reset for them. Every animal's record is read and checked whatever the share keeps, so bad
  // data are found alike on every process.
  virtual void read(std::int32_t* ids, genotype_store& store, std::ostream& warn,
                    const GenotypeShare* share) = 0;
  // A name for each of the loci `records` (0-based, ascending), for reports: the variant ID
  // where the source has one, else the record number.
  virtual std::vector<std::string> locus_names(const std::vector<std::size_t>& records) = 0;

  // Text IDs: before the survey, the code table the animals' IDs go through. The survey adds
  // each as a genotyped animal (IDs too long, repeated, or a .fam IID under two FIDs throw
  // there) and gives its code; the genotype pass gives each ID's code again (0 when the table
  // lacks it, which the caller's check against the survey catches). Null: integer IDs.
  virtual void use_id_table(IdTable* table) { table_ = table; }

 protected:
  // The ID token `tok` of animal k (1-based) as a run ID: added by the survey, looked up by the
  // pass. `where` is only called for a message.
  template <class Where>
  std::int32_t code_id(std::string_view tok, std::string_view fid, std::int64_t k, bool survey,
                       Where&& where) {
    if (!survey) return table_->find(tok);
    return table_->add_genotyped(tok, fid, static_cast<std::int32_t>(k), where());
  }
  IdTable* table_ = nullptr;
};

// The source the settings name: a PLINK fileset ($PLINKFILE), a VCF or BCF file ($VCFFILE), else
// the map and marker files, behind the subset lists the settings name (genotype/subset.hpp). Opens
// nothing. Two sources named at once throw Error(kExitInput) naming `parfile`.
std::unique_ptr<Source> make_source(const settings& s, const std::string& parfile);

// For a source that knows a locus has at most the codes 1 and 2 and has written its bytes with
// code 1 in slot 1 and code 2 in slot 2: declares the codes that occur, as a marker file's table
// would hold them, with their allele counts (a locus of code 2 alone moves to slot 1).
void declare_two_codes(genotype_store& st, std::size_t l, std::uint64_t code1, std::uint64_t code2);

}  // namespace genotype
}  // namespace relmat
