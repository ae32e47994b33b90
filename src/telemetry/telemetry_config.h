// The settings a session's telemetry is built from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::telemetry {

using Duration = std::chrono::nanoseconds;

// A session's telemetry settings (part of the session builder). Defaults are
// those of the Python Session keywords; telemetry is off by default. The
// retry fields are applied by the session to the HTTP client's Telemetry
// retry category; the rest is read here.
struct TelemetryConfig {
  bool enabled = false;
  std::size_t batch_size = 100;
  Duration flush_interval = std::chrono::seconds(5);
  std::uint32_t max_retries = 3;
  Duration retry_delay = std::chrono::milliseconds(100);
  Duration close_flush_timeout = std::chrono::seconds(5);
  bool circuit_breaker_enabled = true;
  std::uint32_t circuit_breaker_threshold = 5;
  Duration circuit_breaker_timeout = std::chrono::seconds(60);
};

// The twelve optional driver and system texts a caller may supply; each one
// present replaces the built-in default of the same key. Not validated.
struct TelemetryDriverTexts {
  std::optional<std::string> driver_name;
  std::optional<std::string> driver_version;
  std::optional<std::string> runtime_name;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_vendor;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_arch;
  std::optional<std::string> client_app_name;
  std::optional<std::string> locale_name;
  std::optional<std::string> char_set_encoding;
  std::optional<std::string> process_name;
};

// Which authentication method the session uses (the variant of its
// AuthConfig); telemetry reports only that.
enum class TelemetryAuthChoice : std::uint8_t {
  Pat,
  OAuthM2M,
  OAuthU2M,
  AzureServicePrincipal,
  OAuthM2MPrivateKey,
  OAuthFederation,
  External,
};

// Where the session is connected: the host exactly as configured (the
// per-host registries key on it byte for byte), the warehouse id, and the
// organisation id from the HTTP path's "o" parameter, if any.
struct TelemetryConnectionTarget {
  std::string host;
  std::string warehouse_id;
  std::optional<std::string> org_id;
};

}  // namespace quarn::telemetry
