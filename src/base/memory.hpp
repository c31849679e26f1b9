// Large arrays of the run and the one allocation helper.
//
// Array<T> owns n elements of a trivially copyable T in anonymous memory (zero-filled by the
// kernel; large regions are advised for transparent huge pages, which makes their first touch
// several times cheaper on this kind of machine). It frees its memory on destruction or reset().
// allocate<T>(report, name, n) is the only way the phases obtain large arrays: when the size
// overflows, exceeds the tightest memory limit that applies (memory_limit()), or the mapping
// fails, it tells `report` the array's name (the console then says "allocate <name> Failed")
// and throws Error(kExitMemory) with the size needed and the limit that refused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace relmat {

// Hears of an allocation that failed, by the array's name, before the error is thrown.
class AllocationReporter {
 public:
  virtual void allocation_failed(std::string_view name) = 0;

 protected:
  ~AllocationReporter() = default;
};

void* map_bytes(std::size_t bytes);  // nullptr on failure
void unmap_bytes(void* p, std::size_t bytes);

// Where the limits are read: the system's own files, or fixtures in tests.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";          // MemAvailable
  std::string self_cgroup = "/proc/self/cgroup";  // the process's own cgroups
  std::string cgroup_root = "/sys/fs/cgroup";     // v2 here, v1 controllers as <root>/memory
  std::string self_statm = "/proc/self/statm";    // address space already mapped (pages)
  std::optional<std::uint64_t> address_space;     // RLIMIT_AS; unset: getrlimit
  std::uint64_t margin = 0;  // kept free under MemAvailable and every cgroup limit
};

inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The bytes the process can still allocate under the tightest limit that applies, and which
// limit that is: MemAvailable; cgroup v2 memory.max and cgroup v1 memory.limit_in_bytes of the
// process's cgroup and of each cgroup above it (minus what the group uses besides the page
// cache), each less sources.margin; RLIMIT_AS minus the address space already mapped and the
// space held back by set_address_space_reserve(). {kNoLimit, ""} when none is known. Reads small
// files; never throws.
struct MemoryLimit {
  std::uint64_t bytes = kNoLimit;
  std::string what;         // "MemAvailable", "cgroup memory.max", ...
  std::uint64_t total = 0;  // the limit itself (cgroups, ulimit -v); MemAvailable's value
};
MemoryLimit memory_limit(const MemorySources& sources = {});

// What a run maps on top of its arrays, which allocate() keeps free under MemAvailable and the
// cgroup limits so that the kernel never has to kill the run: 64 MiB for the libraries, the
// writers' buffers and the kernels' scratch, and for every thread of the budget the work memory
// it touches at the run's sizes (thread_work_bytes of the matrix order set by
// set_matrix_order()).
std::uint64_t run_margin();
// The memory one thread touches beside the arrays when the BLAS works on matrices of order n:
// its share of the packed blocks, which grow with n up to OpenBLAS's block sizes (about 28 MiB
// at n >= 13,824), its stack and scratch.
std::uint64_t thread_work_bytes(std::uint64_t n);
// The order of the largest matrix the run's BLAS calls will see (the genotyped animals), once
// known; 0 before.
void set_matrix_order(std::uint64_t n);

// Where allocate() says that it lowered the thread budget to fit a memory limit (standard error
// of the run); nullptr: nowhere. Under MemAvailable or a cgroup limit an array that fits only
// with the margin of fewer threads lowers the budget to the most threads that leave it room,
// with a warning, before the array is refused.
void set_memory_warnings(std::ostream* err);
// Where a stage says that a memory limit made it take a slower method: the same stream, or
// nullptr.
std::ostream* memory_warnings();

// Address space that libraries will map later on their own (the BLAS work buffers), kept free by
// every allocation under RLIMIT_AS. `use` returns, from one reading of the mappings, the space
// mapped and the space still to come: one snapshot, so that a buffer mapped while the check runs
// is counted once, as mapped or as to come, never twice or not at all. nullptr: none.
struct AddressSpaceUse {
  std::uint64_t mapped = 0, pending = 0;
};
void set_address_space_reserve(AddressSpaceUse (*use)());
// RLIMIT_AS, or kNoLimit without one.
std::uint64_t address_space_limit();
// The address ranges [first, second) of the arrays mapped by map_bytes() and not yet unmapped,
// so that another mapping's count can leave them out.
std::vector<std::pair<std::uint64_t, std::uint64_t>> own_mappings();
// RLIMIT_AS minus the address space mapped now (not minus the reserve); kNoLimit without one.
std::uint64_t address_space_left(const MemorySources& sources = {});

// Overridable in tests: the limit allocate() compares against (0 = memory_limit()).
void set_memory_limit_for_tests(std::uint64_t bytes);

// Under an address-space limit (RLIMIT_AS) every thread that allocates would map a malloc arena of
// its own, 64 MiB of address space whether used or not, at a moment that depends on timing: the
// checks above could not count it. With a limit set, all threads share the main arena instead
// (a run's large arrays are mapped directly, so sharing costs no speed). Call before any thread
// starts.
void share_malloc_arena_under_address_limit();

template <class T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Array() = default;
  Array(T* p, std::size_t n) : p_(p), n_(n) {}
  Array(Array&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Array& operator=(Array&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Array() { reset(); }

  void reset() {
    if (p_) unmap_bytes(p_, n_ * sizeof(T));
    p_ = nullptr;
    n_ = 0;
  }
  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

// Throws after reporting the name; `n` is an element count formed in 64 bits.
[[noreturn]] void allocation_failed(AllocationReporter& report, std::string_view name,
                                    std::uint64_t n, std::size_t elem_bytes);
void* allocate_bytes(AllocationReporter& report, std::string_view name, std::uint64_t n,
                     std::size_t elem_bytes);

// Refuses as allocate() would, without allocating: for arrays that must fit together later.
void check_allocatable(AllocationReporter& report, std::string_view name, std::uint64_t n,
                       std::size_t elem_bytes);

// Whether allocate() would accept n elements of elem_bytes now, without reporting anything: for
// a choice between methods of different memory needs.
bool allocatable(std::uint64_t n, std::size_t elem_bytes);

template <class T>
Array<T> allocate(AllocationReporter& report, std::string_view name, std::uint64_t n) {
  void* p = allocate_bytes(report, name, n, sizeof(T));
  return Array<T>(static_cast<T*>(p), static_cast<std::size_t>(n));
}

// Product of two counts as an element count, checked for overflow of 64 bits.
std::uint64_t count_product(std::uint64_t a, std::uint64_t b);

}  // namespace relmat
