// Real proxies for the transport's tests, started as child processes on a
// free loopback port with a generated configuration, and stopped (SIGTERM,
// then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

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
  // squid's access log: one line per request it handled.
  std::string access_log() const;

 private:
  SquidProxy() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace quarn::testing
