/*
 * Writes one text line for each distinct animal of the pedigree, with its ID and its inbreeding
 * coefficient, in record order. With text IDs the original ID comes first, followed by the code.
 */
#include <algorithm>
#include <charconv>
#include <vector>

#include "base/outfile.hpp"
#include "pedigree/phase.hpp"

namespace relmat::pedigree {

void write_inbreeding(const std::string& path, const Graph& graph, const SparseA& a,
                      const IdTable* names, const InputRegistry& inputs) {
  const bool codes = names && names->text();
  // A record whose animal an earlier record has is the same animal: written once, at its first.
  std::vector<std::uint8_t> repeat(static_cast<std::size_t>(std::max(graph.n, 0)));
  for (const Graph::Repeat& r : graph.repeats) repeat[static_cast<std::size_t>(r.later)] = 1;
  OutFile out = OutFile::create_result(path, inputs, Packing::kGzipByName);
  const std::int32_t* ids = graph.ids();
  for (std::int32_t p = 0; p < graph.n; ++p) {
    if (repeat[static_cast<std::size_t>(p)]) continue;
    const std::string id = codes ? names->id_of(ids[p]) : std::string();
    // Beyond the text ID a line needs at most 1 + 11 + 1 + 32 + 1 = 46 bytes, so 64 is enough.
    char* b = out.reserve(id.size() + 64);
    char* e = b;
    if (codes) {
      e = std::copy(id.begin(), id.end(), e);
      *e++ = ' ';
    }
    // Eleven characters hold the longest 32-bit integer, -2147483648.
    e = std::to_chars(e, e + 11, ids[p]).ptr;
    *e++ = ' ';
    // Ten significant digits without trailing zeros: a quarter is written as 0.25.
    e = std::to_chars(e, e + 32, a.inbreeding(p), std::chars_format::general, 10).ptr;
    *e++ = '\n';
    out.commit(static_cast<std::size_t>(e - b));
  }
  out.close();
}

}  // namespace relmat::pedigree
