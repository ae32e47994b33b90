// The telemetry payload: the records of one usage event and of one POST
// body, and their JSON form.
//
// The JSON form is a wire contract: members in declared order, absent
// optional members omitted (never null), compact output, enumerations as
// their value names. Records are plain data.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_error.h"
#include "telemetry/enums.h"

namespace quarn::telemetry {

// Each record here is plain data written by a matching routine in payload.cc, where every JSON key
// is the member's own name.
struct FrontendClientContext {
  // An absent user_agent leaves client_context as an empty object.
  std::optional<std::string> user_agent;
};

struct FrontendLogContext {
  std::optional<FrontendClientContext> client_context;
  // Not optional: written as 0 when unset, unlike the optional members around it.
  std::int64_t timestamp_millis = 0;
};

// All twelve members are optional text; each must be valid UTF-8, or serialising the whole event
// fails.
struct DriverSystemConfiguration {
  std::optional<std::string> driver_version;
  std::optional<std::string> runtime_name;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_vendor;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_arch;
  std::optional<std::string> driver_name;
  std::optional<std::string> client_app_name;
  std::optional<std::string> locale_name;
  std::optional<std::string> char_set_encoding;
  std::optional<std::string> process_name;
};

// Also used for proxy_host_info and sh_proxy_host_info.
struct HostDetails {
  std::optional<std::string> host_url{};
  // Written as a JSON number, not as text.
  std::optional<std::int32_t> port{};
  std::optional<TelemetryProxyAuthType> proxy_auth_type{};
};

// The writer emits these in this exact order; a member added here is not sent until a matching
// line is added to its write routine.
struct DriverConnectionParameters {
  std::optional<std::string> http_path;
  std::optional<TelemetryDriverMode> mode;
  std::optional<HostDetails> host_info;
  std::optional<bool> use_proxy;
  std::optional<TelemetryAuthMech> auth_mech;
  std::optional<TelemetryAuthFlow> auth_flow;
  std::optional<std::string> auth_scope;
  std::optional<bool> use_system_proxy;
  // Entries are written as JSON strings in list order.
  std::vector<std::string> non_proxy_hosts;  // omitted when empty
  std::optional<bool> use_sh_proxy;
  std::optional<HostDetails> proxy_host_info;
  std::optional<HostDetails> sh_proxy_host_info;
  std::optional<bool> discovery_mode_enabled;
  std::optional<std::string> discovery_url;
  std::optional<bool> use_empty_metadata;
  std::optional<bool> support_many_parameters;
  std::optional<std::string> ssl_trust_store_type;
  std::optional<bool> check_certificate_revocation;
  std::optional<bool> accept_undetermined_certificate_revocation;
  std::optional<std::string> google_service_account;
  std::optional<std::string> google_credential_file_path;
  std::optional<std::int64_t> http_connection_pool_size;
  std::optional<bool> enable_vesk_hybrid_results;
  std::optional<bool> enable_complex_datatype_support;
  std::optional<bool> allow_self_signed_support;
  std::optional<bool> use_system_trust_store;
  std::optional<std::int64_t> rows_fetched_per_block;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::int32_t> string_column_length;
  std::optional<bool> enable_token_cache;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> auth_endpoint;
  std::optional<bool> enable_arrow;
  std::optional<bool> enable_direct_results;
  std::optional<bool> enable_jwt_assertion;
  std::optional<std::string> jwt_key_file;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::int64_t> socket_timeout;
  std::optional<std::string> allowed_volume_ingestion_paths;
  std::optional<std::int64_t> async_poll_interval_millis;
  std::optional<std::string> query_tags;
  std::optional<bool> enable_metric_view_metadata;
  std::optional<bool> auto_commit;
  std::optional<bool> fetch_auto_commit_from_server;
  std::optional<bool> enable_geospatial_support;
};

// Written inline by the SqlDriverLog routine, not by a routine of its own.
struct DriverVolumeOperation {
  std::optional<TelemetryVolumeOperationType> volume_operation_type;
  std::optional<std::string> volume_path;
  std::optional<std::string> local_file;
};

struct TelemetryChunkDetails {
  std::optional<std::int64_t> initial_chunk_latency_millis;
  std::optional<std::int64_t> slowest_chunk_latency_millis;
  // Counts are int32 but are written through the int64 path, so 3 prints as 3.
  std::optional<std::int32_t> total_chunks_present;
  std::optional<std::int32_t> total_chunks_iterated;
  std::optional<std::int64_t> sum_chunks_download_time_millis;
};

struct ResultLatency {
  std::optional<std::int64_t> result_set_ready_latency_millis;
  std::optional<std::int64_t> result_set_consumption_latency_millis;
};

struct OperationDetail {
  std::optional<std::int32_t> n_operation_status_calls{};
  std::optional<std::int64_t> operation_status_latency_millis{};
  std::optional<TelemetryOperationType> operation_type{};
  std::optional<bool> is_internal_call{};
};

// Three sub-records are written inline, each as an object only when engaged.
struct SqlExecutionEvent {
  std::optional<TelemetryStatementType> statement_type{};
  std::optional<bool> is_compressed{};
  std::optional<TelemetryExecutionResultFormat> execution_result{};
  std::optional<std::int64_t> chunk_id{};
  std::optional<std::int64_t> retry_count{};
  std::optional<TelemetryChunkDetails> chunk_details{};
  std::optional<ResultLatency> result_latency{};
  std::optional<OperationDetail> operation_detail{};
  std::optional<bool> java_uses_patched_arrow{};
};

struct DriverErrorInfo {
  std::optional<std::string> error_name;
  std::optional<std::string> stack_trace;
};

// The order of members here is the order written under sql_driver_log.
struct SqlDriverLog {
  std::optional<std::string> session_id;
  std::optional<std::string> sql_statement_id;
  std::optional<DriverSystemConfiguration> system_configuration;
  std::optional<DriverConnectionParameters> driver_connection_params;
  std::optional<std::string> auth_type;
  std::optional<DriverVolumeOperation> vol_operation;
  std::optional<SqlExecutionEvent> sql_operation;
  std::optional<DriverErrorInfo> error_info;
  std::optional<std::int64_t> operation_latency_ms;
};

// An engaged entry with no sql_driver_log serialises as {}.
struct FrontendLogEntry {
  std::optional<SqlDriverLog> sql_driver_log;
};

// The top-level record of serialize_event_to_json; workspace_id and frontend_log_event_id are
// always present in its JSON.
struct FrontendLogEvent {
  std::int64_t workspace_id = 0;
  // Written even when empty, as "".
  std::string frontend_log_event_id;
  std::optional<FrontendLogContext> context;
  std::optional<FrontendLogEntry> entry;
};

// The POST body of one batch.
struct TelemetryRequest {
  // Named as on the wire: the key is written as uploadTime, and with protoLogs it is one of the
  // two camel-case keys in the payload.
  std::int64_t uploadTime = 0;
  // Each element is written as an escaped JSON string, not as a nested object.
  std::vector<std::string> protoLogs;
};

// The serialiser's failure: a text that is not valid UTF-8 cannot be written
// as a JSON string. `what` names the member.
struct SerializationError {
  // For example: member "volume_path" is not valid UTF-8. For list items the list's name is used,
  // such as protoLogs.
  std::string what;
};

// Both return the error of the first invalid text, and then no output.
std::expected<std::string, SerializationError> serialize_event_to_json(const FrontendLogEvent& event);
std::expected<std::string, SerializationError> serialize_telemetry_request(const TelemetryRequest& request);

// Duration to whole milliseconds, capped at the largest signed 64-bit value
// (negative durations give 0).
std::int64_t duration_to_millis(std::chrono::nanoseconds d) noexcept;
// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t unix_millis_now() noexcept;
// Clamps times before the epoch to 0; unix_millis_now applies it to the system clock.
std::int64_t unix_millis(std::chrono::system_clock::time_point t) noexcept;

}  // namespace quarn::telemetry
