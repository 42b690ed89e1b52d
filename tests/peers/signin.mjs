// The browser's part of a sign-in at op.mjs, without a browser:
//
//   node signin.mjs AUTHORIZATION_URL LOGIN
//
// Follows the redirects by hand with a cookie jar, logs in as LOGIN at the
// login page and gives consent at the consent page, and prints the URL the
// provider finally redirects to (the callback with code and state) on
// standard output. Exits non-zero on anything else. Loopback only: it
// follows no redirect outside the authorization URL's origin except the
// final one, which it prints and does not fetch.
const [authURL, login] = process.argv.slice(2);
const origin = new URL(authURL).origin;
const jar = new Map();

async function go(url, init = {}) {
  const headers = { ...(init.headers ?? {}) };
  if (jar.size) headers.cookie = [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
  const res = await fetch(url, { ...init, headers, redirect: "manual" });
  for (const c of res.headers.getSetCookie()) {
    const [pair] = c.split(";");
    const eq = pair.indexOf("=");
    jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
  }
  return res;
}

let url = authURL;
for (let step = 0; step < 20; step++) {
  const target = new URL(url, origin);
  if (target.origin !== origin) {
    process.stdout.write(`${target.href}\n`);
    process.exit(0);
  }
  let res = await go(target.href);
  if (target.pathname.startsWith("/interaction/")) {
    const page = await res.text();
    const form = page.includes('name="login"')
      ? { prompt: "login", login, password: "x" }
      : { prompt: "consent" };
    res = await go(target.href, {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(form).toString(),
    });
  }
  const next = res.headers.get("location");
  if (res.status < 300 || res.status > 399 || !next) {
    process.stderr.write(`signin: ${target.href} answered ${res.status}: ${(await res.text()).slice(0, 400)}\n`);
    process.exit(1);
  }
  url = new URL(next, target).href;
}
process.stderr.write("signin: too many redirects\n");
process.exit(1);
