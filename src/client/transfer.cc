#include "client/transfer.h"

#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/curl_driver.h"
#include "util/large_pages.h"
#include "util/text.h"

namespace asio = boost::asio;

namespace quarn::client::detail {

void Transfer::complete(TransportOutcome outcome) {
  // The gate's reference to this transfer, let go of after the lock (it is
  // declared before it).
  std::shared_ptr<Transfer> self;
  std::lock_guard lock(gate->mu);
  if (!handler) return;
  Handler h = std::move(*handler);
  asio::any_io_executor ex = std::move(*work);
  handler.reset();
  work.reset();
  self = gate->unlink(*this);
  // Posting under the lock: a context that closes concurrently either sees
  // no handler or finds this completion queued, which it destroys unrun.
  asio::post(ex, [h = std::move(h), outcome = std::move(outcome)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(outcome));
  });
}

namespace {

using ProxyMode = ProxyRules::Mode;

// curl's receive buffer: fewer, larger reads for multi-MiB result bodies
// (curl's default is 16 KiB).
constexpr long kReceiveBufferBytes = 512L * 1024;

// Bodies of a few MiB (result chunks) arrive in many reads: growing the
// string read by read copies them over and over. A declared length sizes it
// once. The length is only a hint (it may be a lie, or name the encoded size):
// the reservation is capped, and a failed response, which keeps at most
// kMaxErrorBodyBytes, never reserves more than that.
constexpr std::size_t kMaxBodyReservation = std::size_t{1} << 30;

// A Content-Length value as a number; none when it is not plain digits.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  const std::string_view text = util::trim(value);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void reserve_body(Transfer& t, long code) {
  if (t.request.method == HttpMethod::Head) return;  // the length is the GET body's
  if (!t.declared_length) return;
  const std::uint64_t n = *t.declared_length;
  const std::size_t cap = (code >= 200 && code <= 299) ? kMaxBodyReservation : kMaxErrorBodyBytes;
  try {
    const std::size_t had = t.response.body.capacity();
    t.response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, cap)));
    // New memory is written right away, on the thread that drives every
    // transfer: in huge pages it costs that thread a few faults, not one per
    // 4 KiB. Memory the caller offered was advised when it was new.
    if (t.response.body.capacity() != had) {
      util::advise_huge_pages(t.response.body.data(), t.response.body.capacity());
    }
  } catch (const std::bad_alloc&) {
    // Only a hint: the body still grows as it arrives.
  }
}

// The Location of a redirect status; only a 3xx response can be followed,
// so no other looks for it.
std::string_view redirect_location(const Transfer& t, long code) {
  if (code < 300 || code > 399) return {};
  return t.response.header("location").value_or("");
}

size_t on_header(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * nitems);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect, a 100 Continue): start over.
    t->response.headers.clear();
    t->length_seen = false;
    t->declared_length.reset();
    t->headers_done = false;
    t->drop_body = false;
    return size * nitems;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->headers_done = true;
      t->final_status = code;
      t->drop_body = follows_redirect(t->settings->redirects, static_cast<std::uint16_t>(code),
                                      redirect_location(*t, code));
      reserve_body(*t, code);
    }
    return size * nitems;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * nitems;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The first Content-Length counts, as for HttpResponse::header.
  if (!t->length_seen && name.size() == 14 && util::iequals_ascii(name, "content-length")) {
    t->length_seen = true;
    t->declared_length = parse_length(value);
  }
  t->response.headers.add(name, value);
  return size * nitems;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  long code = t->final_status;
  bool drop = t->drop_body;
  if (!t->headers_done) {
    // A body without a header block that ended (not HTTP/1.x framing).
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    drop = follows_redirect(t->settings->redirects, static_cast<std::uint16_t>(code),
                            redirect_location(*t, code));
  }
  if (drop) {
    // The body of a redirect that is followed is nobody's: read it (so the
    // connection stays reusable) and drop it.
    return n;
  }
  if (code < 200 || code > 299) {
    // A failed response's body only feeds an error message: keep 1 MiB and
    // stop reading there.
    const size_t room = kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, t->response.body.size());
    if (n > room) {
      t->response.body.append(data, room);
      t->body_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->response.body.append(data, n);
  return n;
}

// Right before curl writes the request: the last look at its gate, which
// close() synchronises with (RequestGate). curl runs this only inside a call
// the driver holds a send scope around; without one the call is a fault of
// the driver, and every request it would write stays off the wire (gate or
// none), so that the fault shows at once instead of in a close that hangs.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->prereq_called = true;
  if (!RequestGate::SendScope::active()) {
    t->outside_send_scope = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->request_gate && !t->request_gate->admit()) {
    t->gate_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (util::iequals_ascii(n, name)) return true;
  return false;
}

// Installs the transport's trust store into a TLS context curl is about to
// use; curl has set up everything else of it by then.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  if (X509_STORE_up_ref(store) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// The options that are the same for every transfer of a transport, set once
// on each of its easy handles.
bool prepare_handle(CURL* easy, const TransportSettings& s) {
  auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  bool ok = true;
  ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
  ok &= set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  ok &= set(CURLOPT_NOSIGNAL, 1L);
  ok &= set(CURLOPT_ACCEPT_ENCODING, "gzip");
  ok &= set(CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  ok &= set(CURLOPT_TCP_KEEPALIVE, 1L);
  ok &= set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl never follows a redirect itself: it would keep the proxy chosen for
  // the first URL on every hop. `HttpTransport::send` follows them.
  ok &= set(CURLOPT_FOLLOWLOCATION, 0L);
  // No idle connection kept: every request opens its own. Otherwise the
  // pool's size is the driver's (Driver::add).
  if (s.max_idle_connections == 0) ok &= set(CURLOPT_FORBID_REUSE, 1L);

  // Trust exactly the built-in roots plus the configured CAs: no CA file or
  // directory of the system; the store replaces whatever curl set up.
  ok &= set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  ok &= set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  ok &= set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  ok &= set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  // No CA store cached in the multi handle: it is shared by every transport
  // and would stand in for this transport's own store.
  ok &= set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  ok &= set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  ok &= set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(s.trust.get()));
  ok &= set(CURLOPT_SSL_VERIFYPEER, s.verify_peer ? 1L : 0L);
  ok &= set(CURLOPT_SSL_VERIFYHOST, s.verify_host ? 2L : 0L);

  if (s.proxy.mode == ProxyMode::Explicit && s.proxy_username) {
    ok &= set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    ok &= set(CURLOPT_PROXYUSERNAME, s.proxy_username->c_str());
    ok &= set(CURLOPT_PROXYPASSWORD, s.proxy_password.c_str());
  }

  // Connection sockets are known to the drivers from opening to closing.
  ok &= set(CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
  ok &= set(CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  ok &= set(CURLOPT_PREREQFUNCTION, &on_prereq);
  ok &= set(CURLOPT_HEADERFUNCTION, &on_header);
  ok &= set(CURLOPT_WRITEFUNCTION, &on_body);
  ok &= set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  return ok;
}

}  // namespace

bool Transfer::setup() {
  PooledHandle pooled = share->take();
  easy = pooled.easy;
  memo = std::move(pooled.memo);
  if (!easy) {
    easy = curl_easy_init();
    if (!easy) return false;
    fresh_handle = true;
    if (!prepare_handle(easy, *settings)) return false;
  }
  auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  bool ok = true;
  const bool known = memo.known;
  // Set again below as each option is set; known only if all of them were.
  memo.known = false;
  ok &= set(CURLOPT_PRIVATE, this);
  ok &= set(CURLOPT_ERRORBUFFER, errbuf);
  ok &= set(CURLOPT_PREREQDATA, this);
  ok &= set(CURLOPT_HEADERDATA, this);
  ok &= set(CURLOPT_WRITEDATA, this);
  ok &= set(CURLOPT_URL, request.url.c_str());
  ok &= set(CURLOPT_TIMEOUT_MS, timeout_ms);
  // Set on every transfer, so that a pooled handle does not keep the check
  // of the request it served before. curl fails the transfer once it stays
  // below 1 byte/s for the whole window.
  ok &= set(CURLOPT_LOW_SPEED_LIMIT, stall_seconds > 0 ? 1L : 0L);
  ok &= set(CURLOPT_LOW_SPEED_TIME, stall_seconds);

  // The client identity goes only where it is used: on https hops (curl
  // copies a connection's TLS settings for every transfer).
  const bool https =
      request.url.size() > 6 && util::iequals_ascii(std::string_view(request.url).substr(0, 6), "https:");
  const auto& id_pem = settings->client_identity_pem;
  const bool identity = https && id_pem;
  if (!known || memo.identity != identity) {
    curl_blob id{};
    if (identity) id = {const_cast<char*>(id_pem->data()), id_pem->size(), CURL_BLOB_NOCOPY};
    ok &= set(CURLOPT_SSLCERT_BLOB, identity ? &id : nullptr);
    ok &= set(CURLOPT_SSLKEY_BLOB, identity ? &id : nullptr);
    if (identity) {
      ok &= set(CURLOPT_SSLCERTTYPE, "PEM");
      ok &= set(CURLOPT_SSLKEYTYPE, "PEM");
    }
    memo.identity = identity;
  }

  // The hop's proxy was chosen for its own URL, never by curl from the
  // environment: an empty CURLOPT_PROXY / CURLOPT_NOPROXY turns curl's own
  // lookup off.
  if (!known || memo.proxy != proxy.proxy) {
    ok &= set(CURLOPT_PROXY, proxy.proxy.c_str());
    memo.proxy = proxy.proxy;
  }
  if (!known || memo.no_proxy != proxy.no_proxy) {
    ok &= set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    memo.no_proxy = proxy.no_proxy;
  }

  // A reused handle still carries the previous request's method and body:
  // clear them before setting this one's (nothing to clear after a plain
  // GET).
  const bool has_body = request.body.has_value();
  const bool plain_get = request.method == HttpMethod::Get && !has_body;
  if (!known || !memo.plain_get) {
    ok &= set(CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    ok &= set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    ok &= set(CURLOPT_HTTPGET, 1L);
  }
  memo.plain_get = plain_get;
  switch (request.method) {
    case HttpMethod::Get: break;
    case HttpMethod::Head: ok &= set(CURLOPT_NOBODY, 1L); break;
    case HttpMethod::Post:
      ok &= set(CURLOPT_POST, 1L);
      ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? request.body->size() : 0));
      ok &= set(CURLOPT_POSTFIELDS, has_body ? request.body->data() : "");
      break;
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete:
      ok &= set(CURLOPT_CUSTOMREQUEST, std::string(to_string(request.method)).c_str());
      if (has_body) {
        ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        ok &= set(CURLOPT_POSTFIELDS, request.body->data());
      }
      break;
  }

  // The default User-Agent: through curl's option on a proxy hop (curl
  // sends it in a tunnel's CONNECT too), else as a prepared header line.
  // Either way a caller's User-Agent header replaces it.
  const bool via_proxy = !proxy.proxy.empty();
  if (!known || memo.ua_option != via_proxy) {
    ok &= set(CURLOPT_USERAGENT, via_proxy ? settings->user_agent.c_str() : nullptr);
    memo.ua_option = via_proxy;
  }
  if (!via_proxy && request.headers.empty() && !has_body && settings->bare_headers) {
    header_list = settings->bare_headers;
    owns_header_list = false;
  } else {
    owns_header_list = true;
    auto append = [&](const char* line) {
      curl_slist* next = curl_slist_append(header_list, line);
      if (!next) return false;
      header_list = next;
      return true;
    };
    std::string line;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's form of a header with an empty value ("Name:" would
      // remove the header instead).
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      ok &= append(line.c_str());
    }
    if (!via_proxy && !settings->user_agent_line.empty() &&
        !has_header(request.headers, "User-Agent")) {
      ok &= append(settings->user_agent_line.c_str());
    }
    // No 100-continue round trip, and no form content type curl would invent
    // for a body the caller did not label.
    if (!has_header(request.headers, "Expect")) ok &= append("Expect:");
    if (has_body && !has_header(request.headers, "Content-Type")) ok &= append("Content-Type:");
  }
  ok &= set(CURLOPT_HTTPHEADER, header_list);
  memo.known = ok;
  return ok;
}

TransportError Transfer::make_error(CURLcode rc, std::string detail) {
  TransportError e;
  e.code = rc;
  const std::string url = util::redact_url(caller_url);
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (!detail.empty()) reason = detail;
  e.text = fmt::format("error sending request for url ({}): {}", url, reason);
  e.causes.emplace_back(curl_easy_strerror(rc));
  if (errbuf[0]) e.causes.emplace_back(errbuf);
  long os_errno = 0;
  if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) e.causes.push_back(std::system_category().message(static_cast<int>(os_errno)));
  const bool connected = prereq_called;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // curl's resolver keeps only "Could not resolve host"; record the
      // resolver's meaning so that the retry decision sees a name failure.
      e.causes.emplace_back("failed to lookup address information: Name or service not known");
      e.is_connect = true;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      e.is_connect = true;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.is_timeout = true;
      e.is_connect = !connected;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      if (connected) e.is_send = true;
      else e.is_connect = true;
      break;
    default: break;
  }
  if (os_errno == ETIMEDOUT) e.is_timeout = true;
  return e;
}

void Transfer::finish(CURLcode rc) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  response.status = static_cast<std::uint16_t>(code);
  const bool success_status = code >= 200 && code <= 299;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body_cut)) {
    if (code >= 300 && code <= 399) {
      char* target = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target && *target)
        redirect_url.emplace(target);
    }
    complete(std::move(response));
    return;
  }
  if (headers_done && !success_status) {
    // The body of a failed response broke off: the failure only feeds the
    // error message, so it stands as a response with an empty body.
    response.body.clear();
    complete(std::move(response));
    return;
  }
  if (outside_send_scope) {
    complete(std::unexpected(outside_send_scope_error(caller_url)));
    return;
  }
  if (gate_refused) {
    complete(std::unexpected(gate_refused_error(caller_url)));
    return;
  }
  TransportError e = make_error(rc);
  if (headers_done && success_status) {
    // The status arrived but its body did not: not a send failure, and not
    // worth repeating the request for.
    e.text = fmt::format("error reading response body for url ({}): {}",
                         util::redact_url(caller_url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
    e.is_connect = e.is_send = e.is_timeout = false;
  }
  complete(std::unexpected(std::move(e)));
}

TransportError unsent_error(CURLcode code, std::string_view url, std::string_view why) {
  TransportError e;
  e.code = code;
  e.text = fmt::format("error sending request for url ({}): {}", util::redact_url(url), why);
  return e;
}

TransportError aborted_error(std::string_view url) {
  return unsent_error(CURLE_ABORTED_BY_CALLBACK, url, "request cancelled");
}

TransportError gate_refused_error(std::string_view url) {
  return unsent_error(CURLE_ABORTED_BY_CALLBACK, url, "not sent, its result was closed");
}

TransportError outside_send_scope_error(std::string_view url) {
  return unsent_error(CURLE_ABORTED_BY_CALLBACK, url,
                      "not sent, curl was called without a send scope (a fault of the HTTP driver)");
}

CurlShare::~CurlShare() {
  // In a child after fork the share and its handles are the parent's (their
  // connections are the parent's sockets): they are left alone.
  if (owner != process_generation()) return;
  // No transfer of this share is in a multi handle any more (each holds the
  // share), so the idle handles and the share can go here.
  for (PooledHandle& h : idle) curl_easy_cleanup(h.easy);
  if (handle) curl_share_cleanup(handle);
}

}  // namespace quarn::client::detail
