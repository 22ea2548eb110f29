// What every browser test of the page shares: a loopback HTTP server for page/, Debian's Chromium
// driven by playwright-core, the launcher's page interface over a stand-in channel, the recorded
// answers of a ready install, and small assertion helpers.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const PAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const STAND_IN = await readFile(path.join(PAGE_DIR, 'tests/support/shell-stand-in.js'), 'utf8');
// The launcher's own page interface, which the stand-in runs over its stand-in channel.
const PAGE_INTERFACE = await readFile(path.join(PAGE_DIR, '../src/shell/page_interface.js'), 'utf8');

const CHROMIUM = process.env.SKARNWOLD_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Serves page/ on 127.0.0.1 as the shell serves the embedded page: a path that is not there is
// answered with index.html.
async function startServer() {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let relative = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    let file = path.resolve(PAGE_DIR, relative);
    if (!file.startsWith(PAGE_DIR + path.sep)) file = path.join(PAGE_DIR, 'index.html');
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
    } catch {
      file = path.join(PAGE_DIR, 'index.html');
    }
    const body = await readFile(file);
    response.writeHead(200, {
      'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
      'cache-control': 'no-store',
    });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// One browser and one server for a test file; each open() gets a fresh browser context.
export async function startHarness() {
  const { server, origin } = await startServer();
  // Playwright itself starts Chromium with a fresh, temporary --user-data-dir of its own; this
  // folder is only Chromium's scratch space and goes with the harness.
  const scratch = await mkdtemp(path.join(tmpdir(), 'skarnwold-page-'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, HOME: scratch, TMPDIR: scratch },
  });
  const contexts = new Set();

  async function open(options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport || { width: 1360, height: 860 },
      locale: 'en-US',
      timezoneId: 'UTC',
      reducedMotion: options.reducedMotion || 'no-preference',
    });
    contexts.add(context);
    const page = await context.newPage();
    const consoleMessages = [];
    const pageErrors = [];
    page.on('console', (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
    page.on('pageerror', (error) => pageErrors.push(error));
    page.consoleMessages = consoleMessages;
    page.pageErrors = pageErrors;
    if (options.clock !== false) await page.clock.install({ time: options.time ?? NOW });
    const config = {
      answers: { ...defaultAnswers(), ...(options.answers || {}) },
      settings: options.settings || SETTINGS,
      update: options.update ?? null,
      without: options.without || [],
      openUrlError: options.openUrlError,
      relaunchError: options.relaunchError,
      copyTextError: options.copyTextError,
    };
    await page.addInitScript({ content: TOAST_RECORDER });
    // A test's own script, run before the page's (to watch something from the first moment).
    if (options.init) await page.addInitScript({ content: options.init });
    if (options.shell !== false) {
      await page.addInitScript({ content: `${STAND_IN}\ninstallShellStandIn(${JSON.stringify(config)}, ${JSON.stringify(PAGE_INTERFACE)});` });
    }
    await page.goto(`${origin}/${options.path || 'index.html'}`);
    if (options.waitForStartup !== false && options.shell !== false) {
      await eventually(async () => {
        const commands = await page.evaluate(() => window.__shell.commands());
        assert.ok(commands.includes('get_setup_state') && commands.includes('get_preflight'), 'start-up not done');
      });
      await settle(page);
    }
    return page;
  }

  async function close() {
    for (const context of contexts) await context.close().catch(() => {});
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
    await rm(scratch, { recursive: true, force: true });
  }

  return { open, close, origin, browser };
}

// The fake clock's start: Saturday 14 March 2026, 15:07:00 UTC (3:07 PM in the tests' en-US, UTC).
export const NOW = new Date('2026-03-14T15:07:00Z');
export const NOW_UNIX = Math.floor(NOW.getTime() / 1000);

export const SETTINGS = {
  loginServer: 'login.skarnwold.test:5999',
  siteBaseUrl: 'https://site.skarnwold.test',
  discordInviteUrl: 'https://chat.skarnwold.test/invite',
};

// What the real commands answer for a ready install, recorded by tests/commands/page_fixtures_test.cpp
// (which fails when a command's answer and its file part ways).
const FIXTURES = path.join(PAGE_DIR, 'tests/fixtures');
const fixture = async (command) => JSON.parse(await readFile(path.join(FIXTURES, `${command}.json`), 'utf8'));

export const READY_STATE = await fixture('get_setup_state');

export const FRESH_STATE = {
  ...READY_STATE,
  whisky_installed: false,
  prefix_ready: false,
  client_installed: false,
  eqhost_set: false,
  ready: false,
  wine_installed: false,
};

export const READY_PREFLIGHT = await fixture('get_preflight');

export const CATALOGUE = await fixture('get_mod_packs');

const MOD_STATE = await fixture('get_mod_state');
const VERIFIED = await fixture('verify_install');

// launch_eq's failure when the game closes right after it started (Wine ended at once).
export const LAUNCH_EARLY_EXIT = await fixture('launch_eq_early_exit');

export const PATCH_NOTES = [
  {
    date: '2026-03-12',
    title: 'Spring Tides',
    body: '## Zones\n- **Kedge Keep** reopened\n- Faster *boat* schedules\n\nUse `/camp` before patching.',
  },
  { date: '2026-02-27', title: 'Hotfix', body: 'Fixed a crash when zoning into Velious.' },
  { date: '2026-02-10', title: 'Velmoor UI 1.2', body: '### Interface\n* New spell bar skin' },
];

export function defaultAnswers() {
  return {
    get_server_status: {
      value: {
        online: true,
        players: 42,
        uptime_seconds: 93784,
        server_name: 'Skarnwold',
        host: 'login.skarnwold.test:5999',
        last_check_unix: NOW_UNIX,
      },
    },
    get_mod_state: { value: MOD_STATE },
    get_mod_packs: { value: CATALOGUE },
    get_patch_notes: { value: PATCH_NOTES },
    get_last_character: { value: null },
    get_platform: { value: 'macos' },
    get_preflight: { value: READY_PREFLIGHT },
    get_setup_state: { value: READY_STATE },
    check_for_updates: { value: { manifest_version: '2026.03.1', files_to_update: [], total_bytes: 0 } },
    apply_updates: { value: 0 },
    launch_eq: { value: null },
    get_game_state: { value: { playing: false } },
    verify_install: { value: VERIFIED },
    set_mod_state: { value: null },
    download_mod_pack: { pending: true },
    setup_wine_prefix: { pending: true },
    download_base_client: { pending: true },
    setup_eqhost: { value: null },
    open_whisky_download: { value: null },
    set_eq_dir: { value: 'C:\\Games\\Skarnwold' },
  };
}

// Retries an assertion until it passes or the time is up (real time, not the page's fake clock).
export async function eventually(check, { timeout = 10000, interval = 20 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, interval));
    }
  }
}

// Lets the page's pending promise callbacks run (they need no timer, so this works with a paused
// fake clock too).
export async function settle(page) {
  for (let round = 0; round < 5; round += 1) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }
}

export async function text(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

export async function expectText(page, selector, expected) {
  await eventually(async () => assert.equal(await text(page, selector), expected));
}

export async function calls(page, command) {
  const all = await page.evaluate(() => window.__shell.calls);
  return command ? all.filter((call) => call.command === command) : all;
}

export async function setAnswer(page, command, rule) {
  await page.evaluate(([name, answer]) => {
    window.__shell.answers[name] = answer;
  }, [command, rule]);
}

export async function emit(page, event, payload) {
  await page.evaluate(([name, data]) => window.__shell.emit(name, data), [event, payload]);
  await settle(page);
}

export async function resolveCall(page, command, value) {
  await eventually(async () => assert.ok(await page.evaluate((name) => window.__shell.pendingCount(name), command)));
  await page.evaluate(([name, answer]) => window.__shell.resolve(name, answer), [command, value]);
  await settle(page);
}

export async function rejectCall(page, command, error) {
  await eventually(async () => assert.ok(await page.evaluate((name) => window.__shell.pendingCount(name), command)));
  await page.evaluate(([name, text]) => window.__shell.reject(name, text), [command, error]);
  await settle(page);
}

// Notes the text of each toast as it shows. The toast hides after 2.4 s of real time, which a check
// on a busy machine can miss; expectToast then still knows what the last toast said.
// Every text a toast showed is kept in order, for tests that check what was never toasted.
const TOAST_RECORDER = `window.__toasts = [];
new MutationObserver(() => {
  const toast = document.getElementById('toast');
  if (!toast?.classList.contains('show')) return;
  window.__lastToast = toast.textContent;
  if (window.__toasts.at(-1) !== toast.textContent) window.__toasts.push(toast.textContent);
}).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });`;

export async function toast(page) {
  return page.evaluate(() => {
    const element = document.getElementById('toast');
    return { text: element.textContent, shown: element.classList.contains('show') };
  });
}

// The toast shows `expected` now, or showed it last and has hidden since.
export async function expectToast(page, expected) {
  await eventually(async () => {
    const now = await toast(page);
    const last = { text: await page.evaluate(() => window.__lastToast ?? null), shown: true };
    assert.deepEqual(now.shown ? now : last, { text: expected, shown: true });
  });
}

// Every toast the page has shown so far, in order.
export function toastsShown(page) {
  return page.evaluate(() => window.__toasts);
}

export function consoleTexts(page) {
  return page.consoleMessages.map((message) => message.text);
}

export async function expectConsole(page, prefix) {
  await eventually(() =>
    assert.ok(
      consoleTexts(page).some((line) => line.startsWith(prefix)),
      `no console line starting with "${prefix}" in ${JSON.stringify(consoleTexts(page))}`,
    ),
  );
}

// The drawn share of a progress bar and the percentage its text and its value say, at one moment.
export async function barAndText(page, bar, label) {
  return page.evaluate(
    ([barSelector, labelSelector]) => {
      const element = document.querySelector(barSelector);
      const fill = element.querySelector('.step-bar-fill');
      const said = document.querySelector(labelSelector).textContent.match(/(\d+)%/);
      return {
        drawn: Math.round((fill.getBoundingClientRect().width * 100) / element.getBoundingClientRect().width),
        value: Number(element.getAttribute('aria-valuenow')),
        text: said ? Number(said[1]) : null,
      };
    },
    [bar, label],
  );
}

// Imports one of the page's modules in the page and calls an exported function.
export async function callModule(page, module, name, ...args) {
  return page.evaluate(
    async ([modulePath, exported, values]) => (await import(modulePath))[exported](...values),
    [`/js/${module}`, name, args],
  );
}

export function assertNoPageErrors(page) {
  assert.deepEqual(page.pageErrors.map(String), []);
}

// Stops the page's fake clock where it is now; resolves with that time in milliseconds. Timers
// then fire only through page.clock.runFor.
export async function pauseClock(page) {
  const now = (await page.evaluate(() => Date.now())) + 2000;
  await page.clock.pauseAt(now);
  return now;
}

// The page's way of writing a time of day, for expectations (the tests run in en-US and UTC).
export function timeOfDay(milliseconds) {
  return new Date(milliseconds).toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', timeZone: 'UTC' });
}

// Chooses a performance preset as a player does: opens the page's list and clicks the choice.
export async function choosePreset(page, value) {
  await page.click('#perf-preset');
  await page.click(`#perf-preset-list [role="option"][data-value="${value}"]`);
}

// The performance preset shown as chosen.
export function chosenPreset(page) {
  return page.getAttribute('#perf-preset', 'data-value');
}
