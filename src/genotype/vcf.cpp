/*
 * Reads a VCF or BCF file through htslib and turns each record's GT calls into store bytes, one
 * locus at a time. Every pass constructs its own Records, which opens the file and reads the
 * header, then steps forward with next() until the end. The survey walks the whole file to check
 * it and to fix the sample and record counts; read() relies on those counts and walks it again to
 * fill the store. open() has to come before both, since they dereference file_ to check that the
 * file did not change.
 */
#include "genotype/vcf.hpp"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/vcf.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "base/reader.hpp"
#include "genotype/markers.hpp"

namespace relmat::genotype {

namespace {

// Store bytes (genotype_store) of a called genotype: REF in slot 1, ALT in slot 2.
constexpr std::uint8_t kRefRef = 0x11, kRefAlt = 0x21, kAltAlt = 0x22;

// One pass over the file: the header, then the records one at a time, each checked.
class Records {
 public:
  // An exception leaving a constructor skips the destructor, so each throw after hts_open calls
  // close() first; a new check added here must do the same.
  explicit Records(const std::string& path) : path_(path) {
    // htslib writes its own diagnostics on standard error; ours name the file and the record.
    hts_set_log_level(HTS_LOG_OFF);
    fp_ = hts_open(path.c_str(), "r");
    if (!fp_) throw Error(kExitInput, path + ": cannot be opened as a VCF or BCF file");
    const htsFormat* f = hts_get_format(fp_);
    if (f->format != vcf && f->format != bcf) {
      close();
      throw Error(kExitInput, path + ": not a VCF or BCF file");
    }
    text_ = f->format == vcf;
    // bgzf_check_EOF returns 0 only when the end block is absent; other results, such as the one
    // for a stream that cannot seek, pass. Without this test, a file cut at a block boundary would
    // look like a shorter complete one.
    if (f->compression == bgzf && bgzf_check_EOF(fp_->fp.bgzf) == 0) {
      close();
      throw Error(kExitInput, path +
                                  ": the file ends without the end-of-file block of a bgzip "
                                  "file: it is truncated");
    }
    hdr_ = bcf_hdr_read(fp_);
    if (!hdr_) {
      close();
      throw Error(kExitInput, path +
                                  ": its header cannot be read (not a VCF or BCF file, or "
                                  "damaged)");
    }
    // Kept now because lineno moves on with each record read, while messages about sample names
    // need the header's line.
    header_line_ = fp_->lineno;
    rec_ = bcf_init();
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() { close(); }

  int samples() const { return bcf_hdr_nsamples(hdr_); }
  // Where the sample names are, for messages.
  std::string where() const {
    return path_ + ": " +
           (text_ ? "line " + std::to_string(header_line_) + " (#CHROM)" : std::string("header"));
  }

  // The sample names as IDs; with `text`, each name as text and the run ID it gives back.
  void ids(
      std::int32_t* out,
      const std::function<std::int32_t(std::string_view, int, const std::string&)>& text) const {
    const int n = samples();
    for (int k = 0; k < n; ++k) {
      const char* name = hdr_->samples[k];
      if (text) {
        out[k] = text(name, k + 1, where());
      } else if (!parse_int32(name, out[k])) {
        throw Error(kExitInput, where() + ": sample " + std::to_string(k + 1) + " name '" +
                                    std::string(name).substr(0, 40) +
                                    "' is not a 4-byte integer (animal IDs are integers)");
      }
    }
  }

  // The next record, its genotypes checked and decoded into calls[0 .. samples()) as store
  // bytes; false at the end of the file.
  bool next(std::vector<std::uint8_t>& calls) {
    const int r = bcf_read(fp_, hdr_, rec_);
    if (r == -1) return false;
    // Counted before the error test, so the message names the record that failed. The site is left
    // out there because it may not have been decoded.
    ++record_;
    if (r < -1 || bcf_unpack(rec_, BCF_UN_STR) < 0) {
      throw Error(kExitInput, path_ + ": " + at(false) + ": cannot be read (damaged or truncated)");
    }
    // The survey narrows the record count to a 32-bit integer, and this limit makes that cast
    // exact.
    if (record_ > INT32_MAX) throw Error(kExitInput, path_ + ": more than 2^31-1 records");
    // n_allele includes REF: a site with REF and two ALT alleles has 3 and is reported as 2 ALT
    // alleles. A site without ALT has 1 and passes.
    if (rec_->n_allele > 2) {
      bad(std::to_string(rec_->n_allele - 1) +
          " ALT alleles: only biallelic sites are read (split them with bcftools norm -m-)");
    }
    const int n = samples();
    calls.resize(static_cast<std::size_t>(n));
    // Without samples there is no GT to fetch, and the division by n below would be by zero.
    if (n == 0) return true;
    // htslib grows gt_ as needed and updates ngt_, so the buffer is reused from record to record.
    // The result is the number of values over all samples, at the widest ploidy in the record: 3
    // diploid samples give 6, ploidy 2, and the third sample starts at gt_ + 4.
    const int got = bcf_get_genotypes(hdr_, rec_, &gt_, &ngt_);
    if (got < 0) bad("no GT field: the hard calls are read from GT");
    const int ploidy = got / n;
    for (int k = 0; k < n; ++k) calls[k] = call(gt_ + k * ploidy, ploidy, k);
    return true;
  }

  // The variant ID, or CHROM:POS without one.
  std::string name() const {
    const char* id = rec_->d.id;
    return id && std::strcmp(id, ".") != 0 ? std::string(id) : site();
  }

 private:
  std::string site() const {
    // htslib positions count from 0, VCF positions from 1.
    return std::string(bcf_seqname_safe(hdr_, rec_)) + ":" + std::to_string(rec_->pos + 1);
  }
  // Where the current record is: its line in a text file, its number, and its site once read.
  std::string at(bool with_site) const {
    const std::string site_of = with_site ? "site " + site() : "";
    if (!text_)
      return "record " + std::to_string(record_) + (with_site ? " (" + site_of + ")" : "");
    return "line " + std::to_string(fp_->lineno) + " (record " + std::to_string(record_) +
           (with_site ? ", " + site_of : "") + ")";
  }
  [[noreturn]] void bad(const std::string& why) const {
    throw Error(kExitInput, path_ + ": " + at(true) + ": " + why);
  }

  // One sample's GT values as a store byte: missing unless both alleles are called.
  std::uint8_t call(const std::int32_t* v, int ploidy, int k) const {
    // A genotype shorter than the record's widest is padded with bcf_int32_vector_end, so a
    // haploid call can occur in a record of ploidy 2.
    const bool second = ploidy >= 2 && v[1] != bcf_int32_vector_end;
    if (ploidy > 2 && v[2] != bcf_int32_vector_end) {
      bad("sample " + std::to_string(k + 1) +
          " has more than two alleles: only diploid calls "
          "are read");
    }
    if (!second) {
      if (bcf_gt_is_missing(v[0]) || v[0] == bcf_int32_vector_end) return 0;
      bad("sample " + std::to_string(k + 1) + " has a haploid call: only diploid calls are read");
    }
    // Must precede the allele check: a missing allele decodes to -1 and would be refused there as
    // an allele the site lacks.
    if (bcf_gt_is_missing(v[0]) || bcf_gt_is_missing(v[1])) return 0;
    const int a = bcf_gt_allele(v[0]), b = bcf_gt_allele(v[1]);
    if (a < 0 || b < 0 || a >= rec_->n_allele || b >= rec_->n_allele) {
      bad("sample " + std::to_string(k + 1) + " calls an allele the site does not have");
    }
    // Both alleles are 0 or 1 here, so their sum counts the ALT copies. Phase and order drop out:
    // 0|1 and 1/0 both give 1, hence kRefAlt.
    return a + b == 0 ? kRefRef : a + b == 1 ? kRefAlt : kAltAlt;
  }

  // Also runs on a half-built object, where the header or record is still null. gt_ was allocated
  // by htslib with the C allocator, hence std::free.
  void close() {
    std::free(gt_);
    gt_ = nullptr;
    if (rec_) bcf_destroy(rec_);
    if (hdr_) bcf_hdr_destroy(hdr_);
    if (fp_) hts_close(fp_);
    rec_ = nullptr;
    hdr_ = nullptr;
    fp_ = nullptr;
  }

  std::string path_;
  htsFile* fp_ = nullptr;
  bcf_hdr_t* hdr_ = nullptr;
  bcf1_t* rec_ = nullptr;
  std::int32_t* gt_ = nullptr;
  int ngt_ = 0;
  bool text_ = false;
  std::int64_t header_line_ = 0;
  std::int64_t record_ = 0;
};

// REF and ALT copies in store bytes.
void count_alleles(std::uint8_t b, std::uint64_t& ref, std::uint64_t& alt) {
  // A missing genotype (byte 0) adds to neither count. The bytes 0x11, 0x21, 0 give ref 3 and alt
  // 1.
  ref += (b == kRefRef) * 2 + (b == kRefAlt);
  alt += (b == kAltAlt) * 2 + (b == kRefAlt);
}

}  // namespace

VcfSource::VcfSource(const std::string& path) : echo_(path), path_(file_name(path)) {}

std::function<std::int32_t(std::string_view, int, const std::string&)> VcfSource::text_ids(
    bool survey) {
  // An empty function makes Records::ids parse the names as integers.
  if (!table_) return {};
  return [this, survey](std::string_view name, int k, const std::string& where) {
    return code_id(name, {}, k, survey, [&] { return where + ": sample " + std::to_string(k); });
  };
}

void VcfSource::open() { file_.emplace(path_, InFile::kPasses, InFile::kStored); }

Survey VcfSource::survey(RecordWriter& console, std::ostream&) {
  progress::note_phase("reading the VCF file");
  Records in(path_);
  Survey s;
  s.nanimals = nanimals_ = in.samples();
  s.ids = allocate<std::int32_t>(console, "idtemp", static_cast<std::uint64_t>(nanimals_));
  in.ids(s.ids.data(), text_ids(true));
  std::vector<std::uint8_t> calls;
  std::int64_t n = 0;
  while (in.next(calls)) ++n;
  s.nloci0 = nloci0_ = static_cast<std::int32_t>(n);
  // Checked after the last record, so that a change during the pass is caught too.
  file_->check_unchanged();
  return s;
}

void VcfSource::read(std::int32_t* ids, genotype_store& store, std::ostream&,
                     const GenotypeShare* share) {
  progress::phase("reading genotypes", static_cast<std::uint64_t>(nloci0_), progress::Unit::kLoci);
  Records in(path_);
  if (in.samples() != nanimals_) {
    throw Error(kExitInput, path_ + ": changed while being read (" + std::to_string(in.samples()) +
                                " samples where the survey found " + std::to_string(nanimals_) +
                                ")");
  }
  // Writes an ID for every sample in the file, even when the store keeps fewer animals, so ids
  // needs room for nanimals_ entries.
  in.ids(ids, text_ids(false));
  std::vector<std::uint8_t> calls;
  const std::size_t kept = store.nanimals();
  std::vector<std::uint8_t> row(kept);  // the slot bytes of one locus
  for (std::size_t l = 0; l < static_cast<std::size_t>(nloci0_); ++l) {
    if (!in.next(calls)) {
      throw Error(kExitInput, path_ + ": the file ends before record " + std::to_string(l + 1) +
                                  " (changed while being read)");
    }
    std::uint64_t ref = 0, alt = 0;
    for (std::size_t i = 0; i < kept; ++i) {
      // With a share, row i of the store comes from sample keep[i]: for keep = {0, 2}, row[1] is
      // calls[2]. The allele counts therefore cover the kept animals only.
      row[i] = calls[share ? static_cast<std::size_t>(share->keep[i]) : i];
      count_alleles(row[i], ref, alt);
    }
    store.put_slots(l, 0, kept, row.data());
    declare_two_codes(store, l, ref, alt);
    progress::advance_to(l + 1);
  }
  file_->check_unchanged();
}

std::vector<std::string> VcfSource::locus_names(const std::vector<std::size_t>& records) {
  std::vector<std::string> names;
  names.reserve(records.size());
  Records in(path_);
  std::vector<std::uint8_t> calls;
  // names.size() doubles as the cursor into records, so these must be strictly ascending record
  // numbers from 0. For {0, 2}, the names are taken at l = 0 and l = 2, and reading stops there
  // because the size is tested before next().
  for (std::size_t l = 0; names.size() < records.size() && in.next(calls); ++l) {
    if (l == records[names.size()]) names.push_back(in.name());
  }
  if (names.size() < records.size()) {
    throw Error(kExitInput, path_ + ": the file ends before record " +
                                std::to_string(records[names.size()] + 1) +
                                " (changed while being read)");
  }
  return names;
}

}  // namespace relmat::genotype
