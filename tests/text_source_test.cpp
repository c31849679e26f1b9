// The genotype pass of the map and marker files on several threads: the records are split into
// runs at the record starts the counting pass found, so every case must give, on any number of
// threads, the store, the IDs and the error message that one thread gives.
#include "genotype/text_source.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/threads.hpp"
#include "genotype/markers.hpp"
#include "run/params.hpp"
#include "state/id_table.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

constexpr int kLoci = 5;

std::string map_file() {
  std::string m;
  for (int l = 0; l < kLoci; ++l) m += "snp" + std::to_string(l) + "\n";
  return m;
}

// Animal k's codes (k from 1): mostly 1 and 2, with missing alleles, so that both the complete
// genotypes and the listed ones occur.
std::vector<int> codes_of(int k) {
  std::vector<int> c;
  for (int j = 0; j < 2 * kLoci; ++j) c.push_back((k * 7 + j * 3) % 11 == 0 ? 0 : 1 + (k + j) % 2);
  return c;
}

// The marker file of n animals, IDs k (small enough to read as codes); `record` writes animal k's
// record (ID then codes), separators and line ends included.
template <class Record>
std::string marker_file(int n, Record&& record) {
  std::string m;
  for (int k = 1; k <= n; ++k) m += record(k, std::to_string(k), codes_of(k));
  return m;
}

std::string one_line(int, const std::string& id, const std::vector<int>& c,
                     const char* eol = "\n") {
  std::string r = id;
  for (const int v : c) r += " " + std::to_string(v);
  return r + eol;
}

// The store, the IDs and the warnings after the survey and the genotype pass on `threads`
// threads, or the message of the Error the pass ends with; `share` keeps every other animal.
// With `text_ids` the IDs go through a code table; `map` is the map file.
std::string pass(const std::string& marker, int threads, bool share, bool text_ids = false,
                 const std::string& map = map_file()) {
  set_thread_budget(threads);
  test::CapturedConsole captured;
  std::ostringstream warn, out;
  test::SingleRun g;
  set_defaults(g);
  genotype::TextSource src(FreeReader::from_string(map, "map.dat"),
                           FreeReader::from_string(marker, "marker.dat"));
  IdTable table(true);
  if (text_ids) src.use_id_table(&table);
  try {
    test::survey(g, src, captured.out, warn);
    GenotypeShare keep;
    for (std::int32_t k = 0; k < g.nanimals; k += 2) keep.keep.push_back(k);
    GenotypePass p = read_genotypes(g, src, {g.idtemp.data(), g.idtemp.size()}, captured.out, warn,
                                    share ? &keep : nullptr);
    const genotype_store& st = p.data.xmk2;
    out << warn.str() << "ids";
    for (const std::int32_t id : p.idnum) out << ' ' << id;
    for (std::size_t l = 0; l < st.nloci0(); ++l) {
      out << "\nlocus " << l << ':';
      if (st.wide(l)) {
        for (std::size_t i = 0; i < 2 * st.nanimals(); ++i) out << ' ' << int{st.wide_codes(l)[i]};
        continue;
      }
      for (int s = 0; s < st.nslots(l); ++s) out << " c" << int{st.code(l, s)};
      for (std::size_t k = 0; k < st.nanimals(); ++k) {
        const auto [s1, s2] = st.slots(l, k);
        out << ' ' << s1 << s2;
      }
    }
  } catch (const Error& e) {
    out << "error " << e.status() << ": " << e.what();
  }
  set_thread_budget(0);
  return out.str();
}

TEST(ThreadedGenotypePass, ReadsAsOneThreadDoes) {
  const auto lines = [](int k, const std::string& id, const std::vector<int>& c) {
    // Animal k's record over 1 + k % 3 lines: a record spans lines at many a run's edge.
    std::string r = id;
    for (std::size_t j = 0; j < c.size(); ++j) {
      r += (j > 0 && j % (c.size() / (1 + k % 3) + 1) == 0) ? "\n" : " ";
      r += std::to_string(c[j]);
    }
    return r + "\n";
  };
  const auto bad_at = [](std::vector<int> bad, std::string what) {
    return [bad, what](int k, const std::string& id, const std::vector<int>& c) {
      std::string r = one_line(k, id, c);
      for (const int b : bad) {
        if (k == b) r = id + " 1 2 " + what + " 1 1 1 1 1 1 1\n";
      }
      return r;
    };
  };
  struct Case {
    const char* name;
    std::string marker;
    bool fails = false;  // the genotype pass ends with an error
  } cases[] = {
      {"one record a line",
       marker_file(90, [](int k, const auto& id, const auto& c) { return one_line(k, id, c); })},
      {"records over several lines", marker_file(90, lines)},
      {"CR LF line ends",
       marker_file(
           70, [](int k, const auto& id, const auto& c) { return one_line(k, id, c, "\r\n"); })},
      {"lone CR line ends",
       marker_file(70,
                   [](int k, const auto& id, const auto& c) { return one_line(k, id, c, "\r"); })},
      {"no final line end",
       marker_file(69, [](int k, const auto& id,
                          const auto& c) { return one_line(k, id, c, k == 69 ? "" : "\n"); })},
      {"byte-order mark, blank lines and surplus codes",
       "\xEF\xBB\xBF" + marker_file(70,
                                    [](int k, const auto& id, const auto& c) {
                                      return (k % 5 == 0 ? "\n  \n" : "") +
                                             one_line(k, id, c, k % 7 == 0 ? " 9 9\n" : "\n");
                                    })},
      {"repeats, commas and a slash past the codes",
       marker_file(70,
                   [](int k, const auto& id, const auto& c) {
                     std::string r = k % 2 ? id + "," : id;
                     r += " 10*" + std::to_string(c[0]) + " /";
                     return r + (k % 3 ? "\n" : " x\n");
                   })},
      {"a short record takes the next one's codes",
       marker_file(70, [](int k, const auto& id,
                          const auto& c) { return k == 33 ? id + " 1 2\n" : one_line(k, id, c); })},
      {"a third code makes a locus wide in a later run",
       marker_file(90,
                   [](int k, const auto& id, const auto& c) {
                     std::vector<int> d = c;
                     if (k == 61) d[2] = -5;
                     return one_line(k, id, d);
                   })},
      {"two bad codes: the first in file order", marker_file(90, bad_at({75, 20}, "2.5")), true},
      {"a bad code in a later block alone", marker_file(90, bad_at({80}, "300")), true},
      {"a null code", marker_file(90, bad_at({47}, ",,")), true},
      {"a slash before the codes end", marker_file(90, bad_at({58}, "/")), true},
      {"a count the counting pass ends",
       marker_file(90, [](int k, const auto& id,
                          const auto& c) { return k == 66 ? id + " 1 a\n" : one_line(k, id, c); })},
  };
  for (const Case& c : cases) {
    for (const bool share : {false, true}) {
      const std::string one = pass(c.marker, 1, share);
      EXPECT_EQ(one.starts_with("error"), c.fails) << c.name << ": " << one.substr(0, 200);
      for (const int threads : {2, 3, 4, 7}) {
        EXPECT_EQ(pass(c.marker, threads, share), one)
            << c.name << ", " << threads << " threads" << (share ? ", every other animal" : "");
      }
    }
  }
}

// The ID pass reads each counted record's ID again from the first value the counting pass kept:
// the value, its line and the message must be those of a read of the file there.
TEST(IdPass, ReadsTheIdsTheCountKept) {
  struct Case {
    const char* name;
    std::string marker;
    bool text_ids;
    const char* expect;  // the start of pass()'s text
  } cases[] = {
      {"a null ID", "7 1 2\n, 1 2\n", false,
       "error 2: marker.dat: line 2 (animal 2): a null value where the ID should be"},
      {"a slash for the ID", "7 1 2\n/ 1 2\n", false,
       "error 2: marker.dat: line 2 (animal 2): a slash ends the record before its ID"},
      {"a quoted integer", "7 1 2\n'8' 1 2\n", false,
       "error 2: marker.dat: line 2 (animal 2): ID ''8'' is not a 4-byte integer"},
      {"a bad ID after blank lines", "7 1 2\n\n  \n 8x 1 2\n", false,
       "error 2: marker.dat: line 4 (animal 2): ID '8x' is not a 4-byte integer"},
      {"an ID in a repeat", "2*7 1\n8 1 2\n", false, "ids 7 8"},
      {"a short record before a bad ID", "7 1\n2\n8 1 2\n9x 1 1\n", false,
       "error 2: marker.dat: line 4 (animal 3): ID '9x' is not a 4-byte integer"},
      {"a text ID with a blank", "a 1 2\n'b c' 1 2\n", true,
       "error 2: marker.dat: line 2 (animal 2): ID ''b c'' is not a text"},
      {"a text ID twice", "a 1 2\nb 1 2\n\n'a' 1 1\n", true,
       "error 2: marker.dat: line 4 (animal 3): ID 'a' is also that of animal 1; a genotyped "
       "animal has one record"},
      {"a null text ID", "a 1 2\n, 1 2\n", true,
       "error 2: marker.dat: line 2 (animal 2): a null value where the ID should be"},
  };
  for (const Case& c : cases) {
    const std::string got = pass(c.marker, 1, false, c.text_ids, "snp\n");
    EXPECT_EQ(got.substr(0, std::string(c.expect).size()), c.expect) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace relmat
