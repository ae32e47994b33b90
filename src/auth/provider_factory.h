// Turns a session's authentication choice into the provider its HTTP client
// asks for the Authorization header of every request.
//
// Called once by session open, after the session's HTTP client exists and
// before the REST transport is built. No method fetches a token here: every
// provider fetches its first token when the first request needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_config.h"
#include "client/auth_provider.h"
#include "client/http.h"
#include "quarn_error.h"

namespace quarn::auth {

// The configured scope list when there is one (even an empty one), else
// the single scope "all-apis".
std::vector<std::string> default_oauth_scopes(std::optional<std::vector<std::string>> scopes);

// The passphrase of the browser sign-in's token cache, or none when the
// cache is off: settings absent -> the default passphrase; cache disabled ->
// none; a passphrase with at least one character that is not Unicode white
// space -> that passphrase untrimmed; otherwise the default passphrase.
std::optional<std::string> resolve_cache_passphrase(
    const std::optional<U2mTokenCacheSettings>& settings);

// The token endpoint the caller named that receives a client secret or a
// signed assertion: the token URL of OAuthM2M and OAuthM2MPrivateKey, when
// one is set. None for the other methods: a PAT goes to the host only, the
// browser sign-in sends its token endpoint a code and verifier or a refresh
// token but no client secret, and the Azure service principal's secret goes
// to Microsoft's fixed https authority (the tenant only names a path there).
// Session open warns when this endpoint is plain http to a host that is not
// loopback; the secret is still sent there, as the caller asked.
std::optional<std::string_view> caller_named_secret_endpoint(const AuthConfig& auth) noexcept;

// Checks the method's required texts (emptiness only: a token of blanks
// passes) and builds its provider. `host` is the connection's normalised
// base URL. Check errors are InvalidArgument with a message that names the
// method; errors of OIDC discovery, the Azure tenant probe and the signing
// key pass unchanged. The browser sign-in always runs OIDC discovery (its
// authorization endpoint comes from there) and, with the cache on, reads the
// token cache once and seeds the provider's store with a cached token that
// has a refresh token. OAuthFederation and External are reserved and always
// refused.
//
// Runs on the awaiting coroutine's executor; spawns nothing.
boost::asio::awaitable<Result<std::shared_ptr<client::AuthProvider>>> build_auth_provider(
    std::string_view host, const AuthConfig& auth,
    std::shared_ptr<client::VantrelHttpClient> http_client);

}  // namespace quarn::auth
