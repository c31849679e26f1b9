// Free-format output records: the due blank, splitting of texts, unsplittable number fields and
// the 80-column lines, checked on the bytes that reach the file.
#include "base/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/outfile.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using namespace std::string_literals;

// One piece of a record for the tables below. kind decides which of text, i and r write_records
// passes on; the other two keep their defaults and are ignored.
struct Item {
  enum Kind { kText, kInt, kReal } kind;
  std::string text;
  std::int32_t i = 0;
  double r = 0;
};
Item T(std::string s) { return {Item::kText, std::move(s)}; }
Item I(std::int32_t v) { return {Item::kInt, {}, v}; }
Item R(double v) { return {Item::kReal, {}, 0, v}; }

// Writes each record through an OutFile on disk and returns the file's lines (without '\n').
std::vector<std::string> write_records(const std::vector<std::vector<Item>>& records) {
  test::TempDir dir;
  const std::string path = (dir.path() / "out.txt").string();
  {
    // The inner block ends the lives of the writer and the file before the bytes are read back,
    // with the writer, declared second, destroyed first.
    OutFile file = OutFile::create(path);
    RecordWriter w(file);
    for (const std::vector<Item>& record : records) {
      for (const Item& item : record) {
        if (item.kind == Item::kText) {
          w.text(item.text);
        } else if (item.kind == Item::kInt) {
          w.integer(item.i);
        } else {
          w.real(item.r);
        }
      }
      // A record with no items would still reach end(), so each inner vector stands for one
      // finished record.
      w.end();
    }
    // The checks are on the bytes on disk, so the file has to be closed before dir.read below.
    file.close();
  }
  const std::string bytes = dir.read("out.txt");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start is the first byte not yet assigned to a line. With "a\nb\n" it moves from 0 to 2 to 4,
  // which is the size; bytes after the last line feed are not pushed and leave start short of the
  // size.
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(bytes.substr(start, nl - start));
  }
  // EXPECT is needed here because the ASSERT macros return without a value and cannot be used in a
  // function that returns one. An empty file passes and gives no lines.
  EXPECT_EQ(start, bytes.size()) << "the output does not end with a line feed";
  return lines;
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// "0123456789" repeated and cut to n characters, so that a split shows where it happened.
std::string digits(std::size_t n) {
  std::string s;
  // The digit at position i is i % 10, so digits(12) is "012345678901" and a piece cut at 79
  // begins with '9'.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

const char* const kOne = "   1.00000000000000     ";  // the real 1.0 in its 24 columns
const char* const kFive = "           5";             // the integer 5 in its 12 columns

// The due blank counts towards the 80 columns. A number that does not fit moves whole: 1 + 55 + 24
// = 80 stays, 1 + 60 + 24 = 85 sends the real to the next line, where it gets no blank. A text is
// cut instead, and each continuation line starts with a blank of its own: 81 characters give 1 +
// 79 and then 1 + 2. A text of exactly 80 is the special case that drops the blank to stay on one
// line.
TEST(RecordWriter, Layouts) {
  // "Map file=" has 9 characters, so ten blanks bring it to 19. With the due blank that leaves 60
  // columns for the first part of name150, then 79, then the last 11.
  const std::string label19 = "Map file=" + blanks(10);
  const std::string name150 = digits(150);
  const std::string label60 = digits(60);
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> want;
  } cases[] = {
      {"a text record begins with the due blank", {T("abc")}, {" abc"}},
      {"an empty text gives a line of one blank", {T("")}, {" "}},
      {"a one-blank text gives two blanks", {T(" ")}, {"  "}},
      {"trailing blanks of a text are written", {T("ab  ")}, {" ab  "}},
      {"an integer first has no leading blank", {I(5)}, {kFive}},
      {"two integers and a real: 48 columns",
       {I(1), I(-2), R(1.0)},
       {"           1          -2" + std::string(kOne)}},
      {"a text then an integer", {T("ab"), I(5)}, {" ab" + std::string(kFive)}},
      {"an integer then a text: no blank due any more",
       {I(5), T("ab")},
       {std::string(kFive) + "ab"}},
      {"two texts: only the first gets the blank", {T("ab"), T("cd")}, {" abcd"}},
      {"a 60-character label and a real: the real moves to its own line",
       {T(label60), R(1.0)},
       {" "s + label60, kOne}},
      {"a 55-character label and a real fill 80 columns exactly",
       {T(label60.substr(0, 55)), R(1.0)},
       {" "s + label60.substr(0, 55) + kOne}},
      {"a 60-character label and an integer fit in 73 columns",
       {T(label60), I(5)},
       {" "s + label60 + kFive}},
      {"six integers fill 72 columns and the seventh wraps",
       {I(1), I(2), I(3), I(4), I(5), I(6), I(7)},
       {"           1           2           3           4           5           6",
        "           7"}},
      {"a text of 79 characters gets its blank", {T(digits(79))}, {" "s + digits(79)}},
      {"a text of 80 characters fills the line with no blank", {T(digits(80))}, {digits(80)}},
      {"a text of 81 characters is split after the blank",
       {T(digits(81))},
       {" "s + digits(79), " "s + digits(81).substr(79)}},
      {"a 19-character label and a 150-character name span 80, 80 and 12 columns",
       {T(label19), T(name150)},
       {" "s + label19 + name150.substr(0, 60), " "s + name150.substr(60, 79),
        " "s + name150.substr(139)}},
      {"a split text continues right after the previous item",
       {T(digits(70)), T(std::string(20, 'b'))},
       {" "s + digits(70) + std::string(9, 'b'), " "s + std::string(11, 'b')}},
      {"a real after a split text starts where the text ended",
       {T(digits(90)), R(1.0)},
       {" "s + digits(79), " "s + digits(90).substr(79) + kOne}},
      {"the five-item record of the factorisation message",
       {T("The leading minor of order "), I(5), T(" is not positive-definite"),
        T("(and therefore the matrix A itself is not positive-definite)"),
        T(" and the factorization could not be completed.")},
       {" The leading minor of order            5 is not positive-definite(and therefore ",
        " the matrix A itself is not positive-definite) and the factorization could not b",
        " e completed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer braces make a list of one record, so each case gets a new file and a writer with
    // no state from the case before.
    EXPECT_EQ(write_records({c.items}), c.want);
  }
}

// All five records go through one writer, which shows that end() resets its state: "b" gets a
// blank although the record before it began with an integer, and "c" gets one after a record that
// was split into 79 and 6 characters.
TEST(RecordWriter, EveryRecordStartsANewLineWithABlankDue) {
  EXPECT_EQ(write_records({{T("a")}, {I(5)}, {T("b")}, {T(digits(85))}, {T("c")}}),
            (std::vector<std::string>{" a", kFive, " b", " "s + digits(79),
                                      " "s + digits(85).substr(79), " c"}));
}

TEST(RecordWriter, LabelsAndOneItemRecords) {
  test::TempDir dir;
  const std::string path = (dir.path() / "out.txt").string();
  {
    OutFile file = OutFile::create(path);
    RecordWriter w(file);
    // label pads a short text to the given width, so "abc" takes 5 columns after the due blank,
    // and it cuts a long one, so "abcdef" at width 3 leaves "abc".
    w.label("abc", 5).integer(5).end();
    w.label("abcdef", 3).end();
    // line and blank finish their records themselves, with no end() after them. The record from
    // blank holds two blanks, not an empty line.
    w.line("text");
    w.blank();
    // Counts past the 4-byte range keep 12 columns while they fit, then widen.
    w.integer(std::int64_t{5}).integer(std::int64_t{5000000000}).end();
    // This value needs 15 characters with its sign, so it is written in full with no padding,
    // while 5000000000 has 10 digits and still gets two blanks in front.
    w.integer(std::int64_t{-12345678901234}).end();
    file.close();
  }
  EXPECT_EQ(dir.read("out.txt"), " abc  " + std::string(kFive) + "\n abc\n text\n  \n" + kFive +
                                     "  5000000000\n-12345678901234\n");
}

}  // namespace
}  // namespace relmat
