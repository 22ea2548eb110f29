// The whole launcher from an empty home folder: the real window of a test build in its Linux
// flavour, driven through WebKit's WebDriver, against nginx serving what the operator's tools
// published, with Debian's Wine found where Debian puts it. The steps run in order, each on what the one before left, and
// each leaves a screenshot in the artefact folder.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFile, lstat, mkdir, mkdtemp, readFile, readlink, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, run } from '../support/processes.mjs';
import { By, Capabilities, WebDriver } from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.SKARNWOLD_E2E_BUILD;
const LAUNCHER = process.env.SKARNWOLD_E2E_LAUNCHER;
const ARTEFACTS = process.env.SKARNWOLD_E2E_ARTEFACTS || path.join(tmpdir(), 'skarnwold-e2e');
const DEBIAN_WINE = '/usr/lib/wine/wine64';
// Wine under a virtual screen needs its time: booting a prefix takes tens of seconds on a busy
// machine.
const LONG = 300_000;

const missing = [
  ['the build (SKARNWOLD_E2E_BUILD)', BUILD],
  ['the launcher (SKARNWOLD_E2E_LAUNCHER)', LAUNCHER],
  ['WebKitWebDriver (webkit2gtk-driver)', existsSync('/usr/bin/WebKitWebDriver')],
  ["Debian's wine64", existsSync(DEBIAN_WINE)],
  ['Xvfb', existsSync('/usr/bin/Xvfb')],
  ['nginx', existsSync('/usr/sbin/nginx')],
].filter(([, present]) => !present);
const skip = missing.length ? `missing ${missing.map(([what]) => what).join(', ')} (scripts/deps installs them)` : false;

let work;
let home;
let data;
let logs;
let game;
let installed;
let driver;
let webDriverProcess;
let throttle;
let screenEnv;
let driverServer;
const processes = [];
const stops = [];

// Starts a program that runs for the whole test; it is stopped in after().
function start(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  child.output = () => output;
  processes.push(child);
  return child;
}

// A plain TCP relay in front of the host, which can slow what the host sends: TLS passes through it
// untouched (the launcher still checks the host's certificate), and it counts the bytes it relays
// to the launcher. For a download slow enough to be stopped half-way.
async function startThrottle(targetPort) {
  const state = { bytesPerSecond: 0, relayed: 0 };
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(targetPort, '127.0.0.1');
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => {
        sockets.delete(socket);
        client.destroy();
        upstream.destroy();
      });
    }
    client.pipe(upstream);
    upstream.on('data', (chunk) => {
      state.relayed += chunk.length;
      client.write(chunk);
      if (state.bytesPerSecond > 0) {
        upstream.pause();
        setTimeout(() => upstream.resume(), (chunk.length * 1000) / state.bytesPerSecond);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.port = server.address().port;
  state.stop = () => {
    for (const socket of sockets) socket.destroy();
    server.close();
  };
  return state;
}

async function startXvfb() {
  // No reset when the last client leaves: a client connecting during a reset is refused.
  const xvfb = start('Xvfb', [
    '-displayfd', '1', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset',
  ]);
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', () => reject(new Error(`Xvfb ended: ${xvfb.output()}`)));
  });
  return `:${number}`;
}

async function until(condition, what, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

async function screenshot(name) {
  await writeFile(path.join(ARTEFACTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

// Every text an element showed, in order: the page changes some texts faster than a poll sees.
async function watch(name, selector) {
  await driver.executeScript(
    `const [name, selector] = arguments;
     window.__seen ??= {};
     window.__watched ??= {};
     window.__seen[name] = [];
     window.__watched[name] = selector;
     const look = () => {
       for (const [key, css] of Object.entries(window.__watched)) {
         const text = document.querySelector(css)?.textContent ?? null;
         const seen = window.__seen[key];
         if (text !== null && seen[seen.length - 1] !== text) seen.push(text);
       }
     };
     if (!window.__observer) {
       window.__observer = new MutationObserver(look);
       window.__observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
     }
     look();`,
    name,
    selector,
  );
}

function seen(name) {
  return driver.executeScript('return window.__seen[arguments[0]] ?? [];', name);
}

async function isShown(selector) {
  const found = await driver.findElements(By.css(selector));
  return found.length > 0 && (await found[0].isDisplayed());
}

async function click(selector) {
  await (await driver.findElement(By.css(selector))).click();
}

// The element's own text, before styles change its case.
function text(selector) {
  return driver.executeScript('return document.querySelector(arguments[0])?.textContent ?? null;', selector);
}

before(async () => {
  if (skip) return;
  await mkdir(ARTEFACTS, { recursive: true });
  work = await mkdtemp(path.join(tmpdir(), 'skarnwold-e2e-'));
  home = path.join(work, 'home');
  data = path.join(home, '.local/share/skarnwold');
  logs = path.join(home, '.local/state/skarnwold');
  game = path.join(data, 'everquest_rof2');
  const port = await freePort();
  throttle = await startThrottle(port);
  stops.push(() => throttle.stop());
  const base = `https://localhost:${throttle.port}/`;

  // The newer release: a program that only notes that it was started, in place of a launcher.
  const next = path.join(work, 'next-launcher');
  await writeFile(next, '#!/bin/sh\necho "relaunched" > "$HOME/relaunched"\n', { mode: 0o755 });
  run(path.join(ROOT, 'scripts/demo-content'), [BUILD, path.join(work, 'content'), base, path.join(work, 'keys'), next]);
  // Beside the client archive and each pack, the digest the launcher checks it against before
  // unpacking it, as sha256sum writes it.
  for (const archive of ['patch/client/skarnwold-client-v1.1.zip', 'patch/mods/swz_core.tar.gz', 'patch/mods/velmoor_ui.tar.gz']) {
    const file = path.join(work, 'content/www', archive);
    const digest = createHash('sha256').update(await readFile(file)).digest('hex');
    assert.equal(await readFile(`${file}.sha256`, 'utf8'), `${digest}  ${path.basename(file)}\n`);
  }
  const host = path.join(work, 'host');
  run(path.join(ROOT, 'scripts/patch-host'), ['start', path.join(work, 'content/www'), host, String(port)]);
  stops.push(() => spawnSync(path.join(ROOT, 'scripts/patch-host'), ['stop', host]));

  // An empty home; the launcher finds Debian's Wine itself (the system Wine it tries last).
  await mkdir(home, { recursive: true });
  stops.push(() =>
    spawnSync('/usr/lib/wine/wineserver', ['-k'], {
      env: { ...process.env, WINEPREFIX: path.join(data, 'prefix') },
    }),
  );

  // The system's open program: notes what it was asked to show.
  const opener = path.join(work, 'open');
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$1" > ${JSON.stringify(path.join(work, 'opened'))}\n`, { mode: 0o755 });

  // The launcher runs from a copy, which the update replaces.
  await mkdir(path.join(work, 'bin'));
  installed = path.join(work, 'bin/skarnwold-launcher');
  await copyFile(LAUNCHER, installed);

  const display = await startXvfb();
  const driverPort = await freePort();
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    SKARNWOLD_PATCH_BASE_URL: base,
    SKARNWOLD_STATUS_URL: `${base}status.json`,
    SKARNWOLD_LAUNCHER_UPDATE_ENDPOINT: `${base}patch/launcher/manifest.json`,
    SKARNWOLD_CA_BUNDLE: path.join(host, 'ca.pem'),
    SKARNWOLD_UPDATE_PUBKEY: (await readFile(path.join(work, 'keys/pubkey-setting'), 'utf8')).trim(),
    SKARNWOLD_PLATFORM: 'linux',
    SKARNWOLD_SYSTEM_WINE: DEBIAN_WINE,
    // The XDG folders in their default places under the test's home, and no Wine on PATH.
    XDG_DATA_HOME: '',
    XDG_STATE_HOME: '',
    XDG_CACHE_HOME: '',
    PATH: '/usr/bin:/bin',
    SKARNWOLD_LOGIN_SERVER: '127.0.0.1:5999',
    SKARNWOLD_OPEN_PROGRAM: opener,
    UBSAN_OPTIONS: `print_stacktrace=1:suppressions=${path.join(ROOT, 'tests/e2e/webkit-ubsan.supp')}`,
  };
  delete env.WAYLAND_DISPLAY;
  screenEnv = env;
  webDriverProcess = start('/usr/bin/WebKitWebDriver', [`--port=${driverPort}`], { env });
  driverServer = `http://127.0.0.1:${driverPort}`;
  await until(async () => (await fetch(`${driverServer}/status`).catch(() => null))?.ok, 'WebKitWebDriver', 30_000).catch(
    (error) => {
      throw new Error(`${error.message}: ${webDriverProcess.output()}`);
    },
  );
  await startLauncher();
});

// Starts the installed launcher in a new WebDriver session, as a player starts it again.
async function startLauncher() {
  const capabilities = new Capabilities({
    'webkitgtk:browserOptions': { binary: installed, args: ['--automation'] },
  });
  driver = await WebDriver.createSession(new http.Executor(new http.HttpClient(driverServer)), capabilities);
  await watch('status line', '#launch-meta');
  await watch('toast', '#toast');
}

// The window's own pids, from the X screen (empty once the launcher has gone).
function launcherPids() {
  const probe = path.join(BUILD, 'tools/window_probe/skarnwold-window-probe');
  const result = spawnSync(probe, ['pids', 'Skarnwold'], { env: screenEnv, encoding: 'utf8' });
  return result.stdout.trim();
}

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  // The driver's output holds the launcher's: kept beside the screenshots for a failed run.
  if (webDriverProcess) await writeFile(path.join(ARTEFACTS, 'webdriver.log'), webDriverProcess.output());
  for (const stop of stops.reverse()) stop();
  for (const child of processes.reverse()) child.kill();
  if (work) await rm(work, { recursive: true, force: true });
});

test('the launcher from an empty home to the game, mods, add-ons and its own update', { skip }, async (t) => {
  await t.test('the first-run wizard opens over the page, which shows the server status', async () => {
    await until(() => isShown('#setup-modal'), 'the wizard');
    await until(async () => (await text('#stat-players')) === '42', 'the players online from status.json');
    await until(() => isShown('#update-banner'), 'the update banner');
    // The first step found Debian's Wine and ran it.
    await until(() => isShown('li[data-step="wine"] .step-check'), 'the Wine step done');
    assert.match(await text('li[data-step="wine"] .step-body > em'), /^\/usr\/lib\/wine\/wine64 · wine-/);
    await screenshot('01-wizard');
  });

  await t.test('Set up, Download client and Set make the install ready and close the wizard', async () => {
    await until(() => isShown('li[data-step="wine_prefix"] .step-action:enabled'), 'the Set up button');
    await click('li[data-step="wine_prefix"] .step-action');
    await until(() => isShown('li[data-step="wine_prefix"] .step-check'), 'the Wine prefix', LONG);
    assert.ok(existsSync(path.join(data, 'prefix/system.reg')));

    // The client download, slowed down, is stopped half-way with Cancel: what arrived stays, and
    // Retry fetches only the rest.
    const archive = path.join(data, 'client-download.zip');
    const whole = (await stat(path.join(work, 'content/www/patch/client/skarnwold-client-v1.1.zip'))).size;
    throttle.bytesPerSecond = 40_000;
    await click('li[data-step="client"] .step-action');
    await until(async () => (await stat(archive).catch(() => null))?.size >= whole / 5, 'a fifth of the client archive', LONG);
    await click('li[data-step="client"] .step-cancel');
    const cancelled = 'Download cancelled. What has arrived is kept; Retry continues from there.';
    await until(async () => (await text('#setup-modal .area-error .area-error-text')) === cancelled, 'the cancel text', LONG);
    const kept = (await stat(archive)).size;
    assert.ok(kept > 0 && kept < whole, `kept ${kept} of ${whole} bytes`);
    await screenshot('02a-client-cancelled');

    // Retry, still slow; the player closes the window with the wizard open and quits from the
    // question. The next start offers what was kept and resumes by itself.
    await click('#setup-modal .area-error button');
    await until(async () => (await stat(archive)).size > kept + 40_000, 'the retried download to move', LONG);
    const probe = path.join(BUILD, 'tools/window_probe/skarnwold-window-probe');
    assert.equal(spawnSync(probe, ['close', 'Skarnwold'], { env: screenEnv }).status, 0);
    await until(() => isShown('#quit-modal'), 'the quit question');
    assert.match(await text('#quit-modal'), /client download/i);
    await screenshot('02b-quit-during-download');
    // The launcher ends while the driver waits for the click's answer.
    await click('#quit-confirm').catch(() => {});
    await until(() => launcherPids() === '', 'the launcher to exit', LONG);
    await driver.quit().catch(() => {});
    const keptAtQuit = (await stat(archive)).size;
    assert.ok(keptAtQuit > kept && keptAtQuit < whole, `kept ${keptAtQuit} of ${whole} bytes at quit`);

    throttle.bytesPerSecond = 0;
    const relayedBefore = throttle.relayed;
    await startLauncher();
    await until(() => isShown('#setup-modal'), 'the wizard after the restart');
    await until(() => isShown('li[data-step="client"] .step-check'), 'the client, resumed by itself', LONG);
    assert.ok(throttle.relayed - relayedBefore < whole - keptAtQuit / 2, `the resumed download fetched ${throttle.relayed - relayedBefore} of ${whole} bytes`);
    assert.equal((await lstat(path.join(game, 'eqgame.exe'))).size, 1250000);

    await screenshot('02-client-installed');
    await click('li[data-step="eqhost"] .step-action');
    await until(async () => !(await isShown('#setup-modal')), 'the wizard to close');
    assert.match(await readFile(path.join(game, 'eqhost.txt'), 'utf8'), /127\.0\.0\.1:5999/);
    await screenshot('03-ready');
  });

  await t.test('the main page after the wizard is what a fresh start shows, without a restart', async () => {
    // Every check green, the client's own patch notes, the pack that came with the client usable.
    await until(
      () => driver.executeScript('return [...document.querySelectorAll("#preflight-strip .pf")].every((row) => row.classList.contains("ok"));'),
      'every check green',
    );
    assert.equal(await driver.executeScript('return document.querySelectorAll("#preflight-strip .pf").length;'), 5);
    await until(async () => (await text('#notes-scroll h3')) === "Winter's Edge", 'the patch notes from the client');
    await until(() => driver.executeScript('return !document.querySelector("#mod-old-models").disabled;'), 'Classic Models usable');
    assert.equal(await text('#launch-meta'), 'Ready when you are, traveler.');
    assert.equal(await driver.executeScript('return document.querySelector("#enter-world").disabled;'), false);
  });

  await t.test('Open logs folder shows the logs folder, which holds the launcher log', async () => {
    await click('#open-logs');
    const opened = path.join(work, 'opened');
    await until(() => existsSync(opened), 'the open program');
    assert.equal((await readFile(opened, 'utf8')).trim(), logs);
    assert.match(await readFile(path.join(logs, 'launcher.log'), 'utf8'), /end download_base_client \d+ ms ok/);
  });

  await t.test('Enter World patches the changed file, then starts the game under Wine', async () => {
    await click('#enter-world');
    const log = path.join(logs, 'eqgame.log');
    await until(async () => existsSync(log) && (await readFile(log, 'utf8')).includes('staying open'), 'the game log', LONG);
    assert.match(await readFile(log, 'utf8'), /Skarnwold demo client started with: patchme/);
    // The launch bar waits while the launcher watches the game, which stays open.
    await until(async () => (await seen('status line')).includes('May your bind point be safe.'), 'the farewell', LONG);
    assert.equal(await readFile(path.join(game, 'spells_us.txt'), 'utf8'), 'spell list, second edition: Frostfell wards added\n');
    const lines = await seen('status line');
    assert.ok(lines.some((line) => line.startsWith('1 file to update — ')), lines.join('\n'));
    assert.ok(lines.some((line) => line.startsWith('Patching 0/1 · ') && line.endsWith('— spells_us.txt')), lines.join('\n'));
    assert.ok(lines.includes('Patch complete — 1 file updated.') || lines.includes('Patched 1 file. Opening Norrath…'), lines.join('\n'));
    assert.ok(lines.includes('Starting the game…'), lines.join('\n'));
    await screenshot('04-entered-world');
  });

  await t.test('an add-on download shows its progress, then "Installed"', async () => {
    await watch('swz_core', '#addon-list li[data-pack="swz_core"] .mod-action');
    await click('#addon-list li[data-pack="swz_core"] .mod-action');
    await until(async () => (await text('#addon-list li[data-pack="swz_core"] .mod-action')) === 'Installed', '"Installed"');
    const texts = await seen('swz_core');
    assert.ok(texts.some((shown) => /^\d+% · /.test(shown) || shown === 'Extracting…'), texts.join(' | '));
    assert.ok(existsSync(path.join(game, '_mods/swz_core/uifiles/swz/EQUI_Inventory.xml')));
    await screenshot('06-addon-installed');
  });

  await t.test('a mods toggle links the pack into the game folder and unlinks it again', async () => {
    const link = path.join(game, 'global_chr.s3d');
    // The pack came with the client; the pack list that the add-on download reloaded found it.
    await until(() => driver.executeScript('return !document.querySelector("#mod-old-models").disabled;'), 'the Classic Models toggle');
    await click('li[data-pack="old_models"] .track');
    await until(async () => (await lstat(link).catch(() => null))?.isSymbolicLink(), 'the link');
    assert.equal(await readlink(link), path.join(game, '_mods/old_models/global_chr.s3d'));
    assert.equal(await driver.executeScript('return document.querySelector("#mod-old-models").checked;'), true);
    await driver.sleep(500); // the switch slides over
    await screenshot('05-mod-on');
    await click('li[data-pack="old_models"] .track');
    await until(async () => !existsSync(link) && (await lstat(link).catch(() => null)) === null, 'the link to go');
    assert.ok(existsSync(path.join(game, '_mods/old_models/global_chr.s3d')), 'the pack itself stays');
  });

  await t.test('Verify Install checks every file of the release', async () => {
    await click('#verify-install');
    await until(async () => (await seen('toast')).some((text) => /^Install OK · \d+ files checked$/.test(text)), 'the verify toast');
    await screenshot('07-verified');
  });

  await t.test('Install & restart replaces the launcher with the signed release and starts it', async () => {
    const current = (await readFile(path.join(ROOT, 'CMakeLists.txt'), 'utf8')).match(/project\(skarnwold_launcher VERSION (\d+)\.(\d+)\.(\d+)/);
    const next = `${current[1]}.${current[2]}.${Number(current[3]) + 1}`;
    assert.equal(await text('#update-banner-meta'), `v${next} ready (you have v${current.slice(1).join('.')})`);
    await screenshot('08-update-offered');
    await click('#update-install');
    await until(async () => existsSync(path.join(home, 'relaunched')), 'the relaunched launcher', LONG);
    assert.equal(await readFile(installed, 'utf8'), '#!/bin/sh\necho "relaunched" > "$HOME/relaunched"\n');
  });
});
