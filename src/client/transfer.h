// One transfer of an HttpTransport: one hop of an exchange (one request and
// its response) on one pooled curl easy handle, and the transport's share
// that pools those handles. A Transfer is prepared by `setup` (the handle's
// options, told only what changed since the handle's last use), filled by
// curl's header and body callbacks while the driver runs it, and ended by
// `finish` (curl's result mapped to a response or a TransportError) or by
// cancellation; either way it is completed exactly once, through the gate
// of the context that started it (client/curl_driver.h).
//
// Thread safety: a Transfer is set up by one coroutine, then touched only on
// its driver's strand, except for `complete` and the gate links (under the
// gate's lock) and `abandoned`. A CurlShare is used by every transfer of its
// transport on any thread at once: its pool and curl's share locks are
// guarded by its mutexes. Any number of transfers run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <curl/curl.h>

#include "client/http_transport.h"
#include "client/http_types.h"
#include "client/redirect_decision.h"
#include "client/request_gate.h"
#include "client/transport_settings.h"

namespace quarn::client::detail {

// What a pooled easy handle was last set to for the options that may vary
// from hop to hop, so that a reused handle is told only what changes (curl
// copies every string option it is given). Unknown (`known` false) for a new
// handle and after a setup that failed part way.
struct HandleMemo {
  bool known = false;
  std::string proxy;
  std::string no_proxy;
  bool identity = false;   // the client identity blobs are set
  bool ua_option = false;  // CURLOPT_USERAGENT is set
  bool plain_get = false;  // GET without body or custom method
};

struct PooledHandle {
  CURL* easy = nullptr;
  HandleMemo memo;
};

// A CURLSH share: connection pool, DNS cache and TLS sessions of one
// transport, and the transport's idle easy handles. It is cleaned up with
// the last transfer that holds it.
struct CurlShare {
  CURLSH* handle = nullptr;
  // The process that made the share (process_generation()): a child after
  // fork never touches it.
  std::uint64_t owner = 0;
  std::mutex pool_mu;
  // Easy handles with the transport's fixed options set; each has been
  // attached to `handle` (CURLOPT_SHARE) on a driver's strand. Guarded by
  // pool_mu.
  std::vector<PooledHandle> idle;
  // The share is used by the multi handles of every context the transport
  // runs transfers on.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  PooledHandle take() {
    std::lock_guard lock(pool_mu);
    if (idle.empty()) return {};
    PooledHandle h = std::move(idle.back());
    idle.pop_back();
    return h;
  }
  void give_back(PooledHandle h) {
    std::lock_guard lock(pool_mu);
    idle.push_back(std::move(h));
  }
  ~CurlShare();
};

struct Driver;
struct Gate;

using Handler = boost::asio::any_completion_handler<void(TransportOutcome)>;

// One hop of an exchange: one request and its response, on one easy handle.
// Redirects are followed by `HttpTransport::send`, one Transfer per hop.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<const TransportSettings> settings;
  std::shared_ptr<CurlShare> share;
  HttpRequest request;
  // The URL the caller asked for (not this hop's): errors name it.
  std::string caller_url;
  // What is left of the exchange's total time budget for this hop.
  long timeout_ms = 0;
  // Seconds without a received byte after which the hop fails; 0: no check.
  long stall_seconds = 0;
  // The proxy chosen for this hop's URL.
  HopProxy proxy;
  CURL* easy = nullptr;
  HandleMemo memo;
  // `easy` is new: it never held the share.
  bool fresh_handle = false;
  // The request's header list; owned unless it is the transport's shared
  // `bare_headers`.
  curl_slist* header_list = nullptr;
  bool owns_header_list = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  bool prereq_called = false;  // the connection was set up and the request is about to go
  // The request's gate (RequestGate), looked at in the pre-request callback;
  // null: none. `gate_refused`: the callback kept the request off the wire.
  std::shared_ptr<RequestGate> request_gate;
  bool gate_refused = false;
  // The pre-request callback ran outside a send scope (RequestGate::SendScope)
  // and kept the request off the wire.
  bool outside_send_scope = false;
  bool headers_done = false;   // a final response's header block ended
  // Of the final response, once its header block ended: its status, and
  // whether its body is dropped (a redirect that is followed).
  long final_status = 0;
  bool drop_body = false;
  bool body_cut = false;       // a failed response's body reached the size limit
  // The current response's first Content-Length header was seen, and its
  // value when that is a plain number (a hint for reserving the body).
  bool length_seen = false;
  std::optional<std::uint64_t> declared_length;
  // Where a 3xx response points (absolute, resolved by curl). Written on the
  // driver's strand before the response is delivered; read only by the receiver
  // of that response.
  std::optional<std::string> redirect_url;
  bool attached = false;       // on the driver's strand: added to the multi handle
  std::atomic<bool> abandoned{false};

  // The driver of the multi handle this transfer runs in.
  std::shared_ptr<Driver> driver;
  // Completion; guarded by gate->mu.
  std::shared_ptr<Gate> gate;
  std::optional<Handler> handler;
  std::optional<boost::asio::any_io_executor> work;
  // Gate::live links; guarded by gate->mu.
  Transfer* gate_prev = nullptr;
  Transfer* gate_next = nullptr;
  std::shared_ptr<Transfer> gate_self;

  ~Transfer() {
    if (easy) {
      if (fresh_handle) {
        // Never added, so it holds no share: it can go here and now.
        curl_easy_cleanup(easy);
      } else {
        // Nothing of this transfer may be reached through the idle handle.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        // After a plain GET there is no body to let go of. Setting
        // POSTFIELDS, even to null, makes the handle's method POST, which
        // the memo already says for every other request.
        if (!memo.plain_get) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
        share->give_back(PooledHandle{easy, std::move(memo)});
      }
    }
    if (header_list && owns_header_list) curl_slist_free_all(header_list);
  }

  bool setup();
  void complete(TransportOutcome outcome);
  void finish(CURLcode rc);
  TransportError make_error(CURLcode rc, std::string detail = {});
};

// The error of a request to `url` that was not sent or not finished:
// "error sending request for url (<url, query redacted>): <why>".
TransportError unsent_error(CURLcode code, std::string_view url, std::string_view why);
// The error of a request cancelled by its caller.
TransportError aborted_error(std::string_view url);
// The error of a request its gate kept off the wire.
TransportError gate_refused_error(std::string_view url);
// The error of a request whose pre-request callback ran outside a send scope.
TransportError outside_send_scope_error(std::string_view url);

}  // namespace quarn::client::detail
