// The personal-access-token provider: a fixed token sent as a bearer token.
//
// Thread safety: immutable after construction; any number of threads and
// coroutines may call it at once.
#pragma once

#include <memory>
#include <string>

#include "client/auth_provider.h"
#include "auth/debug_form.h"

namespace quarn::auth {

class PersonalAccessToken final : public client::AuthProvider {
 public:
  // Keeps `token` exactly as given. An empty token is rejected by whoever
  // builds the provider from the session settings, not here.
  explicit PersonalAccessToken(std::string token) : token_(std::move(token)) {}

  static std::shared_ptr<PersonalAccessToken> create(std::string token) {
    return std::make_shared<PersonalAccessToken>(std::move(token));
  }

  // `PersonalAccessToken { token: "<redacted>" }`.
  std::string debug_string() const override { return debug_string(FormLayout::Compact); }
  std::string debug_string(FormLayout layout) const;

  // "Bearer " followed by the token byte for byte: no trimming, escaping or
  // checking. Never fails and never suspends. A token holding CR, LF or NUL
  // is passed on as it is; the HTTP client refuses such header values.
  boost::asio::awaitable<Result<std::string>> authorization_header() override;

  // The same value for synchronous callers.
  std::string header_value() const { return "Bearer " + token_; }

 private:
  const std::string token_;
};

}  // namespace quarn::auth
