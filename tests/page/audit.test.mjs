// An accessibility audit of the page with axe-core, every rule it runs, on both views: signed out,
// and signed in with the password change open. Any violation fails, so a change that loses a
// label, a colour contrast or the page's landmark shows up here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { launchBrowser, openSession } from './harness.mjs';

// The launcher's Content-Security-Policy refuses a script tag added to the page, so axe's source
// is evaluated through the browser's debugging protocol, which the policy does not govern.
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// The violations axe finds on the page as it stands, one line per rule and element. The page's
// clock is paused (see the harness), so it is moved on a millisecond at a time while axe's own
// timers run; that is far too little time for the 1500 ms poll to come round.
async function violations(session) {
  const { page } = session;
  await page.evaluate(axeSource);
  await page.evaluate(() => {
    window.auditResult = undefined;
    axe.run(document).then(
      (result) => (window.auditResult = result.violations.flatMap((rule) =>
        rule.nodes.map((node) => `${rule.id} (${rule.impact}) at ${node.target.join(' ')}: ${node.failureSummary}`))),
      (error) => (window.auditResult = [`axe failed: ${error.message}`]),
    );
  });
  for (let step = 0; step < 1000; step++) {
    const result = await page.evaluate(() => window.auditResult);
    if (result !== undefined) return result;
    await page.clock.runFor(1);
  }
  throw new Error('axe did not finish within 1000 ms of page time');
}

test('axe finds nothing on the page, signed out and signed in', async (t) => {
  const s = await openSession(t, browser);
  assert.equal(await s.view(), 'signin');
  assert.deepEqual(await violations(s), [], 'signed out');

  await s.signIn();
  await s.page.click('summary');
  assert.equal(await s.view(), 'ready');
  assert.ok(await s.page.locator('#replacement').isVisible(), 'the password change is open');
  assert.deepEqual(await violations(s), [], 'signed in');
});
