// Test fixture: the local test warehouse (tests/warehouse, Python) run as a
// subprocess of the test, with its admin API for fault switches, holds,
// configuration knobs and the request log.
//
// `TestWarehouse::start` runs `<QUARN_PYTHON> -m tests.warehouse` from the
// source tree, reads the JSON line it prints (url, token, ...) within 60 s,
// and the destructor stops it (SIGTERM, then SIGKILL after 5 s). Admin calls
// are blocking loopback HTTP calls with a 30 s limit. Not thread-safe: use
// from the test's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "client/auth_provider.h"
#include "client/http.h"

namespace quarn::testing {

struct WarehouseInfo {
  std::string url;  // "http://127.0.0.1:PORT"
  std::string token;
  std::string admin_token;
  std::string warehouse_id;
  std::string http_path;
};

class TestWarehouse {
 public:
  // Starts a warehouse with extra command-line arguments. On failure returns
  // nullptr and sets `error`.
  static std::unique_ptr<TestWarehouse> start(std::vector<std::string> args, std::string* error);
  ~TestWarehouse();
  TestWarehouse(const TestWarehouse&) = delete;
  TestWarehouse& operator=(const TestWarehouse&) = delete;

  const WarehouseInfo& info() const { return info_; }

  // One admin call: `method` "GET", "POST", "PATCH", "PUT" or "DELETE"; `path`
  // after the URL (e.g. "/__admin/faults"). Fails the test (ADD_FAILURE) and
  // returns null when the call does not answer 2xx with JSON.
  boost::json::value admin(const std::string& method, const std::string& path,
                           const std::optional<boost::json::value>& body = std::nullopt);

  // Request log entries whose path matches `path_regex` (all when empty).
  boost::json::array requests(const std::string& path_regex = "");
  void clear_requests();
  boost::json::value add_fault(boost::json::object rule);
  void patch_config(boost::json::object knobs);
  void release_hold(const std::string& name);
  // Waits (server side, bounded) until `count` statements reached the hold.
  void wait_hold_arrived(const std::string& name, int count);
  boost::json::array statements();

 private:
  TestWarehouse() = default;

  int pid_ = -1;
  WarehouseInfo info_;
};

// A fixed bearer token provider (the personal-access-token shape).
class BearerTokenProvider final : public client::AuthProvider {
 public:
  explicit BearerTokenProvider(std::string token) : token_(std::move(token)) {}
  std::string debug_string() const override { return "BearerTokenProvider { token: <redacted> }"; }
  boost::asio::awaitable<Result<std::string>> authorization_header() override;

 private:
  std::string token_;
};

// An HTTP client for the warehouse with its token installed and quick
// retries (10 ms to 50 ms waits, at most 3 retries, 20 s budget).
std::shared_ptr<client::VantrelHttpClient> make_http_client(const WarehouseInfo& info);

// Runs `op` on a fresh io_context until it completes or `limit` passes; a
// timed-out run fails the test and returns nullopt.
template <class T>
std::optional<T> run_bounded(boost::asio::awaitable<T> op,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace quarn::testing

#include "support/warehouse_inl.h"
