// The page's layout in Chromium from a 320 px phone to a desktop: nothing scrolls sideways, the
// heading's text is never clipped, every button lies inside the screen's width; and a notice or a
// pilot name that is one unbroken string of up to a million characters wraps inside the column
// instead of widening the page or pushing the buttons out of reach.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openSession, screenshot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const sizes = [
  { width: 320, height: 640 },
  { width: 360, height: 640 },
  { width: 1280, height: 800 },
];

// What spills sideways at the page's current size: the document's own horizontal scroll, a
// heading whose text is wider than its box, and any shown element (buttons included) whose box
// leaves the viewport's width. Empty when the layout holds.
function overflows(page) {
  return page.evaluate(() => {
    const found = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.push(`document scrolls: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const heading of document.querySelectorAll('h1, h2')) {
      if (heading.scrollWidth > heading.clientWidth)
        found.push(`${heading.tagName} text clipped: ${heading.scrollWidth} > ${heading.clientWidth}`);
    }
    for (const element of document.querySelectorAll('body *')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue; // not shown
      if (box.left < 0 || box.right > root.clientWidth)
        found.push(`${element.tagName}#${element.id} spans ${box.left}..${box.right} of ${root.clientWidth}`);
    }
    return found;
  });
}

// Every shown button can be scrolled to and then lies wholly on the screen.
async function buttonsOnScreen(page) {
  const viewport = page.viewportSize();
  for (const button of await page.locator('button:visible').all()) {
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    const name = await button.textContent();
    assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `${name} inside the width: ${JSON.stringify(box)}`);
    assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `${name} on screen once scrolled to: ${JSON.stringify(box)}`);
  }
}

test('from 320 px to a desktop nothing overflows sideways, signed out and signed in', { timeout: 60_000 }, async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  const screens = [
    { name: 'signed-out', view: 'signin', enter: async () => {} },
    { name: 'signed-in', view: 'ready', enter: () => s.signIn() },
    { name: 'password-change', view: 'ready', enter: () => page.click('summary') },
  ];
  for (const screen of screens) {
    await screen.enter();
    assert.equal(await s.view(), screen.view);
    for (const size of sizes) {
      await t.test(`${screen.name} at ${size.width} x ${size.height}`, async () => {
        await page.setViewportSize(size);
        assert.deepEqual(await overflows(page), []);
        await buttonsOnScreen(page);
        if (size.width !== 360) await screenshot(page, `${screen.name}-${size.width}.png`);
      });
    }
  }
});

const unbroken = (length) => 'W'.repeat(length);

test('a notice or pilot name of up to a million unbroken characters wraps; the buttons stay in reach', { timeout: 180_000 }, async (t) => {
  const cases = [
    { name: 'error notice', length: 20_000, field: '#notice', view: 'signin' },
    { name: 'error notice', length: 1_000_000, field: '#notice', view: 'signin' },
    { name: 'pilot name', length: 20_000, field: '#pilot', view: 'ready' },
    { name: 'pilot name', length: 1_000_000, field: '#pilot', view: 'ready' },
  ];
  for (const c of cases) {
    await t.test(`${c.name} of ${c.length} characters`, async (t) => {
      const s = await openSession(t, browser);
      const { page } = s;
      await page.setViewportSize(sizes[0]);
      if (c.field === '#notice') {
        s.service.answer('POST /v1/auth/login', { status: 401, body: { error: unbroken(c.length) } });
      } else {
        s.service.answer('POST /v1/auth/login', {
          status: 200,
          body: { session_token: 'session-long', social: { me: { registered: true, name: unbroken(c.length) } } },
        });
      }
      await s.signIn();
      assert.equal(await s.view(), c.view);
      const shown = await page.locator(c.field).textContent();
      assert.match(shown, /^W{100}/, 'the long text reached the page');

      assert.deepEqual(await overflows(page), []);
      const text = await page.locator(c.field).evaluate((element) => ({
        clipped: element.scrollWidth > element.clientWidth,
        // in font sizes: more than a couple means the string was broken onto many lines
        height: element.getBoundingClientRect().height / parseFloat(getComputedStyle(element).fontSize),
      }));
      assert.equal(text.clipped, false);
      assert.ok(text.height > 10, `wrapped: ${text.height} font sizes high`);
      await buttonsOnScreen(page);

      // Still usable: the buttons answer clicks.
      if (c.view === 'ready') {
        await s.expectReply('/logout', () => page.click('#logout'));
        assert.equal(await s.view(), 'signin');
      } else {
        await s.signIn();
        assert.equal(await s.view(), 'ready');
        assert.equal(await s.notice(), 'Ready to play.');
      }
    });
  }
});
