/*
 * Validates and builds the authentication choices held in AuthConfig, and fills browser sign-in
 * defaults. Each checking factory tests its required texts in parameter order, returns the first
 * failure as an InvalidArgument error, and otherwise moves every argument into the matching
 * variant alternative. Optional fields pass through untouched, except that the Azure factory turns
 * empty tenant and workspace ids into absent. identity_federation_client_id reads one shared field
 * across the alternatives that have it. u2m_settings_with_defaults resolves the optional browser
 * sign-in settings into concrete values.
 */
#include "auth/auth_config.h"

namespace quarn {
namespace {

// True for nullopt or a zero-length string; a value of " " counts as present, so blank-only texts
// pass every required check below.
bool empty_or_absent(const std::optional<std::string>& s) { return !s || s->empty(); }

// Every validation failure in this file goes through here, so all of them carry the
// InvalidArgument code with the given text appended.
QuarnError invalid(std::string message) {
  return QuarnError::invalid_argument().append_message(message);
}

// Normalizes an optional so that an empty string is never stored; a non-empty value and nullopt
// are left as they are.
void drop_if_empty(std::optional<std::string>& s) {
  if (s && s->empty()) s.reset();
}

}  // namespace

// Dereferencing and moving *token is only reached after the check has proved it engaged and
// non-empty; the federation client id is stored even when empty.
Result<AuthConfig> AuthConfig::pat(std::optional<std::string> token,
                                   std::optional<std::string> identity_federation_client_id) {
  if (empty_or_absent(token)) return fail(invalid("PAT auth requires a non-empty access token"));
  return AuthConfig(Pat{std::move(*token), std::move(identity_federation_client_id)});
}

// client_id is checked before client_secret, so a call missing both reports only client_id; scopes
// and token_url are kept as given, absent or empty.
Result<AuthConfig> AuthConfig::oauth_m2m(std::optional<std::string> client_id,
                                         std::optional<std::string> client_secret,
                                         std::optional<std::vector<std::string>> scopes,
                                         std::optional<std::string> token_url,
                                         std::optional<std::string> identity_federation_client_id) {
  if (empty_or_absent(client_id)) {
    return fail(invalid("OAuth M2M auth requires a non-empty client_id"));
  }
  if (empty_or_absent(client_secret)) {
    return fail(invalid("OAuth M2M auth requires a non-empty client_secret"));
  }
  return AuthConfig(OAuthM2M{
      .client_id = std::move(*client_id),
      .client_secret = std::move(*client_secret),
      .scopes = std::move(scopes),
      .token_url = std::move(token_url),
      .identity_federation_client_id = std::move(identity_federation_client_id),
  });
}

// The three required texts are checked in the order client_id, jwt_key_file, jwt_kid; passphrase
// and algorithm stay optional and the key file is not opened here.
Result<AuthConfig> AuthConfig::oauth_m2m_private_key(
    std::optional<std::string> client_id, std::optional<std::string> jwt_key_file,
    std::optional<std::string> jwt_kid, std::optional<std::string> jwt_passphrase,
    std::optional<std::string> jwt_algorithm, std::optional<std::vector<std::string>> scopes,
    std::optional<std::string> token_url) {
  if (empty_or_absent(client_id)) {
    return fail(invalid("OAuth M2M private-key auth requires a non-empty client_id"));
  }
  if (empty_or_absent(jwt_key_file)) {
    return fail(invalid("OAuth M2M private-key auth requires a non-empty jwt_key_file"));
  }
  if (empty_or_absent(jwt_kid)) {
    return fail(invalid("OAuth M2M private-key auth requires a non-empty jwt_kid"));
  }
  return AuthConfig(OAuthM2MPrivateKey{
      .client_id = std::move(*client_id),
      .jwt_key_file = std::move(*jwt_key_file),
      .jwt_kid = std::move(*jwt_kid),
      .jwt_passphrase = std::move(jwt_passphrase),
      .jwt_algorithm = std::move(jwt_algorithm),
      .scopes = std::move(scopes),
      .token_url = std::move(token_url),
  });
}

// Only the client id and secret are required; after the two checks, an empty tenant or resource id
// becomes nullopt before the record is built.
Result<AuthConfig> AuthConfig::azure_service_principal(
    std::optional<std::string> azure_client_id, std::optional<std::string> azure_client_secret,
    std::optional<std::string> azure_tenant_id,
    std::optional<std::string> azure_workspace_resource_id,
    std::optional<std::string> identity_federation_client_id) {
  if (empty_or_absent(azure_client_id)) {
    return fail(invalid("Azure SP auth requires a non-empty azure_client_id"));
  }
  if (empty_or_absent(azure_client_secret)) {
    return fail(invalid("Azure SP auth requires a non-empty azure_client_secret"));
  }
  // Downstream code treats an empty tenant or resource id exactly like a
  // missing one (tenant discovery, no workspace header).
  drop_if_empty(azure_tenant_id);
  drop_if_empty(azure_workspace_resource_id);
  return AuthConfig(AzureServicePrincipal{
      .azure_client_id = std::move(*azure_client_id),
      .azure_client_secret = std::move(*azure_client_secret),
      .azure_tenant_id = std::move(azure_tenant_id),
      .azure_workspace_resource_id = std::move(azure_workspace_resource_id),
      .identity_federation_client_id = std::move(identity_federation_client_id),
  });
}

// Returns a reference, so for alternatives with the field it stays valid only as long as this
// AuthConfig is alive and unchanged.
const std::optional<std::string>& AuthConfig::identity_federation_client_id() const noexcept {
  // Never destroyed: a worker may still read it while the process ends.
  static const std::optional<std::string>& kNone = *new std::optional<std::string>;
  return std::visit(
      [](const auto& alt) -> const std::optional<std::string>& {
        // The requires-expression picks, per alternative at compile time, whether it has the
        // member; alternatives without it all share the one absent value.
        if constexpr (requires { alt.identity_federation_client_id; }) {
          return alt.identity_federation_client_id;
        } else {
          return kNone;
        }
      },
      v_);
}

// Pins the default client id length to 24 bytes at compile time.
static_assert(kDefaultU2mClientId.size() == 24);

// An engaged but empty client_id is kept as "", not replaced by the default.
U2mSettings u2m_settings_with_defaults(const std::optional<std::string>& client_id,
                                       const std::optional<std::vector<std::uint16_t>>& ports,
                                       const std::optional<std::vector<std::string>>& scopes) {
  U2mSettings out;
  out.client_id = client_id ? *client_id : std::string(kDefaultU2mClientId);
  // An empty port list falls back to the defaults, unlike client_id and scopes.
  if (ports && !ports->empty()) {
    out.redirect_ports = *ports;
  } else {
    out.redirect_ports = {8030, 8031, 8032, 8033, 8034};
  }
  // An engaged empty scope vector stays empty; only nullopt yields the two default scopes.
  out.scopes = scopes ? *scopes : std::vector<std::string>{"sql", "offline_access"};
  return out;
}

}  // namespace quarn
