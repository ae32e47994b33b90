// A real OAuth 2.0 / OpenID Connect server for the OAuth tests, from the
// oidc-provider package. Listens on a free loopback port and prints one JSON
// line {"issuer": ..., "port": ...} once it accepts requests; stops on
// SIGTERM or when its standard input closes.
//
// Usage: node server.mjs CONFIG_JSON
//   CONFIG_JSON: {"clients": [...client metadata...], "access_token_ttl": seconds}
//   Each client is oidc-provider client metadata; grant_types defaults to
//   client_credentials. Access tokens are JWTs (RS256) for the resource
//   "urn:quarn:warehouse", so a resource server can check them with the
//   issuer's JWKS.
//   "federation": {"client_id": ..., "foreign_issuer": ...} adds a public
//   client that may use the JWT bearer grant (RFC 7523): an unexpired
//   assertion whose "iss" is the foreign issuer is exchanged for an access
//   token (the assertion's signature is not checked).
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import http from 'node:http';

import Provider, { errors } from 'oidc-provider';

const config = JSON.parse(process.argv[2] ?? '{}');
const ttl = config.access_token_ttl ?? 3600;
const resource = 'urn:quarn:warehouse';

const jwtBearer = 'urn:ietf:params:oauth:grant-type:jwt-bearer';
const federation = config.federation ?? null;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'quarn-test-signing', use: 'sig', alg: 'RS256' };

let app = null;
const server = http.createServer((req, res) => app(req, res));
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [...(config.clients ?? []), ...(federation ? [{
      client_id: federation.client_id, token_endpoint_auth_method: 'none', grant_types: [jwtBearer],
    }] : [])].map((c) => ({
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      scope: 'all-apis sql',
      ...c,
    })),
    jwks: { keys: [signingKey] },
    scopes: ['all-apis', 'sql'],
    clientAuthMethods: ['client_secret_basic', 'client_secret_post', 'private_key_jwt', 'none'],
    enabledJWA: {
      clientAuthSigningAlgValues: ['RS256', 'RS384', 'RS512', 'PS256', 'PS384', 'PS512', 'ES256', 'ES384'],
    },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({ scope: 'all-apis sql', accessTokenFormat: 'jwt', accessTokenTTL: ttl }),
      },
    },
  });
  // Failed client authentication and grant errors go to standard error, for
  // the test logs; they never carry a secret.
  provider.on('grant.success', (ctx) => process.stderr.write(`grant.success ${ctx.oidc.client?.clientId ?? '-'}\n`));
  provider.on('grant.error', (ctx, err) => process.stderr.write(`grant.error ${err.message} ${err.error_description ?? ''}\n`));
  if (federation) {
    provider.registerGrantType(jwtBearer, async (ctx) => {
      const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
      let claims;
      try {
        claims = JSON.parse(Buffer.from(String(ctx.oidc.params.assertion).split('.')[1], 'base64url'));
      } catch {
        throw new errors.InvalidGrant('assertion is not a JWT');
      }
      const now = Math.floor(Date.now() / 1000);
      if (claims.iss !== federation.foreign_issuer) throw new errors.InvalidGrant('foreign issuer not trusted');
      if (typeof claims.exp !== 'number' || claims.exp <= now) throw new errors.InvalidGrant('assertion expired');
      const header = { alg: 'RS256', typ: 'at+jwt', kid: signingKey.kid };
      const payload = {
        iss: issuer, aud: resource, sub: claims.sub ?? 'federated', client_id: ctx.oidc.client.clientId,
        scope: 'sql', iat: now, exp: now + ttl, jti: randomUUID(),
      };
      const input = `${b64(header)}.${b64(payload)}`;
      const signature = sign('sha256', Buffer.from(input), privateKey).toString('base64url');
      process.stderr.write(`grant.exchange ${ctx.oidc.params.identity_federation_client_id ?? '-'}\n`);
      ctx.body = { access_token: `${input}.${signature}`, token_type: 'Bearer', expires_in: ttl, scope: 'sql' };
    }, ['assertion', 'scope', 'identity_federation_client_id', 'return_original_token_if_authenticated']);
  }
  app = provider.callback();
  process.stdout.write(`${JSON.stringify({ issuer, port })}\n`);
});

const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();
