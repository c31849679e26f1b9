/*
 * Runs the library's phases one at a time on a SingleRun, storing each result where the next phase
 * looks for it. The survey supplies the IDs and the animal count, the marker phase turns genotypes
 * into a coding, and the product of that coding goes into g.gmatrix, which has to be allocated
 * first. Adjustment and inversion then overwrite that array, so a writer outputs whatever the last
 * step left. Calls that take a Matrix borrow the array through Held.
 */
#include "support/single.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

#include "diag/diag.hpp"
#include "grm/grm.hpp"
#include "kernel/product.hpp"
#include "local/backend.hpp"
#include "pedigree/phase.hpp"
#include "sink/gfile.hpp"

namespace relmat::test {

namespace {

// A negative count becomes 0, so the casts to unsigned sizes below cannot wrap.
std::int64_t animals(const genomevar& g) { return std::max<std::int64_t>(g.nanimals, 0); }

// The run state's whole matrix as a Matrix for the duration of a phase.
class Held {
 public:
  // Takes the array out of the run state: until the destructor runs, reach it through this object
  // and not through g.
  Held(Array<double>& a, std::int64_t n) : a_(a), m_(whole_matrix(std::move(a), n)) {}
  // Puts back whatever array the Matrix holds by then, also when the phase throws.
  ~Held() { a_ = std::move(m_.a); }
  Matrix& operator*() { return m_; }
  // An empty array gives null, which is how adjust_g passes on that there is no A22.
  Matrix* get() { return m_.a.empty() ? nullptr : &m_; }

 private:
  Array<double>& a_;
  Matrix m_;
};

}  // namespace

void survey(SingleRun& g, genotype::Source& src, RecordWriter& console, std::ostream& warn) {
  genotype::Survey s = survey_genotypes(src, console, warn);
  g.nloci0 = s.nloci0;
  g.nanimals = s.nanimals;
  g.idtemp = std::move(s.ids);
  // Has to follow the move into idtemp, the list in which the base IDs are looked up.
  if (g.freqmethod == 10) find_base_animals(g, console);
}

void find_base_animals(SingleRun& g, RecordWriter& console) {
  g.basepos =
      relmat::find_base_animals({g.idtemp.data(), g.idtemp.size()},
                                {g.idbase.data(), static_cast<std::size_t>(g.nbase)}, console);
  g.nbase_found = static_cast<std::int32_t>(g.basepos.size());
}

Coding marker_phase(SingleRun& g, genotype::Source& src, RecordWriter& console,
                    std::ostream& warn) {
  GenotypePass pass = read_genotypes(g, src, {g.idtemp.data(), g.idtemp.size()}, console, warn);
  g.idnum = std::move(pass.idnum);
  Coding c = code_markers(g, g, std::move(pass.data), {g.basepos.data(), g.basepos.size()}, {},
                          console, warn);
  g.nloci = static_cast<std::int32_t>(c.coded.k);
  // Kept in g because adjust_g needs it after the coding has been handed to form_g.
  g.sum2pq = c.coded.sum2pq;
  return c;
}

void allocate_g(SingleRun& g, AllocationReporter& report) {
  const std::uint64_t n = static_cast<std::uint64_t>(animals(g));
  g.gmatrix = allocate<double>(report, "gmatrix", count_product(n, n));
}

void form_g(SingleRun& g, kernel::CodedGenotypes coded, AllocationReporter& report) {
  kernel::form_g(coded, g.gmatrix.data(), report);
}

void count_negatives(SingleRun& g) {
  LocalBackend be;
  Held gm(g.gmatrix, animals(g));
  g.nneg = relmat::count_negatives(*gm, be);
}

void adjust_g(SingleRun& g, RecordWriter& console) {
  LocalBackend be;
  Held gm(g.gmatrix, animals(g));
  Held am(g.amat11, animals(g));
  // The adjustment is stored in g, where invert_g picks it up through adjusted_of, so adjust
  // before inverting.
  grm::store(relmat::adjust_g(g, g, g.sum2pq, {g.basepos.data(), g.basepos.size()}, *gm, am.get(),
                              be, console),
             g);
}

bool invert_g(SingleRun& g, RecordWriter& console, double& logdet, std::string* cause,
              std::ostream* warn) {
  LocalBackend be;
  Held gm(g.gmatrix, animals(g));
  // Takes the warnings when the caller gave no stream, and is dropped on return.
  std::ostringstream unread;
  return relmat::invert_g(g, g, grm::adjusted_of(g), *gm, be, console, warn ? *warn : unread,
                          logdet, cause);
}

// The result points into g, so it is usable only while g lives and its arrays and files stay in
// place.
pedigree::PhaseInputs phase_inputs(SingleRun& g) {
  return {.pedigree = g.pedigree_in ? &*g.pedigree_in : nullptr,
          .records = g.npdg,
          .genotyped = g.idtemp.data(),
          .animals = g.nanimals,
          .base = g.base_in ? &*g.base_in : nullptr,
          .base_found = !g.basepos.empty()};
}

bool pedigree_phase(SingleRun& g, RecordWriter& console, std::ostream& warn,
                    const InputRegistry& inputs) {
  LocalBackend be;
  std::optional<pedigree::Pedigree> ped =
      pedigree::run_phase(g, phase_inputs(g), {.a22 = true}, be, console, warn, inputs);
  if (!ped) return false;
  g.gparent = std::move(ped->gparent);
  g.amat11 = std::move(ped->a22.a);
  return true;
}

void write_diagnostics(const SingleRun& g, std::ostream& warn, const InputRegistry& inputs) {
  LocalBackend be;
  // Measured before Held takes the array out of g.amat11; 3 animals need 9 entries, and with
  // another size no A is passed on.
  const bool with_a = g.amat11.size() == static_cast<std::size_t>(animals(g) * animals(g));
  // Held moves the arrays out and back, which a const reference forbids; the SingleRun behind `g`
  // must not itself be declared const.
  SingleRun& state = const_cast<SingleRun&>(g);
  Held gm(state.gmatrix, animals(g));
  Held am(state.amat11, animals(g));
  const Matrix* a = with_a ? am.get() : nullptr;
  relmat::write_diagnostics(g, {g.idnum.data(), g.idnum.size()},
                            {g.gparent.data(), g.gparent.size()}, *gm, a, be, warn, inputs,
                            check_formed(g, *gm, a, be));
}

void write_g_file(const SingleRun& g, const InputRegistry& inputs) {
  write_upper_text(file_name(g.gmatrixfile), g.gmatrix.data(), static_cast<std::size_t>(animals(g)),
                   g.idnum.data(), nullptr, inputs);
}

void write_inverse_file(const SingleRun& g, double logdet, const InputRegistry& inputs) {
  write_upper_text(file_name(g.igmatrixfile), g.gmatrix.data(),
                   static_cast<std::size_t>(animals(g)), g.idnum.data(), &logdet, inputs);
}

void write_g_binary(const SingleRun& g, const std::string& name, Precision p,
                    const InputRegistry& inputs) {
  // The file of G gets the locus count and no log-determinant; that of the inverse gets the
  // reverse.
  const double nloci = g.nloci;
  write_binary_result(name, p, g.gmatrix.data(), static_cast<std::size_t>(animals(g)),
                      g.idnum.data(), &nloci, nullptr, inputs);
}

void write_inverse_binary(const SingleRun& g, const std::string& name, Precision p, double logdet,
                          const InputRegistry& inputs) {
  write_binary_result(name, p, g.gmatrix.data(), static_cast<std::size_t>(animals(g)),
                      g.idnum.data(), nullptr, &logdet, inputs);
}

}  // namespace relmat::test
