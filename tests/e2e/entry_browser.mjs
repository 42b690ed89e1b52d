// Opens a published app in Chromium as its user would: the entry proxy
// sends the browser to the server's sign-in, where the user signs in with
// a password (through the REST API from the sign-in page's origin, as the
// console's page does), and the browser comes back to the page it asked
// for. Prints one JSON line: the final URL and the app's answer.
// Arguments: the app's URL, the server's public URL, the e-mail address,
// the password, a scratch folder.
import { launchChromium } from '../common/chromium.mjs';

const [appURL, publicURL, email, password, scratch] = process.argv.slice(2);
const server = new URL(publicURL).origin;
const ctx = await launchChromium(scratch, ['--ignore-certificate-errors']);
const deadline = setTimeout(() => { console.error('browser: time-out'); process.exit(3); }, 90_000);
const seen = [];
try {
  const page = await ctx.newPage();
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) seen.push(f.url()); });
  await page.goto(appURL);
  const signIn = new URL(page.url());
  if (signIn.origin !== server) throw new Error(`not sent to the server's sign-in: ${page.url()}`);
  const returnTo = signIn.searchParams.get('returnTo');
  const slug = signIn.pathname.split('/')[2];
  const answer = await page.evaluate(async ([email, password, slug, returnTo]) => {
    const r = await fetch('/api/v1/public/login/password', {
      method: 'POST', headers: { 'X-Kestramar-CSRF': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password, slug, returnTo }) });
    return { status: r.status, body: await r.text() };
  }, [email, password, slug, returnTo]);
  if (answer.status !== 200) throw new Error(`password sign-in: ${answer.status} ${answer.body}`);
  await page.goto(server + returnTo);
  const body = await page.locator('body').innerText();
  console.log(JSON.stringify({ url: page.url(), body, seen }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e), seen }));
} finally {
  clearTimeout(deadline);
  await ctx.close();
}
