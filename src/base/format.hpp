// Number fields of the free-format record layout, formatted into caller buffers.
//
// Contract: each function writes exactly the field width given and returns nothing; it does not
// allocate and does not throw. Rounding is to nearest on the exact binary value, ties to even.
//   int12: right-aligned in 12 columns, '-' for negatives, no '+'.
//   real24: 24 columns. The value is rounded to 15 significant digits; with k its decimal
//     exponent (10^(k-1) <= |r| < 10^k), 0 <= k <= 15 gives the fixed form (15 significant digits,
//     "0." when k = 0) right-aligned in 19 columns plus 5 blanks; otherwise, zero included, the
//     exponent form d.dddddddddddddddE+xxx (16 significant digits) right-aligned in 24.
//     NaN -> "NaN", infinities -> "Infinity" / "-Infinity", right-aligned.
//   f63: the F6.3 edit: 3 decimals right-aligned in 6 columns, "0." kept when there is room,
//     six asterisks when the rounded value needs more than 6 characters.
#pragma once

#include <cstdint>

namespace relmat {

inline constexpr int kInt12Width = 12;
inline constexpr int kReal24Width = 24;
inline constexpr int kF63Width = 6;

void format_int12(char* out, std::int32_t v);
void format_real24(char* out, double v);
void format_f63(char* out, double v);

namespace detail {
// The straightforward std::to_chars versions: the fast paths above defer to them outside their
// range, and tests and benchmarks compare against them.
void format_real24_reference(char* out, double v);
void format_f63_reference(char* out, double v);
}  // namespace detail

}  // namespace relmat
