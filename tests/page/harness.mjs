// What every page test stands on: Debian's Chromium driven by playwright-core, the built launcher
// started with --no-open against a fake account service, and the page opened at the address the
// launcher prints. The page's clock is installed and paused, so its 1500 ms poll runs only when a
// test moves time on (session.tick); nothing races a click.
//
// Everything stays on this machine: the launcher and the fake listen on 127.0.0.1, and Chromium
// resolves no host name at all.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { FakeAccountService } from './fake_account_service.mjs';

const launcherPath = process.env.QUARRYDON_LAUNCHER;
const pageLine = /^Quarrydon launcher: (http:\/\/127\.0\.0\.1:\d+\/([0-9a-f]{64})\/)$/m;

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', // the tests run as root
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
}

// Starts the launcher (with any further arguments) and resolves once it has printed its page line. Its process is killed when
// the test ends, and when this runner exits, whatever happens in between.
export async function startLauncher(t, backendUrl, args = []) {
  if (!launcherPath) throw new Error('QUARRYDON_LAUNCHER must name the built launcher');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrydon-page-'));
  // A copy of its own, so no launcher.json beside the built one changes what it does. Its own
  // settings name no release manifest: Play runs no update unless a test passes --manifest, and
  // the launcher never reaches for the public one.
  const launcherCopy = path.join(home, 'quarrydon-launcher');
  fs.copyFileSync(launcherPath, launcherCopy);
  fs.chmodSync(launcherCopy, 0o755);
  fs.writeFileSync(path.join(home, 'launcher.json'), '{"manifest":""}');
  const child = spawn(launcherCopy, ['--no-open', '--backend', backendUrl, ...args], {
    cwd: home,
    env: { ...process.env, HOME: home, XDG_STATE_HOME: path.join(home, 'state') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const killAtExit = () => child.kill('SIGKILL');
  process.once('exit', killAtExit);
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    process.off('exit', killAtExit);
    fs.rmSync(home, { recursive: true, force: true });
  });

  let output = '';
  child.stderr.setEncoding('utf8').on('data', (text) => (output += text));
  const address = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8').on('data', (text) => {
      output += text;
      const found = pageLine.exec(output);
      if (found) resolve({ url: found[1], token: found[2] });
    });
    exited.then(({ code, signal }) =>
      reject(new Error(`launcher ended (${code ?? signal}) before printing its page line:\n${output}`)));
    setTimeout(() => reject(new Error(`no page line from the launcher after 10 s:\n${output}`)), 10_000).unref();
  });
  return { ...address, process: child, exited };
}

// Saves a full-page screenshot into the folder named by QUARRYDON_SCREENSHOTS, when it is set.
export async function screenshot(page, name) {
  const folder = process.env.QUARRYDON_SCREENSHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name), fullPage: true });
}

// One test's world: fake service, launcher, a fresh browser context and the page, loaded and
// showing the answer to its first "/status". `args(service)` gives further launcher arguments.
export async function openSession(t, browser, args = () => []) {
  const service = await FakeAccountService.start();
  t.after(() => service.close());
  const launcher = await startLauncher(t, service.url, args(service));
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();

  // Every request the page makes, in order; the launcher's own origin is the only one it may use.
  const sent = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    sent.push({
      method: request.method(),
      origin: url.origin,
      path: url.pathname,
      headers: request.headers(),
      body: request.postData(),
    });
  });
  // Script errors, and anything the Content-Security-Policy refused.
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) problems.push(message.text());
  });
  t.after(() => assert.deepEqual(problems, [], 'script errors or refused content on the page'));
  page.setDefaultTimeout(10_000);

  // Paused from the first moment: the page's interval fires only inside session.tick.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const firstStatus = page.waitForResponse((response) => new URL(response.url()).pathname === '/status');
  await page.goto(launcher.url);
  await firstStatus;

  return new Session({ service, launcher, page, sent });
}

class Session {
  constructor({ service, launcher, page, sent }) {
    Object.assign(this, { service, launcher, page, sent });
  }

  // The action paths the page has posted so far, the page load excluded.
  actions() {
    return this.sent.filter((request) => request.method === 'POST').map((request) => request.path);
  }

  // Moves the page's clock on, running the poll for every 1500 ms that pass.
  async tick(ms) {
    await this.page.clock.runFor(ms);
  }

  // Runs `act` and waits for the launcher's answer to the page's next request to `action`.
  async expectReply(action, act) {
    const reply = this.page.waitForResponse((response) => new URL(response.url()).pathname === action);
    await act();
    const response = await reply;
    // "busy" is the page script's own flag: it drops once the answer is on the page.
    await this.until(() => !busy);
    return response;
  }

  // Polls a condition in the page from here: the page's own timers are paused.
  async until(condition, arg) {
    const deadline = Date.now() + 10_000;
    while (!(await this.page.evaluate(condition, arg))) {
      if (Date.now() > deadline) throw new Error(`the page never reached: ${condition}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Lets any request the page has just sent reach the log before a test says that none was sent.
  async settle() {
    await new Promise((resolve) => setTimeout(resolve, 250));
  }

  // The page's requests to one action path, as sent.
  requestsTo(action) {
    return this.sent.filter((request) => request.path === action);
  }

  value(selector) {
    return this.page.inputValue(selector);
  }

  notice() {
    return this.page.locator('#notice').textContent();
  }

  // Which of the two views shows, or 'both'/'none' when the page lost track.
  async view() {
    const signin = await this.page.locator('#signin').isVisible();
    const ready = await this.page.locator('#ready').isVisible();
    if (signin && ready) return 'both';
    if (signin) return 'signin';
    return ready ? 'ready' : 'none';
  }

  async buttonsDisabled() {
    return this.page.locator('button').evaluateAll((buttons) => buttons.map((button) => button.disabled));
  }

  async signIn(username = 'vexa', password = 'hull-plating-7') {
    await this.page.fill('#username', username);
    await this.page.fill('#password', password);
    await this.expectReply('/login', () => this.page.click('#account button.primary'));
  }
}
