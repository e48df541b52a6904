// The page's account forms in Chromium against the built launcher and a fake account service:
// signing in, creating an account, the browser's own length rules, the password change, signing
// out, and a double click.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openSession, screenshot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const signInButton = '#account button.primary';

test('signing in and creating an account: a refusal keeps the password, success clears it, sign out returns', { timeout: 60_000 }, async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;

  // The first "/status" has been answered: signed out, the launcher's mode and notice shown.
  assert.equal(await page.title(), 'Quarrydon launcher');
  assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat', 'standards mode');
  assert.equal(await s.view(), 'signin');
  assert.equal(await page.textContent('#mode'), 'Online play');
  assert.equal(await s.notice(), 'Sign in or create an account to play.');
  assert.deepEqual(await s.buttonsDisabled(), [false, false, false, false, false, false]);
  await screenshot(page, 'signed-out.png');

  const ways = [
    {
      action: '/login',
      route: 'POST /v1/auth/login',
      refusal: { status: 401, body: { error: 'Wrong username or password.' } },
      submit: () => page.press('#password', 'Enter'),
    },
    {
      action: '/register',
      route: 'POST /v1/auth/register',
      refusal: { status: 409, body: { error: 'That username is taken.' } },
      submit: () => page.click('#register'),
    },
  ];
  for (const [round, way] of ways.entries()) {
    await t.test(way.action, async () => {
      s.service.answer(way.route, way.refusal);
      await page.fill('#username', 'vexa');
      await page.fill('#password', 'hull-plating-7');

      const refused = await s.expectReply(way.action, way.submit);
      assert.equal(refused.status(), 400);
      assert.equal(await s.notice(), way.refusal.body.error);
      assert.equal(await s.value('#password'), 'hull-plating-7', 'kept for another try');
      assert.equal(await s.view(), 'signin');
      assert.ok((await s.buttonsDisabled()).every((disabled) => !disabled), 'buttons enabled again');

      const accepted = await s.expectReply(way.action, way.submit);
      assert.equal(accepted.status(), 200);
      assert.equal(await s.view(), 'ready');
      assert.equal(await page.textContent('#pilot'), 'Pilot vexa');
      assert.equal(await s.notice(), 'Ready to play.');
      assert.equal(await s.value('#password'), '');
      assert.equal(await s.value('#username'), 'vexa');
      if (round === 0) await screenshot(page, 'signed-in.png');

      for (const request of s.requestsTo(way.action)) {
        assert.equal(request.method, 'POST');
        assert.equal(request.headers['content-type'], 'application/json');
        assert.equal(request.headers['x-launcher-token'], s.launcher.token);
        assert.equal(request.body, '{"username":"vexa","password":"hull-plating-7"}');
      }
      assert.equal(s.service.received(way.route).length, 2);

      await s.expectReply('/logout', () => page.click('#logout'));
      assert.equal(await s.view(), 'signin');
      assert.equal(await s.notice(), 'Signed out.');
      assert.equal(s.requestsTo('/logout').at(-1).body, '{}');
      assert.equal(s.service.received('POST /v1/auth/logout').length, round + 1);
    });
  }
});

test("the browser's own length rules stop a short username or password before any request", async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  const cases = [
    { name: 'two-character username, Create account', username: 'ab', password: 'hull-plating-7', button: '#register', field: '#username' },
    { name: 'nine-character password, Sign in', username: 'vexa', password: 'hull-pla7', button: signInButton, field: '#password' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.fill('#username', c.username);
      await page.fill('#password', c.password);
      await page.click(c.button);
      const validity = await page.$eval(c.field, (input) => ({
        tooShort: input.validity.tooShort,
        message: input.validationMessage,
      }));
      assert.equal(validity.tooShort, true);
      assert.notEqual(validity.message, '');
    });
  }

  // Any request from those clicks would be logged before the next poll's.
  await s.expectReply('/status', () => s.tick(1500));
  assert.deepEqual(s.actions(), ['/status', '/status']);
  assert.deepEqual(s.service.requests, []);
  assert.equal(await s.view(), 'signin');
});

test('changing the password clears both fields, whether the service accepts it or not', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  await s.signIn();
  await page.click('summary');

  const cases = [
    { name: 'accepted', answer: null, notice: 'Password changed.' },
    {
      name: 'refused',
      answer: { status: 403, body: { error: 'Current password is incorrect.' } },
      notice: 'Current password is incorrect.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      if (c.answer) s.service.answer('POST /v1/auth/password', c.answer);
      await page.fill('#current', 'hull-plating-7');
      await page.fill('#replacement', 'reactor-core-9');
      await s.expectReply('/password', () => page.click('text=Save password'));

      assert.equal(await s.notice(), c.notice);
      assert.equal(await s.value('#current'), '');
      assert.equal(await s.value('#replacement'), '');
      assert.equal(s.requestsTo('/password').at(-1).body, '{"current":"hull-plating-7","password":"reactor-core-9"}');
      assert.equal(await s.view(), 'ready');
    });
  }
  assert.equal(s.service.received('POST /v1/auth/password').length, 2);
});

test('a double click sends one request, and the poll waits while it is in flight', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  const held = s.service.hold('POST /v1/auth/login');
  await page.fill('#username', 'vexa');
  await page.fill('#password', 'hull-plating-7');
  await page.dblclick(signInButton);
  await held.arrived;

  assert.ok((await s.buttonsDisabled()).every((disabled) => disabled), 'every button disabled while busy');
  await s.tick(3000); // two polling periods: both polls are dropped, not queued

  await s.expectReply('/login', () => held.release());
  assert.equal(await s.view(), 'ready');
  await s.expectReply('/status', () => s.tick(1500));
  assert.deepEqual(s.actions(), ['/status', '/login', '/status']);
  assert.equal(s.service.received('POST /v1/auth/login').length, 1);
});
