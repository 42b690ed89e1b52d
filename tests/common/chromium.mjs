// Chromium for the browser tests, through playwright-core from the
// dependency cache (KM_NODE_MODULES), where scripts/setup.sh installs it.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const { chromium } = createRequire(`${process.env.KM_NODE_MODULES}/`)('playwright-core');

// A headless Chromium with a fresh profile in `scratch` and nothing that
// calls home; `args` are further switches (host rules and the like).
export function launchChromium(scratch, args = []) {
  return chromium.launchPersistentContext(fs.mkdtempSync(`${scratch}/udd-`), {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...args] });
}

// On the pages of the upstream test provider (tests/peers/op.mjs) at
// `provider` (an origin): signs in as `login` and consents, each only when
// asked, until the page has left the provider.
export async function passProviderPages(page, provider, login) {
  for (let i = 0; i < 4 && new URL(page.url()).origin === provider; i++) {
    const name = page.locator('input[name=login]');
    if (await name.count()) {
      await name.fill(login);
      await page.locator('input[name=password]').fill('x');
    }
    await Promise.all([page.waitForNavigation(), page.locator('button[type=submit]').click()]);
  }
}
