// The diagnostics picture: a plain SVG 1.1 document, drawn from the bins of the report, so its
// size does not grow with the number of animals (at most kCells x kCells density cells and a
// bounded number of markers).
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag.hpp"

namespace relmat::diag {

namespace {

constexpr std::size_t kCells = 60;     // density cells along each axis at most
constexpr std::size_t kMarkers = 200;  // flagged pairs marked of each kind at most
constexpr std::size_t kIdLabels = 12;  // mislabelled animals named by ID at most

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

// Advance width of a text in DejaVu Sans (what "sans-serif" gives on Debian) at `size` px,
// rounded up per character: the layout keeps labels apart with it, so it errs on the wide side.
double text_width(const std::string& t, double size, bool bold = false) {
  double em = 0.0;
  for (unsigned char c : t) {
    double w;
    if (c >= '0' && c <= '9') {
      w = 0.64;
    } else if (c == '.' || c == ',' || c == ' ' || c == ':' || c == ';' || c == '\'') {
      w = 0.34;
    } else if (c == '-' || c == '(' || c == ')' || c == '/') {
      w = 0.4;
    } else if (c == 'i' || c == 'j' || c == 'l') {
      w = 0.29;
    } else if (c == 'f' || c == 't' || c == 'r') {
      w = 0.42;
    } else if (c == 'm' || c == 'w') {
      w = 0.98;
    } else if (c == 'M' || c == 'W') {
      w = 1.0;
    } else if (c >= 'A' && c <= 'Z') {
      w = 0.8;
    } else if (c == '+' || c == '=' || c == '<' || c == '>') {
      w = 0.84;
    } else if (c >= 0x80) {
      w = 0.5;  // a byte of a multi-byte character
    } else {
      w = 0.64;
    }
    em += w;
  }
  return em * size * (bold ? 1.12 : 1.0);
}

// A data rectangle on the page with its value ranges.
struct Panel {
  double x, y, w, h;  // page position of the plotting area
  double xlo, xhi, ylo, yhi;
  double px(double v) const { return x + (v - xlo) / (xhi - xlo) * w; }
  double py(double v) const { return y + h - (v - ylo) / (yhi - ylo) * h; }
};

// The page: two panels a row, each with its title and a legend of up to two lines above the
// frame, tick labels and the axis title below. Between the columns, room for the left frame's
// colour bar and the right frame's y axis.
constexpr double kPageWidth = 1000;
constexpr double kLeft = 90, kRight = 610, kFrameWidth = 350, kFrameHeight = 280;
constexpr double kTitleDrop = 14, kLegendDrop = 34, kLegendLine = 17, kFrameDrop = 70;
constexpr double kRowHeight = kFrameDrop + kFrameHeight + 62;
constexpr double kFirstRow = 56;

double frame_top(int row) { return kFirstRow + row * kRowHeight + kFrameDrop; }

double nice_step(double span) {
  const double raw = span / 5.0;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10.0 * p;
}

// The tick values of [lo, hi] and their labels.
std::vector<std::pair<double, std::string>> ticks(double lo, double hi) {
  std::vector<std::pair<double, std::string>> t;
  if (!(hi > lo) || !std::isfinite(hi - lo)) return t;
  const double step = nice_step(hi - lo);
  for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * step; v += step) {
    const double at = std::fabs(v) < step * 1e-9 ? 0.0 : v;
    char label[32];
    std::snprintf(label, sizeof label, "%g", at);
    t.emplace_back(at, label);
  }
  return t;
}

// The frame, the panel's title above it, the ticks and their labels and the axis titles. The y
// axis title stands clear of the widest tick label.
void axes(Svg& o, const Panel& p, const std::string& title, const std::string& xl,
          const std::string& yl) {
  o.add(
      "<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      p.x, p.y, p.w, p.h);
  o.add(
      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"14\" "
      "font-weight=\"bold\">%s</text>\n",
      p.x + p.w / 2, p.y - kFrameDrop + kTitleDrop, escaped(title).c_str());
  for (const auto& [v, label] : ticks(p.xlo, p.xhi)) {
    const double x = p.px(v);
    o.add(
        "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>"
        "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
        x, p.y + p.h, x, p.y + p.h + 5, x, p.y + p.h + 19, label.c_str());
  }
  o.add("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", p.x + p.w / 2,
        p.y + p.h + 40, escaped(xl).c_str());
  double widest = 0.0;
  for (const auto& [v, label] : ticks(p.ylo, p.yhi)) {
    const double y = p.py(v);
    widest = std::max(widest, text_width(label, 12));
    o.add(
        "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>"
        "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
        p.x - 5, y, p.x, y, p.x - 8, y + 4, label.c_str());
  }
  // Turned a quarter left, the title's glyphs rise to the left of its baseline (about 10 px at
  // 12 px) and descend 3 px to the right.
  const double tx = p.x - 8 - widest - 8 - 3;
  o.add(
      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 %.1f %.1f)\">"
      "%s</text>\n",
      tx, p.y + p.h / 2, tx, p.y + p.h / 2, escaped(yl).c_str());
}

// A legend above a panel's frame, in lines that wrap at the frame's width: never over the data.
class Legend {
 public:
  Legend(Svg& o, const Panel& p) : o_(o), p_(p), x_(p.x), y_(p.y - kFrameDrop + kLegendDrop) {
    o_.add("<g class=\"legend\">\n");
  }
  ~Legend() { o_.add("</g>\n"); }
  Legend(const Legend&) = delete;
  Legend& operator=(const Legend&) = delete;

  // shape: 'f' filled box, 'o' outlined box, 'c' circle, 't' triangle, 'v' marker pointing down,
  // 'd' dashed line.
  void item(char shape, const char* colour, const std::string& text) {
    const double need = 18 + text_width(text, 12);
    if (x_ > p_.x && x_ + need > p_.x + p_.w) x_ = p_.x, y_ += kLegendLine;
    const double x = x_, y = y_;
    switch (shape) {
      case 'c':
        o_.add(
            "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"none\" stroke=\"%s\" "
            "stroke-width=\"2\"/>",
            x + 6, y - 4, colour);
        break;
      case 't':
        o_.add(
            "<path d=\"M%.1f %.1fl6 -10l6 10z\" fill=\"none\" stroke=\"%s\" "
            "stroke-width=\"2\"/>",
            x, y + 1, colour);
        break;
      case 'v':
        o_.add("<path d=\"M%.1f %.1fl-5 -9h10z\" fill=\"%s\"/>", x + 6, y + 1, colour);
        break;
      case 'd':
        o_.add(
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
            "stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/>",
            x, y - 4, x + 13, y - 4, colour);
        break;
      case 'o':
        o_.add(
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"10\" fill=\"none\" stroke=\"%s\" "
            "stroke-width=\"2\"/>",
            x, y - 9, colour);
        break;
      default:
        o_.add(
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"10\" fill=\"%s\" "
            "fill-opacity=\"0.6\"/>",
            x, y - 9, colour);
    }
    o_.add("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 18, y, escaped(text).c_str());
    x_ += need + 16;
  }

 private:
  Svg& o_;
  const Panel& p_;
  double x_, y_;
};

// Bars of a histogram; `outline` draws an outline instead of filled bars.
void bars(Svg& o, const Panel& p, const Histogram& h, const char* colour, bool outline) {
  const std::size_t nb = h.count.size();
  const double bw = (h.hi - h.lo) / static_cast<double>(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    if (h.count[b] == 0) continue;
    const double x0 = p.px(h.lo + bw * static_cast<double>(b)), x1 = p.px(h.lo + bw * (b + 1.0));
    const double y = p.py(static_cast<double>(h.count[b]));
    if (outline) {
      // The stroke inside the bar's area, so that it stays in the frame.
      o.add(
          "<rect class=\"data\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
          "fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>\n",
          x0 + 1, y + 1, std::max(x1 - x0 - 2, 0.5), std::max(p.y + p.h - y - 2, 0.5), colour);
    } else {
      o.add(
          "<rect class=\"data\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" "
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

// The colour scale of the density right of its frame: counts 1, 10, 100, ... and the largest,
// on the log scale of the cells, labels kept apart.
void colour_bar(Svg& o, const Panel& p, std::uint64_t top) {
  const double x = p.x + p.w + 12, w = 12;
  const double scale = std::log1p(static_cast<double>(top));
  o.add("<g class=\"colourbar\">\n");
  constexpr int kSteps = 48;
  for (int k = 0; k < kSteps; ++k) {
    int rgb[3];
    colour_of((k + 0.5) / kSteps, rgb);
    const double y0 = p.y + p.h * (1.0 - (k + 1.0) / kSteps);
    o.add("<rect x=\"%.1f\" y=\"%.2f\" width=\"%.1f\" height=\"%.2f\" fill=\"#%02x%02x%02x\"/>\n",
          x, y0, w, p.h / kSteps + 0.3, rgb[0], rgb[1], rgb[2]);
  }
  o.add(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      x, p.y, w, p.h);
  auto at = [&](double c) { return p.y + p.h - (scale > 0 ? std::log1p(c) / scale : 1.0) * p.h; };
  std::vector<std::pair<double, std::string>> marks;
  for (double c = 1; c < static_cast<double>(top); c *= 10) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", c);
    marks.emplace_back(at(c), b);
  }
  // The largest count is always shown; a power of ten too close under it gives way.
  while (!marks.empty() && marks.back().first - at(static_cast<double>(top)) < 15) marks.pop_back();
  char b[32];
  std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(top));
  marks.emplace_back(at(static_cast<double>(top)), b);
  double widest = 0.0, last = kPageWidth;
  for (const auto& [y, label] : marks) {
    if (last - y < 15) continue;  // a lower label too close to the one under it
    last = y;
    widest = std::max(widest, text_width(label, 12));
    o.add(
        "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>"
        "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
        x + w, y, x + w + 4, y, x + w + 6, y + 4, label.c_str());
  }
  // Turned a quarter left: the glyphs rise 10 px to the left of the baseline.
  const double tx = x + w + 6 + widest + 6 + 10;
  o.add(
      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 %.1f %.1f)\">"
      "pairs per cell (log scale)</text>\n",
      tx, p.y + p.h / 2, tx, p.y + p.h / 2);
  o.add("</g>\n");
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
  const std::uint64_t most =
      std::max<std::uint64_t>(1, *std::max_element(cell.begin(), cell.end()));
  const double top = std::log1p(static_cast<double>(most));
  const double cw = p.px(cx0 + cwx) - p.px(cx0), ch = p.py(cy0) - p.py(cy0 + cwy);
  for (std::size_t cy = 0; cy < ny; ++cy) {
    for (std::size_t cx = 0; cx < nx; ++cx) {
      const std::uint64_t c = cell[cx + cy * nx];
      if (c == 0) continue;
      int rgb[3];
      colour_of(std::log1p(static_cast<double>(c)) / top, rgb);
      // A little wider than the cell, so that no seam shows; still inside the frame.
      o.add(
          "<rect class=\"data\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
          "fill=\"#%02x%02x%02x\"/>\n",
          p.px(cx0 + cwx * static_cast<double>(cx)), p.py(cy0 + cwy * static_cast<double>(cy + 1)),
          cw + 0.2, ch + 0.2, rgb[0], rgb[1], rgb[2]);
    }
  }
  // G = A22, where the pairs of a well-matched herd gather.
  const double lo = std::max(p.xlo, p.ylo), hi = std::min(p.xhi, p.yhi);
  if (hi > lo) {
    o.add(
        "<line class=\"data\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
        "stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/>\n",
        p.px(lo), p.py(lo), p.px(hi), p.py(hi));
  }
  // Markers wholly inside the frame: a value beyond it sits at the edge.
  constexpr double kReach = 8;  // a marker's half size with its stroke
  std::size_t marked[4] = {0, 0, 0, 0};
  for (const Flag& f : r.flags) {
    if ((f.kind != Flag::kDuplicate && f.kind != Flag::kParent) || std::isnan(f.a)) continue;
    if (marked[f.kind]++ >= kMarkers) continue;
    const double x = std::clamp(p.px(f.a), p.x + kReach, p.x + p.w - kReach);
    const double y = std::clamp(p.py(f.value), p.y + kReach, p.y + p.h - kReach);
    if (f.kind == Flag::kDuplicate) {
      o.add(
          "<circle class=\"data\" cx=\"%.1f\" cy=\"%.1f\" r=\"6\" fill=\"none\" "
          "stroke=\"#d62728\" stroke-width=\"2\"/>\n",
          x, y);
    } else {
      o.add(
          "<path class=\"data\" d=\"M%.1f %.1fl6 10h-12z\" fill=\"none\" stroke=\"#ff00aa\" "
          "stroke-width=\"2\"/>\n",
          x, y - 6);
    }
  }
  axes(o, p, "G against A22, off-diagonal pairs", "A22 (pedigree)", "G (genomic)");
  colour_bar(o, p, most);
  Legend legend(o, p);
  legend.item('c', "#d62728", "likely duplicate");
  legend.item('t', "#ff00aa", "parent-offspring flagged");
  legend.item('d', "#888", "G = A22 (the line y = x)");
}

// Markers pointing down at the bottom of a frame, at the values of the flags of `kind`, wholly
// inside it; the positions drawn, in flag order.
std::vector<double> bottom_markers(Svg& o, const Panel& p, const Report& r, Flag::Kind kind) {
  std::vector<double> at;
  for (const Flag& f : r.flags) {
    if (f.kind != kind || at.size() >= kMarkers) continue;
    const double x = std::clamp(p.px(f.value), p.x + 6, p.x + p.w - 6);
    o.add("<path class=\"data\" d=\"M%.1f %.1fl-5 -9h10z\" fill=\"#d62728\"/>\n", x, p.y + p.h - 1);
    at.push_back(x);
  }
  return at;
}

// ID labels above the markers at `at`, turned upright and kept kLabelGap apart: a label whose
// marker is too close to the last one's moves right (the row moves back left at the frame's
// edge), with a line to its marker. Each stands on the bars of `h` under it where it fits above
// them, else at the bottom of the frame.
void id_labels(Svg& o, const Panel& p, const Histogram& h, const std::vector<double>& at,
               const std::vector<int>& ids) {
  constexpr double kLabelGap = 15;
  std::vector<std::size_t> order(at.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });
  std::vector<double> lx(at.size());
  double last = -1e300;
  for (std::size_t k : order) last = lx[k] = std::max(at[k] + 4, last + kLabelGap);
  const double right = p.x + p.w - 6;
  if (!order.empty() && lx[order.back()] > right) {
    const double shift = lx[order.back()] - right;
    for (double& x : lx) x -= shift;
  }
  const std::size_t nb = h.count.size();
  const double bw = (h.hi - h.lo) / static_cast<double>(nb);
  const double bottom = p.y + p.h - 16;
  for (std::size_t k = 0; k < at.size(); ++k) {
    const std::string id = std::to_string(ids[k]);
    // The label's glyphs span about [lx - 10, lx + 3] across.
    double base = bottom;
    for (std::size_t b = 0; b < nb; ++b) {
      const double x0 = p.px(h.lo + bw * static_cast<double>(b)), x1 = p.px(h.lo + bw * (b + 1.0));
      if (h.count[b] == 0 || x1 < lx[k] - 11 || x0 > lx[k] + 4) continue;
      base = std::min(base, p.py(static_cast<double>(h.count[b])) - 4);
    }
    if (base - text_width(id, 12) < p.y + 4) base = bottom;
    o.add(
        "<line class=\"data\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
        "stroke=\"#d62728\" stroke-width=\"0.8\"/>\n",
        at[k], p.y + p.h - 10, lx[k] - 4, base + 1);
    o.add(
        "<text class=\"id\" x=\"%.1f\" y=\"%.1f\" fill=\"#d62728\" "
        "transform=\"rotate(-90 %.1f %.1f)\">%s</text>\n",
        lx[k], base, lx[k], base, id.c_str());
  }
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
  const double width = kPageWidth, height = kFirstRow + (a ? 2 : 1) * kRowHeight;
  Svg o;
  o.s.reserve(std::size_t{1} << 18);
  o.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  o.add(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
      width, height, width, height);
  o.add("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  const std::string head = "relmat diagnostics: " + std::to_string(r.n) + " genotyped animals";
  o.add("<text x=\"20\" y=\"24\" font-size=\"16\" font-weight=\"bold\">%s</text>\n",
        escaped(head).c_str());
  if (a && r.finite()) {
    const std::string sub =
        "correlation of G with A22: " + three(r.r_all) + " (off-diagonals " + three(r.r_off) + ")";
    o.add("<text x=\"20\" y=\"42\">%s</text>\n", escaped(sub).c_str());
  }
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
  Panel pd{kLeft, frame_top(0), kFrameWidth, kFrameHeight, r.g_diag_hist.lo, r.g_diag_hist.hi, 0,
           1};
  pd.yhi = static_cast<double>(std::max(peak(r.g_diag_hist), a ? peak(r.a_diag_hist) : 1)) * 1.1;
  o.add("<g class=\"panel\">\n");
  bars(o, pd, r.g_diag_hist, "#1f77b4", false);
  if (a) bars(o, pd, r.a_diag_hist, "#ff7f0e", true);
  const std::size_t outliers = bottom_markers(o, pd, r, Flag::kDiagonal).size();
  axes(o, pd, a ? "Diagonals of G and A22" : "Diagonal of G", "diagonal element", "animals");
  {
    Legend legend(o, pd);
    legend.item('f', "#1f77b4", "G");
    if (a) legend.item('o', "#ff7f0e", "A22");
    if (outliers) legend.item('v', "#d62728", a ? "outlier against 1 + F" : "outlier");
  }
  o.add("</g>\n");

  // Off-diagonals of G.
  Panel po{kRight, frame_top(0), kFrameWidth, kFrameHeight, 0, 1, 0, 1};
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
    o.add("<g class=\"panel\">\n");
    bars(o, po, m, "#2ca02c", false);
    axes(o, po, "Off-diagonal elements of G", "G (each pair once)", "pairs");
    o.add("</g>\n");
  }

  if (a) {
    o.add("<g class=\"panel\">\n");
    density(o, r, Panel{kLeft, frame_top(1), kFrameWidth, kFrameHeight, 0, 1, 0, 1});
    o.add("</g>\n");
    // Row correlations with the animals flagged as likely mislabelled.
    Panel pr{kRight, frame_top(1), kFrameWidth, kFrameHeight, r.row_hist.lo, r.row_hist.hi, 0, 1};
    pr.yhi = static_cast<double>(peak(r.row_hist)) * 1.1;
    o.add("<g class=\"panel\">\n");
    bars(o, pr, r.row_hist, "#9467bd", false);
    const std::vector<double> at = bottom_markers(o, pr, r, Flag::kRow);
    // The IDs of the first (the lowest correlations) that fit beside each other.
    std::vector<double> shown;
    std::vector<int> shown_ids;
    for (const Flag& f : r.flags) {
      if (f.kind != Flag::kRow || shown.size() >= std::min<std::size_t>(at.size(), kIdLabels))
        continue;
      shown.push_back(at[shown.size()]);
      shown_ids.push_back(ids[f.i]);
    }
    id_labels(o, pr, r.row_hist, shown, shown_ids);
    axes(o, pr, "Correlation of each animal's G row with its A22 row", "correlation", "animals");
    {
      Legend legend(o, pr);
      legend.item('f', "#9467bd", "animals");
      if (!at.empty()) legend.item('v', "#d62728", "likely mislabelled (ID shown)");
    }
    o.add("</g>\n");
  }
  o.add("</svg>\n");
  return o.s;
}

}  // namespace relmat::diag
