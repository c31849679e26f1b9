#include "mpi/run_cases.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "base/inputs.hpp"
#include "base/outfile.hpp"

namespace relmat::test {

namespace fs = std::filesystem;

namespace {

// par.dat with a keyword's value set: replaced where the keyword is, else added (file names
// before "%PARSTART", numbers at the end).
std::string set_key(const std::string& par, const std::string& key, const std::string& value) {
  std::istringstream in(par);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  bool done = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == key) {
      lines[i + 1] = value;
      done = true;
    }
  }
  if (!done) {
    const bool file = key.find("FILE") != std::string::npos;
    auto at = file ? std::find(lines.begin(), lines.end(), "%PARSTART") : lines.end();
    at = lines.insert(at, value);
    lines.insert(at, key);
  }
  std::string r;
  for (const std::string& l : lines) r += l + "\n";
  return r;
}

// A herd of `n` genotyped animals among `records` pedigree records (parents listed after some
// offspring, unknown parents, some inbreeding), `loci` loci coded 1/2 with a few missing (0).
void generate_herd(const TempDir& dir, int n, int records, int loci) {
  std::mt19937 rng(7);
  std::vector<int> ids(static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) ids[i] = 5000 + 3 * i;
  std::vector<std::string> ped;
  for (int i = 0; i < records; ++i) {
    auto parent = [&]() {
      if (i < 10 || rng() % 10 == 0) return 0;
      return ids[static_cast<std::size_t>(
          std::max(0, i - 40) + static_cast<int>(rng() % static_cast<unsigned>(std::min(i, 40))))];
    };
    ped.push_back(std::to_string(ids[i]) + " " + std::to_string(parent()) + " " +
                  std::to_string(parent()));
  }
  std::shuffle(ped.begin(), ped.end(), rng);
  std::string pedtext, map, geno;
  for (const std::string& l : ped) pedtext += l + "\n";
  for (int j = 0; j < loci; ++j)
    map += "snp" + std::to_string(j) + " 1 " + std::to_string(j * 100) + "\n";
  std::vector<double> freq(static_cast<std::size_t>(loci));
  for (double& f : freq) f = 0.05 + 0.9 * (rng() % 1000) / 1000.0;
  for (int k = 0; k < n; ++k) {
    geno += std::to_string(ids[static_cast<std::size_t>(records - 1 - 2 * k)]);
    for (int j = 0; j < loci; ++j) {
      for (int a = 0; a < 2; ++a) {
        const int code = rng() % 200 == 0 ? 0 : ((rng() % 1000) / 1000.0 < freq[j] ? 1 : 2);
        geno += ' ';
        geno += static_cast<char>('0' + code);
      }
    }
    geno += "\n";
  }
  dir.write("ped.txt", pedtext);
  dir.write("snp.map", map);
  dir.write("geno.txt", geno);
  dir.write(
      "par.dat",
      "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n$GMATRIXFILE\nG.txt\n"
      "$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n%PARSTART\n$AGSCALE\n1\n$OUT_AMATRIX\n1\n"
      "$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n$PROP_A_to_G\n0.1\n");
}

void copy_run(const char* source, const TempDir& dir) {
  const fs::path from = fs::path(RELMAT_SOURCE_DIR) / "tests/data/runs" / source;
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
  }
}

// Every other genotyped ID of geno.txt as a base-population list.
void base_list(const TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string line, base;
  for (int k = 0; std::getline(in, line); ++k) {
    if (k % 2 == 0) base += line.substr(0, line.find_first_of(" \t,")) + "\n";
  }
  dir.write("base.txt", base);
}

// The genotypes of geno.txt (codes 1 and 2, 0 missing), by animal: -1 where an allele is missing,
// else the count of code 2.
struct Calls {
  std::vector<std::string> ids;
  std::vector<std::vector<int>> calls;
};
Calls calls_of(const TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  Calls r;
  for (std::string line; std::getline(in, line);) {
    std::istringstream rec(line);
    std::string id;
    rec >> id;
    r.ids.push_back(id);
    std::vector<int> c;
    for (int a, b; rec >> a >> b;) c.push_back(a == 0 || b == 0 ? -1 : (a == 2) + (b == 2));
    r.calls.push_back(c);
  }
  return r;
}

// The genotypes of geno.txt as the PLINK fileset herd.bed/.bim/.fam.
void plink_fileset(const TempDir& dir) {
  const auto [ids, calls] = calls_of(dir);
  const std::size_t n = ids.size(), loci = n ? calls[0].size() : 0;
  std::string bed = "\x6c\x1b\x01", bim, fam;
  for (std::size_t l = 0; l < loci; ++l) {
    std::string bytes((n + 3) / 4, '\0');
    for (std::size_t k = 0; k < n; ++k) {
      static const unsigned kCode[3] = {0, 2, 3};  // missing is 1
      const int c = calls[k][l];
      bytes[k / 4] = static_cast<char>(bytes[k / 4] | ((c < 0 ? 1u : kCode[c]) << (2 * (k % 4))));
    }
    bed += bytes;
    bim += "1\tsnp" + std::to_string(l) + "\t0\t" + std::to_string(100 * (l + 1)) + "\tA\tG\n";
  }
  for (const std::string& id : ids) fam += "herd " + id + " 0 0 1 -9\n";
  dir.write("herd.bed", bed);
  dir.write("herd.bim", bim);
  dir.write("herd.fam", fam);
}

// The genotypes of geno.txt as the VCF herd.vcf, code 2 the ALT allele.
void vcf_file(const TempDir& dir) {
  const auto [ids, calls] = calls_of(dir);
  const std::size_t n = ids.size(), loci = n ? calls[0].size() : 0;
  std::string vcf =
      "##fileformat=VCFv4.3\n##contig=<ID=1>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& id : ids) vcf += "\t" + id;
  for (std::size_t l = 0; l < loci; ++l) {
    vcf += "\n1\t" + std::to_string(100 * (l + 1)) + "\tsnp" + std::to_string(l) +
           "\tA\tG\t.\t.\t.\tGT";
    for (std::size_t k = 0; k < n; ++k) {
      static const char* const kGt[4] = {"./.", "0/0", "0/1", "1/1"};
      vcf += std::string("\t") + kGt[calls[k][l] + 1];
    }
  }
  dir.write("herd.vcf", vcf + "\n");
}

// The first locus of geno.txt carries 20 codes (allele 1 of animal k is k % 20 + 1): more than a
// locus's table holds, so it is kept as raw codes, and its low and high codes lie with different
// processes.
void wide_first_locus(const TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string out;
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    const std::size_t id_end = line.find(' ');
    const std::size_t code_end = line.find(' ', id_end + 1);
    out += line.substr(0, id_end + 1) + std::to_string(k % 20 + 1) + line.substr(code_end) + "\n";
  }
  dir.write("geno.txt", out);
}

// Animals 2 to 4 of geno.txt carry animal 1's genotypes: duplicates, a parent pair off, rows of
// G that disagree with A22.
void same_genotypes(const TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string out, first;
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    const std::size_t id_end = line.find(' ');
    if (k == 0) first = line.substr(id_end);
    out += (k >= 1 && k <= 3 ? line.substr(0, id_end) + first : line) + "\n";
  }
  dir.write("geno.txt", out);
}

// Genotypes of geno.txt set missing: a third of the loci of every 40th animal (from the 3rd, a base
// animal) and every 50th locus (from the 11th) in every 4th animal, for the QC's call rates.
void planted_missing(const TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string out;
  int k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    std::istringstream rec(line);
    std::string id;
    rec >> id;
    out += id;
    int j = 0;
    for (std::string a, b; rec >> a >> b; ++j) {
      const bool gone = (k % 40 == 2 && j % 3 == 0) || (j % 50 == 10 && k % 4 == 0);
      out += gone ? " 0 0" : " " + a + " " + b;
    }
    out += "\n";
  }
  dir.write("geno.txt", out);
}

// Every fifth genotyped ID of geno.txt, last first, as an APY core file.
void core_list(const TempDir& dir) {
  std::istringstream in(dir.read("geno.txt"));
  std::string line, core;
  for (int k = 0; std::getline(in, line); ++k) {
    if (k % 5 == 2) core = line.substr(0, line.find_first_of(" \t,")) + "\n" + core;
  }
  dir.write("core.txt", core);
}

// The generated herd's integer IDs as text IDs (mixed letters and digits, leading zeros, 40
// bytes), in ped.txt and geno.txt; 0 stays the unknown parent.
std::string text_id(const std::string& v) {
  if (v == "0") return v;
  switch (std::stoi(v) % 4) {
    case 0:
      return "HOL" + std::string(9 - v.size(), '0') + v;
    case 1:
      return "00" + v;
    case 2:
      return "DK-254-" + v;
    default:
      return std::string(40 - v.size(), 'Z') + v;
  }
}
void text_ids(const TempDir& dir) {
  const auto text = text_id;
  for (const char* f : {"ped.txt", "geno.txt"}) {
    std::istringstream in(dir.read(f));
    std::string out;
    const bool ped = std::string(f) == "ped.txt";
    for (std::string line; std::getline(in, line);) {
      std::istringstream rec(line);
      std::string id;
      rec >> id;
      out += text(id);
      for (std::string t; rec >> t;) out += " " + (ped ? text(t) : t);
      out += "\n";
    }
    dir.write(f, out);
  }
}

const char* const kRef = "ped_agscale1_all_outputs";

// Unknown parent groups 1, 2 and 4 for the unknown parents of the pedigree, by animal; some
// stay unknown. With `one`, every unknown parent is group 1.
void groups_of_unknown_parents(const TempDir& d, bool one) {
  std::istringstream in(d.read("ped.txt"));
  std::string out;
  for (int a, s, m; in >> a >> s >> m;) {
    const int g = one ? 1 : a % 7 == 0 ? 0 : 1 << (a / 3 % 3);
    out += std::to_string(a) + " " + std::to_string(s == 0 ? g : s) + " " +
           std::to_string(m == 0 ? g : m) + "\n";
  }
  d.write("ped.txt", out);
  d.write("groups.txt", one ? "1\n" : "4\n1\n2\n");
}
void parent_groups(const TempDir& d) { groups_of_unknown_parents(d, false); }
// The same groups with the generated herd's IDs and the group names as text IDs.
void text_parent_groups(const TempDir& d) {
  parent_groups(d);
  text_ids(d);
  d.write("groups.txt", text_id("4") + "\n" + text_id("1") + "\n" + text_id("2") + "\n");
}

// Every single-step matrix, with weights that show in τG⁻¹ - ωA22⁻¹.
const std::vector<std::pair<std::string, std::string>> kSingleStep = {
    {"$OUT_AINV", "1"}, {"$OUT_A22INV", "1"}, {"$OUT_GA22INV", "1"},
    {"$OUT_HINV", "1"}, {"$TAU", "0.9"},      {"$OMEGA", "0.8"}};

std::vector<std::pair<std::string, std::string>> single_step(
    std::vector<std::pair<std::string, std::string>> more) {
  more.insert(more.begin(), kSingleStep.begin(), kSingleStep.end());
  return more;
}

// A22⁻¹ alone, without G's inverse or the fit of G to A22.
const std::vector<std::pair<std::string, std::string>> kNearlySingularA22 = {
    {"$OUT_A22INV", "1"},  {"$AGSCALE", "0"},      {"$OUT_AMATRIX", "0"},
    {"$OUT_GMATRIX", "0"}, {"$OUT_IGMATRIX", "0"}, {"$CAL_DET", "0"}};

// `founders`, then 101 and 39 generations of selfing to 140, then 141 and 142, two offspring of
// 140 selfed (d = 2^-40), with the `genotyped` animals at three loci.
void selfed_full_sibs(const TempDir& d, const std::string& founders,
                      const std::vector<int>& genotyped) {
  std::string ped = founders + "101 0 0\n";
  for (int i = 102; i <= 140; ++i)
    ped += std::to_string(i) + " " + std::to_string(i - 1) + " " + std::to_string(i - 1) + "\n";
  d.write("ped.txt", ped + "141 140 140\n142 140 140\n");
  d.write("snp.map", "snp1 1 100\nsnp2 1 200\nsnp3 1 300\n");
  std::string geno;
  for (const int id : genotyped)
    geno += std::to_string(id) + (id % 2 ? " 1 2 1 1 2 2\n" : " 2 2 1 2 1 1\n");
  d.write("geno.txt", geno);
}

}  // namespace

std::vector<RunCase> run_cases() {
  constexpr Counts kEvery = Counts::kEvery, kTwo = Counts::kTwo;
  return {
      {"reference_stop16", kEvery, "inverse_stop16_not_positive_definite", {}, nullptr},
      {"reference_parstart", kEvery, "par_only_parstart", {}, nullptr},
      {"reference_agscale1_out_a", kEvery, kRef, {}, nullptr},
      {"agscale0", kEvery, kRef, {{"$AGSCALE", "0"}, {"$OUT_AMATRIX", "0"}}, nullptr},
      {"agscale2_base",
       kEvery,
       kRef,
       {{"$FREQMETHOD", "10"}, {"$AGSCALE", "2"}, {"$IDBASEFILE", "base.txt"}},
       base_list},
      {"blend", kEvery, kRef, {{"$PROP_A_to_G", "0.25"}}, nullptr},
      {"diag_one_g_add", kEvery, kRef, {{"$DIAG_ONE", "1.0"}, {"$G_ADD", "0.01"}}, nullptr},
      {"bad_pedigree_record",
       kTwo,
       kRef,
       {},
       [](const TempDir& d) { d.write("ped.txt", d.read("ped.txt") + "abc 0 0\n"); }},
      {"missing_marker_file", kTwo, kRef, {{"$MARKERFILE", "none.txt"}}, nullptr},
      {"g_file_is_an_input", kTwo, kRef, {{"$GMATRIXFILE", "ped.txt"}}, nullptr},
      {"generated_herd", kEvery, "", {}, nullptr},
      {"plink_fileset", kEvery, "", {{"$PLINKFILE", "herd"}}, plink_fileset},
      {"vcf_file", kEvery, "", {{"$VCFFILE", "herd.vcf"}}, vcf_file},
      // 150 animals: the .fam without its second line still asks for 38 bytes a locus, and the
      // padding bits of the .bed hold the last animal: every process reads them, the first warns.
      {"plink_fam_line_missing",
       kTwo,
       "",
       {{"$PLINKFILE", "herd"}},
       [](const TempDir& d) {
         plink_fileset(d);
         const std::string fam = d.read("herd.fam");
         const std::size_t second = fam.find('\n') + 1;
         d.write("herd.fam", fam.substr(0, second) + fam.substr(fam.find('\n', second) + 1));
       }},
      {"binary_float32", kEvery, "", {{"$OUT_FORMAT", "1"}}, nullptr},
      // Text IDs: the codes, the cross-reference and the inbreeding file alike at every count,
      // from the marker file, a PLINK fileset, a base list and an APY core file.
      {"text_ids", kEvery, "",
       single_step({{"$TEXT_IDS", "1"}, {"$OUT_XREF", "1"}, {"$OUT_INBREEDING", "1"}}), text_ids},
      {"text_ids_plink_base",
       kEvery,
       "",
       {{"$TEXT_IDS", "1"},
        {"$OUT_XREF", "1"},
        {"$PLINKFILE", "herd"},
        {"$OUT_FORMAT", "1"},
        {"$FREQMETHOD", "10"},
        {"$AGSCALE", "2"},
        {"$IDBASEFILE", "base.txt"}},
       [](const TempDir& d) {
         text_ids(d);
         plink_fileset(d);
         base_list(d);
       }},
      {"text_ids_vcf",
       kTwo,
       "",
       {{"$TEXT_IDS", "1"}, {"$VCFFILE", "herd.vcf"}, {"$OUT_XREF", "1"}},
       [](const TempDir& d) {
         text_ids(d);
         vcf_file(d);
       }},
      {"text_ids_apy_core",
       kEvery,
       "",
       {{"$TEXT_IDS", "1"}, {"$COREFILE", "core.txt"}, {"$OUT_XREF", "1"}, {"$OUT_GMATRIX", "0"}},
       [](const TempDir& d) {
         text_ids(d);
         core_list(d);
       }},
      {"gzip_text_results",
       kEvery,
       kRef,
       {{"$GMATRIXFILE", "G.txt.gz"}, {"$IGMATRIXFILE", "iG.txt.gz"}, {"$AMATRIXFILE", "A.txt.gz"}},
       nullptr},
      // Every process decompresses the inputs itself, once per pass.
      {"gzip_inputs",
       kEvery,
       kRef,
       {{"$MAPFILE", "snp.map.gz"},
        {"$MARKERFILE", "geno.txt.gz"},
        {"$PEDIGREEFILE", "ped.txt.gz"}},
       [](const TempDir& d) {
         for (const std::string f : {"snp.map", "geno.txt", "ped.txt"}) {
           OutFile gz = OutFile::create_result((d.path() / (f + ".gz")).string(), InputRegistry(),
                                               Packing::kGzipByName);
           gz.put(d.read(f));
           gz.close();
         }
       }},
      {"binary_float64", kEvery, kRef, {{"$OUT_FORMAT", "2"}}, nullptr},
      {"threads_option", kEvery, "", {}, nullptr, {"--threads", "2"}},
      {"double_product", kEvery, "", {{"$SCALEMETHOD", "2"}}, nullptr},
      {"wide_locus", kEvery, kRef, {{"$MINMAF", "0.0"}}, wide_first_locus},
      // A NaN or infinite G or inverse is a failed inversion, not a result; the process that
      // meets it depends on the count, as for a failed factorisation.
      {"nan_g_stop16",
       kEvery,
       kRef,
       {{"$AGSCALE", "1"}},
       [](const TempDir& d) {
         const std::string geno = d.read("geno.txt");
         d.write("geno.txt", geno.substr(0, geno.find('\n') + 1));
       }},
      {"infinite_inverse_stop16", kEvery, kRef, {{"$DIAG_ONE", "1e-320"}}, nullptr},
      // No animal: an empty G still has its log-determinant line, on every count.
      {"empty_marker_file",
       kEvery,
       kRef,
       {{"$AGSCALE", "0"}, {"$OUT_AMATRIX", "0"}, {"$OUT_IGMATRIX", "1"}, {"$CAL_DET", "1"}},
       [](const TempDir& d) { d.write("geno.txt", ""); }},
      // The diagnostics from the blocks: G against A22, G alone, and flags of every kind from
      // several processes (duplicates, parents, mislabels).
      {"diagnostics", kEvery, kRef, {{"$DIAGFILE", "diag"}}, nullptr},
      {"diagnostics_without_pedigree",
       kEvery,
       kRef,
       {{"$DIAGFILE", "diag"}, {"$AGSCALE", "0"}, {"$OUT_AMATRIX", "0"}},
       nullptr},
      {"diagnostics_flags", kEvery, "", {{"$DIAGFILE", "diag"}}, same_genotypes},
      // The diagnostics of a G that is not finite: its count and first element from the blocks
      // of every process, then stop 16 at the inversion.
      {"diagnostics_nan_g",
       kEvery,
       kRef,
       {{"$DIAGFILE", "diag"}},
       [](const TempDir& d) {
         const std::string geno = d.read("geno.txt");
         d.write("geno.txt", geno.substr(0, geno.find('\n') + 1));
       }},
      {"diagnostics_infinite_g",
       kEvery,
       kRef,
       {{"$DIAGFILE", "diag"}, {"$DIAG_ADD", "1e308"}, {"$G_ADD", "1e308"}},
       nullptr},
      // G made nearly singular (a huge constant on every element against a small one on the
      // diagonal) factorises: the warning from the condition estimate of every process count.
      {"nearly_singular_warning",
       kEvery,
       "",
       {{"$G_ADD", "1e12"}, {"$DIAG_ADD", "30"}, {"$OUT_IGMATRIX", "2"}, {"$CAL_DET", "0"}},
       nullptr},
      // Genotyped animals missing from the pedigree: the first 20 of them and their count.
      {"pedigree_missing_animals",
       kTwo,
       "",
       {},
       [](const TempDir& d) {
         std::istringstream geno(d.read("geno.txt"));
         std::set<std::string> gone;
         for (std::string line; gone.size() < 25 && std::getline(geno, line);)
           gone.insert(line.substr(0, line.find(' ')));
         std::istringstream ped(d.read("ped.txt"));
         std::string kept;
         for (std::string line; std::getline(ped, line);) {
           if (!gone.count(line.substr(0, line.find(' ')))) kept += line + "\n";
         }
         d.write("ped.txt", kept);
       }},
      // One ID on two marker records: the pedigree check stops every process, and the warning
      // naming the ID and its records comes once.
      {"marker_id_twice",
       kTwo,
       "",
       {},
       [](const TempDir& d) {
         const std::string geno = d.read("geno.txt");
         d.write("geno.txt", geno + geno.substr(0, geno.find('\n') + 1));
       }},
      // The genotype QC: every filter, the report from the first process, the kept animals in
      // A22 and G; without A, with the pedigree read for the Mendelian check alone; with base
      // animals among the removed; and on a PLINK fileset.
      {"qc_filters",
       kEvery,
       "",
       {{"$QCFILE", "qc"},
        {"$CALLRATE_LOCUS", "0.9"},
        {"$CALLRATE_ANIMAL", "0.9"},
        {"$HWE_PVALUE", "0.001"},
        {"$MENDEL_LOCUS", "0.2"},
        {"$MENDEL_PAIR", "0.05"}},
       planted_missing},
      {"qc_mendel_without_a",
       kEvery,
       "",
       {{"$QCFILE", "qc"},
        {"$AGSCALE", "0"},
        {"$OUT_AMATRIX", "0"},
        {"$PROP_A_to_G", "0"},
        {"$MENDEL_LOCUS", "0.1"},
        {"$CALLRATE_ANIMAL", "0.9"}},
       planted_missing},
      {"qc_base_animals_removed",
       kEvery,
       "",
       {{"$QCFILE", "qc"},
        {"$CALLRATE_ANIMAL", "0.9"},
        {"$FREQMETHOD", "10"},
        {"$AGSCALE", "2"},
        {"$IDBASEFILE", "base.txt"}},
       [](const TempDir& d) {
         base_list(d);
         planted_missing(d);
       }},
      {"qc_plink",
       kEvery,
       "",
       {{"$PLINKFILE", "herd"},
        {"$QCFILE", "qc"},
        {"$CALLRATE_LOCUS", "0.9"},
        {"$HWE_PVALUE", "0.01"}},
       [](const TempDir& d) {
         planted_missing(d);
         plink_fileset(d);
       }},
      // Subsets by list: the share of each process is taken among the listed animals, and the
      // QC sees the subset alone.
      {"lists_plink_keep_extract",
       kEvery,
       "",
       {{"$PLINKFILE", "herd"}, {"$KEEPFILE", "keep.txt"}, {"$EXTRACTFILE", "extract.txt"}},
       [](const TempDir& d) {
         plink_fileset(d);
         const Calls c = calls_of(d);
         std::string keep = "999999\n", extract;
         for (std::size_t k = 0; k < c.ids.size(); k += 3) keep += c.ids[k] + "\n";
         const std::size_t loci = c.calls.empty() ? 0 : c.calls[0].size();
         for (std::size_t l = 1; l < loci; l += 2) extract += "snp" + std::to_string(l) + "\n";
         d.write("keep.txt", keep);
         d.write("extract.txt", extract);
       }},
      {"lists_text_remove_exclude_qc",
       kEvery,
       "",
       {{"$REMOVEFILE", "remove.txt"},
        {"$EXCLUDEFILE", "exclude.txt"},
        {"$QCFILE", "qc"},
        {"$CALLRATE_ANIMAL", "0.9"}},
       [](const TempDir& d) {
         planted_missing(d);
         const Calls c = calls_of(d);
         std::string remove, exclude;
         for (std::size_t k = 0; k < c.ids.size(); k += 4) remove += c.ids[k] + "\n";
         const std::size_t loci = c.calls.empty() ? 0 : c.calls[0].size();
         for (std::size_t l = 0; l < loci; l += 3) exclude += std::to_string(l + 1) + "\n";
         d.write("remove.txt", remove);
         d.write("exclude.txt", exclude);
       }},
      // The single-step matrices: A⁻¹ and H⁻¹ written by every process from the replicated A⁻¹
      // and its own blocks of τG⁻¹ - ωA22⁻¹, the dense ones from ScaLAPACK's inverse of A22.
      {"single_step", kEvery, kRef, single_step({}), nullptr},
      {"single_step_generated_herd", kEvery, "", single_step({}), nullptr},
      {"single_step_binary", kEvery, "",
       single_step({{"$OUT_FORMAT", "2"}, {"$AINVFILE", "Ainv.bin"}, {"$HINVFILE", "Hinv.bin"}}),
       nullptr},
      // Unknown parent groups in A⁻¹ and H⁻¹, both forms, and the Q file: every process builds
      // A*⁻¹ alike; the QP blocks sum D Q2 over the processes' parts of D.
      {"single_step_groups", kEvery, "",
       single_step({{"$GROUPFILE", "groups.txt"}, {"$OUT_QMATRIX", "1"}}), parent_groups},
      {"single_step_groups_qp", kEvery, "",
       single_step({{"$GROUPFILE", "groups.txt"}, {"$UPG_QP", "1"}}), parent_groups},
      // Groups named by text IDs: their codes after the animals, in every file and the
      // cross-reference.
      {"single_step_groups_text_ids", kEvery, "",
       single_step({{"$GROUPFILE", "groups.txt"},
                    {"$UPG_QP", "1"},
                    {"$OUT_QMATRIX", "1"},
                    {"$TEXT_IDS", "1"},
                    {"$OUT_XREF", "1"}}),
       text_parent_groups},
      // One metafounder, γ by the method of moments: the mean of G summed over the grid, the
      // pedigree phase after the product.
      {"single_step_metafounder_moments", kEvery, "",
       single_step({{"$GROUPFILE", "groups.txt"},
                    {"$METAFOUNDERS", "1"},
                    {"$GAMMA_METHOD", "2"},
                    {"$FREQMETHOD", "5"},
                    {"$SCALEMETHOD", "5"}}),
       [](const TempDir& d) { groups_of_unknown_parents(d, true); }},
      // Metafounders: A^Γ's triangle on every process, A22^Γ over the grid.
      {"single_step_metafounders", kEvery, "",
       single_step({{"$GROUPFILE", "groups.txt"},
                    {"$METAFOUNDERS", "1"},
                    {"$GAMMAFILE", "gamma.txt"},
                    {"$OUT_AMATRIX", "1"}}),
       [](const TempDir& d) {
         parent_groups(d);
         d.write("gamma.txt", "1 1 0.6\n2 1 0.2\n2 2 0.5\n3 1 0.1\n3 2 0.15\n3 3 0.4\n");
       }},
      // 3,000 more records, none genotyped, mated at random: A¹¹'s factor fills in, and A22⁻¹
      // takes the dense route.
      {"single_step_dense_route", kEvery, kRef, single_step({}),
       [](const TempDir& d) {
         std::mt19937 rng(3);
         std::string more;
         for (int i = 0; i < 3000; ++i) {
           const auto parent = [&] { return i < 100 ? 0 : 90000 + static_cast<int>(rng() % i); };
           more += std::to_string(90000 + i) + " " + std::to_string(parent()) + " " +
                   std::to_string(parent()) + "\n";
         }
         d.write("ped.txt", d.read("ped.txt") + more);
       }},
      // Full sibs of a fully inbred parent genotyped: A22 nearly singular, warned of by the
      // condition estimate after the dense factorisation (pdpocon) or, on the sparse route, from
      // the norms of A22 and of the inverse formed. The pedigree has some other animals (dense
      // route) or is mostly genotyped (sparse route).
      {"a22_nearly_singular_dense_route", kEvery, kRef, kNearlySingularA22,
       [](const TempDir& d) {
         selfed_full_sibs(d, "5 0 0\n7 0 0\n", {5, 7, 141, 142});
       }},
      {"a22_nearly_singular_sparse_route", kEvery, kRef, kNearlySingularA22,
       [](const TempDir& d) {
         std::vector<int> genotyped;
         for (int i = 110; i <= 142; ++i) genotyped.push_back(i);
         selfed_full_sibs(d, "", genotyped);
       }},
      {"single_step_without_pedigree", kTwo, kRef, single_step({}),
       [](const TempDir& d) {
         std::string par = d.read("par.dat");
         par.erase(par.find("$PEDIGREEFILE\nped.txt\n"), 22);
         d.write("par.dat", par);
       }},
      // APY: the core block over the grid, the noncore animals shared out; text records of the
      // nonzero pattern and the binary layout, each process writing its own.
      {"apy_core_size", kEvery, kRef, {{"$APY_CORE", "12"}, {"$OUT_GMATRIX", "0"}}, nullptr},
      {"apy_single_step", kEvery, kRef, single_step({{"$APY_CORE", "12"}, {"$OUT_GMATRIX", "0"}}),
       nullptr},
      // $OUT_LAYOUT: the rows in code order, each process writing the records of the elements
      // it holds; the generated herd has several blocks a process.
      {"layout_asreml", kEvery, "", single_step({{"$OUT_LAYOUT", "1"}}), nullptr},
      {"layout_wombat_text_ids",
       kEvery,
       kRef,
       {{"$OUT_LAYOUT", "2"},
        {"$TEXT_IDS", "1"},
        {"$OUT_GMATRIX", "0"},
        {"$OUT_AINV", "1"},
        {"$OUT_A22INV", "1"},
        {"$OUT_HINV", "1"}},
       nullptr},
      {"layout_codes", kEvery, "", single_step({{"$OUT_LAYOUT", "3"}}), nullptr},
      // The group equations' rows after the animals' (asreml: no !LDET, A*⁻¹ being singular).
      {"layout_asreml_groups_qp", kEvery, "",
       single_step({{"$OUT_LAYOUT", "1"}, {"$GROUPFILE", "groups.txt"}, {"$UPG_QP", "1"}}),
       parent_groups},
      {"layout_ids_metafounders_text_ids", kEvery, "",
       single_step({{"$OUT_LAYOUT", "4"},
                    {"$GROUPFILE", "groups.txt"},
                    {"$METAFOUNDERS", "1"},
                    {"$GAMMAFILE", "gamma.txt"},
                    {"$TEXT_IDS", "1"}}),
       [](const TempDir& d) {
         text_parent_groups(d);
         d.write("gamma.txt", "1 1 0.6\n2 1 0.2\n2 2 0.5\n3 1 0.1\n3 2 0.15\n3 3 0.4\n");
       }},
      {"layout_ids_text_ids", kEvery, kRef, single_step({{"$OUT_LAYOUT", "4"}, {"$TEXT_IDS", "1"}}),
       nullptr},
      {"layout_asreml_apy", kEvery, kRef,
       single_step({{"$APY_CORE", "12"}, {"$OUT_GMATRIX", "0"}, {"$OUT_LAYOUT", "1"}}), nullptr},
      {"apy_core_file_binary",
       kEvery,
       "",
       {{"$COREFILE", "core.txt"}, {"$OUT_GMATRIX", "0"}, {"$OUT_FORMAT", "1"}},
       core_list},
      {"apy_blend_text",
       kEvery,
       "",
       {{"$COREFILE", "core.txt"}, {"$OUT_GMATRIX", "0"}, {"$AGSCALE", "0"}},
       core_list},
      // The tuning's means over the base animals with the genotypes shared out: G's total from
      // the class counts of every process.
      {"apy_core_file_base_means",
       kEvery,
       kRef,
       {{"$COREFILE", "core.txt"},
        {"$OUT_GMATRIX", "0"},
        {"$FREQMETHOD", "10"},
        {"$AGSCALE", "2"},
        {"$IDBASEFILE", "base.txt"}},
       [](const TempDir& d) {
         base_list(d);
         core_list(d);
       }},
      {"apy_clone_stop16",
       kEvery,
       kRef,
       {{"$COREFILE", "core.txt"},
        {"$OUT_GMATRIX", "0"},
        {"$DIAG_ADD", "0"},
        {"$AGSCALE", "0"},
        {"$PROP_A_to_G", "0"}},
       [](const TempDir& d) {
         same_genotypes(d);
         d.write("core.txt", d.read("geno.txt").substr(0, d.read("geno.txt").find(' ')) + "\n");
       }},
      // A result whose folder would refuse its temporary file: refused before anything is
      // computed, the old file as it was; never written in place.
      {"result_folder_takes_no_new_file",
       kTwo,
       kRef,
       {{"$GMATRIXFILE", "'ro/G.txt'"}},
       [](const TempDir& d) { d.write("ro/G.txt", "the G of an earlier run\n"); },
       {},
       "ro"},
  };
}

namespace {
bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

SealedFolder::SealedFolder(fs::path folder)
    : folder_(std::move(folder)), ok_(set_immutable(folder_, true)) {}

SealedFolder::~SealedFolder() {
  if (ok_) set_immutable(folder_, false);
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

void write_inputs(const RunCase& c, const TempDir& dir) {
  if (*c.source) {
    copy_run(c.source, dir);
  } else {
    generate_herd(dir, 150, 400, 300);
  }
  std::string par = dir.read("par.dat");
  for (const auto& [k, v] : c.keys) par = set_key(par, k, v);
  dir.write("par.dat", par);
  if (c.edit) c.edit(dir);
}

fs::path reference_dir(const std::string& name) { return fs::path(RELMAT_MPI_REFS) / name; }

}  // namespace relmat::test
