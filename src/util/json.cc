#include "util/json.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace quarn::util {

namespace {

namespace bj = boost::json;

// Input handed to the parser per call. Bounds the tokens waiting to be read
// (at most one per byte) whatever the size of the text; a long string costs
// one token however many blocks it spans.
constexpr std::size_t kBlock = 64 * 1024;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// The start of the token after one that ends at `i`: past white space and
// the ',' or ':' between them, if any.
std::size_t token_start(std::string_view s, std::size_t i) {
  i = skip_ws(s, i);
  if (i < s.size() && (s[i] == ',' || s[i] == ':')) i = skip_ws(s, i + 1);
  return i;
}

// The end of the number starting at `i`, which the parser has accepted;
// `integral` tells whether it has neither fraction nor exponent.
std::size_t number_end(std::string_view s, std::size_t i, bool& integral) {
  auto digits = [&] {
    while (i < s.size() && is_digit(s[i])) ++i;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;  // a leading zero stands alone
  } else {
    digits();
  }
  integral = true;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    digits();
  }
  return i;
}

// The end (past the closing quote) of the string starting at `i`, which the
// parser has accepted.
std::size_t string_end(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// ---- Explaining a refusal --------------------------------------------------------
//
// Boost.JSON's error codes are coarse ("syntax error" for most things) and
// the offset where it stops is not always the offending byte: it stops at
// the start of a literal it refuses, before the digits of an escape, at the
// end of the text for a cut UTF-8 sequence. Mapping codes and offsets case
// by case would tie the messages to the parser's internals; instead the text
// is read again from the end of the last token the parser accepted, the
// structure by the grammar and the token there by its own rules, which
// names the problem and finds the offending byte. Only this path looks at
// the bytes of a token the parser refused.

struct Failure {
  std::string message;
  std::size_t offset;  // bytes read, the offending byte included
};

// Length of the valid UTF-8 sequence starting at s[0], or 0 when invalid.
std::size_t utf8_sequence_len(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

class Explainer {
 public:
  explicit Explainer(std::string_view s) : s_(s) {}

  Failure eof(std::string_view what) const {
    return {"EOF while parsing " + std::string(what), s_.size()};
  }

  Failure value(std::size_t i) const {
    if (i >= s_.size()) return eof("a value");
    switch (s_[i]) {
      case '"': return string(i);
      case 't': return word(i, "true");
      case 'f': return word(i, "false");
      case 'n': return word(i, "null");
      case '[':
      case '{': return {"recursion limit exceeded", i};  // the only way a container is refused
      default:
        if (s_[i] == '-' || is_digit(s_[i])) return number(i);
        return {"expected value", i + 1};
    }
  }

  // A key where a member may start (after "{" or ",").
  Failure key(std::size_t i) const {
    if (i >= s_.size()) return eof("an object");
    if (s_[i] == '"') return string(i);
    return {"key must be a string", i + 1};
  }

  Failure word(std::size_t i, std::string_view w) const {
    for (char c : w) {
      if (i >= s_.size()) return eof("a value");
      if (s_[i++] != c) return {"expected ident", i};
    }
    return unexplained(i);
  }

  Failure number(std::size_t i) const {
    auto bad = [&](std::size_t at) {
      return at >= s_.size() ? eof("a value") : Failure{"invalid number", at + 1};
    };
    auto digit = [&] { return i < s_.size() && is_digit(s_[i]); };
    if (s_[i] == '-') ++i;
    if (!digit()) return bad(i);
    if (s_[i] == '0') {
      ++i;
      if (digit()) return bad(i);
    } else {
      while (digit()) ++i;
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (!digit()) return bad(i);
      while (digit()) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digit()) return bad(i);
      while (digit()) ++i;
    }
    // Well-formed: refused for an exponent beyond what the parser counts.
    return {"number out of range", i};
  }

  Failure string(std::size_t i) const {
    ++i;  // opening quote
    while (true) {
      if (i >= s_.size()) return eof("a string");
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') return unexplained(i);
      if (c < 0x20) return {"control character (\\u0000-\\u001F) found while parsing a string", i + 1};
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence_len(s_.substr(i));
        if (len == 0) return {"invalid unicode code point", i + 1};
        i += len;
        continue;
      }
      ++i;
      if (c != '\\') continue;
      if (i >= s_.size()) return eof("a string");
      const char e = s_[i++];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
      if (e != 'u') return {"invalid escape", i};
      std::uint32_t cp = 0;
      if (auto f = hex4(i, cp)) return *f;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return {"lone leading surrogate in hex escape", i};
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= s_.size() || s_[i] != '\\' || s_[i + 1] != 'u') {
          return {"unexpected end of hex escape", i};
        }
        i += 2;
        if (auto f = hex4(i, cp)) return *f;
        if (cp < 0xDC00 || cp > 0xDFFF) return {"lone leading surrogate in hex escape", i};
      }
    }
  }

  // Where the rules above find nothing wrong although the parser stopped:
  // not expected to happen; says so rather than guess.
  Failure unexplained(std::size_t i) const { return {"invalid JSON", std::min(i + 1, s_.size())}; }

 private:
  std::optional<Failure> hex4(std::size_t& i, std::uint32_t& out) const {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= s_.size()) return eof("a string");
      const char c = s_[i++];
      std::uint32_t d;
      if (is_digit(c)) {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return Failure{"invalid escape", i};
      }
      out = (out << 4) | d;
    }
    return std::nullopt;
  }

  std::string_view s_;
};

}  // namespace

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError json_error_at(std::string_view text, std::size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  JsonError e{std::move(message), offset, 1, offset};
  const char* p = text.data();
  const char* const end = text.data() + offset;
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    p = static_cast<const char*>(nl) + 1;
    ++e.line;
  }
  e.column = static_cast<std::size_t>(end - p);
  return e;
}

// ---- The reader -----------------------------------------------------------------

struct JsonReader::Impl {
  // What the parser saw last, for explaining where it stopped.
  enum class After : std::uint8_t { Nothing, Begin, Key, Value };

  // Receives the parser's events and queues tokens. Positions are tracked
  // here, not taken from the parser: each token starts where the grammar
  // puts it after the previous one.
  struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Handler(Impl* impl) : r(impl) {}
    Impl* r;

    using ec_t = boost::system::error_code;
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return r->open(JsonTokenKind::ObjectBegin); }
    bool on_object_end(std::size_t, ec_t&) { return r->close(JsonTokenKind::ObjectEnd); }
    bool on_array_begin(ec_t&) { return r->open(JsonTokenKind::ArrayBegin); }
    bool on_array_end(std::size_t, ec_t&) { return r->close(JsonTokenKind::ArrayEnd); }
    bool on_key_part(bj::string_view s, std::size_t, ec_t&) { return r->text_part(s); }
    bool on_key(bj::string_view s, std::size_t, ec_t&) { return r->text_done(s, JsonTokenKind::Key); }
    bool on_string_part(bj::string_view s, std::size_t, ec_t&) { return r->text_part(s); }
    bool on_string(bj::string_view s, std::size_t, ec_t&) {
      return r->text_done(s, JsonTokenKind::String);
    }
    bool on_number_part(bj::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, ec_t& ec) { return r->number(ec); }
    bool on_uint64(std::uint64_t, bj::string_view, ec_t& ec) { return r->number(ec); }
    bool on_double(double, bj::string_view, ec_t& ec) { return r->number(ec); }
    bool on_bool(bool b, ec_t&) {
      return b ? r->word(JsonTokenKind::True, 4) : r->word(JsonTokenKind::False, 5);
    }
    bool on_null(ec_t&) { return r->word(JsonTokenKind::Null, 4); }
    bool on_comment_part(bj::string_view, ec_t&) { return true; }
    bool on_comment(bj::string_view, ec_t&) { return true; }
  };

  static bj::parse_options options() {
    bj::parse_options o;
    o.max_depth = kMaxDepth;
    return o;
  }

  explicit Impl(JsonReader& r) : reader(r), text(r.text_), parser(options(), this) {}

  JsonReader& reader;
  std::string_view text;
  bj::basic_parser<Handler> parser;

  // ---- Producing (the parser's side) ----
  std::size_t fed = 0;         // bytes handed to the parser
  bool stopped = false;        // the parser takes no more input
  std::optional<JsonError> refusal;  // why the parser stopped, once the queue is read
  std::optional<Failure> own_refusal;  // set by the handler when it stops the parser itself
  std::size_t pos = 0;         // end of the last token queued
  // Arrays and objects open around the next token; bit k: level k + 1 is
  // an object. The parser never opens more than kMaxDepth.
  std::size_t depth = 0;
  std::bitset<kMaxDepth> object_levels;
  After after = After::Nothing;
  // The string being received: where it starts, and its text so far, in the
  // input (verbatim) or in the arena.
  bool in_text = false;
  bool text_verbatim = true;
  std::size_t text_begin = 0;
  std::size_t text_at = 0;
  std::size_t text_size = 0;
  // Set while the parser receives a string whose body it skips, to where the
  // body ends.
  std::optional<std::size_t> skipped_close;

  // Texts of the queued tokens that are not in the input (escapes
  // resolved), and which tokens point into it: the views are set once the
  // parser's call returns, as the arena may move while it grows.
  std::string arena;
  struct ArenaText {
    std::size_t token;
    std::size_t at;
    std::size_t size;
  };
  std::vector<ArenaText> arena_texts;

  std::optional<JsonError> error;

  void push(JsonTokenKind kind, std::size_t begin, std::size_t end, std::string_view t = {},
            bool verbatim = false, bool integral = false) {
    pos = end;
    JsonToken& token = reader.queue_.emplace_back();
    token.kind = kind;
    token.verbatim = verbatim;
    token.integral = integral;
    token.begin = begin;
    token.end = end;
    token.text = t;
  }

  void value_done() { after = After::Value; }

  bool open(JsonTokenKind kind) {
    const std::size_t b = token_start(text, pos);
    push(kind, b, b + 1);
    object_levels[depth++] = kind == JsonTokenKind::ObjectBegin;
    after = After::Begin;
    return true;
  }

  bool close(JsonTokenKind kind) {
    const std::size_t b = token_start(text, pos);
    push(kind, b, b + 1);
    --depth;
    value_done();
    return true;
  }

  bool word(JsonTokenKind kind, std::size_t len) {
    const std::size_t b = token_start(text, pos);
    push(kind, b, b + len);
    value_done();
    return true;
  }

  bool number(boost::system::error_code& ec) {
    const std::size_t b = token_start(text, pos);
    bool integral = true;
    const std::size_t e = number_end(text, b, integral);
    // A leading zero followed by a digit is refused here: the parser reads
    // "01" as 0 followed by a stray 1.
    const bool zero = text[e - 1] == '0' && (e - b == 1 || (e - b == 2 && text[b] == '-'));
    if (zero && e < text.size() && is_digit(text[e])) {
      own_refusal = Failure{"invalid number", e + 1};
      ec = bj::error::syntax;
      return false;
    }
    push(JsonTokenKind::Number, b, e, text.substr(b, e - b), false, integral);
    value_done();
    return true;
  }

  bool text_part(bj::string_view s) {
    if (!in_text) {
      in_text = true;
      text_verbatim = true;
      text_begin = token_start(text, pos);
      text_at = text_begin + 1;
      text_size = 0;
    }
    if (s.empty()) return true;
    // A part inside the input right where the text so far ends continues a
    // verbatim text; anything else (an escape resolved in the parser's own
    // buffer) moves the text into the arena.
    if (text_verbatim && s.data() == text.data() + text_at + text_size) {
      text_size += s.size();
      return true;
    }
    if (text_verbatim) {
      text_verbatim = false;
      const std::size_t from = text_at;
      text_at = arena.size();
      arena.append(text.data() + from, text_size);
    }
    arena.append(s.data(), s.size());
    text_size += s.size();
    return true;
  }

  bool text_done(bj::string_view s, JsonTokenKind kind) {
    text_part(s);
    in_text = false;
    if (skipped_close) {
      // Ends a string whose body the parser was only partly shown.
      text_size = *skipped_close - text_at;
      skipped_close.reset();
    }
    const std::size_t end =
        text_verbatim ? text_at + text_size + 1 : string_end(text, text_begin);
    if (text_verbatim) {
      push(kind, text_begin, end, text.substr(text_at, text_size), true);
    } else {
      arena_texts.push_back({reader.queue_.size(), text_at, text_size});
      push(kind, text_begin, end);
    }
    if (kind == JsonTokenKind::Key) {
      after = After::Key;
    } else {
      value_done();
    }
    return true;
  }

  // Hands the parser its next block; false when it takes no more.
  bool feed() {
    if (stopped) return false;
    drop_queue();
    write(block_size());
    return true;
  }

  // The next block's size: kBlock, stretched so that it never ends inside an
  // escape sequence or a multi-byte character. Boost.JSON 1.81's parser, once
  // a string has taken its escaped path, overruns its 4 KiB string buffer
  // when it resumes in the middle of either: it clips the resumed input to
  // the whole buffer, forgetting the bytes it carried over. So a block whose
  // last 12 bytes (a surrogate pair's length) hold a backslash, or whose last
  // 3 bytes hold the lead byte of a UTF-8 sequence, grows until they do not.
  // Outside strings either byte is refused anyway.
  std::size_t block_size() const {
    constexpr std::size_t kLongestEscape = 12;
    constexpr std::size_t kLongestTail = 3;  // a 4-byte character's continuation
    const auto splits = [&](std::size_t end) {
      const std::size_t esc = end - std::min(end - fed, kLongestEscape);
      if (text.substr(esc, end - esc).find('\\') != std::string_view::npos) return true;
      for (std::size_t i = end - std::min(end - fed, kLongestTail); i < end; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0xC0) return true;
      }
      return false;
    };
    std::size_t end = std::min(fed + kBlock, text.size());
    while (end < text.size() && splits(end)) end = std::min(end + kLongestEscape, text.size());
    return end - fed;
  }

  // Empties the queue, every token in it having been read.
  void drop_queue() {
    reader.queue_.clear();
    reader.head_ = 0;
    arena_texts.clear();
    // Only a text still being received keeps its part of the arena.
    if (in_text && !text_verbatim) {
      arena.erase(0, text_at);
      text_at = 0;
    } else {
      arena.clear();
    }
  }

  // Hands the parser the `n` bytes from `fed`, queueing what they complete.
  void write(std::size_t n) {
    const bool more = fed + n < text.size();
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(more, text.data() + fed, n, ec);
    for (const ArenaText& a : arena_texts) {
      reader.queue_[a.token].text = std::string_view(arena).substr(a.at, a.size);
    }
    if (ec) {
      stopped = true;
      refusal = explain(fed + used);
      return;
    }
    fed += used;
    // Stopping short without an error: the value ended and something other
    // than white space follows. The reader reports that when asked.
    if (used < n || !more) stopped = true;
  }

  // The string value next in the text, its body handed to the parser
  // unchecked, as in JsonReader::next_string_unchecked; queued as the only
  // token. False, with the parser where it was or refusing, when that does
  // not apply.
  bool skip_string() {
    if (stopped) return false;
    const bool value_next =
        depth == 0 ? after == After::Nothing : !object_levels[depth - 1] || after == After::Key;
    if (!value_next || (in_text && !text_verbatim)) return false;
    const std::size_t b = token_start(text, pos);
    if (b >= text.size() || text[b] != '"') return false;
    const std::size_t close = text.find('"', b + 1);
    if (close == std::string_view::npos || close < fed) return false;
    if (text.substr(b + 1, close - b - 1).find('\\') != std::string_view::npos) return false;
    // The parser stops within the string only after a whole character (an
    // ASCII byte ends one; a longer sequence may await its last bytes).
    if (fed > b + 1 && static_cast<unsigned char>(text[fed - 1]) >= 0x80) return false;
    drop_queue();
    if (fed <= b) {
      // The separator before the string and its opening quote.
      write(b + 1 - fed);
      if (stopped) return false;
    }
    // The parser goes on at the closing quote: to it, the string holds what
    // it has seen of the body so far.
    fed = close;
    skipped_close = close;
    write(block_size());
    return !reader.queue_.empty();
  }

  // Why the parser stopped at `stop`.
  JsonError explain(std::size_t stop) {
    if (own_refusal) return json_error_at(text, own_refusal->offset, std::move(own_refusal->message));
    const Explainer x(text);
    Failure f = [&]() -> Failure {
      std::size_t i = skip_ws(text, pos);
      const bool at_end = i >= text.size();
      if (depth == 0) {
        if (after == After::Nothing) return x.value(i);
        return at_end ? x.unexplained(stop) : Failure{"trailing characters", i + 1};
      }
      if (object_levels[depth - 1]) {
        switch (after) {
          case After::Begin: return x.key(i);
          case After::Key:
            if (at_end) return x.eof("an object");
            if (text[i] != ':') return {"expected `:`", i + 1};
            return x.value(skip_ws(text, i + 1));
          default:
            if (at_end) return x.eof("an object");
            if (text[i] != ',') return {"expected `,` or `}`", i + 1};
            i = skip_ws(text, i + 1);
            if (i < text.size() && text[i] == '}') return {"trailing comma", i + 1};
            return x.key(i);
        }
      }
      if (after == After::Begin) return x.value(i);
      if (at_end) return x.eof("a list");
      if (text[i] != ',') return {"expected `,` or `]`", i + 1};
      i = skip_ws(text, i + 1);
      if (i < text.size() && text[i] == ']') return {"trailing comma", i + 1};
      return x.value(i);
    }();
    return json_error_at(text, f.offset, std::move(f.message));
  }
};

JsonReader::JsonReader(std::string_view text) : text_(text) {
  // Room for the tokens of a typical response body in one allocation.
  queue_.reserve(std::min<std::size_t>(text.size() / 4, 2048) + 16);
  impl_ = std::make_unique<Impl>(*this);
}

JsonReader::~JsonReader() = default;

bool JsonReader::failed() const noexcept { return impl_->error.has_value(); }

const JsonError& JsonReader::error() const { return *impl_->error; }

const JsonToken* JsonReader::peek_more() {
  Impl& r = *impl_;
  while (head_ == queue_.size()) {
    if (r.error) return nullptr;
    if (r.refusal) {
      r.error = std::move(r.refusal);
      return nullptr;
    }
    if (!r.feed()) {
      // Past the end of the value.
      const std::size_t i = skip_ws(text_, read_end_);
      r.error = i < text_.size() ? json_error_at(text_, i + 1, "trailing characters")
                                 : json_error_at(text_, text_.size(), "EOF while parsing a value");
      return nullptr;
    }
  }
  return &queue_[head_];
}

std::optional<JsonSpan> JsonReader::next_string_unchecked() {
  if (failed()) return std::nullopt;
  if (head_ == queue_.size() && !impl_->refusal && !impl_->skip_string()) return std::nullopt;
  const JsonToken* t = peek();
  // Just queued by skip_string, or queued before it: then the parser has
  // checked the whole string.
  if (t == nullptr || t->kind != JsonTokenKind::String || !t->verbatim) return std::nullopt;
  next();
  return JsonSpan{t->begin + 1, t->end - t->begin - 2};
}

bool JsonReader::skip_value() {
  std::size_t depth = 0;
  do {
    const JsonToken* t = next();
    if (t == nullptr) return false;
    switch (t->kind) {
      case JsonTokenKind::ObjectBegin:
      case JsonTokenKind::ArrayBegin: ++depth; break;
      case JsonTokenKind::ObjectEnd:
      case JsonTokenKind::ArrayEnd:
        // An end where a value should start: the caller misread.
        if (depth == 0) return fail_at(t->begin + 1, "expected value");
        --depth;
        break;
      default: break;
    }
  } while (depth > 0);
  return true;
}

bool JsonReader::finish() {
  if (failed()) return false;
  if (peek_byte() != -1) return fail_peek("trailing characters");
  return true;
}

int JsonReader::peek_byte() const {
  const std::size_t i = skip_ws(text_, read_end_);
  return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1;
}

bool JsonReader::fail_peek(std::string message) {
  const std::size_t i = skip_ws(text_, read_end_);
  return fail_at(i < text_.size() ? i + 1 : text_.size(), std::move(message));
}

bool JsonReader::fail_at(std::size_t offset, std::string message) {
  if (!impl_->error) impl_->error = json_error_at(text_, offset, std::move(message));
  head_ = queue_.size();
  return false;
}

}  // namespace quarn::util
