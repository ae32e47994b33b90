// VantrelHttpClient: the one HTTP client of a session.
//
// Built once per session from an HttpClientConfig and the per-category retry
// settings; shared (std::shared_ptr) by the REST transport, telemetry,
// authentication and cloud-link download. Every request goes through
// `execute`, which adds the managed headers, retries by the request kind's
// retry category with backoff and a time budget, and turns every failure
// into a QuarnError. The retry rule itself is RetryFsm
// (client/retry_decision.h); `execute` only carries out its actions.
//
// Thread safety: all members may be called concurrently from any thread or
// coroutine. Connections, DNS results and TLS sessions are pooled per client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth_provider.h"
#include "client/http_config.h"
#include "client/http_types.h"
#include "client/redirect_decision.h"
#include "client/retry.h"
#include "logging/span.h"
#include "quarn_error.h"

namespace quarn::client {

// The pooled libcurl transport (client/http_transport.h): sends one request
// per call with no retry and no managed headers.
class HttpTransport;

// Builds a pooled transport from the configuration (TLS, proxy, timeouts,
// user agent, redirect policy).
Result<std::shared_ptr<HttpTransport>> build_http_transport(const HttpClientConfig& config,
                                                            RedirectPolicy redirects);

// True only for an absolute http or https URL of the usual shape
// "scheme://host[:port][/path][?query]": a host of letters, digits and
// "-._~!$&'()*+,;=", a port of one to five digits, path and query of URL
// characters with well-formed %XX escapes. Every URL it accepts is an
// absolute URI by RFC 3986; false says nothing (the full parser decides).
// It spares the full parse on every request.
bool is_plain_http_url(std::string_view url) noexcept;

class VantrelHttpClient;

// The session span of `client`: null without a client or before the client
// learnt it. Counted, so it stays valid if the client goes meanwhile; for
// the events of parts that reach the client weakly (authentication).
logging::Span log_span_of(const std::weak_ptr<VantrelHttpClient>& client);

class VantrelHttpClient : public std::enable_shared_from_this<VantrelHttpClient> {
 public:
  static Result<std::shared_ptr<VantrelHttpClient>> create(HttpClientConfig config,
                                                           RetryConfigMap retry_configs);

  // Installs the session's provider; the slot is set exactly once.
  void set_auth_provider(std::shared_ptr<client::AuthProvider> provider);

  // The span of the session the client serves, learnt once the server has
  // given the session id (the first call wins). Every event of the client
  // from then on carries it: retries, attempts and skipped custom headers of
  // the requests of the transport, readers and authentication. Telemetry
  // exports are the exception: the host's telemetry client sends every
  // sharing session's events through the client of the session that
  // created it, so their events carry no span.
  void set_log_span(logging::Span span) noexcept { log_span_.set(std::move(span)); }
  const logging::SpanSlot& log_span() const noexcept { return log_span_; }

  boost::asio::awaitable<Result<std::string>> authorization_header() const;
  boost::asio::awaitable<Result<client::HeaderList>> extra_headers() const;

  // Sends `request` with retries; returns the first 2xx response or one
  // error. Runs on the awaiting coroutine's executor; the client is kept
  // alive for the whole call. Cancellation (terminal, partial and total)
  // through the awaiting coroutine's slot abandons the transfer or the
  // backoff sleep in progress and ends the call with a Cancelled error; no
  // event is logged. The call resets its coroutine's cancellation filter to
  // accept every type.
  boost::asio::awaitable<Result<HttpResponse>> execute(HttpRequest request, HttpRequestKind kind,
                                                       bool authenticated);

  // `text`, or every text member of `error` and its causes, with the
  // configured secrets and the credentials the auth provider handed out
  // lately shown as "<redacted>". For every text built from a server's
  // answer (error bodies, bodies that failed to parse, statement errors):
  // servers can echo the request, token included.
  std::string mask_secrets(std::string_view text) const;
  QuarnError mask_secrets(QuarnError error) const;

  const RetryConfig& retry_config(RetryCategory category) const;
  const HttpClientConfig& config() const { return config_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

  std::string debug_string() const;

 private:
  VantrelHttpClient(std::shared_ptr<HttpTransport> transport, HttpClientConfig config,
                    RetryConfigMap retry_configs);

  std::shared_ptr<HttpTransport> transport_;
  HttpClientConfig config_;
  // Set once by set_auth_provider, then only read (atomic shared_ptr load).
  std::atomic<std::shared_ptr<client::AuthProvider>> auth_provider_;
  RetryConfigMap retry_configs_;
  logging::SpanSlot log_span_;
  // Records the credential of an Authorization value ("Bearer <token>":
  // the token) for mask_secrets.
  void remember_credential(std::string_view authorization);
  std::vector<std::string> secrets_now() const;
  mutable std::mutex credentials_mu_;
  // The last two distinct credentials sent (kRememberedCredentials), oldest
  // first: a refreshed token and the one before it, whose requests may
  // still be answered. Guarded by credentials_mu_.
  std::vector<std::string> credentials_;
};

}  // namespace quarn::client
