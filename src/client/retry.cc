/*
 * Decides how HTTP requests are retried: which answers and transport failures may be tried again,
 * how long to wait before the next attempt, and which settings each class of request gets. A
 * request kind maps to a retry category, `build_retry_configs` produces one `RetryConfig` per
 * category, and `RetryPolicy::for_request` turns a config plus a kind into the yes/no rules.
 * `backoff_delay` adds a random jitter, drawn per thread, to a base that is either exponential or
 * taken from Retry-After, bounded by the minimum and maximum wait. Statement execution is judged
 * apart, because sending it again can run the SQL twice.
 */
#include "client/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "logging/log.h"
#include "util/date_time.h"
#include "util/saturating.h"
#include "util/text.h"

namespace quarn::client {

namespace {

constexpr std::string_view kModule = "client::http";

// Negative configured waits act as zero, so the bounds built from them are never negative.
Duration clamp_nonneg(Duration d) { return d.count() < 0 ? Duration::zero() : d; }

// Seconds as a duration, saturating at the type's maximum.
Duration seconds_sat(std::uint64_t s) {
  // A count at or above 2^63 saturates in the cast, and any count above about 9.2e9 seconds
  // saturates in the multiplication, so a huge Retry-After becomes the largest duration instead of
  // wrapping.
  return Duration(util::saturating_mul(util::saturating_cast<std::int64_t>(s), std::int64_t{1'000'000'000}));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each thread has its own generator, seeded once, so drawing jitter needs no lock.
thread_local std::mt19937_64 t_rng{std::random_device{}()};

}  // namespace

std::string_view to_string(HttpRequestKind kind) noexcept {
  switch (kind) {
    case HttpRequestKind::CreateSession: return "CreateSession";
    case HttpRequestKind::CloseSession: return "CloseSession";
    case HttpRequestKind::ExecuteStatement: return "ExecuteStatement";
    case HttpRequestKind::ExecuteMetadataQuery: return "ExecuteMetadataQuery";
    case HttpRequestKind::GetStatementStatus: return "GetStatementStatus";
    case HttpRequestKind::CancelStatement: return "CancelStatement";
    case HttpRequestKind::CloseStatement: return "CloseStatement";
    case HttpRequestKind::GetResultChunks: return "GetResultChunks";
    case HttpRequestKind::TelemetryExport: return "TelemetryExport";
    case HttpRequestKind::SkyHaulDownload: return "SkyHaulDownload";
    case HttpRequestKind::AuthTokenRequest: return "AuthTokenRequest";
    case HttpRequestKind::AuthDiscovery: return "AuthDiscovery";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "Unknown";
}

std::string_view to_string(RetryCategory category) noexcept {
  switch (category) {
    case RetryCategory::Vesk: return "Vesk";
    case RetryCategory::SkyHaul: return "SkyHaul";
    case RetryCategory::Auth: return "Auth";
    case RetryCategory::Telemetry: return "Telemetry";
  }
  return "Unknown";
}

RetryCategory retry_category(HttpRequestKind kind) noexcept {
  switch (kind) {
    case HttpRequestKind::TelemetryExport: return RetryCategory::Telemetry;
    case HttpRequestKind::SkyHaulDownload: return RetryCategory::SkyHaul;
    case HttpRequestKind::AuthTokenRequest:
    case HttpRequestKind::AuthDiscovery: return RetryCategory::Auth;
    // Every kind not named above, including session, statement, chunk and metadata requests, uses
    // the Vesk settings.
    default: return RetryCategory::Vesk;
  }
}

// Picks the largest unit the value reaches and prints the rest as a decimal fraction without
// trailing zeros: 1'500'000'000 ns gives "1.5s", 2'000'000 ns gives "2ms", 999 ns gives "999ns". A
// negative value is printed as a minus sign before its magnitude.
std::string debug_duration(Duration d) {
  if (d.count() < 0) return fmt::format("-{}", debug_duration(-d));
  auto n = static_cast<std::uint64_t>(d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits,
                          std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
      // Zero-padding to the unit's width keeps leading zeros: 1'050'000'000 ns gives the fraction
      // "050000000", trimmed to "05", so "1.05s".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += unit;
    return out;
  };
  if (n >= 1'000'000'000ULL) return with_fraction(n / 1'000'000'000ULL, n % 1'000'000'000ULL, 9, "s");
  if (n >= 1'000'000ULL) return with_fraction(n / 1'000'000ULL, n % 1'000'000ULL, 6, "ms");
  if (n >= 1'000ULL) return with_fraction(n / 1'000ULL, n % 1'000ULL, 3, "µs");
  return fmt::format("{}ns", n);
}

std::string seconds_1(Duration d) {
  // Seconds with one decimal, e.g. 2'340'000'000 ns gives "2.3".
  return fmt::format("{:.1f}", static_cast<double>(d.count()) / 1e9);
}

std::string RetryConfig::debug_string() const {
  std::string codes = "None";
  if (override_retryable_codes) {
    codes = fmt::format("Some({{{}}})", fmt::join(*override_retryable_codes, ", "));
  }
  return fmt::format(
      "RetryConfig {{ min_wait: {}, max_wait: {}, overall_timeout: {}, max_retries: {}, "
      "override_retryable_codes: {} }}",
      debug_duration(min_wait), debug_duration(max_wait), debug_duration(overall_timeout),
      max_retries, codes);
}

// Accepts either a count of seconds (after trimming, an optional '+' followed only by digits) or
// an RFC 2822 date; text such as "1.5" or "-3" is not a count and goes to the date parser, which
// may reject it.
std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value,
                                                       std::chrono::system_clock::time_point now) {
  std::string_view v = util::trim(value);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
    std::uint64_t s = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s);
    if (ec != std::errc()) return std::nullopt;  // beyond 64 bits
    return s;
  }
  const auto at = util::parse_rfc2822(v);
  if (!at) return std::nullopt;
  // Whole seconds from now until the date; a past date (or now) gives 0.
  // Counted in seconds, not as one nanosecond difference: a date past 2262
  // has no nanosecond count.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const std::int64_t ahead = (at->time_since_epoch() - now_s).count();
  if (ahead <= 0) return 0;
  // `now` past its whole second takes that part off the last second.
  return static_cast<std::uint64_t>(now.time_since_epoch() > now_s ? ahead - 1 : ahead);
}

// A Retry-After that parses takes precedence and is clamped into [min_wait, bound]; otherwise
// min_wait doubles with each attempt. `bound` is raised to at least min_wait so that std::clamp
// gets a valid range.
Duration backoff_base(const RetryConfig& config, std::uint32_t attempt,
                      std::optional<std::string_view> retry_after,
                      std::chrono::system_clock::time_point now) {
  const Duration min_wait = clamp_nonneg(config.min_wait);
  const Duration bound = std::max(clamp_nonneg(config.max_wait), min_wait);
  if (retry_after) {
    if (auto secs = parse_retry_after_seconds(*retry_after, now)) {
      return std::clamp(seconds_sat(*secs), min_wait, bound);
    }
  }
  // Attempts below 32 multiply by 2^attempt; later attempts use 2^32-1, and the saturating product
  // is capped by `bound`. With min 100 ms and max 5 s, attempt 0 gives 100 ms, attempt 3 gives 800
  // ms, and attempt 6 gives 6.4 s, capped to 5 s.
  const std::int64_t m = attempt < 32 ? (std::int64_t{1} << attempt) : 4294967295LL;
  return std::min(Duration(util::saturating_mul(min_wait.count(), m)), bound);
}

std::pair<std::uint64_t, std::uint64_t> jitter_bounds_ms(Duration base) {
  const auto ms = static_cast<std::uint64_t>(clamp_nonneg(base).count()) / 1'000'000ULL;
  // The jitter range runs from 5% to 25% of the base in whole milliseconds. Hundreds and the
  // remainder are scaled separately so that ms*25 cannot overflow. The low end is at least 50 ms
  // and the high end at least lo+1: an 800 ms base gives [50, 200], and a 10 s base gives [500,
  // 2500].
  const std::uint64_t lo = std::max<std::uint64_t>(50, ms / 100 * 5 + (ms % 100) * 5 / 100);
  const std::uint64_t hi = std::max<std::uint64_t>(ms / 100 * 25 + (ms % 100) * 25 / 100, lo + 1);
  return {lo, hi};
}

std::uint64_t random_jitter_ms(std::uint64_t lo, std::uint64_t hi) {
  // Both ends are inclusive.
  std::uniform_int_distribution<std::uint64_t> dist(lo, hi);
  return dist(t_rng);
}

Duration RetryConfig::backoff_delay(std::uint32_t attempt,
                                    std::optional<std::string_view> retry_after) const {
  // Uses the wall clock and the per-thread generator; the overload below takes both as parameters.
  return backoff_delay(attempt, retry_after, std::chrono::system_clock::now(), random_jitter_ms);
}

Duration RetryConfig::backoff_delay(std::uint32_t attempt,
                                    std::optional<std::string_view> retry_after,
                                    std::chrono::system_clock::time_point now,
                                    const JitterDraw& draw) const {
  const Duration base = backoff_base(*this, attempt, retry_after, now);
  auto [lo, hi] = jitter_bounds_ms(base);
  const std::uint64_t j = draw(lo, hi);
  // The jitter is turned into nanoseconds and added with saturation, so a base already at the
  // maximum stays there.
  const std::int64_t j_ns =
      util::saturating_mul(util::saturating_cast<std::int64_t>(j), std::int64_t{1'000'000});
  return Duration(util::saturating_add(base.count(), j_ns));
}

RetryPolicy RetryPolicy::for_request(const RetryConfig& config, HttpRequestKind kind) {
  // Only ExecuteStatement gets the strict rules; ExecuteMetadataQuery is judged like any other
  // request.
  return RetryPolicy{config.override_retryable_codes, kind == HttpRequestKind::ExecuteStatement};
}

bool RetryPolicy::is_retryable(std::uint16_t status, bool has_retry_after) const {
  // 2xx and 3xx answers are never retried, even when the override set lists them.
  if (status >= 200 && status <= 399) return false;
  // An override set replaces every rule below, including the ExecuteStatement limits.
  if (override_retryable_codes) return override_retryable_codes->contains(status);
  if (is_execute_statement) {
    // Re-submitting a statement can run it twice: only answers that say the
    // server did not take it are retried.
    return status == 429 || (status == 503 && has_retry_after);
  }
  // Within 400..416 only 402, 406, 407 and 408 are retried. Everything else falls through to true,
  // including 417 and above, every 5xx, and codes below 200: 404 gives false, while 429 and 500
  // give true.
  if (status >= 400 && status <= 416) {
    return status == 402 || status == 406 || status == 407 || status == 408;
  }
  return true;
}

SendErrorVerdict RetryPolicy::judge_error(const TransportError& error) const {
  // Name-resolution failures are found by a case-insensitive substring match on the error text or
  // any of its causes. They are checked first, so even ExecuteStatement reports NameNotResolved.
  static constexpr std::array<std::string_view, 5> kNameResolution = {
      "name or service not known", "nodename nor servname", "no such host",
      "non-existent domain", "nxdomain"};
  auto names_resolution = [](std::string_view text) {
    const std::string lower = util::ascii_lower(text);
    return std::any_of(kNameResolution.begin(), kNameResolution.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (names_resolution(error.text)) return SendErrorVerdict::NameNotResolved;
  for (const auto& cause : error.causes) {
    if (names_resolution(cause)) return SendErrorVerdict::NameNotResolved;
  }
  if (is_execute_statement) {
    // Only a connect failure shows the statement never reached the server; any other failure may
    // have left it running.
    return error.is_connect ? SendErrorVerdict::Retry : SendErrorVerdict::MayHaveRun;
  }
  // Other requests are retried on timeout, connect or send failures, and not on any other failure.
  return error.is_timeout || error.is_connect || error.is_send ? SendErrorVerdict::Retry
                                                              : SendErrorVerdict::NotRetried;
}

RetryConfigMap build_retry_configs(const SessionRetrySettings& session,
                                   const TelemetryRetrySettings& telemetry) {
  Duration max_wait = session.max_wait;
  // A maximum below the minimum is raised to the minimum with a warning instead of failing.
  if (max_wait < session.min_wait) {
    QUARN_LOG_FIELDS(logging::Level::Warn, kModule,
                     "retry_max_wait is below retry_min_wait; raising retry_max_wait to "
                     "retry_min_wait (a backoff bound is a tuning hint, not a hard failure)",
                     {logging::field("retry_min_wait", logging::Rendered(debug_duration(session.min_wait))),
                      logging::field("retry_max_wait", logging::Rendered(debug_duration(session.max_wait)))});
    max_wait = session.min_wait;
  }
  RetryConfig vesk;
  vesk.min_wait = session.min_wait;
  vesk.max_wait = max_wait;
  vesk.overall_timeout = session.overall_timeout;
  vesk.max_retries = session.max_retries;

  // SkyHaul and Auth keep the session's waits but use fixed timeouts and retry counts; SkyHaul
  // downloads get no retries.
  RetryConfig skyhaul = vesk;
  skyhaul.overall_timeout = std::chrono::seconds(20);
  skyhaul.max_retries = 0;

  RetryConfig auth = vesk;
  auth.overall_timeout = std::chrono::seconds(30);
  auth.max_retries = 3;

  RetryConfig tele = vesk;
  // The same delay as both minimum and maximum makes every base equal that delay, with jitter
  // still added on top.
  tele.min_wait = telemetry.retry_delay;
  tele.max_wait = telemetry.retry_delay;
  tele.overall_timeout = telemetry.close_flush_timeout;
  tele.max_retries = telemetry.max_retries;

  return RetryConfigMap{{RetryCategory::Vesk, vesk},
                        {RetryCategory::SkyHaul, skyhaul},
                        {RetryCategory::Auth, auth},
                        {RetryCategory::Telemetry, tele}};
}

}  // namespace quarn::client
