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
//   "browser": {"client_id": ..., "users": {name: password}} adds a public
//   native client for browser sign-in: authorization code grant with PKCE
//   (S256) required, a refresh token with every token (rotated on each
//   use), redirect URIs http://localhost and http://127.0.0.1 with
//   any port. Sign-in goes through the login and consent pages under
//   /interaction/ (see interactionPage); only the listed users get in.
//
// Standard error carries one event per line, "KIND rest...":
//   grant.success CLIENT_ID                       every token issued
//   token.issued EPOCH_MS MONO_US CLIENT_ID GRANT_TYPE ACCESS_TOKEN
//   token.held EPOCH_MS MONO_US                   a held token request arrived
// MONO_US is the system's monotonic clock in microseconds (Python's
// time.monotonic() on the same machine, and the test warehouse's log times).
//   grant.error MESSAGE, grant.exchange CLIENT_ID, login.failed USER
//   startup.key, startup.listening                start-up steps
//
// Test controls (POST, loopback only like the whole server):
//   /__test/hold-token      the next token request waits until released
//   /__test/release-token   lets a held token request go on
//   /__test/revoke-refresh  destroys every refresh token issued so far, so
//                           their next use fails with invalid_grant
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import http from 'node:http';
import { URLSearchParams } from 'node:url';

import Provider, { errors } from 'oidc-provider';

const config = JSON.parse(process.argv[2] ?? '{}');
const ttl = config.access_token_ttl ?? 3600;
const resource = 'urn:quarn:warehouse';

const jwtBearer = 'urn:ietf:params:oauth:grant-type:jwt-bearer';
const federation = config.federation ?? null;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'quarn-test-signing', use: 'sig', alg: 'RS256' };
// Start-up steps go to standard error too, so that a start that never
// announces itself shows where it stopped.
process.stderr.write('startup.key\n');

const browser = config.browser ?? null;
const users = new Map(Object.entries(browser?.users ?? {}));

let app = null;
let provider = null;
const server = http.createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const handled = path.startsWith('/__test/') ? testControl(path, res)
    : path.startsWith('/interaction/') ? interaction(req, res, path) : null;
  if (handled === null) {
    app(req, res);
  } else {
    handled.catch((err) => {
      process.stderr.write(`interaction.error ${err.message}\n`);
      if (!res.headersSent) {
        res.statusCode = 500;
        res.end(String(err.message));
      }
    });
  }
});

// Token requests held by /__test/hold-token, and refresh tokens still alive.
let holdNext = false;
let releaseHeld = [];
const refreshTokens = new Set();

async function testControl(path, res) {
  if (path === '/__test/hold-token') {
    holdNext = true;
  } else if (path === '/__test/release-token') {
    holdNext = false;
    for (const release of releaseHeld.splice(0)) release();
  } else if (path === '/__test/revoke-refresh') {
    const tokens = [...refreshTokens];
    refreshTokens.clear();
    await Promise.all(tokens.map((t) => t.destroy()));
    process.stderr.write(`refresh.revoked ${tokens.length}\n`);
  } else {
    res.statusCode = 404;
    res.end();
    return;
  }
  res.statusCode = 204;
  res.end();
}

// process.hrtime reads CLOCK_MONOTONIC, as Python's time.monotonic() does.
const monoMicros = () => process.hrtime.bigint() / 1000n;
const escapeHtml = (v) => String(v).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function interactionPage(res, title, body) {
  res.statusCode = 200;
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.setHeader('Cache-Control', 'no-store');
  res.end(`<!DOCTYPE html><html><head><title>${escapeHtml(title)}</title></head>`
    + `<body><h1>${escapeHtml(title)}</h1>${body}</body></html>`);
}

async function formBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return new URLSearchParams(Buffer.concat(chunks).toString());
}

// The sign-in pages: GET /interaction/UID shows the login form or the consent
// form, whichever the provider's prompt asks for; the forms post to
// /interaction/UID/login and /interaction/UID/confirm.
async function interaction(req, res, path) {
  const [, , uid, action] = path.split('/');
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) throw new Error('interaction does not match its cookie');
  const { prompt, params } = details;
  if (req.method === 'GET' && action === undefined) {
    if (prompt.name === 'login') {
      return interactionPage(res, 'Sign in', `<form id="login-form" method="post" action="/interaction/${uid}/login">`
        + '<label>User name <input id="username" name="username" autocomplete="off"></label>'
        + '<label>Password <input id="password" type="password" name="password"></label>'
        + '<button id="sign-in" type="submit">Sign in</button></form>');
    }
    return interactionPage(res, 'Authorize', `<p>${escapeHtml(params.client_id)} asks for: `
      + `${escapeHtml(params.scope ?? '')}</p><form id="consent-form" method="post" action="/interaction/${uid}/confirm">`
      + '<button id="allow" type="submit" name="decision" value="allow">Allow</button>'
      + '<button id="deny" type="submit" name="decision" value="deny">Deny</button></form>');
  }
  if (req.method === 'POST' && action === 'login' && prompt.name === 'login') {
    const form = await formBody(req);
    const user = form.get('username') ?? '';
    if (!users.has(user) || users.get(user) !== form.get('password')) {
      process.stderr.write(`login.failed ${user}\n`);
      return interactionPage(res, 'Sign in failed', '<p>Unknown user name or wrong password.</p>');
    }
    return provider.interactionFinished(req, res, { login: { accountId: user } },
      { mergeWithLastSubmission: false });
  }
  if (req.method === 'POST' && action === 'confirm' && prompt.name === 'consent') {
    const form = await formBody(req);
    if (form.get('decision') !== 'allow') {
      return provider.interactionFinished(req, res, {
        error: 'access_denied', error_description: 'The user denied access',
      }, { mergeWithLastSubmission: false });
    }
    const grant = details.grantId ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
    const missing = prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }
  res.statusCode = 400;
  res.end('unexpected interaction request');
}
server.listen(0, '127.0.0.1', () => {
  process.stderr.write('startup.listening\n');
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  provider = new Provider(issuer, {
    clients: [...(config.clients ?? []), ...(federation ? [{
      client_id: federation.client_id, token_endpoint_auth_method: 'none', grant_types: [jwtBearer],
    }] : []), ...(browser ? [{
      client_id: browser.client_id,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: ['http://localhost', 'http://127.0.0.1'],
      scope: 'all-apis sql offline_access',
    }] : [])].map((c) => ({
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      scope: 'all-apis sql',
      ...c,
    })),
    jwks: { keys: [signingKey] },
    scopes: ['all-apis', 'sql', 'offline_access'],
    findAccount: (ctx, id) => (users.has(id) ? { accountId: id, claims: () => ({ sub: id }) } : undefined),
    interactions: { url: (ctx, details) => `/interaction/${details.uid}` },
    pkce: { required: () => true },
    // Without "prompt=consent" in the authorization request (a native app
    // sends none) OpenID Connect drops "offline_access"; the browser client
    // gets a refresh token all the same, one that outlives the sign-in
    // session.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    // Sign-in cookies over plain http on loopback.
    cookies: { keys: ['quarn-test-cookie-key'] },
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
  provider.on('grant.success', (ctx) => {
    const client = ctx.oidc.client?.clientId ?? '-';
    process.stderr.write(`grant.success ${client}\n`);
    process.stderr.write(`token.issued ${Date.now()} ${monoMicros()} ${client} ${ctx.oidc.params.grant_type} ${ctx.body?.access_token}\n`);
  });
  provider.on('refresh_token.saved', (token) => refreshTokens.add(token));
  provider.on('refresh_token.consumed', (token) => refreshTokens.delete(token));
  provider.use(async (ctx, next) => {
    if (ctx.path === '/token' && holdNext) {
      holdNext = false;
      process.stderr.write(`token.held ${Date.now()} ${monoMicros()}\n`);
      await new Promise((resolve) => { releaseHeld.push(resolve); });
    }
    await next();
  });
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
