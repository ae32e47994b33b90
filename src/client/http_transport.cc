#include "client/http_transport.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "client/curl_driver.h"
#include "client/request_gate.h"
#include "client/transfer.h"
#include "client/transport_settings.h"
#include "util/text.h"

namespace asio = boost::asio;

namespace quarn::client {

namespace {

using detail::aborted_error;
using detail::async_transfer;
using detail::global_init;
using detail::Transfer;

}  // namespace

HttpTransport::HttpTransport(std::shared_ptr<const detail::TransportSettings> settings,
                             std::shared_ptr<detail::CurlShare> share)
    : settings_(std::move(settings)), share_(std::move(share)) {}

HttpTransport::~HttpTransport() = default;

asio::awaitable<TransportOutcome> HttpTransport::send(HttpRequest request) const {
  auto ex = co_await asio::this_coro::executor;
  const std::string caller_url = request.url;
  if (share_->owner != detail::process_generation()) {
    // Its connections and worker belong to the process it was made in.
    co_return std::unexpected(detail::unsent_error(
        CURLE_FAILED_INIT, caller_url,
        "the HTTP client was created in another process (before fork) and cannot be used here; "
        "create a new client in this process"));
  }
  const auto start = std::chrono::steady_clock::now();
  // Every hop keeps the caller's progress check.
  const long stall_seconds = static_cast<long>(std::min<std::chrono::seconds::rep>(
      std::max<std::chrono::seconds::rep>(request.stall_timeout.count(), 0), std::numeric_limits<long>::max()));
  // Each hop is a transfer of its own, so that its proxy is chosen for its
  // own URL; RedirectFsm decides which hops there are.
  RedirectFsm fsm(settings_->redirects, settings_->proxy, settings_->total_timeout_ms);
  // Every hop is held at the request's gate, a redirect's too.
  std::shared_ptr<RequestGate> gate = request.gate;
  RedirectAction action = fsm.start(std::move(request));
  // The last hop's answer: the result once the machine says Return.
  TransportOutcome outcome;
  for (;;) {
    switch (action.type) {
      case RedirectActionType::Return: co_return std::move(outcome);
      case RedirectActionType::Fail: co_return std::unexpected(std::move(*action.error));
      case RedirectActionType::Send: break;
    }
    if (gate && gate->closed()) co_return std::unexpected(detail::gate_refused_error(caller_url));
    auto t = std::make_shared<Transfer>();
    t->settings = settings_;
    t->share = share_;
    t->request = std::move(action.request);
    t->response.body = std::move(t->request.body_storage);
    t->response.body.clear();
    t->proxy = std::move(action.proxy);
    t->caller_url = caller_url;
    t->timeout_ms = action.timeout_ms;
    t->stall_seconds = stall_seconds;
    t->request_gate = gate;
    if (!t->setup()) {
      TransportError e = t->make_error(CURLE_FAILED_INIT, "could not set up the transfer");
      co_return std::unexpected(std::move(e));
    }
    try {
      outcome = co_await async_transfer(t, ex, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // Cancellation requested before this hop started (the coroutine's
      // throw-if-cancelled default), also right after an earlier hop ended.
      co_return std::unexpected(aborted_error(caller_url));
    }
    if (!outcome) {
      action = fsm.on_error(std::move(outcome).error());
      continue;
    }
    const long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    action = fsm.on_response(t->request, outcome->status, std::move(t->redirect_url), elapsed);
  }
}

std::string HttpTransport::tls_backend() {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version ? info->ssl_version : "unknown";
}

std::string HttpTransport::debug_string() const {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return fmt::format("HttpTransport {{ backend: \"libcurl/{} ({})\", redirects: {}, proxy: {} }}",
                     info ? info->version : "?", tls_backend(),
                     settings_->redirects == RedirectPolicy::Follow10 ? "follow(10)" : "none",
                     settings_->describe_proxy());
}

}  // namespace quarn::client
