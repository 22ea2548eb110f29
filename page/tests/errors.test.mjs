// Errors that stay: the last failure of an area is on screen, in the back end's own words, with
// Retry, until the next attempt of that area.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  FRESH_STATE,
  calls,
  choosePreset,
  eventually,
  expectToast,
  pauseClock,
  rejectCall,
  setAnswer,
  settle,
  startHarness,
  toastsShown,
} from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const box = (page, area) =>
  page.$eval(`.area-error[data-error-area~="${area}"]`, (element) =>
    element.hidden ? null : [element.querySelector('.area-error-text').textContent, ...[...element.querySelectorAll('button')].map((b) => b.textContent)],
  );

test('Verify, pack download, switch and launcher update failures stay with Retry', async () => {
  const full = 'write: not enough free space in /Games/EQ/_mods: 301 MB needed, 64 MB free';
  const rows = [
    {
      area: 'verify',
      options: { answers: { verify_install: { error: 'read manifest: HTTP 503' } } },
      start: (page) => page.click('#verify-install'),
      fail: async () => {},
      message: 'Verify failed: read manifest: HTTP 503',
      command: 'verify_install',
      fix: (page) => setAnswer(page, 'verify_install', { pending: true }),
    },
    {
      area: 'mods',
      options: {},
      start: (page) => page.click('#addon-list .mod-action[data-pack="swz_core"]'),
      fail: (page) => rejectCall(page, 'download_mod_pack', full),
      message: `Download failed: ${full}`,
      command: 'download_mod_pack',
      fix: async () => {},
    },
    {
      area: 'mods',
      options: { answers: { set_mod_state: { error: 'write state: read-only file system' } } },
      start: (page) => choosePreset(page, 'low'),
      fail: async () => {},
      message: 'Save failed: write state: read-only file system',
      command: 'set_mod_state',
      fix: (page) => setAnswer(page, 'set_mod_state', { pending: true }),
    },
  ];
  for (const row of rows) {
    const page = await harness.open(row.options);
    await row.start(page);
    await row.fail(page);
    await eventually(async () => assert.deepEqual(await box(page, row.area), [row.message, 'Retry'], row.message));
    await page.clock.runFor(10000);
    assert.deepEqual(await box(page, row.area), [row.message, 'Retry'], 'it outlives the toast');
    await row.fix(page);
    await page.click(`.area-error[data-error-area~="${row.area}"] button`);
    assert.equal(await box(page, row.area), null, 'the next attempt clears it');
    await eventually(async () => assert.equal((await calls(page, row.command)).length, 2, row.message));
    await page.close();
  }
});

test("a failure shows once, in its area's box, and never in a toast", async () => {
  const oneFile = { value: { manifest_version: '2', files_to_update: [{ path: 'eqgame.exe', sha256: 'a'.repeat(64), size: 1024 }], total_bytes: 1024 } };
  const rows = [
    ['update check', 'launch', { answers: { check_for_updates: { error: 'manifest fetch: HTTP 503' } } }, (page) => page.click('#enter-world')],
    ['patch', 'launch', { answers: { check_for_updates: oneFile, apply_updates: { error: 'write: disk full' } } }, (page) => page.click('#enter-world')],
    ['game start', 'launch', { answers: { launch_eq: { error: 'eqgame.exe not found in /Games/EQ' } } }, (page) => page.click('#enter-world')],
    ['repair', 'repair', { answers: { check_for_updates: { error: 'manifest fetch: HTTP 502' } } }, (page) => page.click('#repair-install')],
    ['pack download', 'mods', { answers: { download_mod_pack: { error: 'mod pack download: HTTP 404' } } }, (page) => page.click('#addon-list .mod-action[data-pack="swz_core"]')],
    ['switch', 'mods', { answers: { set_mod_state: { error: 'write state: read-only file system' } } }, (page) => choosePreset(page, 'low')],
    [
      'setup step',
      'setup',
      { answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } }, setup_wine_prefix: { error: 'wineboot: exit status 1' } } },
      (page) => page.click('#setup-steps .step-action[data-step="wine_prefix"]'),
    ],
    [
      'launcher update',
      'update',
      { update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' }, install: { error: 'signature does not verify' } } },
      (page) => page.click('#update-install'),
    ],
  ];
  for (const [name, area, options, start] of rows) {
    const page = await harness.open(options);
    await start(page);
    let message;
    await eventually(async () => {
      message = (await box(page, area))?.[0];
      assert.ok(message, `${name}: the ${area} box shows the failure`);
    });
    await page.clock.runFor(500);
    const words = message.slice(message.indexOf(':') + 1).trim();
    assert.deepEqual((await toastsShown(page)).filter((shown) => shown.includes(words)), [], `${name}: no toast repeats it`);
    await page.close();
  }
});

test('a failed launcher update says why and offers Retry', async () => {
  const page = await harness.open({
    update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' }, install: { error: 'signature does not verify' } },
  });
  await eventually(async () => assert.equal(await page.locator('#update-banner').isVisible(), true));
  await page.click('#update-install');
  await eventually(async () => assert.deepEqual(await box(page, 'update'), ['Launcher update failed: signature does not verify', 'Retry']));
  await page.click('.area-error[data-error-area~="update"] button');
  await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.installs), 2));
});

test('the footer opens the logs folder, and says so when it cannot', async () => {
  const page = await harness.open({ answers: { open_logs_folder: { value: null } } });
  await page.click('#open-logs');
  await eventually(async () => assert.equal((await calls(page, 'open_logs_folder')).length, 1));
  assert.equal(await page.isVisible('#help-modal'), false);
  await setAnswer(page, 'open_logs_folder', {
    error: 'The logs folder could not be opened. Your logs are in /home/p/Skarnwold; open that folder yourself, or copy its path.\n\nDetails: open logs folder: xdg-open ended with status 3',
  });
  // The logs live apart from the data on Linux: the dialog names the folder that holds them.
  await setAnswer(page, 'get_diagnostics', { value: { data_folder: '/home/p/data', logs_folder: '/home/p/Skarnwold' } });
  await page.click('#open-logs');
  // The player's words and the folder to copy, the technical part left for the diagnostics.
  await eventually(async () => assert.equal(await page.isVisible('#help-modal'), true));
  assert.equal(
    await page.textContent('#help-text'),
    'The logs folder could not be opened. Your logs are in /home/p/Skarnwold; open that folder yourself, or copy its path.',
  );
  assert.equal(await page.textContent('#help-path'), '/home/p/Skarnwold');
  await page.click('#help-copy-path');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__shell.copied), ['/home/p/Skarnwold']));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.isVisible('#help-modal'), false));
});

test('Copy diagnostics gathers the report and the errors on screen, and shows what it copied', async () => {
  const report = {
    version: '0.4.0',
    platform: 'Darwin 23.4.0 arm64',
    data_folder: '/Users/p/Library/Application Support/Skarnwold',
    game_folder: '/Users/p/Games/everquest_rof2',
    prefix_folder: '/Users/p/Library/Application Support/Skarnwold/prefix',
    data_folder_free: 64 * 1024 * 1024,
    game_folder_free: null,
    wine_path: '/Users/p/Library/Application Support/com.orrinvale.Whisky/Libraries/Wine/bin/wine64',
    wine_found: true,
    wine_version: 'wine-8.0.1',
    last_errors: ['2026-12-16T00:01:02Z end apply_updates 812 ms failed: download a.bin returned 404 Not Found'],
  };
  const page = await harness.open({
    answers: { get_diagnostics: { value: report }, verify_install: { error: 'read manifest: HTTP 503' } },
  });
  await page.click('#verify-install');
  await eventually(async () => assert.notEqual(await box(page, 'verify'), null));
  await page.click('#copy-diagnostics');
  await eventually(async () => assert.equal(await page.isVisible('#diagnostics-modal'), true));
  assert.equal(
    await page.inputValue('#diagnostics-text'),
    [
      'Skarnwold Launcher 0.4.0',
      'Platform: Darwin 23.4.0 arm64',
      'Data folder: /Users/p/Library/Application Support/Skarnwold (64.0 MB free)',
      'Game folder: /Users/p/Games/everquest_rof2',
      'Wine prefix: /Users/p/Library/Application Support/Skarnwold/prefix',
      'Wine: /Users/p/Library/Application Support/com.orrinvale.Whisky/Libraries/Wine/bin/wine64 (wine-8.0.1)',
      'Last errors in the log:',
      '  2026-12-16T00:01:02Z end apply_updates 812 ms failed: download a.bin returned 404 Not Found',
      'Errors on screen:',
      '  verify: Verify failed: read manifest: HTTP 503',
    ].join('\n'),
  );
  // On the clipboard through the shell, without a further key press.
  assert.deepEqual(await page.evaluate(() => window.__shell.copied), [await page.inputValue('#diagnostics-text')]);
  assert.equal(await page.textContent('#diagnostics-note'), 'Copied. Paste it into your message to the helpers.');
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.isVisible('#diagnostics-modal'), false));

  await setAnswer(page, 'get_diagnostics', { error: 'could not resolve data directory' });
  await page.click('#copy-diagnostics');
  await expectToast(page, 'Could not gather diagnostics: could not resolve data directory');
});

const DETAILED =
  'The patch server could not be reached. Check your connection and press Retry.\n\n' +
  "Details: Failed to connect to localhost port 47443 after 0 ms: Couldn't connect to server";

test('a technical part waits behind Details, and a place shows one box: the newest error', async () => {
  const page = await harness.open({
    answers: { verify_install: { error: DETAILED }, check_for_updates: { error: 'manifest: HTTP 503' } },
  });
  await page.click('#verify-install');
  const shown = () =>
    page.$$eval('.panel-status .area-error:not([hidden])', (boxes) =>
      boxes.map((box) => ({
        text: box.querySelector('.area-error-text').textContent,
        details: box.querySelector('.error-details-text')?.textContent ?? null,
        open: box.querySelector('details')?.open ?? null,
      })),
    );
  await eventually(async () =>
    assert.deepEqual(await shown(), [
      {
        text: 'Verify failed: The patch server could not be reached. Check your connection and press Retry.',
        details: "Failed to connect to localhost port 47443 after 0 ms: Couldn't connect to server",
        open: false,
      },
    ]),
  );
  await page.click('.panel-status .area-error summary');
  assert.equal(await page.locator('.panel-status .error-details-text').isVisible(), true);

  // Repair fails too: the panel's one box now tells that failure, and Verify's is gone with it.
  await page.click('#repair-install');
  await eventually(async () =>
    assert.deepEqual(await shown(), [{ text: 'Repair failed: manifest: HTTP 503', details: null, open: null }]),
  );
  // Diagnostics keep the technical part, on the error's line.
  await setAnswer(page, 'verify_install', { error: DETAILED });
  await page.click('#verify-install');
  await eventually(async () => assert.equal((await shown()).length, 1));
  assert.deepEqual(await page.evaluate(async () => (await import('/js/errors.js')).shownAreaErrors().map(([area]) => area)), ['verify']);
  assert.equal(
    await page.evaluate(async () => (await import('/js/errors.js')).oneLine((await import('/js/errors.js')).areaError('verify'))),
    `Verify failed: The patch server could not be reached. Check your connection and press Retry. · Details: Failed to connect to localhost port 47443 after 0 ms: Couldn't connect to server`,
  );
});

test('an error box never squeezes the rows of its panel', async () => {
  const page = await harness.open({ viewport: { width: 1180, height: 640 } });
  const rows = () =>
    page.$$eval('.panel-mods .toggle-list > li, .panel-mods .addon-row', (items) =>
      items.map((item) => Math.round(item.getBoundingClientRect().height)),
    );
  const list = () => page.$eval('.panel-mods .toggle-list', (element) => element.scrollHeight <= element.clientHeight);
  const before = await rows();
  await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
  await rejectCall(page, 'download_mod_pack', `${DETAILED} ${'and more '.repeat(20)}`);
  await eventually(async () => assert.equal(await page.locator('.panel-mods .area-error').isVisible(), true));
  if (await page.locator('.panel-mods .area-error summary').count()) await page.click('.panel-mods .area-error summary');
  assert.deepEqual(await rows(), before, 'every row keeps its height');
  assert.equal(await list(), true, 'no row is cut off inside the list');
});

test("a toast stands at the window's edge and covers no heading, check, control or box", async () => {
  const covered = (page) =>
    page.evaluate(() => {
      const toast = document.getElementById('toast').getBoundingClientRect();
      const dialog = [...document.querySelectorAll('.modal-backdrop')].find((backdrop) => !backdrop.hidden && !backdrop.inert);
      const what = 'button, a[href], select, input, summary, h1, h2, h3, .pf, .step-check, .toggle, #update-banner, .area-error';
      const hit = [...(dialog ?? document).querySelectorAll(what)]
        .filter((element) => !element.closest('[hidden]') && element.id !== 'toast')
        .filter((element) => {
          const rect = element.getBoundingClientRect();
          return rect.width > 0 && rect.left < toast.right && rect.right > toast.left && rect.top < toast.bottom && rect.bottom > toast.top;
        })
        .map((element) => element.id || element.textContent.trim().slice(0, 40));
      const atEdge = toast.top < 90 || toast.bottom > window.innerHeight - 20;
      return { hit, atEdge };
    });
  const states = [
    [
      'a failed update check under the update banner',
      {
        update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } },
        answers: { check_for_updates: { error: 'Update check failed long enough to wrap over more than one line of the launch bar, as real texts do.' } },
      },
      async (page) => {
        await page.click('#enter-world');
        await eventually(async () => assert.equal(await page.locator('.area-error[data-error-area~="launch"] button').count(), 2));
      },
    ],
    ['the checks strip of a ready install', {}, async () => {}],
    ['the setup wizard', { answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } } } }, async () => {}],
  ];
  for (const viewport of [{ width: 1360, height: 860 }, { width: 1180, height: 760 }]) {
    for (const [name, options, prepare] of states) {
      const page = await harness.open({ viewport, ...options });
      await prepare(page);
      await page.evaluate(async () => (await import('/js/ui.js')).showToast('Launching EverQuest: a long text that spans much of the window, as the real toasts do'));
      await page.clock.runFor(400);
      assert.deepEqual(await covered(page), { hit: [], atEdge: true }, `${viewport.width}: ${name}`);
      await page.close();
    }
  }
});

test('a Retry that works refreshes the status pill that the failure left behind', async () => {
  const page = await harness.open({
    answers: {
      get_server_status: { error: 'The status server could not be reached.' },
      check_for_updates: { error: 'The patch server could not be reached.' },
    },
  });
  await eventually(async () => assert.equal(await page.locator('#status-pill .label').textContent(), 'Unreachable'));
  await page.click('#enter-world');
  await eventually(async () => assert.equal(await page.locator('.area-error[data-error-area~="launch"]').isVisible(), true));
  await setAnswer(page, 'get_server_status', { value: { online: true, players: 7, uptime_seconds: 600, server_name: 'Skarnwold', host: 'h', last_check_unix: 0 } });
  await setAnswer(page, 'check_for_updates', { value: { manifest_version: '3', files_to_update: [], total_bytes: 0 } });
  await page.click('.area-error[data-error-area~="launch"] button:has-text("Retry")');
  await eventually(async () => assert.equal((await calls(page, 'launch_eq')).length, 1));
  await eventually(async () => assert.equal(await page.locator('#status-pill .label').textContent(), 'Online'));
});

test('Install & restart shows its progress and its failure in the banner at once', async () => {
  const page = await harness.open({
    update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' }, install: 'pending' },
  });
  await eventually(async () => assert.equal(await page.locator('#update-banner').isVisible(), true));
  await pauseClock(page);
  await page.click('#update-install');
  const banner = () =>
    page.evaluate(() => ({
      meta: document.getElementById('update-banner-meta').textContent,
      progress: document.getElementById('update-banner-progress').hidden ? null : document.getElementById('update-banner-elapsed').textContent,
      error: document.querySelector('#update-banner .area-error:not([hidden]) .area-error-text')?.textContent ?? null,
    }));
  assert.deepEqual(await banner(), { meta: 'Downloading v0.4.1…', progress: '0 s elapsed', error: null });
  await page.clock.runFor(40000);
  await settle(page);
  assert.deepEqual(await banner(), { meta: 'Downloading v0.4.1…', progress: '40 s elapsed', error: null });
  await page.evaluate(() => window.__shell.reject('downloadAndInstall', 'The update server could not be reached.\n\nDetails: HTTP 502'));
  await settle(page);
  assert.deepEqual(await banner(), {
    meta: 'v0.4.1 ready (you have v0.4.0)',
    progress: null,
    error: 'Launcher update failed: The update server could not be reached.',
  });
  assert.equal(await page.locator('#update-banner .area-error button').textContent(), 'Retry');
});
