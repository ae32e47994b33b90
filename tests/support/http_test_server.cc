/*
 * Implements the scripted test server: one io_context thread runs an accept coroutine, which
 * spawns a coroutine per TCP connection that does the TLS handshake when configured and then
 * serves requests one after another. Each parsed request becomes a RecordedRequest and goes to
 * Impl::route, which logs it and counts it per path under the mutex, then calls the handler that
 * script() or handle() installed from the test thread. The reply's action decides whether to
 * answer, stay silent, reset or cut the body short. The destructor stops the io_context and joins
 * the thread, so no coroutine runs after it returns.
 */
#include "support/http_test_server.h"

#include <array>
#include <map>
#include <random>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace quarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares without regard to ASCII case, as header names are matched; strings of different length
// never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Table-driven CRC-32 of the data, the value the gzip trailer carries; the table is built once, on
// the first call, and static-local initialization is thread-safe.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Appends the low `bytes` bytes of v, least significant first: v = 0x1234 with bytes = 2 appends
// 0x34, then 0x12.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Writes a fixed gzip header, then uncompressed deflate blocks of at most 65535 bytes each, then a
// trailer of the CRC and the length.
std::string gzip_encode(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  // A do-while, so that empty data still gets one block: n is 0, final is true, and a single empty
  // final block ends the deflate stream.
  do {
    // Example: 70000 bytes give a block of 65535 (first byte 0, not final) and one of 4465 (first
    // byte 1, final).
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool final = pos + n == data.size();
    out.push_back(final ? 1 : 0);
    // Each stored block carries its length and then that length's complement, two bytes each: for
    // n = 4465 (0x1171) they are 0x1171 and 0xEE8E.
    put_le(out, static_cast<std::uint32_t>(n), 2);
    put_le(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  put_le(out, crc32(data), 4);
  // The size field holds the length modulo 2^32, which the cast gives.
  put_le(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

// Returns the first header, in the order received, whose name matches case-insensitively;
// header_values returns every match in that order.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

// Shared by the test thread and the io_context thread: log, routes and counts are touched only
// under mu, while ioc, acceptor and ssl are set up in the constructor before the thread starts.
struct TestHttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::function<Reply(const RecordedRequest&, int)>> routes;
  std::map<std::string, int> counts;

  Reply route(RecordedRequest req) {
    // The query is dropped, so "/a?x=1" and "/a" share one route and one count.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::function<Reply(const RecordedRequest&, int)> fn;
    int n = 0;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      // The request is logged and counted even when no route matches, so a handler added later
      // sees numbers that continue from there.
      n = ++counts[path];
      auto it = routes.find(path);
      // The handler is copied out and called after the lock is released, so mu is never held while
      // it runs.
      if (it != routes.end()) fn = it->second;
    }
    if (!fn) return Reply{.status = 404, .body = "no route"};
    return fn(req, n);
  }
};

namespace {

// Reaches the TCP socket under either stream type, so Reset, CutBody and the idle close act on the
// raw connection and skip any TLS shutdown.
tcp::socket& lowest(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& lowest(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer().socket(); }

// Serves requests on one connection until a read or write fails, keep-alive ends or an action
// closes it; the buffer lives across iterations, so bytes read past one request begin the next.
template <class Stream>
asio::awaitable<void> serve(TestHttpServer::Impl* impl, Stream& stream, int conn) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    // A read error, including the client closing the connection, ends the coroutine and with it
    // the connection.
    if (ec) co_return;
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.connection = conn;
    Reply reply = impl->route(rec);
    // The delay comes before every action, so a delayed Silent, Reset or CutBody waits first.
    if (reply.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    switch (reply.action) {
      case Reply::Action::Silent: {
        // Holds the connection open without answering; the coroutine ends only after an hour or
        // when the destructor stops the io_context.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      case Reply::Action::Reset: {
        beast::error_code ignored;
        // Lingering with a zero timeout makes close send a reset instead of an orderly shutdown.
        lowest(stream).set_option(asio::socket_base::linger(true, 0), ignored);
        lowest(stream).close(ignored);
        co_return;
      }
      case Reply::Action::CutBody: {
        // Content-Length exceeds the body by 100 bytes (a 5-byte body announces 105), so the reset
        // that follows leaves the client short.
        std::string raw = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", reply.status,
                                      reply.body.size() + 100, reply.body);
        co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        lowest(stream).set_option(asio::socket_base::linger(true, 0), ignored);
        lowest(stream).close(ignored);
        co_return;
      }
      case Reply::Action::Respond: break;
    }
    // The response uses the request's HTTP version; insert lets a scripted header appear more than
    // once.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    if (reply.gzip) {
      res.set(http::field::content_encoding, "gzip");
      // prepare_payload runs after this, so Content-Length counts the encoded bytes.
      res.body() = gzip_encode(reply.body);
    } else {
      res.body() = reply.body;
    }
    // Mirrors the request, so a request that asks to close ends the loop after this response.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
    // Nothing is read during the wait, so a request the client sends meanwhile meets the close.
    if (reply.close_when_idle.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, reply.close_when_idle);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      beast::error_code ignored;
      lowest(stream).close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> connection(TestHttpServer::Impl* impl, tcp::socket socket, int conn) {
  // A failed handshake, such as a missing client certificate when one is required, ends the
  // connection quietly; it was already counted when accepted.
  if (impl->ssl) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *impl->ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(impl, stream, conn);
  } else {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(impl, stream, conn);
  }
}

asio::awaitable<void> accept_loop(TestHttpServer::Impl* impl, std::atomic<int>* connections) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Pre-increment makes connection ids start at 1 and agree with connections().
    int id = ++*connections;
    asio::co_spawn(impl->ioc, connection(impl, std::move(socket), id), asio::detached);
  }
}

}  // namespace

TestHttpServer::TestHttpServer(std::optional<TlsServerOptions> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    // TLS files are loaded before any socket is opened; a bad file makes the constructor throw.
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert_file);
    impl_->ssl->use_private_key_file(tls->key_file, asio::ssl::context::pem);
    if (tls->client_ca_file) {
      impl_->ssl->load_verify_file(*tls->client_ca_file);
      impl_->ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Listen below the kernel's ephemeral range (32768 and up on Linux): proxy
  // logs name client source ports too, and a test that looks for this port
  // in a proxy's log must never find a source port that happens to match.
  std::minstd_rand pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> below_ephemeral(20000, 32767);
  bool bound = false;
  // Up to 64 random ports are tried; a port whose bind fails closes the acceptor so the next
  // attempt opens it afresh.
  for (int attempt = 0; attempt < 64 && !bound; ++attempt) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                     static_cast<std::uint16_t>(below_ephemeral(pick)));
    boost::system::error_code ec;
    impl_->acceptor.open(ep.protocol(), ec);
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl_->acceptor.bind(ep, ec);
    if (ec) {
      impl_->acceptor.close(ec);
      continue;
    }
    bound = true;
  }
  // Falls back to port 0, so the kernel picks the port, possibly inside the ephemeral range;
  // errors here throw.
  if (!bound) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
  }
  impl_->acceptor.listen();
  // Read back because the fallback's port is known only after binding.
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() has pending work and does not return at once.
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get(), &connections_), asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

TestHttpServer::~TestHttpServer() {
  // stop abandons pending coroutines (silent connections, idle timers) instead of waiting for
  // them; the join must finish before impl_ is destroyed, because the thread uses it.
  impl_->ioc.stop();
  thread_.join();
}

std::string TestHttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->ssl ? "https" : "http", port_, path);
}

void TestHttpServer::script(std::string path, std::vector<Reply> replies) {
  // Request n gets replies[min(n, size) - 1]: with {A, B}, requests 1, 2 and 3 get A, B and B.
  handle(std::move(path), [replies = std::move(replies)](const RecordedRequest&, int n) {
    return replies[std::min<std::size_t>(n, replies.size()) - 1];
  });
}

void TestHttpServer::handle(std::string path, std::function<Reply(const RecordedRequest&, int)> handler) {
  // Replacing a route keeps the path's count: after two earlier requests, a new script {A, B}
  // answers the third with B.
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> TestHttpServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Filters a copy of the log taken under the lock, dropping the query before comparing, as route
  // does.
  for (auto& r : requests())
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

}  // namespace quarn::testing
