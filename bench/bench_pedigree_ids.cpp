// bench_pedigree_ids: the pedigree's reading with integer IDs and with text IDs, apart from what
// is computed from it: the survey's counting pass, then (text IDs) the code table's pass, then the
// reading and recoding of read_graph.
//
//   bench_pedigree_ids INT_PED TEXT_PED [REPEATS]
//
// INT_PED and TEXT_PED hold the same pedigree, with integer and with text IDs (bench_text_ids.sh
// writes both). Prints the records and the least wall time of REPEATS (5) readings of each.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/clock.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "pedigree/pedigree.hpp"
#include "state/id_table.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pedigree_ids INT_PED TEXT_PED [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  using namespace relmat;
  OutFile null = OutFile::create("/dev/null");
  RecordWriter console(null);
  std::ostringstream warn;
  double best_int = 1e30, best_text = 1e30, best_survey = 1e30;
  std::int32_t n = 0;
  for (int r = 0; r < repeats; ++r) {
    {
      const double t0 = wall_seconds();
      FreeReader in(argv[1]);
      n = count_pedigree(in);
      const pedigree::Graph g = pedigree::read_graph(&in, n, console, warn);
      best_int = std::min(best_int, wall_seconds() - t0);
    }
    {
      const double t0 = wall_seconds();
      FreeReader in(argv[2]);
      const std::int32_t m = count_pedigree(in);
      IdTable table(true);
      const double t1 = wall_seconds();
      survey_pedigree_ids(in, m, &table);
      best_survey = std::min(best_survey, wall_seconds() - t1);
      in.code_ids(table.pedigree_coder(warn));
      const pedigree::Graph g = pedigree::read_graph(&in, m, console, warn, &table);
      best_text = std::min(best_text, wall_seconds() - t0);
    }
  }
  std::printf(
      "%d records: integer IDs %.3f s, text IDs %.3f s (the code table's pass %.3f s; least of "
      "%d), text - integer %.3f s\n",
      n, best_int, best_text, best_survey, repeats, best_text - best_int);
  return 0;
}
