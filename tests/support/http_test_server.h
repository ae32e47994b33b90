// A scripted HTTP/1.1 server for the HTTP client's tests: Boost.Beast on its
// own io_context thread, listening on 127.0.0.1 (plain or TLS, optionally
// requiring a client certificate). Each path answers from a script of
// replies (the last one repeats); every request is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  enum class Action {
    Respond,  // status, headers and body
    Silent,   // read the request and never answer
    Reset,    // read the request, then reset the connection
    CutBody,  // announce a longer body than is sent, then close
  };
  unsigned status = 200;
  Headers headers{};
  std::string body{};
  bool gzip = false;  // send the body gzip-encoded
  std::chrono::milliseconds delay{0};
  Action action = Action::Respond;
  // After answering, the connection stays open but idle this long and is
  // then closed by the server (its idle timeout); zero keeps it open.
  std::chrono::milliseconds close_when_idle{0};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  int connection = 0;  // 1-based id of the connection it came on

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

struct TlsServerOptions {
  std::string cert_file;
  std::string key_file;
  // When set, the server requires a client certificate issued by this CA.
  std::optional<std::string> client_ca_file{};
};

class TestHttpServer {
 public:
  explicit TestHttpServer(std::optional<TlsServerOptions> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" + path (https with TLS).
  std::string url(std::string_view path) const;

  // Replies for requests to `path` (the target without its query), in order;
  // the last one repeats.
  void script(std::string path, std::vector<Reply> replies);
  // A reply computed from the request and its 1-based number on that path.
  void handle(std::string path, std::function<Reply(const RecordedRequest&, int)> handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Connections accepted so far (TCP level).
  int connections() const { return connections_.load(); }

  // Internal (used by the connection coroutines).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The body gzip-encoded (stored deflate blocks).
std::string gzip_encode(std::string_view data);

}  // namespace quarn::testing
