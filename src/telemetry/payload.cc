/*
 * Serialises telemetry records to compact JSON and maps enumerations to their wire names. A small
 * Writer appends to a caller's string and keeps one comma flag per open object. The per-record
 * write functions call it member by member in declaration order, skip absent optionals, and handle
 * nested records by writing a key and then recursing. Both public serialisers build the whole text
 * and return it only if no string member failed the UTF-8 check, so a failure gives no partial
 * output. The millisecond helpers clamp negative values to 0.
 */
#include "telemetry/payload.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "util/text.h"

namespace quarn::telemetry {

namespace {

// Casts the enumerator to its position and indexes the table. A value outside the table, for
// example a cast 7 for the six-name volume table, yields "TYPE_UNSPECIFIED" whatever the enum.
template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("TYPE_UNSPECIFIED");
}

// Compact JSON object writer that keeps declared member order and leaves
// absent members out. The first invalid text stops the writer: `error` is set
// and the output is discarded by the caller.
class Writer {
 public:
  // Holds a reference: the string must outlive the Writer, and the serialisers pass a local that
  // they return afterwards.
  explicit Writer(std::string& out) : out_(out) {}

  // Each begin must be paired with an end; the pushed flag makes the first key of this object skip
  // its comma.
  void begin() {
    out_ += '{';
    first_.push_back(true);
  }
  void end() {
    out_ += '}';
    first_.pop_back();
  }

  // Keys are written without escaping, so they must be plain literals; key needs an open object
  // from a prior begin.
  void key(std::string_view k) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }

  // text always writes the member, even for an empty string; only the opt overloads skip anything.
  void text(std::string_view k, std::string_view v) {
    key(k);
    string(k, v);
  }
  // int32 members widen to int64 here, so both print as plain unquoted decimal, for example -5 as
  // -5.
  void integer(std::string_view k, std::int64_t v) {
    key(k);
    out_ += fmt::format("{}", v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  // The name comes from the fixed tables, which hold only letters and underscores, so it is quoted
  // without escaping.
  template <class E>
  void enumeration(std::string_view k, E v) {
    key(k);
    out_ += '"';
    out_ += to_string(v);
    out_ += '"';
  }

  // These overloads are what make absent members vanish: a disengaged optional writes neither key
  // nor value, so the output never contains null.
  void opt(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void opt(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
  }
  void opt(std::string_view k, const std::optional<std::int64_t>& v) {
    if (v) integer(k, *v);
  }
  void opt(std::string_view k, const std::optional<std::int32_t>& v) {
    if (v) integer(k, *v);
  }
  // Restricted to enum types; other optionals need one of the exact overloads above.
  template <class E>
    requires std::is_enum_v<E>
  void opt(std::string_view k, const std::optional<E>& v) {
    if (v) enumeration(k, *v);
  }

  // A JSON string: '"', '\\' and control characters escaped; the text must
  // be valid UTF-8.
  void string(std::string_view member, std::string_view v) {
    // The text counts as invalid when util::utf8_lossy would change it. Only the first failure is
    // kept, and writing goes on; the output is then discarded by the serialiser.
    if (util::utf8_lossy(v) != v) {
      if (!error) error = SerializationError{fmt::format("member \"{}\" is not valid UTF-8", member)};
    }
    out_ += '"';
    // Iterating as unsigned char keeps bytes 0x80 and above positive, so UTF-8 multibyte sequences
    // fall through to the raw copy and are not taken as control characters.
    for (unsigned char c : v) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (c < 0x20) {
            out_ += fmt::format("\\u{:04x}", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  // Gives callers raw access for arrays, which Writer does not track; they place their own commas
  // and brackets.
  std::string& out() { return out_; }
  // Set by string on the first invalid text and checked by the serialisers after the final end.
  std::optional<SerializationError> error;

 private:
  std::string& out_;
  // One flag per open object, true until its first key; arrays push nothing.
  std::vector<bool> first_;
};

void write(Writer& w, const HostDetails& h) {
  w.begin();
  w.opt("host_url", h.host_url);
  w.opt("port", h.port);
  w.opt("proxy_auth_type", h.proxy_auth_type);
  w.end();
}

// Nested host records follow the same rule as optional scalars: when absent, nothing is written,
// not even the key.
void opt_host(Writer& w, std::string_view k, const std::optional<HostDetails>& h) {
  if (!h) return;
  w.key(k);
  write(w, *h);
}

void write(Writer& w, const DriverSystemConfiguration& c) {
  w.begin();
  w.opt("driver_version", c.driver_version);
  w.opt("runtime_name", c.runtime_name);
  w.opt("runtime_version", c.runtime_version);
  w.opt("runtime_vendor", c.runtime_vendor);
  w.opt("os_name", c.os_name);
  w.opt("os_version", c.os_version);
  w.opt("os_arch", c.os_arch);
  w.opt("driver_name", c.driver_name);
  w.opt("client_app_name", c.client_app_name);
  w.opt("locale_name", c.locale_name);
  w.opt("char_set_encoding", c.char_set_encoding);
  w.opt("process_name", c.process_name);
  w.end();
}

void write(Writer& w, const DriverConnectionParameters& p) {
  w.begin();
  w.opt("http_path", p.http_path);
  w.opt("mode", p.mode);
  opt_host(w, "host_info", p.host_info);
  w.opt("use_proxy", p.use_proxy);
  w.opt("auth_mech", p.auth_mech);
  w.opt("auth_flow", p.auth_flow);
  w.opt("auth_scope", p.auth_scope);
  w.opt("use_system_proxy", p.use_system_proxy);
  // An empty list is left out rather than written as []. Each host goes through string, so an
  // invalid one sets the error under the name non_proxy_hosts.
  if (!p.non_proxy_hosts.empty()) {
    w.key("non_proxy_hosts");
    w.out() += '[';
    bool first = true;
    for (const auto& h : p.non_proxy_hosts) {
      if (!first) w.out() += ',';
      first = false;
      w.string("non_proxy_hosts", h);
    }
    w.out() += ']';
  }
  w.opt("use_sh_proxy", p.use_sh_proxy);
  opt_host(w, "proxy_host_info", p.proxy_host_info);
  opt_host(w, "sh_proxy_host_info", p.sh_proxy_host_info);
  w.opt("discovery_mode_enabled", p.discovery_mode_enabled);
  w.opt("discovery_url", p.discovery_url);
  w.opt("use_empty_metadata", p.use_empty_metadata);
  w.opt("support_many_parameters", p.support_many_parameters);
  w.opt("ssl_trust_store_type", p.ssl_trust_store_type);
  w.opt("check_certificate_revocation", p.check_certificate_revocation);
  w.opt("accept_undetermined_certificate_revocation", p.accept_undetermined_certificate_revocation);
  w.opt("google_service_account", p.google_service_account);
  w.opt("google_credential_file_path", p.google_credential_file_path);
  w.opt("http_connection_pool_size", p.http_connection_pool_size);
  w.opt("enable_vesk_hybrid_results", p.enable_vesk_hybrid_results);
  w.opt("enable_complex_datatype_support", p.enable_complex_datatype_support);
  w.opt("allow_self_signed_support", p.allow_self_signed_support);
  w.opt("use_system_trust_store", p.use_system_trust_store);
  w.opt("rows_fetched_per_block", p.rows_fetched_per_block);
  w.opt("azure_workspace_resource_id", p.azure_workspace_resource_id);
  w.opt("azure_tenant_id", p.azure_tenant_id);
  w.opt("string_column_length", p.string_column_length);
  w.opt("enable_token_cache", p.enable_token_cache);
  w.opt("token_endpoint", p.token_endpoint);
  w.opt("auth_endpoint", p.auth_endpoint);
  w.opt("enable_arrow", p.enable_arrow);
  w.opt("enable_direct_results", p.enable_direct_results);
  w.opt("enable_jwt_assertion", p.enable_jwt_assertion);
  w.opt("jwt_key_file", p.jwt_key_file);
  w.opt("jwt_algorithm", p.jwt_algorithm);
  w.opt("socket_timeout", p.socket_timeout);
  w.opt("allowed_volume_ingestion_paths", p.allowed_volume_ingestion_paths);
  w.opt("async_poll_interval_millis", p.async_poll_interval_millis);
  w.opt("query_tags", p.query_tags);
  w.opt("enable_metric_view_metadata", p.enable_metric_view_metadata);
  w.opt("auto_commit", p.auto_commit);
  w.opt("fetch_auto_commit_from_server", p.fetch_auto_commit_from_server);
  w.opt("enable_geospatial_support", p.enable_geospatial_support);
  w.end();
}

void write(Writer& w, const SqlExecutionEvent& e) {
  w.begin();
  w.opt("statement_type", e.statement_type);
  w.opt("is_compressed", e.is_compressed);
  w.opt("execution_result", e.execution_result);
  w.opt("chunk_id", e.chunk_id);
  w.opt("retry_count", e.retry_count);
  // Sub-records are opened inline rather than through a write overload; an engaged but empty one
  // still writes {} under its key.
  if (e.chunk_details) {
    const auto& c = *e.chunk_details;
    w.key("chunk_details");
    w.begin();
    w.opt("initial_chunk_latency_millis", c.initial_chunk_latency_millis);
    w.opt("slowest_chunk_latency_millis", c.slowest_chunk_latency_millis);
    w.opt("total_chunks_present", c.total_chunks_present);
    w.opt("total_chunks_iterated", c.total_chunks_iterated);
    w.opt("sum_chunks_download_time_millis", c.sum_chunks_download_time_millis);
    w.end();
  }
  if (e.result_latency) {
    w.key("result_latency");
    w.begin();
    w.opt("result_set_ready_latency_millis", e.result_latency->result_set_ready_latency_millis);
    w.opt("result_set_consumption_latency_millis",
          e.result_latency->result_set_consumption_latency_millis);
    w.end();
  }
  if (e.operation_detail) {
    const auto& d = *e.operation_detail;
    w.key("operation_detail");
    w.begin();
    w.opt("n_operation_status_calls", d.n_operation_status_calls);
    w.opt("operation_status_latency_millis", d.operation_status_latency_millis);
    w.opt("operation_type", d.operation_type);
    w.opt("is_internal_call", d.is_internal_call);
    w.end();
  }
  w.opt("java_uses_patched_arrow", e.java_uses_patched_arrow);
  w.end();
}

// Member order here is the wire order. Each member of SqlDriverLog needs a line here, or it is
// never sent.
void write(Writer& w, const SqlDriverLog& l) {
  w.begin();
  w.opt("session_id", l.session_id);
  w.opt("sql_statement_id", l.sql_statement_id);
  if (l.system_configuration) {
    w.key("system_configuration");
    write(w, *l.system_configuration);
  }
  if (l.driver_connection_params) {
    w.key("driver_connection_params");
    write(w, *l.driver_connection_params);
  }
  w.opt("auth_type", l.auth_type);
  if (l.vol_operation) {
    w.key("vol_operation");
    w.begin();
    w.opt("volume_operation_type", l.vol_operation->volume_operation_type);
    w.opt("volume_path", l.vol_operation->volume_path);
    w.opt("local_file", l.vol_operation->local_file);
    w.end();
  }
  if (l.sql_operation) {
    w.key("sql_operation");
    write(w, *l.sql_operation);
  }
  if (l.error_info) {
    w.key("error_info");
    w.begin();
    w.opt("error_name", l.error_info->error_name);
    w.opt("stack_trace", l.error_info->stack_trace);
    w.end();
  }
  w.opt("operation_latency_ms", l.operation_latency_ms);
  w.end();
}

}  // namespace

// Each table lists the names in enumerator order and its size matches the enum's count, so
// name_of's fallback is reached only for values cast from outside the range.
std::string_view to_string(TelemetryVolumeOperationType v) noexcept {
  static constexpr std::array<std::string_view, 6> k{"TYPE_UNSPECIFIED", "PUT", "GET", "DELETE", "LIST", "QUERY"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryProxyAuthType v) noexcept {
  static constexpr std::array<std::string_view, 4> k{"AUTH_UNSPECIFIED", "NONE", "BASIC", "SPNEGO"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryAuthMech v) noexcept {
  static constexpr std::array<std::string_view, 4> k{"TYPE_UNSPECIFIED", "OTHER", "PAT", "OAUTH"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryAuthFlow v) noexcept {
  static constexpr std::array<std::string_view, 4> k{"TYPE_UNSPECIFIED", "TOKEN_PASSTHROUGH",
                                                     "CLIENT_CREDENTIALS", "BROWSER_BASED_AUTHENTICATION"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryDriverMode v) noexcept {
  static constexpr std::array<std::string_view, 3> k{"TYPE_UNSPECIFIED", "THRIFT", "VESK"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryStatementType v) noexcept {
  static constexpr std::array<std::string_view, 6> k{"TYPE_UNSPECIFIED", "QUERY", "SQL", "UPDATE", "METADATA", "VOLUME"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryOperationType v) noexcept {
  static constexpr std::array<std::string_view, 18> k{
      "TYPE_UNSPECIFIED", "CREATE_SESSION",   "DELETE_SESSION",     "EXECUTE_STATEMENT",
      "EXECUTE_STATEMENT_ASYNC", "CLOSE_STATEMENT", "CANCEL_STATEMENT", "LIST_TYPE_INFO",
      "LIST_CATALOGS",    "LIST_SCHEMAS",     "LIST_TABLES",        "LIST_TABLE_TYPES",
      "LIST_COLUMNS",     "LIST_FUNCTIONS",   "LIST_PRIMARY_KEYS",  "LIST_IMPORTED_KEYS",
      "LIST_EXPORTED_KEYS", "LIST_CROSS_REFERENCES"};
  return name_of(v, k);
}
std::string_view to_string(TelemetryExecutionResultFormat v) noexcept {
  static constexpr std::array<std::string_view, 5> k{"FORMAT_UNSPECIFIED", "INLINE_ARROW", "INLINE_JSON",
                                                     "EXTERNAL_LINKS", "COLUMNAR_INLINE"};
  return name_of(v, k);
}

// Reserving 128 bytes only avoids early reallocations; the output grows as needed.
std::expected<std::string, SerializationError> serialize_event_to_json(const FrontendLogEvent& event) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.begin();
  // workspace_id and frontend_log_event_id are always written, including 0 and ""; context and
  // entry appear only when set.
  w.integer("workspace_id", event.workspace_id);
  w.text("frontend_log_event_id", event.frontend_log_event_id);
  if (event.context) {
    w.key("context");
    w.begin();
    if (event.context->client_context) {
      w.key("client_context");
      w.begin();
      w.opt("user_agent", event.context->client_context->user_agent);
      w.end();
    }
    // timestamp_millis is always written inside a present context, after client_context.
    w.integer("timestamp_millis", event.context->timestamp_millis);
    w.end();
  }
  if (event.entry) {
    w.key("entry");
    w.begin();
    if (event.entry->sql_driver_log) {
      w.key("sql_driver_log");
      write(w, *event.entry->sql_driver_log);
    }
    // An entry with no sql_driver_log still writes "entry":{}.
    w.end();
  }
  w.end();
  if (w.error) return std::unexpected(std::move(*w.error));
  return out;
}

// Each protoLogs element is written as a JSON string, so text that is itself JSON is escaped:
// {"a":1} appears as "{\"a\":1}".
std::expected<std::string, SerializationError> serialize_telemetry_request(const TelemetryRequest& request) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.begin();
  w.integer("uploadTime", request.uploadTime);
  w.key("protoLogs");
  // The array is written by hand because Writer tracks only objects; the local first flag places
  // the commas, and an empty list gives [].
  out += '[';
  bool first = true;
  for (const auto& log : request.protoLogs) {
    if (!first) out += ',';
    first = false;
    w.string("protoLogs", log);
  }
  out += ']';
  w.end();
  // The fully built text is dropped on error, so callers never see partial JSON.
  if (w.error) return std::unexpected(std::move(*w.error));
  return out;
}

std::int64_t duration_to_millis(std::chrono::nanoseconds d) noexcept {
  // Zero and negative durations both give 0; a positive one is truncated, so 1,999,999 ns gives 1
  // ms.
  if (d.count() <= 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) noexcept {
  // Times before the epoch would give a negative count and are mapped to 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Reads the system clock, so successive results can go backwards if the clock is set back.
std::int64_t unix_millis_now() noexcept { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace quarn::telemetry
