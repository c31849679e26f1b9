// Large arrays of the run and the one allocation helper.
//
// Array<T> owns n elements of a trivially copyable T in anonymous memory (zero-filled by the
// kernel; large regions are advised for transparent huge pages, which makes their first touch
// several times cheaper on this kind of machine). It frees its memory on destruction or reset().
// allocate<T>(console, name, n) is the only way the phases obtain large arrays: when the size
// overflows, exceeds the memory the machine has available, or the mapping fails, it writes
// "allocate <name> Failed" on the console and throws Error(kExitMemory) with the size needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace relmat {

class RecordWriter;

void* map_bytes(std::size_t bytes);  // nullptr on failure
void unmap_bytes(void* p, std::size_t bytes);
// Bytes the machine can still give (MemAvailable), or SIZE_MAX when unknown.
std::uint64_t available_memory();
// Overridable in tests: the limit allocate() compares against (0 = use available_memory()).
void set_memory_limit_for_tests(std::uint64_t bytes);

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

// Throws after writing the allocation line; `n` is an element count formed in 64 bits.
[[noreturn]] void allocation_failed(RecordWriter& console, std::string_view name,
                                    std::uint64_t n, std::size_t elem_bytes);
void* allocate_bytes(RecordWriter& console, std::string_view name, std::uint64_t n,
                     std::size_t elem_bytes);

template <class T>
Array<T> allocate(RecordWriter& console, std::string_view name, std::uint64_t n) {
  void* p = allocate_bytes(console, name, n, sizeof(T));
  return Array<T>(static_cast<T*>(p), static_cast<std::size_t>(n));
}

// Product of two counts as an element count, checked for overflow of 64 bits.
std::uint64_t count_product(std::uint64_t a, std::uint64_t b);

}  // namespace relmat
