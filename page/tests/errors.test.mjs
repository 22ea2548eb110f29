// Errors that stay: the last failure of an area is on screen, in the back end's own words, with
// Retry, until the next attempt of that area.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { calls, eventually, expectToast, rejectCall, setAnswer, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const box = (page, area) =>
  page.$eval(`.area-error[data-error-area="${area}"]`, (element) =>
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
      start: (page) => page.selectOption('#perf-preset', 'low'),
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
    await page.click(`.area-error[data-error-area="${row.area}"] button`);
    assert.equal(await box(page, row.area), null, 'the next attempt clears it');
    await eventually(async () => assert.equal((await calls(page, row.command)).length, 2, row.message));
    await page.close();
  }
});

test('a failed launcher update says why and offers Retry', async () => {
  const page = await harness.open({
    update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' }, install: { error: 'signature does not verify' } },
  });
  await eventually(async () => assert.equal(await page.locator('#update-banner').isVisible(), true));
  await page.click('#update-install');
  await expectToast(page, 'Launcher update failed: signature does not verify');
  await eventually(async () => assert.deepEqual(await box(page, 'update'), ['Launcher update failed: signature does not verify', 'Retry']));
  await page.click('.area-error[data-error-area="update"] button');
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
  await setAnswer(page, 'get_diagnostics', { value: { data_folder: '/home/p/Skarnwold' } });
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
