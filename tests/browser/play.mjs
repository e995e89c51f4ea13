// Plays through tamblor in headless Chromium, as a player would: logs in
// through the game's form, plays in the game's frames, watches the chat poll,
// opens the log viewer and reloads after the binary has been restarted.
//
// The browser end-to-end test (browser_end_to_end_test.cpp) runs the fake
// game site and the binary and starts this script with:
//   TAMBLOR_URL      the binary's address, "http://localhost:PORT/"
//   CONTROL_URL      the test's own address; a GET of "restart" there restarts
//                    the binary and answers "restarted" once it serves again
//   LOGIN_NAME, LOGIN_PASSWORD   what the player types into the login form
//   OUTPUT_DIR       where the screenshots go
//   PROFILE_DIR      a new, empty directory for Chromium's profile
//   TAMBLOR_CHROMIUM the browser to drive (default: chromium on PATH)
//
// Exits 0 when every step passed. On a failure it prints the browser's
// console messages and the text of the last page, and exits 1.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

// Every wait of a step is bounded by this; the whole run by the second.
const STEP_TIMEOUT_MS = 5000;
const WHOLE_RUN_TIMEOUT_MS = 45000;

const settings = {
  tamblor: requiredSetting('TAMBLOR_URL'),
  control: requiredSetting('CONTROL_URL'),
  loginName: requiredSetting('LOGIN_NAME'),
  password: requiredSetting('LOGIN_PASSWORD'),
  outputDir: requiredSetting('OUTPUT_DIR'),
  profileDir: requiredSetting('PROFILE_DIR'),
};

function requiredSetting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// The browser: TAMBLOR_CHROMIUM when set, else the first chromium on PATH.
function chromiumExecutable() {
  if (process.env.TAMBLOR_CHROMIUM) return process.env.TAMBLOR_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH: install the chromium package or name the browser in TAMBLOR_CHROMIUM');
}

// Settles with the promise, or fails after the time with a message saying what
// was awaited.
function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

const consoleMessages = [];
let browser;
let gamePage;
const openPages = [];
let currentStep = 'start';
let screenshots = 0;

// Collects what the browser reports for a page, shown when a step fails.
function watch(page, label) {
  openPages.push({ page, label });
  page.on('console', (message) =>
    consoleMessages.push(`[${label}] console.${message.type()}: ${message.text()} (${message.location().url ?? ''})`));
  page.on('pageerror', (error) => consoleMessages.push(`[${label}] page error: ${error.message}`));
  page.on('requestfailed', (request) =>
    consoleMessages.push(`[${label}] request failed: ${request.method()} ${request.url()}: ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400) consoleMessages.push(`[${label}] answer ${response.status()}: ${response.url()}`);
  });
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  page.setDefaultNavigationTimeout(STEP_TIMEOUT_MS);
}

async function screenshot(page, name) {
  screenshots += 1;
  const file = path.join(settings.outputDir, `${String(screenshots).padStart(2, '0')}-${name}.png`);
  await within(STEP_TIMEOUT_MS, `screenshot ${name}`, page.screenshot({ path: file }));
  console.log(`screenshot: ${file}`);
}

async function step(name, action) {
  currentStep = name;
  const started = Date.now();
  await action();
  console.log(`ok: ${name} (${Date.now() - started} ms)`);
}

function pane(name) {
  const frame = gamePage.frames().find((candidate) => candidate.name() === name);
  expect(frame, `the game page has no frame "${name}"; its frames: ${gamePage.frames().map((f) => f.url()).join(', ')}`);
  return frame;
}

// Waits until the pane shows the path and has loaded.
async function paneLoaded(name, pathname) {
  await gamePage.waitForFunction(
    (paneName, expected) => {
      const pane = window.frames[paneName];
      return pane !== undefined && pane.location.pathname === expected && pane.document.readyState === 'complete';
    },
    { timeout: STEP_TIMEOUT_MS },
    name,
    pathname,
  );
}

// The page count that the printer hook marks the main pane with.
async function markedPageCount() {
  const mark = await pane('mainpane').$eval('#tamblor-mark', (element) => element.textContent);
  const found = /page (\d+) of this ascension/.exec(mark);
  expect(found, `the printer's mark does not show a page count: ${JSON.stringify(mark)}`);
  return Number(found[1]);
}

// Clicks a link of the main pane and waits for the pane's next page.
async function followInMainPane(selector, pathname) {
  const main = pane('mainpane');
  await Promise.all([main.waitForNavigation({ waitUntil: 'load' }), main.click(selector)]);
  await paneLoaded('mainpane', pathname);
}

async function play() {
  fs.mkdirSync(settings.outputDir, { recursive: true });
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium refuses to run as root inside its sandbox.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({
    executablePath: chromiumExecutable(),
    headless: true,
    userDataDir: settings.profileDir,
    args,
    timeout: 15000,
    protocolTimeout: 15000,
  });
  gamePage = await browser.newPage();
  watch(gamePage, 'game');

  await step('the login page', async () => {
    await gamePage.goto(settings.tamblor, { waitUntil: 'load' });
    await gamePage.waitForSelector('form[name=login] #loginname');
    await gamePage.type('#loginname', settings.loginName);
    await gamePage.type('#password', settings.password);
    await screenshot(gamePage, 'login');
  });

  await step('log in through the form into the frames', async () => {
    await Promise.all([gamePage.waitForNavigation({ waitUntil: 'load' }), gamePage.click('#login')]);
    const landed = new URL(gamePage.url());
    expect(landed.pathname === '/game.php', `the login landed on ${gamePage.url()}, not on /game.php`);
    await paneLoaded('mainpane', '/main.php');
    await paneLoaded('charpane', '/charpane.php');
    const character = await pane('charpane').$eval('body', (body) => body.innerText);
    expect(character.includes(settings.loginName), `the character pane does not name ${settings.loginName}: ${character}`);
    await pane('mainpane').waitForSelector('#tamblor-mark');
    await screenshot(gamePage, 'game');
  });

  let count = 0;
  const zonesPlayed = [];
  await step('three clicks on game links, the page count rising by one each', async () => {
    count = await markedPageCount();
    const clicks = [
      ['#zone-1', '/adventure.php'],
      ['#zone-2', '/adventure.php'],
      ['#main-map', '/main.php'],
    ];
    for (const [selector, pathname] of clicks) {
      const name = await pane('mainpane').$eval(selector, (link) => link.textContent);
      if (pathname === '/adventure.php') zonesPlayed.push(name);
      await followInMainPane(selector, pathname);
      const next = await markedPageCount();
      expect(next === count + 1, `after clicking ${selector} the page count is ${next}, not ${count + 1}`);
      count = next;
    }
    await screenshot(gamePage, 'played');
  });

  await step('the chat poll shows the chat hook mark', async () => {
    const main = pane('mainpane');
    await main.waitForSelector('#chat #tamblor-chat-mark');
    const chat = await main.$eval('#chat', (element) => element.innerText);
    expect(chat.includes('Alice: hello'), `the chat shows ${JSON.stringify(chat)}, not the game's chat line`);
    await screenshot(gamePage, 'chat');
  });

  await step('the log viewer lists this ascension and summarises it', async () => {
    const logs = await browser.newPage();
    watch(logs, 'logs');
    const answer = await logs.goto(new URL('custom-logs', settings.tamblor).href, { waitUntil: 'load' });
    expect(answer.status() === 200, `/custom-logs answered ${answer.status()}`);
    const link = await logs.$(`a[href^="custom-logs?which=${settings.loginName}-"]`);
    expect(link, `the log index has no log of ${settings.loginName}: ${await logs.$eval('body', (b) => b.innerText)}`);
    await screenshot(logs, 'logs');
    const [summary] = await Promise.all([logs.waitForNavigation({ waitUntil: 'load' }), link.click()]);
    expect(summary.status() === 200, `the log summary answered ${summary.status()}`);
    // One line per turn spent; the turn still going on is left out.
    const lines = await logs.$eval('pre', (pre) => pre.innerText);
    const named = zonesPlayed.map((zone) => lines.indexOf(zone));
    expect(named.every((at, i) => at >= 0 && (i === 0 || at > named[i - 1])),
      `the log summary does not name ${zonesPlayed.join(', ')} in turn: ${JSON.stringify(lines)}`);
    await screenshot(logs, 'log-summary');
    await logs.close();
    openPages.splice(openPages.findIndex((open) => open.page === logs), 1);
  });

  await step('a reload after a restart of the binary keeps the count', async () => {
    const restart = await fetch(new URL('restart', settings.control), { signal: AbortSignal.timeout(20000) });
    const restarted = await restart.text();
    expect(restart.ok && restarted === 'restarted', `the restart failed: ${restarted}`);
    const main = pane('mainpane');
    await main.goto(main.url(), { waitUntil: 'load' });
    await paneLoaded('mainpane', '/main.php');
    const after = await markedPageCount();
    expect(after === count + 1, `after the restart the reloaded page shows the count ${after}, not ${count + 1}`);
    await screenshot(gamePage, 'after-restart');
  });
}

// The text of every frame of every open page, for the failure report.
async function lastPagesText() {
  const parts = [];
  for (const { page, label } of openPages) {
    for (const frame of page.frames()) {
      let text;
      try {
        text = await within(2000, 'page text', frame.evaluate(() => document.documentElement?.innerText ?? ''));
      } catch (error) {
        text = `(unreadable: ${error.message})`;
      }
      parts.push(`--- [${label}] ${frame.name() || 'top'} ${frame.url()}\n${text}`);
    }
  }
  return parts.join('\n');
}

async function reportFailure(error) {
  console.log(`FAILED at step "${currentStep}": ${error.stack ?? error}`);
  console.log(`browser console messages:${consoleMessages.length === 0 ? ' none' : ''}`);
  for (const line of consoleMessages) console.log(`  ${line}`);
  if (browser) {
    console.log("last page's text:");
    console.log(await lastPagesText());
    if (gamePage) {
      try {
        await screenshot(gamePage, 'failure');
      } catch (shotError) {
        console.log(`no failure screenshot: ${shotError.message}`);
      }
    }
  }
}

async function closeBrowser() {
  if (!browser) return;
  try {
    await within(5000, 'closing the browser', browser.close());
  } catch {
    browser.process()?.kill('SIGKILL');
  }
}

let failed = false;
try {
  await within(WHOLE_RUN_TIMEOUT_MS, 'the whole browser run', play());
} catch (error) {
  failed = true;
  await reportFailure(error);
}
await closeBrowser();
console.log(failed ? 'browser test failed' : 'browser test passed');
process.exit(failed ? 1 : 0);
