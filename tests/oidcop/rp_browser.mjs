// A relying party of the organisation's OpenID Connect provider and the
// user's Chromium, as a new user would meet them. The relying party is the
// pinned client library; its pages (the callback and the post-logout page)
// are served on loopback by the test, at REDIRECT and POST_LOGOUT. The
// browser reaches the server under its public origin through a host rule,
// the upstream test provider (tests/peers/op.mjs) and the application's
// pages on loopback, and nothing else; the relying party's own calls go to
// the server's loopback address.
//
//   node rp_browser.mjs SERVER PUBLIC_URL SCRATCH SCENARIO PROVIDER DEPS_DIR CLIENT_ID SECRET REDIRECT POST_LOGOUT
//
// Scenarios: "member" (sign-in at the provider, code exchange, userinfo,
// two refreshes; a second sign-in in the same browser; an administrator's
// revocation through "/test/revoke?sid=", which answers with the logout
// token the server delivered; end session in the browser) and "outsider"
// (a user the client does not admit). Prints one JSON line per step:
// {"step": name, ...result}.
import { createHash } from 'node:crypto';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launchChromium, passProviderPages } from '../common/chromium.mjs';

const [server, publicURL, scratch, scenario, providerIssuer, deps, clientId, secret, redirect, postLogout] =
  process.argv.slice(2);
const load = (name, file = 'build/index.js') =>
  import(pathToFileURL(path.join(deps, 'node_modules', name, file)).href);
const client = await load('openid-client');
const oauth = await load('oauth4webapi');
const jose = await load('jose', 'dist/webapi/index.js');

// The server's certificate is its own self-signed one, reached on loopback.
process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
const origin = new URL(publicURL).origin;
const provider = new URL(providerIssuer).origin;
const rp = new URL(redirect).origin;
// The relying party's calls to the public origin go to the server itself.
const viaServer = (url, options) => {
  const u = new URL(url);
  if (u.origin !== origin) throw new Error(`the relying party calls only the server, not ${u.origin}`);
  return fetch(server + u.pathname + u.search, options);
};

const out = (step, result) => console.log(JSON.stringify({ step, ...result }));
const errorOf = (e) => e.error ?? e.code ?? String(e);
async function attempt(fn) {
  try {
    return { ok: true, value: await fn() };
  } catch (e) {
    return { ok: false, error: errorOf(e), description: e.error_description ?? e.message };
  }
}

const config = await client.discovery(new URL(`${origin}/o/acme`), clientId, undefined,
  client.ClientSecretBasic(secret), { [client.customFetch]: viaServer });
config[client.customFetch] = viaServer;
const meta = config.serverMetadata();
const jwks = jose.createLocalJWKSet(await (await viaServer(meta.jwks_uri)).json());

const ctx = await launchChromium(scratch, [
  `--host-resolver-rules=MAP ${new URL(publicURL).hostname} ${new URL(server).host}`, '--ignore-certificate-errors']);
const deadline = setTimeout(() => { console.error('rp_browser: time-out'); process.exit(3); }, 120_000);
// Where the browser went, one entry a navigation: "km:" (the server),
// "op" (the provider's pages, consecutive ones as one) or "rp:" with the
// path.
let hops = [];
try {
  await ctx.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    return url.origin === origin || url.origin === provider || url.origin === rp ? route.continue() : route.abort();
  });
  ctx.on('request', (req) => {
    if (!req.isNavigationRequest()) return;
    const url = new URL(req.url());
    const hop = url.origin === origin ? `km:${url.pathname}` : url.origin === rp ? `rp:${url.pathname}` :
      url.origin === provider ? 'op' : url.origin;
    if (hop !== 'op' || hops.at(-1) !== 'op') hops.push(hop);
  });
  ctx.on('requestfailed', (req) => {
    if (req.isNavigationRequest()) console.error(`rp_browser: ${req.url()}: ${req.failure()?.errorText}`);
  });
  const page = ctx.pages()[0] ?? await ctx.newPage();

  // One authorization in the browser, signing in at the provider as
  // `login` when its pages come: the hops, the callback's parameters and
  // the library's strict check of them (RFC 9207 `iss`, `state`).
  const authorize = async (login) => {
    const checks = { pkceCodeVerifier: client.randomPKCECodeVerifier(), expectedState: client.randomState(),
      expectedNonce: client.randomNonce() };
    const url = client.buildAuthorizationUrl(config, {
      redirect_uri: redirect, scope: 'openid email profile',
      code_challenge: await client.calculatePKCECodeChallenge(checks.pkceCodeVerifier), code_challenge_method: 'S256',
      state: checks.expectedState, nonce: checks.expectedNonce });
    hops = [];
    await page.goto(url.href);
    await passProviderPages(page, provider, login);
    const landed = new URL(page.url());
    let check;
    try {
      oauth.validateAuthResponse(meta, { client_id: clientId }, landed, checks.expectedState);
      check = { ok: true };
    } catch (e) {
      check = { ok: false, error: errorOf(e), description: e.error_description ?? e.message };
    }
    return { hops, url: landed.href, params: Object.fromEntries(landed.searchParams), check, landed, checks };
  };
  // The code exchange (the library checks the ID token's claims), the ID
  // token's signature against the key set and its at_hash.
  const redeem = async (a) => {
    const t = await client.authorizationCodeGrant(config, a.landed, a.checks);
    return describe(t);
  };
  const describe = async (t) => {
    const { payload, protectedHeader } = await jose.jwtVerify(t.id_token, jwks, { issuer: meta.issuer, audience: clientId });
    const atHash = jose.base64url.encode(createHash('sha256').update(t.access_token).digest().subarray(0, 16));
    return { tokens: t, claims: payload, alg: protectedHeader.alg, at_hash_ok: payload.at_hash === atHash };
  };
  const summary = (a, g) => ({ hops: a.hops, url: a.url, params: a.params, check: a.check, grant: g.ok ?
    { claims: g.value.claims, alg: g.value.alg, at_hash_ok: g.value.at_hash_ok, refresh: !!g.value.tokens.refresh_token } :
    { error: g.error, description: g.description } });

  if (scenario === 'member') {
    const a = await authorize('alice');
    const g = await attempt(() => redeem(a));
    out('signin', summary(a, g));
    if (!g.ok) throw new Error(`no tokens: ${g.error}`);
    const sub = g.value.claims.sub;
    out('userinfo', await attempt(() => client.fetchUserInfo(config, g.value.tokens.access_token, sub)));
    // Two refreshes, each with the token the last one gave.
    let tokens = g.value.tokens;
    const refreshes = [];
    for (let i = 0; i < 2; i++) {
      const r = await attempt(async () => describe(await client.refreshTokenGrant(config, tokens.refresh_token)));
      refreshes.push(r.ok ? { ok: true, rotated: r.value.tokens.refresh_token !== tokens.refresh_token,
        sid: r.value.claims.sid, at_hash_ok: r.value.at_hash_ok } : r);
      if (!r.ok) break;
      tokens = r.value.tokens;
    }
    out('refreshes', { refreshes });

    // The same browser again, which nothing asks to sign in.
    const again = await authorize('alice');
    const g2 = await attempt(() => redeem(again));
    out('again', summary(again, g2));

    // An administrator revokes the first session; the server's logout token
    // is checked as the application's back-channel receiver would.
    const revoked = await (await fetch(`${server}/test/revoke?sid=${encodeURIComponent(g.value.claims.sid)}`)).json();
    const logout = revoked.logout_token ? await attempt(async () => (await jose.jwtVerify(revoked.logout_token, jwks,
      { issuer: meta.issuer, audience: clientId, typ: 'logout+jwt' })).payload) : { ok: false, error: 'no logout token' };
    const after = await attempt(() => client.refreshTokenGrant(config, tokens.refresh_token));
    out('revoked', { logout, refresh_after: after.ok ? 'ok' : after.error });

    // End session in the browser with the registered post-logout URI.
    if (g2.ok) {
      hops = [];
      await page.goto(client.buildEndSessionUrl(config, { id_token_hint: g2.value.tokens.id_token,
        post_logout_redirect_uri: postLogout, state: 'bye-state' }).href);
      const after2 = await attempt(() => client.refreshTokenGrant(config, g2.value.tokens.refresh_token));
      out('logout', { hops, url: page.url(), refresh_after: after2.ok ? 'ok' : after2.error });
    }
  } else if (scenario === 'outsider') {
    out('outsider', summary(await authorize('bob'), { ok: false, error: 'not redeemed' }));
  }
} finally {
  clearTimeout(deadline);
  await ctx.close();
}
