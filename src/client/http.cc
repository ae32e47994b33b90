#include "client/http.h"

#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "client/http_transport.h"
#include "client/request_gate.h"
#include "client/retry_decision.h"
#include "client/service_error.h"
#include "logging/log.h"
#include "util/text.h"

namespace asio = boost::asio;

namespace quarn::client {

namespace {

constexpr std::string_view kModule = "client::http";
constexpr std::size_t kMaxUserAgentBytes = 1024;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// Tab, or a byte from 0x20 up except DEL: no CR, LF or NUL can reach the
// wire through a header value.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string type_name(const client::AuthProvider& provider) {
  const char* mangled = typeid(provider).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return out;
}

QuarnError no_provider_error() {
  return QuarnError::invalid_argument().append_message(
      "Auth provider not set. Call set_auth_provider() first.");
}

// An attempt's request before the managed headers: the configured custom
// headers, except the names the client manages (each skipped one is logged in
// `span`, on every attempt), then the caller's headers.
HttpRequest attempt_request(const HttpRequest& request, const HttpHeaders& custom_headers,
                            const logging::SpanContext* span) {
  HttpRequest req;
  req.method = request.method;
  req.url = request.url;
  req.credential_request = request.credential_request;
  req.stall_timeout = request.stall_timeout;
  req.gate = request.gate;
  for (const auto& [name, value] : custom_headers) {
    if (util::iequals_ascii(name, "authorization") || util::iequals_ascii(name, "x-vantrel-org-id")) {
      QUARN_LOG_FIELDS_IN(span, logging::Level::Warn, kModule,
                       "ignoring caller-supplied custom header; this name is managed by the quarn "
                       "and cannot be overridden",
                       {logging::field("header", name)});
      continue;
    }
    req.headers.emplace_back(name, value);
  }
  for (const auto& h : request.headers) req.headers.push_back(h);
  return req;
}

// Character classes of RFC 3986 for is_plain_http_url.
enum : std::uint8_t {
  kHostChar = 1,   // unreserved / sub-delims: a reg-name without escapes
  kPathChar = 2,   // pchar without pct-encoded: unreserved / sub-delims / ":" / "@"
  kQueryChar = 4,  // pchar / "/" / "?", without pct-encoded
  kHexDigit = 8,
};

constexpr std::array<std::uint8_t, 256> kUrlChars = [] {
  std::array<std::uint8_t, 256> t{};
  auto mark = [&](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  constexpr std::string_view alnum =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::string_view unreserved_punct = "-._~";
  constexpr std::string_view sub_delims = "!$&'()*+,;=";
  for (std::string_view set : {alnum, unreserved_punct, sub_delims})
    mark(set, kHostChar | kPathChar | kQueryChar);
  mark(":@", kPathChar | kQueryChar);
  mark("/?", kQueryChar);
  mark("0123456789abcdefABCDEF", kHexDigit);
  return t;
}();

bool url_char(char c, std::uint8_t cls) { return (kUrlChars[static_cast<unsigned char>(c)] & cls) != 0; }

// Skips characters of class `cls` and %XX escapes from `i`; false at a
// malformed escape.
bool skip_url_chars(std::string_view s, std::size_t& i, std::uint8_t cls) {
  while (i < s.size()) {
    if (url_char(s[i], cls)) {
      ++i;
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !url_char(s[i + 1], kHexDigit) || !url_char(s[i + 2], kHexDigit))
        return false;
      i += 3;
    } else {
      break;
    }
  }
  return true;
}

// An http or https URL, and header names and values that cannot break the
// request's framing.
Result<void> check_request(const HttpRequest& req) {
  if (!is_plain_http_url(req.url)) {
    auto parsed = boost::urls::parse_absolute_uri(req.url);
    if (!parsed || (parsed->scheme_id() != boost::urls::scheme::http &&
                    parsed->scheme_id() != boost::urls::scheme::https)) {
      return fail(QuarnError::invalid_argument().append_message(fmt::format(
          "Failed to build request: invalid URL {}", util::quoted(util::redact_url(req.url)))));
    }
  }
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name)) {
      return fail(QuarnError::invalid_argument().append_message(
          fmt::format("Failed to build request: invalid HTTP header name {}", util::quoted(name))));
    }
    if (!valid_header_value(value)) {
      return fail(QuarnError::invalid_argument().append_message(
          fmt::format("Failed to build request: invalid HTTP header value for {}: failed to "
                      "parse header value",
                      util::quoted(name))));
    }
  }
  return {};
}

// Waits `delay` on a timer; false when the wait was cancelled.
asio::awaitable<bool> backoff_sleep(asio::any_io_executor ex, Duration delay) {
  asio::steady_timer timer(ex, delay);
  try {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

// Authorization values the client has seen and keeps for masking.
constexpr std::size_t kRememberedCredentials = 2;

}  // namespace

bool is_plain_http_url(std::string_view url) noexcept {
  std::size_t i = 0;
  if (url.size() >= 7 && util::iequals_ascii(url.substr(0, 7), "http://")) {
    i = 7;
  } else if (url.size() >= 8 && util::iequals_ascii(url.substr(0, 8), "https://")) {
    i = 8;
  } else {
    return false;
  }
  // Host: escapes, IP literals and user info are left to the full parser.
  const std::size_t host = i;
  while (i < url.size() && url_char(url[i], kHostChar)) ++i;
  if (i == host) return false;
  if (i < url.size() && url[i] == ':') {
    const std::size_t port = ++i;
    std::uint32_t number = 0;
    while (i < url.size() && url[i] >= '0' && url[i] <= '9' && i - port < 5)
      number = number * 10 + static_cast<std::uint32_t>(url[i++] - '0');
    if (i == port || number > 65535) return false;
  }
  // path-abempty: segments, each after a "/".
  while (i < url.size() && url[i] == '/') {
    ++i;
    if (!skip_url_chars(url, i, kPathChar)) return false;
  }
  if (i < url.size() && url[i] == '?') {
    ++i;
    if (!skip_url_chars(url, i, kQueryChar)) return false;
  }
  // Anything left (a fragment, a space, a byte outside ASCII) is for the
  // full parser to judge.
  return i == url.size();
}

void VantrelHttpClient::remember_credential(std::string_view authorization) {
  // "<scheme> <credential>": the credential alone is what a server would
  // echo; a value without a scheme is the credential itself.
  const std::size_t space = authorization.find(' ');
  std::string_view credential =
      util::trim(space == std::string_view::npos ? authorization : authorization.substr(space + 1));
  if (credential.empty()) return;
  std::lock_guard lock(credentials_mu_);
  if (!credentials_.empty() && credentials_.back() == credential) return;
  std::erase(credentials_, credential);
  credentials_.emplace_back(credential);
  if (credentials_.size() > kRememberedCredentials) credentials_.erase(credentials_.begin());
}

std::vector<std::string> VantrelHttpClient::secrets_now() const {
  std::vector<std::string> all = config_.secrets;
  std::lock_guard lock(credentials_mu_);
  all.insert(all.end(), credentials_.begin(), credentials_.end());
  return all;
}

std::string VantrelHttpClient::mask_secrets(std::string_view text) const {
  return util::mask_secrets(text, secrets_now());
}

QuarnError VantrelHttpClient::mask_secrets(QuarnError error) const {
  const std::vector<std::string> secrets = secrets_now();
  auto mask = [&](std::string& text) { text = util::mask_secrets(text, secrets); };
  auto mask_opt = [&](std::optional<std::string>& text) {
    if (text) mask(*text);
  };
  QuarnError* e = &error;
  for (;;) {
    mask(e->message);
    for (std::optional<std::string>* text : {&e->sql_state, &e->error_code, &e->query_id,
                                             &e->display_message, &e->diagnostic_info,
                                             &e->error_details_json}) {
      mask_opt(*text);
    }
    if (!e->cause) break;
    // Causes are shared and immutable: mask a copy.
    auto copy = std::make_shared<QuarnError>(*e->cause);
    e->cause = copy;
    e = copy.get();
  }
  return error;
}

logging::Span log_span_of(const std::weak_ptr<VantrelHttpClient>& client) {
  std::shared_ptr<VantrelHttpClient> held = client.lock();
  return held ? held->log_span().share() : nullptr;
}

VantrelHttpClient::VantrelHttpClient(std::shared_ptr<HttpTransport> transport,
                                     HttpClientConfig config, RetryConfigMap retry_configs)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      retry_configs_(std::move(retry_configs)) {}

Result<std::shared_ptr<VantrelHttpClient>> VantrelHttpClient::create(HttpClientConfig config,
                                                                     RetryConfigMap retry_configs) {
  // A custom User-Agent replaces the configured one (the last entry wins);
  // every such entry leaves the custom list.
  std::optional<std::string> ua_override;
  auto& headers = config.custom_headers;
  for (const auto& [name, value] : headers) {
    if (util::iequals_ascii(name, "user-agent")) ua_override = value;
  }
  if (ua_override) {
    std::erase_if(headers, [](const auto& h) { return util::iequals_ascii(h.first, "user-agent"); });
    std::string_view trimmed = util::trim(*ua_override);
    if (trimmed.size() > kMaxUserAgentBytes) {
      QUARN_LOG_FIELDS(logging::Level::Warn, kModule,
                       fmt::format("caller User-Agent exceeds {} bytes; truncating", kMaxUserAgentBytes),
                       {logging::field("len", trimmed.size())});
      trimmed = util::utf8_prefix(trimmed, kMaxUserAgentBytes);
    }
    if (!trimmed.empty()) config.user_agent = std::string(trimmed);
  }

  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      return fail(QuarnError::invalid_argument().append_message(fmt::format(
          "invalid custom HTTP header name {}: {}", util::quoted(name), "invalid HTTP header name")));
    }
    if (!valid_header_value(value)) {
      return fail(QuarnError::invalid_argument().append_message(
          fmt::format("invalid custom HTTP header value for {}: {}", util::quoted(name),
                      "failed to parse header value")));
    }
  }

  QUARN_ASSIGN_OR_RETURN(auto transport, build_http_transport(config, RedirectPolicy::Follow10));
  QUARN_LOG_FIELDS(logging::Level::Debug, kModule, "VantrelHttpClient initialised",
                   {logging::field("tls_backend", HttpTransport::tls_backend())});
  return std::shared_ptr<VantrelHttpClient>(
      new VantrelHttpClient(std::move(transport), std::move(config), std::move(retry_configs)));
}

void VantrelHttpClient::set_auth_provider(std::shared_ptr<client::AuthProvider> provider) {
  std::shared_ptr<client::AuthProvider> expected;
  const std::string rejected = provider ? type_name(*provider) : std::string("null");
  if (!auth_provider_.compare_exchange_strong(expected, std::move(provider))) {
    // A programming error, like a failed assertion; front ends turn it into
    // their internal-fault error.
    throw std::logic_error(fmt::format("Auth provider can only be set once: {}", rejected));
  }
}

asio::awaitable<Result<std::string>> VantrelHttpClient::authorization_header() const {
  auto provider = auth_provider_.load();
  if (!provider) co_return fail(no_provider_error());
  co_return co_await provider->authorization_header();
}

asio::awaitable<Result<client::HeaderList>> VantrelHttpClient::extra_headers() const {
  auto provider = auth_provider_.load();
  if (!provider) co_return fail(no_provider_error());
  co_return co_await provider->extra_headers();
}

const RetryConfig& VantrelHttpClient::retry_config(RetryCategory category) const {
  auto it = retry_configs_.find(category);
  if (it == retry_configs_.end()) {
    // Construction callers always pass all four; a missing one is a bug.
    throw std::logic_error("All categories should have retry configs");
  }
  return it->second;
}

std::string VantrelHttpClient::debug_string() const {
  auto provider = auth_provider_.load();
  std::string slot = provider ? fmt::format("Some({})", type_name(*provider)) : "None";
  std::string retries = "{";
  bool first = true;
  for (const auto& [category, cfg] : retry_configs_) {
    if (!first) retries += ", ";
    first = false;
    retries += fmt::format("{}: {}", to_string(category), cfg.debug_string());
  }
  retries += "}";
  return fmt::format(
      "VantrelHttpClient {{ client: {}, config: {}, auth_provider: {}, retry_configs: {} }}",
      transport_->debug_string(), config_.debug_string(), slot, retries);
}

asio::awaitable<Result<HttpResponse>> VantrelHttpClient::execute(HttpRequest request,
                                                                 HttpRequestKind kind,
                                                                 bool authenticated) {
  auto self = shared_from_this();  // the client lives as long as the call
  auto ex = co_await asio::this_coro::executor;
  // Every cancellation type (terminal, partial, total) abandons the call; the
  // coroutine's default filter would pass only terminal.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  // Once the awaiting coroutine is cancelled, asio throws from any further
  // co_await of a nested awaitable (its throw-if-cancelled default); every
  // such co_await below is guarded and reports the cancellation.

  // The retry rule lives in RetryFsm; this loop only carries out its actions.
  RetryFsm fsm(retry_config(retry_category(kind)), kind);
  const auto start = std::chrono::steady_clock::now();
  const std::string_view method = to_string(request.method);
  auto elapsed = [&] {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  };
  // The response of the attempt in flight; the result once the machine says Done.
  std::optional<HttpResponse> answer;

  // A telemetry export carries the batched events of every session that
  // shares the host's telemetry client, and it runs on whichever session's
  // client created that telemetry client, even after that session closed:
  // its events belong to no one session and carry no span.
  const logging::SpanContext* span =
      kind == HttpRequestKind::TelemetryExport ? nullptr : log_span_.get();

  RetryAction action = fsm.start();
  for (;;) {
    // A closed gate: the result the request is for was let go. No attempt
    // and no pause follow, and nothing is said about it (the caller asked
    // for it); an answer or failure already in hand is still returned.
    if (request.gate && request.gate->closed() &&
        (action.type == RetryActionType::Send || action.type == RetryActionType::Sleep)) {
      co_return fail(RequestGate::refused_error());
    }
    if (action.event) QUARN_LOG_IN(span, action.event->level, kModule, "{}", action.event->message);
    switch (action.type) {
      case RetryActionType::Done: co_return std::move(*answer);
      case RetryActionType::Fail: co_return fail(mask_secrets(std::move(*action.error)));
      case RetryActionType::Sleep: {
        answer.reset();
        // Not `co_await ... ? a : b`: GCC destroys the operands of a
        // conditional that holds a co_await twice.
        const bool slept = co_await backoff_sleep(ex, action.delay);
        action = slept ? fsm.on_slept() : fsm.on_cancelled();
        continue;
      }
      case RetryActionType::Send: break;
    }

    // Build this attempt's request: managed headers are fetched anew for
    // every attempt.
    HttpRequest req = attempt_request(request, config_.custom_headers, span);
    if (authenticated) {
      std::optional<Result<std::string>> authorization;
      std::optional<Result<client::HeaderList>> extra;
      try {
        authorization.emplace(co_await authorization_header());
        if (*authorization) extra.emplace(co_await extra_headers());
      } catch (const boost::system::system_error&) {
        action = fsm.on_cancelled();
        continue;
      }
      if (!*authorization) co_return fail(std::move(*authorization).error());
      remember_credential(**authorization);
      req.headers.emplace_back("Authorization", std::move(**authorization));
      if (!*extra) co_return fail(std::move(*extra).error());
      for (auto& h : **extra) req.headers.push_back(std::move(h));
    }
    if (config_.org_id) req.headers.emplace_back("x-vantrel-org-id", *config_.org_id);
    req.body = request.body;
    req.body_storage = std::move(request.body_storage);  // the first attempt's
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      action = fsm.on_cancelled();
      continue;
    }
    QUARN_CO_RETURN_IF_ERROR(check_request(req));

    QUARN_LOG_IN(span, logging::Level::Debug, kModule, "{}: {} {} (attempt {}/{})", to_string(kind), method,
              util::redact_url(request.url), action.attempt, fsm.max_attempts());
    std::optional<TransportOutcome> sent;
    try {
      sent.emplace(co_await transport_->send(std::move(req)));
    } catch (const boost::system::system_error&) {
      action = fsm.on_cancelled();
      continue;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      action = fsm.on_cancelled();
    } else if (*sent) {
      answer.emplace(std::move(**sent));
      action = fsm.on_response(*answer, elapsed(), std::chrono::system_clock::now());
    } else if (request.gate && request.gate->closed()) {
      // Kept off the wire by the gate, or cut off once the result was let
      // go: not a fault to retry or report.
      co_return fail(RequestGate::refused_error());
    } else {
      action = fsm.on_error(sent->error(), elapsed());
    }
  }
}

}  // namespace quarn::client
