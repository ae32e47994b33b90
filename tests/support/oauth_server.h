// The OAuth test server (tests/oauth/server.mjs, oidc-provider on Node.js)
// as a child process on a free loopback port, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace quarn::testing {

class OAuthTestServer {
 public:
  // Why the server cannot run on this machine, or "" when it can.
  static std::string unavailable();
  // `config_json`: {"clients": [...], "access_token_ttl": seconds}, plus the
  // optional "federation" and "browser" clients that tests/oauth/server.mjs
  // describes. Null with `*error` set when it does not come up within 30 s.
  static std::unique_ptr<OAuthTestServer> start(const std::string& config_json, std::string* error);
  ~OAuthTestServer();

  const std::string& issuer() const { return issuer_; }
  // Client ids of the tokens issued so far, one per line.
  std::string grants() const;

 private:
  static std::unique_ptr<OAuthTestServer> start_once(const std::string& config_json, std::string* error);
  OAuthTestServer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string issuer_;
  std::string log_file_;
};

}  // namespace quarn::testing
