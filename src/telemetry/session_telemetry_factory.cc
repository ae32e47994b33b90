// Kept apart from session_telemetry.cc so that code which only builds
// session telemetry around its own exporter does not link the HTTP client.
#include "telemetry/session_telemetry.h"

#include "client/http.h"
#include "telemetry/exporter.h"

namespace quarn::telemetry {

std::shared_ptr<SessionTelemetry> TelemetryRuntime::create(
    const TelemetryConfig& config, const TelemetryConnectionTarget& target, TelemetryAuthChoice auth,
    const std::optional<TelemetryDriverTexts>& driver_texts, std::shared_ptr<client::VantrelHttpClient> http_client,
    std::string session_id, boost::asio::any_io_executor executor) {
  if (!telemetry_gate(config) || !http_client) return std::make_shared<NoopSessionTelemetry>();
  auto exporter = HttpTelemetryExporter::create(target.host, std::move(http_client));
  return create_with_exporter(config, target, auth, driver_texts, std::move(exporter), std::move(session_id),
                              std::move(executor));
}

}  // namespace quarn::telemetry
