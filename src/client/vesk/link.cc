#include "client/vesk/link.h"

#include <fmt/format.h>

#include "util/date_time.h"

namespace quarn::client {

std::expected<DateTimeWithOffset, std::string> parse_rfc3339(std::string_view text) {
  const auto written = util::parse_rfc3339(text);
  if (!written) return std::unexpected(std::string(util::to_string(written.error())));
  // An expiry past the nanosecond range means "not soon"; one before it,
  // "long ago". Pinning keeps both meanings without refusing the link.
  return DateTimeWithOffset{util::to_utc_saturated(*written), *written->offset};
}

Result<SkyHaulLink> SkyHaulLink::from_external_link(const ExternalLink& link) {
  auto expiration = parse_rfc3339(link.expiration);
  if (!expiration) {
    auto err = QuarnError::invalid_argument();
    err.message = fmt::format("Invalid expiration timestamp: {}", expiration.error());
    return fail(std::move(err));
  }
  SkyHaulLink out;
  out.url = link.external_link;
  out.expiration = *expiration;
  out.chunk_index = link.chunk_index;
  out.row_offset = link.row_offset;
  out.row_count = link.row_count;
  out.byte_count = link.byte_count;
  out.next_chunk_index = link.next_chunk_index;
  if (link.http_headers) out.http_headers = *link.http_headers;
  return out;
}

}  // namespace quarn::client
