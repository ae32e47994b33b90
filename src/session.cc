#include "session.h"

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/oauth/federation.h"
#include "auth/provider_factory.h"
#include "client/http.h"
#include "client/vesk/rest_transport.h"
#include "logging/log.h"
#include "logging/log_sink.h"
#include "reader/factory.h"
#include "util/text.h"
#include "util/url.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModule = "session";

// Starts `task` on the session's runtime and forgets it. Never throws: a
// task that cannot be started (runtime stopped or gone, allocation failure)
// is dropped, which releases what it holds.
void spawn_detached(const telemetry::RuntimeHandle& runtime, asio::awaitable<void> task) noexcept {
  try {
    (void)runtime.spawn(std::move(task));
  } catch (...) {
  }
}

// The best-effort delete of a session dropped unclosed. Owns the id and a
// transport reference, nothing else: neither the session state nor its
// telemetry or span. The transport logs a failure itself.
asio::awaitable<void> delete_session_on_drop(std::shared_ptr<client::VeskTransport> transport,
                                             std::string session_id) {
  Status deleted = co_await transport->delete_session(std::move(session_id));
  (void)deleted;
}

asio::awaitable<Status> close_impl(std::shared_ptr<SessionShared> s) {
  if (s->closed.load()) co_return ok();
  std::shared_ptr<telemetry::SessionTelemetry> session_telemetry = s->telemetry;
  const auto started = std::chrono::steady_clock::now();
  Status deleted = co_await s->transport->delete_session(s->session_id);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  session_telemetry->emit_session_log(telemetry::TelemetryOperationType::DELETE_SESSION, elapsed,
                                      deleted ? nullptr : &deleted.error());
  // Flushes and releases the session's share of the per-host telemetry
  // client, on failure as well as on success.
  co_await session_telemetry->close();
  if (!deleted) co_return deleted;
  // Set only now: while this coroutine holds `s` the drop cannot run, so a
  // successful close and the drop-time delete never both happen.
  s->closed.store(true);
  co_return ok();
}

// The REST transport of a session, with its runtime handle set.
std::shared_ptr<client::VeskRestTransport> build_session_transport(
    const SessionSettings& settings, const std::shared_ptr<client::VantrelHttpClient>& http_client,
    const asio::any_io_executor& runtime) {
  client::TransportConfig config{
      .poll_timeout = std::chrono::seconds(600),
      .poll_interval = std::chrono::milliseconds(500),
      .skyhaul_enabled = settings.client_conf.skyhaul_enabled,
  };
  std::shared_ptr<client::VeskRestTransport> transport = client::VeskRestTransport::create(
      settings.connection.host, settings.connection.warehouse_id, config, http_client);
  transport->set_runtime_handle(runtime);
  return transport;
}

// The session's reader factory. It holds the transport weakly: the session
// holds both, and a reader that fetches chunks holds the transport itself.
std::shared_ptr<reader::ReaderFactory> build_reader_factory(
    const SessionSettings& settings, const std::shared_ptr<client::VeskTransport>& transport,
    const std::shared_ptr<client::VantrelHttpClient>& http_client,
    const asio::any_io_executor& runtime, logging::Span span) {
  const ClientConf& knobs = settings.client_conf;
  reader::SessionReaderFactory::Options options{
      .runtime = runtime,
      .config =
          reader::DownloadSettings{
              .retry_delay = std::chrono::milliseconds(1500),
              .chunk_wait_timeout = std::chrono::seconds(30),
              .link_prefetch_window = knobs.skyhaul_link_prefetch_window,
              .max_chunks_in_memory = knobs.skyhaul_max_chunks_in_memory,
              .slow_download_threshold_mbps = 0.1,
              .merge_target_rows = 0,
              .inline_max_chunks_in_memory = knobs.inline_max_chunks_in_memory,
              .max_download_attempts = 5,
              .skyhaul_enabled = knobs.skyhaul_enabled,
          },
      .transport = std::weak_ptr<client::VeskTransport>(transport),
      .http_client = http_client,
      .complex_types_as_json = knobs.complex_types_as_json,
      .intervals_as_string = knobs.intervals_as_string,
      .span = std::move(span),
  };
  return std::make_shared<reader::SessionReaderFactory>(std::move(options));
}

std::shared_ptr<telemetry::SessionTelemetry> build_session_telemetry(
    const SessionSettings& settings, std::shared_ptr<client::VantrelHttpClient> http_client,
    std::string session_id, const asio::any_io_executor& runtime) {
  telemetry::TelemetryConnectionTarget target{
      .host = settings.connection.host,
      .warehouse_id = settings.connection.warehouse_id,
      .org_id = settings.connection.org_id,
  };
  // The AuthConfig alternatives are in the order of the telemetry table.
  auto auth = static_cast<telemetry::TelemetryAuthChoice>(settings.auth.discriminant());
  return telemetry::TelemetryRuntime::create(settings.telemetry, target, auth,
                                             settings.driver_system, std::move(http_client),
                                             std::move(session_id), runtime);
}

// The WARNs of session.h (kPlainHttpHostWarning, kPlainHttpTokenEndpointWarning).
void warn_plain_http_credentials(std::string_view host, const AuthConfig& auth) {
  // Only the host name: a URL written with user information (or a query)
  // must not put it into the log.
  auto host_field = [](std::string_view url) {
    return logging::field("host", util::url_authority(url)
                                      .transform([](auto a) { return std::string(a.host); })
                                      .value_or("<unparsed>"));
  };
  if (util::plain_http_to_remote_host(host)) {
    QUARN_LOG_FIELDS(logging::Level::Warn, kModule, std::string(kPlainHttpHostWarning),
                     {host_field(host)});
  }
  const std::optional<std::string_view> endpoint = auth::caller_named_secret_endpoint(auth);
  if (endpoint && util::plain_http_to_remote_host(*endpoint)) {
    QUARN_LOG_FIELDS(logging::Level::Warn, kModule, std::string(kPlainHttpTokenEndpointWarning),
                     {host_field(*endpoint)});
  }
}

}  // namespace

// --- SessionShared -----------------------------------------------------------

SessionShared::SessionShared(std::shared_ptr<telemetry::SessionTelemetry> telemetry_,
                             logging::Span span_, telemetry::RuntimeHandle runtime_,
                             SessionSettings settings_, std::string session_id_,
                             std::shared_ptr<client::VeskTransport> transport_,
                             std::shared_ptr<reader::ReaderFactory> reader_factory_)
    : telemetry(std::move(telemetry_)),
      span(std::move(span_)),
      runtime(std::move(runtime_)),
      settings(std::move(settings_)),
      session_id(std::move(session_id_)),
      transport(std::move(transport_)),
      reader_factory(std::move(reader_factory_)),
      ignore_transactions(settings.ignore_transactions()) {}

SessionShared::~SessionShared() {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) return;
  if (!transport) return;
  try {
    spawn_detached(runtime, delete_session_on_drop(transport, session_id));
  } catch (...) {
    // Copying the id can throw bad_alloc; the delete is best effort.
  }
  // No telemetry event and no telemetry close on this path.
}

// --- Session -----------------------------------------------------------------

asio::awaitable<Result<Session>> Session::open(SessionBuilder builder) {
  QUARN_CO_ASSIGN_OR_RETURN(SessionSettings settings, std::move(builder).into_settings());

  // A coroutine always runs on an executor, so "no current runtime" reduces
  // to an executor that is empty.
  asio::any_io_executor runtime = co_await asio::this_coro::executor;
  if (!runtime) {
    QuarnError e = QuarnError::invalid_argument();
    e.message = "Session::open must be called from a Boost.Asio runtime context: the awaiting "
                "coroutine has no executor";
    co_return fail(std::move(e));
  }
  // A caller that awaits the open on a strand (to order its own
  // cancellation) must not tie the session to that strand: readers,
  // telemetry and background clean-up run their stages side by side on the
  // executor beneath it.
  if (const auto* strand = runtime.target<asio::strand<asio::any_io_executor>>()) {
    runtime = strand->get_inner_executor();
  } else if (const auto* io_strand = runtime.target<asio::strand<asio::io_context::executor_type>>()) {
    runtime = io_strand->get_inner_executor();
  }

  if (settings.logging.any()) {
    logging::logging_state_once(logging::LogSinkOptions{.filter = settings.logging.level,
                                                        .log_file = settings.logging.log_file_path});
  }

  apply_session_conf_result_knobs(settings);

  const std::string host = settings.connection.host;
  const std::string warehouse_id = settings.connection.warehouse_id;
  std::optional<std::string> org_id = settings.connection.org_id;

  client::HttpClientConfig http_config = http_client_config_from_builder(settings, std::move(org_id));
  client::RetryConfigMap retry_configs = build_retry_configs(settings);

  Result<std::shared_ptr<client::VantrelHttpClient>> created =
      client::VantrelHttpClient::create(std::move(http_config), std::move(retry_configs));
  if (!created) {
    QuarnError e = QuarnError::network();
    e.message = fmt::format("Failed to construct HTTP client: {}", created.error().to_string());
    co_return fail(std::move(e));
  }
  std::shared_ptr<client::VantrelHttpClient> http_client = std::move(*created);

  QUARN_CO_ASSIGN_OR_RETURN(
      std::shared_ptr<client::AuthProvider> provider,
      co_await auth::build_auth_provider(host, settings.auth, http_client));
  // Every provider is wrapped for token federation: a bearer JWT of a
  // foreign issuer is exchanged for a workspace token, anything else passes.
  http_client->set_auth_provider(auth::oauth::FederationProvider::create(
      std::move(provider), host, settings.auth.identity_federation_client_id(), http_client));

  // Before the create request, whose Authorization header fetches the first
  // token: the warnings stand in the log even when that fetch fails.
  warn_plain_http_credentials(host, settings.auth);

  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  if (settings.catalog_schema) {
    catalog = settings.catalog_schema->catalog;
    schema = settings.catalog_schema->schema;
  }

  std::shared_ptr<client::VeskTransport> transport =
      build_session_transport(settings, http_client, runtime);

  QUARN_LOG_FIELDS(logging::Level::Debug, kModule, "creating session",
                   {logging::field("host", host), logging::field("warehouse_id", warehouse_id)});
  const auto started = std::chrono::steady_clock::now();
  QUARN_CO_ASSIGN_OR_RETURN(
      std::string session_id,
      co_await transport->create_session(
          std::move(catalog), std::move(schema),
          client::TextMap(settings.session_conf.begin(), settings.session_conf.end())));
  const auto latency = std::chrono::steady_clock::now() - started;

  std::shared_ptr<telemetry::SessionTelemetry> telemetry =
      build_session_telemetry(settings, http_client, session_id, runtime);
  telemetry->emit_session_log(telemetry::TelemetryOperationType::CREATE_SESSION, latency,
                              nullptr);

  // The span lives as long as the shared state; the session's own events
  // carry it, and so do those of the client, transport and readers that
  // work for the session from here on.
  logging::Span span = logging::session_span(session_id);
  http_client->set_log_span(span);
  transport->set_log_span(span);
  std::shared_ptr<reader::ReaderFactory> reader_factory =
      build_reader_factory(settings, transport, http_client, runtime, span);

  co_return Session(std::make_shared<SessionShared>(std::move(telemetry), std::move(span),
                                                    telemetry::RuntimeHandle(std::move(runtime)),
                                                    std::move(settings),
                                                    std::move(session_id), std::move(transport),
                                                    std::move(reader_factory)));
}

bool Session::autocommit() const noexcept { return shared_->autocommit.load(); }

bool Session::is_open() const noexcept { return !shared_->closed.load(); }

asio::awaitable<Status> Session::close() && { return close_impl(std::move(shared_)); }

}  // namespace quarn
