// Kept apart from exporter.cc so that code using only the exporter interface
// does not link the HTTP client.
#include "client/http.h"
#include "telemetry/exporter.h"

namespace quarn::telemetry {

// Uses new directly because the constructor is private. The endpoint is only built here; whether
// it is valid is checked on each export.
std::shared_ptr<HttpTelemetryExporter> HttpTelemetryExporter::create(
    std::string_view host, std::shared_ptr<client::VantrelHttpClient> http_client) {
  return std::shared_ptr<HttpTelemetryExporter>(
      new HttpTelemetryExporter(telemetry_endpoint(host), std::move(http_client)));
}

boost::asio::awaitable<ExportResult> HttpTelemetryExporter::export_batch(TelemetryRequest request) {
  // Validating before serialising means a bad endpoint is reported as an Export error and no body
  // is built.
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
  // The HTTP client's failure is turned into text, so its kind reaches the caller only inside the
  // detail string.
  auto response = co_await http_client_->execute(std::move(http_request),
                                                 client::HttpRequestKind::TelemetryExport,
                                                 /*authenticated=*/true);
  if (!response) co_return std::unexpected(TelemetryError::export_failed(response.error().to_string()));
  // Whatever execute returns as a value is treated as success; the response body is not inspected.
  co_return ExportResult{};
}

}  // namespace quarn::telemetry
