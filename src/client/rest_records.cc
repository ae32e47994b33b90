#include "client/rest_records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/json.h"

namespace quarn::client {

// ---- Writing ----------------------------------------------------------------

// Request bodies are built as Boost.JSON objects, which keep members in
// insertion order, and written by its serializer.

namespace {

boost::json::object parameter_object(const StatementParameter& p) {
  boost::json::object o;
  if (p.name) o["name"] = *p.name;
  if (p.ordinal) o["ordinal"] = *p.ordinal;
  o["type"] = p.type;
  if (p.value) {
    o["value"] = *p.value;
  } else {
    o["value"] = nullptr;
  }
  return o;
}

boost::json::object query_tag_object(const QueryTag& t) {
  boost::json::object o;
  o["key"] = t.key;
  if (t.value) o["value"] = *t.value;
  return o;
}

template <class T, class F>
boost::json::array array_of(const std::vector<T>& items, F to_object) {
  boost::json::array a;
  a.reserve(items.size());
  for (const T& item : items) a.emplace_back(to_object(item));
  return a;
}

void put_optional(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

}  // namespace

std::string ExecuteStatementRequest::to_json() const {
  boost::json::object o;
  o["warehouse_id"] = warehouse_id;
  o["statement"] = statement;
  put_optional(o, "session_id", session_id);
  put_optional(o, "catalog", catalog);
  put_optional(o, "schema", schema);
  o["disposition"] = disposition;
  o["format"] = format;
  put_optional(o, "wait_timeout", wait_timeout);
  put_optional(o, "on_wait_timeout", on_wait_timeout);
  if (row_limit) o["row_limit"] = *row_limit;
  put_optional(o, "result_compression", result_compression);
  if (!parameters.empty()) o["parameters"] = array_of(parameters, parameter_object);
  if (!query_tags.empty()) o["query_tags"] = array_of(query_tags, query_tag_object);
  return boost::json::serialize(o);
}

std::string CreateSessionRequest::to_json() const {
  boost::json::object o;
  o["warehouse_id"] = warehouse_id;
  put_optional(o, "catalog", catalog);
  put_optional(o, "schema", schema);
  if (!session_confs.empty()) {
    boost::json::object confs;
    for (const auto& [k, v] : session_confs) confs[k] = v;
    o["session_confs"] = std::move(confs);
  }
  return boost::json::serialize(o);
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

using util::JsonReader;
using util::JsonToken;
using Kind = util::JsonTokenKind;

// Rust-like display of a float: integral values keep a ".0".
std::string float_text(std::string_view literal) {
  double v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::string(literal);
  if (v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string json_quoted(std::string_view s) {
  return boost::json::serialize(boost::json::string_view(s.data(), s.size()));
}

// Reads the value at the reader and fails with "invalid type: {found},
// expected {what}". A scalar is read before the failure; for an object or an
// array the failure points at the opening bracket.
bool invalid_type(JsonReader& r, std::string_view what) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  std::string found;
  switch (t->kind) {
    case Kind::ObjectBegin:
      return r.fail_at(t->begin + 1, fmt::format("invalid type: map, expected {}", what));
    case Kind::ArrayBegin:
      return r.fail_at(t->begin + 1, fmt::format("invalid type: sequence, expected {}", what));
    case Kind::Null: found = "null"; break;
    case Kind::True: found = "boolean `true`"; break;
    case Kind::False: found = "boolean `false`"; break;
    case Kind::String: found = fmt::format("string {}", json_quoted(t->text)); break;
    case Kind::Number:
      found = t->integral ? fmt::format("integer `{}`", t->text)
                          : fmt::format("floating point `{}`", float_text(t->text));
      break;
    default:  // an end or a key: no value starts here
      return r.fail_at(t->begin + 1, "expected value");
  }
  r.next();
  return r.fail(fmt::format("invalid type: {}, expected {}", found, what));
}

bool read_text(JsonReader& r, std::string& out) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind != Kind::String) return invalid_type(r, "a string");
  out.assign(t->text);
  r.next();
  return true;
}

bool read_bool(JsonReader& r, bool& out) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind != Kind::True && t->kind != Kind::False) return invalid_type(r, "a boolean");
  out = t->kind == Kind::True;
  r.next();
  return true;
}

template <class Int>
bool read_int(JsonReader& r, Int& out) {
  static_assert(std::is_same_v<Int, std::int64_t> || std::is_same_v<Int, std::int32_t>);
  constexpr std::string_view what = sizeof(Int) == 8 ? "i64" : "i32";
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind != Kind::Number) return invalid_type(r, what);
  r.next();
  const std::string_view lit = t->text;
  if (!t->integral) {
    return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(lit), what));
  }
  Int v{};
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    return r.fail(fmt::format("invalid value: integer `{}`, expected {}", lit, what));
  }
  out = v;
  return true;
}

bool read_i64(JsonReader& r, std::int64_t& out) { return read_int(r, out); }
bool read_i32(JsonReader& r, std::int32_t& out) { return read_int(r, out); }

// An optional member: null means absent; otherwise read by `read`.
template <class T, class F>
bool read_opt(JsonReader& r, std::optional<T>& out, F read) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind == Kind::Null) {
    r.next();
    out.reset();
    return true;
  }
  T value{};
  if (!read(r, value)) return false;
  out = std::move(value);
  return true;
}

bool read_opt_text(JsonReader& r, std::optional<std::string>& out) { return read_opt(r, out, read_text); }
bool read_opt_i64(JsonReader& r, std::optional<std::int64_t>& out) { return read_opt(r, out, read_i64); }

template <class T, class F>
bool read_list(JsonReader& r, std::vector<T>& out, F read_item) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind != Kind::ArrayBegin) return invalid_type(r, "a sequence");
  out.clear();
  return util::read_items(r, [&] {
    T item{};
    if (!read_item(r, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

// Text map: every value a string; a repeated name keeps the later value.
bool read_text_map(JsonReader& r, TextMap& out) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind != Kind::ObjectBegin) return invalid_type(r, "a map");
  out.clear();
  return util::read_members(r, [&](const JsonToken& key) {
    std::string name(key.text);
    std::string value;
    if (!read_text(r, value)) return false;
    out.insert_or_assign(std::move(name), std::move(value));
    return true;
  });
}

// Attachment: null and "" are absent; otherwise strict base64 of the text.
//
// With `unchecked_bad`, a string without a backslash is decoded straight
// from the body (JsonReader::next_string_unchecked), its megabytes of text
// neither copied nor checked by the JSON reader first. Decoding accepts
// only alphabet bytes and "=", so a text that decodes is exactly what strict
// reading gives. One that does not may also hold what strict reading
// refuses first (a control or non-UTF-8 byte): the failure then sets
// `*unchecked_bad`, and the body must be read again strictly for its error.
bool read_attachment(JsonReader& r, std::optional<std::string>& out, bool* unchecked_bad = nullptr) {
  if (unchecked_bad != nullptr) {
    if (const std::optional<util::JsonSpan> span = r.next_string_unchecked()) {
      if (span->size == 0) {
        out.reset();
        return true;
      }
      auto decoded = decode_base64_strict(r.text().substr(span->offset, span->size));
      if (!decoded) {
        *unchecked_bad = true;
        return r.fail(std::move(decoded.error().message));
      }
      out = std::move(*decoded);
      return true;
    }
  }
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind == Kind::Null) {
    r.next();
    out.reset();
    return true;
  }
  if (t->kind != Kind::String) return invalid_type(r, "a string");
  r.next();
  if (t->text.empty()) {
    out.reset();
    return true;
  }
  // Usually a view of the body itself: the text is not copied before
  // decoding.
  auto decoded = decode_base64_strict(t->text);
  if (!decoded) return r.fail(std::move(decoded.error().message));
  out = std::move(*decoded);
  return true;
}

// Where a deferred attachment's text sits in the body.
using AttachmentSpan = util::JsonSpan;

// As read_attachment, but a non-empty string without a backslash is only
// located (into `span`), neither decoded nor checked by the JSON reader:
// any byte strict reading refuses is outside the base64 alphabet, so the
// later decoding fails on it and the error then comes from a strict
// reading. Any other form is read as read_attachment reads it.
bool read_attachment_deferred(JsonReader& r, std::optional<std::string>& out,
                              std::optional<AttachmentSpan>& span) {
  span.reset();
  if (const std::optional<util::JsonSpan> s = r.next_string_unchecked()) {
    if (s->size != 0) span = *s;
    out.reset();
    return true;
  }
  return read_attachment(r, out);
}

enum class Presence : std::uint8_t { Required, Default, Optional };

struct MemberDef {
  std::string_view key;
  Presence presence;
};

// Reads one record, as an object or as the array of its members. `read_member`
// reads the value of member `idx` at the reader.
template <std::size_t N, class F>
bool read_record(JsonReader& r, std::string_view name, const std::array<MemberDef, N>& members,
                 F&& read_member) {
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  if (t->kind == Kind::ArrayBegin) {
    r.next();
    std::size_t count = 0;
    while (count < N) {
      const JsonToken* item = r.peek();
      if (item == nullptr) return false;
      if (item->kind == Kind::ArrayEnd) break;
      if (!read_member(count)) return false;
      ++count;
    }
    if (count == N) {
      // Whatever follows the last member, a separator included, is one
      // element too many.
      const int d = r.peek_byte();
      if (d == -1) return r.fail_peek("EOF while parsing a list");
      if (d != ']') return r.fail_peek("trailing characters");
    }
    r.next();  // "]"
    for (std::size_t k = count; k < N; ++k) {
      if (members[k].presence == Presence::Required) {
        return r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", count, name, N,
                                  N == 1 ? "" : "s"));
      }
    }
    return true;
  }
  if (t->kind != Kind::ObjectBegin) return invalid_type(r, fmt::format("struct {}", name));
  std::array<bool, N> seen{};
  auto index = [&](std::string_view key) {
    std::size_t m = 0;
    while (m < N && members[m].key != key) ++m;
    return m;
  };
  if (!util::read_fields(r, seen, index, read_member)) return false;
  for (std::size_t m = 0; m < N; ++m) {
    if (members[m].presence == Presence::Required && !seen[m]) {
      return r.fail(fmt::format("missing field `{}`", members[m].key));
    }
  }
  return true;
}

constexpr auto R = Presence::Required;
constexpr auto D = Presence::Default;
constexpr auto O = Presence::Optional;

// A state: its name as a string, or an object whose one member is the name
// with a null value.
bool read_state(JsonReader& r, StatementState& out) {
  auto from_name = [&](std::string_view name) {
    for (std::size_t k = 0; k < kStateWireNames.size(); ++k) {
      if (kStateWireNames[k] == name) {
        out = static_cast<StatementState>(k);
        return true;
      }
    }
    return r.fail(fmt::format(
        "unknown variant `{}`, expected one of `PENDING`, `RUNNING`, `SUCCEEDED`, `FAILED`, "
        "`CANCELED`, `CLOSED`",
        name));
  };
  const JsonToken* t = r.peek();
  if (t == nullptr) return false;
  switch (t->kind) {
    case Kind::String:
      r.next();
      return from_name(t->text);
    case Kind::ObjectBegin: {
      r.next();
      const int k = r.peek_byte();
      if (k == -1) return r.fail_peek("EOF while parsing an object");
      if (k != '"') return r.fail_peek("expected value");
      const JsonToken* key = r.next();
      if (key == nullptr || !from_name(key->text)) return false;
      const int colon = r.peek_byte();
      if (colon == -1) return r.fail_peek("EOF while parsing an object");
      if (colon != ':') return r.fail_peek("expected `:`");
      const JsonToken* unit = r.peek();
      if (unit == nullptr) return false;
      if (unit->kind != Kind::Null) return invalid_type(r, "unit");
      r.next();
      const int d = r.peek_byte();
      if (d == -1) return r.fail_peek("EOF while parsing an object");
      if (d != '}') return r.fail_peek("expected value");
      r.next();  // "}"
      return true;
    }
    case Kind::ArrayBegin: return r.fail_at(t->begin + 1, "expected value");
    default:
      // Any other value (null included) is not a state; it is read first,
      // so that the position points past it as for other type errors.
      if (!r.skip_value()) return false;
      return r.fail("expected value");
  }
}

bool read_service_error_record(JsonReader& r, ServiceError& e) {
  static constexpr std::array<MemberDef, 3> kMembers{{
      {"error_code", O},
      {"message", O},
      {"sql_state", O},
  }};
  return read_record(r, "ServiceError", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_opt_text(r, e.error_code);
      case 1: return read_opt_text(r, e.message);
      default: return read_opt_text(r, e.sql_state);
    }
  });
}

bool read_status(JsonReader& r, StatementStatus& s) {
  static constexpr std::array<MemberDef, 7> kMembers{{
      {"state", R},
      {"error", O},
      {"sql_state", O},
      {"num_modified_rows", O},
      {"display_message", O},
      {"diagnostic_info", O},
      {"error_details_json", O},
  }};
  return read_record(r, "StatementStatus", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_state(r, s.state);
      case 1: return read_opt(r, s.error, read_service_error_record);
      case 2: return read_opt_text(r, s.sql_state);
      case 3: return read_opt_i64(r, s.num_modified_rows);
      case 4: return read_opt_text(r, s.display_message);
      case 5: return read_opt_text(r, s.diagnostic_info);
      default: return read_opt_text(r, s.error_details_json);
    }
  });
}

bool read_column(JsonReader& r, ColumnInfo& col) {
  static constexpr std::array<MemberDef, 7> kMembers{{
      {"name", R},
      {"type_name", R},
      {"type_text", R},
      {"position", R},
      {"type_precision", O},
      {"type_scale", O},
      {"type_interval_type", O},
  }};
  return read_record(r, "ColumnInfo", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(r, col.name);
      case 1: return read_text(r, col.type_name);
      case 2: return read_text(r, col.type_text);
      case 3: return read_i32(r, col.position);
      case 4: return read_opt_i64(r, col.type_precision);
      case 5: return read_opt_i64(r, col.type_scale);
      default: return read_opt_text(r, col.type_interval_type);
    }
  });
}

bool read_schema(JsonReader& r, ResultSchema& s) {
  static constexpr std::array<MemberDef, 2> kMembers{{
      {"column_count", R},
      {"columns", D},
  }};
  return read_record(r, "ResultSchema", kMembers, [&](std::size_t idx) {
    if (idx == 0) return read_i32(r, s.column_count);
    return read_list(r, s.columns, read_column);
  });
}

bool read_chunk_info(JsonReader& r, ChunkInfo& ch) {
  static constexpr std::array<MemberDef, 4> kMembers{{
      {"chunk_index", R},
      {"row_offset", R},
      {"row_count", R},
      {"byte_count", O},
  }};
  return read_record(r, "ChunkInfo", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_i64(r, ch.chunk_index);
      case 1: return read_i64(r, ch.row_offset);
      case 2: return read_i64(r, ch.row_count);
      default: return read_opt_i64(r, ch.byte_count);
    }
  });
}

bool read_manifest(JsonReader& r, ResultManifest& m) {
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
  return read_record(r, "ResultManifest", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(r, m.format);
      case 1: return read_schema(r, m.schema);
      case 2: return read_opt_i64(r, m.total_chunk_count);
      case 3: return read_opt_i64(r, m.total_row_count);
      case 4: return read_opt_i64(r, m.total_byte_count);
      case 5: return read_bool(r, m.truncated);
      case 6:
        return read_opt(r, m.chunks, [](JsonReader& rr, std::vector<ChunkInfo>& v) {
          return read_list(rr, v, read_chunk_info);
        });
      default: return read_opt_text(r, m.result_compression);
    }
  });
}

bool read_external_link(JsonReader& r, ExternalLink& l) {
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
  return read_record(r, "ExternalLink", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(r, l.external_link);
      case 1: return read_text(r, l.expiration);
      case 2: return read_i64(r, l.chunk_index);
      case 3: return read_i64(r, l.row_offset);
      case 4: return read_i64(r, l.row_count);
      case 5: return read_i64(r, l.byte_count);
      case 6: return read_opt(r, l.http_headers, read_text_map);
      default: return read_opt_i64(r, l.next_chunk_index);
    }
  });
}

bool read_links(JsonReader& r, std::optional<std::vector<ExternalLink>>& out) {
  return read_opt(r, out, [](JsonReader& rr, std::vector<ExternalLink>& v) {
    return read_list(rr, v, read_external_link);
  });
}

// `unchecked_bad` as for read_attachment.
bool read_result_data(JsonReader& r, ResultData& d, bool* unchecked_bad) {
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
  return read_record(r, "ResultData", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_opt_i64(r, d.chunk_index);
      case 1: return read_opt_i64(r, d.row_offset);
      case 2: return read_opt_i64(r, d.row_count);
      case 3: return read_opt_i64(r, d.byte_count);
      case 4: return read_opt_i64(r, d.next_chunk_index);
      case 5: return read_opt_text(r, d.next_chunk_internal_link);
      case 6: return read_links(r, d.external_links);
      case 7:
        return read_opt(r, d.data_array, [](JsonReader& rr, std::vector<std::vector<std::string>>& rows) {
          return read_list(rr, rows, [](JsonReader& r2, std::vector<std::string>& row) {
            return read_list(r2, row, read_text);
          });
        });
      default: return read_attachment(r, d.attachment, unchecked_bad);
    }
  });
}

bool read_execution_response(JsonReader& r, StatementExecutionResponse& s, bool* unchecked_bad) {
  static constexpr std::array<MemberDef, 4> kMembers{{
      {"statement_id", D},
      {"status", R},
      {"manifest", O},
      {"result", O},
  }};
  return read_record(r, "StatementExecutionResponse", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_text(r, s.statement_id);
      case 1: return read_status(r, s.status);
      case 2: return read_opt(r, s.manifest, read_manifest);
      default:
        return read_opt(r, s.result, [&](JsonReader& rr, ResultData& d) {
          return read_result_data(rr, d, unchecked_bad);
        });
    }
  });
}

bool read_session_response(JsonReader& r, CreateSessionResponse& s) {
  static constexpr std::array<MemberDef, 1> kMembers{{{"session_id", R}}};
  return read_record(r, "CreateSessionResponse", kMembers,
                     [&](std::size_t) { return read_text(r, s.session_id); });
}

// With `span`, the attachment is read deferred (see read_attachment_deferred);
// otherwise `unchecked_bad` as for read_attachment.
bool read_chunks_response(JsonReader& r, GetChunksResponse& c, bool* unchecked_bad,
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
  return read_record(r, "GetChunksResponse", kMembers, [&](std::size_t idx) {
    switch (idx) {
      case 0: return read_opt_text(r, c.statement_id);
      case 1: return read_opt_i64(r, c.chunk_index);
      case 2: return read_opt_i64(r, c.row_offset);
      case 3: return read_opt_i64(r, c.row_count);
      case 4: return read_opt_i64(r, c.next_chunk_index);
      case 5: return read_links(r, c.external_links);
      default:
        return span ? read_attachment_deferred(r, c.attachment, *span)
                    : read_attachment(r, c.attachment, unchecked_bad);
    }
  });
}

// Reads a whole body: one value, optional surrounding white space.
template <class T, class F>
ReadResult<T> read_body(std::string_view body, F read) {
  JsonReader r(body);
  T record{};
  if (!read(r, record) || !r.finish()) return std::unexpected(RecordReadError{r.error().to_string()});
  return record;
}

// As read_body, for a `read(reader, record, unchecked_bad)` that may decode
// attachments unchecked (see read_attachment): the body is read again
// strictly when that leaves the error in doubt.
template <class T, class F>
ReadResult<T> read_body_unchecked(std::string_view body, F read) {
  bool unchecked_bad = false;
  auto r = read_body<T>(body, [&](JsonReader& reader, T& record) {
    return read(reader, record, &unchecked_bad);
  });
  if (r || !unchecked_bad) return r;
  return read_body<T>(body, [&](JsonReader& reader, T& record) { return read(reader, record, nullptr); });
}

}  // namespace

ReadResult<StatementExecutionResponse> StatementExecutionResponse::from_json(std::string_view body) {
  return read_body_unchecked<StatementExecutionResponse>(body, read_execution_response);
}

ReadResult<CreateSessionResponse> CreateSessionResponse::from_json(std::string_view body) {
  return read_body<CreateSessionResponse>(body, read_session_response);
}

ReadResult<GetChunksResponse> GetChunksResponse::from_json(std::string_view body) {
  return read_body_unchecked<GetChunksResponse>(body, [](JsonReader& r, GetChunksResponse& c, bool* bad) {
    return read_chunks_response(r, c, bad);
  });
}

ReadResult<GetChunksResponse> GetChunksResponse::from_json_deferred(std::shared_ptr<const std::string> body) {
  std::optional<AttachmentSpan> span;
  auto r = read_body<GetChunksResponse>(*body, [&](JsonReader& reader, GetChunksResponse& record) {
    return read_chunks_response(reader, record, nullptr, &span);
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
  // bytes) is whatever the eager reading reports; a string without a
  // backslash that is not base64 never reads successfully there.
  auto eager = GetChunksResponse::from_json(*body_);
  if (!eager) return std::unexpected(std::move(eager).error());
  if (eager->attachment) return std::move(*eager->attachment);
  return std::unexpected(std::move(decoded).error());
}

}  // namespace quarn::client
