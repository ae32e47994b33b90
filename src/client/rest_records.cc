#include "client/rest_records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/text.h"

namespace quarn::client {

// ---- Writing ----------------------------------------------------------------

namespace {

void write_string(std::string& out, std::string_view s) { util::append_json_string(out, s); }

// Writes "{", the members in call order with commas, "}".
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, k);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view k, std::string_view v) { write_string(key(k), v); }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  template <class Int>
  void opt_int(std::string_view k, const std::optional<Int>& v) {
    if (v) key(k) += fmt::format("{}", *v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_parameter(std::string& out, const StatementParameter& p) {
  ObjectWriter w(out);
  w.opt_text("name", p.name);
  w.opt_int("ordinal", p.ordinal);
  w.text("type", p.type);
  if (p.value) {
    w.text("value", *p.value);
  } else {
    w.key("value") += "null";
  }
}

void write_query_tag(std::string& out, const QueryTag& t) {
  ObjectWriter w(out);
  w.text("key", t.key);
  w.opt_text("value", t.value);
}

template <class T, class F>
void write_list(std::string& out, const std::vector<T>& items, F write_item) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_item(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string ExecuteStatementRequest::to_json() const {
  std::string out;
  out.reserve(128 + statement.size());
  {
    ObjectWriter w(out);
    w.text("warehouse_id", warehouse_id);
    w.text("statement", statement);
    w.opt_text("session_id", session_id);
    w.opt_text("catalog", catalog);
    w.opt_text("schema", schema);
    w.text("disposition", disposition);
    w.text("format", format);
    w.opt_text("wait_timeout", wait_timeout);
    w.opt_text("on_wait_timeout", on_wait_timeout);
    w.opt_int("row_limit", row_limit);
    w.opt_text("result_compression", result_compression);
    if (!parameters.empty()) write_list(w.key("parameters"), parameters, write_parameter);
    if (!query_tags.empty()) write_list(w.key("query_tags"), query_tags, write_query_tag);
  }
  return out;
}

std::string CreateSessionRequest::to_json() const {
  std::string out;
  {
    ObjectWriter w(out);
    w.text("warehouse_id", warehouse_id);
    w.opt_text("catalog", catalog);
    w.opt_text("schema", schema);
    if (!session_confs.empty()) {
      ObjectWriter confs(w.key("session_confs"));
      for (const auto& [k, v] : session_confs) confs.text(k, v);
    }
  }
  return out;
}

// ---- States -----------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 6> kStateWireNames = {"PENDING", "RUNNING", "SUCCEEDED",
                                                             "FAILED",  "CANCELED", "CLOSED"};
constexpr std::array<std::string_view, 6> kStateNames = {"Pending", "Running",  "Succeeded",
                                                         "Failed",  "Canceled", "Closed"};
}  // namespace

std::string_view wire_name(StatementState state) noexcept {
  return kStateWireNames[static_cast<std::size_t>(state)];
}

std::string_view to_string(StatementState state) noexcept {
  return kStateNames[static_cast<std::size_t>(state)];
}

// ---- Base64 -----------------------------------------------------------------

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kBase64Table = make_base64_table();

// Decoding tables for one whole group of four symbols: entry c of table k
// holds the bits symbol c contributes when it stands at place k of the group,
// already moved to where they land in the three output bytes read as a
// little-endian word (byte 0 in bits 0-7). A byte outside the alphabet sets
// bit 24 instead, so OR-ing the four entries both decodes the group and
// flags any foreign byte in it with a single test.
constexpr std::uint32_t kBase64Bad = 0x01000000u;

constexpr std::array<std::uint32_t, 256> make_group_table(int place) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const int v = kBase64Table[c];
    if (v < 0) {
      t[c] = kBase64Bad;
      continue;
    }
    const auto u = static_cast<std::uint32_t>(v);
    switch (place) {
      case 0: t[c] = u << 2; break;
      case 1: t[c] = (u >> 4) | ((u & 0x0F) << 12); break;
      case 2: t[c] = ((u >> 2) << 8) | ((u & 0x03) << 22); break;
      default: t[c] = u << 16; break;
    }
  }
  return t;
}
constexpr auto kGroup0 = make_group_table(0);
constexpr auto kGroup1 = make_group_table(1);
constexpr auto kGroup2 = make_group_table(2);
constexpr auto kGroup3 = make_group_table(3);

inline std::uint32_t decode_group(const unsigned char* in) {
  return kGroup0[in[0]] | kGroup1[in[1]] | kGroup2[in[2]] | kGroup3[in[3]];
}

// The error for the first byte outside the alphabet in text[0, end).
RecordReadError first_invalid_symbol(std::string_view text, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kBase64Table[c] < 0) return RecordReadError{fmt::format("Invalid symbol {}, offset {}.", c, i)};
  }
  return RecordReadError{"Invalid base64 text"};  // not reached: the caller saw a foreign byte
}

}  // namespace

// Checks come in a fixed order, so one text always gets the same message: a
// foreign byte (the first one) before a bad length, before bad padding,
// before non-zero unused bits in the last symbol. The checks of the whole
// groups ride along with decoding them; only a failure rescans to find the
// offset to report.
ReadResult<std::string> decode_base64_strict(std::string_view text) {
  const std::size_t n = text.size();
  // Padding may only be the final run of "="; any other "=" or foreign byte
  // is an invalid symbol at its offset.
  std::size_t pad = 0;
  while (pad < n && pad < 2 && text[n - 1 - pad] == '=') ++pad;
  const std::size_t data_len = n - pad;
  const std::size_t groups = data_len / 4;
  const std::size_t rem = data_len % 4;
  for (std::size_t i = groups * 4; i < data_len; ++i) {
    if (kBase64Table[static_cast<unsigned char>(text[i])] < 0) {
      // A foreign byte in a whole group comes first, if there is one.
      return std::unexpected(first_invalid_symbol(text, data_len));
    }
  }
  const std::size_t tail_bytes = rem == 2 ? 1 : rem == 3 ? 2 : 0;
  const std::size_t out_len = groups * 3 + tail_bytes;

  std::string out;
  bool bad = false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // One spare byte: each group is stored as a 4-byte word, the fourth byte
  // being overwritten by the next group (or dropped by the final size). The
  // buffer is not zero-filled first: every byte kept is written here.
  out.resize_and_overwrite(out_len + 1, [&](char* p, std::size_t) -> std::size_t {
    // Checked once per block, so a text with a foreign byte early on (an
    // escaped attachment read through the fast path, say) stops early.
    constexpr std::size_t kBlock = 1024;
    for (std::size_t start = 0; start < groups && !bad; start += kBlock) {
      const std::size_t end = std::min(groups, start + kBlock);
      std::uint32_t flags = 0;
      for (std::size_t g = start; g < end; ++g) {
        const std::uint32_t w = decode_group(in + 4 * g);
        flags |= w;
        std::memcpy(p + 3 * g, &w, sizeof w);
      }
      bad = (flags & kBase64Bad) != 0;
    }
    return out_len;
  });
  // Little-endian word layout above; a big-endian host would need the bytes
  // swapped, and quarn builds only for little-endian targets.
  static_assert(std::endian::native == std::endian::little);
  if (bad) return std::unexpected(first_invalid_symbol(text, data_len));
  if (rem == 1) {
    return std::unexpected(RecordReadError{fmt::format("Invalid input length: {}", n)});
  }
  // Canonical padding: exactly the "=" the last group needs, and no more.
  const std::size_t want_pad = rem == 0 ? 0 : 4 - rem;
  if (pad != want_pad) return std::unexpected(RecordReadError{"Invalid padding"});
  if (rem != 0) {
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    const int bits = kBase64Table[last];
    const int unused_mask = rem == 2 ? 0x0F : 0x03;
    if ((bits & unused_mask) != 0) {
      return std::unexpected(RecordReadError{
          fmt::format("Invalid last symbol {}, offset {}.", last, data_len - 1)});
    }
    const std::size_t at = groups * 4;
    const auto v0 = static_cast<std::uint32_t>(kBase64Table[in[at]]);
    const auto v1 = static_cast<std::uint32_t>(kBase64Table[in[at + 1]]);
    out[groups * 3] = static_cast<char>((v0 << 2) | (v1 >> 4));
    if (rem == 3) {
      const auto v2 = static_cast<std::uint32_t>(kBase64Table[in[at + 2]]);
      out[groups * 3 + 1] = static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2));
    }
  }
  return out;
}

// ---- Reading ----------------------------------------------------------------

namespace {

// Nesting limit for arrays and objects; the records themselves nest at most
// six deep (body, result, links, link, headers).
constexpr int kMaxDepth = 128;

// A one-pass cursor over the body. Every read function returns false on the
// first failure and leaves the message in the cursor; nothing is read after.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  // Next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  void bump() { ++i_; }
  std::size_t index() const { return i_; }
  // The unread rest of the body, and a jump forward over `n` of its bytes.
  std::string_view rest() const { return s_.substr(i_); }
  void advance(std::size_t n) { i_ += n; }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }
  // Next non-white-space byte, or -1.
  int peek_ws() {
    skip_ws();
    return peek();
  }

  // Failure positioned at the last consumed byte.
  bool fail(std::string message) { return fail_at(i_, std::move(message)); }
  // Failure positioned at the next (peeked, unconsumed) byte.
  bool fail_peek(std::string message) {
    return fail_at(at_end() ? i_ : i_ + 1, std::move(message));
  }
  bool fail_at(std::size_t consumed, std::string message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < consumed && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error_ = fmt::format("{} at line {} column {}", message, line, consumed - line_start);
    return false;
  }
  std::string take_error() { return std::move(error_); }

  bool enter() {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  // Reads a string at the cursor (which must be at '"') into `out`,
  // resolving escapes. Checks UTF-8.
  bool parse_string(std::string& out);
  // Scans a number at the cursor; `text` is its literal.
  struct Number {
    std::string_view text;
    bool integral = true;
  };
  bool parse_number(Number& out);
  // Reads a literal word (true, false, null).
  bool parse_word(std::string_view word);
  // Parses and drops any value (well-formedness only).
  bool skip_value();

 private:
  bool parse_hex4(std::uint32_t& out);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string error_;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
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

bool Cursor::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = s_[i_];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      ++i_;
      return fail("invalid escape");
    }
    ++i_;
    out = (out << 4) | d;
  }
  return true;
}

bool Cursor::parse_string(std::string& out) {
  out.clear();
  ++i_;  // opening quote
  while (true) {
    // Copy the run of plain bytes in one go.
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out.append(s_.data() + start, i_ - start);
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) {
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_len(s_.substr(i_));
      if (len == 0) {
        ++i_;
        return fail("invalid unicode code point");
      }
      out.append(s_.data() + i_, len);
      i_ += len;
      continue;
    }
    // Escape.
    ++i_;
    if (at_end()) return fail("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return fail("unexpected end of hex escape");
          }
          i_ += 2;
          std::uint32_t lo;
          if (!parse_hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

bool Cursor::parse_number(Number& out) {
  const std::size_t start = i_;
  out.integral = true;
  if (peek() == '-') ++i_;
  auto digit = [&] { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; };
  if (!digit()) {
    if (at_end()) return fail("EOF while parsing a value");
    ++i_;
    return fail("invalid number");
  }
  if (s_[i_] == '0') {
    ++i_;
    if (digit()) {
      ++i_;
      return fail("invalid number");
    }
  } else {
    while (digit()) ++i_;
  }
  if (peek() == '.') {
    out.integral = false;
    ++i_;
    if (!digit()) {
      if (at_end()) return fail("EOF while parsing a value");
      ++i_;
      return fail("invalid number");
    }
    while (digit()) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    out.integral = false;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (!digit()) {
      if (at_end()) return fail("EOF while parsing a value");
      ++i_;
      return fail("invalid number");
    }
    while (digit()) ++i_;
  }
  out.text = s_.substr(start, i_ - start);
  return true;
}

bool Cursor::parse_word(std::string_view word) {
  for (char w : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (s_[i_] != w) {
      ++i_;
      return fail("expected ident");
    }
    ++i_;
  }
  return true;
}

bool Cursor::skip_value() {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail("EOF while parsing a value");
    case '"': {
      std::string scratch;
      return parse_string(scratch);
    }
    case 't': return parse_word("true");
    case 'f': return parse_word("false");
    case 'n': return parse_word("null");
    case '[': {
      if (!enter()) return false;
      bump();
      if (peek_ws() == ']') {
        bump();
        leave();
        return true;
      }
      while (true) {
        if (!skip_value()) return false;
        const int d = peek_ws();
        if (d == ',') {
          bump();
          if (peek_ws() == ']') return fail_peek("trailing comma");
          continue;
        }
        if (d == ']') {
          bump();
          leave();
          return true;
        }
        if (d == -1) return fail("EOF while parsing a list");
        return fail_peek("expected `,` or `]`");
      }
    }
    case '{': {
      if (!enter()) return false;
      bump();
      if (peek_ws() == '}') {
        bump();
        leave();
        return true;
      }
      std::string key;
      while (true) {
        const int k = peek_ws();
        if (k == -1) return fail("EOF while parsing an object");
        if (k != '"') return fail_peek("key must be a string");
        if (!parse_string(key)) return false;
        const int colon = peek_ws();
        if (colon == -1) return fail("EOF while parsing an object");
        if (colon != ':') return fail_peek("expected `:`");
        bump();
        if (!skip_value()) return false;
        const int d = peek_ws();
        if (d == ',') {
          bump();
          if (peek_ws() == '}') return fail_peek("trailing comma");
          continue;
        }
        if (d == '}') {
          bump();
          leave();
          return true;
        }
        if (d == -1) return fail("EOF while parsing an object");
        return fail_peek("expected `,` or `}`");
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        return parse_number(n);
      }
      return fail_peek("expected value");
  }
}

// ---- Typed reading ----------------------------------------------------------

// Rust-like display of a float: integral values keep a ".0".
std::string float_text(std::string_view literal) {
  double v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::string(literal);
  if (v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string json_quoted(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

// Consumes the value at the cursor and fails with "invalid type: {found},
// expected {what}". Scalars are consumed before the error; for objects and
// arrays the error points at the opening bracket.
bool invalid_type(Cursor& c, std::string_view what) {
  const int ch = c.peek_ws();
  switch (ch) {
    case -1: return c.fail("EOF while parsing a value");
    case 'n':
      if (!c.parse_word("null")) return false;
      return c.fail(fmt::format("invalid type: null, expected {}", what));
    case 't':
      if (!c.parse_word("true")) return false;
      return c.fail(fmt::format("invalid type: boolean `true`, expected {}", what));
    case 'f':
      if (!c.parse_word("false")) return false;
      return c.fail(fmt::format("invalid type: boolean `false`, expected {}", what));
    case '"': {
      std::string s;
      if (!c.parse_string(s)) return false;
      return c.fail(fmt::format("invalid type: string {}, expected {}", json_quoted(s), what));
    }
    case '{': return c.fail_peek(fmt::format("invalid type: map, expected {}", what));
    case '[': return c.fail_peek(fmt::format("invalid type: sequence, expected {}", what));
    default:
      if (ch == '-' || (ch >= '0' && ch <= '9')) {
        Cursor::Number n;
        if (!c.parse_number(n)) return false;
        if (n.integral) {
          return c.fail(fmt::format("invalid type: integer `{}`, expected {}", n.text, what));
        }
        return c.fail(
            fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.text), what));
      }
      return c.fail_peek("expected value");
  }
}

bool read_text(Cursor& c, std::string& out) {
  if (c.peek_ws() != '"') return invalid_type(c, "a string");
  return c.parse_string(out);
}

bool read_bool(Cursor& c, bool& out) {
  const int ch = c.peek_ws();
  if (ch == 't') {
    out = true;
    return c.parse_word("true");
  }
  if (ch == 'f') {
    out = false;
    return c.parse_word("false");
  }
  return invalid_type(c, "a boolean");
}

template <class Int>
bool read_int(Cursor& c, Int& out) {
  static_assert(std::is_same_v<Int, std::int64_t> || std::is_same_v<Int, std::int32_t>);
  constexpr std::string_view what = sizeof(Int) == 8 ? "i64" : "i32";
  const int ch = c.peek_ws();
  if (!(ch == '-' || (ch >= '0' && ch <= '9'))) return invalid_type(c, what);
  Cursor::Number n;
  if (!c.parse_number(n)) return false;
  if (!n.integral) {
    return c.fail(
        fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.text), what));
  }
  Int v{};
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || p != n.text.data() + n.text.size()) {
    return c.fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, what));
  }
  out = v;
  return true;
}

bool read_i64(Cursor& c, std::int64_t& out) { return read_int(c, out); }
bool read_i32(Cursor& c, std::int32_t& out) { return read_int(c, out); }

// An optional member: null means absent; otherwise read by `read`.
template <class T, class F>
bool read_opt(Cursor& c, std::optional<T>& out, F read) {
  if (c.peek_ws() == 'n') {
    out.reset();
    return c.parse_word("null");
  }
  T value{};
  if (!read(c, value)) return false;
  out = std::move(value);
  return true;
}

bool read_opt_text(Cursor& c, std::optional<std::string>& out) { return read_opt(c, out, read_text); }
bool read_opt_i64(Cursor& c, std::optional<std::int64_t>& out) { return read_opt(c, out, read_i64); }

template <class T, class F>
bool read_list(Cursor& c, std::vector<T>& out, F read_item) {
  if (c.peek_ws() != '[') return invalid_type(c, "a sequence");
  if (!c.enter()) return false;
  c.bump();
  out.clear();
  if (c.peek_ws() == ']') {
    c.bump();
    c.leave();
    return true;
  }
  while (true) {
    T item{};
    if (!read_item(c, item)) return false;
    out.push_back(std::move(item));
    const int d = c.peek_ws();
    if (d == ',') {
      c.bump();
      if (c.peek_ws() == ']') return c.fail_peek("trailing comma");
      continue;
    }
    if (d == ']') {
      c.bump();
      c.leave();
      return true;
    }
    if (d == -1) return c.fail("EOF while parsing a list");
    return c.fail_peek("expected `,` or `]`");
  }
}

// Text map: every value a string; a repeated name keeps the later value.
bool read_text_map(Cursor& c, TextMap& out) {
  if (c.peek_ws() != '{') return invalid_type(c, "a map");
  if (!c.enter()) return false;
  c.bump();
  out.clear();
  if (c.peek_ws() == '}') {
    c.bump();
    c.leave();
    return true;
  }
  std::string key;
  while (true) {
    const int k = c.peek_ws();
    if (k == -1) return c.fail("EOF while parsing an object");
    if (k != '"') return c.fail_peek("key must be a string");
    if (!c.parse_string(key)) return false;
    const int colon = c.peek_ws();
    if (colon == -1) return c.fail("EOF while parsing an object");
    if (colon != ':') return c.fail_peek("expected `:`");
    c.bump();
    std::string value;
    if (!read_text(c, value)) return false;
    out.insert_or_assign(key, std::move(value));
    const int d = c.peek_ws();
    if (d == ',') {
      c.bump();
      if (c.peek_ws() == '}') return c.fail_peek("trailing comma");
      continue;
    }
    if (d == '}') {
      c.bump();
      c.leave();
      return true;
    }
    if (d == -1) return c.fail("EOF while parsing an object");
    return c.fail_peek("expected `,` or `}`");
  }
}

// Attachment: null and "" are absent; otherwise strict base64.
bool read_attachment(Cursor& c, std::optional<std::string>& out) {
  const int ch = c.peek_ws();
  if (ch == 'n') {
    out.reset();
    return c.parse_word("null");
  }
  if (ch != '"') return invalid_type(c, "a string");
  // Fast path, taken by every well-formed attachment: the text up to the
  // next quote decodes as base64. Then it holds only alphabet bytes and "=",
  // so it has no escape, control or non-ASCII byte, and is exactly what the
  // JSON string reader would give: the megabytes of text are neither copied
  // nor scanned byte by byte first. Anything else takes the general path,
  // which reports the same errors as always.
  {
    const std::string_view rest = c.rest().substr(1);
    const std::size_t close = rest.find('"');
    if (close != std::string_view::npos && close > 0) {
      auto decoded = decode_base64_strict(rest.substr(0, close));
      if (decoded) {
        c.advance(close + 2);
        out = std::move(*decoded);
        return true;
      }
    }
  }
  std::string text;
  if (!c.parse_string(text)) return false;
  if (text.empty()) {
    out.reset();
    return true;
  }
  auto decoded = decode_base64_strict(text);
  if (!decoded) return c.fail(std::move(decoded.error().message));
  out = std::move(*decoded);
  return true;
}

// Where a deferred attachment's text sits in the body.
struct AttachmentSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// As read_attachment, but a non-empty string without a backslash is only
// located (into `span`), not decoded. Without a backslash its end is the next
// quote; any byte that the JSON string reader would reject (control,
// non-UTF-8) is outside the base64 alphabet, so decoding fails on it and the
// failure is then reported through a full eager reading.
bool read_attachment_deferred(Cursor& c, std::string_view body, std::optional<std::string>& out,
                              std::optional<AttachmentSpan>& span) {
  if (c.peek_ws() == '"') {
    const std::string_view rest = c.rest().substr(1);
    const std::size_t close = rest.find('"');
    if (close != std::string_view::npos && close > 0 &&
        rest.substr(0, close).find('\\') == std::string_view::npos) {
      span = AttachmentSpan{static_cast<std::size_t>(rest.data() - body.data()), close};
      out.reset();
      c.advance(close + 2);
      return true;
    }
  }
  span.reset();
  return read_attachment(c, out);
}

enum class Presence : std::uint8_t { Required, Default, Optional };

struct MemberDef {
  std::string_view key;
  Presence presence;
};

// Reads one record, as an object or as the array of its members. `read_member`
// reads the value of member `idx` at the cursor.
template <std::size_t N, class F>
bool read_record(Cursor& c, std::string_view name, const std::array<MemberDef, N>& members,
                 F&& read_member) {
  const int ch = c.peek_ws();
  if (ch == '[') {
    if (!c.enter()) return false;
    c.bump();
    std::size_t count = 0;
    bool closed = c.peek_ws() == ']';
    while (!closed && count < N) {
      if (count > 0) {
        const int d = c.peek_ws();
        if (d == ',') {
          c.bump();
          if (c.peek_ws() == ']') return c.fail_peek("trailing comma");
        } else if (d == ']') {
          closed = true;
          break;
        } else if (d == -1) {
          return c.fail("EOF while parsing a list");
        } else {
          return c.fail_peek("expected `,` or `]`");
        }
      }
      if (!read_member(count)) return false;
      ++count;
    }
    if (!closed) {
      const int d = c.peek_ws();
      if (d == -1) return c.fail("EOF while parsing a list");
      if (d != ']') return c.fail_peek("trailing characters");
    }
    c.bump();  // ']'
    c.leave();
    for (std::size_t k = count; k < N; ++k) {
      if (members[k].presence == Presence::Required) {
        return c.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                                  name, N, N == 1 ? "" : "s"));
      }
    }
    return true;
  }
  if (ch != '{') return invalid_type(c, fmt::format("struct {}", name));
  if (!c.enter()) return false;
  c.bump();
  std::bitset<N> seen;
  std::string key;
  if (c.peek_ws() != '}') {
    while (true) {
      const int k = c.peek_ws();
      if (k == -1) return c.fail("EOF while parsing an object");
      if (k != '"') return c.fail_peek("key must be a string");
      if (!c.parse_string(key)) return false;
      std::size_t idx = N;
      for (std::size_t m = 0; m < N; ++m) {
        if (members[m].key == key) {
          idx = m;
          break;
        }
      }
      if (idx < N) {
        if (seen[idx]) return c.fail(fmt::format("duplicate field `{}`", key));
        seen[idx] = true;
      }
      const int colon = c.peek_ws();
      if (colon == -1) return c.fail("EOF while parsing an object");
      if (colon != ':') return c.fail_peek("expected `:`");
      c.bump();
      if (idx < N) {
        if (!read_member(idx)) return false;
      } else if (!c.skip_value()) {
        return false;
      }
      const int d = c.peek_ws();
      if (d == ',') {
        c.bump();
        if (c.peek_ws() == '}') return c.fail_peek("trailing comma");
        continue;
      }
      if (d == '}') break;
      if (d == -1) return c.fail("EOF while parsing an object");
      return c.fail_peek("expected `,` or `}`");
    }
  }
  c.bump();  // '}'
  c.leave();
  for (std::size_t m = 0; m < N; ++m) {
    if (members[m].presence == Presence::Required && !seen[m]) {
      return c.fail(fmt::format("missing field `{}`", members[m].key));
    }
  }
  return true;
}

constexpr auto R = Presence::Required;
constexpr auto D = Presence::Default;
constexpr auto O = Presence::Optional;

bool read_state(Cursor& c, StatementState& out) {
  auto from_name = [&](const std::string& name) {
    for (std::size_t k = 0; k < kStateWireNames.size(); ++k) {
      if (kStateWireNames[k] == name) {
        out = static_cast<StatementState>(k);
        return true;
      }
    }
    return c.fail(fmt::format(
        "unknown variant `{}`, expected one of `PENDING`, `RUNNING`, `SUCCEEDED`, `FAILED`, "
        "`CANCELED`, `CLOSED`",
        name));
  };
  const int ch = c.peek_ws();
  std::string name;
  if (ch == '"') {
    if (!c.parse_string(name)) return false;
    return from_name(name);
  }
  if (ch == '{') {
    if (!c.enter()) return false;
    c.bump();
    const int k = c.peek_ws();
    if (k == -1) return c.fail("EOF while parsing an object");
    if (k != '"') return c.fail_peek("expected value");
    if (!c.parse_string(name)) return false;
    if (!from_name(name)) return false;
    const int colon = c.peek_ws();
    if (colon == -1) return c.fail("EOF while parsing an object");
    if (colon != ':') return c.fail_peek("expected `:`");
    c.bump();
    if (c.peek_ws() != 'n') return invalid_type(c, "unit");
    if (!c.parse_word("null")) return false;
    const int d = c.peek_ws();
    if (d == -1) return c.fail("EOF while parsing an object");
    if (d != '}') return c.fail_peek("expected value");
    c.bump();
    c.leave();
    return true;
  }
  if (ch == -1) return c.fail("EOF while parsing a value");
  // Anything else (null included) is not a state. Consume a scalar so that
  // the position points past it, as for other type errors.
  if (ch != '[') {
    if (!c.skip_value()) return false;
    return c.fail("expected value");
  }
  return c.fail_peek("expected value");
}

bool read_service_error_record(Cursor& c, ServiceError& e) {
  static constexpr std::array<MemberDef, 3> kMembers{{
      {"error_code", O},
      {"message", O},
      {"sql_state", O},
  }};
  return read_record(c, "ServiceError", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_opt_text(c, e.error_code);
      case 1: return read_opt_text(c, e.message);
      default: return read_opt_text(c, e.sql_state);
    }
  });
}

bool read_status(Cursor& c, StatementStatus& s) {
  static constexpr std::array<MemberDef, 7> kMembers{{
      {"state", R},
      {"error", O},
      {"sql_state", O},
      {"num_modified_rows", O},
      {"display_message", O},
      {"diagnostic_info", O},
      {"error_details_json", O},
  }};
  return read_record(c, "StatementStatus", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_state(c, s.state);
      case 1: return read_opt(c, s.error, read_service_error_record);
      case 2: return read_opt_text(c, s.sql_state);
      case 3: return read_opt_i64(c, s.num_modified_rows);
      case 4: return read_opt_text(c, s.display_message);
      case 5: return read_opt_text(c, s.diagnostic_info);
      default: return read_opt_text(c, s.error_details_json);
    }
  });
}

bool read_column(Cursor& c, ColumnInfo& col) {
  static constexpr std::array<MemberDef, 7> kMembers{{
      {"name", R},
      {"type_name", R},
      {"type_text", R},
      {"position", R},
      {"type_precision", O},
      {"type_scale", O},
      {"type_interval_type", O},
  }};
  return read_record(c, "ColumnInfo", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(c, col.name);
      case 1: return read_text(c, col.type_name);
      case 2: return read_text(c, col.type_text);
      case 3: return read_i32(c, col.position);
      case 4: return read_opt_i64(c, col.type_precision);
      case 5: return read_opt_i64(c, col.type_scale);
      default: return read_opt_text(c, col.type_interval_type);
    }
  });
}

bool read_schema(Cursor& c, ResultSchema& s) {
  static constexpr std::array<MemberDef, 2> kMembers{{
      {"column_count", R},
      {"columns", D},
  }};
  return read_record(c, "ResultSchema", kMembers, [&](std::size_t idx) {
    if (idx == 0) return read_i32(c, s.column_count);
    return read_list(c, s.columns, read_column);
  });
}

bool read_chunk_info(Cursor& c, ChunkInfo& ch) {
  static constexpr std::array<MemberDef, 4> kMembers{{
      {"chunk_index", R},
      {"row_offset", R},
      {"row_count", R},
      {"byte_count", O},
  }};
  return read_record(c, "ChunkInfo", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_i64(c, ch.chunk_index);
      case 1: return read_i64(c, ch.row_offset);
      case 2: return read_i64(c, ch.row_count);
      default: return read_opt_i64(c, ch.byte_count);
    }
  });
}

bool read_manifest(Cursor& c, ResultManifest& m) {
  static constexpr std::array<MemberDef, 8> kMembers{{
      {"format", R},
      {"schema", R},
      {"total_chunk_count", O},
      {"total_row_count", O},
      {"total_byte_count", O},
      {"truncated", D},
      {"chunks", O},
      {"result_compression", O},
  }};
  return read_record(c, "ResultManifest", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(c, m.format);
      case 1: return read_schema(c, m.schema);
      case 2: return read_opt_i64(c, m.total_chunk_count);
      case 3: return read_opt_i64(c, m.total_row_count);
      case 4: return read_opt_i64(c, m.total_byte_count);
      case 5: return read_bool(c, m.truncated);
      case 6:
        return read_opt(c, m.chunks, [](Cursor& cc, std::vector<ChunkInfo>& v) {
          return read_list(cc, v, read_chunk_info);
        });
      default: return read_opt_text(c, m.result_compression);
    }
  });
}

bool read_external_link(Cursor& c, ExternalLink& l) {
  static constexpr std::array<MemberDef, 8> kMembers{{
      {"external_link", R},
      {"expiration", R},
      {"chunk_index", R},
      {"row_offset", R},
      {"row_count", R},
      {"byte_count", R},
      {"http_headers", O},
      {"next_chunk_index", O},
  }};
  return read_record(c, "ExternalLink", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(c, l.external_link);
      case 1: return read_text(c, l.expiration);
      case 2: return read_i64(c, l.chunk_index);
      case 3: return read_i64(c, l.row_offset);
      case 4: return read_i64(c, l.row_count);
      case 5: return read_i64(c, l.byte_count);
      case 6: return read_opt(c, l.http_headers, read_text_map);
      default: return read_opt_i64(c, l.next_chunk_index);
    }
  });
}

bool read_links(Cursor& c, std::optional<std::vector<ExternalLink>>& out) {
  return read_opt(c, out, [](Cursor& cc, std::vector<ExternalLink>& v) {
    return read_list(cc, v, read_external_link);
  });
}

bool read_result_data(Cursor& c, ResultData& r) {
  static constexpr std::array<MemberDef, 9> kMembers{{
      {"chunk_index", O},
      {"row_offset", O},
      {"row_count", O},
      {"byte_count", O},
      {"next_chunk_index", O},
      {"next_chunk_internal_link", O},
      {"external_links", O},
      {"data_array", O},
      {"attachment", O},
  }};
  return read_record(c, "ResultData", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_opt_i64(c, r.chunk_index);
      case 1: return read_opt_i64(c, r.row_offset);
      case 2: return read_opt_i64(c, r.row_count);
      case 3: return read_opt_i64(c, r.byte_count);
      case 4: return read_opt_i64(c, r.next_chunk_index);
      case 5: return read_opt_text(c, r.next_chunk_internal_link);
      case 6: return read_links(c, r.external_links);
      case 7:
        return read_opt(c, r.data_array, [](Cursor& cc, std::vector<std::vector<std::string>>& rows) {
          return read_list(cc, rows, [](Cursor& c2, std::vector<std::string>& row) {
            return read_list(c2, row, read_text);
          });
        });
      default: return read_attachment(c, r.attachment);
    }
  });
}

bool read_execution_response(Cursor& c, StatementExecutionResponse& r) {
  static constexpr std::array<MemberDef, 4> kMembers{{
      {"statement_id", D},
      {"status", R},
      {"manifest", O},
      {"result", O},
  }};
  return read_record(c, "StatementExecutionResponse", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(c, r.statement_id);
      case 1: return read_status(c, r.status);
      case 2: return read_opt(c, r.manifest, read_manifest);
      default: return read_opt(c, r.result, read_result_data);
    }
  });
}

bool read_session_response(Cursor& c, CreateSessionResponse& r) {
  static constexpr std::array<MemberDef, 1> kMembers{{{"session_id", R}}};
  return read_record(c, "CreateSessionResponse", kMembers,
                     [&](std::size_t) { return read_text(c, r.session_id); });
}

// With `body`/`span`, the attachment is read deferred (see
// read_attachment_deferred); `body` is the whole text the cursor reads.
bool read_chunks_response(Cursor& c, GetChunksResponse& r, std::string_view body = {},
                          std::optional<AttachmentSpan>* span = nullptr) {
  static constexpr std::array<MemberDef, 7> kMembers{{
      {"statement_id", O},
      {"chunk_index", O},
      {"row_offset", O},
      {"row_count", O},
      {"next_chunk_index", O},
      {"external_links", O},
      {"attachment", O},
  }};
  return read_record(c, "GetChunksResponse", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_opt_text(c, r.statement_id);
      case 1: return read_opt_i64(c, r.chunk_index);
      case 2: return read_opt_i64(c, r.row_offset);
      case 3: return read_opt_i64(c, r.row_count);
      case 4: return read_opt_i64(c, r.next_chunk_index);
      case 5: return read_links(c, r.external_links);
      default:
        return span ? read_attachment_deferred(c, body, r.attachment, *span) : read_attachment(c, r.attachment);
    }
  });
}

// Reads a whole body: one value, optional surrounding white space.
template <class T, class F>
ReadResult<T> read_body(std::string_view body, F read) {
  Cursor c(body);
  T record{};
  if (c.peek_ws() == -1) {
    c.fail("EOF while parsing a value");
    return std::unexpected(RecordReadError{c.take_error()});
  }
  if (!read(c, record)) return std::unexpected(RecordReadError{c.take_error()});
  if (c.peek_ws() != -1) {
    c.fail_peek("trailing characters");
    return std::unexpected(RecordReadError{c.take_error()});
  }
  return record;
}

}  // namespace

ReadResult<StatementExecutionResponse> StatementExecutionResponse::from_json(std::string_view body) {
  return read_body<StatementExecutionResponse>(body, read_execution_response);
}

ReadResult<CreateSessionResponse> CreateSessionResponse::from_json(std::string_view body) {
  return read_body<CreateSessionResponse>(body, read_session_response);
}

ReadResult<GetChunksResponse> GetChunksResponse::from_json(std::string_view body) {
  return read_body<GetChunksResponse>(body, [](Cursor& c, GetChunksResponse& r) { return read_chunks_response(c, r); });
}

ReadResult<GetChunksResponse> GetChunksResponse::from_json_deferred(std::shared_ptr<const std::string> body) {
  std::optional<AttachmentSpan> span;
  auto r = read_body<GetChunksResponse>(*body, [&](Cursor& c, GetChunksResponse& record) {
    return read_chunks_response(c, record, *body, &span);
  });
  // A failure may sit after an attachment that the eager reading would have
  // rejected first: let it decide which error stands.
  if (!r) return from_json(*body);
  if (span) r->deferred_attachment.emplace(std::move(body), span->offset, span->size);
  return r;
}

ReadResult<std::string> DeferredAttachment::decode() const {
  auto decoded = decode_base64_strict(std::string_view(*body_).substr(offset_, size_));
  if (decoded) return decoded;
  // The error (and its position, or an earlier JSON error about the same
  // bytes) is whatever the eager reading reports; an escape-free string that
  // is not base64 never reads successfully there.
  auto eager = GetChunksResponse::from_json(*body_);
  if (!eager) return std::unexpected(std::move(eager).error());
  if (eager->attachment) return std::move(*eager->attachment);
  return std::unexpected(std::move(decoded).error());
}

// ---- Service errors from a parsed value -------------------------------------

namespace {

std::string describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", float_text(fmt::format("{}", v.get_double())));
    case boost::json::kind::string:
      return fmt::format("string {}", json_quoted(std::string_view(v.get_string())));
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

RecordReadError type_error(const boost::json::value& v, std::string_view what) {
  return RecordReadError{fmt::format("invalid type: {}, expected {}", describe(v), what)};
}

ReadResult<std::optional<std::string>> opt_text_member(const boost::json::object& o,
                                                       std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

}  // namespace

ReadResult<ServiceError> read_service_error(const boost::json::value& value) {
  if (!value.is_object()) return std::unexpected(type_error(value, "struct ServiceError"));
  const auto& o = value.get_object();
  ServiceError e;
  auto code = opt_text_member(o, "error_code");
  if (!code) return std::unexpected(code.error());
  auto message = opt_text_member(o, "message");
  if (!message) return std::unexpected(message.error());
  auto state = opt_text_member(o, "sql_state");
  if (!state) return std::unexpected(state.error());
  e.error_code = std::move(*code);
  e.message = std::move(*message);
  e.sql_state = std::move(*state);
  return e;
}

ReadResult<ServiceError> read_error_wrapper(const boost::json::value& value) {
  if (!value.is_object()) return std::unexpected(type_error(value, "struct ErrorWrapper"));
  const auto* inner = value.get_object().if_contains("error");
  if (inner == nullptr) return std::unexpected(RecordReadError{"missing field `error`"});
  return read_service_error(*inner);
}

}  // namespace quarn::client
