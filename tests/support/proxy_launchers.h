// Real proxies for the transport's tests, started as child processes on a
// free loopback port with a generated configuration, and stopped (SIGTERM,
// then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::testing {

// Debian's squid as an HTTP proxy that requires basic authentication
// (basic_ncsa_auth over an htpasswd file made with `openssl passwd -apr1`),
// caches nothing and logs into a temporary directory.
class SquidProxy {
 public:
  // Nothing when squid is missing or does not come up within the time limit.
  static std::optional<SquidProxy> start(const std::string& user, const std::string& password);
  SquidProxy(SquidProxy&& other) noexcept;
  SquidProxy& operator=(SquidProxy&&) = delete;
  ~SquidProxy();

  std::uint16_t port() const { return port_; }
  std::string url() const;
  // squid's access log: one line per request it handled, written when the
  // request ends (for a CONNECT tunnel: when the tunnel closes).
  std::string access_log() const;

 private:
  SquidProxy() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// Debian's dante server (danted) as a SOCKS 4/5 proxy without
// authentication, in the foreground, listening on 127.0.0.1 and connecting
// out from 127.0.0.1 to loopback destinations only. Its user/password
// method checks the system password file, so it is not offered here.
// Started as root, danted serves from unprivileged children ("nobody").
class DantedProxy {
 public:
  // Nothing when danted is missing or does not come up within the time limit.
  static std::optional<DantedProxy> start();
  DantedProxy(DantedProxy&& other) noexcept;
  DantedProxy& operator=(DantedProxy&&) = delete;
  ~DantedProxy();

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>", e.g. scheme "socks5h".
  std::string url(std::string_view scheme = "socks5") const;
  // danted's log: a "tcp/connect [" line naming the destination as
  // "127.0.0.1.<port>" is written when it connects out for a client.
  std::string log() const;

 private:
  DantedProxy() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// Whether `log` names 127.0.0.1 port `port` in the form of a proxy log:
// "127.0.0.1:<port>" (squid) or "127.0.0.1.<port>" (danted), not followed by
// another digit.
bool log_mentions(std::string_view log, std::uint16_t port);

// Re-reads `read_log` until `log_mentions` holds or `limit` passes; proxies
// write their logs on their own schedule.
bool wait_for_mention(const std::function<std::string()>& read_log, std::uint16_t port,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quarn::testing
