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

#include "util/json.h"

namespace quarn::auth::oauth {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Adds without wrapping: a sum beyond the range is pinned to its end.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
}

// ---- RFC 3339 -------------------------------------------------------------

class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  std::size_t pos() const { return pos_; }
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `n` ASCII digits.
  std::expected<int, std::string> digits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return std::unexpected(std::string("premature end of input"));
      char c = s_[pos_];
      if (c < '0' || c > '9') return std::unexpected(std::string("input contains invalid characters"));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  std::expected<void, std::string> literal(std::string_view accepted) {
    if (at_end()) return std::unexpected(std::string("premature end of input"));
    if (accepted.find(s_[pos_]) == std::string_view::npos) {
      return std::unexpected(std::string("input contains invalid characters"));
    }
    ++pos_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

#define QUARN_DT_TRY(lhs, expr)                  \
  auto QUARN_CONCAT(_dt_, __LINE__) = (expr);    \
  if (!QUARN_CONCAT(_dt_, __LINE__)) return std::unexpected(QUARN_CONCAT(_dt_, __LINE__).error()); \
  lhs = *QUARN_CONCAT(_dt_, __LINE__)

#define QUARN_DT_CHECK(expr)                                                         \
  do {                                                                               \
    auto _dt_check = (expr);                                                         \
    if (!_dt_check) return std::unexpected(std::move(_dt_check).error());            \
  } while (false)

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
      if (!t.integral) return "a floating point number";
      const char* const first = t.text.data();
      const char* const last = first + t.text.size();
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) return "an integer";
      std::uint64_t u = 0;
      if (t.text.front() != '-' && std::from_chars(first, last, u).ec == std::errc()) return "an integer";
      return "a floating point number";
    }
    default: return "a value";
  }
}

// One member of the record as read: what the checks after reading need.
struct Field {
  util::JsonTokenKind type = util::JsonTokenKind::Null;  // its first token
  std::string_view kind;  // as kind_of
  std::string text;       // a string's text
  std::optional<std::int64_t> int64;  // an integer within the signed 64-bit range
  std::vector<std::string> strings;   // an array's string items
  std::string_view bad_item;          // an array's first item that is no string: its kind
};

// The number of the field named `name`, or the number of fields.
std::size_t field_index(std::string_view name) {
  return static_cast<std::size_t>(std::find(kFieldNames.begin(), kFieldNames.end(), name) - kFieldNames.begin());
}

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
      if (t->integral && std::from_chars(t->text.data(), last, v).ec == std::errc()) field.int64 = v;
      break;
    }
    case util::JsonTokenKind::ArrayBegin:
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
        if (field.bad_item.empty()) field.bad_item = kind_of(*item);
        if (!reader.skip_value()) return false;
      }
      reader.next();  // "]"
      return true;
    default: break;
  }
  return reader.skip_value();
}

}  // namespace

UtcTime system_utc_now() {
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
  token.expires_at = UtcTime(nanoseconds(
      saturating_add(now.time_since_epoch().count(), saturating_mul(expires_in, kNanosPerSecond))));
  token.stale_threshold_seconds = std::min<std::int64_t>(expires_in / 2, kMaxStaleThresholdSeconds);
  return token;
}

std::int64_t OAuthToken::remaining_seconds(UtcTime now) const noexcept {
  std::int64_t left = 0;
  if (__builtin_sub_overflow(expires_at.time_since_epoch().count(), now.time_since_epoch().count(),
                             &left)) {
    // Only instants near both ends of the range get here; the sign is all
    // that matters for the tests.
    return expires_at > now ? std::numeric_limits<std::int64_t>::max() / kNanosPerSecond
                            : std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
  }
  return left / kNanosPerSecond;  // truncates toward zero
}

std::string format_rfc3339_utc(UtcTime t) {
  const auto secs = std::chrono::floor<seconds>(t);
  const auto day = std::chrono::floor<days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  const std::int64_t nanos = (t - secs).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  DateTimeScanner in(text);
  QUARN_DT_TRY(const int year, in.digits(4));
  QUARN_DT_CHECK(in.literal("-"));
  QUARN_DT_TRY(const int month, in.digits(2));
  QUARN_DT_CHECK(in.literal("-"));
  QUARN_DT_TRY(const int day, in.digits(2));
  QUARN_DT_CHECK(in.literal("Tt "));
  QUARN_DT_TRY(const int hour, in.digits(2));
  QUARN_DT_CHECK(in.literal(":"));
  QUARN_DT_TRY(const int minute, in.digits(2));
  QUARN_DT_CHECK(in.literal(":"));
  QUARN_DT_TRY(const int second, in.digits(2));

  std::int64_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.skip();
    int count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) {
      return std::unexpected(in.at_end() ? std::string("premature end of input")
                                         : std::string("input contains invalid characters"));
    }
    for (; count < 9; ++count) nanos *= 10;
  }

  int offset_minutes = 0;
  if (in.at_end()) return std::unexpected(std::string("premature end of input"));
  if (in.peek() == 'Z' || in.peek() == 'z') {
    in.skip();
  } else if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.skip();
    QUARN_DT_TRY(const int off_hours, in.digits(2));
    QUARN_DT_CHECK(in.literal(":"));
    QUARN_DT_TRY(const int off_minutes, in.digits(2));
    if (off_hours > 23 || off_minutes > 59) return std::unexpected(std::string("input is out of range"));
    offset_minutes = sign * (off_hours * 60 + off_minutes);
  } else {
    return std::unexpected(std::string("input contains invalid characters"));
  }
  if (!in.at_end()) return std::unexpected(std::string("trailing input"));

  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is a leap second: it names the instant one second after :59.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(std::string("input is out of range"));
  }
  const std::int64_t epoch_seconds = std::chrono::sys_days(ymd).time_since_epoch().count() * 86'400 +
                                     hour * 3'600 + minute * 60 + second -
                                     static_cast<std::int64_t>(offset_minutes) * 60;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(epoch_seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::unexpected(std::string("input is out of range"));
  }
  return UtcTime(nanoseconds(total));
}

std::string OAuthToken::to_json() const {
  boost::json::object obj;
  obj["access_token"] = access_token;
  obj["token_type"] = token_type;
  if (refresh_token) obj["refresh_token"] = *refresh_token;
  obj["expires_at"] = format_rfc3339_utc(expires_at);
  boost::json::array scope_array;
  for (const auto& s : scopes) scope_array.emplace_back(s);
  obj["scopes"] = std::move(scope_array);
  obj["stale_threshold_seconds"] = stale_threshold_seconds;
  return boost::json::serialize(obj);
}

Result<OAuthToken> OAuthToken::from_json(std::string_view text) {
  auto error = [](std::string message) { return fail(QuarnError::create(std::move(message))); };

  // One pass over the text gathers the record's members; the JSON is
  // checked whole (syntax, repeated members, trailing data) before any
  // member is, and the members then in field order.
  util::JsonReader reader(text);
  auto reading_failed = [&] { return error(reader.error().to_string()); };
  std::array<Field, kFieldNames.size()> fields;
  std::array<bool, kFieldNames.size()> seen{};
  const util::JsonToken* first = reader.peek();
  if (first == nullptr) return reading_failed();
  const std::string_view top_kind = kind_of(*first);
  const bool is_object = first->kind == util::JsonTokenKind::ObjectBegin;
  if (!is_object) {
    if (!reader.skip_value()) return reading_failed();
  } else {
    const bool read = util::read_fields(reader, seen, field_index,
                                        [&](std::size_t i) { return read_field(reader, fields[i]); });
    if (!read) return reading_failed();
  }
  if (!reader.finish()) return reading_failed();

  // The record's own failures are positioned at the end of the text.
  auto invalid = [&](std::string message) {
    return error(util::json_error_at(text, text.size(), std::move(message)).to_string());
  };
  if (!is_object) {
    return invalid(fmt::format("invalid type: {}, expected struct OAuthToken", top_kind));
  }
  auto field_of = [&](std::string_view name) -> const Field* {
    const std::size_t i = field_index(name);
    return seen[i] ? &fields[i] : nullptr;
  };
  auto missing = [&](std::string_view field) { return invalid(fmt::format("missing field `{}`", field)); };
  auto wrong_type = [&](std::string_view field, std::string_view kind, std::string_view expected) {
    return invalid(fmt::format("invalid type for field `{}`: {}, expected {}", field, kind, expected));
  };
  auto required_string = [&](std::string_view name) -> Result<std::string> {
    const Field* f = field_of(name);
    if (f == nullptr) return missing(name);
    if (f->type != util::JsonTokenKind::String) return wrong_type(name, f->kind, "a string");
    return f->text;
  };

  OAuthToken token;
  QUARN_ASSIGN_OR_RETURN(token.access_token, required_string("access_token"));
  QUARN_ASSIGN_OR_RETURN(token.token_type, required_string("token_type"));

  if (const Field* f = field_of("refresh_token"); f != nullptr && f->type != util::JsonTokenKind::Null) {
    if (f->type != util::JsonTokenKind::String) return wrong_type("refresh_token", f->kind, "a string or null");
    token.refresh_token = f->text;
  }

  QUARN_ASSIGN_OR_RETURN(const std::string expires_text, required_string("expires_at"));
  auto expires_at = parse_rfc3339(expires_text);
  if (!expires_at) {
    return invalid(fmt::format("invalid date-time for field `expires_at`: {}", expires_at.error()));
  }
  token.expires_at = *expires_at;

  if (const Field* f = field_of("scopes"); f != nullptr) {
    if (f->type != util::JsonTokenKind::ArrayBegin) return wrong_type("scopes", f->kind, "an array of strings");
    if (!f->bad_item.empty()) return wrong_type("scopes", f->bad_item, "a string");
    token.scopes = f->strings;
  }

  const Field* stale = field_of("stale_threshold_seconds");
  if (stale == nullptr) return missing("stale_threshold_seconds");
  if (!stale->int64) return wrong_type("stale_threshold_seconds", stale->kind, "a signed 64-bit integer");
  token.stale_threshold_seconds = *stale->int64;
  return token;
}

std::string OAuthToken::debug_string(FormLayout layout) const {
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
