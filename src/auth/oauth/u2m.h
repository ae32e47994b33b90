// Browser sign-in (OAuth 2.0 authorization code grant for a public client,
// with PKCE S256 and a loopback redirect), the refresh token grant, and the
// encrypted token cache that lets later fetches skip the browser.
//
// A token fetch (run_u2m_token_flow): when the cache is enabled and holds a
// token with a refresh token, that refresh token is traded for a new token;
// otherwise the user's browser is sent to the authorization page and the
// code that comes back on the loopback listener is exchanged. Every
// successful fetch is saved to the cache. A refresh the server rejects
// removes the cache entry before the error is returned, so the next fetch
// signs in through the browser instead of failing the same way forever.
//
// Thread safety: the provider is immutable except for its token store, which
// serialises fetches; call it from anywhere. A fetch may wait for the browser
// for up to the callback timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/debug_form.h"
#include "auth/oauth/callback_server.h"
#include "auth/oauth/token.h"
#include "auth/oauth/token_cache.h"
#include "auth/oauth/token_store.h"
#include "client/auth_provider.h"
#include "client/http.h"
#include "quarn_error.h"

namespace quarn::auth::oauth {

inline constexpr std::chrono::seconds kDefaultCallbackTimeout{120};

// What one fetch works with; copied from the provider for every fetch.
struct U2mFetchSettings {
  // Absent: the cache is neither read nor written.
  std::optional<std::string> cache_passphrase{};
  // Part of the cache key only.
  std::string host{};
  std::string client_id{};
  std::vector<std::string> scopes{};
  std::string auth_endpoint{};
  std::string token_endpoint{};
  std::vector<std::uint16_t> callback_ports{};
  bool open_browser = true;
  std::chrono::nanoseconds callback_timeout = kDefaultCallbackTimeout;
  CallbackServerOptions callback_options{};
  // Shared by every copy: a refused cache folder is warned about once for
  // the provider (the factory's load included), not at every cache call.
  // run_u2m_token_flow makes one for its own calls when there is none.
  std::shared_ptr<CacheFolderWarning> cache_folder_warning{};
};

// PKCE (RFC 7636): 32 random bytes as unpadded base64url (43 characters),
// and the S256 challenge of it.
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
Result<PkcePair> generate_pkce();
// base64url (unpadded) of SHA-256 of the verifier's text.
std::string pkce_s256_challenge(std::string_view verifier);
// 16 random bytes as unpadded base64url (22 characters).
Result<std::string> generate_oauth_state();

// The authorization endpoint with response_type, client_id, state,
// code_challenge, code_challenge_method=S256, redirect_uri and (unless there
// are no scopes) scope appended, form-encoded, after any query it has.
std::string build_authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                                    std::string_view state, std::string_view code_challenge,
                                    std::string_view redirect_uri,
                                    const std::vector<std::string>& scopes);

// One token fetch as described above. Errors (all not retryable):
// InvalidArgument "Invalid authorization endpoint URL: ..." / "Invalid token
// endpoint URL: ..."; Unauthenticated "OAuth token refresh failed (refresh
// token expired or revoked); re-authentication required: ..."; Unauthenticated
// "OAuth token refresh failed: the refresh request was redirected and the
// redirect was not followed; ..." when the token endpoint redirects the
// refresh where it may not go (the cache entry is kept); the callback
// server's errors; Internal "could not OAuth authorization: OAuth
// authorization failed: ..." for an error redirect that carries the state
// sent; Unauthenticated "could not authorization code grant: U2M
// authorization code exchange failed: ...". A redirect (error redirects
// included) with another state, or none, is answered with an error page and
// does not end the wait: the sign-in goes on until the callback timeout.
// The authorization address is logged (INFO) without its query; only the
// warning for a browser that could not be started shows it whole, for the
// user to open by hand. The listener is stopped before this returns.
boost::asio::awaitable<Result<OAuthToken>> run_u2m_token_flow(
    std::shared_ptr<client::VantrelHttpClient> http_client, U2mFetchSettings settings);

// Saves `token` under the settings' key when the cache is enabled.
void persist_u2m_token(const U2mFetchSettings& settings, const OAuthToken& token,
                       const logging::SpanContext* span = nullptr);

class AuthorizationCodeProvider final : public client::AuthProvider {
 public:
  AuthorizationCodeProvider(U2mFetchSettings settings,
                            std::shared_ptr<client::VantrelHttpClient> http_client);

  std::string debug_string() const override { return debug_string(FormLayout::Compact); }
  std::string debug_string(FormLayout layout) const;

  // "Bearer " + the access token; may run a whole browser sign-in.
  boost::asio::awaitable<Result<std::string>> authorization_header() override;

  const U2mFetchSettings& settings() const { return settings_; }
  // The factory seeds it with a cached token before the provider is shared.
  TokenStore& token_store() { return store_; }

 private:
  const U2mFetchSettings settings_;
  TokenStore store_;
  // The session's client holds this provider: a weak reference keeps the
  // two from holding each other alive.
  const std::weak_ptr<client::VantrelHttpClient> http_client_;
};

}  // namespace quarn::auth::oauth
