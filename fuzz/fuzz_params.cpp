// The parameter-file parser over fuzzed text.
//
// The text is parsed from memory and, through a 16-byte buffer, from the file par.dat with the
// same content; both must give the same settings or the same failure. A failure must be an input
// error naming the file. A parsed file must leave every file name at exactly 150 characters,
// and the echo of the settings must be writable (into /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "base/reader.hpp"
#include "base/record.hpp"
#include "fuzz_support.hpp"
#include "genotype/source.hpp"
#include "run/params.hpp"
#include "state/genomevar.hpp"

namespace {

using relmat::fuzz::fail;

// Every setting, as one comparable text.
std::string settings(const relmat::genomevar& g) {
  std::string s;
  for (const std::string* f : {&g.mapfile, &g.mkfile, &g.pdgfile, &g.idbasefile, &g.gmatrixfile,
                               &g.igmatrixfile, &g.amatrixfile}) {
    if (f->size() != relmat::kFileNameLength)
      fail("a file name of " + std::to_string(f->size()) + " characters");
    s += *f + "|";
  }
  for (double d : {g.minmaf, g.p_amatrix, g.diag_add, g.g_add, g.diag_one}) {
    s.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
  for (std::int32_t i :
       {g.freqmethod, g.scalemethod, g.agscale, g.detneed, g.out_g, g.out_ig, g.out_a}) {
    s += "|" + std::to_string(i);
  }
  return s;
}

struct Result {
  bool ok = false;
  std::string value;  // settings + warning, or the status and message
};

Result parse(relmat::FreeReader& in) {
  Result r;
  relmat::genomevar g;
  std::vector<std::string> warnings;
  try {
    relmat::read_parameters(g, in, warnings);
  } catch (const relmat::Error& e) {
    if (e.status() != relmat::kExitInput)
      fail("parameter error with status " + std::to_string(e.status()));
    const std::string what = e.what();
    if (what.rfind("par.dat: ", 0) != 0) fail("parameter error not naming par.dat: " + what);
    r.value = what;
    return r;
  }
  // The genotype source is picked from the settings, which may name two sources: the run
  // refuses that as bad input naming the parameter file, and so must the pick here.
  std::unique_ptr<relmat::genotype::Source> source;
  try {
    source = relmat::genotype::make_source(g, "par.dat");
  } catch (const relmat::Error& e) {
    const std::string what = e.what();
    if (e.status() != relmat::kExitInput || what.rfind("par.dat: ", 0) != 0)
      fail("genotype source refused with status " + std::to_string(e.status()) + ": " + what);
    r.value = what;
    return r;
  }
  r.ok = true;
  r.value = settings(g);
  for (const std::string& w : warnings) r.value += "|" + w;
  static relmat::OutFile sink(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null", true);
  relmat::RecordWriter out(sink);
  relmat::write_echo(g, *source, out);
  sink.flush();
  return r;
}

// Drops a quoted token from a diagnostic: a token shown after a refill of the buffer may differ.
std::string without_token(const std::string& s) {
  const std::size_t q = s.find(": '");
  return q == std::string::npos ? s : s.substr(0, q);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relmat::fuzz::enter_scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  relmat::fuzz::write_file("par.dat", text);
  relmat::FreeReader mem = relmat::FreeReader::from_string(text, "par.dat");
  relmat::FreeReader file("par.dat", 16);
  const Result a = parse(mem);
  const Result b = parse(file);
  if (a.ok != b.ok ||
      (a.ok ? a.value != b.value : without_token(a.value) != without_token(b.value)))
    fail("memory and file parses differ:\n  " + a.value + "\n  " + b.value);
  return 0;
}
