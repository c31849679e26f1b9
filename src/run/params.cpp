#include "run/params.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "sink/writer.hpp"

namespace relmat {

namespace {

constexpr std::size_t kKeywordItem = 50;
// Must stay at least as long as the longest name in kNumKeys, or that keyword could never match.
constexpr std::size_t kNumericSlot = 20;

// Texts compare equal when the shorter, padded with blanks, equals the longer.
bool padded_equal(std::string_view a, std::string_view b) {
  // After the swap a is the longer text, so the order of the arguments does not matter. The
  // comparison is case-sensitive: "$PROP_A_to_G" has to be written just so.
  if (a.size() < b.size()) std::swap(a, b);
  if (a.substr(0, b.size()) != b) return false;
  return a.find_first_not_of(' ', b.size()) == std::string_view::npos;
}

// Cuts s to n characters or fills it up with blanks, so the result is n long either way.
std::string padded(std::string_view s, std::size_t n) {
  std::string r(s.substr(0, n));
  r.resize(n, ' ');
  return r;
}

struct FileKey {
  const char* keyword;
  std::string settings::*field;
};
const std::array<FileKey, 26> kFileKeys = {{
    {"$MAPFILE", &settings::mapfile},
    {"$MARKERFILE", &settings::mkfile},
    {"$GMATRIXFILE", &settings::gmatrixfile},
    {"$IGMATRIXFILE", &settings::igmatrixfile},
    {"$AMATRIXFILE", &settings::amatrixfile},
    {"$PEDIGREEFILE", &settings::pdgfile},
    {"$IDBASEFILE", &settings::idbasefile},
    {"$DIAGFILE", &settings::diagfile},
    {"$PLINKFILE", &settings::plinkfile},
    {"$VCFFILE", &settings::vcffile},
    {"$QCFILE", &settings::qcfile},
    {"$AINVFILE", &settings::ainvfile},
    {"$A22INVFILE", &settings::a22invfile},
    {"$GA22INVFILE", &settings::ga22invfile},
    {"$HINVFILE", &settings::hinvfile},
    {"$COREFILE", &settings::corefile},
    {"$SUMMARYFILE", &settings::summaryfile},
    // The subset lists (genotype/subset.hpp).
    {"$KEEPFILE", &settings::keepfile},
    {"$REMOVEFILE", &settings::removefile},
    {"$EXTRACTFILE", &settings::extractfile},
    {"$EXCLUDEFILE", &settings::excludefile},
    {"$XREFFILE", &settings::xreffile},
    {"$INBREEDINGFILE", &settings::inbreedingfile},
    {"$GROUPFILE", &settings::groupfile},
    {"$QFILE", &settings::qfile},
    {"$GAMMAFILE", &settings::gammafile},
}};
// A keyword that is accepted but has no field: read_parameters takes its value line along with it,
// stores nothing and gives no warning.
constexpr const char* kFileFiller = "nosenseanyway";

struct NumKey {
  const char* keyword;
  double settings::*real;  // exactly one of real / integer is set
  std::int32_t settings::*integer;
};
const std::array<NumKey, 34> kNumKeys = {{
    {"$MINMAF", &settings::minmaf, nullptr},
    {"$FREQMETHOD", nullptr, &settings::freqmethod},
    {"$SCALEMETHOD", nullptr, &settings::scalemethod},
    {"$DIAG_ADD", &settings::diag_add, nullptr},
    {"$G_ADD", &settings::g_add, nullptr},
    {"$DIAG_ONE", &settings::diag_one, nullptr},
    {"$PROP_A_to_G", &settings::p_amatrix, nullptr},
    {"$CAL_DET", nullptr, &settings::detneed},
    {"$OUT_GMATRIX", nullptr, &settings::out_g},
    {"$OUT_IGMATRIX", nullptr, &settings::out_ig},
    {"$OUT_AMATRIX", nullptr, &settings::out_a},
    {"$AGSCALE", nullptr, &settings::agscale},
    {"$OUT_FORMAT", nullptr, &settings::out_format},
    {"$CALLRATE_LOCUS", &settings::callrate_locus, nullptr},
    {"$CALLRATE_ANIMAL", &settings::callrate_animal, nullptr},
    {"$HWE_PVALUE", &settings::hwe_pvalue, nullptr},
    {"$MENDEL_LOCUS", &settings::mendel_locus, nullptr},
    {"$MENDEL_PAIR", &settings::mendel_pair, nullptr},
    {"$OUT_AINV", nullptr, &settings::out_ainv},
    {"$OUT_A22INV", nullptr, &settings::out_a22inv},
    {"$OUT_GA22INV", nullptr, &settings::out_ga22inv},
    {"$OUT_HINV", nullptr, &settings::out_hinv},
    {"$TAU", &settings::tau, nullptr},
    {"$OMEGA", &settings::omega, nullptr},
    {"$APY_CORE", nullptr, &settings::apy_core},
    {"$TEXT_IDS", nullptr, &settings::text_ids},
    {"$OUT_XREF", nullptr, &settings::out_xref},
    {"$OUT_INBREEDING", nullptr, &settings::out_inbreeding},
    {"$OUT_LAYOUT", nullptr, &settings::out_layout},
    {"$OUT_QMATRIX", nullptr, &settings::out_qmatrix},
    {"$UPG_QP", nullptr, &settings::upg_qp},
    {"$METAFOUNDERS", nullptr, &settings::metafounders},
    {"$GAMMA_METHOD", nullptr, &settings::gamma_method},
    {"$APY_DENSE", nullptr, &settings::apy_dense},
}};
constexpr const char* kNumFiller = "m7sb63jfdh";

// Drops trailing blanks only; an all-blank text gives an empty string.
std::string trimmed(std::string_view s) {
  std::size_t e = s.find_last_not_of(' ');
  return std::string(e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1));
}

// The line is passed in rather than taken from the reader, because by the time a value proves bad
// the reader may have moved past the keyword's line.
[[noreturn]] void fail(const FreeReader& in, std::int64_t line, const std::string& what) {
  throw Error(kExitInput, in.path() + ": line " + std::to_string(line) + ": " + what);
}

// One text value into the keyword item (the item keeps its text on a null value or a slash).
// `after` gets what else its line holds ("?" when that is no plain value), empty when nothing.
FreeReader::Status read_keyword(FreeReader& in, std::array<char, kKeywordItem>& item,
                                std::string& after) {
  in.begin();
  FreeReader::Status s = in.text(item.data(), item.size());
  after.clear();
  if (s == FreeReader::kOk && !in.rest_of_line_blank()) {
    // A value is read only when it starts here: after a comma or a slash one may come from the
    // next line, which is the keyword's value.
    const char c = in.peek();
    std::array<char, kKeywordItem> rest;
    after = c != ',' && c != '/' && in.text(rest.data(), rest.size()) == FreeReader::kOk
                ? in.last_token()
                : "?";
  }
  in.end();
  return s;
}

// A value written on its keyword's line is no value of it: the next line is.
std::string same_line(const FreeReader& in, std::int64_t line, const std::string& keyword,
                      const std::string& after) {
  return in.path() + ": line " + std::to_string(line) + ": the value of " + keyword +
         " must be on the next line; " +
         (after == "?" ? std::string("what follows it") : "'" + after + "'") +
         " on the keyword's line is ignored and the next line is read as its value";
}

// The single-step files, their format-dependent defaults and the keyword that writes each.
struct SingleStepFile {
  const char* keyword;
  std::string settings::*field;
  const char* text_default;
  const char* binary_default;  // a binary triplet file, or the prefix of a GCTA fileset
  const char* out_keyword;
  std::int32_t settings::*out;
};
const std::array<SingleStepFile, 4> kSingleStepFiles = {{
    {"$AINVFILE", &settings::ainvfile, "Ainv.txt", "Ainv.bin", "$OUT_AINV", &settings::out_ainv},
    {"$A22INVFILE", &settings::a22invfile, "A22inv.txt", "A22inv", "$OUT_A22INV",
     &settings::out_a22inv},
    {"$GA22INVFILE", &settings::ga22invfile, "GA22inv.txt", "GA22inv", "$OUT_GA22INV",
     &settings::out_ga22inv},
    {"$HINVFILE", &settings::hinvfile, "Hinv.txt", "Hinv.bin", "$OUT_HINV", &settings::out_hinv},
}};

// After both sections: a single-step file named without its keyword is not written (a warning),
// and one not named takes the default of the format.
void finish_single_step(settings& g, const FreeReader& in,
                        const std::vector<std::int64_t>& given_line,
                        std::vector<std::string>& warnings) {
  const bool binary = sink::layout(g.out_format) != sink::Layout::kText;
  for (const SingleStepFile& f : kSingleStepFiles) {
    std::size_t k = 0;
    while (std::strcmp(kFileKeys[k].keyword, f.keyword) != 0) ++k;
    if (given_line[k] == 0) {
      if (binary) g.*f.field = padded(f.binary_default, kFileNameLength);
    } else if (g.*f.out != 1) {
      warnings.push_back(in.path() + ": line " + std::to_string(given_line[k]) + ": " + f.keyword +
                         " names " + trimmed(g.*f.field) + ", but " + f.out_keyword +
                         " is not 1: the file will not be written");
    }
  }
}

}  // namespace

void set_defaults(settings& g) {
  g.mapfile = padded("map.dat", kFileNameLength);
  g.mkfile = padded("marker.dat", kFileNameLength);
  g.pdgfile = padded(kNoPedigreeFile, kFileNameLength);
  g.idbasefile = padded("idbase file file not availbale", kFileNameLength);
  g.gmatrixfile = padded("gmatrix file not availbale", kFileNameLength);
  g.igmatrixfile = padded("igmatrix file not availbale", kFileNameLength);
  g.amatrixfile = padded("amatrix file not availbale", kFileNameLength);
  g.diagfile = padded("", kFileNameLength);
  g.plinkfile.clear();
  g.vcffile.clear();
  g.qcfile = padded("", kFileNameLength);
  g.callrate_locus = g.callrate_animal = g.hwe_pvalue = g.mendel_locus = g.mendel_pair = 0.0;
  g.ainvfile = padded("Ainv.txt", kFileNameLength);
  g.a22invfile = padded("A22inv.txt", kFileNameLength);
  g.ga22invfile = padded("GA22inv.txt", kFileNameLength);
  g.hinvfile = padded("Hinv.txt", kFileNameLength);
  g.tau = 1.0;
  g.omega = 1.0;
  g.out_ainv = 0;
  g.out_a22inv = 0;
  g.out_ga22inv = 0;
  g.out_hinv = 0;
  g.corefile = padded("", kFileNameLength);
  g.summaryfile = padded("", kFileNameLength);
  for (std::string* f : {&g.keepfile, &g.removefile, &g.extractfile, &g.excludefile}) {
    *f = padded("", kFileNameLength);
  }
  g.xreffile = padded("xref.txt", kFileNameLength);
  g.inbreedingfile = padded("inbreeding.txt", kFileNameLength);
  g.text_ids = g.out_xref = g.out_inbreeding = g.out_layout = 0;
  g.groupfile = padded("", kFileNameLength);
  g.qfile = padded("Q.txt", kFileNameLength);
  g.out_qmatrix = 0;
  g.upg_qp = 0;
  g.gammafile = padded("", kFileNameLength);
  g.metafounders = 0;
  g.gamma_method = 0;
  g.minmaf = kDefaultMinmaf;
  g.freqmethod = 1;
  g.scalemethod = 1;
  g.agscale = 0;
  g.p_amatrix = 0.0;
  g.diag_add = kDefaultDiagAdd;
  g.g_add = 0.0;
  g.diag_one = 0.0;
  g.detneed = 0;
  g.out_g = 0;
  g.out_ig = 0;
  g.out_a = 0;
  g.out_format = 0;
  g.apy_core = 0;
  g.apy_dense = 0;
}

void read_parameters(settings& g, FreeReader& in, std::vector<std::string>& warnings) {
  set_defaults(g);
  std::array<char, kKeywordItem> item;
  item.fill(' ');
  std::string after;  // what a keyword's line holds after the keyword
  // The line of each file keyword's last entry, 0 while none.
  std::vector<std::int64_t> given_line(kFileKeys.size(), 0);
  const auto keyword = [&] { return std::string_view(item.data(), item.size()); };
  // A skipped line that looks like a keyword is most likely a misspelt one.
  const auto skipped = [&](const char* section) {
    if (item[0] != '$') return;
    warnings.push_back(in.path() + ": line " + std::to_string(in.line()) + ": \"" +
                       trimmed(keyword()) + "\" is not a keyword of the " + section +
                       " section; the line is skipped");
  };

  // File-name section: the last entry of a keyword wins, so entries apply as they are read.
  bool numeric_section = false;
  for (;;) {
    if (read_keyword(in, item, after) == FreeReader::kEof) break;
    if (padded_equal(keyword(), "%PARSTART")) {
      numeric_section = true;
      break;
    }
    std::string settings::*field = nullptr;
    std::size_t key_index = 0;
    bool known = padded_equal(keyword(), kFileFiller);
    for (std::size_t k = 0; k < kFileKeys.size(); ++k) {
      if (padded_equal(keyword(), kFileKeys[k].keyword)) {
        field = kFileKeys[k].field, key_index = k, known = true;
      }
    }
    if (!known) {
      skipped("file-name");
      continue;
    }
    const std::int64_t key_line = in.line();
    const std::string name = trimmed(keyword());
    if (field && !after.empty()) warnings.push_back(same_line(in, key_line, name, after));
    std::string value(kFileNameLength, ' ');
    in.begin();
    FreeReader::Status s = in.text(value.data(), value.size());
    const std::int64_t value_line = in.line();
    // The reading rules end an unquoted value at a slash; a name with a directory part cut
    // there is most likely a name that was to be quoted.
    const std::string tail =
        s == FreeReader::kOk || s == FreeReader::kEnded ? in.slash_tail() : std::string();
    in.end();
    // The filler's value line is consumed but never used, so it cannot be wrong.
    if (!field) continue;
    if (s == FreeReader::kOk && !tail.empty()) {
      warnings.push_back(in.path() + ": line " + std::to_string(value_line) + ": the name of " +
                         name + " ends at its slash (an unquoted slash ends a value): '" +
                         trimmed(value) + "' is read and '" + tail +
                         "' is ignored; quote a name with a slash: '" + trimmed(value) + tail +
                         "'");
    } else if (s == FreeReader::kEnded && tail.size() > 1) {
      warnings.push_back(
          in.path() + ": line " + std::to_string(value_line) + ": the name of " + name +
          " starts with a slash, which ends an unquoted value: no name is read "
          "and " +
          name + " stays '" + trimmed(g.*field) + "'; quote a name with a slash: '" + tail + "'");
      continue;
    }
    if (s != FreeReader::kOk) fail(in, key_line, "keyword " + name + " has no file name after it");
    g.*field = value;
    given_line[key_index] = key_line;
  }
  if (!numeric_section) {
    warnings.push_back(in.path() +
                       ": no \"%PARSTART\" line: every numeric setting keeps its default");
    finish_single_step(g, in, given_line, warnings);
    return;
  }

  // Numeric section: a keyword of up to 20 characters, its value a real on the next line.
  for (;;) {
    FreeReader::Status ks = read_keyword(in, item, after);
    if (ks == FreeReader::kEof || ks == FreeReader::kError) break;
    const std::string_view key = keyword();
    const std::string_view slot = key.substr(0, kNumericSlot);
    const NumKey* target = nullptr;
    // A keyword item longer than a slot equals none.
    const bool fits = key.find_first_not_of(' ', kNumericSlot) == std::string_view::npos;
    bool known = fits && padded_equal(slot, kNumFiller);
    for (const NumKey& k : kNumKeys) {
      if (fits && padded_equal(slot, k.keyword)) target = &k, known = true;
    }
    if (!known) {
      skipped("numeric");
      continue;
    }
    const std::int64_t key_line = in.line();
    // Its value, read from the next line, may well fail: the warning then goes with the error.
    const std::string one_line =
        target && !after.empty() ? same_line(in, key_line, trimmed(slot), after) : std::string();
    if (!one_line.empty()) warnings.push_back(one_line);
    double value = 0.0;
    in.begin();
    FreeReader::Status s = in.real(value);
    const std::int64_t value_line = in.line();
    const std::string token = in.last_token();
    const bool out_of_range = in.out_of_range();
    const bool more = s == FreeReader::kOk && !in.rest_of_line_blank();
    in.end();
    if (more && target) {
      warnings.push_back(in.path() + ": line " + std::to_string(value_line) +
                         ": the value line of " + trimmed(slot) + " holds more than its value; '" +
                         token +
                         "' is taken and the rest of the line is ignored (decimals take a point)");
    }
    // The filler's value line is consumed but never used, so it cannot be wrong.
    if (!target) continue;
    const std::string name = trimmed(slot);
    const std::string also = one_line.empty() ? "" : " (" + one_line + ")";
    if (s == FreeReader::kEof) {
      fail(in, key_line, "keyword " + name + " has no value after it" + also);
    }
    if (s != FreeReader::kOk) {
      fail(in, value_line,
           "the value of " + name + (out_of_range ? " is out of range" : " is not a number") +
               (s == FreeReader::kError ? ": '" + token + "'" : "") + also);
    }
    if (target->real) {
      g.*(target->real) = value;
    } else {
      const double biased = value + kIntegerBias;
      if (!(biased > -2147483649.0 && biased < 2147483648.0)) {
        fail(in, value_line, "the value of " + name + " is outside the integer range");
      }
      g.*(target->integer) = static_cast<std::int32_t>(std::trunc(biased));
      // Quoted as written: the bias and the truncation make -3 read as -2.
      if (target->integer == &settings::apy_core && g.apy_core < 0) {
        fail(in, value_line,
             name + " " + token + " is not a core size (0: no APY, c > 0: a core of c animals)");
      }
    }
  }
  finish_single_step(g, in, given_line, warnings);
}

void write_echo(const settings& g, const genotype::Source& src, RecordWriter& out) {
  constexpr int kSettingLabel = 51;
  constexpr int kFileLabel = 19;
  out.label("Minimum MAF", kSettingLabel).real(g.minmaf).end();
  out.label("Method to calculate allele frequency", kSettingLabel).integer(g.freqmethod).end();
  out.label("Method to scale G-matrix", kSettingLabel).integer(g.scalemethod).end();
  out.label("Require for adjusting G to be the same scale of A", kSettingLabel)
      .integer(g.agscale)
      .end();
  out.label("Percentage of A-matrix to modify G-matrix", kSettingLabel).real(g.p_amatrix).end();
  out.label("The value to be added to diagonal of G-matrix", kSettingLabel).real(g.diag_add).end();
  out.label("The value to be added to all elevents of G-matrix", kSettingLabel).real(g.g_add).end();
  out.label("Re-scale mean of diagonals of G-matrix being one", kSettingLabel)
      .real(g.diag_one)
      .end();
  out.label("Require for calculating determinant of G-matrix", kSettingLabel)
      .integer(g.detneed)
      .end();
  out.label("Require for output of G-matrix", kSettingLabel).integer(g.out_g).end();
  out.label("Require for output of inv_G-matrix", kSettingLabel).integer(g.out_ig).end();
  out.label("Require for output of A-matrix", kSettingLabel).integer(g.out_a).end();
  out.line("");
  // A source that replaces both files (a PLINK fileset) stands in both records.
  out.label("Map file=", kFileLabel).text(src.echo_map()).end();
  out.label("Marker file=", kFileLabel).text(src.echo_marker()).end();
  out.label("Pedigree file=", kFileLabel).text(g.pdgfile).end();
  out.label("ID-base pop file=", kFileLabel).text(g.idbasefile).end();
  out.label("Output-Gmatrix=", kFileLabel).text(g.gmatrixfile).end();
  out.label("Output-InvGmatrix=", kFileLabel).text(g.igmatrixfile).end();
  out.label("Output-Amatrix=", kFileLabel).text(g.amatrixfile).end();
}

}  // namespace relmat
