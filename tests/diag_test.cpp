// Diagnostics of G against A22: statistics against a direct computation, each flag on a fixture
// made to trigger it, the files and the warning of a run, the picture as XML and as pixels, and
// a whole run on a simulated herd with two genotypes filed under each other's IDs.
#include "diag/diag.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pedigree/pedigree.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::pedigree_phase;
using test::write_diagnostics;

namespace fs = std::filesystem;
using Matrix = std::vector<double>;  // column-major, square
using test::array_of;
using test::TempDir;

std::size_t order_of(const Matrix& m) {
  return static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(m.size()))));
}

// A of a small herd by the tabular method; parents -1 when unknown, listed before offspring.
Matrix tabular_a(const std::vector<std::pair<int, int>>& parents) {
  const std::size_t n = parents.size();
  Matrix a(n * n, 0.0);
  auto at = [&](int i, int k) { return i < 0 || k < 0 ? 0.0 : a[i + k * n]; };
  for (std::size_t i = 0; i < n; ++i) {
    const auto [s, d] = parents[i];
    for (std::size_t k = 0; k < i; ++k) {
      a[i + k * n] = a[k + i * n] = 0.5 * (at(s, static_cast<int>(k)) + at(d, static_cast<int>(k)));
    }
    a[i + i * n] = 1.0 + 0.5 * at(s, d);
  }
  return a;
}

// Families of full sibs over three generations: 4 founders, 2 x 4 offspring, 4 grand-offspring
// and, when asked, an inbred offspring of two of them (16). Parent links as gparent (positions, -1
// unknown), sire column then dam column.
struct Herd {
  std::vector<std::pair<int, int>> parents;
  Matrix a;
  std::vector<std::int32_t> gparent;
  std::vector<std::int32_t> ids;
};
Herd small_herd(bool inbred = false) {
  Herd h;
  h.parents = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {0, 1}, {0, 1}, {0, 1}, {0, 1},
               {2, 3},   {2, 3},   {2, 3},   {2, 3},   {4, 8}, {4, 8}, {5, 9}, {5, 9}};
  if (inbred) h.parents.emplace_back(12, 13);
  h.a = tabular_a(h.parents);
  const std::size_t n = h.parents.size();
  h.gparent.assign(2 * n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    h.gparent[i] = h.parents[i].first;
    h.gparent[n + i] = h.parents[i].second;
    h.ids.push_back(static_cast<std::int32_t>(101 + i));
  }
  return h;
}

// G = A plus a little symmetric noise (a well-matched herd).
Matrix noisy(const Matrix& a, double sd, unsigned seed) {
  const std::size_t n = order_of(a);
  std::mt19937 rng(seed);
  std::normal_distribution<double> e(0.0, sd);
  Matrix g = a;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c; r < n; ++r) g[r + c * n] = g[c + r * n] = a[r + c * n] + e(rng);
  }
  return g;
}

// G with the rows and columns of animals x and y exchanged: their genotypes under each other's ID.
Matrix swapped(Matrix g, std::size_t x, std::size_t y) {
  const std::size_t n = order_of(g);
  for (std::size_t c = 0; c < n; ++c) std::swap(g[x + c * n], g[y + c * n]);
  for (std::size_t r = 0; r < n; ++r) std::swap(g[r + x * n], g[r + y * n]);
  return g;
}

double corr(const std::vector<double>& x, const std::vector<double>& y) {
  const double m = static_cast<double>(x.size());
  double sx = 0, sy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sx += x[i], sy += y[i];
  double cxy = 0, cxx = 0, cyy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - sx / m, dy = y[i] - sy / m;
    cxy += dx * dy, cxx += dx * dx, cyy += dy * dy;
  }
  return cxy / std::sqrt(cxx * cyy);
}

void expect_moments(const diag::Moments& m, const std::vector<double>& v, const char* what) {
  SCOPED_TRACE(what);
  const double n = static_cast<double>(v.size());
  double s = 0;
  for (double x : v) s += x;
  double ss = 0;
  for (double x : v) ss += (x - s / n) * (x - s / n);
  EXPECT_EQ(m.count, static_cast<std::int64_t>(v.size()));
  EXPECT_NEAR(m.mean, s / n, 1e-12);
  EXPECT_NEAR(m.sd, std::sqrt(ss / (n - 1)), 1e-12);
  EXPECT_EQ(m.min, *std::min_element(v.begin(), v.end()));
  EXPECT_EQ(m.max, *std::max_element(v.begin(), v.end()));
}

TEST(Diagnostics, StatisticsMatchADirectComputation) {
  const Herd h = small_herd(true);
  const std::size_t n = h.ids.size();
  const Matrix g = noisy(h.a, 0.05, 3);
  const diag::Report r = diag::analyse(g.data(), h.a.data(), n, h.gparent.data());

  std::vector<double> gd, ad, go, ao, gall, aall;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      gall.push_back(g[i + c * n]), aall.push_back(h.a[i + c * n]);
      if (i == c) gd.push_back(g[i + c * n]), ad.push_back(h.a[i + c * n]);
      if (i < c) go.push_back(g[i + c * n]), ao.push_back(h.a[i + c * n]);
    }
  }
  expect_moments(r.g_diag, gd, "G diagonal");
  expect_moments(r.g_off, go, "G off-diagonal");
  expect_moments(r.a_diag, ad, "A22 diagonal");
  expect_moments(r.a_off, ao, "A22 off-diagonal");
  EXPECT_NEAR(r.r_all, corr(gall, aall), 1e-12);
  EXPECT_NEAR(r.r_diag, corr(gd, ad), 1e-12);
  EXPECT_NEAR(r.r_off, corr(go, ao), 1e-12);
  // Least squares of G on A22 over the full square.
  double ma = 0, mg = 0;
  for (std::size_t i = 0; i < gall.size(); ++i) ma += aall[i], mg += gall[i];
  ma /= gall.size(), mg /= gall.size();
  double sag = 0, saa = 0;
  for (std::size_t i = 0; i < gall.size(); ++i) {
    sag += (aall[i] - ma) * (gall[i] - mg), saa += (aall[i] - ma) * (aall[i] - ma);
  }
  EXPECT_NEAR(r.reg_b, sag / saa, 1e-12);
  EXPECT_NEAR(r.reg_a, mg - sag / saa * ma, 1e-12);
  ASSERT_EQ(r.row_r.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> gr, ar;
    for (std::size_t k = 0; k < n; ++k) {
      if (k != i) gr.push_back(g[i + k * n]), ar.push_back(h.a[i + k * n]);
    }
    EXPECT_NEAR(r.row_r[i], corr(gr, ar), 1e-12) << "row " << i;
  }
  EXPECT_EQ(r.parent_pairs, 26);  // 13 offspring with both parents genotyped
  // Every pair lands in exactly one bin of the density and of the G histogram.
  std::uint64_t cells = 0, bars = 0;
  for (std::uint64_t c : r.density.count) cells += c;
  for (std::uint64_t c : r.g_off_hist.count) bars += c;
  EXPECT_EQ(cells, go.size());
  EXPECT_EQ(bars, go.size());
}

struct FlagCase {
  const char* name;
  // Builds G (and may drop A22 or the parent links) from the herd.
  void (*make)(const Herd& h, Matrix& g, bool& with_a);
  // Expected flags as "kind:i" or "kind:i-k" (positions), in report order.
  std::vector<std::string> flags;
};

std::string key(const diag::Flag& f) {
  const char* kinds[] = {"duplicate", "diagonal", "parent", "row"};
  std::string s = std::string(kinds[f.kind]) + ":" + std::to_string(f.i);
  if (f.k >= 0) s += "-" + std::to_string(f.k);
  return s;
}

const FlagCase kFlagCases[] = {
    {"a clean herd raises nothing",
     [](const Herd& h, Matrix& g, bool&) { g = noisy(h.a, 0.03, 1); },
     {}},
    {"two samples of one animal",
     [](const Herd& h, Matrix& g, bool&) {
       g = noisy(h.a, 0.03, 1);
       const std::size_t n = h.ids.size();
       // Animal 15's genotype is a second sample of animal 1's.
       for (std::size_t c = 0; c < n; ++c) g[15 + c * n] = g[c + 15 * n] = g[1 + c * n];
       g[15 + 15 * n] = g[1 + 15 * n] = g[15 + 1 * n] = g[1 + 1 * n];
     },
     // The copy also breaks 15's link to its parent 9 (1 is 5's parent, so 5 still fits) and
     // its row.
     {"duplicate:1-15", "parent:9-15", "row:15"}},
    {"an outlying diagonal",
     [](const Herd& h, Matrix& g, bool&) {
       g = noisy(h.a, 0.01, 2);
       g[7 + 7 * h.ids.size()] = 2.6;
     },
     {"diagonal:7"}},
    {"a parent-offspring pair with G below 0.25",
     [](const Herd& h, Matrix& g, bool&) {
       g = noisy(h.a, 0.01, 4);
       const std::size_t n = h.ids.size();
       g[10 + 3 * n] = g[3 + 10 * n] = 0.1;
     },
     {"parent:3-10"}},
    {"a parent-offspring pair standardised far above 0.5",
     [](const Herd& h, Matrix& g, bool&) {
       g = noisy(h.a, 0.01, 4);
       const std::size_t n = h.ids.size();
       g[12 + 4 * n] = g[4 + 12 * n] = 0.85;  // G above 0.25, but 0.85 of the diagonals
     },
     {"parent:4-12"}},
    {"two genotypes filed under each other's IDs",
     [](const Herd& h, Matrix& g, bool&) { g = swapped(noisy(h.a, 0.03, 5), 6, 10); },
     // 6 and 10 are half-cousins of nobody: each lost its parents' G and its sibs'.
     {"parent:0-6", "parent:2-10", "parent:1-6", "parent:3-10", "row:10", "row:6"}},
    {"no pedigree: G's own flags only",
     [](const Herd& h, Matrix& g, bool& with_a) {
       g = swapped(noisy(h.a, 0.01, 6), 6, 10);
       g[7 + 7 * h.ids.size()] = 2.6;
       with_a = false;
     },
     {"diagonal:7"}},
};

TEST(Diagnostics, EachFlagOnAFixtureMadeToTriggerIt) {
  const Herd h = small_herd();
  const std::size_t n = h.ids.size();
  for (const FlagCase& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    Matrix g;
    bool with_a = true;
    c.make(h, g, with_a);
    const diag::Report r = diag::analyse(g.data(), with_a ? h.a.data() : nullptr, n,
                                         with_a ? h.gparent.data() : nullptr);
    std::vector<std::string> got;
    for (const diag::Flag& f : r.flags) got.push_back(key(f));
    EXPECT_EQ(got, c.flags);
    // Each flag is listed in the text with the animals' IDs and a reason.
    const std::string text = diag::text_report(r, h.ids.data());
    for (const diag::Flag& f : r.flags) {
      std::ostringstream line;
      line << h.ids[f.i];
      EXPECT_NE(text.find(line.str()), std::string::npos);
    }
    EXPECT_EQ(r.with_a, with_a);
  }
}

TEST(Diagnostics, DuplicatesAreAllCountedButTheListIsBounded) {
  // Every animal the same sample: n(n-1)/2 duplicate pairs.
  const std::size_t n = 60;
  const Matrix g(n * n, 1.0);
  const diag::Report r = diag::analyse(g.data(), nullptr, n, nullptr);
  EXPECT_EQ(r.duplicates, static_cast<std::int64_t>(n * (n - 1) / 2));
  EXPECT_EQ(r.flags.size(), std::min<std::size_t>(n * (n - 1) / 2, diag::kMaxPairFlags));
}

// The run state of a diagnostics call: G, A22 and the parent links of the herd.
struct DiagRun {
  TempDir dir;
  test::SingleRun g;
  std::ostringstream warn;
  DiagRun(const Herd& h, const Matrix& gm, bool with_a) {
    g.nanimals = static_cast<std::int32_t>(h.ids.size());
    g.diagfile = (dir.path() / "out" / "diag").string();
    g.diagfile.resize(kFileNameLength, ' ');
    fs::create_directories(dir.path() / "out");
    g.idnum = array_of(h.ids);
    g.gmatrix = array_of(gm);
    if (with_a) {
      g.amat11 = array_of(h.a);
      g.gparent = array_of(h.gparent);
    }
  }
  std::string text() const { return dir.read("out/diag.txt"); }
  std::string svg() const { return dir.read("out/diag.svg"); }
};

TEST(Diagnostics, WarnsWhenGAndA22AgreeTooLittle) {
  const Herd h = small_herd();
  struct Case {
    const char* name;
    Matrix g;
    bool with_a, warned;
  };
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  Matrix unrelated(h.a.size());
  const std::size_t n = h.ids.size();
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c; r < n; ++r)
      unrelated[r + c * n] = unrelated[c + r * n] = (r == c) + u(rng);
  }
  const Case cases[] = {
      {"matched", noisy(h.a, 0.03, 1), true, false},
      {"unrelated to the pedigree", unrelated, true, true},
      {"no pedigree", unrelated, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagRun run(h, c.g, c.with_a);
    write_diagnostics(run.g, run.warn, InputRegistry{});
    const std::string prefix = file_name(run.g.diagfile);
    EXPECT_EQ(run.warn.str().empty(), !c.warned) << run.warn.str();
    if (c.warned) {
      EXPECT_EQ(run.warn.str().rfind("relmat: warning: " + prefix +
                                         ".txt: the correlation of G "
                                         "with A22 over the off-diagonals is ",
                                     0),
                0u);
      EXPECT_NE(run.text().find("WARNING"), std::string::npos);
    }
    EXPECT_EQ(run.text().find("A22") != std::string::npos, c.with_a);
    EXPECT_FALSE(run.svg().empty());
  }
}

// The PNG at `path` as RGBA pixels; empty when it cannot be read.
std::vector<unsigned char> read_png(const fs::path& path, unsigned& width, unsigned& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width, height = image.height;
  return pixels;
}

int run_tool(const std::string& command) { return std::system((command + " 2>&1").c_str()); }

TEST(Diagnostics, PictureIsXmlAndRendersToAPictureWithContent) {
  const Herd h = small_herd();
  struct Case {
    const char* name;
    Matrix g;
    bool with_a;
  };
  const Case cases[] = {
      {"with A22 and flags", swapped(noisy(h.a, 0.03, 5), 6, 10), true},
      {"G alone", noisy(h.a, 0.03, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagRun run(h, c.g, c.with_a);
    write_diagnostics(run.g, run.warn, InputRegistry{});
    const fs::path svg = run.dir.path() / "out" / "diag.svg";
    const fs::path png = run.dir.path() / "out" / "diag.png";
    ASSERT_EQ(run_tool("xmllint --noout '" + svg.string() + "'"), 0);
    ASSERT_EQ(run_tool("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'"), 0);
    unsigned w = 0, ht = 0;
    const std::vector<unsigned char> px = read_png(png, w, ht);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(w, 1000u);
    // Not blank: a good share of the pixels is drawn, and in more than one colour.
    std::size_t drawn = 0;
    std::set<unsigned> colours;
    for (std::size_t p = 0; p < px.size(); p += 4) {
      const unsigned rgb = px[p] << 16 | px[p + 1] << 8 | px[p + 2];
      if (rgb != 0xffffff) ++drawn;
      if (colours.size() < 64) colours.insert(rgb);
    }
    EXPECT_GT(drawn, px.size() / 4 / 50);
    EXPECT_GT(colours.size(), 8u);
    // Labels and the legend.
    for (const char* text : {"Diagonal", "Off-diagonal elements of G", "<text"}) {
      EXPECT_NE(run.svg().find(text), std::string::npos) << text;
    }
    if (c.with_a) {
      EXPECT_NE(run.svg().find("likely duplicate"), std::string::npos);
      EXPECT_NE(run.svg().find(">107</text>"), std::string::npos);  // animal 6, flagged, by ID
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The picture's layout, checked on the boxes of its elements in the SVG's coordinates: the ink of
// every text as rsvg-convert renders it, the shapes from their attributes.

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool overlaps(const Box& o, double slack = 0.0) const {
    return x0 + slack < o.x1 && o.x0 + slack < x1 && y0 + slack < o.y1 && o.y0 + slack < y1;
  }
  bool inside(const Box& o, double slack) const {
    return x0 >= o.x0 - slack && x1 <= o.x1 + slack && y0 >= o.y0 - slack && y1 <= o.y1 + slack;
  }
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "[" << b.x0 << ", " << b.x1 << "] x [" << b.y0 << ", " << b.y1 << "]";
}

struct Element {
  std::string tag, content;
  std::map<std::string, std::string> attr;
  std::vector<std::string> groups;  // the classes of the enclosing groups, outermost first
  Box box;
  double num(const std::string& a) const {
    const auto it = attr.find(a);
    return it == attr.end() ? 0.0 : std::atof(it->second.c_str());
  }
  bool in(const std::string& group) const {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }
  bool is(const std::string& cls) const {
    const auto it = attr.find("class");
    return it != attr.end() && it->second == cls;
  }
};

// The elements of a picture as relmat writes them: one element a tag, attributes in double quotes.
std::vector<Element> parse_svg(const std::string& svg) {
  std::vector<Element> out;
  std::vector<std::string> groups;
  for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
    const std::size_t end = svg.find('>', at);
    std::string tag = svg.substr(at + 1, end - at - 1);
    if (tag.rfind("/g", 0) == 0) {
      groups.pop_back();
      continue;
    }
    if (tag[0] == '/' || tag[0] == '?') continue;
    Element e;
    e.tag = tag.substr(0, tag.find_first_of(" />"));
    for (std::size_t q = tag.find("=\""); q != std::string::npos; q = tag.find("=\"", q + 2)) {
      const std::size_t name = tag.find_last_of(' ', q) + 1;
      const std::size_t close = tag.find('"', q + 2);
      e.attr[tag.substr(name, q - name)] = tag.substr(q + 2, close - q - 2);
    }
    if (e.tag == "g") {
      groups.push_back(e.attr["class"]);
      continue;
    }
    e.groups = groups;
    if (e.tag == "text") e.content = svg.substr(end + 1, svg.find("</text>", end) - end - 1);
    out.push_back(e);
  }
  return out;
}

// The box of a shape, its stroke included.
Box shape_box(const Element& e) {
  const auto stroke = e.attr.find("stroke");
  const double half = stroke == e.attr.end() || stroke->second == "none"
                          ? 0.0
                          : (e.attr.count("stroke-width") ? e.num("stroke-width") : 1.0) / 2;
  Box b;
  if (e.tag == "rect") {
    b = {e.num("x"), e.num("y"), e.num("x") + e.num("width"), e.num("y") + e.num("height")};
  } else if (e.tag == "circle") {
    const double r = e.num("r");
    b = {e.num("cx") - r, e.num("cy") - r, e.num("cx") + r, e.num("cy") + r};
  } else if (e.tag == "line") {
    b = {std::min(e.num("x1"), e.num("x2")), std::min(e.num("y1"), e.num("y2")),
         std::max(e.num("x1"), e.num("x2")), std::max(e.num("y1"), e.num("y2"))};
  } else if (e.tag == "path") {  // M x y, then relative l dx dy, h dx and z
    const std::string d = e.attr.at("d");
    double x = 0, y = 0;
    b = {1e300, 1e300, -1e300, -1e300};
    char cmd = 'M';
    const char* p = d.c_str();
    while (*p) {
      if (std::isalpha(static_cast<unsigned char>(*p))) {
        cmd = *p++;
        if (cmd == 'z') continue;
      }
      char* next = nullptr;
      const double u = std::strtod(p, &next);
      if (next == p) {
        ++p;
        continue;
      }
      p = next;
      if (cmd == 'h') {
        x += u;
      } else {
        const double v = std::strtod(p, &next);
        p = next;
        if (cmd == 'M') x = u, y = v;
        if (cmd == 'l') x += u, y += v;
      }
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
      b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
    }
  }
  // A mitred corner of a stroked path reaches further than half the width: twice is safe.
  const double reach = e.tag == "path" ? 2 * half : half;
  return {b.x0 - reach, b.y0 - reach, b.x1 + reach, b.y1 + reach};
}

// The ink of each text, measured on one picture of every distinct text rendered by rsvg-convert,
// anchored at the start and at the end, so that its advance gives where any anchor puts it.
struct Ink {
  double left = 0, right = 0, top = 0, bottom = 0;  // from the start of the baseline
  double advance = 0;
};
std::map<std::string, Ink> measure_texts(const std::vector<Element>& texts, const TempDir& tmp) {
  const fs::path dir = tmp.path();
  std::vector<std::string> keys;
  auto key = [](const Element& e) {
    const auto size = e.attr.find("font-size");
    const auto weight = e.attr.find("font-weight");
    return (size == e.attr.end() ? std::string("12") : size->second) + "|" +
           (weight == e.attr.end() ? std::string("normal") : weight->second) + "|" + e.content;
  };
  for (const Element& e : texts) {
    if (std::find(keys.begin(), keys.end(), key(e)) == keys.end()) keys.push_back(key(e));
  }
  constexpr int kBand = 44, kBaseline = 30, kStart = 20, kEnd = 1380, kWidth = 1400;
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1400\" height=\"" +
      std::to_string(kBand * keys.size() + 10) +
      "\" font-family=\"sans-serif\"><rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t a = keys[k].find('|'), b = keys[k].find('|', a + 1);
    const std::string font = "font-size=\"" + keys[k].substr(0, a) + "\" font-weight=\"" +
                             keys[k].substr(a + 1, b - a - 1) + "\"";
    const std::string y = std::to_string(kBand * k + kBaseline);
    svg += "<text x=\"" + std::to_string(kStart) + "\" y=\"" + y + "\" " + font + ">" +
           keys[k].substr(b + 1) + "</text><text x=\"" + std::to_string(kEnd) + "\" y=\"" + y +
           "\" text-anchor=\"end\" " + font + ">" + keys[k].substr(b + 1) + "</text>\n";
  }
  svg += "</svg>\n";
  tmp.write("texts.svg", svg);
  std::map<std::string, Ink> ink;
  if (run_tool("rsvg-convert -o '" + (dir / "texts.png").string() + "' '" +
               (dir / "texts.svg").string() + "'") != 0) {
    return ink;
  }
  unsigned w = 0, h = 0;
  const std::vector<unsigned char> px = read_png(dir / "texts.png", w, h);
  if (px.empty() || w != kWidth) return ink;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    int l0 = kWidth, r0 = -1, l1 = kWidth, top = kBand, bottom = -1;
    for (int y = 0; y < kBand; ++y) {
      const std::size_t row = kBand * k + static_cast<std::size_t>(y);
      for (int x = 0; x < kWidth; ++x) {
        const unsigned char* c = &px[4 * (row * w + static_cast<std::size_t>(x))];
        if (std::min({c[0], c[1], c[2]}) > 235) continue;  // white, or the faintest edge
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
        if (x < kWidth / 2) {
          l0 = std::min(l0, x), r0 = std::max(r0, x + 1);
        } else {
          l1 = std::min(l1, x);
        }
      }
    }
    for (const Element& e : texts) {
      if (key(e) != keys[k]) continue;
      Ink& i = ink[key(e)];
      i.left = l0 - kStart, i.right = r0 - kStart;
      i.top = top - kBaseline, i.bottom = bottom - kBaseline;
      i.advance = kEnd - l1 + i.left;
    }
  }
  return ink;
}

Box text_box(const Element& e, const Ink& i) {
  const std::string anchor = e.attr.count("text-anchor") ? e.attr.at("text-anchor") : "start";
  const double shift = anchor == "middle" ? -i.advance / 2 : anchor == "end" ? -i.advance : 0.0;
  const double x = e.num("x"), y = e.num("y");
  if (e.attr.count("transform")) {  // rotate(-90 x y): the run goes up, its top to the left
    return {x + i.top, y - shift - i.right, x + i.bottom, y - shift - i.left};
  }
  return {x + shift + i.left, y + i.top, x + shift + i.right, y + i.bottom};
}

// What a reader needs of the picture: no label over another, no legend over data, data and
// markers inside their frames, a colour bar for the density and a label for its y = x line.
void expect_clear_layout(const std::string& svg, const TempDir& dir, bool with_a) {
  std::vector<Element> all = parse_svg(svg);
  std::vector<Element> texts;
  for (const Element& e : all) {
    if (e.tag == "text") texts.push_back(e);
  }
  const std::map<std::string, Ink> ink = measure_texts(texts, dir);
  ASSERT_FALSE(ink.empty()) << "rsvg-convert did not render the texts";
  std::vector<Box> frames;
  for (Element& e : all) {
    if (e.tag == "text") {
      const auto size = e.attr.find("font-size");
      const auto weight = e.attr.find("font-weight");
      const std::string k = (size == e.attr.end() ? std::string("12") : size->second) + "|" +
                            (weight == e.attr.end() ? std::string("normal") : weight->second) +
                            "|" + e.content;
      e.box = text_box(e, ink.at(k));
    } else if (!(e.tag == "rect" && e.attr["width"] == "100%")) {
      e.box = shape_box(e);
    }
    if (e.is("frame")) frames.push_back(e.box);
  }
  ASSERT_EQ(frames.size(), with_a ? 4u : 2u);
  const Box page{0, 0, 1000, std::atof(parse_svg(svg)[0].attr["height"].c_str())};
  std::vector<const Element*> labels;
  for (const Element& e : all) {
    if (e.tag == "text") labels.push_back(&e);
  }
  for (std::size_t a = 0; a < labels.size(); ++a) {
    EXPECT_TRUE(labels[a]->box.inside(page, 0.0)) << labels[a]->content << " " << labels[a]->box;
    for (std::size_t b = 0; b < a; ++b) {
      EXPECT_FALSE(labels[a]->box.overlaps(labels[b]->box))
          << "'" << labels[a]->content << "' " << labels[a]->box << " and '" << labels[b]->content
          << "' " << labels[b]->box;
    }
  }
  // Only the animals' IDs are written inside a frame; legends never are.
  for (const Element& e : all) {
    const bool label = e.tag == "text" && !e.is("id");
    if (!label && !e.in("legend")) continue;
    for (const Box& f : frames) {
      EXPECT_FALSE(e.box.overlaps(f, 0.5))
          << e.tag << " '" << e.content << "' " << e.box << " over the frame " << f;
    }
  }
  // Data and markers in the frame of their panel.
  std::size_t data = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (!all[k].is("data")) continue;
    ++data;
    bool inside = false;
    for (const Box& f : frames) inside |= all[k].box.inside(f, 0.6);
    EXPECT_TRUE(inside) << all[k].tag << " " << all[k].box;
  }
  EXPECT_GT(data, 10u);
  if (with_a) {
    bool bar = false, line_label = false;
    std::size_t steps = 0;
    for (const Element& e : all) {
      if (e.in("colourbar") && e.tag == "rect") ++steps;
      bar |= e.in("colourbar") && e.content.find("pairs per cell") != std::string::npos;
      line_label |= e.in("legend") && e.content.find("G = A22") != std::string::npos;
    }
    EXPECT_TRUE(bar && steps >= 10) << "no colour bar for the pairs per cell";
    EXPECT_TRUE(line_label) << "the y = x line has no label";
  }
}

TEST(Diagnostics, PictureKeepsLabelsLegendsAndMarkersApart) {
  const Herd h = small_herd(true);
  const std::size_t n = h.ids.size();
  struct Case {
    const char* name;
    Matrix g;
    bool with_a;
    bool crowd;  // twelve animals flagged as mislabelled at almost the same correlation
  };
  Matrix duplicated = swapped(noisy(h.a, 0.03, 5), 6, 10);
  for (std::size_t c = 0; c < n; ++c)
    duplicated[15 + c * n] = duplicated[c + 15 * n] = duplicated[1 + c * n];
  duplicated[15 + 15 * n] = duplicated[1 + 15 * n] = duplicated[15 + n] = duplicated[1 + n];
  Matrix outlying = noisy(h.a, 0.01, 2);
  outlying[7 + 7 * n] = 2.6;
  Matrix large = noisy(h.a, 0.03, 5);
  for (double& v : large) v *= -3e5;  // wide, negative tick labels
  const Case cases[] = {
      {"flags of every kind", duplicated, true, false},
      {"crowded IDs", noisy(h.a, 0.03, 5), true, true},
      {"an outlying diagonal at the edge", outlying, true, false},
      {"G alone", outlying, false, false},
      {"values in hundreds of thousands", large, true, false},
  };
  std::vector<std::int32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = 900000001 + static_cast<std::int32_t>(i) * 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diag::Report r = diag::analyse(c.g.data(), c.with_a ? h.a.data() : nullptr, n,
                                   c.with_a ? h.gparent.data() : nullptr);
    if (c.crowd) {
      for (std::int64_t i = 0; i < 12; ++i) {
        r.flags.push_back({diag::Flag::kRow, i, -1, r.row_hist.lo + 1e-4 * i, -9.0, 0.0});
      }
    }
    TempDir dir;
    expect_clear_layout(diag::svg_picture(r, ids.data()), dir, c.with_a);
  }
}

TEST(Diagnostics, PictureStaysSmallForALargeHerd) {
  // 1,500 animals of many families: the number of drawn cells is bounded, not the pairs.
  const std::size_t n = 1500;
  std::vector<std::pair<int, int>> parents;
  for (std::size_t i = 0; i < n; ++i) {
    parents.push_back(
        i < 300 ? std::make_pair(-1, -1)
                : std::make_pair(static_cast<int>(i % 150), static_cast<int>(150 + i % 149)));
  }
  const Matrix a = tabular_a(parents);
  const Matrix g = noisy(a, 0.05, 8);
  const diag::Report r = diag::analyse(g.data(), a.data(), n, nullptr);
  std::vector<std::int32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i + 1);
  EXPECT_LT(diag::svg_picture(r, ids.data()).size(), std::size_t{300} << 10);
}

// ---------------------------------------------------------------------------------------------
// A whole run: a pedigree of four generations, genotypes dropped through it, two IDs swapped.

struct Simulated {
  std::string pedigree, markers, map;
  std::int32_t x = 0, y = 0;            // the animals whose genotypes are exchanged
  std::int32_t copy = 0, source = 0;    // copy's record holds the genotypes of source
  std::int32_t misfiled = 0, sire = 0;  // misfiled's recorded sire, not its true one
};

// The herd's size and the faults injected: genotypes filed under each other's ID, one animal's
// genotypes filed a second time under another ID, a recorded sire that is not the true one.
struct HerdShape {
  int founders = 40, per_generation = 80, generations = 3, loci = 1500;
  unsigned seed = 2024;
  bool swap = true, duplicate = false, wrong_sire = false;
};

Simulated simulate_herd(const HerdShape& shape = HerdShape()) {
  const int kFounders = shape.founders, kPerGeneration = shape.per_generation;
  const int kGenerations = shape.generations, kLoci = shape.loci;
  std::mt19937 rng(shape.seed);
  std::vector<double> freq(kLoci);
  std::uniform_real_distribution<double> f(0.1, 0.9);
  for (double& p : freq) p = f(rng);
  std::vector<std::vector<std::uint8_t>> hap;  // two haplotypes per animal, alleles 1/2
  std::vector<std::pair<int, int>> parents;
  for (int i = 0; i < kFounders; ++i) {
    std::vector<std::uint8_t> h(2 * kLoci);
    for (int j = 0; j < 2 * kLoci; ++j) {
      h[j] = std::uniform_real_distribution<double>(0, 1)(rng) < freq[j / 2] ? 1 : 2;
    }
    hap.push_back(h);
    parents.emplace_back(-1, -1);
  }
  int first = 0, count = kFounders;
  for (int gen = 0; gen < kGenerations; ++gen) {
    const int half = count / 2;  // the first half of a generation sires, the second half dams
    for (int k = 0; k < kPerGeneration; ++k) {
      const int s = first + static_cast<int>(rng() % half);
      const int d = first + half + static_cast<int>(rng() % (count - half));
      std::vector<std::uint8_t> h(2 * kLoci);
      for (int j = 0; j < kLoci; ++j) {
        h[2 * j] = hap[s][2 * j + (rng() & 1)];
        h[2 * j + 1] = hap[d][2 * j + (rng() & 1)];
      }
      hap.push_back(h);
      parents.emplace_back(s, d);
    }
    first += count;
    count = kPerGeneration;
  }
  Simulated out;
  const int n = static_cast<int>(hap.size());
  auto id = [](int i) { return 5001 + i; };
  // Two animals of the last generation but one, in different families.
  const int x = kFounders + kPerGeneration;
  int y = x + 1;
  while (parents[y].first == parents[x].first || parents[y].second == parents[x].second) ++y;
  if (shape.swap) out.x = id(x), out.y = id(y);
  // The last animal's record holds the genotypes of a founder's offspring of another family.
  const int copy = n - 1, source = kFounders + 2;
  if (shape.duplicate) out.copy = id(copy), out.source = id(source);
  // The animal before it is recorded under a sire of its sire's generation, not its own.
  const int misfiled = n - 2;
  int sire = parents[misfiled].first;
  if (shape.wrong_sire) {
    do {
      sire = first - kPerGeneration + static_cast<int>(rng() % (kPerGeneration / 2));
    } while (sire == parents[misfiled].first || sire == parents[copy].first);
    out.misfiled = id(misfiled), out.sire = id(sire);
  }
  for (int i = 0; i < n; ++i) {
    const int s = i == misfiled ? sire : parents[i].first, d = parents[i].second;
    out.pedigree += std::to_string(id(i)) + " " + std::to_string(s < 0 ? 0 : id(s)) + " " +
                    std::to_string(d < 0 ? 0 : id(d)) + "\n";
  }
  for (int i = 0; i < n; ++i) {
    // The genotypes of x filed under y's ID; the copy's under its own.
    const int label = shape.swap && i == x ? y : shape.swap && i == y ? x : i;
    const int from = shape.duplicate && i == copy ? source : i;
    out.markers += std::to_string(id(label));
    for (int j = 0; j < 2 * kLoci; ++j) {
      out.markers += ' ';
      out.markers += static_cast<char>('0' + hap[from][j]);
    }
    out.markers += '\n';
  }
  for (int j = 0; j < kLoci; ++j) out.map += "1 m" + std::to_string(j) + "\n";
  return out;
}

struct ReportFlag {
  std::string kind;
  std::int32_t a = 0, b = 0;  // b = 0 for a flag on one animal
};

// The flags of a diagnostics report, from its table.
std::vector<ReportFlag> flags_of(const std::string& text) {
  std::vector<ReportFlag> flags;
  std::istringstream in(text.substr(text.find("\nkind ") + 1));
  std::string line;
  std::getline(in, line);  // the table's head
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, a, b;
    f >> kind >> a >> b;
    flags.push_back({kind, std::stoi(a), b == "-" ? 0 : std::stoi(b)});
  }
  return flags;
}

// A relmat run on the simulated herd in `dir` with the diagnostics in report/herd.*.
test::RunResult run_on_herd(const TempDir& dir, const Simulated& sim, const std::string& numbers) {
  dir.write("ped.txt", sim.pedigree);
  dir.write("geno.txt", sim.markers);
  dir.write("snp.map", sim.map);
  const std::string files = "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n";
  dir.write("plain.dat", files + numbers);
  dir.write("par.dat", "$DIAGFILE\n'report/herd'\n" + files + numbers);
  fs::create_directories(dir.path() / "report");
  return test::run_relmat_in(dir.path());
}

TEST(Diagnostics, RunOnASimulatedHerdFlagsTheTwoSwappedAnimals) {
  const Simulated sim = simulate_herd();
  TempDir dir;
  const std::string numbers = "%PARSTART\n$AGSCALE\n1\n$MINMAF\n0.01\n";
  const test::RunResult r = run_on_herd(dir, sim, numbers);
  test::RunOptions plain_options;
  plain_options.args = {"plain.dat"};
  const test::RunResult plain = test::run_relmat_in(dir.path(), plain_options);
  ASSERT_EQ(r.status, 0) << r.err;
  // The console does not change; the warning stays away from a herd this well recorded.
  EXPECT_EQ(test::mask_console(r.out), test::mask_console(plain.out));
  EXPECT_EQ(r.err, "");

  const std::string text = dir.read("report/herd.txt");
  std::set<std::int32_t> mislabelled;
  std::vector<std::pair<std::int32_t, std::int32_t>> parent_pairs;
  for (const ReportFlag& f : flags_of(text)) {
    if (f.kind == "mislabel") mislabelled.insert(f.a);
    if (f.kind == "parent-offspring") parent_pairs.emplace_back(f.a, f.b);
    EXPECT_NE(f.kind, "duplicate") << f.a << " " << f.b;
  }
  EXPECT_EQ(mislabelled, (std::set<std::int32_t>{sim.x, sim.y})) << text;
  // Every flagged parent-offspring pair involves one of the two.
  EXPECT_FALSE(parent_pairs.empty());
  for (const auto& [p, o] : parent_pairs) {
    EXPECT_TRUE(o == sim.x || o == sim.y || p == sim.x || p == sim.y) << p << " " << o;
  }
  EXPECT_FALSE(dir.read("report/herd.svg").empty());
}

// With 5% of A blended into G (and G tuned to A), each injected fault is still flagged: the
// duplicate is looked for on G before the blend pulls the pair's G towards A22.
TEST(Diagnostics, BlendedRunFlagsTheDuplicateTheSwapAndTheWrongSire) {
  HerdShape shape;
  shape.duplicate = shape.wrong_sire = true;
  const Simulated sim = simulate_herd(shape);
  TempDir dir;
  const test::RunResult r =
      run_on_herd(dir, sim, "%PARSTART\n$AGSCALE\n1\n$PROP_A_to_G\n0.05\n$MINMAF\n0.01\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = dir.read("report/herd.txt");
  std::set<std::pair<std::int32_t, std::int32_t>> duplicates, parents;
  std::set<std::int32_t> mislabelled, diagonal;
  for (const ReportFlag& f : flags_of(text)) {
    if (f.kind == "duplicate") duplicates.insert({std::min(f.a, f.b), std::max(f.a, f.b)});
    if (f.kind == "parent-offspring") parents.insert({f.a, f.b});
    if (f.kind == "mislabel") mislabelled.insert(f.a);
    if (f.kind == "diagonal") diagonal.insert(f.a);
  }
  EXPECT_EQ(duplicates, (std::set<std::pair<std::int32_t, std::int32_t>>{
                            {std::min(sim.copy, sim.source), std::max(sim.copy, sim.source)}}))
      << text;
  EXPECT_TRUE(mislabelled.count(sim.x) && mislabelled.count(sim.y)) << text;
  EXPECT_TRUE(parents.count({sim.sire, sim.misfiled})) << text;
  EXPECT_TRUE(diagonal.empty()) << text;
}

// A herd of 3,000 animals whose genotypes follow its pedigree: G's diagonal differs from A22's
// 1 + F by Mendelian sampling only, and no animal is a diagonal outlier.
TEST(Diagnostics, CleanHerdOf3000HasNoDiagonalOutliers) {
  HerdShape shape;
  shape.founders = 200, shape.per_generation = 700, shape.generations = 4, shape.loci = 2000;
  shape.swap = false;
  shape.seed = 11;
  const Simulated sim = simulate_herd(shape);
  TempDir dir;
  const test::RunResult r =
      run_on_herd(dir, sim, "%PARSTART\n$AGSCALE\n1\n$PROP_A_to_G\n0.05\n$MINMAF\n0.01\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = dir.read("report/herd.txt");
  ASSERT_NE(text.find("animals 3000\n"), std::string::npos) << text.substr(0, 200);
  for (const ReportFlag& f : flags_of(text)) {
    EXPECT_NE(f.kind, "diagonal") << f.a;
    EXPECT_NE(f.kind, "duplicate") << f.a << " " << f.b;
  }
  EXPECT_NE(text.find("  diagonal outliers              0\n"), std::string::npos);
}

TEST(Diagnostics, FilesNeverOverwriteAnInputNorAnotherResult) {
  struct Case {
    const char* name;
    std::string par;
    int status;
    std::string err;
  };
  const Case cases[] = {
      // The prefix "pedigree.dat" writes "pedigree.dat.txt", the pedigree file of this run.
      {"an input",
       "$DIAGFILE\npedigree.dat\n$PEDIGREEFILE\npedigree.dat.txt\n%PARSTART\n$AGSCALE\n1\n", 3,
       "relmat: pedigree.dat.txt: is an input file of this run; writing it would destroy it\n"},
      {"the G file", "$DIAGFILE\nG\n$GMATRIXFILE\nG.txt\n%PARSTART\n$OUT_GMATRIX\n1\n", 3,
       "relmat: G.txt: is also the G file of this run (G.txt); two results cannot share one "
       "file\n"},
      {"the A file",
       "$DIAGFILE\nA\n$AMATRIXFILE\nA.svg\n$PEDIGREEFILE\npedigree.dat.txt\n"
       "%PARSTART\n$OUT_AMATRIX\n1\n",
       3,
       "relmat: A.svg: is also the A file of this run (A.svg); two results cannot share one "
       "file\n"},
      {"a G file not written", "$DIAGFILE\nG\n$GMATRIXFILE\nG.txt\n%PARSTART\n$OUT_GMATRIX\n2\n", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* f : {"map.dat", "marker.dat"}) {
      dir.write(f, test::read_file(fs::path(RELMAT_SOURCE_DIR) / "examples" / f));
    }
    const std::string pedigree =
        test::read_file(fs::path(RELMAT_SOURCE_DIR) / "examples" / "pedigree.dat");
    dir.write("pedigree.dat.txt", pedigree);
    dir.write("par.dat", c.par);
    const test::RunResult r = test::run_relmat_in(dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.read("pedigree.dat.txt"), pedigree);
  }
}

// The parent links the pedigree phase leaves: genotyped parents by their marker-file position.
TEST(Diagnostics, PedigreeLeavesTheGenotypedParents) {
  test::CapturedConsole console;
  std::ostringstream warn;
  test::SingleRun g;
  g.agscale = 1;
  // 4 is the offspring of 1 and 2; 5 of 4 and 3; 6 of 9 (no record) and 4; 2 is not genotyped.
  g.npdg = count_pedigree(
      g.pedigree_in.emplace(FreeReader::from_string("1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 4 3\n6 9 4\n")));
  g.idtemp = array_of<std::int32_t>({5, 4, 1, 6, 3});
  g.nanimals = 5;
  ASSERT_TRUE(pedigree_phase(g, console.out, warn));
  const std::vector<std::int32_t> want = {1, 2,  -1, -1, -1,   // sires: 4 at 1, 1 at 2
                                          4, -1, -1, 1,  -1};  // dams: 3 at 4, 4 at 1
  EXPECT_EQ(std::vector<std::int32_t>(g.gparent.begin(), g.gparent.end()), want);
}

}  // namespace
}  // namespace relmat
