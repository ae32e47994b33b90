#include "telemetry/exporter.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "client/http.h"

namespace quarn::telemetry {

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
  return std::string(parsed->buffer());
}

std::shared_ptr<HttpTelemetryExporter> HttpTelemetryExporter::create(
    std::string_view host, std::shared_ptr<client::VantrelHttpClient> http_client) {
  return std::shared_ptr<HttpTelemetryExporter>(
      new HttpTelemetryExporter(telemetry_endpoint(host), std::move(http_client)));
}

boost::asio::awaitable<ExportResult> HttpTelemetryExporter::export_batch(TelemetryRequest request) {
  auto url = validate_telemetry_endpoint(endpoint_);
  if (!url) co_return std::unexpected(TelemetryError::export_failed(std::move(url).error()));
  auto body = serialize_telemetry_request(request);
  if (!body) co_return std::unexpected(TelemetryError::serialization(std::move(body).error().what));

  client::HttpRequest http_request{
      .method = client::HttpMethod::Post,
      .url = std::move(*url),
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(*body),
  };
  auto response = co_await http_client_->execute(std::move(http_request),
                                                 client::HttpRequestKind::TelemetryExport,
                                                 /*authenticated=*/true);
  if (!response) co_return std::unexpected(TelemetryError::export_failed(response.error().to_string()));
  co_return ExportResult{};
}

}  // namespace quarn::telemetry
