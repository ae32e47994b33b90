/*
 * Maps a SQL type text to an Arrow type. It reads the leading name up to the first tab, blank, '('
 * or '<', upper-cases it, and compares it with fixed lists. DECIMAL and INTERVAL parameters are
 * read by helpers. ARRAY, MAP and STRUCT cut their angle-bracket body into pieces with angle_body,
 * split_top_level and top_level_colon, then recurse with depth + 1. A nullptr from any nested call
 * travels back up unchanged, while a name that matches no list becomes Utf8.
 */
#include "types/type_mapping.h"

#include <string>
#include <vector>

#include <arrow/type.h>

#include "util/text.h"

namespace quarn::types {

namespace {

// Only the bytes 'a' to 'z' change; every other byte, including non-ASCII ones, is copied as it
// is, so the result never depends on the locale.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Unsigned decimal with one optional leading '+', at most `max`.
std::optional<int> parse_unsigned(std::string_view s, int max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is checked after each digit, so the value never grows past ten times `max` and
    // cannot overflow; "300" with max 255 reads 3, 30, then 300 > 255 and gives nothing.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Signed 8-bit decimal with one optional sign.
std::optional<int> parse_i8(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A magnitude of 128 is let through so that "-128" works; the check below then refuses "+128"
  // and "128".
  auto magnitude = parse_unsigned(s, 128);
  if (!magnitude) return std::nullopt;
  int value = negative ? -*magnitude : *magnitude;
  if (value > 127) return std::nullopt;
  return value;
}

std::shared_ptr<arrow::DataType> decimal_type(std::string_view text) {
  auto open = text.find('(');
  auto close = text.find(')');
  // The first ')' is used, so a text with no parentheses, or with ')' before '(', gets the default
  // decimal128(38, 18).
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return arrow::decimal128(38, 18);
  }
  std::string_view params = text.substr(open + 1, close - open - 1);
  // The loop always pushes at least one item, even for "()", so items[0] exists below; an empty or
  // unreadable item falls back to its default.
  std::vector<std::string_view> items;
  while (true) {
    auto comma = params.find(',');
    items.push_back(util::trim(params.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }
  // "DECIMAL(50,2)" reads precision 50 and clamps it to 38; "DECIMAL(0,0)" raises 0 to 1; an
  // unreadable precision such as "x" or "300" gives 38.
  int precision = parse_unsigned(items[0], 255).value_or(38);
  if (precision == 0) precision = 1;
  if (precision > 38) precision = 38;
  // A missing or unreadable scale gives 18; a readable one is clamped into [-38, 38].
  int scale = items.size() >= 2 ? parse_i8(items[1]).value_or(18) : 18;
  if (scale < -38) scale = -38;
  if (scale > 38) scale = 38;
  return arrow::decimal128(precision, scale);
}

std::shared_ptr<arrow::DataType> interval_type(std::string_view text,
                                               std::optional<std::string_view> qualifier) {
  // The column's qualifier wins over the type text: any YEAR or MONTH in it gives a month
  // interval, any day-time word a day-time one. A qualifier with none of these falls through to
  // the text, which gives a month interval for "INTERVAL YEAR TO MONTH" and a day-time one
  // otherwise.
  if (qualifier) {
    std::string q = ascii_upper(*qualifier);
    if (q.find("YEAR") != std::string::npos || q.find("MONTH") != std::string::npos) {
      return arrow::month_interval();
    }
    for (const char* word : {"DAY", "HOUR", "MINUTE", "SECOND"}) {
      if (q.find(word) != std::string::npos) return arrow::day_time_interval();
    }
  }
  std::string t = ascii_upper(text);
  if (t.find("YEAR") != std::string::npos || t.find("MONTH") != std::string::npos) {
    return arrow::month_interval();
  }
  return arrow::day_time_interval();
}

// The text between the first '<' and the last '>', trimmed.
std::optional<std::string_view> angle_body(std::string_view text) {
  // Using the first '<' and the last '>' keeps nested brackets whole: "ARRAY<MAP<INT,STRING>>"
  // gives the body "MAP<INT,STRING>".
  auto open = text.find('<');
  auto close = text.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  return util::trim(text.substr(open + 1, close - open - 1));
}

// Splits at commas outside () and <>; every piece trimmed; the piece after
// the last comma always counts.
std::vector<std::string_view> split_top_level(std::string_view body) {
  std::vector<std::string_view> pieces;
  int nesting = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Round and angle brackets share one counter, so "a:INT, b:STRUCT<x:INT,y:DECIMAL(10,2)>"
    // splits only at its first comma.
    if (c == '(' || c == '<') {
      ++nesting;
    } else if (c == ')' || c == '>') {
      --nesting;
    } else if (c == ',' && nesting == 0) {
      pieces.push_back(util::trim(body.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An empty body yields one empty piece, and a trailing comma yields an empty last piece; callers
  // check for these.
  pieces.push_back(util::trim(body.substr(start)));
  return pieces;
}

// The first colon outside any brackets separates a struct field's name from its type, so colons
// inside a nested type such as "s: STRUCT<a:INT>" are skipped.
std::size_t top_level_colon(std::string_view piece) {
  int nesting = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '(' || c == '<') {
      ++nesting;
    } else if (c == ')' || c == '>') {
      --nesting;
    } else if (c == ':' && nesting == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::shared_ptr<arrow::DataType> sql_type_to_arrow(std::string_view type_text,
                                                   std::optional<std::string_view> interval_qualifier,
                                                   int depth) {
  // Checked before anything else, so each nested call adds one level and recursion stops after
  // kMaxTypeDepth + 1 levels.
  if (depth > kMaxTypeDepth) return nullptr;
  std::string_view text = util::trim(type_text);
  if (text.empty()) return nullptr;
  // When no separator is found the whole text is the name; "decimal(10,2)" gives "DECIMAL", and
  // "ARRAY<INT>" gives "ARRAY".
  std::string name = ascii_upper(util::trim(text.substr(0, text.find_first_of("\t (<"))));

  if (name == "BOOLEAN" || name == "BOOL") return arrow::boolean();
  if (name == "TINYINT" || name == "BYTE") return arrow::int8();
  if (name == "SMALLINT" || name == "SHORT") return arrow::int16();
  if (name == "INT" || name == "INTEGER") return arrow::int32();
  if (name == "BIGINT" || name == "LONG") return arrow::int64();
  if (name == "FLOAT" || name == "REAL") return arrow::float32();
  if (name == "DOUBLE") return arrow::float64();
  if (name == "DECIMAL" || name == "DEC" || name == "NUMERIC") return decimal_type(text);
  if (name == "BINARY" || name == "VARBINARY") return arrow::binary();
  if (name == "DATE") return arrow::date32();
  if (name == "TIMESTAMP" || name == "TIMESTAMP_LTZ") {
    // Both names get microsecond timestamps carrying the "Etc/UTC" zone; TIMESTAMP_NTZ below gets
    // no zone.
    return arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC");
  }
  if (name == "TIMESTAMP_NTZ") return arrow::timestamp(arrow::TimeUnit::MICRO);
  if (name == "INTERVAL") return interval_type(text, interval_qualifier);
  if (name == "ARRAY") {
    auto body = angle_body(text);
    if (!body) return nullptr;
    auto element = sql_type_to_arrow(*body, interval_qualifier, depth + 1);
    if (!element) return nullptr;
    return arrow::list(arrow::field("item", element, /*nullable=*/true));
  }
  if (name == "MAP") {
    auto body = angle_body(text);
    if (!body) return nullptr;
    auto pieces = split_top_level(*body);
    // A map body must hold exactly two top-level pieces, key then value; the Arrow key field is
    // non-nullable and the value nullable.
    if (pieces.size() != 2) return nullptr;
    auto key = sql_type_to_arrow(pieces[0], interval_qualifier, depth + 1);
    auto value = sql_type_to_arrow(pieces[1], interval_qualifier, depth + 1);
    if (!key || !value) return nullptr;
    return std::make_shared<arrow::MapType>(arrow::field("key", key, /*nullable=*/false),
                                            arrow::field("value", value, /*nullable=*/true),
                                            /*keys_sorted=*/false);
  }
  if (name == "STRUCT") {
    auto body = angle_body(text);
    if (!body) return nullptr;
    arrow::FieldVector fields;
    // "STRUCT<>" gives a struct with no fields, while an empty piece, such as one left by a
    // trailing comma, gives nullptr.
    if (!body->empty()) {
      for (std::string_view piece : split_top_level(*body)) {
        if (piece.empty()) return nullptr;
        auto colon = top_level_colon(piece);
        if (colon == std::string_view::npos) return nullptr;
        // The field name is only trimmed, not unquoted or case-folded, and must not be empty.
        std::string_view field_name = util::trim(piece.substr(0, colon));
        if (field_name.empty()) return nullptr;
        auto field_type = sql_type_to_arrow(util::trim(piece.substr(colon + 1)), interval_qualifier,
                                            depth + 1);
        if (!field_type) return nullptr;
        fields.push_back(arrow::field(std::string(field_name), field_type, /*nullable=*/true));
      }
    }
    return arrow::struct_(fields);
  }
  // STRING, VARCHAR, CHAR, TEXT, VOID and every name we do not know.
  return arrow::utf8();
}

}  // namespace quarn::types
