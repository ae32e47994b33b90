// Sign-in as a Microsoft Entra (Azure) service principal.
//
// The workspace token comes from the tenant's v2.0 token endpoint with the
// client-credentials grant and the scope of the service's Azure application;
// optionally a second token, for the Azure resource manager, travels with the
// workspace's resource id in two extra headers of every request. When the
// caller names no tenant it is found by probing the workspace's "/aad/auth"
// address, which redirects to a Microsoft sign-in host whose first path
// segment is the tenant.
//
// Thread safety: the provider is immutable; its two token stores serialise
// their own fetches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "auth/auth_config.h"
#include "auth/debug_form.h"
#include "auth/oauth/client_credentials.h"
#include "client/auth_provider.h"
#include "client/http.h"
#include "quarn_error.h"

namespace quarn::auth::azure {

// The service's Azure applications (canonical GUIDs) and its own
// non-production workspace host suffixes: constants of this build.
inline constexpr std::string_view kProductionAppId = "4f8c2e71-93d6-4b0a-a5e2-7c1d9b3f6e58";
inline constexpr std::string_view kDevelopmentAppId = "b27e95d0-1c4a-4e83-9f6b-d85a30c7e1f2";
inline constexpr std::string_view kStagingAppId = "6a1d04c9-e8f2-47b5-8c3a-0f9e2b5d7a14";
inline constexpr std::string_view kDevelopmentHostSuffix = ".dev.azurevantrel.sample";
inline constexpr std::string_view kStagingHostSuffix = ".staging.azurevantrel.sample";

// Microsoft's public sign-in authority and sign-in host suffixes.
inline constexpr std::string_view kPublicAuthority = "https://login.microsoftonline.com";
inline constexpr std::string_view kPublicLoginSuffix = ".microsoftonline.com";
inline constexpr std::string_view kUsGovernmentLoginSuffix = ".microsoftonline.us";
inline constexpr std::string_view kChinaLoginSuffix = ".chinacloudapi.cn";
// The Azure resource manager, audience of the management token.
inline constexpr std::string_view kResourceManager = "https://management.core.windows.net/";

inline constexpr std::string_view kManagementTokenHeader = "X-Vantrel-Azure-SP-Management-Token";
inline constexpr std::string_view kWorkspaceResourceIdHeader =
    "X-Vantrel-Azure-Workspace-Resource-Id";

// "<app id>/.default" for the workspace host (development and staging hosts
// get their own application).
std::string azure_scope_for_host(std::string_view host);
// "<authority>/<tenant>/oauth2/v2.0/token".
std::string azure_token_endpoint(std::string_view tenant);
// Every "/oauth2/v2.0/token" replaced by "/oauth2/token".
std::string azure_v1_token_endpoint(std::string_view endpoint);
// The tenant named by a sign-in redirect, or Unauthenticated.
Result<std::string> azure_tenant_from_redirect(boost::urls::url_view url);
// The probe: one GET of "<host>/aad/auth" on a transport of the session's
// configuration that follows no redirect.
boost::asio::awaitable<Result<std::string>> discover_azure_tenant(
    std::string_view host, const client::HttpClientConfig& config);

class AzureServicePrincipalProvider final : public client::AuthProvider {
 public:
  // Fetches no token; the probe (when no tenant is given) is the only
  // request it may send.
  static boost::asio::awaitable<Result<std::shared_ptr<AzureServicePrincipalProvider>>> create(
      const AuthConfig::AzureServicePrincipal& config, std::string_view host,
      std::shared_ptr<client::VantrelHttpClient> http_client);

  AzureServicePrincipalProvider(std::shared_ptr<oauth::ClientCredentialsProvider> data,
                                std::shared_ptr<oauth::ClientCredentialsProvider> management,
                                std::optional<std::string> workspace_resource_id);

  std::string debug_string() const override { return debug_string(FormLayout::Compact); }
  std::string debug_string(FormLayout layout) const;

  // The workspace token.
  boost::asio::awaitable<Result<std::string>> authorization_header() override;
  // With a workspace resource id: the management token (without "Bearer ")
  // and the resource id; otherwise none.
  boost::asio::awaitable<Result<client::HeaderList>> extra_headers() override;

  const oauth::ClientCredentialsProvider& data() const { return *data_; }
  const oauth::ClientCredentialsProvider* management() const { return management_.get(); }

 private:
  const std::shared_ptr<oauth::ClientCredentialsProvider> data_;
  const std::shared_ptr<oauth::ClientCredentialsProvider> management_;
  const std::optional<std::string> workspace_resource_id_;
};

}  // namespace quarn::auth::azure
