// Drives Chromium through the passkey sign-in steps against the sign-in
// test adapter. The page is served at the public URL's origin through
// request routing and its calls are forwarded to the adapter on loopback,
// so nothing leaves the machine and the origin check sees the real URL.
// Arguments: the adapter's base URL, the public URL, a scratch folder, and
// the scenario: "signin" (organisation sign-in) or "admin" (superadmin
// factors and the account page).
// Prints one JSON line per step: {"step": name, ...result}.
import fs from 'node:fs';
import { createRequire } from 'node:module';

// playwright-core from the dependency cache (KM_NODE_MODULES), where
// scripts/setup.sh installs it.
const { chromium } = createRequire(`${process.env.KM_NODE_MODULES}/`)('playwright-core');

const [adapter, publicURL, scratch, scenario = 'signin'] = process.argv.slice(2);
const origin = new URL(publicURL).origin;

const PAGE = `<!doctype html><meta charset="utf-8"><title>sign-in test</title><script>
async function call(path, body) {
  const r = await fetch(path, { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body ?? {}) });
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

const ctx = await chromium.launchPersistentContext(fs.mkdtempSync(`${scratch}/udd-`), {
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'] });
const deadline = setTimeout(() => { console.error('browser: time-out'); process.exit(3); }, 120_000);
try {
  await ctx.addCookies([{ name: 'kmtest_browser', value: 'browser-1', domain: new URL(origin).hostname, path: '/',
                          secure: true, httpOnly: true, sameSite: 'Lax' }]);
  await ctx.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.origin !== origin) return route.abort();
    if (url.pathname === '/') return route.fulfill({ status: 200, contentType: 'text/html', body: PAGE });
    if (!url.pathname.startsWith('/api/')) return route.fulfill({ status: 404, body: '' });
    const resp = await fetch(adapter + url.pathname + url.search, {
      method: req.method(), headers: { cookie: (await req.allHeaders())['cookie'] ?? '' },
      body: req.postData() ?? undefined });
    await route.fulfill({ status: resp.status, contentType: 'application/json', body: await resp.text() });
  });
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
  const password = (email, password) => call('/api/password', { email, password });

  if (scenario === 'admin') {
    // A superadmin without factors registers a passkey in stage "enroll",
    // then proves it at the next sign-in.
    await newAuthenticator();
    const adminLogin = () => call('/api/admin/login', { username: 'root', password: 'root password 1' });
    out('admin_login_enroll', await adminLogin());
    await finish('admin_register', '/api/admin/register/finish?name=Key', await call('/api/admin/register/begin'), create);
    out('admin_login_mfa', await adminLogin());
    await finish('admin_passkey', '/api/admin/passkey/finish', await call('/api/admin/passkey/begin'), get);
    // A signed-in user adds a passkey on the account page.
    await newAuthenticator();
    await finish('me_register', '/api/me/passkey/finish?name=Desk', await call('/api/me/passkey/begin'), create);
    out('me_security', await call('/api/me/security'));
  } else {
    // Account A: enrolment at sign-in, then the exclusion list, the second
    // factor, and passwordless under the wrong and the right page.
    await newAuthenticator();
    out('password_enroll', await password('ada@example.test', 'correct horse battery'));
    await finish('enroll', '/api/enroll/finish?name=Laptop', await call('/api/enroll/begin'), create);
    const again = await call('/api/test/register/begin?user=ada');
    out('register_again', await create(again.body));
    out('password_second', await password('ada@example.test', 'correct horse battery'));
    await finish('second_factor', '/api/passkey/finish', await call('/api/passkey/begin', { secondFactor: true }), get);
    await finish('wrong_org', '/api/passkey/finish', await call('/api/passkey/begin', { slug: 'alpha' }), get);
    await finish('passwordless', '/api/passkey/finish', await call('/api/passkey/begin', {}), get);
    await cdp.send('WebAuthn.setUserVerified', { authenticatorId: auth, isUserVerified: false });
    await finish('unverified', '/api/passkey/finish', await call('/api/passkey/begin', {}), getUnverified);

    // Account B, suspended after its enrolment.
    await newAuthenticator();
    out('password_enroll_b', await password('bea@example.test', 'another long password'));
    await finish('enroll_b', '/api/enroll/finish?name=Phone', await call('/api/enroll/begin'), create);
    out('suspend_b', await call('/api/test/suspend?user=bea'));
    await finish('suspended', '/api/passkey/finish', await call('/api/passkey/begin', {}), get);
  }
} finally {
  clearTimeout(deadline);
  await ctx.close();
}
