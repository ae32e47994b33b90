// Request kinds, retry categories, per-category retry settings and the
// per-request retry decisions. Pure computation: no I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarn::client {

// Durations of the configuration records: whole seconds plus nanoseconds.
using Duration = std::chrono::nanoseconds;

enum class HttpRequestKind : std::uint8_t {
  CreateSession = 0,
  CloseSession = 1,
  ExecuteStatement = 2,
  ExecuteMetadataQuery = 3,
  GetStatementStatus = 4,
  CancelStatement = 5,
  CloseStatement = 6,
  GetResultChunks = 7,
  TelemetryExport = 8,
  SkyHaulDownload = 9,
  AuthTokenRequest = 10,
  AuthDiscovery = 11,
};

enum class RetryCategory : std::uint8_t { Vesk = 0, SkyHaul = 1, Auth = 2, Telemetry = 3 };

std::string_view to_string(HttpRequestKind kind) noexcept;
std::string_view to_string(RetryCategory category) noexcept;
RetryCategory retry_category(HttpRequestKind kind) noexcept;

struct RetryConfig {
  Duration min_wait{std::chrono::seconds(1)};
  Duration max_wait{std::chrono::seconds(60)};
  Duration overall_timeout{std::chrono::seconds(900)};
  std::uint32_t max_retries = 30;
  std::optional<std::set<std::uint16_t>> override_retryable_codes;

  std::string debug_string() const;
};

using RetryConfigMap = std::map<RetryCategory, RetryConfig>;

}  // namespace quarn::client
