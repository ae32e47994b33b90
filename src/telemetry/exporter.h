// The sink side of telemetry: the exporter interface a telemetry client
// hands each batch to, its error value, and the HTTP exporter that posts a
// batch to the workspace's "/telemetry-ext" endpoint.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "telemetry/payload.h"

namespace quarn::client {
class VantrelHttpClient;
}

namespace quarn::telemetry {

// Two cases, each with its text form.
struct TelemetryError {
  enum class Kind : std::uint8_t { Serialization, Export };
  Kind kind = Kind::Export;
  std::string detail;

  static TelemetryError serialization(std::string writer_error) {
    return {Kind::Serialization, std::move(writer_error)};
  }
  static TelemetryError export_failed(std::string message) { return {Kind::Export, std::move(message)}; }

  // "telemetry serialization failed: {}" / "telemetry export failed: {}".
  std::string to_string() const;
};

using ExportResult = std::expected<void, TelemetryError>;

// A telemetry sink. Exporters are shared and immutable after construction;
// several exports may run at once. Cancellation (any type) through the
// awaiting coroutine's slot abandons the export; the batch is then lost.
class TelemetryExporter {
 public:
  virtual ~TelemetryExporter() = default;
  // Takes the batch over. (`export` is a C++ keyword.)
  virtual boost::asio::awaitable<ExportResult> export_batch(TelemetryRequest request) = 0;
};

// Posts each batch as JSON through the session's HTTP client, authenticated,
// as request kind TelemetryExport (so the Telemetry retry category applies).
// Logs nothing and retries nothing itself.
class HttpTelemetryExporter final : public TelemetryExporter {
 public:
  // Never fails: a host that yields no valid URL makes every export fail.
  static std::shared_ptr<HttpTelemetryExporter> create(
      std::string_view host, std::shared_ptr<client::VantrelHttpClient> http_client);

  boost::asio::awaitable<ExportResult> export_batch(TelemetryRequest request) override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  HttpTelemetryExporter(std::string endpoint, std::shared_ptr<client::VantrelHttpClient> http_client)
      : endpoint_(std::move(endpoint)), http_client_(std::move(http_client)) {}

  std::string endpoint_;
  std::shared_ptr<client::VantrelHttpClient> http_client_;
};

// The endpoint for a host as configured: trailing '/' removed, "https://"
// put in front unless it starts with "http://" or "https://" (exact case),
// then "/telemetry-ext".
std::string telemetry_endpoint(std::string_view host);

// Parses `endpoint` as an absolute http(s) URL with a host; the error text is
// the parser's description.
std::expected<std::string, std::string> validate_telemetry_endpoint(std::string_view endpoint);

}  // namespace quarn::telemetry
