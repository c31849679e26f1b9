#include "genotype/plink.hpp"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "base/reader.hpp"
#include "genotype/markers.hpp"

namespace relmat {

namespace {

constexpr std::size_t kFields = 6;  // fields of a .bim and of a .fam record

// Lines of a whitespace-delimited text file (.bim, .fam) split into fields: blanks and tabs
// separate, a carriage return before the line feed is dropped. One reused buffer; the fields
// are views into it, valid until the next call.
class FieldLines {
 public:
  explicit FieldLines(InFile& f) : f_(f), buf_(std::size_t{1} << 20) { f_.rewind(); }

  // The next line that holds a field (blank lines are passed over, as plink does); false at the
  // end of the file. `count` is the number of fields of the line, of which the first
  // min(count, kFields) are in `fields`; line() counts the blank lines too.
  bool next(std::array<std::string_view, kFields>& fields, std::size_t& count) {
    do {
      if (!next_line(fields, count)) return false;
    } while (count == 0);
    return true;
  }

  std::int64_t line() const { return line_; }

 private:
  bool next_line(std::array<std::string_view, kFields>& fields, std::size_t& count) {
    const char* nl = nullptr;
    for (;;) {
      nl = static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
      if (nl || eof_) break;
      fill();
    }
    if (!nl && pos_ == end_) return false;
    const char* b = buf_.data() + pos_;
    const char* e = nl ? nl : buf_.data() + end_;
    pos_ = nl ? static_cast<std::size_t>(nl - buf_.data()) + 1 : end_;
    ++line_;
    count = 0;
    const char* p = b;
    for (;;) {
      while (p < e && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
      if (p == e) break;
      const char* q = p;
      while (q < e && *q != ' ' && *q != '\t' && *q != '\r') ++q;
      if (count < kFields) fields[count] = std::string_view(p, static_cast<std::size_t>(q - p));
      ++count;
      p = q;
    }
    return true;
  }

  void fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // one line fills the buffer
    const std::size_t got = f_.read(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) eof_ = true;
    end_ += got;
  }

  InFile& f_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::int64_t line_ = 0;
};

const char* const kBimFields =
    "chromosome, variant ID, position in cM, base-pair position, allele 1, allele 2";
const char* const kFamFields = "family ID, individual ID, father, mother, sex, phenotype";

[[noreturn]] void bad_fields(const InFile& f, std::int64_t line, std::size_t count,
                             const char* what) {
  throw Error(kExitInput, f.path() + ": line " + std::to_string(line) + ": " +
                              std::to_string(count) + " fields where a record has 6 (" + what +
                              ")");
}

// Records of a .bim or .fam, each checked for its six fields.
std::int64_t count_records(InFile& f, const char* what) {
  FieldLines lines(f);
  std::array<std::string_view, kFields> fields;
  std::size_t count = 0;
  std::int64_t n = 0;
  while (lines.next(fields, count)) {
    if (count != kFields) bad_fields(f, lines.line(), count, what);
    if (++n > INT32_MAX) throw Error(kExitInput, f.path() + ": more than 2^31-1 records");
  }
  return n;
}

// The individual IDs of the first `n` .fam records; with `text`, each record's family and
// individual IDs as text, and the run ID it gives back.
using TextIds = std::function<std::int32_t(std::string_view fid, std::string_view iid,
                                           std::int64_t k, std::int64_t line)>;
void read_fam_ids(InFile& f, std::int64_t n, std::int32_t* ids, const TextIds& text) {
  FieldLines lines(f);
  std::array<std::string_view, kFields> fields;
  std::size_t count = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    if (!lines.next(fields, count)) {
      throw Error(kExitInput, f.path() + ": the file ends after " + std::to_string(k) + " of its " +
                                  std::to_string(n) + " records (changed while being read)");
    }
    if (count != kFields) bad_fields(f, lines.line(), count, kFamFields);
    if (text) {
      ids[k] = text(fields[0], fields[1], k + 1, lines.line());
    } else if (!parse_int32(fields[1], ids[k])) {
      throw Error(kExitInput, f.path() + ": line " + std::to_string(lines.line()) +
                                  ": individual ID '" + std::string(fields[1].substr(0, 40)) +
                                  "' is not a 4-byte integer (animal IDs are integers)");
    }
  }
}

std::string hex3(const unsigned char* b, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Four animals of one .bed byte as four store bytes (a little-endian word), and the copies of
// allele 1 (low 32 bits) and allele 2 (high 32 bits) they carry: a locus has at most
// 2 * (2^31 - 1) alleles, so one 64-bit sum a locus keeps the two counts apart.
struct DecodeTables {
  std::uint32_t store[256];
  std::uint64_t alleles[256];
  DecodeTables() {
    constexpr std::uint64_t kAlleles[4] = {2, 0, 1 + (std::uint64_t{1} << 32),
                                           std::uint64_t{2} << 32};
    for (unsigned v = 0; v < 256; ++v) {
      std::uint32_t w = 0;
      std::uint64_t a = 0;
      for (unsigned j = 0; j < 4; ++j) {
        const unsigned c = (v >> (2 * j)) & 3;
        w |= static_cast<std::uint32_t>(plink::kStoreByte[c]) << (8 * j);
        a += kAlleles[c];
      }
      store[v] = w;
      alleles[v] = a;
    }
  }
};
const DecodeTables kDecode;

// Whole .bed bytes from `k`, four animals each: table lookups, for the bytes the vector loop
// leaves and for CPUs without it. Returns the packed allele sum (DecodeTables::alleles).
std::uint64_t decode_bytes(const std::uint8_t* bytes, std::size_t k, std::size_t whole,
                           std::uint8_t* store) {
  std::uint64_t sum = 0;
  for (; k < whole; ++k) {
    std::memcpy(store + 4 * k, &kDecode.store[bytes[k]], 4);
    sum += kDecode.alleles[bytes[k]];
  }
  return sum;
}

// Allele copies of the 32 genotypes of a 64-bit word of .bed bytes, packed as in
// DecodeTables::alleles. With h and l the high and low bit of a code, allele 2 has h + h*l copies
// (00: 0, 01: 0, 10: 1, 11: 2) and allele 1 has 2 - 2l - h + h*l (2, 0, 1, 0).
__attribute__((target("popcnt"))) inline std::uint64_t word_alleles(std::uint64_t w) {
  const std::uint64_t kLow = 0x5555555555555555u;
  const std::uint64_t h = static_cast<std::uint64_t>(__builtin_popcountll(w & ~kLow));
  const std::uint64_t l = static_cast<std::uint64_t>(__builtin_popcountll(w & kLow));
  const std::uint64_t hl = static_cast<std::uint64_t>(__builtin_popcountll(w & (w >> 1) & kLow));
  return (64 - 2 * l - h + hl) + ((h + hl) << 32);
}

// Sixteen .bed bytes at a time: the four 2-bit lanes map to store bytes through one shuffle each
// and are interleaved back into animal order, 64 store bytes a step.
__attribute__((target("ssse3,popcnt"))) std::uint64_t decode_bytes_ssse3(const std::uint8_t* bytes,
                                                                         std::size_t whole,
                                                                         std::uint8_t* store) {
  const __m128i lut = _mm_setr_epi8(0x11, 0x00, 0x21, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i three = _mm_set1_epi8(3);
  std::uint64_t sum = 0;
  std::size_t k = 0;
  for (; k + 16 <= whole; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
    const __m128i s0 = _mm_shuffle_epi8(lut, _mm_and_si128(x, three));
    const __m128i s1 = _mm_shuffle_epi8(lut, _mm_and_si128(_mm_srli_epi16(x, 2), three));
    const __m128i s2 = _mm_shuffle_epi8(lut, _mm_and_si128(_mm_srli_epi16(x, 4), three));
    const __m128i s3 = _mm_shuffle_epi8(lut, _mm_and_si128(_mm_srli_epi16(x, 6), three));
    const __m128i a = _mm_unpacklo_epi8(s0, s1), b = _mm_unpacklo_epi8(s2, s3);
    const __m128i c = _mm_unpackhi_epi8(s0, s1), d = _mm_unpackhi_epi8(s2, s3);
    __m128i* out = reinterpret_cast<__m128i*>(store + 4 * k);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(a, b));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(c, d));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(c, d));
    std::uint64_t w[2];
    std::memcpy(w, bytes + k, 16);
    sum += word_alleles(w[0]) + word_alleles(w[1]);
  }
  return sum + decode_bytes(bytes, k, whole, store);
}

}  // namespace

namespace plink {

AlleleCounts decode_locus(const std::uint8_t* bytes, std::size_t n, std::uint8_t* store) {
  static const bool vector = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  const std::size_t whole = n / 4;
  std::uint64_t sum =
      vector ? decode_bytes_ssse3(bytes, whole, store) : decode_bytes(bytes, 0, whole, store);
  for (std::size_t k = 4 * whole; k < n; ++k) {
    const unsigned c = (bytes[k / 4] >> (2 * (k % 4))) & 3;
    store[k] = kStoreByte[c];
    sum += kDecode.alleles[c | 0x54];  // the other three lanes read as missing (01)
  }
  return {sum & 0xffffffffu, sum >> 32};
}

namespace {

__attribute__((always_inline)) inline AlleleCounts pack_words(const std::uint8_t* bytes,
                                                              std::size_t n, std::uint8_t* row) {
  // .bed 00, 01 (missing), 10, 11 become the values 1, 0, 2, 3: the low bit flips where the
  // high bit is clear.
  constexpr std::uint64_t kLow = 0x5555555555555555u;
  const std::size_t per = static_cast<std::size_t>(bytes_per_locus(n));
  std::uint64_t c1 = 0, c2 = 0, c3 = 0;
  for (std::size_t k = 0; k < per; k += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes + k, std::min<std::size_t>(8, per - k));
    w ^= ~(w >> 1) & kLow;
    const std::size_t left = n - 4 * k;  // animals from this word on
    if (left < 32) w &= (std::uint64_t{1} << (2 * left)) - 1;
    std::memcpy(row + k, &w, 8);
    const std::uint64_t lo = w & kLow, hi = (w >> 1) & kLow;
    c1 += static_cast<std::uint64_t>(__builtin_popcountll(lo & ~hi));
    c2 += static_cast<std::uint64_t>(__builtin_popcountll(hi & ~lo));
    c3 += static_cast<std::uint64_t>(__builtin_popcountll(hi & lo));
  }
  return {2 * c1 + c2, c2 + 2 * c3};
}

__attribute__((target("popcnt"))) AlleleCounts pack_words_popcnt(const std::uint8_t* bytes,
                                                                 std::size_t n, std::uint8_t* row) {
  return pack_words(bytes, n, row);
}

}  // namespace

AlleleCounts pack_locus(const std::uint8_t* bytes, std::size_t n, std::uint8_t* row) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return popcnt ? pack_words_popcnt(bytes, n, row) : pack_words(bytes, n, row);
}

AlleleCounts decode_animals(const std::uint8_t* bytes, const std::int32_t* keep, std::size_t m,
                            std::uint8_t* store) {
  std::uint64_t seen[4] = {0, 0, 0, 0};  // animals by 2-bit code
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t k = static_cast<std::size_t>(keep[i]);
    const unsigned c = (bytes[k / 4] >> (2 * (k % 4))) & 3;
    store[i] = kStoreByte[c];
    ++seen[c];
  }
  // 00: two copies of allele 1; 10: one of each; 11: two of allele 2; 01: missing.
  return {2 * seen[0] + seen[2], seen[2] + 2 * seen[3]};
}

}  // namespace plink

namespace genotype {

PlinkSource::PlinkSource(const std::string& prefix) : echo_(prefix), prefix_(file_name(prefix)) {}

std::vector<InputFile> PlinkSource::files() const {
  return {{prefix_ + ".bed", "the .bed file"},
          {prefix_ + ".bim", "the .bim file"},
          {prefix_ + ".fam", "the .fam file"}};
}

// Loci whose last byte holds set bits after the last animal of the .fam. Both plinks read them as
// padding, and so does the decoding; but they are also what a .fam short of a line leaves (the
// size check cannot see it while the bytes a locus stay the same), so the user hears of them.
void PlinkSource::warn_padding(std::ostream& warn, std::uint64_t loci, std::size_t first,
                               std::uint8_t last) const {
  const std::uint64_t n = static_cast<std::uint64_t>(nanimals_);
  const std::uint64_t byte =
      3 + (static_cast<std::uint64_t>(first) + 1) * plink::bytes_per_locus(n);
  const std::string fam = fam_->path(), bed = bed_->path();
  warn << "relmat: warning: " << bed << ": " << loci << (loci == 1 ? " locus has" : " loci have")
       << " padding bits set after the last of the " << n << " animals of " << fam
       << " (the first: locus " << first + 1 << ", byte " << byte << ", " << hex3(&last, 1)
       << "); they are read as padding, as plink reads them, but a line may be missing from " << fam
       << " (it would list fewer animals than " << bed << " holds)\n";
}

std::vector<std::string> PlinkSource::locus_names(const std::vector<std::size_t>& records) {
  std::vector<std::string> names;
  names.reserve(records.size());
  FieldLines lines(*bim_);
  std::array<std::string_view, kFields> fields;
  std::size_t count = 0;
  for (std::size_t l = 0; names.size() < records.size() && lines.next(fields, count); ++l) {
    if (l == records[names.size()]) names.emplace_back(fields[1]);
  }
  if (names.size() < records.size()) {
    throw Error(kExitInput, bim_->path() + ": the file ends before record " +
                                std::to_string(records[names.size()] + 1) +
                                " (changed while being read)");
  }
  return names;
}

std::function<std::int32_t(std::string_view, std::string_view, std::int64_t, std::int64_t)>
PlinkSource::text_ids(bool survey) {
  if (!table_) return {};
  return [this, survey](std::string_view fid, std::string_view iid, std::int64_t k,
                        std::int64_t line) {
    return code_id(iid, fid, k, survey,
                   [&] { return fam_->path() + ": line " + std::to_string(line); });
  };
}

void PlinkSource::open() {
  bed_.emplace(prefix_ + ".bed");
  bim_.emplace(prefix_ + ".bim");
  fam_.emplace(prefix_ + ".fam");
}

Survey PlinkSource::survey(RecordWriter& console, std::ostream&) {
  progress::phase("reading the .bim and .fam files", bim_->size() + fam_->size(),
                  progress::Unit::kBytes);
  nloci0_ = static_cast<std::int32_t>(count_records(*bim_, kBimFields));
  nanimals_ = static_cast<std::int32_t>(count_records(*fam_, kFamFields));
  InFile& bed = *bed_;
  unsigned char head[3] = {0, 0, 0};
  bed.rewind();
  const std::size_t got = bed.read(head, sizeof head);
  if (got < 3 || std::memcmp(head, plink::kMagic, 2) != 0) {
    throw Error(kExitInput, bed.path() + ": not a PLINK 1 .bed file: it starts with " +
                                (got ? "bytes " + hex3(head, got) : std::string("no byte")) +
                                " where 6c 1b 01 is expected");
  }
  if (head[2] != plink::kMagic[2]) {
    throw Error(kExitInput,
                bed.path() + ": mode byte " + hex3(head + 2, 1) +
                    (head[2] == 0 ? " (individual-major)" : "") +
                    ": only SNP-major files (6c 1b 01) are read; plink --make-bed writes one");
  }
  const std::uint64_t n = static_cast<std::uint64_t>(nanimals_);
  const std::uint64_t want = 3 + static_cast<std::uint64_t>(nloci0_) * plink::bytes_per_locus(n);
  if (bed.size() != want) {
    throw Error(kExitInput, bed.path() + ": " + std::to_string(bed.size()) + " bytes where 3 + " +
                                std::to_string(nloci0_) + " loci x " +
                                std::to_string(plink::bytes_per_locus(n)) + " bytes (" +
                                std::to_string(n) + " animals) = " + std::to_string(want) +
                                " are expected from " + bim_->path() + " and " + fam_->path());
  }
  Survey s;
  s.nloci0 = nloci0_;
  s.nanimals = nanimals_;
  s.ids = allocate<std::int32_t>(console, "idtemp", n);
  read_fam_ids(*fam_, nanimals_, s.ids.data(), text_ids(true));
  return s;
}

void PlinkSource::read(std::int32_t* ids, genotype_store& store, std::ostream& warn,
                       const GenotypeShare* share) {
  InFile& bed = *bed_;
  progress::phase("reading genotypes", bed.size(), progress::Unit::kBytes);
  const std::uint64_t n = static_cast<std::uint64_t>(nanimals_);
  const std::uint64_t nl = static_cast<std::uint64_t>(nloci0_);
  read_fam_ids(*fam_, nanimals_, ids, text_ids(false));
  if (n == 0 || nl == 0) return;

  // Whole loci per read, about 8 MiB at a time: the decoding keeps up with the page cache.
  const std::size_t per = static_cast<std::size_t>(plink::bytes_per_locus(n));
  const std::size_t batch = std::max<std::size_t>(1, (std::size_t{8} << 20) / per);
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(batch, nl) * per);
  // The bits after the last animal in each locus's last byte, zero as plink writes them.
  const std::uint8_t pad_mask = n % 4 == 0 ? 0 : static_cast<std::uint8_t>(0xff << (2 * (n % 4)));
  bed.rewind();
  unsigned char head[3];
  if (bed.read(head, 3) != 3) throw Error(kExitInput, bed.path() + ": changed while being read");
  const std::size_t na = store.nanimals();
  std::vector<std::uint8_t> kept(share ? na : 0);  // a share's slot bytes at one locus
  std::uint64_t padded = 0;
  std::size_t first_padded = 0;
  std::uint8_t first_last = 0;
  for (std::uint64_t l0 = 0; l0 < nl; l0 += batch) {
    const std::size_t nb = static_cast<std::size_t>(std::min<std::uint64_t>(batch, nl - l0));
    if (bed.read(buf.data(), nb * per) != nb * per) {
      throw Error(kExitInput, bed.path() + ": the file ends before locus " +
                                  std::to_string(l0 + 1) + " (changed while being read)");
    }
    for (std::size_t b = 0; b < nb; ++b) {
      const std::size_t l = static_cast<std::size_t>(l0 + b);
      const std::uint8_t* bytes = buf.data() + b * per;
      if ((bytes[per - 1] & pad_mask) != 0 && padded++ == 0) {
        first_padded = l;
        first_last = bytes[per - 1];
      }
      plink::AlleleCounts a;
      if (share) {
        a = plink::decode_animals(bytes, share->keep.data(), na, kept.data());
        store.put_slots(l, 0, na, kept.data());
      } else {
        a = plink::pack_locus(bytes, na, store.locus(l));
      }
      declare_two_codes(store, l, a.allele1, a.allele2);
    }
    progress::advance_to(3 + (l0 + nb) * per);
  }
  // A fileset changed since the survey is caught by its sizes and times here, and by its IDs by
  // the caller.
  bed.check_unchanged();
  fam_->check_unchanged();
  if (padded > 0) warn_padding(warn, padded, first_padded, first_last);
}

}  // namespace genotype

}  // namespace relmat
