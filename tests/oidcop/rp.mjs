// The relying party of the provider black-box test: the pinned client
// library discovers the organisation's provider, starts sign-ins with PKCE,
// state and nonce, follows the redirects with a cookie jar holding the
// user's web session, checks the callback with the library's strict
// response checks (RFC 9207 `iss`, `state`), redeems the codes (the library
// validates each ID token against the key set), checks `at_hash` with the
// pinned JOSE library, and goes on through userinfo, introspection,
// refresh, revocation and end session.
//
//   node rp.mjs DEPS_DIR
//
// Environment: KM_ISSUER, KM_COOKIE (the web session), KM_CONFIDENTIAL_ID,
// KM_CONFIDENTIAL_SECRET, KM_CONFIDENTIAL_REDIRECT, KM_CONFIDENTIAL_LOGOUT,
// KM_PUBLIC_ID, KM_PUBLIC_REDIRECT, KM_ES_ID, KM_ES_SECRET, KM_ES_REDIRECT.
// Prints one JSON object of what it saw.
import { createHash } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir] = process.argv.slice(2);
const load = (name, file = 'build/index.js') =>
  import(pathToFileURL(path.join(dir, 'node_modules', name, file)).href);
const client = await load('openid-client');
const oauth = await load('oauth4webapi');
const jose = await load('jose', 'dist/webapi/index.js');
const env = process.env;
const issuer = new URL(env.KM_ISSUER);

// A browser's cookie jar over fetch with manual redirects: follows
// Location until it points at `stopAt` (or no redirect comes); every hop's
// status and path, the last response's status and body, and the
// final URL.
async function follow(start, stopAt, cookies) {
  const jar = new Map(cookies);
  const hops = [];
  let url = new URL(start);
  for (let i = 0; i < 10; i++) {
    const res = await fetch(url, {
      redirect: 'manual',
      headers: { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') },
    });
    for (const c of res.headers.getSetCookie()) {
      const pair = c.split(';')[0];
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    hops.push({ status: res.status, path: url.pathname });
    const location = res.headers.get('location');
    if (!location) {
      return { hops, status: res.status, body: await res.text() };
    }
    url = new URL(location, url);
    if (url.href.startsWith(stopAt)) return { hops, url };
  }
  return { hops, error: 'too many redirects' };
}

const session = [['__Host-kestramar_session', env.KM_COOKIE]];

// The OAuth error code of a thrown library error, or its text.
const errorOf = (e) => e.error ?? e.code ?? String(e);

// The strict callback check: the error code the library throws, or "ok".
function checkCallback(config, url, state) {
  try {
    oauth.validateAuthResponse(config.serverMetadata(), { client_id: config.clientMetadata().client_id }, url, state);
    return { ok: true };
  } catch (e) {
    return { ok: false, error: errorOf(e), description: e.error_description ?? e.message };
  }
}

// One sign-in of `config` at `redirect` up to the callback: its hops and
// parameters, the strict check, and what redeeming the code needs.
async function authorize(config, redirect, extra = {}) {
  const verifier = client.randomPKCECodeVerifier();
  const state = client.randomState();
  const nonce = client.randomNonce();
  const url = client.buildAuthorizationUrl(config, {
    redirect_uri: redirect,
    scope: 'openid email',
    code_challenge: await client.calculatePKCECodeChallenge(verifier),
    code_challenge_method: 'S256',
    state,
    nonce,
    ...extra,
  });
  const walk = await follow(url, redirect, session);
  const out = { hops: walk.hops };
  if (!walk.url) return { ...out, stopped: walk };
  out.url = walk.url;
  out.params = Object.fromEntries(walk.url.searchParams);
  out.check = checkCallback(config, walk.url, state);
  out.checks = { pkceCodeVerifier: verifier, expectedState: state, expectedNonce: nonce };
  return out;
}

const atHash = (token) => jose.base64url.encode(createHash('sha256').update(token).digest().subarray(0, 16));

// Redeems the code of `a`; the library validates the ID token (signature
// against the key set, iss, aud, nonce, exp). What the tokens say.
async function redeem(config, a, jwks) {
  try {
    const t = await client.authorizationCodeGrant(config, a.url, a.checks);
    return await describe(t, jwks);
  } catch (e) {
    return { error: errorOf(e), description: e.error_description ?? e.message };
  }
}

async function describe(t, jwks) {
  const claims = t.claims();
  const verified = await jose.jwtVerify(t.id_token, jose.createLocalJWKSet(jwks));
  return {
    tokens: t,
    claims,
    alg: verified.protectedHeader.alg,
    at_hash_ok: claims.at_hash === atHash(t.access_token),
    refresh_token: t.refresh_token,
  };
}

// A raw POST to the token endpoint; status and error.
async function rawToken(form) {
  const res = await fetch(meta.token_endpoint, { method: 'POST', body: new URLSearchParams(form) });
  const body = await res.json().catch(() => ({}));
  return { status: res.status, error: body.error ?? null };
}

async function userinfoStatus(accessToken) {
  const res = await fetch(meta.userinfo_endpoint, { headers: { authorization: `Bearer ${accessToken}` } });
  return res.status;
}

async function attempt(fn) {
  try {
    return { ok: true, value: await fn() };
  } catch (e) {
    return { ok: false, error: errorOf(e) };
  }
}

const basic = await client.discovery(issuer, env.KM_CONFIDENTIAL_ID, undefined,
  client.ClientSecretBasic(env.KM_CONFIDENTIAL_SECRET));
const post = await client.discovery(issuer, env.KM_CONFIDENTIAL_ID, undefined,
  client.ClientSecretPost(env.KM_CONFIDENTIAL_SECRET));
const spa = await client.discovery(issuer, env.KM_PUBLIC_ID, undefined, client.None());
const es = await client.discovery(issuer, env.KM_ES_ID, { id_token_signed_response_alg: 'ES256' },
  client.ClientSecretPost(env.KM_ES_SECRET));
const meta = basic.serverMetadata();
const jwks = await (await fetch(meta.jwks_uri)).json();

const result = {
  discovery: {
    issuer: meta.issuer,
    authorization_endpoint: meta.authorization_endpoint,
    jwks_uri: meta.jwks_uri,
    code_challenge_methods_supported: meta.code_challenge_methods_supported,
    authorization_response_iss_parameter_supported: meta.authorization_response_iss_parameter_supported,
  },
  jwks,
  signins: {},
};

// Code exchanges: Basic, POST, public and ES256.
const clients = {
  confidential: [basic, env.KM_CONFIDENTIAL_REDIRECT],
  post: [post, env.KM_CONFIDENTIAL_REDIRECT],
  public: [spa, env.KM_PUBLIC_REDIRECT],
  es256: [es, env.KM_ES_REDIRECT],
};
const grants = {};
for (const [name, [config, redirect]] of Object.entries(clients)) {
  const a = await authorize(config, redirect);
  const g = a.url ? await redeem(config, a, jwks) : { error: 'no callback' };
  grants[name] = g;
  result.signins[name] = {
    hops: a.hops, params: a.params, check: a.check, error: g.error ?? null, description: g.description ?? null,
    alg: g.alg ?? null, at_hash_ok: g.at_hash_ok ?? false, claims: g.claims ?? null,
    refresh_token: !!g.refresh_token,
  };
}

// The confidential client's tokens at userinfo and introspection; a
// flipped byte in the access token.
{
  const t = grants.confidential.tokens;
  result.userinfo = await attempt(() => client.fetchUserInfo(basic, t.access_token, grants.confidential.claims.sub));
  result.introspection = await attempt(() => client.tokenIntrospection(basic, t.access_token));
  result.introspection_by_other = await attempt(() => client.tokenIntrospection(spa, t.access_token));
  const bytes = Buffer.from(t.access_token, 'base64url');
  bytes[bytes.length >> 1] ^= 1;
  result.flipped_userinfo_status = await userinfoStatus(bytes.toString('base64url'));
}

// Refresh rotates; the old token then fails and ends the session.
{
  const first = grants.post.tokens;
  const second = await attempt(async () => describe(await client.refreshTokenGrant(post, first.refresh_token), jwks));
  result.refresh = {
    ok: second.ok, error: second.error ?? null,
    rotated: second.ok && second.value.refresh_token !== first.refresh_token,
    claims: second.ok ? second.value.claims : null,
  };
  result.refresh.old_again = await attempt(() => client.refreshTokenGrant(post, first.refresh_token));
  if (second.ok) {
    result.refresh.successor = await attempt(() => client.refreshTokenGrant(post, second.value.refresh_token));
    result.refresh.successor_userinfo_status = await userinfoStatus(second.value.tokens.access_token);
  }
}

// Client A's code and refresh token presented by client B.
{
  const a = await authorize(basic, env.KM_CONFIDENTIAL_REDIRECT);
  const stolen = await rawToken({
    grant_type: 'authorization_code', code: a.params.code, redirect_uri: env.KM_CONFIDENTIAL_REDIRECT,
    code_verifier: a.checks.pkceCodeVerifier, client_id: env.KM_PUBLIC_ID,
  });
  const own = await redeem(basic, a, jwks);
  const stolen_refresh = await rawToken({
    grant_type: 'refresh_token', refresh_token: own.refresh_token, client_id: env.KM_PUBLIC_ID,
  });
  const own_refresh = await attempt(() => client.refreshTokenGrant(basic, own.refresh_token));
  result.cross_client = { code: stolen, code_owner: own.error ?? 'ok', refresh: stolen_refresh,
    refresh_owner: own_refresh.ok ? 'ok' : own_refresh.error };
}

// Revocation answers 200 whatever was found; a revoked refresh token fails.
{
  const a = await authorize(spa, env.KM_PUBLIC_REDIRECT);
  const g = await redeem(spa, a, jwks);
  const other = await attempt(() => client.tokenRevocation(basic, g.refresh_token));
  const after_other = await attempt(() => client.refreshTokenGrant(spa, g.refresh_token));
  const g2 = after_other.ok ? after_other.value : null;
  const own = await attempt(() => client.tokenRevocation(spa, g2?.refresh_token ?? 'none'));
  const after_own = await attempt(() => client.refreshTokenGrant(spa, g2?.refresh_token ?? 'none'));
  const unknown = await attempt(() => client.tokenRevocation(spa, 'no-such-token'));
  result.revocation = { other: other.ok, after_other: after_other.ok, own: own.ok, after_own: after_own.error ?? 'ok',
    unknown: unknown.ok };
}

// End session with a registered and an unregistered post-logout URI.
result.end_session = {};
for (const [name, uri] of [['registered', env.KM_CONFIDENTIAL_LOGOUT], ['unregistered', 'https://evil.example.test/bye']]) {
  const a = await authorize(basic, env.KM_CONFIDENTIAL_REDIRECT);
  const g = await redeem(basic, a, jwks);
  const url = client.buildEndSessionUrl(basic, { id_token_hint: g.tokens.id_token, post_logout_redirect_uri: uri,
    state: 'bye-state' });
  const res = await fetch(url, { redirect: 'manual' });
  result.end_session[name] = {
    status: res.status, location: res.headers.get('location'),
    refresh_after: (await attempt(() => client.refreshTokenGrant(basic, g.refresh_token))).error ?? 'ok',
  };
}

// A response type other than "code" comes back to the client as an OAuth
// error, with `iss` and `state` the strict check accepts first.
{
  const a = await authorize(basic, env.KM_CONFIDENTIAL_REDIRECT, { response_type: 'token' });
  result.token_response_type = { hops: a.hops, params: a.params, check: a.check };
}
// Never a redirect to a URI the client did not register, whatever else
// the request says.
result.unregistered = {};
const evil = 'https://evil.example.test/cb';
const unregistered = {
  plain: {},
  prompt_none: { prompt: 'none' },
  response_type_token: { response_type: 'token' },
  near_miss: { redirect_uri: env.KM_CONFIDENTIAL_REDIRECT + '/' },
};
for (const [name, extra] of Object.entries(unregistered)) {
  const url = client.buildAuthorizationUrl(basic, {
    redirect_uri: evil, scope: 'openid', state: 's', code_challenge: 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    code_challenge_method: 'S256', ...extra,
  });
  const walk = await follow(url, 'https://', session);
  result.unregistered[name] = { hops: walk.hops, status: walk.status, body: walk.body, redirected: !!walk.url };
}
{
  const url = new URL(meta.authorization_endpoint);
  url.search = new URLSearchParams({ client_id: 'unknown', redirect_uri: env.KM_CONFIDENTIAL_REDIRECT,
    response_type: 'code', scope: 'openid', state: 's' });
  const walk = await follow(url, 'https://', session);
  result.unregistered.unknown_client = { hops: walk.hops, status: walk.status, body: walk.body, redirected: !!walk.url };
}
console.log(JSON.stringify(result));
