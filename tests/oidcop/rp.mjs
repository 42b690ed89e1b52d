// The relying party of the provider black-box test: the pinned client
// library discovers the organisation's provider, starts sign-ins with PKCE
// and state, follows the redirects with a cookie jar holding the user's web
// session, and checks the callback with the library's strict response
// checks (RFC 9207 `iss`, `state`).
//
//   node rp.mjs DEPS_DIR
//
// Environment: KM_ISSUER, KM_COOKIE (the web session), KM_CONFIDENTIAL_ID,
// KM_CONFIDENTIAL_SECRET, KM_CONFIDENTIAL_REDIRECT, KM_PUBLIC_ID,
// KM_PUBLIC_REDIRECT. Prints one JSON object of what it saw.
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir] = process.argv.slice(2);
const load = (name) => import(pathToFileURL(path.join(dir, 'node_modules', name, 'build/index.js')).href);
const client = await load('openid-client');
const oauth = await load('oauth4webapi');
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

// The strict callback check: the error code the library throws, or "ok".
function checkCallback(config, url, state) {
  try {
    oauth.validateAuthResponse(config.serverMetadata(), { client_id: config.clientMetadata().client_id }, url, state);
    return { ok: true };
  } catch (e) {
    return { ok: false, error: e.error ?? e.code ?? String(e), description: e.error_description ?? e.message };
  }
}

// One sign-in of `config` at `redirect`: the callback's parameters, the
// strict check, and what the code grant answered (the token endpoint of
// the tokens work is not there yet, so its OAuth error shows the callback
// passed every check before it).
async function signIn(config, redirect, extra = {}) {
  const verifier = client.randomPKCECodeVerifier();
  const state = client.randomState();
  const url = client.buildAuthorizationUrl(config, {
    redirect_uri: redirect,
    scope: 'openid email',
    code_challenge: await client.calculatePKCECodeChallenge(verifier),
    code_challenge_method: 'S256',
    state,
    nonce: client.randomNonce(),
    ...extra,
  });
  const walk = await follow(url, redirect, session);
  const out = { hops: walk.hops };
  if (!walk.url) return { ...out, stopped: walk };
  out.params = Object.fromEntries(walk.url.searchParams);
  out.check = checkCallback(config, walk.url, state);
  try {
    await client.authorizationCodeGrant(config, walk.url, { pkceCodeVerifier: verifier, expectedState: state });
    out.grant = 'ok';
  } catch (e) {
    out.grant = e.error ?? e.code ?? String(e);
  }
  return out;
}

const confidential = await client.discovery(issuer, env.KM_CONFIDENTIAL_ID, undefined,
  client.ClientSecretBasic(env.KM_CONFIDENTIAL_SECRET));
const spa = await client.discovery(issuer, env.KM_PUBLIC_ID, undefined, client.None());
const meta = confidential.serverMetadata();

const result = {
  discovery: {
    issuer: meta.issuer,
    authorization_endpoint: meta.authorization_endpoint,
    jwks_uri: meta.jwks_uri,
    code_challenge_methods_supported: meta.code_challenge_methods_supported,
    authorization_response_iss_parameter_supported: meta.authorization_response_iss_parameter_supported,
  },
  jwks: await (await fetch(meta.jwks_uri)).json(),
  confidential: await signIn(confidential, env.KM_CONFIDENTIAL_REDIRECT),
  public: await signIn(spa, env.KM_PUBLIC_REDIRECT),
  // A response type other than "code" comes back to the client as an
  // OAuth error, with `iss` and `state` the strict check accepts first.
  token_response_type: await signIn(confidential, env.KM_CONFIDENTIAL_REDIRECT, { response_type: 'token' }),
  // Never a redirect to a URI the client did not register, whatever else
  // the request says.
  unregistered: {},
};
const evil = 'https://evil.example.test/cb';
const unregistered = {
  plain: {},
  prompt_none: { prompt: 'none' },
  response_type_token: { response_type: 'token' },
  near_miss: { redirect_uri: env.KM_CONFIDENTIAL_REDIRECT + '/' },
};
for (const [name, extra] of Object.entries(unregistered)) {
  const url = client.buildAuthorizationUrl(confidential, {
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
