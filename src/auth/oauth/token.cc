/*
 * Implements the OAuthToken record: building a token from a lifetime in seconds with saturating
 * arithmetic, the whole-seconds countdown behind the expiry and staleness tests, and the JSON
 * round trip used as cache plaintext. from_json makes one pass with util::JsonReader, storing each
 * recognised member's value in a Field slot indexed by its position in kFieldNames. It judges the
 * members only after the text has been accepted as JSON as a whole, so a syntax error or trailing
 * data always wins over a type error. Messages name the kind of a value, never the value itself.
 * parse_rfc3339 adapts util's date-time parser to UtcTime's range.
 */
#include "auth/oauth/token.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/date_time.h"
#include "util/json.h"
#include "util/saturating.h"

namespace quarn::auth::oauth {
namespace {

using std::chrono::nanoseconds;

// Converts seconds to UtcTime's nanosecond ticks in create, and back again in remaining_seconds.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// ---- JSON reading ---------------------------------------------------------

constexpr std::array<std::string_view, 6> kFieldNames = {
    "access_token", "token_type", "refresh_token", "expires_at", "scopes", "stale_threshold_seconds"};

// What a value is, for messages; never the value itself (it may be a token).
// Numbers are told apart as a JSON document model keeps them: an integral
// literal within the signed or unsigned 64-bit range is an integer.
std::string_view kind_of(const util::JsonToken& t) {
  switch (t.kind) {
    case util::JsonTokenKind::Null: return "null";
    case util::JsonTokenKind::True:
    case util::JsonTokenKind::False: return "a boolean";
    case util::JsonTokenKind::String: return "a string";
    case util::JsonTokenKind::ArrayBegin: return "an array";
    case util::JsonTokenKind::ObjectBegin: return "an object";
    case util::JsonTokenKind::Number: {
      // A literal the reader does not mark integral is called a floating point number without
      // being parsed.
      if (!t.integral) return "a floating point number";
      const char* const first = t.text.data();
      const char* const last = first + t.text.size();
      std::int64_t i = 0;
      // An integral literal that fits int64, such as "-5" or "1200", is an integer.
      if (std::from_chars(first, last, i).ec == std::errc()) return "an integer";
      std::uint64_t u = 0;
      // A non-negative literal above the int64 maximum that still fits uint64, such as
      // 18446744073709551615, also counts as an integer. One step higher, 18446744073709551616,
      // falls through to floating point.
      if (t.text.front() != '-' && std::from_chars(first, last, u).ec == std::errc()) return "an integer";
      return "a floating point number";
    }
    // Any other token kind gets a generic word.
    default: return "a value";
  }
}

// One member of the record as read: what the checks after reading need.
struct Field {
  util::JsonTokenKind type = util::JsonTokenKind::Null;  // its first token
  std::string_view kind;  // as kind_of
  std::string text;       // a string's text
  // Empty for an integral literal outside int64, such as 9223372036854775808.
  // stale_threshold_seconds then fails its type check even though its kind reads "an integer".
  std::optional<std::int64_t> int64;  // an integer within the signed 64-bit range
  std::vector<std::string> strings;   // an array's string items
  // Only the first offender is kept, so a message names one kind. Empty means every item was a
  // string.
  std::string_view bad_item;          // an array's first item that is no string: its kind
};

// The number of the field named `name`, or the number of fields.
std::size_t field_index(std::string_view name) {
  // An unknown name yields 6, one past the last index. field_of is only called with the six known
  // names, so its lookup stays in range.
  return static_cast<std::size_t>(std::find(kFieldNames.begin(), kFieldNames.end(), name) - kFieldNames.begin());
}

// Reads one member value from the reader's current token into `field`. On true the reader is past
// the whole value. On false the reader's error explains what went wrong.
bool read_field(util::JsonReader& reader, Field& field) {
  const util::JsonToken* t = reader.peek();
  if (t == nullptr) return false;
  field.type = t->kind;
  field.kind = kind_of(*t);
  switch (t->kind) {
    case util::JsonTokenKind::String: field.text.assign(t->text); break;
    case util::JsonTokenKind::Number: {
      std::int64_t v = 0;
      const char* const last = t->text.data() + t->text.size();
      // The value is kept only if from_chars parses the whole literal into int64. "12" gives 12,
      // while an out-of-range literal leaves int64 empty.
      if (t->integral && std::from_chars(t->text.data(), last, v).ec == std::errc()) field.int64 = v;
      break;
    }
    case util::JsonTokenKind::ArrayBegin:
      // Consumes the "[" so that the items can be peeked one by one.
      reader.next();
      while (true) {
        const util::JsonToken* item = reader.peek();
        if (item == nullptr) return false;
        if (item->kind == util::JsonTokenKind::ArrayEnd) break;
        if (item->kind == util::JsonTokenKind::String) {
          field.strings.emplace_back(item->text);
          reader.next();
          continue;
        }
        // A non-string item, including a nested array or object, is skipped whole. For example,
        // ["a", 1, null] keeps strings ["a"] and bad_item "an integer".
        if (field.bad_item.empty()) field.bad_item = kind_of(*item);
        if (!reader.skip_value()) return false;
      }
      // This return bypasses the final skip_value, because the array has already been consumed
      // here.
      reader.next();  // "]"
      return true;
    default: break;
  }
  // Strings, numbers and objects were only peeked. skip_value consumes the whole value, an object
  // with all its members included.
  return reader.skip_value();
}

}  // namespace

UtcTime system_utc_now() {
  // The cast fixes the count to UtcTime's nanoseconds, whatever period system_clock itself uses.
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

OAuthToken OAuthToken::create(std::string access_token, std::string token_type,
                              std::int64_t expires_in, std::optional<std::string> refresh_token,
                              std::vector<std::string> scopes, UtcTime now) {
  OAuthToken token;
  token.access_token = std::move(access_token);
  token.token_type = std::move(token_type);
  token.refresh_token = std::move(refresh_token);
  token.scopes = std::move(scopes);
  // expires_in 3600 adds 3,600,000,000,000 ns to now. A huge expires_in saturates the product and
  // the sum at the last representable instant instead of wrapping into the past.
  token.expires_at = UtcTime(nanoseconds(
      util::saturating_add(now.time_since_epoch().count(), util::saturating_mul(expires_in, kNanosPerSecond))));
  // expires_in 3600 gives min(1800, 1200) = 1200; 300 gives 150; 1 gives 0; -10 gives -5.
  token.stale_threshold_seconds = std::min<std::int64_t>(expires_in / 2, kMaxStaleThresholdSeconds);
  return token;
}

std::int64_t OAuthToken::remaining_seconds(UtcTime now) const noexcept {
  // Saturates only for instants near both ends of the range, where only the
  // sign matters to is_expired and is_stale.
  return util::saturating_sub(expires_at.time_since_epoch().count(), now.time_since_epoch().count()) /
         kNanosPerSecond;  // truncates toward zero
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  const auto written = util::parse_rfc3339(text);
  // The message is util's text for the kind of date-time error.
  if (!written) return std::unexpected(std::string(util::to_string(written.error())));
  const auto utc = util::to_utc(*written);
  // A well-formed date-time whose UTC instant lies outside UtcTime's range, for example in the
  // year 2300, fails only at this conversion.
  if (!utc) return std::unexpected(std::string(util::to_string(util::DateTimeError::OutOfRange)));
  return *utc;
}

std::string OAuthToken::to_json() const {
  // boost::json::object keeps insertion order, which is what puts the keys out in field order.
  boost::json::object obj;
  obj["access_token"] = access_token;
  obj["token_type"] = token_type;
  if (refresh_token) obj["refresh_token"] = *refresh_token;
  obj["expires_at"] = format_rfc3339_utc(expires_at);
  boost::json::array scope_array;
  for (const auto& s : scopes) scope_array.emplace_back(s);
  obj["scopes"] = std::move(scope_array);
  // Written as a JSON integer, so from_json's int64 path reads it back unchanged.
  obj["stale_threshold_seconds"] = stale_threshold_seconds;
  return boost::json::serialize(obj);
}

Result<OAuthToken> OAuthToken::from_json(std::string_view text) {
  auto error = [](std::string message) { return fail(QuarnError::create(std::move(message))); };

  // One pass over the text gathers the record's members; the JSON is
  // checked whole (syntax, repeated members, trailing data) before any
  // member is, and the members then in field order.
  util::JsonReader reader(text);
  // Reader failures carry the reader's own text, which includes the position of the fault.
  auto reading_failed = [&] { return error(reader.error().to_string()); };
  std::array<Field, kFieldNames.size()> fields;
  std::array<bool, kFieldNames.size()> seen{};
  const util::JsonToken* first = reader.peek();
  if (first == nullptr) return reading_failed();
  const std::string_view top_kind = kind_of(*first);
  const bool is_object = first->kind == util::JsonTokenKind::ObjectBegin;
  if (!is_object) {
    // A non-object is still consumed whole, so "[1," reports its syntax error while "[1]" reaches
    // the type message below.
    if (!reader.skip_value()) return reading_failed();
  } else {
    // The lambda stores the value of the member with index i in its own slot. `seen` is what
    // field_of later tests for presence.
    const bool read = util::read_fields(reader, seen, field_index,
                                        [&](std::size_t i) { return read_field(reader, fields[i]); });
    if (!read) return reading_failed();
  }
  // Rejects anything after the top-level value, for example `{...} x`.
  if (!reader.finish()) return reading_failed();

  // The record's own failures are positioned at the end of the text.
  auto invalid = [&](std::string message) {
    return error(util::json_error_at(text, text.size(), std::move(message)).to_string());
  };
  if (!is_object) {
    return invalid(fmt::format("invalid type: {}, expected struct OAuthToken", top_kind));
  }
  // Returns null for an absent member; every caller passes one of the six known names.
  auto field_of = [&](std::string_view name) -> const Field* {
    const std::size_t i = field_index(name);
    return seen[i] ? &fields[i] : nullptr;
  };
  auto missing = [&](std::string_view field) { return invalid(fmt::format("missing field `{}`", field)); };
  auto wrong_type = [&](std::string_view field, std::string_view kind, std::string_view expected) {
    return invalid(fmt::format("invalid type for field `{}`: {}, expected {}", field, kind, expected));
  };
  // Used for access_token, token_type and expires_at. A number in access_token fails as "a string"
  // with kind "an integer".
  auto required_string = [&](std::string_view name) -> Result<std::string> {
    const Field* f = field_of(name);
    if (f == nullptr) return missing(name);
    if (f->type != util::JsonTokenKind::String) return wrong_type(name, f->kind, "a string");
    return f->text;
  };

  OAuthToken token;
  QUARN_ASSIGN_OR_RETURN(token.access_token, required_string("access_token"));
  QUARN_ASSIGN_OR_RETURN(token.token_type, required_string("token_type"));

  // Null and absence both leave refresh_token empty, while "refresh_token": 5 fails as "a string
  // or null".
  if (const Field* f = field_of("refresh_token"); f != nullptr && f->type != util::JsonTokenKind::Null) {
    if (f->type != util::JsonTokenKind::String) return wrong_type("refresh_token", f->kind, "a string or null");
    token.refresh_token = f->text;
  }

  // Checks run in field order and the first failure is returned, so an absent expires_at is
  // reported before a bad scopes.
  QUARN_ASSIGN_OR_RETURN(const std::string expires_text, required_string("expires_at"));
  auto expires_at = parse_rfc3339(expires_text);
  if (!expires_at) {
    return invalid(fmt::format("invalid date-time for field `expires_at`: {}", expires_at.error()));
  }
  token.expires_at = *expires_at;

  // When scopes is absent, the token keeps an empty list.
  if (const Field* f = field_of("scopes"); f != nullptr) {
    if (f->type != util::JsonTokenKind::ArrayBegin) return wrong_type("scopes", f->kind, "an array of strings");
    // ["sql", 7] fails with "invalid type for field `scopes`: an integer, expected a string".
    if (!f->bad_item.empty()) return wrong_type("scopes", f->bad_item, "a string");
    token.scopes = f->strings;
  }

  const Field* stale = field_of("stale_threshold_seconds");
  if (stale == nullptr) return missing("stale_threshold_seconds");
  // 1.5 fails with kind "a floating point number". 9223372036854775808 fails with kind "an
  // integer" because it is outside int64.
  if (!stale->int64) return wrong_type("stale_threshold_seconds", stale->kind, "a signed 64-bit integer");
  token.stale_threshold_seconds = *stale->int64;
  return token;
}

std::string OAuthToken::debug_string(FormLayout layout) const {
  // Both tokens are replaced by kRedacted before they reach the form, so only the presence of a
  // refresh token shows (Some or None).
  return StructForm("OAuthToken", layout)
      .field("access_token", kRedacted)
      .field("token_type", text_form(token_type))
      .field("refresh_token", optional_form(refresh_token ? std::optional<std::string>(std::string(kRedacted))
                                                          : std::nullopt))
      .field("expires_at", format_rfc3339_utc(expires_at))
      .field("scopes", text_list_form(scopes))
      .field("stale_threshold_seconds", std::to_string(stale_threshold_seconds))
      .finish();
}

}  // namespace quarn::auth::oauth
