// APY runs end to end: the settings and core files refused, the core of every animal against the
// dense inverse, G_APY^-1 G_APY = I and the log-determinant on smaller cores, the text layout,
// the single-step matrices from G_APY^-1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/blas.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::read_file;
using test::RunResult;
using test::TempDir;

// IDs of animal k: 1000 - 7k, so that marker order and ID order differ from positions.
int id_of(int k) { return 1000 - 7 * k; }

// `n` animals x `loci` loci coded 1/2 with 1% missing; animal `clone_of`[k] >= 0 copies that
// animal's genotypes. A pedigree of the animals (parents among the earlier ones).
void write_herd(const TempDir& d, int n, int loci, const std::vector<int>& clone_of = {}) {
  std::mt19937 rng(11 + n);
  std::string map, geno, ped;
  for (int j = 0; j < loci; ++j) map += "s" + std::to_string(j) + " 1 " + std::to_string(j) + "\n";
  std::vector<double> freq(static_cast<std::size_t>(loci));
  for (double& f : freq) f = 0.1 + 0.8 * (rng() % 1000) / 1000.0;
  std::vector<std::string> rows;
  for (int k = 0; k < n; ++k) {
    std::string r;
    for (int j = 0; j < loci; ++j) {
      for (int a = 0; a < 2; ++a) {
        const int code = rng() % 100 == 0 ? 0 : ((rng() % 1000) / 1000.0 < freq[j] ? 1 : 2);
        r += ' ';
        r += static_cast<char>('0' + code);
      }
    }
    if (k < static_cast<int>(clone_of.size()) && clone_of[k] >= 0) r = rows[clone_of[k]];
    rows.push_back(r);
    geno += std::to_string(id_of(k)) + r + "\n";
    const int sire = k > 3 && rng() % 3 != 0 ? id_of(static_cast<int>(rng() % k)) : 0;
    const int dam = k > 3 && rng() % 3 != 0 ? id_of(static_cast<int>(rng() % k)) : 0;
    ped += std::to_string(id_of(k)) + " " + std::to_string(sire) + " " + std::to_string(dam) + "\n";
  }
  d.write("map.dat", map);
  d.write("marker.dat", geno);
  d.write("ped.txt", ped);
}

// par.dat: the inverse (and G with `with_g`) in float64 binary, the log-determinant, `numeric`
// added to the numeric section, `files` to the file section.
void write_par(const TempDir& d, const std::string& numeric, const std::string& files = "") {
  d.write("par.dat", "$PEDIGREEFILE\nped.txt\n$IGMATRIXFILE\niG\n$GMATRIXFILE\nG\n" + files +
                         "%PARSTART\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n$OUT_FORMAT\n2\n" + numeric);
}

// A whole symmetric matrix from a float64 lower triangle by rows.
std::vector<double> read_triangle(const std::filesystem::path& p, int n) {
  const std::string bytes = read_file(p);
  const std::size_t nn = static_cast<std::size_t>(n);
  EXPECT_EQ(bytes.size(), nn * (nn + 1) / 2 * 8) << p;
  std::vector<double> m(nn * nn, 0.0);
  if (bytes.size() != nn * (nn + 1) / 2 * 8) return m;
  std::size_t t = 0;
  for (std::size_t i = 0; i < nn; ++i) {
    for (std::size_t j = 0; j <= i; ++j, ++t) {
      double v;
      std::memcpy(&v, bytes.data() + 8 * t, 8);
      m[i + j * nn] = m[j + i * nn] = v;
    }
  }
  return m;
}

// G_APY^-1 whole from the float64 block layout of `name` (core block triangle, core-by-noncore
// block, noncore diagonal, IDs core first), each file checked for its size.
std::vector<double> read_blocks(const TempDir& d, const std::string& name, int n) {
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<double> m(nn * nn, 0.0);
  std::vector<std::size_t> pos;
  std::istringstream ids(read_file(d.path() / (name + ".apy.id")));
  for (int id, again; ids >> id >> again;) {
    EXPECT_EQ(id, again);
    pos.push_back(static_cast<std::size_t>((1000 - id) / 7));
  }
  EXPECT_EQ(pos.size(), nn);
  if (pos.size() != nn) return m;
  const auto values = [&](const char* part, std::size_t count) {
    const std::string bytes = read_file(d.path() / (name + ".apy." + part + ".bin"));
    std::vector<double> v(count);
    EXPECT_EQ(bytes.size(), count * 8) << part;
    if (count > 0 && bytes.size() == count * 8) std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  };
  const std::size_t diag_bytes = read_file(d.path() / (name + ".apy.diag.bin")).size();
  const std::size_t c = nn - diag_bytes / 8;
  const std::vector<double> core = values("core", c * (c + 1) / 2);
  const std::vector<double> cross = values("cross", c * (nn - c));
  const std::vector<double> diag = values("diag", nn - c);
  std::size_t t = 0;
  for (std::size_t i = 0; i < c; ++i) {
    for (std::size_t j = 0; j <= i; ++j, ++t)
      m[pos[i] + pos[j] * nn] = m[pos[j] + pos[i] * nn] = core[t];
  }
  for (std::size_t k = 0; k < nn - c; ++k) {
    const std::size_t q = pos[c + k];
    for (std::size_t i = 0; i < c; ++i) m[pos[i] + q * nn] = m[q + pos[i] * nn] = cross[k * c + i];
    m[q + q * nn] = diag[k];
  }
  return m;
}

double logdet_of(const TempDir& d, const std::string& name) {
  const std::string rec = read_file(d.path() / (name + ".logdet"));
  return std::stod(rec.substr(24));
}

RunResult run(const TempDir& d) {
  const RunResult r = test::run_relmat_in(d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

TEST(Apy, SettingsAndCoreFilesThatAreRefused) {
  struct Case {
    const char* what;
    std::string numeric, files, core, message;
  };
  const std::vector<Case> cases = {
      {"both keywords", "$APY_CORE\n3\n", "$COREFILE\ncore.txt\n", "1000\n",
       "par.dat: $APY_CORE and $COREFILE both set the APY core; give one of them"},
      {"negative size", "$APY_CORE\n-3\n", "", "",
       "$APY_CORE -3 is not a core size (0: no APY, c > 0: a core of c animals)"},
      {"core above n", "$APY_CORE\n21\n", "", "",
       "par.dat: $APY_CORE 21 is larger than the 20 genotyped animals (a core of every animal is "
       "the dense inverse)"},
      {"G file", "$APY_CORE\n3\n$OUT_GMATRIX\n1\n", "", "",
       "par.dat: $OUT_GMATRIX 1 writes the whole G, which APY ($APY_CORE or $COREFILE) never "
       "forms; run without APY to write G"},
      {"no inverse", "$APY_CORE\n3\n$OUT_IGMATRIX\n0\n", "", "",
       "par.dat: APY ($APY_CORE or $COREFILE) builds the inverse of G only: set $OUT_IGMATRIX 1 "
       "(or 2 to invert without writing it)"},
      {"diagnostics", "$APY_CORE\n3\n", "$DIAGFILE\ndg\n", "",
       "par.dat: $DIAGFILE needs the whole G, which APY ($APY_CORE or $COREFILE) never forms"},
      {"not genotyped", "", "$COREFILE\ncore.txt\n", "1000\n993\n5\n",
       "core.txt: record 3: animal 5 is not genotyped: the core holds genotyped animals only"},
      {"listed twice", "", "$COREFILE\ncore.txt\n", "1000\n\n993\n1000\n",
       "core.txt: record 3: animal 1000 is listed twice (first in record 1)"},
      {"not an ID", "", "$COREFILE\ncore.txt\n", "1000\nx7\n",
       "core.txt: record 2: 'x7' is not an animal ID (a core record starts with an integer ID)"},
      {"empty core file", "", "$COREFILE\ncore.txt\n", "\n", "core.txt: holds no core animal ID"},
      {"missing core file", "", "$COREFILE\nnone.txt\n", "", "none.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_herd(d, 20, 50);
    write_par(d, c.numeric, c.files);
    if (!c.core.empty()) d.write("core.txt", c.core);
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(d.exists("iG.bin"));
  }
}

// Gcn's scratch file on a full disk ends the run with status 3, naming it; no inverse file is left.
TEST(Apy, FullDiskForTheScratchFileIsStatusThree) {
  TempDir d;
  write_herd(d, 30, 40);
  write_par(d, "$APY_CORE\n5\n");
  std::filesystem::create_symlink("/dev/full", d.path() / ".iG.relmat-apy-0");
  const RunResult r = test::run_relmat_in(d.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "relmat: .iG.relmat-apy-0: write failed: No space left on device\n");
  EXPECT_FALSE(d.exists("iG.apy.cross.bin"));
}

// The dense layout asked of a herd past its limit is refused once the animals are counted, with
// its size.
TEST(Apy, DenseLayoutOfManyAnimalsIsRefused) {
  TempDir d;
  std::string marker;
  for (int k = 0; k < 46341; ++k) marker += std::to_string(k + 1) + " 1 2\n";
  d.write("map.dat", "s0 1 0\n");
  d.write("marker.dat", marker);
  write_par(d, "$APY_CORE\n3\n$APY_DENSE\n1\n$OUT_FORMAT\n1\n");
  const RunResult r = test::run_relmat_in(d.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "relmat: par.dat: $APY_DENSE 1 asks for G_APY^-1 of 46341 animals in the dense layout: "
            "1073767311 values, 4295069244 bytes, nearly all of them 0; it is written up to 46340 "
            "animals: leave $APY_DENSE out for the block layout of the non-zeros\n");
}

// A core of every animal is the dense inverse, with every adjustment step the dense run has.
TEST(Apy, CoreOfEveryAnimalIsTheDenseInverse) {
  const std::vector<std::string> settings = {
      "",
      "$AGSCALE\n1\n",
      "$PROP_A_to_G\n0.05\n$G_ADD\n0.02\n$DIAG_ONE\n1\n",
      "$AGSCALE\n1\n$PROP_A_to_G\n0.1\n$DIAG_ADD\n0.05\n",
      "$SCALEMETHOD\n2\n",  // no common column factor: the double product
      "$AGSCALE\n2\n$FREQMETHOD\n10\n",
  };
  const int n = 40;
  for (const std::string& s : settings) {
    SCOPED_TRACE(s);
    TempDir dense, apy;
    write_herd(dense, n, 300);
    write_herd(apy, n, 300);
    for (const TempDir* d : {&dense, &apy}) {
      d->write("base.txt", std::to_string(id_of(0)) + "\n" + std::to_string(id_of(3)) + "\n" +
                               std::to_string(id_of(7)) + "\n" + std::to_string(id_of(12)) + "\n");
    }
    write_par(dense, s, "$IDBASEFILE\nbase.txt\n");
    write_par(apy, s + "$APY_CORE\n40\n", "$IDBASEFILE\nbase.txt\n");
    const RunResult rd = run(dense), ra = run(apy);
    const std::vector<double> a = read_triangle(dense.path() / "iG.bin", n);
    const std::vector<double> b = read_blocks(apy, "iG", n);
    double worst = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
    EXPECT_LE(worst, 1e-9 * max_abs(a));
    EXPECT_NEAR(logdet_of(dense, "iG"), logdet_of(apy, "iG"),
                1e-9 * std::abs(logdet_of(dense, "iG")));
    // The console reports the adjustment as the dense run does, up to the rounding of G's sum
    // (over the loci instead of over G).
    for (const char* label :
         {"Adjust factor b (regression)", "mean off-diagonals of G matrix", "Mean of diagonals"}) {
      const std::size_t at = rd.out.find(label);
      if (at == std::string::npos) continue;
      ASSERT_NE(ra.out.find(label), std::string::npos);
      const double vd = std::stod(rd.out.substr(at + std::strlen(label)));
      const double va = std::stod(ra.out.substr(ra.out.find(label) + std::strlen(label)));
      EXPECT_NEAR(vd, va, 1e-12 * std::abs(vd)) << label;
    }
  }
}

// A22 of write_herd's pedigree (parents before their offspring), by the tabular method.
std::vector<double> herd_a22(const TempDir& d, int n) {
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<double> a(nn * nn, 0.0);
  std::istringstream ped(read_file(d.path() / "ped.txt"));
  const auto pos = [](int id) { return id == 0 ? -1 : (1000 - id) / 7; };
  for (int k = 0, id, sire, dam; k < n && ped >> id >> sire >> dam; ++k) {
    const int s = pos(sire), m = pos(dam);
    const auto at = [&](int i, int j) { return i < 0 || j < 0 ? 0.0 : a[i + j * nn]; };
    for (int j = 0; j < k; ++j) a[k + j * nn] = a[j + k * nn] = 0.5 * (at(j, s) + at(j, m));
    a[k + k * nn] = 1.0 + 0.5 * at(s, m);
  }
  return a;
}

// A core of every animal inverts G adjusted step by step as written here from the unadjusted G
// and A22, each step alone and all together: the reference does not share the run's adjustment,
// which the dense inverse comparison above does. The constants are exact in single precision.
TEST(Apy, CoreOfEveryAnimalInvertsEachAdjustmentStep) {
  struct Case {
    const char* what;
    int agscale;
    double p, diag_add, g_add, diag_one;
  };
  const std::vector<Case> cases = {
      {"DIAG_ADD", 0, 0.0, 0.0625, 0.0, 0.0},
      {"fit on every genotyped animal", 1, 0.0, 0.0625, 0.0, 0.0},
      {"fit on the base population", 2, 0.0, 0.0625, 0.0, 0.0},
      {"blend", 0, 0.125, 0.0, 0.0, 0.0},
      {"G_ADD", 0, 0.0, 0.0625, 0.03125, 0.0},
      {"DIAG_ONE", 0, 0.0, 0.0625, 0.0, 0.75},
      {"every step", 2, 0.125, 0.0625, 0.03125, 0.75},
      {"blend below its threshold", 0, 5e-7, 0.0625, 0.0, 0.0},
      {"DIAG_ADD below its threshold", 0, 0.125, 5e-7, 0.0, 0.0},
      {"G_ADD below its threshold", 0, 0.0, 0.0625, 5e-7, 0.0},
  };
  // A blend weight or a constant up to float(1e-6) leaves G as it is.
  const auto on = [](double v) { return v > 1e-6 ? v : 0.0; };
  const auto text = [](double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  };
  const int n = 30;
  const std::size_t nn = static_cast<std::size_t>(n);
  const std::vector<int> base = {0, 3, 7, 12};
  std::string base_file;
  for (int k : base) base_file += std::to_string(id_of(k)) + "\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The base population's frequencies come with the fit on it.
    const std::string freq = k.agscale == 2 ? "$FREQMETHOD\n10\n" : "";
    TempDir raw;
    write_herd(raw, n, 300);
    raw.write("base.txt", base_file);
    raw.write("par.dat",
              "$GMATRIXFILE\nG\n$IDBASEFILE\nbase.txt\n%PARSTART\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n"
              "0\n$OUT_FORMAT\n2\n$DIAG_ADD\n0\n" +
                  freq);
    run(raw);
    const std::vector<double> a = herd_a22(raw, n);
    std::vector<double> g = read_triangle(raw.path() / "G.bin", n);
    double breg = 0.0, aint = 0.0;
    if (k.agscale > 0) {
      std::vector<int> who = base;
      if (k.agscale == 1) {
        who.clear();
        for (int i = 0; i < n; ++i) who.push_back(i);
      }
      double gd = 0.0, gt = 0.0, ad = 0.0, at = 0.0;
      for (int j : who) {
        for (int i : who) {
          gt += g[i + j * nn];
          at += a[i + j * nn];
        }
        gd += g[j + j * nn];
        ad += a[j + j * nn];
      }
      const double m = static_cast<double>(who.size()), pairs = m * (m - 1);
      breg = (ad / m - (at - ad) / pairs) / (gd / m - (gt - gd) / pairs);
      aint = ad / m - gd / m * breg;
      for (double& v : g) v = v * breg + aint;
    }
    const double p = on(k.p);
    for (std::size_t t = 0; t < g.size(); ++t) g[t] = (1.0 - p) * g[t] + p * a[t];
    for (std::size_t i = 0; i < nn; ++i) g[i + i * nn] += on(k.diag_add);
    for (double& v : g) v += on(k.g_add);
    double mdiag = 0.0;
    for (std::size_t i = 0; i < nn; ++i) mdiag += g[i + i * nn] / n;
    if (k.diag_one > 0.0) {
      for (double& v : g) v *= k.diag_one / mdiag;
    }

    TempDir apy;
    write_herd(apy, n, 300);
    apy.write("base.txt", base_file);
    write_par(apy,
              freq + "$APY_CORE\n30\n$AGSCALE\n" + std::to_string(k.agscale) + "\n$PROP_A_to_G\n" +
                  text(k.p) + "\n$DIAG_ADD\n" + text(k.diag_add) + "\n$G_ADD\n" + text(k.g_add) +
                  "\n$DIAG_ONE\n" + text(k.diag_one) + "\n",
              "$IDBASEFILE\nbase.txt\n");
    const RunResult r = run(apy);
    const std::vector<double> inv = read_blocks(apy, "iG", n);
    double worst = 0.0;
    for (std::size_t j = 0; j < nn; ++j) {
      for (std::size_t i = 0; i < nn; ++i) {
        double s = 0.0;
        for (std::size_t t = 0; t < nn; ++t) s += inv[i + t * nn] * g[t + j * nn];
        worst = std::max(worst, std::abs(s - (i == j ? 1.0 : 0.0)));
      }
    }
    EXPECT_LE(worst, 1e-8);

    // The console's records in their order, with the factors and the mean diagonal.
    struct Shown {
      const char* label;
      bool shown;
      double value;
    };
    const std::vector<Shown> shown = {
        {"Adjust factor b (regression)", k.agscale > 0, breg},
        {"Adjust factor a (intercept)", k.agscale > 0, aint},
        {"Mean of diagonals", true, mdiag},
        {"G-matrix is rescaled so as mean of diagnonals=", k.diag_one > 0.0, k.diag_one},
    };
    std::size_t from = 0;
    for (const Shown& s : shown) {
      const std::size_t at = r.out.find(s.label, from);
      ASSERT_EQ(at != std::string::npos, s.shown) << s.label << "\n" << r.out;
      if (!s.shown) continue;
      from = at + std::strlen(s.label);
      EXPECT_NEAR(std::stod(r.out.substr(from)), s.value, 1e-12 * std::abs(s.value)) << s.label;
    }
  }
}

// G_APY from the dense G's blocks: Gcc, Gcn as they are; the noncore block Gnc Gcc^-1 Gcn with
// G's own diagonal (M = diag(G) - diag(Gnc Gcc^-1 Gcn)).
std::vector<double> g_apy(const std::vector<double>& g, int n, const std::vector<int>& core) {
  const int c = static_cast<int>(core.size());
  std::vector<char> in(n, 0);
  for (int i : core) in[i] = 1;
  std::vector<int> non;
  for (int i = 0; i < n; ++i) {
    if (!in[i]) non.push_back(i);
  }
  const int m = n - c;
  std::vector<double> gcc(static_cast<std::size_t>(c) * c), gcn(static_cast<std::size_t>(c) * m);
  for (int j = 0; j < c; ++j) {
    for (int i = 0; i < c; ++i) gcc[i + j * c] = g[core[i] + core[j] * n];
  }
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < c; ++i) gcn[i + j * c] = g[core[i] + non[j] * n];
  }
  std::vector<double> ga = g;
  if (m > 0) {
    EXPECT_EQ(blas::potrf_upper(c, gcc.data(), c), 0);
    std::vector<double> w = gcn;  // U^-T Gcn: Gnc Gcc^-1 Gcn = W'W
    blas::trsm_upper_left(true, c, m, gcc.data(), c, w.data(), c);
    for (int b = 0; b < m; ++b) {
      for (int a = 0; a < m; ++a) {
        if (a == b) continue;
        double s = 0.0;
        for (int t = 0; t < c; ++t) s += w[t + a * c] * w[t + b * c];
        ga[non[a] + non[b] * n] = s;
      }
    }
  }
  return ga;
}

double dense_logdet(std::vector<double> m, int n) {
  EXPECT_EQ(blas::potrf_upper(n, m.data(), n), 0);
  double l = 0.0;
  for (int i = 0; i < n; ++i) l += std::log(m[i + i * n]);
  return 2 * l;
}

// The pivoted Cholesky of the dense G: c animals, each of the largest variance given those
// chosen before (the first on a tie), in marker-file order.
std::vector<int> pivoted_core(const std::vector<double>& g, int n, int c) {
  std::vector<double> d(static_cast<std::size_t>(n)), l(static_cast<std::size_t>(n) * c, 0.0);
  for (int i = 0; i < n; ++i) d[i] = g[i + i * n];
  std::vector<int> core;
  std::vector<char> chosen(n, 0);
  for (int k = 0; k < c; ++k) {
    int p = -1;
    for (int i = 0; i < n; ++i) {
      if (!chosen[i] && (p < 0 || d[i] > d[p])) p = i;
    }
    const double s = std::sqrt(d[p]);
    for (int i = 0; i < n; ++i) {
      if (chosen[i]) continue;
      double v = g[i + p * n];
      for (int j = 0; j < k; ++j) v -= l[i + j * n] * l[p + j * n];
      l[i + k * n] = v / s;
      d[i] -= l[i + k * n] * l[i + k * n];
    }
    chosen[p] = 1;
    core.push_back(p);
  }
  std::sort(core.begin(), core.end());
  return core;
}

TEST(Apy, InverseTimesGApyIsTheIdentity) {
  struct Case {
    int n, c;
    bool by_size;  // pivoted Cholesky, else a core file of every third animal
    int loci = 400;
  };
  // 203 x 397: the core choice's last animals short of a vector and its last loci short of a
  // group of four, over many batches of columns.
  // 1,300 x 100 with a core of 40: the noncore animals span two panels of the inversion.
  const std::vector<Case> cases = {{1, 1, true},         {2, 1, false},         {2, 1, true},
                                   {21, 20, false},      {500, 60, true},       {500, 40, false},
                                   {203, 70, true, 397}, {1300, 40, false, 100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.n) + " animals, core " + std::to_string(k.c));
    TempDir dense, apy;
    write_herd(dense, k.n, k.loci);
    write_herd(apy, k.n, k.loci);
    write_par(dense, "$OUT_GMATRIX\n1\n");
    std::vector<int> core;
    if (k.by_size) {
      write_par(apy, "$APY_CORE\n" + std::to_string(k.c) + "\n");
    } else {
      std::string text;
      for (int i = 0; static_cast<int>(core.size()) < k.c; i += (k.n > 3 * k.c ? 3 : 1)) {
        core.push_back(i);
      }
      for (auto it = core.rbegin(); it != core.rend(); ++it)
        text += std::to_string(id_of(*it)) + "\n";
      apy.write("core.txt", text);
      write_par(apy, "", "$COREFILE\ncore.txt\n");
    }
    run(dense);
    const RunResult ra = run(apy);
    const std::vector<double> g = read_triangle(dense.path() / "G.bin", k.n);
    const std::vector<double> inv = read_blocks(apy, "iG", k.n);
    if (k.by_size) core = pivoted_core(g, k.n, k.c);
    ASSERT_EQ(static_cast<int>(core.size()), k.c);
    const std::vector<double> ga = g_apy(g, k.n, core);
    double worst = 0.0;
    // Every column of the smaller herds; every seventh of the largest, in both panels.
    for (int j = 0; j<k.n; j += k.n> 600 ? 7 : 1) {
      for (int i = 0; i < k.n; ++i) {
        double s = 0.0;
        for (int t = 0; t < k.n; ++t) s += inv[i + t * k.n] * ga[t + j * k.n];
        worst = std::max(worst, std::abs(s - (i == j ? 1.0 : 0.0)));
      }
    }
    EXPECT_LE(worst, 1e-9);
    EXPECT_NEAR(logdet_of(apy, "iG"), dense_logdet(ga, k.n),
                1e-9 * std::abs(dense_logdet(ga, k.n)));
    EXPECT_NE(ra.out.find(k.by_size ? "pivoted Cholesky" : "core file"), std::string::npos);
  }
}

// The core chosen by size, given as a core file, gives the same inverse.
TEST(Apy, CoreFileOfTheChosenCoreGivesTheSameInverse) {
  const int n = 120, c = 15;
  TempDir by_size, by_file;
  write_herd(by_size, n, 200);
  write_herd(by_file, n, 200);
  TempDir dense;
  write_herd(dense, n, 200);
  write_par(dense, "$OUT_GMATRIX\n1\n");
  run(dense);
  write_par(by_size, "$APY_CORE\n15\n");
  run(by_size);
  const std::vector<int> core = pivoted_core(read_triangle(dense.path() / "G.bin", n), n, c);
  ASSERT_EQ(static_cast<int>(core.size()), c);
  std::string text;
  for (int i : core) text += std::to_string(id_of(i)) + "\n";
  by_file.write("core.txt", text);
  write_par(by_file, "", "$COREFILE\ncore.txt\n");
  run(by_file);
  for (const char* part : {"core", "cross", "diag"}) {
    const std::string f = std::string("iG.apy.") + part + ".bin";
    EXPECT_EQ(read_file(by_size.path() / f), read_file(by_file.path() / f)) << f;
  }
}

// Text: the inverse file's records, upper triangle by rows, without the zeros between two noncore
// animals; the same values as the binary file. Binary: the block layout, never the dense one.
TEST(Apy, TextFileHoldsTheNonzeroPatternInTheInverseLayout) {
  TempDir text, bin, f32, dense;
  for (const TempDir* d : {&text, &bin, &f32, &dense}) {
    write_herd(*d, 4, 60);
    d->write("core.txt", std::to_string(id_of(1)) + "\n" + std::to_string(id_of(3)) + "\n");
  }
  write_par(text, "$OUT_FORMAT\n0\n", "$COREFILE\ncore.txt\n");
  write_par(bin, "", "$COREFILE\ncore.txt\n");
  write_par(f32, "$OUT_FORMAT\n1\n", "$COREFILE\ncore.txt\n");
  write_par(dense, "$APY_DENSE\n1\n", "$COREFILE\ncore.txt\n");
  run(text);
  run(bin);
  run(f32);
  run(dense);
  // Asked for, the dense layout holds the same values, zeros included, and no .N.bin.
  EXPECT_EQ(read_triangle(dense.path() / "iG.bin", 4), read_blocks(bin, "iG", 4));
  EXPECT_FALSE(dense.exists("iG.N.bin"));
  EXPECT_FALSE(dense.exists("iG.apy.cross.bin"));
  // Core animals 1, 3 first; values in float32, with 2 core and 2 noncore animals.
  EXPECT_EQ(read_file(f32.path() / "iG.grm.apy.id"), "993\t993\n979\t979\n1000\t1000\n986\t986\n");
  const struct {
    const char* file;
    std::size_t values;
  } parts[] = {{"core.bin", 3}, {"cross.bin", 4}, {"diag.bin", 2}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.file);
    EXPECT_EQ(read_file(f32.path() / ("iG.grm.apy." + std::string(p.file))).size(), p.values * 4);
    EXPECT_EQ(read_file(bin.path() / ("iG.apy." + std::string(p.file))).size(), p.values * 8);
    EXPECT_FALSE(f32.exists("iG.apy." + std::string(p.file)));
  }
  for (const char* dense : {"iG.grm.bin", "iG.grm.N.bin", "iG.grm.id", "iG.bin", "iG.id"}) {
    EXPECT_FALSE(f32.exists(dense)) << dense;
    EXPECT_FALSE(bin.exists(dense)) << dense;
  }
  EXPECT_EQ(read_file(f32.path() / "iG.logdet"), read_file(bin.path() / "iG.logdet"));
  // Gcn's scratch file between the product and the inversion is gone.
  for (const auto& e : std::filesystem::directory_iterator(f32.path()))
    EXPECT_EQ(e.path().filename().string().find("relmat-apy"), std::string::npos) << e.path();
  const std::vector<double> inv = read_blocks(bin, "iG", 4);
  const std::vector<std::string> lines = test::lines_of(read_file(text.path() / "iG"));
  // Animals 0 and 2 are noncore: (0, 2) is left out.
  const std::vector<std::pair<int, int>> keys = {{0, 0}, {0, 1}, {0, 3}, {1, 1}, {1, 2},
                                                 {1, 3}, {2, 2}, {2, 3}, {3, 3}};
  ASSERT_EQ(lines.size(), keys.size() + 1);
  EXPECT_EQ(std::stod(lines[0].substr(24)), logdet_of(bin, "iG"));
  EXPECT_EQ(inv[0 + 2 * 4], 0.0);
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const auto [i, j] = keys[r];
    const std::string& l = lines[r + 1];
    EXPECT_EQ(std::stoi(l.substr(0, 12)), id_of(i));
    EXPECT_EQ(std::stoi(l.substr(12, 12)), id_of(j));
    EXPECT_NEAR(std::stod(l.substr(24)), inv[i + j * 4], 1e-14 * std::abs(inv[i + j * 4]));
  }
}

// A noncore animal that is a clone of a core animal has no variance left without the diagonal
// constant; a size beyond G's rank finds no core.
// The single-step matrices from G_APY^-1: τG_APY^-1 - ωA22^-1 element by element from the same
// run's inverse and A22^-1 files, and H^-1 beside them.
TEST(Apy, SingleStepMatricesTakeTheApyInverse) {
  const int n = 40;
  TempDir d;
  write_herd(d, n, 300);
  write_par(d,
            "$APY_CORE\n12\n$OUT_A22INV\n1\n$OUT_GA22INV\n1\n$OUT_HINV\n1\n$TAU\n1.5\n"
            "$OMEGA\n0.8\n$AGSCALE\n1\n",
            "$A22INVFILE\nA22i\n$GA22INVFILE\nGA22inv\n$HINVFILE\nHinv.bin\n");
  const RunResult r = run(d);
  EXPECT_NE(r.out.find("Size of GA22inv"), std::string::npos) << r.out;
  const std::vector<double> ig = read_blocks(d, "iG", n);
  const std::vector<double> a22i = read_triangle(d.path() / "A22i.bin", n);
  const std::vector<double> ga22inv = read_triangle(d.path() / "GA22inv.bin", n);
  for (std::size_t k = 0; k < ig.size(); ++k)
    ASSERT_NEAR(ga22inv[k], 1.5 * ig[k] - 0.8 * a22i[k], 1e-12 * max_abs(ig)) << k;
  EXPECT_TRUE(d.exists("Hinv.bin"));
}

// "Nonzeros of Hinv" counts the elements of H^-1 that are not 0. Under APY the elements between
// two noncore animals with no A^-1 element are 0 (here every animal is genotyped, so A22^-1 is
// A^-1 there, and 0); the file still holds them, as it holds every element of the genotyped block
// without APY.
TEST(Apy, HinvNonzerosLeaveOutItsZeros) {
  struct Case {
    const char* what;
    std::string numeric;
    bool zeros;  // the file holds elements that are 0
  };
  const std::vector<Case> cases = {
      {"APY, ω 0", "$APY_CORE\n12\n$OMEGA\n0\n", true},
      {"APY", "$APY_CORE\n12\n$OMEGA\n0.8\n", true},
      {"dense, ω 0", "$OMEGA\n0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_herd(d, 40, 300);
    write_par(d, c.numeric + "$OUT_HINV\n1\n$OUT_FORMAT\n0\n", "$HINVFILE\nHinv.txt\n");
    const RunResult r = run(d);
    std::istringstream file(read_file(d.path() / "Hinv.txt"));
    long long records = 0, nonzeros = 0;
    double largest = 0.0;
    std::vector<double> values;
    for (long long row, col; file >> row >> col;) {
      double v;
      file >> v;
      ++records;
      if (row == col) largest = std::max(largest, std::abs(v));
      values.push_back(v);
    }
    for (double v : values) nonzeros += v != 0.0 && std::abs(v) >= 1e-12 * largest;
    EXPECT_EQ(records > nonzeros, c.zeros) << records << " records, " << nonzeros << " nonzero";
    const std::size_t at = r.out.find("Nonzeros of Hinv (upper triangle)");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream line(r.out.substr(at + 33));
    long long shown = -1;
    line >> shown;
    EXPECT_EQ(shown, nonzeros);
  }
}

TEST(Apy, SingularGStopsWithCode16) {
  struct Case {
    std::string numeric, files, cause;
  };
  const std::vector<Case> cases = {
      {"$DIAG_ADD\n0\n", "$COREFILE\ncore.txt\n", "has no variance left given the APY core"},
      {"$DIAG_ADD\n0\n$APY_CORE\n6\n", "", "below the APY core of 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    TempDir d;
    write_herd(d, 6, 4, {-1, -1, -1, -1, -1, 0});
    d.write("core.txt", std::to_string(id_of(0)) + "\n");
    write_par(d, c.numeric, c.files);
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 16) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("POTRF information for G-matrix ="), std::string::npos);
    EXPECT_FALSE(d.exists("iG.apy.cross.bin"));  // not left from the panels before the stop
  }
}

}  // namespace
}  // namespace relmat
