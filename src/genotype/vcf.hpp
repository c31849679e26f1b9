// A VCF or BCF file as the genotype source (genotype/source.hpp), read through htslib: plain
// text, bgzipped or BCF, told apart by their contents.
//
// Loci are the records, animals the samples, in file order; an animal's ID is its sample name, a
// 4-byte integer. Only the hard calls of GT are read: at a diploid biallelic site REF gets code 1
// and ALT code 2 (so ALT, the larger code, is the counted allele), and a genotype with either
// allele missing (./., ./1, or a lone .) is missing, store byte 0. A site with more than one ALT
// allele, a called haploid or polyploid genotype, a record without GT, a bgzip file that ends
// before its end-of-file block and a record htslib cannot read throw Error(kExitInput) naming
// the file, the record (and its line in a text VCF) and the site (CHROM:POS). The survey reads
// every record, so these are found before the pedigree phase. Locus names are the variant IDs,
// or CHROM:POS where the ID is missing. htslib's own messages are silenced.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/infile.hpp"
#include "genotype/source.hpp"

namespace relmat::genotype {

class VcfSource : public Source {
 public:
  // The file of `path` (the setting's text, blank-padded or not), opened by open().
  explicit VcfSource(const std::string& path);

  std::vector<InputFile> files() const override { return {{path_, "the VCF file"}}; }
  std::string echo_map() const override { return echo_; }
  std::string echo_marker() const override { return echo_; }
  std::string animal_file() const override { return path_; }
  std::string locus_file() const override { return path_; }
  void open() override;
  Survey survey(RecordWriter& console, std::ostream& warn) override;
  void read(std::int32_t* ids, genotype_store& store, std::ostream& warn,
            const GenotypeShare* share) override;
  std::vector<std::string> locus_names(const std::vector<std::size_t>& records) override;

 private:
  // The sample names' coding of text IDs (empty with integer IDs).
  std::function<std::int32_t(std::string_view, int, const std::string&)> text_ids(bool survey);

  std::string echo_, path_;
  std::optional<InFile> file_;  // held from open() on: its size and time tell a changed file
  std::int32_t nloci0_ = 0, nanimals_ = 0;
};

}  // namespace relmat::genotype
