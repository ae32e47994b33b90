// Strict JSON reading, token by token, with positions.
//
// `JsonReader` reads one JSON text: exactly one value with white space
// around it, UTF-8 throughout, no comments, no trailing commas, at most
// `kMaxDepth` arrays and objects nested, no number whose exponent needs more
// than 31 bits ("number out of range"). Boost.JSON's parser validates the
// text a block ahead of the caller; the reader hands out the tokens in order
// and reports the parser's failure only once every token before it has been
// read. So a caller that stops on a failure of its own (a wrong type, a
// missing member) reports the first failure in text order, exactly as if the
// text were read in a single pass.
//
// Every failure, the reader's own and the caller's, carries the position
// where reading stopped, written "... at line L column C": L counts lines
// from 1, C counts the bytes of line L read so far, the offending byte
// included. C is 0 when nothing of the line has been read (an unexpected end
// right after a line break, say). The reader's own messages never quote the
// text.
//
// Keys may repeat as far as the reader is concerned; `read_fields` below
// refuses a repeated member of a record.
//
// A reader serves one thread; the text must outlive the reader and every
// view the reader hands out. Depends on Boost.JSON and the standard library
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::util {

struct JsonError {
  std::string message;     // what went wrong, without the position
  std::size_t offset = 0;  // bytes read when reading stopped
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
};

// `message` positioned after the first `offset` bytes of `text`.
JsonError json_error_at(std::string_view text, std::size_t offset, std::string message);

enum class JsonTokenKind : std::uint8_t {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,
  String,
  Number,
  True,
  False,
  Null,
};

struct JsonToken {
  JsonTokenKind kind = JsonTokenKind::Null;
  // Key and String: `text` is the part of the input between the quotes
  // (so the literal holds no escape). Usually so for a literal without
  // escapes, but not promised.
  bool verbatim = false;
  // Number: the literal has neither a fraction nor an exponent.
  bool integral = false;
  std::size_t begin = 0;  // offset of the token's first byte
  std::size_t end = 0;    // offset just past its last byte
  // Key and String: the text, escapes resolved. Number: the literal as
  // written. Valid until the reader's next call.
  std::string_view text;
};

// Where a text sits in the input: `size` bytes from `offset`.
struct JsonSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The next token, left unread; nullptr when reading fails there (see
  // `error`). Past the end of the value: a failure, "trailing characters"
  // or an unexpected end.
  const JsonToken* peek() { return head_ < queue_.size() ? &queue_[head_] : peek_more(); }
  // The next token, read; nullptr as for `peek`.
  const JsonToken* next() {
    const JsonToken* t = peek();
    if (t != nullptr) {
      ++head_;
      read_end_ = t->end;
    }
    return t;
  }
  // When the next value is a string with no backslash in it (so its text is
  // everything up to the next quote), reads it and returns where its text
  // sits in the input. The part of the text the parser has not validated
  // yet is skipped unchecked (memchr speed): the span may hold a control
  // character or invalid UTF-8 that strict reading refuses. Everything
  // around the string is read strictly, and positions stay exact. Otherwise
  // (another token, a key, a backslash, no closing quote, a failure) reads
  // nothing and returns nullopt: read the value with `peek`/`next`, which
  // report any failure.
  std::optional<JsonSpan> next_string_unchecked();
  // Reads the next value whole: a scalar, or an array or object with all it
  // holds.
  bool skip_value();
  // True when only white space follows the last token read; otherwise fails
  // with "trailing characters" at the first other byte.
  bool finish();

  // The first byte after the last token read that is not white space (the
  // separator before the next token, if there is one), or -1 at the end of
  // the text. Looks at the text only: says nothing about whether what
  // follows is well-formed.
  int peek_byte() const;
  // Bytes up to the end of the last token read.
  std::size_t offset() const noexcept { return read_end_; }
  std::string_view text() const noexcept { return text_; }

  // The caller's own failures: each records `message` at a position and
  // returns false. Reading fails from then on. `fail` is positioned at the
  // end of the last token read, `fail_peek` at the byte `peek_byte` shows
  // (counted as read) or at the end of the text.
  bool fail(std::string message) { return fail_at(read_end_, std::move(message)); }
  bool fail_peek(std::string message);
  bool fail_at(std::size_t offset, std::string message);

  bool failed() const noexcept;
  // The failure; only after a call returned false or nullptr.
  const JsonError& error() const;

 private:
  struct Impl;

  // Refills the queue from the parser.
  const JsonToken* peek_more();

  std::string_view text_;
  std::size_t read_end_ = 0;
  // Tokens of the block the parser read last, in text order; those before
  // `head_` have been read. Emptied (head_ at the end) on failure.
  std::vector<JsonToken> queue_;
  std::size_t head_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Reads the array at the reader (its "[" next): `item()` reads each element.
template <class Item>
bool read_items(JsonReader& r, Item&& item) {
  r.next();
  while (true) {
    const JsonToken* t = r.peek();
    if (t == nullptr) return false;
    if (t->kind == JsonTokenKind::ArrayEnd) {
      r.next();
      return true;
    }
    if (!item()) return false;
  }
}

// Reads the object at the reader (its "{" next): `member(key)` reads the
// value after each key. The key's text is valid until the reader moves on.
template <class Member>
bool read_members(JsonReader& r, Member&& member) {
  r.next();
  while (true) {
    const JsonToken* t = r.next();
    if (t == nullptr) return false;
    if (t->kind == JsonTokenKind::ObjectEnd) return true;
    if (!member(*t)) return false;
  }
}

// Reads the object at the reader (its "{" next) as a record of
// `seen.size()` members. `index(key)` gives the number of the member named
// `key`, or `seen.size()` for one the record does not have: that member is
// skipped, and may repeat. `read(i)` reads the value of member i. A member
// met twice fails with "duplicate field `{key}`" just after its second key.
// On return `seen[i]` tells whether member i was met.
template <class Index, class Read>
bool read_fields(JsonReader& r, std::span<bool> seen, Index&& index, Read&& read) {
  return read_members(r, [&](const JsonToken& key) {
    const std::size_t i = index(key.text);
    if (i >= seen.size()) return r.skip_value();
    if (seen[i]) return r.fail("duplicate field `" + std::string(key.text) + "`");
    seen[i] = true;
    return read(i);
  });
}

}  // namespace quarn::util
