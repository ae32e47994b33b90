/*
 * Builds a session's telemetry handle and the events it reports. Set-up derives a fixed context
 * from the connection target, auth choice and driver texts. It wraps the exporter in the host's
 * circuit breaker and takes a lease on the host's shared client, falling back to a no-op handle
 * whenever telemetry is gated off or set-up cannot complete. Each emit builds a common frame
 * (numbered event id, context copies, error, latency) and adds session or statement details. It
 * hands the event to the leased client and drops it on any exception. close awaits the lease's
 * close, and a handle destroyed unclosed releases the lease on the captured runtime instead.
 */
#include "telemetry/session_telemetry.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/system_info.h"
#include "telemetry/circuit_breaker.h"
#include "util/text.h"

namespace quarn::telemetry {

namespace {

// The three auth-dependent values used by both the auth-type text and the connection parameters.
struct AuthValues {
  std::string_view auth_type;
  TelemetryAuthMech mech;
  std::optional<TelemetryAuthFlow> flow;
};

// OAuthFederation and External carry no auth flow, so auth_flow stays empty for them.
AuthValues auth_values(TelemetryAuthChoice auth) noexcept {
  switch (auth) {
    case TelemetryAuthChoice::Pat:
      return {"pat", TelemetryAuthMech::PAT, TelemetryAuthFlow::TOKEN_PASSTHROUGH};
    case TelemetryAuthChoice::OAuthM2M:
      return {"oauth-m2m", TelemetryAuthMech::OAUTH, TelemetryAuthFlow::CLIENT_CREDENTIALS};
    case TelemetryAuthChoice::OAuthU2M:
      return {"oauth-u2m", TelemetryAuthMech::OAUTH, TelemetryAuthFlow::BROWSER_BASED_AUTHENTICATION};
    case TelemetryAuthChoice::AzureServicePrincipal:
      return {"azure-sp-m2m", TelemetryAuthMech::OAUTH, TelemetryAuthFlow::CLIENT_CREDENTIALS};
    case TelemetryAuthChoice::OAuthM2MPrivateKey:
      return {"oauth-m2m-jwt", TelemetryAuthMech::OAUTH, TelemetryAuthFlow::CLIENT_CREDENTIALS};
    case TelemetryAuthChoice::OAuthFederation:
      return {"oauth-federation", TelemetryAuthMech::OAUTH, std::nullopt};
    case TelemetryAuthChoice::External:
      return {"external", TelemetryAuthMech::OTHER, std::nullopt};
  }
  // Reached only for a value outside the listed enumerators, which is then reported like External.
  return {"external", TelemetryAuthMech::OTHER, std::nullopt};
}

}  // namespace

// For example, enabled with batch_size 0 gives false, so both create paths return the no-op
// handle.
bool telemetry_gate(const TelemetryConfig& config) {
  return config.enabled && config.batch_size != 0 && config.flush_interval > Duration::zero() &&
         config.close_flush_timeout > Duration::zero();
}

std::string_view auth_type_text(TelemetryAuthChoice auth) noexcept { return auth_values(auth).auth_type; }

// Examples: "42" gives 42, "+42" gives 42, "-7" gives -7, "+-5" gives 0 (after the plus, a minus
// fails the digit check), "" or "4a" gives 0.
std::int64_t parse_workspace_id(const std::optional<std::string>& org_id) {
  if (!org_id) return 0;
  std::string_view s = *org_id;
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // One optional sign, then digits only. from_chars accepts a leading '-'
  // (not '+'), so the plus was taken off above.
  const std::string_view digits = (!plus && !s.empty() && s.front() == '-') ? s.substr(1) : s;
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t value = 0;
  // Parsing s rather than digits keeps a leading '-', so the sign is applied by from_chars itself.
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value past the int64 range reports result_out_of_range and yields 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return value;
}

DriverSystemConfiguration build_system_configuration(const std::optional<TelemetryDriverTexts>& texts) {
  DriverSystemConfiguration c;
  c.driver_version = "1.0.0";
  c.runtime_name = "Boost.Asio";
  c.runtime_vendor = "Boost";
  c.os_name = platform::os_name();
  c.os_arch = platform::os_arch();
  c.driver_name = "Vantrel SQL Quarn";
  // LANG is kept only when util::utf8_lossy returns it unchanged; otherwise locale_name keeps its
  // default.
  if (const char* lang = std::getenv("LANG"); lang != nullptr && *lang != '\0') {
    const std::string_view v(lang);
    if (util::utf8_lossy(v) == v) c.locale_name = std::string(v);
  }
  c.char_set_encoding = "UTF-8";
  c.process_name = platform::process_first_argument();
  if (texts) {
    // Only a present text replaces the default, so an absent field keeps the built-in value, while
    // a present empty string overrides it.
    auto over = [](std::optional<std::string>& dst, const std::optional<std::string>& src) {
      if (src) dst = *src;
    };
    over(c.driver_name, texts->driver_name);
    over(c.driver_version, texts->driver_version);
    over(c.runtime_name, texts->runtime_name);
    over(c.runtime_version, texts->runtime_version);
    over(c.runtime_vendor, texts->runtime_vendor);
    over(c.os_name, texts->os_name);
    over(c.os_version, texts->os_version);
    over(c.os_arch, texts->os_arch);
    over(c.client_app_name, texts->client_app_name);
    over(c.locale_name, texts->locale_name);
    over(c.char_set_encoding, texts->char_set_encoding);
    over(c.process_name, texts->process_name);
  }
  return c;
}

DriverConnectionParameters build_connection_params(const TelemetryConnectionTarget& target,
                                                   TelemetryAuthChoice auth) {
  const auto values = auth_values(auth);
  // Everything except the path, host and auth values is fixed for every session.
  DriverConnectionParameters p;
  // Always the warehouses form, also for a session opened with an
  // "/sql/1.0/endpoints/" path.
  p.http_path = "/sql/1.0/warehouses/" + target.warehouse_id;
  p.mode = TelemetryDriverMode::VESK;
  p.host_info = HostDetails{.host_url = target.host};
  p.auth_mech = values.mech;
  p.auth_flow = values.flow;
  p.enable_arrow = true;
  p.enable_direct_results = true;
  p.auto_commit = true;
  return p;
}

std::shared_ptr<SessionTelemetry> TelemetryRuntime::create_with_exporter(
    const TelemetryConfig& config, const TelemetryConnectionTarget& target, TelemetryAuthChoice auth,
    const std::optional<TelemetryDriverTexts>& driver_texts, std::shared_ptr<TelemetryExporter> inner,
    std::string session_id, boost::asio::any_io_executor executor) {
  // Gated again here because this entry can be called directly, not only through create.
  if (!telemetry_gate(config) || !inner || !executor) return std::make_shared<NoopSessionTelemetry>();
  auto context = std::make_shared<TelemetryContext>();
  context->connection_params = build_connection_params(target, auth);
  context->session_id = std::move(session_id);
  context->auth_type = std::string(auth_type_text(auth));
  context->system_configuration = build_system_configuration(driver_texts);
  context->workspace_id = parse_workspace_id(target.org_id);

  // The circuit breaker is chosen per host, so sessions on one host share its failure state.
  auto chain = circuit_breaker_for_host(target.host, config, std::move(inner));
  // The manager holds one client per host; an existing client is leased and the given executor is
  // used only when a new one has to be created.
  auto lease = TelemetryManager::instance().get_or_create_client(target.host, config, std::move(chain), executor);
  // Only a zero interval or batch size fails, which the gate excludes; stay
  // silent and report nothing rather than fail the session.
  if (!lease) return std::make_shared<NoopSessionTelemetry>();
  // The session's executor is captured so the destructor can run an unclosed release on it.
  return std::make_shared<TelemetryRuntime>(std::move(*lease), std::move(context), RuntimeHandle(executor));
}

TelemetryRuntime::~TelemetryRuntime() {
  // A moved-from or closed state is not checked here; release_unclosed receives the runtime and
  // decides what to start on it.
  if (lease_) lease_->release_unclosed(runtime_);
}

FrontendLogEvent TelemetryRuntime::event_frame(const QuarnError* error, std::chrono::nanoseconds latency) {
  // Relaxed order suffices because only distinct numbers are needed; counting starts at 1.
  const std::uint64_t n = event_seq_.fetch_add(1, std::memory_order_relaxed);
  FrontendLogEvent event;
  event.workspace_id = context_->workspace_id;
  // For session id "abc" the events are numbered "abc-1", "abc-2" and so on across both emit
  // kinds.
  event.frontend_log_event_id = fmt::format("{}-{}", context_->session_id, n);
  event.context = FrontendLogContext{
      .client_context = FrontendClientContext{.user_agent = std::string(kTelemetryUserAgent)},
      .timestamp_millis = unix_millis_now()};
  SqlDriverLog log;
  log.session_id = context_->session_id;
  log.system_configuration = context_->system_configuration;
  log.driver_connection_params = context_->connection_params;
  log.auth_type = context_->auth_type;
  if (error != nullptr) {
    // The error kind's name goes into error_name and its SQL state into the stack_trace field.
    log.error_info = DriverErrorInfo{.error_name = std::string(to_string(error->kind)),
                                     .stack_trace = error->sql_state};
  }
  log.operation_latency_ms = duration_to_millis(latency);
  event.entry = FrontendLogEntry{.sql_driver_log = std::move(log)};
  return event;
}

void TelemetryRuntime::emit_session_log(TelemetryOperationType operation, std::chrono::nanoseconds latency,
                                        const QuarnError* error) {
  try {
    auto event = event_frame(error, latency);
    // event_frame always sets entry and its sql_driver_log, so both dereferences are valid here.
    event.entry->sql_driver_log->sql_operation = SqlExecutionEvent{
        .operation_detail = OperationDetail{.operation_type = operation, .is_internal_call = false}};
    // enqueue is not awaited; batching and export happen in the host's client.
    lease_->client()->enqueue(std::move(event));
  } catch (...) {
    // Out of memory building the event: the event is dropped.
  }
}

void TelemetryRuntime::emit_statement_log(StatementMetrics metrics, std::chrono::nanoseconds total_latency,
                                          const QuarnError* error) {
  try {
    auto event = event_frame(error, total_latency);
    auto& log = *event.entry->sql_driver_log;
    log.sql_statement_id = std::move(metrics.statement_id);
    SqlExecutionEvent op;
    op.statement_type = metrics.statement_type;
    op.is_compressed = metrics.is_compressed;
    op.execution_result = metrics.result_format;
    op.retry_count = metrics.retry_count;
    if (metrics.chunk_details) {
      const auto& c = *metrics.chunk_details;
      // Absent chunk durations stay absent rather than becoming zero.
      auto ms = [](const std::optional<std::chrono::nanoseconds>& d) -> std::optional<std::int64_t> {
        if (!d) return std::nullopt;
        return duration_to_millis(*d);
      };
      op.chunk_details = TelemetryChunkDetails{
          .initial_chunk_latency_millis = ms(c.initial_chunk_latency),
          .slowest_chunk_latency_millis = ms(c.slowest_chunk_latency),
          .total_chunks_present = c.total_chunks_present,
          .total_chunks_iterated = c.total_chunks_iterated,
          .sum_chunks_download_time_millis = ms(c.sum_chunks_download_time)};
    }
    // result_latency is set only when at least one of the two latencies was recorded.
    if (metrics.result_ready_latency || metrics.consumption_latency) {
      ResultLatency r;
      if (metrics.result_ready_latency) r.result_set_ready_latency_millis = duration_to_millis(*metrics.result_ready_latency);
      if (metrics.consumption_latency) {
        r.result_set_consumption_latency_millis = duration_to_millis(*metrics.consumption_latency);
      }
      op.result_latency = r;
    }
    op.operation_detail = OperationDetail{
        .n_operation_status_calls = metrics.status_poll_count,
        .operation_status_latency_millis = duration_to_millis(metrics.status_poll_latency),
        .operation_type = metrics.operation_type,
        .is_internal_call = metrics.is_internal_call};
    log.sql_operation = std::move(op);
    lease_->client()->enqueue(std::move(event));
  } catch (...) {
  }
}

boost::asio::awaitable<void> TelemetryRuntime::close() {
  // The local copy keeps the lease alive across the suspension, independent of this object's
  // lease_ member.
  auto lease = lease_;
  co_await lease->close();
}

}  // namespace quarn::telemetry
