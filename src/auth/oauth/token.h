// The OAuth access token record shared by every OAuth-based provider.
//
// A token carries its own expiry instant and staleness threshold, so every
// holder makes the same three-way decision:
//   expired: fewer than 40 whole seconds left          -> fetch before use;
//   stale:   fewer than `stale_threshold_seconds` left -> use, refresh behind;
//   fresh:   neither                                   -> use.
// "Whole seconds left" is the time to `expires_at` truncated toward zero
// (39.9 s counts as 39, -1.5 s as -1).
//
// Thread safety: a plain value without locking; holders that share one
// guard it themselves (see TokenStore).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/debug_form.h"
#include "quarn_error.h"
#include "util/date_time.h"

namespace quarn::auth::oauth {

// A UTC instant with nanosecond resolution. Its range is that of a signed
// 64-bit nanosecond count: the years 1677 to 2262.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Source of the current UTC time; injected so tests control freshness.
using UtcClock = std::function<UtcTime()>;

UtcTime system_utc_now();

// A token with fewer whole seconds left than this counts as expired.
inline constexpr std::int64_t kExpiryMarginSeconds = 40;
// Upper bound of the staleness threshold a new token gets.
inline constexpr std::int64_t kMaxStaleThresholdSeconds = 1200;

struct OAuthToken {
  std::string access_token;
  // As the issuing flow reported it; kept and cached, never interpreted
  // (the header word is always "Bearer").
  std::string token_type;
  // Only the browser sign-in has one.
  std::optional<std::string> refresh_token;
  UtcTime expires_at;
  std::vector<std::string> scopes;
  // Seconds before `expires_at` from which the token is stale. Fixed at
  // construction; a record read from JSON keeps the stored value.
  std::int64_t stale_threshold_seconds = 0;

  // A token valid for `expires_in` seconds from `now` (negative: already in
  // the past), with the threshold min(expires_in / 2, 1200) (division
  // truncating toward zero). Never fails: an expiry beyond the representable
  // range is pinned to the range's end.
  static OAuthToken create(std::string access_token, std::string token_type,
                           std::int64_t expires_in, std::optional<std::string> refresh_token,
                           std::vector<std::string> scopes, UtcTime now = system_utc_now());

  // Whole seconds from `now` until `expires_at`, truncated toward zero.
  std::int64_t remaining_seconds(UtcTime now) const noexcept;
  bool is_expired(UtcTime now) const noexcept {
    return remaining_seconds(now) < kExpiryMarginSeconds;
  }
  bool is_stale(UtcTime now) const noexcept {
    return remaining_seconds(now) < stale_threshold_seconds;
  }
  // The same tests against the system clock, read anew on every call.
  bool is_expired() const { return is_expired(system_utc_now()); }
  bool is_stale() const { return is_stale(system_utc_now()); }

  // Compact JSON, keys in field order, "refresh_token" left out when absent;
  // `expires_at` as RFC 3339 UTC (see format_rfc3339_utc). The plaintext of
  // the token cache.
  std::string to_json() const;
  // Reads what `to_json` writes: keys in any order, unknown keys skipped,
  // "refresh_token" null or absent, "scopes" optional; a missing or repeated
  // field, a wrong type, a bad date-time or trailing data fails with a text
  // that names the problem and its position (kind InvalidArgument). The text
  // never contains a token value.
  static Result<OAuthToken> from_json(std::string_view text);

  // `OAuthToken { access_token: "<redacted>", token_type: "Bearer",
  // refresh_token: None, expires_at: 2025-01-01T00:00:00Z, scopes: ["sql"],
  // stale_threshold_seconds: 1200 }`; both tokens always redacted.
  std::string debug_string(FormLayout layout = FormLayout::Compact) const;

  bool operator==(const OAuthToken&) const = default;
};

// RFC 3339 in UTC: "2025-03-01T12:00:05Z", with a fraction of 3, 6 or 9
// digits only when the sub-second part is not zero (".250", ".123456700").
using util::format_rfc3339_utc;

// An RFC 3339 date-time with an offset ("Z", "z" or "+hh:mm"/"-hh:mm"; "T",
// "t" or a blank between date and time), converted to UTC. Digits of the
// fraction beyond nanoseconds are ignored. The error text names the problem
// (util::DateTimeError's texts); an instant beyond UtcTime's range is "input
// is out of range".
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace quarn::auth::oauth
