// FreeReader: list-directed (free-format) input records over one large reused buffer.
//
// A request is begin(), then one call per item, then end(). Each request starts at the start of
// the next unread line and end() discards the rest of the line it stopped in. Values are separated
// by blanks or tabs, by a comma with optional blanks around it, or by line ends; lines without a
// value are passed over. A comma right after another separator, or before the first value of a
// request, is a null value; a slash ends the request (items not yet read stay unchanged); r*v
// stands for r copies of v and r* for r nulls. Texts may be delimited by ' or " (a doubled
// delimiter stands for one). A line ends at LF, at CR LF or at a CR alone (classic Mac files), so
// all three read alike. A UTF-8 byte-order mark at the start of the file is skipped.
//
// Item calls return the item status; the caller decides what a status other than kOk means:
//   kOk     the item was filled;
//   kNull   a null value: the item is unchanged (a success for the request);
//   kEnded  a slash ended the request: this and every later item are unchanged (a success);
//   kEof    the file ended before a value was found;
//   kError  the value does not fit the item (the item is unchanged).
// After kEof or kError the caller stops the request; out_of_range() then tells a number that does
// not fit its item from a value of the wrong kind. Tokens are views into the buffer: nothing is
// allocated per token, and no line length limit applies. The buffer grows when one token outgrows
// it, up to the larger of its size and 1 MiB; a longer token, plain or delimited, is not held
// whole: its head is kept (enough for any text item) and the rest is passed over, so it reads as
// a cut text and as an error for a number. Open and read failures of the operating system throw
// Error(kExitInput), and so does an input whose size or modification time changes between passes
// (rewind() and check_unchanged() compare them with those at the open): "changed while being read".
// A reader from once() over a pipe or device throws at rewind() (InFile::kOnce).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/infile.hpp"

namespace relmat {

class FreeReader {
 public:
  enum Status { kOk, kNull, kEnded, kEof, kError };

  // Opens an existing file for reading; throws Error naming it when that fails. The buffer is
  // `buffer_bytes`, or the size of the file when that is smaller.
  explicit FreeReader(std::string path, std::size_t buffer_bytes = std::size_t{4} << 20);
  // Opens a file read in one pass, from the start, never rewound: besides a regular file a pipe,
  // FIFO or character device will do (the parameter file). Its size() is 0 when not regular.
  static FreeReader once(std::string path, std::size_t buffer_bytes = std::size_t{4} << 20);
  // Reads from memory instead of a file (tests, fuzzing); `name` is used in diagnostics.
  static FreeReader from_string(std::string_view content, std::string name = "<memory>");
  // A piece of `whole`'s input that starts at the start of a line, past any byte-order mark
  // (records read on several threads): reads `content` from memory as `whole` would read it
  // there, under its name, with its token limit and with the line numbers going on after
  // `lines_before` lines.
  static FreeReader piece(std::string_view content, const FreeReader& whole,
                          std::int64_t lines_before);
  FreeReader(FreeReader&&) noexcept;
  FreeReader& operator=(FreeReader&&) = delete;
  ~FreeReader();

  void begin();
  void end();
  void rewind();
  // Within a request: true when nothing but blanks or tabs is left on the current line (the
  // blanks are passed over). Tells a value line that holds more than its value.
  bool rest_of_line_blank();
  // Within a request: the next character, not consumed; 0 at the end of the input.
  char peek();
  // Within a request, right after an item: the slash that cut the value (an unquoted name such
  // as data/map.dat read as "data") or that ended the request (kEnded), with what follows it up
  // to a blank, tab or line end, cut to 40 characters; empty when no slash did. What it passes
  // over is no longer read: a caller ends the request after it.
  std::string slash_tail();

  // Text of `len` characters, blank-padded or cut.
  Status text(char* dst, std::size_t len);
  Status int32(std::int32_t& v);
  // IDs as text: from here on int32() takes any token and gives what `coder` makes of it (which
  // may throw an Error naming the file and line, from the reader it is given). Null: integers.
  using IdCoder = std::function<std::int32_t(std::string_view token, const FreeReader& in)>;
  void code_ids(IdCoder coder) { coder_ = std::move(coder); }

  // The value token itself, a view into the buffer valid until the next item call or end() (an
  // ID as text); a token delimited by ' or " without a doubled delimiter loses its delimiters,
  // and one that holds a blank or tab inside them is kError.
  Status token(std::string_view& v);
  Status int8(std::int8_t& v);
  Status real(double& v);

  // Bulk reads for the marker passes, with a fast path for single-digit codes separated by
  // single blanks; both give what the same items read one by one give. int8s stops at the first
  // item whose status is not kOk and reports its index in `done` (after a kNull the caller goes
  // on with the next item). skip_reals passes over n values as real() would: a null counts as a
  // value and a slash ends the request with kOk (done = n); it stops only at kEof or kError, with
  // that item's index in `done`.
  Status int8s(std::int8_t* dst, std::size_t n, std::size_t& done);
  Status skip_reals(std::size_t n, std::size_t& done);

  // Between requests: moves the next n bytes of the input as they are into dst, fewer only at the
  // end of the input; returns how many. What comes after them reads as it would have.
  std::size_t take_bytes(char* dst, std::size_t n);

  const std::string& path() const { return path_; }
  // Bytes consumed since the last rewind, and the size of the input (progress of a pass).
  std::uint64_t offset() const { return dropped_ + pos_; }
  std::uint64_t size() const { return size_; }
  // 1-based line of the last value, null or slash token (or of the current position before any).
  std::int64_t line() const { return token_line_; }
  // Line ends consumed: between requests, the lines before the next request's first line.
  std::int64_t lines_read() const { return lines_done_; }
  // The last value token as read (cut to 40 characters), for diagnostics. It stays valid through
  // end() and through the refills of the buffer, until the next item call or rewind(), so a
  // caller may end the request before it quotes the token.
  std::string last_token() const;
  // The last value token whole as read (a view valid until the next item call; the head alone
  // of a token longer than the limit), for a caller that reads it again later.
  std::string_view last_value() const { return last_tok_; }
  // After kError: the token was a number of the item's kind (integer or real) out of its range.
  bool out_of_range() const { return range_; }
  // Throws Error(kExitInput) when the file's size or modification time is not what it was at the
  // open. rewind() checks it; a caller checks it after the last pass.
  void check_unchanged() const;

 private:
  FreeReader(std::string path, std::size_t buffer_bytes, std::optional<InFile> file);
  enum Kind { kValue, kNullValue, kSlash, kEnd, kBadRepeat };
  Kind next(std::string_view& tok);
  bool avail(std::size_t rel);  // ensures buf_[pos_ + rel] exists; false at end of file
  void fill();
  void skip_bom();
  std::size_t scan_plain(std::size_t rel);
  std::size_t scan_quoted(std::size_t rel);
  // Keeps the head of a token found longer than hold_ and moves past its first `rel` bytes.
  void cut_long(std::size_t rel);
  template <class F>
  Status item(F&& parse);
  // Consumes a run of plain single-digit codes (" d" each) at the current position, at most n,
  // storing them when kStore; returns how many. The common case of the marker passes.
  template <bool kStore>
  std::size_t digit_run(std::int8_t* dst, std::size_t n);

  std::string path_;
  std::optional<InFile> file_;  // none when reading from memory
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool file_eof_ = false;
  std::uint64_t dropped_ = 0;    // bytes of the input before buf_[0]
  std::uint64_t size_ = 0;       // bytes of the input when it was opened
  std::int64_t lines_done_ = 0;  // line feeds consumed
  std::int64_t token_line_ = 1;
  std::string_view last_tok_;

  // Request state.
  bool first_ = true;        // no value or separator comma yet in this request
  bool comma_seen_ = false;  // the separator since the last value holds a comma
  bool ended_ = false;       // a slash ended the request
  std::int64_t repeat_left_ = 0;
  bool repeat_null_ = false;
  std::string repeat_tok_;
  static constexpr std::size_t kQuotedChars = 40;  // of a token quoted in a diagnostic
  static constexpr std::size_t kHoldBytes = std::size_t{1} << 20;
  static constexpr std::size_t kLongHead = 1024;  // kept of a token longer than hold_
  std::string saved_tok_;          // the last token, moved out of the buffer by a refill
  std::string long_tok_;           // the head of a token longer than hold_
  std::size_t hold_ = kHoldBytes;  // longest token held whole
  bool cut_ = false;               // the last token was longer than hold_
  bool range_ = false;             // the last item failed as a number out of range
  bool at_start_ = true;           // a byte-order mark may still be skipped
  IdCoder coder_;                  // IDs as text, when set
};

// Parsers of one token. Each returns false when the token is not of the kind (or out of range)
// and leaves `v` unchanged then. Accepted: integers [+-]digits; reals [+-]digits[.digits] or
// [+-].digits, optionally followed by E, e, D or d, an optional sign and digits.
bool parse_int32(std::string_view tok, std::int32_t& v);
bool parse_int8(std::string_view tok, std::int8_t& v);
bool parse_real(std::string_view tok, double& v);
// The grammar alone: true for a token an integer / real item would take if it were in range.
bool looks_integer(std::string_view tok);
bool looks_real(std::string_view tok);

}  // namespace relmat
