// Drives Chromium through the passkey sign-in steps against the REST API
// under "/api/v1". The page is served at the public URL's origin through
// request routing and its calls are forwarded to the test's server on
// loopback with the browser's cookies, and the server's cookies come back,
// so nothing leaves the machine and the origin check sees the real URL.
// Arguments: the server's base URL, the public URL, a scratch folder, and
// the scenario: "signin" (organisation sign-in), "admin" (superadmin
// factors and the account page) or "served" (a local user of the running
// executable: password, TOTP with a code from oathtool, a passkey, then a
// sign-in with the passkey alone), "upstream" (sign-in at the upstream
// provider whose issuer follows) or "invitation" (the issuer, then three
// invitation tokens: an admin invitation accepted through a provider set
// up from it, one used meanwhile, one set up with the guarded client
// without its test seam).
// Prints one JSON line per step: {"step": name, ...result}.
import { execFileSync } from 'node:child_process';

import { launchChromium, passProviderPages } from '../common/chromium.mjs';

const [adapter, publicURL, scratch, scenario = 'signin', ...extra] = process.argv.slice(2);
const origin = new URL(publicURL).origin;
// The upstream provider, reached on loopback.
const provider = scenario === 'upstream' || scenario === 'invitation' ? new URL(extra[0]).origin : null;
// Every "/auth/callback" the browser was sent to, in order.
const callbacks = [];
// For the upstream scenarios the server is the HTTPS front on loopback with
// a self-signed certificate: the public host resolves to it.
const mapped = provider ? [`--host-resolver-rules=MAP ${new URL(publicURL).hostname} ${new URL(adapter).host}`,
                           '--ignore-certificate-errors'] : [];

const PAGE = `<!doctype html><meta charset="utf-8"><title>sign-in test</title><script>
async function call(path, body) {
  const method = body === 'GET' ? 'GET' : 'POST';
  const init = { method, headers: { 'X-Kestramar-CSRF': '1', 'Content-Type': 'application/json' } };
  if (method === 'POST') init.body = typeof body === 'string' ? body : JSON.stringify(body ?? {});
  const r = await fetch(path, init);
  return { status: r.status, body: await r.text() };
}
async function create(optionsText) {
  try {
    const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(JSON.parse(optionsText));
    const c = await navigator.credentials.create({ publicKey });
    return { ok: true, json: JSON.stringify(c.toJSON()) };
  } catch (e) { return { ok: false, error: e.name }; }
}
async function get(optionsText, userVerification) {
  try {
    const options = JSON.parse(optionsText);
    if (userVerification) options.userVerification = userVerification;
    const publicKey = PublicKeyCredential.parseRequestOptionsFromJSON(options);
    const c = await navigator.credentials.get({ publicKey });
    return { ok: true, json: JSON.stringify(c.toJSON()) };
  } catch (e) { return { ok: false, error: e.name }; }
}
</script>`;

const ctx = await launchChromium(scratch, mapped);
const deadline = setTimeout(() => { console.error('browser: time-out'); process.exit(3); }, 120_000);
try {
  await ctx.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (provider) {
      // Upstream sign-in: the browser reaches the front (through the host
      // rule) and the provider itself, and follows their redirects.
      if (url.origin === origin && url.pathname === '/') {
        return route.fulfill({ status: 200, contentType: 'text/html', body: PAGE });
      }
      return url.origin === origin || url.origin === provider ? route.continue() : route.abort();
    }
    if (url.origin !== origin) return route.abort();
    if (url.pathname === '/') return route.fulfill({ status: 200, contentType: 'text/html', body: PAGE });
    if (!url.pathname.startsWith('/api/v1/') && !url.pathname.startsWith('/test/')) {
      return route.fulfill({ status: 404, body: '' });
    }
    const h = await req.allHeaders();
    const headers = { cookie: h['cookie'] ?? '' };
    for (const name of ['x-kestramar-csrf', 'content-type']) if (h[name]) headers[name] = h[name];
    const resp = await fetch(adapter + url.pathname + url.search, {
      method: req.method(), headers, body: req.postData() ?? undefined });
    const back = { 'content-type': resp.headers.get('content-type') ?? 'application/json' };
    const cookies = resp.headers.getSetCookie();
    if (cookies.length) back['set-cookie'] = cookies.join('\n');
    await route.fulfill({ status: resp.status, headers: back, body: await resp.text() });
  });
  ctx.on('request', (req) => { if (req.url().startsWith(`${origin}/auth/callback?`)) callbacks.push(req.url()); });
  const page = ctx.pages()[0] ?? await ctx.newPage();
  await page.goto(origin + '/');
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  let auth = null;
  const newAuthenticator = async () => {
    if (auth) await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: auth });
    ({ authenticatorId: auth } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true } }));
  };
  const out = (step, result) => console.log(JSON.stringify({ step, ...result }));
  const call = (path, body) => page.evaluate(([p, b]) => call(p, b), [path, body]);
  const create = (o) => page.evaluate((o) => create(o), o);
  const get = (o) => page.evaluate((o) => get(o), o);
  // A client that does not insist on the verification the options require,
  // so that the authenticator's answer without it reaches the server.
  const getUnverified = (o) => page.evaluate((o) => get(o, 'discouraged'), o);
  // A finished sign-in step with the browser's answer to its options.
  const finish = async (step, path, begin, ceremony) => {
    if (begin.status !== 200) return out(step, begin);
    const cred = await ceremony(begin.body);
    if (!cred.ok) return out(step, { status: 0, browser: cred.error });
    out(step, await call(path, cred.json));
  };
  const password = (email, password) => call('/api/v1/public/login/password', { email, password });
  // Upstream sign-in: opens the provider's authorization URL and, on its
  // pages, signs in as `login` and consents (each only when asked), until
  // the browser is back at the public origin. Gives where it landed, the
  // callback it came through and the cookies of the public origin.
  const home = () => page.goto(origin + '/');
  const session = '__Host-kestramar_session';
  const cookies = async () => Object.fromEntries((await ctx.cookies(origin)).map((c) => [c.name, c.value]));
  const signInAt = async (authURL, login) => {
    const seen = callbacks.length;
    await page.goto(authURL);
    await passProviderPages(page, provider, login);
    return { url: page.url(), callback: callbacks.length > seen ? callbacks.at(-1) : '', cookies: await cookies() };
  };
  // The step of an answer with a redirect URL, followed by a sign-in there.
  const followed = async (step, begun, login) => {
    if (begun.status !== 200) return out(step, begun);
    out(step, await signInAt(JSON.parse(begun.body).redirectUrl, login));
  };

  if (scenario === 'upstream') {
    const start = async (returnTo) => {
      await home();
      return call('/api/v1/public/login', returnTo === undefined ? { slug: 'acme' } : { slug: 'acme', returnTo });
    };
    await followed('first', await start(), 'alice');
    const first = callbacks.at(-1) ?? origin + '/auth/callback';
    await ctx.clearCookies({ name: session });
    await page.goto(first);
    out('replay', { url: page.url(), cookies: await cookies() });
    await ctx.clearCookies({ name: session });
    await followed('evil', await start('//evil.example'), 'alice');
  } else if (scenario === 'invitation') {
    const [issuer, accepted, used, unguarded] = extra;
    const bootstrap = (token) => call(`/api/v1/public/invitations/${token}/idp`, {
      name: 'Corp', preset: 'generic', issuer, clientId: 'kestra', clientSecret: 'kestra-secret', enabled: true,
      roleMappings: [], rolesClaimFormat: 'string_array', rolesClaimPath: 'groups',
      scopes: ['openid', 'email', 'profile'] });
    await home();
    out('info', await call(`/api/v1/public/invitations/${accepted}`, 'GET'));
    await followed('accepted', await bootstrap(accepted), 'ada');
    await ctx.clearCookies({ name: session });
    await home();
    const begun = await bootstrap(used);
    out('spoil', await call('/test/spoil'));
    await followed('used', begun, 'ada');
    await home();
    out('unguard', await call('/test/unguard'));
    out('unguarded', await bootstrap(unguarded));
  } else if (scenario === 'served') {
    await newAuthenticator();
    out('served_password', await password('alpha@example.test', 'owner password 1'));
    const begun = await call('/api/v1/me/totp');
    const { secret } = JSON.parse(begun.body);
    const code = execFileSync('oathtool', ['--totp', '-b', secret]).toString().trim();
    out('served_totp', await call('/api/v1/me/totp/confirm', { code }));
    await finish('served_register', '/api/v1/me/passkeys/finish?name=Desk', await call('/api/v1/me/passkeys/begin'), create);
    await ctx.clearCookies({ name: '__Host-kestramar_session' });
    out('served_signed_out', await call('/api/v1/me/security', 'GET'));
    await finish('served_passkey', '/api/v1/public/login/passkey/finish', await call('/api/v1/public/login/passkey/begin', {}), get);
    out('served_security', await call('/api/v1/me/security', 'GET'));
  } else if (scenario === 'admin') {
    // A superadmin without factors registers a passkey in stage "enroll",
    // then proves it at the next sign-in.
    await newAuthenticator();
    const adminLogin = () => call('/api/v1/instance/auth/login', { username: 'root', password: 'root password 1' });
    out('admin_login_enroll', await adminLogin());
    await finish('admin_register', '/api/v1/instance/me/passkeys/finish?name=Key',
                 await call('/api/v1/instance/me/passkeys/begin'), create);
    out('admin_login_mfa', await adminLogin());
    await finish('admin_passkey', '/api/v1/instance/auth/passkey/finish',
                 await call('/api/v1/instance/auth/passkey/begin'), get);
    // A user signed in by password adds a passkey on the account page.
    await newAuthenticator();
    out('me_login', await password('cy@example.test', 'a third long password'));
    await finish('me_register', '/api/v1/me/passkeys/finish?name=Desk', await call('/api/v1/me/passkeys/begin'), create);
    out('me_security', await call('/api/v1/me/security', 'GET'));
  } else {
    // Account A: enrolment at sign-in, then the exclusion list, the second
    // factor, and passwordless under the wrong and the right page.
    await newAuthenticator();
    out('password_enroll', await password('ada@example.test', 'correct horse battery'));
    const login = '/api/v1/public/login';
    await finish('enroll', `${login}/enroll/passkey/finish?name=Laptop`, await call(`${login}/enroll/passkey/begin`), create);
    out('security_after_enroll', await call('/api/v1/me/security', 'GET'));
    const again = await call('/test/register/begin?user=ada');
    out('register_again', await create(again.body));
    out('password_second', await password('ada@example.test', 'correct horse battery'));
    await finish('second_factor', `${login}/passkey/finish`, await call(`${login}/passkey/begin`, { secondFactor: true }), get);
    await finish('wrong_org', `${login}/passkey/finish`, await call(`${login}/passkey/begin`, { slug: 'alpha' }), get);
    await finish('passwordless', `${login}/passkey/finish`, await call(`${login}/passkey/begin`, {}), get);
    await cdp.send('WebAuthn.setUserVerified', { authenticatorId: auth, isUserVerified: false });
    await finish('unverified', `${login}/passkey/finish`, await call(`${login}/passkey/begin`, {}), getUnverified);

    // Account B, suspended after its enrolment.
    await newAuthenticator();
    out('password_enroll_b', await password('bea@example.test', 'another long password'));
    await finish('enroll_b', `${login}/enroll/passkey/finish?name=Phone`, await call(`${login}/enroll/passkey/begin`), create);
    out('suspend_b', await call('/test/suspend?user=bea'));
    await finish('suspended', `${login}/passkey/finish`, await call(`${login}/passkey/begin`, {}), get);
  }
} finally {
  clearTimeout(deadline);
  await ctx.close();
}
