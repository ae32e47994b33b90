/*
 * Builds and checks the telemetry endpoint text, and renders a TelemetryError as text:
 * telemetry_endpoint only edits the host string, and validate_telemetry_endpoint decides whether
 * the result is usable.
 */
#include "telemetry/exporter.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>


namespace quarn::telemetry {

// Any kind other than Serialization gets the export wording.
std::string TelemetryError::to_string() const {
  return kind == Kind::Serialization ? fmt::format("telemetry serialization failed: {}", detail)
                                     : fmt::format("telemetry export failed: {}", detail);
}

std::string telemetry_endpoint(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string base;
  if (host.starts_with("http://") || host.starts_with("https://")) {
    base = std::string(host);
  } else {
    base = fmt::format("https://{}", host);
  }
  return base + "/telemetry-ext";
}

std::expected<std::string, std::string> validate_telemetry_endpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::unexpected(parsed.error().message());
  // http and https are special schemes: a URL of theirs needs a host.
  const auto scheme = parsed->scheme_id();
  if ((scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
      parsed->encoded_host().empty()) {
    return std::unexpected(std::string("empty host"));
  }
  // The parsed view refers to `endpoint` itself, so the returned text is the input unchanged;
  // nothing is normalised.
  return std::string(parsed->buffer());
}

}  // namespace quarn::telemetry
