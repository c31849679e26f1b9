#include "run/params.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace relmat {

namespace {

constexpr std::size_t kKeywordItem = 50;
constexpr std::size_t kNumericSlot = 20;

// Texts compare equal when the shorter, padded with blanks, equals the longer.
bool padded_equal(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.substr(0, b.size()) != b) return false;
  return a.find_first_not_of(' ', b.size()) == std::string_view::npos;
}

std::string padded(std::string_view s, std::size_t n) {
  std::string r(s.substr(0, n));
  r.resize(n, ' ');
  return r;
}

struct FileKey {
  const char* keyword;
  std::string settings::*field;
};
const std::array<FileKey, 16> kFileKeys = {{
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
}};
constexpr const char* kFileFiller = "nosenseanyway";

struct NumKey {
  const char* keyword;
  double settings::*real;  // exactly one of real / integer is set
  std::int32_t settings::*integer;
};
const std::array<NumKey, 25> kNumKeys = {{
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
}};
constexpr const char* kNumFiller = "m7sb63jfdh";

std::string trimmed(std::string_view s) {
  std::size_t e = s.find_last_not_of(' ');
  return std::string(e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1));
}

[[noreturn]] void fail(const FreeReader& in, std::int64_t line, const std::string& what) {
  throw Error(kExitInput, in.path() + ": line " + std::to_string(line) + ": " + what);
}

// One text value into the keyword item (the item keeps its text on a null value or a slash).
FreeReader::Status read_keyword(FreeReader& in, std::array<char, kKeywordItem>& item) {
  in.begin();
  FreeReader::Status s = in.text(item.data(), item.size());
  in.end();
  return s;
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
}

void read_parameters(settings& g, FreeReader& in, std::vector<std::string>& warnings) {
  set_defaults(g);
  std::array<char, kKeywordItem> item;
  item.fill(' ');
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
    if (read_keyword(in, item) == FreeReader::kEof) break;
    if (padded_equal(keyword(), "%PARSTART")) {
      numeric_section = true;
      break;
    }
    std::string settings::*field = nullptr;
    bool known = padded_equal(keyword(), kFileFiller);
    for (const FileKey& k : kFileKeys) {
      if (padded_equal(keyword(), k.keyword)) field = k.field, known = true;
    }
    if (!known) {
      skipped("file-name");
      continue;
    }
    const std::int64_t key_line = in.line();
    std::string value(kFileNameLength, ' ');
    in.begin();
    FreeReader::Status s = in.text(value.data(), value.size());
    in.end();
    // The filler's value line is consumed but never used, so it cannot be wrong.
    if (!field) continue;
    if (s != FreeReader::kOk) {
      fail(in, key_line, "keyword " + trimmed(keyword()) + " has no file name after it");
    }
    g.*field = value;
  }
  if (!numeric_section) {
    warnings.push_back(in.path() +
                       ": no \"%PARSTART\" line: every numeric setting keeps its default");
    return;
  }

  // Numeric section: a keyword of up to 20 characters, its value a real on the next line.
  for (;;) {
    FreeReader::Status ks = read_keyword(in, item);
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
    if (s == FreeReader::kEof) fail(in, key_line, "keyword " + name + " has no value after it");
    if (s != FreeReader::kOk) {
      fail(in, value_line,
           "the value of " + name + (out_of_range ? " is out of range" : " is not a number") +
               (s == FreeReader::kError ? ": '" + token + "'" : ""));
    }
    if (target->real) {
      g.*(target->real) = value;
    } else {
      const double biased = value + kIntegerBias;
      if (!(biased > -2147483649.0 && biased < 2147483648.0)) {
        fail(in, value_line, "the value of " + name + " is outside the integer range");
      }
      g.*(target->integer) = static_cast<std::int32_t>(std::trunc(biased));
    }
  }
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
