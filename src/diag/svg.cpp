// The diagnostics picture: a plain SVG 1.1 document, drawn from the bins of the report, so its
// size does not grow with the number of animals (at most kCells x kCells density cells and a
// bounded number of markers).
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "diag/diag.hpp"

namespace relmat::diag {

namespace {

constexpr std::size_t kCells = 60;     // density cells along each axis at most
constexpr std::size_t kMarkers = 200;  // flagged pairs marked of each kind at most

struct Svg {
  std::string s;
  void add(const char* f, ...) __attribute__((format(printf, 2, 3)));
};

void Svg::add(const char* f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  const int k = std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  if (k > 0) s.append(b, std::min<std::size_t>(static_cast<std::size_t>(k), sizeof b - 1));
}

std::string escaped(const std::string& t) {
  std::string r;
  for (char c : t) {
    if (c == '<')
      r += "&lt;";
    else if (c == '>')
      r += "&gt;";
    else if (c == '&')
      r += "&amp;";
    else
      r += c;
  }
  return r;
}

// A data rectangle on the page with its value ranges.
struct Panel {
  double x, y, w, h;  // page position of the plotting area
  double xlo, xhi, ylo, yhi;
  double px(double v) const { return x + (v - xlo) / (xhi - xlo) * w; }
  double py(double v) const { return y + h - (v - ylo) / (yhi - ylo) * h; }
};

double nice_step(double span) {
  const double raw = span / 5.0;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10.0 * p;
}

void axes(Svg& o, const Panel& p, const std::string& title, const std::string& xl,
          const std::string& yl) {
  o.add(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      p.x, p.y, p.w, p.h);
  o.add(
      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"14\" "
      "font-weight=\"bold\">%s</text>\n",
      p.x + p.w / 2, p.y - 10, escaped(title).c_str());
  o.add("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", p.x + p.w / 2,
        p.y + p.h + 36, escaped(xl).c_str());
  o.add(
      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 %.1f %.1f)\">"
      "%s</text>\n",
      p.x - 46, p.y + p.h / 2, p.x - 46, p.y + p.h / 2, escaped(yl).c_str());
  for (int axis = 0; axis < 2; ++axis) {
    const double lo = axis ? p.ylo : p.xlo, hi = axis ? p.yhi : p.xhi;
    if (!(hi > lo) || !std::isfinite(hi - lo)) continue;
    const double step = nice_step(hi - lo);
    for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * step; v += step) {
      const double t = std::fabs(v) < step * 1e-9 ? 0.0 : v;
      char label[32];
      std::snprintf(label, sizeof label, "%g", t);
      if (axis == 0) {
        const double x = p.px(t);
        o.add(
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>"
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
            x, p.y + p.h, x, p.y + p.h + 5, x, p.y + p.h + 18, label);
      } else {
        const double y = p.py(t);
        o.add(
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>"
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
            p.x - 5, y, p.x, y, p.x - 8, y + 4, label);
      }
    }
  }
}

void legend(Svg& o, double x, double y, const char* colour, const char* shape, const char* text) {
  if (shape[0] == 'c') {
    o.add(
        "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>",
        x + 6, y - 4, colour);
  } else if (shape[0] == 't') {
    o.add("<path d=\"M%.1f %.1fl6 -10l6 10z\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>", x,
          y + 1, colour);
  } else {
    o.add("<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"10\" fill=\"%s\" %s/>", x, y - 9,
          shape[0] == 'o' ? "none" : colour,
          shape[0] == 'o' ? (std::string("stroke=\"") + colour + "\" stroke-width=\"2\"").c_str()
                          : "fill-opacity=\"0.6\"");
  }
  o.add("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 18, y, text);
}

// Bars of a histogram; `outline` draws an outline instead of filled bars.
void bars(Svg& o, const Panel& p, const Histogram& h, const char* colour, bool outline) {
  const std::size_t nb = h.count.size();
  const double bw = (h.hi - h.lo) / static_cast<double>(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    if (h.count[b] == 0) continue;
    const double x0 = p.px(h.lo + bw * static_cast<double>(b)), x1 = p.px(h.lo + bw * (b + 1.0));
    const double y = p.py(static_cast<double>(h.count[b]));
    if (outline) {
      o.add(
          "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
          "stroke=\"%s\" stroke-width=\"2\"/>\n",
          x0, y, x1 - x0, p.y + p.h - y, colour);
    } else {
      o.add(
          "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" "
          "fill-opacity=\"0.6\"/>\n",
          x0, y, x1 - x0, p.y + p.h - y, colour);
    }
  }
}

std::uint64_t peak(const Histogram& h) {
  std::uint64_t m = 1;
  for (std::uint64_t c : h.count) m = std::max(m, c);
  return m;
}

// Pale yellow through green and blue to dark purple, on a log scale of the count.
void colour_of(double f, int rgb[3]) {
  static const int stops[5][3] = {
      {253, 231, 37}, {94, 201, 98}, {33, 145, 140}, {59, 82, 139}, {68, 1, 84}};
  const double t = std::clamp(f, 0.0, 1.0) * 4.0;
  const int k = std::min(3, static_cast<int>(t));
  const double u = t - k;
  for (int c = 0; c < 3; ++c) {
    rgb[c] = static_cast<int>(std::lround(stops[k][c] * (1 - u) + stops[k + 1][c] * u));
  }
}

// The occupied span [first, last] of the fine bins along one axis of the grid.
void occupied(const Grid& g, bool y_axis, std::size_t& first, std::size_t& last) {
  first = g.bins, last = 0;
  for (std::size_t yb = 0; yb < g.bins; ++yb) {
    for (std::size_t xb = 0; xb < g.bins; ++xb) {
      if (g.count[xb + yb * g.bins] == 0) continue;
      const std::size_t v = y_axis ? yb : xb;
      first = std::min(first, v), last = std::max(last, v);
    }
  }
  if (first > last) first = last = 0;
}

void density(Svg& o, const Report& r, const Panel& frame) {
  const Grid& g = r.density;
  std::size_t x0, x1, y0, y1;
  occupied(g, false, x0, x1);
  occupied(g, true, y0, y1);
  // Whole fine bins per cell: merged cells stay equal in width, so no striping.
  const std::size_t mx = (x1 - x0) / kCells + 1, my = (y1 - y0) / kCells + 1;
  const std::size_t nx = (x1 - x0) / mx + 1, ny = (y1 - y0) / my + 1;
  const double fx = (g.xhi - g.xlo) / static_cast<double>(g.bins);
  const double fy = (g.yhi - g.ylo) / static_cast<double>(g.bins);
  // Half a cell of margin around the occupied cells.
  const double cx0 = g.xlo + fx * static_cast<double>(x0),
               cy0 = g.ylo + fy * static_cast<double>(y0);
  const double cwx = fx * static_cast<double>(mx), cwy = fy * static_cast<double>(my);
  Panel p = frame;
  p.xlo = cx0 - cwx / 2, p.xhi = cx0 + cwx * (static_cast<double>(nx) + 0.5);
  p.ylo = cy0 - cwy / 2, p.yhi = cy0 + cwy * (static_cast<double>(ny) + 0.5);
  std::vector<std::uint64_t> cell(nx * ny, 0);
  for (std::size_t yb = y0; yb <= y1; ++yb) {
    for (std::size_t xb = x0; xb <= x1; ++xb) {
      cell[(xb - x0) / mx + (yb - y0) / my * nx] += g.count[xb + yb * g.bins];
    }
  }
  const double top = std::log1p(static_cast<double>(*std::max_element(cell.begin(), cell.end())));
  const double cw = p.px(cx0 + cwx) - p.px(cx0), ch = p.py(cy0) - p.py(cy0 + cwy);
  for (std::size_t cy = 0; cy < ny; ++cy) {
    for (std::size_t cx = 0; cx < nx; ++cx) {
      const std::uint64_t c = cell[cx + cy * nx];
      if (c == 0) continue;
      int rgb[3];
      colour_of(top > 0 ? std::log1p(static_cast<double>(c)) / top : 1.0, rgb);
      o.add("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#%02x%02x%02x\"/>\n",
            p.px(cx0 + cwx * static_cast<double>(cx)),
            p.py(cy0 + cwy * static_cast<double>(cy + 1)), cw + 0.3, ch + 0.3, rgb[0], rgb[1],
            rgb[2]);
    }
  }
  // G = A22, where the pairs of a well-matched herd gather.
  const double lo = std::max(p.xlo, p.ylo), hi = std::min(p.xhi, p.yhi);
  if (hi > lo) {
    o.add(
        "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
        "stroke-dasharray=\"4 3\"/>\n",
        p.px(lo), p.py(lo), p.px(hi), p.py(hi));
  }
  std::size_t marked[4] = {0, 0, 0, 0};
  for (const Flag& f : r.flags) {
    if ((f.kind != Flag::kDuplicate && f.kind != Flag::kParent) || std::isnan(f.a)) continue;
    if (marked[f.kind]++ >= kMarkers) continue;
    const double x = std::clamp(p.px(f.a), p.x, p.x + p.w);
    const double y = std::clamp(p.py(f.value), p.y, p.y + p.h);
    if (f.kind == Flag::kDuplicate) {
      o.add(
          "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"6\" fill=\"none\" stroke=\"#d62728\" "
          "stroke-width=\"2\"/>\n",
          x, y);
    } else {
      o.add(
          "<path d=\"M%.1f %.1fl6 10h-12z\" fill=\"none\" stroke=\"#ff00aa\" "
          "stroke-width=\"2\"/>\n",
          x, y - 6);
    }
  }
  axes(o, p, "G against A22, off-diagonal pairs", "A22 (pedigree)", "G (genomic)");
  const double lx = p.x + 8, ly = p.y + 16;
  o.add(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"196\" height=\"62\" fill=\"white\" "
      "fill-opacity=\"0.85\" stroke=\"#ccc\"/>\n",
      lx - 4, ly - 13);
  int rgb[3];
  colour_of(0.6, rgb);
  char c[16];
  std::snprintf(c, sizeof c, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  legend(o, lx, ly, c, "f", "pairs per cell (log scale)");
  legend(o, lx, ly + 18, "#d62728", "circle", "likely duplicate");
  legend(o, lx, ly + 36, "#ff00aa", "triangle", "parent-offspring flagged");
}

// Whether every panel's range has a finite span: a G whose values are finite but so large that
// their spans overflow is not drawn either.
bool drawable(const Report& r) {
  auto span = [](double lo, double hi) { return std::isfinite(hi - lo); };
  if (!r.finite() || !span(r.g_diag_hist.lo, r.g_diag_hist.hi) ||
      !span(r.g_off_hist.lo, r.g_off_hist.hi)) {
    return false;
  }
  return !r.with_a || (span(r.density.xlo, r.density.xhi) && span(r.density.ylo, r.density.yhi) &&
                       span(r.row_hist.lo, r.row_hist.hi));
}

std::string three(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return std::isfinite(v) ? b : "undefined";
}

}  // namespace

std::string svg_picture(const Report& r, const std::int32_t* ids) {
  const bool a = r.with_a;
  const double width = 1000, height = a ? 860 : 460;
  Svg o;
  o.s.reserve(std::size_t{1} << 18);
  o.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  o.add(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
      width, height, width, height);
  o.add("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  std::string head = "relmat diagnostics: " + std::to_string(r.n) + " genotyped animals";
  if (a && r.finite()) {
    head += "; correlation of G with A22: " + three(r.r_all) + " (off-diagonals " + three(r.r_off) +
            ")";
  }
  o.add("<text x=\"20\" y=\"28\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
        escaped(head).c_str());
  if (!drawable(r)) {
    // A notice in place of the panels: their ranges would not be numbers.
    const std::string what =
        r.finite() ? "The values of G are too large to be drawn." : nonfinite_notice(r, ids) + ".";
    // One line per clause, so that it fits the page.
    double y = height / 2 - 20;
    for (std::size_t at = 0; at < what.size(); y += 22) {
      std::size_t end = what.find("; ", at);
      if (end == std::string::npos) end = what.size();
      o.s += "<text x=\"" + std::to_string(static_cast<int>(width / 2)) + "\" y=\"" +
             std::to_string(static_cast<int>(y)) +
             "\" text-anchor=\"middle\" font-size=\"14\" fill=\"#d62728\">" +
             escaped(what.substr(at, end - at)) + "</text>\n";
      at = end == what.size() ? end : end + 2;
    }
    o.add("</svg>\n");
    return o.s;
  }

  // Diagonals.
  Panel pd{80, 70, 380, 300, r.g_diag_hist.lo, r.g_diag_hist.hi, 0, 1};
  pd.yhi = static_cast<double>(std::max(peak(r.g_diag_hist), a ? peak(r.a_diag_hist) : 1)) * 1.1;
  bars(o, pd, r.g_diag_hist, "#1f77b4", false);
  if (a) bars(o, pd, r.a_diag_hist, "#ff7f0e", true);
  axes(o, pd, a ? "Diagonals of G and A22" : "Diagonal of G", "diagonal element", "animals");
  legend(o, pd.x + pd.w - 110, pd.y + 18, "#1f77b4", "f", "G");
  if (a) legend(o, pd.x + pd.w - 110, pd.y + 36, "#ff7f0e", "o", "A22");
  std::size_t outliers = 0;
  for (const Flag& f : r.flags) {
    if (f.kind != Flag::kDiagonal || outliers++ >= kMarkers) continue;
    const double x = std::clamp(pd.px(f.value), pd.x, pd.x + pd.w);
    o.add("<path d=\"M%.1f %.1fl-5 -9h10z\" fill=\"#d62728\"/>\n", x, pd.y + pd.h - 1);
  }
  if (outliers) legend(o, pd.x + pd.w - 110, pd.y + 54, "#d62728", "f", "outlier (3 SD)");

  // Off-diagonals of G.
  Panel po{580, 70, 380, 300, 0, 1, 0, 1};
  {
    // Only the occupied bins: the binned range is wider than the values.
    const Histogram& h = r.g_off_hist;
    std::size_t f = h.count.size(), l = 0;
    for (std::size_t b = 0; b < h.count.size(); ++b) {
      if (h.count[b]) f = std::min(f, b), l = b;
    }
    if (f > l) f = l = 0;
    const std::size_t merge = (l - f) / kCells + 1;
    Histogram m;
    const double bw = (h.hi - h.lo) / static_cast<double>(h.count.size());
    m.lo = h.lo + bw * static_cast<double>(f);
    m.count.assign((l - f) / merge + 1, 0);
    m.hi = m.lo + bw * static_cast<double>(merge * m.count.size());
    for (std::size_t b = f; b <= l; ++b) m.count[(b - f) / merge] += h.count[b];
    po.xlo = m.lo, po.xhi = m.hi, po.yhi = static_cast<double>(peak(m)) * 1.1;
    bars(o, po, m, "#2ca02c", false);
    axes(o, po, "Off-diagonal elements of G", "G (each pair once)", "pairs");
  }

  if (a) {
    density(o, r, Panel{80, 470, 380, 330, 0, 1, 0, 1});
    // Row correlations with the animals flagged as likely mislabelled.
    Panel pr{580, 470, 380, 330, r.row_hist.lo, r.row_hist.hi, 0, 1};
    pr.yhi = static_cast<double>(peak(r.row_hist)) * 1.1;
    bars(o, pr, r.row_hist, "#9467bd", false);
    axes(o, pr, "Correlation of each animal's G row with its A22 row", "correlation", "animals");
    std::size_t k = 0;
    for (const Flag& f : r.flags) {
      if (f.kind != Flag::kRow || k >= kMarkers) continue;
      const double x = std::clamp(pr.px(f.value), pr.x, pr.x + pr.w);
      o.add("<path d=\"M%.1f %.1fl-5 -9h10z\" fill=\"#d62728\"/>\n", x, pr.y + pr.h - 1);
      if (k < 12) {
        o.add(
            "<text x=\"%.1f\" y=\"%.1f\" fill=\"#d62728\" transform=\"rotate(-90 %.1f %.1f)\">"
            "%d</text>\n",
            x + 4, pr.y + pr.h - 14, x + 4, pr.y + pr.h - 14, ids[f.i]);
      }
      ++k;
    }
    legend(o, pr.x + 8, pr.y + 18, "#9467bd", "f", "animals");
    if (k) legend(o, pr.x + 8, pr.y + 36, "#d62728", "f", "likely mislabelled (ID shown)");
  }
  o.add("</svg>\n");
  return o.s;
}

}  // namespace relmat::diag
