// OIDC discovery: the authorization and token endpoints of a workspace, read
// from its OAuth authorization-server metadata document.
//
// Nothing is cached; each call sends one unauthenticated request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/http.h"
#include "quarn_error.h"

namespace quarn::auth::oauth {

inline constexpr std::string_view kOidcDiscoveryPath =
    "/oidc/.well-known/oauth-authorization-server";

struct OidcDiscoveryResponse {
  std::string authorization_endpoint;
  std::string token_endpoint;

  bool operator==(const OidcDiscoveryResponse&) const = default;
};

// Reads the metadata document: exactly one JSON value, either an object
// with the string members "authorization_endpoint" and "token_endpoint"
// (each exactly once; every other member skipped) or an array of exactly
// those two strings in that order. The error is the JSON reader's text
// with its position; it never quotes the document.
std::expected<OidcDiscoveryResponse, std::string> parse_oidc_discovery(std::string_view body);

// `host` without its trailing "/" characters, followed by the discovery path.
std::string oidc_discovery_url(std::string_view host);

// GETs the document through the client's request operation (kind
// AuthDiscovery, so the Auth retry settings, no Authorization header) and
// reads it. The endpoints are returned as the document gives them, unchecked.
// Errors: the request operation's unchanged; Internal "Failed to build OIDC
// discovery request: ..." for a URL that does not parse; Internal "OIDC
// discovery failed with HTTP {status}: {body}" for a final status outside
// 2xx that reaches this step; Internal "Failed to parse OIDC discovery
// response as JSON: error decoding response body" for a bad document.
boost::asio::awaitable<Result<OidcDiscoveryResponse>> discover_oidc_endpoints(
    std::string_view host, std::shared_ptr<client::VantrelHttpClient> http_client);

}  // namespace quarn::auth::oauth
