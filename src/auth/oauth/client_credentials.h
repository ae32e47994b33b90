// Client-credentials sign-in (OAuth 2.0, RFC 6749 section 4.4): a machine
// client proves itself with a client id and secret.
//
// Two request forms: the standard grant (client authenticated by HTTP Basic,
// scopes in the body) and the Azure v1.0 resource form (id and secret in the
// body, a `resource` in place of scopes), chosen by whether the provider has
// a resource.
//
// Thread safety: the provider is immutable after construction except for
// its token store, which serialises fetches; call it from anywhere.
#pragma once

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

namespace quarn::auth::oauth {

// A standard token response (RFC 6749 section 5.1) as the token requests
// read it. `token_type` is "bearer" or "mac" for those registered types
// (matched without regard to case), else as received.
struct StandardTokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::vector<std::string>> scopes;
  // Only the browser sign-in's grants use it; null reads as absent.
  std::optional<std::string> refresh_token;
};

// The body of a 2xx token answer. Unknown members are skipped; a repeated
// or mistyped member fails. The error never quotes the body.
std::expected<StandardTokenResponse, std::string> parse_standard_token_response(
    std::string_view body);

// The OAuth client's text for a failed token request's answer body:
// "Server returned error response: {error}[: {description}][ (see {uri})]"
// for an RFC 6749 error object, else "Failed to parse server response" (or
// an "Other error: ..." for an empty body). Quotes the body's error texts.
std::string describe_token_error_response(std::string_view body);
// Whether `body` is an RFC 6749 error object (the server rejected the grant).
bool is_token_error_response(std::string_view body);

// The token an answer gives: no refresh token ever, `fallback_scopes` when the
// answer names none, 3600 s when it has no lifetime.
OAuthToken token_from_standard_response(StandardTokenResponse response,
                                        const std::vector<std::string>& fallback_scopes);

// The Azure v1.0 resource form's reading of an answer body (after a 2xx
// status); errors are the whole message, before the context phrase.
Result<OAuthToken> parse_azure_v1_token_response(std::string_view body,
                                                 const std::string& resource);

struct ClientCredentialsSettings {
  std::string client_id{};
  std::string client_secret{};
  std::string token_endpoint{};
  std::string auth_endpoint{};
  std::vector<std::string> scopes{};
  std::optional<std::string> resource{};
};

// One token request. Errors are Unauthenticated, not retryable, with the
// context phrase "client credentials grant" ("could not client credentials
// grant: M2M token exchange failed: ..."), except the InvalidArgument
// errors for endpoints that do not parse as URLs (standard form only).
// Sent once, directly on the client's pooled transport: no retries and no
// Authorization header of the session's provider.
boost::asio::awaitable<Result<OAuthToken>> fetch_client_credentials_token(
    std::shared_ptr<client::VantrelHttpClient> http_client, ClientCredentialsSettings settings);

class ClientCredentialsProvider final : public client::AuthProvider {
 public:
  // With `token_url`, both endpoints are that text and nothing is sent.
  // Otherwise the endpoints come from OIDC discovery of `host`, and the
  // discovered token endpoint must be https (or http on loopback) since the
  // secret is sent to it. Fetches no token.
  static boost::asio::awaitable<Result<std::shared_ptr<ClientCredentialsProvider>>> create(
      std::string client_id, std::string client_secret, std::string_view host,
      std::shared_ptr<client::VantrelHttpClient> http_client, std::vector<std::string> scopes,
      std::optional<std::string> token_url);

  // The Azure v1.0 resource form: no scopes, no request at construction.
  static std::shared_ptr<ClientCredentialsProvider> create_with_resource(
      std::string client_id, std::string client_secret, std::string token_endpoint,
      std::string resource, std::shared_ptr<client::VantrelHttpClient> http_client);

  ClientCredentialsProvider(ClientCredentialsSettings settings,
                            std::shared_ptr<client::VantrelHttpClient> http_client);

  std::string debug_string() const override { return debug_string(FormLayout::Compact); }
  std::string debug_string(FormLayout layout) const;

  // "Bearer " + the access token, whatever its token type.
  boost::asio::awaitable<Result<std::string>> authorization_header() override;

  const ClientCredentialsSettings& settings() const { return settings_; }

 private:
  const ClientCredentialsSettings settings_;
  TokenStore store_;
  // The session's client holds this provider in its slot: a weak reference
  // keeps the two from holding each other alive.
  const std::weak_ptr<client::VantrelHttpClient> http_client_;
};

// The form written for a provider's HTTP client: its type name only, so
// that the client's own form (which shows this provider) never nests.
inline constexpr std::string_view kHttpClientForm = "VantrelHttpClient { .. }";

QuarnError http_client_gone();

}  // namespace quarn::auth::oauth
