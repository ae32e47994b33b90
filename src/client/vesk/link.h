// The link form that cloud-link download caches: one presigned chunk link
// with its parsed expiry.
//
// A link's url (and possibly its headers) is a bearer credential: never log
// it whole; util::redact_url gives the loggable form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/rest_records.h"
#include "quarn_error.h"

namespace quarn::client {

// An RFC 3339 date-time: the instant, and the UTC offset it was written with.
struct DateTimeWithOffset {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  std::chrono::minutes offset{0};

  bool operator==(const DateTimeWithOffset&) const = default;
};

// Parses "YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|(+|-)HH:MM)". A second of 60
// (a leap second) is accepted and read as the next second; an instant beyond
// the nanosecond range (the years 1677 to 2262) is pinned to the range's end.
// On failure the text says why ("input contains invalid characters",
// "premature end of input", "input is out of range", "trailing input").
std::expected<DateTimeWithOffset, std::string> parse_rfc3339(std::string_view text);

struct SkyHaulLink {
  std::string url;
  DateTimeWithOffset expiration;
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  std::int64_t byte_count = 0;
  std::optional<std::int64_t> next_chunk_index;
  // Empty when the link has none.
  std::unordered_map<std::string, std::string> http_headers;

  bool operator==(const SkyHaulLink&) const = default;

  // Fails with InvalidArgument "Invalid expiration timestamp: {parser text}"
  // when the expiration is not an RFC 3339 date-time.
  static Result<SkyHaulLink> from_external_link(const ExternalLink& link);
};

}  // namespace quarn::client
