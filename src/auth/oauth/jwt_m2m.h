// Client-credentials sign-in proven by a signed JWT (a client assertion,
// RFC 7523) in place of a client secret.
//
// The private key is read, decrypted and checked once, when the provider is
// built; every token request then signs a fresh assertion (new jti, issued
// now, valid for 300 s).
//
// Thread safety: the key is shared read-only; the provider is immutable
// except for its token store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/debug_form.h"
#include "auth/oauth/token.h"
#include "auth/oauth/token_store.h"
#include "client/auth_provider.h"
#include "client/http.h"
#include "quarn_error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quarn::auth::oauth {

enum class JwtAlgorithm { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 };

std::string_view to_string(JwtAlgorithm algorithm) noexcept;
// Exactly one of the eight names (case-sensitive), else nullopt.
std::optional<JwtAlgorithm> parse_jwt_algorithm(std::string_view name) noexcept;

// A loaded private key of the algorithm's family (RSA, or EC on the
// algorithm's curve). Never printed.
class JwtSigningKey {
 public:
  JwtSigningKey(EVP_PKEY* key, JwtAlgorithm algorithm) noexcept;
  ~JwtSigningKey();
  JwtSigningKey(const JwtSigningKey&) = delete;
  JwtSigningKey& operator=(const JwtSigningKey&) = delete;

  JwtAlgorithm algorithm() const noexcept { return algorithm_; }
  // The JWS signature of `signing_input` (for ES*, the fixed-size r || s).
  Result<std::string> sign(std::string_view signing_input) const;

 private:
  EVP_PKEY* key_;
  JwtAlgorithm algorithm_;
};

// Reads the PEM key file. The algorithm (RS256 when absent) is checked
// before the file is touched. With a passphrase (even an empty one) the file
// must be one "ENCRYPTED PRIVATE KEY" (PBES2) document. Every error is
// InvalidArgument and never contains key material or the passphrase.
Result<std::shared_ptr<const JwtSigningKey>> load_jwt_signing_key(
    const std::string& key_file, const std::optional<std::string>& passphrase,
    const std::optional<std::string>& algorithm);

struct JwtClaims {
  std::string iss;
  std::string sub;
  std::string aud;
  std::string jti;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// Compact JWS of header {typ, alg, kid} and the claims, in member order.
Result<std::string> sign_jwt_assertion(const JwtSigningKey& key, std::string_view kid,
                                       const JwtClaims& claims);

// A fresh assertion: iss = sub = client_id, aud = token_endpoint, 16 random
// bytes of jti, iat now, exp = iat + 300.
Result<std::string> build_jwt_claims(const JwtSigningKey& key, std::string_view client_id,
                                     std::string_view kid, std::string_view token_endpoint,
                                     UtcTime now = system_utc_now());

// One token request with the assertion, through the client's request
// operation (kind AuthTokenRequest, unauthenticated, Auth retries). Its
// errors pass unchanged; a request that cannot be built is InvalidArgument
// "failed to build token request: ..."; an unreadable answer is Internal
// "Failed to retrieve custom M2M token: error decoding response body".
boost::asio::awaitable<Result<OAuthToken>> fetch_jwt_assertion_token(
    std::shared_ptr<client::VantrelHttpClient> http_client, std::string token_endpoint,
    std::string assertion, std::vector<std::string> scopes);

class JwtClientCredentialsProvider final : public client::AuthProvider {
 public:
  JwtClientCredentialsProvider(std::string client_id, std::string jwt_kid,
                               std::string token_endpoint,
                               std::shared_ptr<const JwtSigningKey> signing_key,
                               std::vector<std::string> scopes,
                               std::shared_ptr<client::VantrelHttpClient> http_client);

  std::string debug_string() const override { return debug_string(FormLayout::Compact); }
  std::string debug_string(FormLayout layout) const;

  boost::asio::awaitable<Result<std::string>> authorization_header() override;

 private:
  const std::string client_id_;
  const std::string jwt_kid_;
  const std::string token_endpoint_;
  const std::shared_ptr<const JwtSigningKey> signing_key_;
  const std::vector<std::string> scopes_;
  TokenStore store_;
  const std::weak_ptr<client::VantrelHttpClient> http_client_;
};

}  // namespace quarn::auth::oauth
