// The PLINK fileset reader over a fuzzed .bed, .bim and .fam.
//
// Input: one byte that picks the coding's settings, the length of the .bim and the length of the
// .fam (two bytes each, little-endian, cut to what the input holds), the .bim, the .fam, and the
// .bed (the rest). The three files are written as fz.bed, fz.bim and fz.fam in the scratch
// directory and read by the phases of the run's PLINK survey and marker-data phase, in the run's
// order: open, count loci, count animals (with the .bed's header and size), read IDs, read
// genotypes, code. Every failure must be an input error naming one of the three files (or an
// allocation failure), and each phase must agree with a plain reference model of the files:
// record counts, the first malformed record, the header and size of the .bed, the IDs, the warning
// on set padding bits, and the decoded genotypes in the store with allele 1 as code 1 and allele
// 2 as code 2.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "fuzz_support.hpp"
#include "genotype/markers.hpp"
#include "genotype/plink.hpp"
#include "genotype/source.hpp"
#include "state/genomevar.hpp"

namespace {

using relmat::fuzz::fail;

struct Settings {
  std::int32_t freqmethod, scalemethod;
  double minmaf;
};
const Settings kSettings[] = {
    {1, 1, relmat::kDefaultMinmaf}, {5, 5, relmat::kDefaultMinmaf}, {0, 3, 0.0}, {1, 2, 0.2}};
constexpr std::size_t kNumSettings = sizeof kSettings / sizeof kSettings[0];

// A .bim or .fam as the reader should see it: lines split at line feeds (a last line without
// one counts when it is not empty), fields separated by blanks, tabs and carriage returns; a line
// with no field is no record, but counts in the line numbers of messages.
struct Records {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<std::int64_t> line_of;  // 1-based line of each record
  std::int64_t first_bad = 0;         // 1-based line of the first record without six fields, or 0
};

Records records_of(std::string_view text) {
  Records r;
  std::size_t at = 0;
  std::int64_t line = 0;
  while (at < text.size()) {
    ++line;
    std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::vector<std::string_view> fields;
    std::size_t p = at;
    while (p < end) {
      while (p < end && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
      if (p == end) break;
      std::size_t q = p;
      while (q < end && text[q] != ' ' && text[q] != '\t' && text[q] != '\r') ++q;
      fields.push_back(text.substr(p, q - p));
      p = q;
    }
    at = end + 1;
    if (fields.empty()) continue;
    if (fields.size() != 6 && r.first_bad == 0) r.first_bad = line;
    r.lines.push_back(std::move(fields));
    r.line_of.push_back(line);
  }
  return r;
}

// [+-]digits within the 4-byte range.
bool ref_int32(std::string_view t, std::int32_t& v) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) neg = t[0] == '-', t.remove_prefix(1);
  if (t.empty()) return false;
  long long x = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
    if (x > 2147483648LL) return false;
  }
  x = neg ? -x : x;
  if (x < INT32_MIN || x > INT32_MAX) return false;
  v = static_cast<std::int32_t>(x);
  return true;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// What the phases must do with these files, from the reference model: the error they must stop
// with (the file and, for a malformed record, its line), or none.
struct Expected {
  std::string error_prefix;  // empty: the reading must succeed
  std::vector<std::int32_t> ids;
  std::string padding_warning;  // the start of the genotype pass's warning, or empty
};

Expected expected(std::string_view bim, std::string_view fam, std::string_view bed) {
  Expected e;
  const Records b = records_of(bim);
  if (b.first_bad) {
    e.error_prefix = "fz.bim: line " + std::to_string(b.first_bad) + ": ";
    return e;
  }
  const Records f = records_of(fam);
  if (f.first_bad) {
    e.error_prefix = "fz.fam: line " + std::to_string(f.first_bad) + ": ";
    return e;
  }
  const std::uint64_t per = relmat::plink::bytes_per_locus(f.lines.size());
  if (bed.size() < 3 || std::memcmp(bed.data(), relmat::plink::kMagic, 3) != 0 ||
      bed.size() != 3 + b.lines.size() * per) {
    e.error_prefix = "fz.bed: ";
    return e;
  }
  for (std::size_t k = 0; k < f.lines.size(); ++k) {
    std::int32_t id = 0;
    if (!ref_int32(f.lines[k][1], id)) {
      e.error_prefix = "fz.fam: line " + std::to_string(f.line_of[k]) + ": ";
      return e;
    }
    e.ids.push_back(id);
  }
  // The last byte of each locus: set bits past the last animal are padding, with one warning
  // that counts the loci and names the first (a .fam short of a line shows there).
  if (const std::size_t used = f.lines.size() % 4; used != 0) {
    std::size_t loci = 0, first = 0;
    for (std::size_t l = 0; l < b.lines.size(); ++l) {
      const auto last = static_cast<unsigned char>(bed[3 + (l + 1) * per - 1]);
      if (last >> (2 * used) && loci++ == 0) first = l;
    }
    if (loci > 0) {
      e.padding_warning =
          "relmat: warning: fz.bed: " + std::to_string(loci) +
          (loci == 1 ? " locus has" : " loci have") + " padding bits set after the last of the " +
          std::to_string(f.lines.size()) + " animals of fz.fam (the first: locus " +
          std::to_string(first + 1) + ", byte " + std::to_string(3 + (first + 1) * per) + ", ";
    }
  }
  return e;
}

// The store after the genotype pass: every animal's slots, through the locus's declared codes,
// hold the alleles of its .bed genotype (00: 1 1, 01: missing, 10: 1 2, 11: 2 2).
void check_store(const relmat::genomevar& g, const relmat::genotype_store& xmk2,
                 std::string_view bed) {
  static const int kAlleles[4][2] = {{1, 1}, {0, 0}, {1, 2}, {2, 2}};
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  const std::size_t per = static_cast<std::size_t>(relmat::plink::bytes_per_locus(n));
  for (std::size_t l = 0; l < static_cast<std::size_t>(g.nloci0); ++l) {
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned code =
          (static_cast<unsigned char>(bed[3 + l * per + k / 4]) >> (2 * (k % 4))) & 3;
      int got[2] = {0, 0};
      const auto [s1, s2] = xmk2.slots(l, k);
      const int slots[2] = {s1, s2};
      for (int i = 0; i < 2; ++i) {
        if (slots[i] == 0) continue;
        if (slots[i] >= xmk2.nslots(l))
          fail("locus " + std::to_string(l + 1) + ": slot " + std::to_string(slots[i]) +
               " in use but not declared");
        got[i] = xmk2.code(l, slots[i]);
      }
      if (got[0] > got[1]) std::swap(got[0], got[1]);
      if (got[0] != kAlleles[code][0] || got[1] != kAlleles[code][1]) {
        fail("locus " + std::to_string(l + 1) + ", animal " + std::to_string(k + 1) + ": alleles " +
             std::to_string(got[0]) + " " + std::to_string(got[1]) + " for .bed code " +
             std::to_string(code));
      }
    }
  }
}

relmat::RecordWriter& console() {
  static relmat::OutFile* sink =
      new relmat::OutFile(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null", true);
  static relmat::RecordWriter* out = new relmat::RecordWriter(*sink);
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relmat::fuzz::enter_scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const Settings& s = kSettings[data[0] % kNumSettings];
  const char* rest = reinterpret_cast<const char*>(data) + 5;
  std::size_t left = size - 5;
  const std::size_t bim_len = std::min<std::size_t>(data[1] | (data[2] << 8), left);
  const std::string_view bim(rest, bim_len);
  left -= bim_len;
  const std::size_t fam_len = std::min<std::size_t>(data[3] | (data[4] << 8), left);
  const std::string_view fam(rest + bim_len, fam_len);
  const std::string_view bed(rest + bim_len + fam_len, left - fam_len);
  relmat::fuzz::write_file("fz.bim", bim);
  relmat::fuzz::write_file("fz.fam", fam);
  relmat::fuzz::write_file("fz.bed", bed);

  const Expected want = expected(bim, fam, bed);
  relmat::genomevar g;
  relmat::genotype::PlinkSource src("fz");
  g.freqmethod = s.freqmethod;
  g.scalemethod = s.scalemethod;
  g.minmaf = s.minmaf;
  std::ostringstream warn;
  relmat::RecordWriter& out = console();
  bool read = false;
  try {
    src.open();
    relmat::genotype::Survey survey = relmat::survey_genotypes(src, out, warn);
    g.nloci0 = survey.nloci0;
    g.nanimals = survey.nanimals;
    const std::span<const std::int32_t> idtemp(survey.ids.data(), survey.ids.size());
    relmat::warn_about_ids(idtemp, "fz.fam", false, "", warn);
    const std::size_t surveyed = warn.str().size();
    relmat::GenotypePass pass = relmat::read_genotypes(g, src, idtemp, out, warn);
    read = true;
    if (!want.error_prefix.empty()) fail("the fileset was read; expected " + want.error_prefix);
    if (static_cast<std::size_t>(g.nanimals) != want.ids.size())
      fail(std::to_string(g.nanimals) + " animals where the .fam has " +
           std::to_string(want.ids.size()));
    for (std::size_t k = 0; k < want.ids.size(); ++k) {
      if (survey.ids[k] != want.ids[k] || pass.idnum[k] != want.ids[k])
        fail("animal " + std::to_string(k + 1) + " has ID " + std::to_string(pass.idnum[k]) +
             " where the .fam has " + std::to_string(want.ids[k]));
    }
    const std::string passed = warn.str().substr(surveyed);
    if (!starts_with(passed, want.padding_warning) ||
        passed.empty() != want.padding_warning.empty())
      fail("the genotype pass warned '" + passed + "' where the reference expects '" +
           want.padding_warning + "'");
    check_store(g, pass.data.xmk2, bed);
    survey.ids.reset();
    const relmat::Coding coding =
        relmat::code_markers(g, g, std::move(pass.data), {}, {}, out, warn);
    g.nloci = static_cast<std::int32_t>(coding.coded.k);
    if (g.nloci < 0 || g.nloci > g.nloci0)
      fail(std::to_string(g.nloci) + " loci kept of " + std::to_string(g.nloci0));
  } catch (const relmat::Error& e) {
    const std::string what = e.what();
    if (e.status() == relmat::kExitMemory) return 0;
    if (e.status() != relmat::kExitInput)
      fail("status " + std::to_string(e.status()) + ": " + what);
    if (!read && !starts_with(what, want.error_prefix.empty() ? "?" : want.error_prefix))
      fail("reading stopped with '" + what + "' where the reference expects '" +
           (want.error_prefix.empty() ? std::string("no error") : want.error_prefix) + "'");
    if (read && !starts_with(what, "fz."))
      fail("the coding stopped with '" + what + "', which names no file of the fileset");
  }
  return 0;
}
