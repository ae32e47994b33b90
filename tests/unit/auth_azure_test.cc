// The Azure service principal: scope and endpoint derivation, tenant
// discovery through the workspace's redirect probe, and the two extra
// headers of the management token.
#include "auth/azure.h"

#include <boost/url/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/async_run.h"
#include "support/oauth_fixtures.h"

namespace quarn::auth::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::json_reply;
using testing::Reply;
using testing::run_bounded;
using testing::TestHttpServer;

// Pins the lengths of the id, host-suffix, login-suffix and resource constants, so an accidental
// edit to any of them fails here.
TEST(AzureConstants, Forms) {
  for (std::string_view id : {kProductionAppId, kDevelopmentAppId, kStagingAppId}) {
    EXPECT_EQ(id.size(), 36u);
  }
  EXPECT_EQ(kDevelopmentHostSuffix.size(), 24u);
  EXPECT_EQ(kStagingHostSuffix.size(), 28u);
  EXPECT_EQ(kPublicLoginSuffix.size(), 20u);
  EXPECT_EQ(kUsGovernmentLoginSuffix.size(), 19u);
  EXPECT_EQ(kChinaLoginSuffix.size(), 17u);
  EXPECT_EQ(kResourceManager.size(), 36u);
}

TEST(AzureScope, Hosts) {
  const std::string dev = std::string(kDevelopmentAppId) + "/.default";
  const std::string staging = std::string(kStagingAppId) + "/.default";
  const std::string prod = std::string(kProductionAppId) + "/.default";
  // Upper case, a trailing slash, a trailing dot, a query and fragment, and a bare suffix do not
  // change the chosen scope. The development host with :443 is expected to get the production
  // scope. Empty input and an unknown domain fall back to production.
  const std::pair<std::string, std::string> rows[] = {
      {"HTTPS://ADB-1" + std::string(kDevelopmentHostSuffix) + "/", dev},
      {"https://adb-1" + std::string(kDevelopmentHostSuffix) + ":443", prod},
      {"", prod},
      {"adb-1" + std::string(kDevelopmentHostSuffix) + ".", dev},
      {std::string(kStagingHostSuffix), staging},
      {"https://adb-2" + std::string(kStagingHostSuffix) + "?x#y", staging},
      {"https://adb-3.azurevantrel.sample", prod},
  };
  for (const auto& [host, want] : rows) {
    SCOPED_TRACE(host);
    EXPECT_EQ(azure_scope_for_host(host), want);
  }
}

TEST(AzureEndpoints, Derivation) {
  // The v1 endpoint is derived from the v2 one by dropping the version segment:
  // .../t/oauth2/v2.0/token becomes .../t/oauth2/token.
  EXPECT_EQ(azure_token_endpoint("t"), "https://login.microsoftonline.com/t/oauth2/v2.0/token");
  EXPECT_EQ(azure_v1_token_endpoint(azure_token_endpoint("t")), "https://login.microsoftonline.com/t/oauth2/token");
}

// The tenant is expected to be the first path segment, kept percent-encoded. The login host match
// ignores case, needs a dot before the accepted suffix, and is shown lower-cased in errors; a
// query is replaced by <redacted> in messages.
TEST(AzureTenantFromRedirect, Locations) {
  struct Row {
    const char* name;
    std::string url;
    std::string want;  // a tenant, or the start of the error message
  };
  const Row rows[] = {
      {"public", "https://LOGIN.MicrosoftOnline.com/abc/oauth2/authorize?client_id=x", "abc"},
      {"US government", "https://login.microsoftonline.us/abc/x", "abc"},
      {"China", "https://login.chinacloudapi.cn/abc", "abc"},
      {"percent-encoding kept", "https://login.microsoftonline.com/a%20b/c", "a%20b"},
      {"other host", "https://Evil.Example/abc",
       "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got \"evil.example\"); pass azure_tenant_id explicitly"},
      {"suffix without a dot", "https://notmicrosoftonline.com/abc", "Azure tenant discovery: /aad/auth did not redirect"},
      {"root path", "https://login.microsoftonline.com/",
       "Azure tenant discovery: could not parse a tenant id from https://login.microsoftonline.com/; pass azure_tenant_id explicitly"},
      {"empty first segment", "https://login.microsoftonline.com//abc", "Azure tenant discovery: could not parse a tenant id from"},
      {"query hidden", "https://login.microsoftonline.com/?code=secret",
       "Azure tenant discovery: could not parse a tenant id from https://login.microsoftonline.com/?<redacted>; "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = boost::urls::parse_absolute_uri(row.url);
    ASSERT_TRUE(url);
    auto got = azure_tenant_from_redirect(*url);
    // Rows whose want starts with the discovery prefix expect an error, and only the start of its
    // message is compared. Example: "//abc" has an empty first segment, so it fails instead of
    // yielding "abc".
    if (row.want.starts_with("Azure tenant discovery")) {
      ASSERT_FALSE(got);
      // Every rejected redirect is expected to be a non-retryable Unauthenticated error.
      EXPECT_EQ(got.error().kind, ErrorKind::Unauthenticated);
      EXPECT_FALSE(got.error().retryable);
      EXPECT_THAT(got.error().message, ::testing::StartsWith(row.want));
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(AzureTenantDiscovery, Probe) {
  TestHttpServer server;
  struct Row {
    const char* name;
    Reply reply;
    std::string want;  // a tenant, or the start of the error message
  };
  const std::string probe = server.url("/ws/aad/auth");
  // A 200 carrying a Location is accepted like a 302, so only the header matters. A relative
  // Location is rejected as not a valid URL.
  const Row rows[] = {
      {"302", Reply{.status = 302, .headers = {{"Location", "https://login.microsoftonline.com/tid/oauth2?x=1"}}}, "tid"},
      {"200 with a Location", Reply{.status = 200, .headers = {{"Location", "https://login.microsoftonline.us/t2"}}}, "t2"},
      {"no Location", Reply{.status = 302},
       "Azure tenant discovery: " + probe + " did not return a redirect Location; pass azure_tenant_id explicitly"},
      {"relative Location", Reply{.status = 302, .headers = {{"Location", "/abc/def"}}},
       "Azure tenant discovery: " + probe + " redirect Location \"/abc/def\" is not a valid URL ("},
      {"foreign host", Reply{.status = 302, .headers = {{"Location", "https://idp.example/abc"}}},
       "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got \"idp.example\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.script("/ws/aad/auth", {row.reply});
    // The base URL ends in "//", yet the probe is scripted at /ws/aad/auth, so the extra slashes
    // must not reach the probe path. run_bounded gives nullopt on timeout, which ASSERT_TRUE(got)
    // rules out first.
    auto got = run_bounded(discover_azure_tenant(server.url("/ws//"), client::HttpClientConfig{}));
    ASSERT_TRUE(got);
    if (row.want.starts_with("Azure tenant discovery")) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind, ErrorKind::Unauthenticated);
      EXPECT_THAT(got->error().message, ::testing::StartsWith(row.want));
    } else {
      ASSERT_TRUE(*got) << got->error().to_string();
      EXPECT_EQ(**got, row.want);
    }
    // The probe must go out without an Authorization header.
    EXPECT_FALSE(server.requests().back().header("Authorization"));
  }
  // Each row adds exactly one request, so a followed redirect would push the count above the
  // number of rows.
  EXPECT_EQ(server.requests().size(), std::size(rows)) << "one probe each, redirects not followed";

  // Port 1 on loopback is expected to refuse the connection. The failure is expected as a
  // retryable NetworkError whose message names the probe URL.
  auto unreachable = run_bounded(discover_azure_tenant("http://127.0.0.1:1", client::HttpClientConfig{}));
  ASSERT_TRUE(unreachable && !*unreachable);
  EXPECT_EQ(unreachable->error().kind, ErrorKind::NetworkError);
  EXPECT_TRUE(unreachable->error().retryable);
  EXPECT_THAT(unreachable->error().message,
              ::testing::StartsWith("Redirect-probe request to http://127.0.0.1:1/aad/auth failed: "));
}

// With tenant-1 configured, no discovery request may reach the server. The data provider gets the
// v2 endpoint and the production scope. The management provider gets the v1 endpoint with a
// resource and no scopes, and debug_string must not contain the secret.
TEST(AzureServicePrincipalProvider, ConfiguredTenantSendsNothingAndShowsNoSecret) {
  TestHttpServer server;
  auto client = testing::oauth_test_client();
  AuthConfig::AzureServicePrincipal config{"app-id", "azure-secret", "tenant-1", "/subscriptions/s/ws", std::nullopt};
  auto built = run_bounded(AzureServicePrincipalProvider::create(config, server.url("/"), client));
  ASSERT_TRUE(built && *built) << built->error().to_string();
  const auto& p = **built;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(p->data().settings().token_endpoint, azure_token_endpoint("tenant-1"));
  EXPECT_EQ(p->data().settings().scopes, std::vector<std::string>{std::string(kProductionAppId) + "/.default"});
  ASSERT_NE(p->management(), nullptr);
  EXPECT_EQ(p->management()->settings().token_endpoint, azure_v1_token_endpoint(azure_token_endpoint("tenant-1")));
  EXPECT_EQ(p->management()->settings().resource, std::string(kResourceManager));
  EXPECT_TRUE(p->management()->settings().scopes.empty());
  const std::string form = p->debug_string();
  EXPECT_THAT(form, Not(HasSubstr("azure-secret")));
  EXPECT_THAT(form, HasSubstr("resource: Some(\"https://management.core.windows.net/\")"));
  EXPECT_THAT(form, HasSubstr("workspace_resource_id: Some(\"/subscriptions/s/ws\")"));

  // Without a workspace resource id no management provider is built, and the debug form shows None
  // for both.
  config.azure_workspace_resource_id.reset();
  auto plain = run_bounded(AzureServicePrincipalProvider::create(config, server.url("/"), client));
  EXPECT_EQ((**plain)->management(), nullptr);
  EXPECT_THAT((**plain)->debug_string(), HasSubstr("management: None, workspace_resource_id: None"));
}

TEST(AzureServicePrincipalProvider, ExtraHeadersCarryTheManagementToken) {
  TestHttpServer server;
  server.script("/v2", {json_reply(R"({"access_token":"workspace-at","token_type":"Bearer"})")});
  // /v2 serves the workspace token and /v1 the management token, whose expires_in arrives as a
  // JSON string rather than a number.
  server.script("/v1", {Reply{.status = 200, .body = R"({"access_token":"mgmt-at","expires_in":"3599"})"}});
  auto client = testing::oauth_test_client();
  oauth::ClientCredentialsSettings data{.client_id = "app", .client_secret = "sec",
                                        .token_endpoint = server.url("/v2"), .auth_endpoint = server.url("/v2"),
                                        .scopes = {"app/.default"}};
  auto management = oauth::ClientCredentialsProvider::create_with_resource(
      "app", "sec", server.url("/v1"), std::string(kResourceManager), client);
  AzureServicePrincipalProvider p(std::make_shared<oauth::ClientCredentialsProvider>(data, client),
                                  management, "/subscriptions/s/ws");
  // The authorization header comes from the data provider alone.
  auto header = run_bounded(p.authorization_header());
  EXPECT_EQ(header->value_or(""), "Bearer workspace-at");
  auto extra = run_bounded(p.extra_headers());
  ASSERT_TRUE(extra && *extra) << extra->error().to_string();
  // The expected list holds the management token header followed by the workspace resource id
  // header.
  EXPECT_EQ(**extra, (client::HeaderList{{std::string(kManagementTokenHeader), "mgmt-at"},
                                         {std::string(kWorkspaceResourceIdHeader), "/subscriptions/s/ws"}}));
  // The request bodies show that the data token is requested by scope and the management token by
  // resource.
  EXPECT_EQ(testing::form_value(server.requests_to("/v2").at(0).body, "scope"), "app/.default");
  EXPECT_EQ(testing::form_value(server.requests_to("/v1").at(0).body, "resource"), std::string(kResourceManager));

  // With no management provider and no resource id, extra_headers is expected to succeed with an
  // empty list.
  AzureServicePrincipalProvider without(std::make_shared<oauth::ClientCredentialsProvider>(data, client), nullptr,
                                        std::nullopt);
  auto none = run_bounded(without.extra_headers());
  EXPECT_TRUE((**none).empty());
}

}  // namespace
}  // namespace quarn::auth::azure
