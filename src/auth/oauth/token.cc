#include "auth/oauth/token.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "util/date_time.h"
#include "util/saturating.h"

namespace quarn::auth::oauth {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// ---- JSON reading ---------------------------------------------------------

constexpr std::array<std::string_view, 6> kFieldNames = {
    "access_token", "token_type", "refresh_token", "expires_at", "scopes", "stale_threshold_seconds"};

// First pass over the text: syntax, trailing data and repeated fields of the
// record (the value parser would silently keep the last of a repeated key).
struct FieldScan {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  int depth = 0;
  std::string key;
  std::array<bool, kFieldNames.size()> seen{};
  std::optional<std::string_view> repeated;

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { ++depth; return true; }
  bool on_array_end(std::size_t, ec_t&) { --depth; return true; }
  bool on_object_begin(ec_t&) { ++depth; return true; }
  bool on_object_end(std::size_t, ec_t&) { --depth; return true; }
  bool on_string_part(boost::json::string_view, std::size_t, ec_t&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, ec_t&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (key != kFieldNames[i]) continue;
      if (seen[i]) {
        repeated = kFieldNames[i];
        ec = boost::json::error::syntax;
        return false;
      }
      seen[i] = true;
    }
    key.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, ec_t&) { return true; }
  bool on_double(double, boost::json::string_view, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

// " at line L column C" for the byte offset `consumed` (1-based, like the
// positions of most JSON readers).
std::string position(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// What a value is, for messages; never the value itself (it may be a token).
std::string_view kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "an integer";
    case boost::json::kind::double_: return "a floating point number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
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
      util::saturating_add(now.time_since_epoch().count(), util::saturating_mul(expires_in, kNanosPerSecond))));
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
  if (!written) return std::unexpected(std::string(util::to_string(written.error())));
  const auto utc = util::to_utc(*written);
  if (!utc) return std::unexpected(std::string(util::to_string(util::DateTimeError::OutOfRange)));
  return *utc;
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

  boost::json::basic_parser<FieldScan> scanner{boost::json::parse_options{}};
  boost::system::error_code ec;
  const std::size_t consumed = scanner.write_some(false, text.data(), text.size(), ec);
  if (scanner.handler().repeated) {
    return error(fmt::format("duplicate field `{}`{}", *scanner.handler().repeated, position(text, consumed)));
  }
  if (ec) return error(fmt::format("{}{}", ec.message(), position(text, consumed)));

  const boost::json::value value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return error(fmt::format("{}{}", ec.message(), position(text, text.size())));
  const std::string at_end = position(text, consumed);
  const boost::json::object* obj = value.if_object();
  if (obj == nullptr) {
    return error(fmt::format("invalid type: {}, expected struct OAuthToken{}", kind_of(value), at_end));
  }

  auto missing = [&](std::string_view field) {
    return error(fmt::format("missing field `{}`{}", field, at_end));
  };
  auto wrong_type = [&](std::string_view field, const boost::json::value& v, std::string_view expected) {
    return error(fmt::format("invalid type for field `{}`: {}, expected {}{}", field, kind_of(v), expected, at_end));
  };
  auto required_string = [&](std::string_view field) -> Result<std::string> {
    const boost::json::value* v = obj->if_contains(field);
    if (v == nullptr) return missing(field);
    if (!v->is_string()) return wrong_type(field, *v, "a string");
    return std::string(v->get_string());
  };

  OAuthToken token;
  QUARN_ASSIGN_OR_RETURN(token.access_token, required_string("access_token"));
  QUARN_ASSIGN_OR_RETURN(token.token_type, required_string("token_type"));

  if (const boost::json::value* v = obj->if_contains("refresh_token"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return wrong_type("refresh_token", *v, "a string or null");
    token.refresh_token = std::string(v->get_string());
  }

  QUARN_ASSIGN_OR_RETURN(const std::string expires_text, required_string("expires_at"));
  auto expires_at = parse_rfc3339(expires_text);
  if (!expires_at) {
    return error(fmt::format("invalid date-time for field `expires_at`: {}{}", expires_at.error(), at_end));
  }
  token.expires_at = *expires_at;

  if (const boost::json::value* v = obj->if_contains("scopes"); v != nullptr) {
    if (!v->is_array()) return wrong_type("scopes", *v, "an array of strings");
    for (const boost::json::value& item : v->get_array()) {
      if (!item.is_string()) return wrong_type("scopes", item, "a string");
      token.scopes.emplace_back(item.get_string());
    }
  }

  const boost::json::value* stale = obj->if_contains("stale_threshold_seconds");
  if (stale == nullptr) return missing("stale_threshold_seconds");
  if (stale->is_int64()) {
    token.stale_threshold_seconds = stale->get_int64();
  } else {
    return wrong_type("stale_threshold_seconds", *stale, "a signed 64-bit integer");
  }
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
