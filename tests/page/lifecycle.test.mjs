// The page over a launcher run in Chromium: the stored document and the one served, the 1500 ms
// status poll, "/progress" while Play is in flight, closing the launcher, and a launcher that is
// killed under the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { FakeAccountService } from './fake_account_service.mjs';
import { launchBrowser, openSession, startLauncher } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

test('the stored page holds the token placeholder once; the launcher serves it filled in', async (t) => {
  const stored = fs.readFileSync(new URL('../../src/web/launcher_page.html', import.meta.url), 'utf8');
  assert.equal(stored.split('__TOKEN__').length - 1, 1);
  assert.match(stored, /const token = "__TOKEN__";/);

  const service = await FakeAccountService.start();
  t.after(() => service.close());
  const launcher = await startLauncher(t, service.url);
  const response = await fetch(launcher.url);
  assert.equal(response.status, 200);
  const served = await response.text();
  assert.ok(!served.includes('__TOKEN__'));
  assert.equal(served, stored.replace('__TOKEN__', launcher.token), 'the launcher serves this document');
});

test('the page asks for /status when it loads, then every 1500 ms', async (t) => {
  const s = await openSession(t, browser);
  const [first] = s.requestsTo('/status');
  assert.equal(first.method, 'POST');
  assert.equal(first.origin, new URL(s.launcher.url).origin);
  assert.equal(first.headers['content-type'], 'application/json');
  assert.equal(first.headers['x-launcher-token'], s.launcher.token);
  assert.equal(first.body, '{}');

  await s.tick(1499);
  await s.settle();
  assert.deepEqual(s.actions(), ['/status']);
  await s.expectReply('/status', () => s.tick(1));
  await s.expectReply('/status', () => s.tick(1500));
  assert.deepEqual(s.actions(), ['/status', '/status', '/status']);
  assert.ok(s.sent.every((request) => request.origin === first.origin), 'nothing but the launcher');
});

test('while Play is in flight the page polls /progress instead, then shows how Play ended', async (t) => {
  const s = await openSession(t, browser);
  const { page } = s;
  await s.signIn();
  const held = s.service.hold('GET /v1/hangar');
  const reply = s.page.waitForResponse((response) => new URL(response.url()).pathname === '/play');
  await page.click('#play');
  await held.arrived;
  assert.ok((await s.buttonsDisabled()).every((disabled) => disabled), 'every button disabled while busy');

  const progress = page.waitForResponse((response) => new URL(response.url()).pathname === '/progress');
  await s.tick(1500);
  await progress;
  const [request] = s.requestsTo('/progress');
  assert.equal(request.method, 'POST');
  assert.equal(request.headers['x-launcher-token'], s.launcher.token);
  assert.equal(request.headers['content-type'], undefined);
  assert.equal(request.body, null);
  // No update runs, so the progress line is empty and the notice stays as it was.
  assert.equal(await s.notice(), 'Ready to play.');

  held.release();
  const answer = await (await reply).json();
  await s.until(() => !busy);
  assert.equal(await s.notice(), answer.error ?? answer.notice);

  await s.expectReply('/status', () => s.tick(1500));
  assert.deepEqual(s.actions(), ['/status', '/login', '/play', '/progress', '/status']);
});

test("an update's progress line reaches the notice while Play is in flight", async (t) => {
  const s = await openSession(t, browser, (service) => ['--manifest', `${service.url}/manifest.json`]);
  await s.signIn();
  const held = s.service.hold('GET /manifest.json');
  const reply = s.page.waitForResponse((response) => new URL(response.url()).pathname === '/play');
  await s.page.click('#play');
  await held.arrived;

  const progress = s.page.waitForResponse((response) => new URL(response.url()).pathname === '/progress');
  await s.tick(1500);
  assert.deepEqual(await (await progress).json(), { notice: 'Checking for updates\u2026' });
  await s.until(() => document.getElementById('notice').textContent === 'Checking for updates\u2026');

  held.release(); // the service has no manifest: a 404
  await reply;
  await s.until(() => !busy);
  assert.equal(await s.notice(), 'Release manifest unavailable');
});

test('while the game runs Close launcher and Sign out stay disabled; its exit enables them', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrydon-game-'));
  const game = path.join(folder, 'game');
  // It ends well when told to (a file beside it), and says who it is so that a failed test can
  // still end it; it never outlives two minutes.
  fs.writeFileSync(
    game,
    '#!/bin/sh\necho $$ > "$0.pid"\ni=0\n' +
      'while [ ! -e "$0.stop" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n',
    { mode: 0o755 },
  );
  t.after(() => {
    try {
      process.kill(Number(fs.readFileSync(`${game}.pid`, 'utf8')), 'SIGKILL');
    } catch {
      // never started, or already gone
    }
    fs.rmSync(folder, { recursive: true, force: true });
  });

  const s = await openSession(t, browser, () => ['--game', game]);
  await s.signIn();
  await s.expectReply('/play', () => s.page.click('#play'));
  assert.equal(await s.notice(), 'Game running.');
  const closeAndSignOut = () =>
    Promise.all([s.page.locator('#close').isDisabled(), s.page.locator('#logout').isDisabled()]);
  assert.deepEqual(await closeAndSignOut(), [true, true]);
  await s.expectReply('/status', () => s.tick(1500));
  assert.deepEqual(await closeAndSignOut(), [true, true], 'still disabled after a poll');

  fs.writeFileSync(`${game}.stop`, '');
  // The next poll after the exit brings the buttons back.
  const deadline = Date.now() + 10_000;
  while ((await s.notice()) !== 'Game closed. Ready to play.' && Date.now() < deadline)
    await s.expectReply('/status', () => s.tick(1500));
  assert.equal(await s.notice(), 'Game closed. Ready to play.');
  assert.deepEqual(await closeAndSignOut(), [false, false]);
});

test('after Close launcher the page says so and sends nothing more', async (t) => {
  const s = await openSession(t, browser);
  await s.expectReply('/close', () => s.page.click('#close'));
  assert.equal(await s.notice(), 'Launcher closed. You can close this tab.');
  assert.deepEqual(await s.launcher.exited, { code: 0, signal: null });

  const sentBefore = s.sent.length;
  for (let period = 0; period < 4; period++) await s.tick(1500);
  await s.settle();
  assert.equal(s.sent.length, sentBefore);
  assert.equal(await s.notice(), 'Launcher closed. You can close this tab.');
});

test("when the launcher is killed the poll shows the browser's network error and goes on", async (t) => {
  const s = await openSession(t, browser);
  s.launcher.process.kill('SIGKILL');
  await s.launcher.exited;
  const networkError = await s.page.evaluate(() =>
    fetch('/status', { method: 'POST' }).then(() => 'answered', (error) => error.message));
  assert.ok(networkError !== 'answered' && networkError !== '', networkError);

  await s.tick(1500);
  await s.until((text) => document.getElementById('notice').textContent === text, networkError);
  assert.ok((await s.buttonsDisabled()).every((disabled) => !disabled), 'buttons enabled for a retry');

  const polls = s.requestsTo('/status').length;
  await s.tick(1500);
  await s.settle();
  assert.equal(s.requestsTo('/status').length, polls + 1, 'still polling');
  assert.equal(await s.notice(), networkError);
});
