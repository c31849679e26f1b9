/*
 * Writes the relationship matrix as fixed-width text, either by letting the tabular triangle
 * stream itself or by computing this process's range of rows in batches. In the second case the
 * backend's piece writer calls back for each batch, and the callback advances a row counter that
 * lives across the calls. All buffers are sized beforehand, and the callback reuses them.
 */
#include "pedigree/a_file.hpp"

#include <algorithm>
#include <vector>

#include "base/format.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"

namespace relmat::pedigree {

void write_a_file(Backend& be, const std::string& path, std::int32_t records, const ASource& a,
                  const InputRegistry& inputs) {
  if (const auto* triangle = dynamic_cast<const TabularA*>(&a);
      triangle && be.holds_whole_matrices()) {
    triangle->write_file(path, inputs);
    return;
  }
  using i64 = std::int64_t;
  const i64 n = records;
  const i64 width = i64{kF63Width} * n + 1;
  const i64 batch = SparseA::kBatch;
  // Neighbouring ranks compute the same boundary, so the shares meet without gap or overlap: 10
  // rows over 3 processes give 0-3, 3-6 and 6-10. A share may be empty when there are fewer rows
  // than processes.
  i64 next = n * be.rank() / be.processes();
  const i64 end = n * (be.rank() + 1) / be.processes();
  std::vector<std::int32_t> all;
  std::vector<double> vals;
  std::vector<char> text;
  be.together([&] {
    all.resize(static_cast<std::size_t>(n));
    for (i64 p = 0; p < n; ++p) all[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(p);
    vals.resize(static_cast<std::size_t>(n * batch));
    text.reserve(static_cast<std::size_t>(width * batch));
  });
  be.write_pieces(
      path,
      [&](std::size_t, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        if (next >= end) return false;
        // The rows go straight into the writer's bytes, whose room was had above.
        if (bytes.capacity() < text.capacity()) bytes.swap(text);
        // A batch of rows a round whatever the budget: A's blocks share their columns over the
        // threads, so fewer would leave threads idle.
        const i64 rows = std::min(end - next, batch);
        // Column c of vals receives row next + c, with n values to a column.
        a.block(all.data(), n, all.data() + next, rows, vals.data(), static_cast<std::size_t>(n));
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(rows * width));
        for (i64 c = 0; c < rows; ++c) {
          char* line = bytes.data() + at + c * width;
          const double* v = vals.data() + c * n;
          for (i64 j = 0; j < n; ++j) format_f63(line + j * kF63Width, v[j]);
          line[width - 1] = '\n';
        }
        // Every line has the same width, so the row number alone gives the byte offset.
        pieces.push_back({next * width, rows * width});
        next += rows;
        return next < end;
      },
      inputs, Packing::kGzipByName);
}

}  // namespace relmat::pedigree
