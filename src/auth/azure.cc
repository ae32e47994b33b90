/*
 * Authenticates to the service as an Azure service principal.
 * AzureServicePrincipalProvider::create settles the tenant, either from the config or by probing
 * the host's /aad/auth redirect and taking the first path segment of its Location. It then builds
 * a client-credentials provider for data requests against that tenant's v2 token endpoint. When a
 * workspace resource id is configured, create also builds a second provider against the v1
 * endpoint for the resource manager. authorization_header delegates to the data provider, and
 * extra_headers adds the management token and workspace id headers.
 */
#include "auth/azure.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "client/http_transport.h"
#include "util/text.h"

namespace quarn::auth::azure {

namespace {

// Builds an Unauthenticated error and replaces its message rather than appending to it.
QuarnError unauthenticated(std::string message) {
  QuarnError e = QuarnError::unauthenticated();
  e.message = std::move(message);
  return e;
}

// Accepts only tab and printable ASCII from 0x20 to 0x7E; any control byte or non-ASCII byte
// rejects the whole value, and an empty value passes.
bool usable_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Strips every trailing slash, so "h//" becomes "h"; this keeps the probe path from doubling its
// slash.
std::string_view without_trailing_slashes(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return host;
}

}  // namespace

std::string azure_scope_for_host(std::string_view host_in) {
  std::string host = util::ascii_lower(host_in);
  if (auto pos = host.find("://"); pos != std::string::npos) host.erase(0, pos + 3);
  if (auto pos = host.find_first_of("/?#"); pos != std::string::npos) host.resize(pos);
  while (host.ends_with('.')) host.pop_back();
  std::string_view app = kProductionAppId;
  if (host.ends_with(kDevelopmentHostSuffix)) {
    app = kDevelopmentAppId;
  } else if (host.ends_with(kStagingHostSuffix)) {
    app = kStagingAppId;
  }
  return std::string(app) + "/.default";
}

// The tenant is inserted as given, with no escaping or check.
std::string azure_token_endpoint(std::string_view tenant) {
  return fmt::format("{}/{}/oauth2/v2.0/token", kPublicAuthority, tenant);
}

// Rewrites every occurrence of "/oauth2/v2.0/token", scanning left to right without overlap:
// ".../t/oauth2/v2.0/token" becomes ".../t/oauth2/token". An input without the pattern is returned
// unchanged.
std::string azure_v1_token_endpoint(std::string_view endpoint) {
  constexpr std::string_view kFrom = "/oauth2/v2.0/token";
  constexpr std::string_view kTo = "/oauth2/token";
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = endpoint.find(kFrom, i);
    if (j == std::string_view::npos) break;
    out.append(endpoint.substr(i, j - i));
    out.append(kTo);
    i = j + kFrom.size();
  }
  out.append(endpoint.substr(i));
  return out;
}

// Only the host suffix is checked for the three login clouds. The tenant is the first path
// segment: path "/abc/oauth2/authorize" loses its leading '/' and is cut at the next '/', giving
// "abc". A path of "" or "/" yields an empty segment and fails.
Result<std::string> azure_tenant_from_redirect(boost::urls::url_view url) {
  const std::string host = util::ascii_lower(url.encoded_host());
  const bool microsoft = host.ends_with(kPublicLoginSuffix) ||
                         host.ends_with(kUsGovernmentLoginSuffix) ||
                         host.ends_with(kChinaLoginSuffix);
  if (!microsoft) {
    return fail(unauthenticated(fmt::format(
        "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got {}); "
        "pass azure_tenant_id explicitly",
        util::quoted(host))));
  }
  std::string_view path = url.encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view segment = path.substr(0, path.find('/'));
  if (segment.empty()) {
    return fail(unauthenticated(fmt::format(
        "Azure tenant discovery: could not parse a tenant id from {}; pass azure_tenant_id "
        "explicitly",
        util::redact_url(url.buffer()))));
  }
  return std::string(segment);
}

// The transport is built with RedirectPolicy::None so the redirect response itself, with its
// Location header, reaches this code instead of being followed.
boost::asio::awaitable<Result<std::string>> discover_azure_tenant(
    std::string_view host, const client::HttpClientConfig& config) {
  const std::string probe = std::string(without_trailing_slashes(host)) + "/aad/auth";
  QUARN_CO_ASSIGN_OR_RETURN(std::shared_ptr<client::HttpTransport> transport,
                            client::build_http_transport(config, client::RedirectPolicy::None));
  client::HttpRequest request{.method = client::HttpMethod::Get, .url = probe};
  client::TransportOutcome sent = co_await transport->send(std::move(request));
  // Transport failure is reported as a network error, while a missing or unusable redirect below
  // is reported as Unauthenticated.
  if (!sent) {
    QuarnError e = QuarnError::network();
    e.message = fmt::format("Redirect-probe request to {} failed: {}", probe, sent.error().text);
    co_return fail(std::move(e));
  }
  std::optional<std::string_view> location = sent->header("Location");
  if (!location || !usable_header_value(*location)) {
    co_return fail(unauthenticated(fmt::format(
        "Azure tenant discovery: {} did not return a redirect Location; pass azure_tenant_id "
        "explicitly",
        probe)));
  }
  // Location must be an absolute URI; a relative redirect fails here.
  auto parsed = boost::urls::parse_absolute_uri(*location);
  if (!parsed) {
    co_return fail(unauthenticated(fmt::format(
        "Azure tenant discovery: {} redirect Location {} is not a valid URL ({}); pass "
        "azure_tenant_id explicitly",
        probe, util::quoted(util::redact_url(*location)), parsed.error().message())));
  }
  co_return azure_tenant_from_redirect(*parsed);
}

// Discovery runs only when no non-empty tenant id is configured, and its error is returned as is.
boost::asio::awaitable<Result<std::shared_ptr<AzureServicePrincipalProvider>>>
AzureServicePrincipalProvider::create(const AuthConfig::AzureServicePrincipal& config,
                                      std::string_view host,
                                      std::shared_ptr<client::VantrelHttpClient> http_client) {
  std::string tenant;
  if (config.azure_tenant_id && !config.azure_tenant_id->empty()) {
    tenant = *config.azure_tenant_id;
  } else {
    Result<std::string> found = co_await discover_azure_tenant(host, http_client->config());
    if (!found) co_return fail(std::move(found).error());
    tenant = std::move(*found);
  }
  const std::string token_endpoint = azure_token_endpoint(tenant);
  std::vector<std::string> scopes;
  scopes.push_back(azure_scope_for_host(host));
  std::optional<std::string> token_url = token_endpoint;
  QUARN_CO_ASSIGN_OR_RETURN(
      std::shared_ptr<oauth::ClientCredentialsProvider> data,
      co_await oauth::ClientCredentialsProvider::create(config.azure_client_id,
                                                        config.azure_client_secret, host,
                                                        http_client, scopes, token_url));
  std::shared_ptr<oauth::ClientCredentialsProvider> management;
  // The management provider exists only when a workspace resource id is present; otherwise
  // extra_headers adds nothing.
  if (config.azure_workspace_resource_id) {
    management = oauth::ClientCredentialsProvider::create_with_resource(
        config.azure_client_id, config.azure_client_secret,
        azure_v1_token_endpoint(token_endpoint), std::string(kResourceManager), http_client);
  }
  co_return std::make_shared<AzureServicePrincipalProvider>(std::move(data), std::move(management),
                                                            config.azure_workspace_resource_id);
}

AzureServicePrincipalProvider::AzureServicePrincipalProvider(
    std::shared_ptr<oauth::ClientCredentialsProvider> data,
    std::shared_ptr<oauth::ClientCredentialsProvider> management,
    std::optional<std::string> workspace_resource_id)
    : data_(std::move(data)),
      management_(std::move(management)),
      workspace_resource_id_(std::move(workspace_resource_id)) {}

std::string AzureServicePrincipalProvider::debug_string(FormLayout layout) const {
  return StructForm("AzureServicePrincipalProvider", layout)
      .field("data", data_->debug_string(layout))
      .field("management", optional_form(management_ ? std::optional(management_->debug_string(layout))
                                                     : std::nullopt))
      .field("workspace_resource_id",
             optional_form(workspace_resource_id_ ? std::optional(text_form(*workspace_resource_id_))
                                                  : std::nullopt))
      .finish();
}

// All data requests use the tenant-scoped client-credentials token.
boost::asio::awaitable<Result<std::string>> AzureServicePrincipalProvider::authorization_header() {
  co_return co_await data_->authorization_header();
}

// Returns no headers unless both the management provider and the resource id are present.
boost::asio::awaitable<Result<client::HeaderList>> AzureServicePrincipalProvider::extra_headers() {
  if (!management_ || !workspace_resource_id_) co_return client::HeaderList{};
  QUARN_CO_ASSIGN_OR_RETURN(std::string value, co_await management_->authorization_header());
  // The management header carries the bare token, so a leading "Bearer " from the provider's value
  // is removed; any other value is sent unchanged.
  if (value.size() >= 7 && value.starts_with("Bearer ")) value.erase(0, 7);
  co_return client::HeaderList{{std::string(kManagementTokenHeader), std::move(value)},
                               {std::string(kWorkspaceResourceIdHeader), *workspace_resource_id_}};
}

}  // namespace quarn::auth::azure
