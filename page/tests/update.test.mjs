// The launcher update banner.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { consoleTexts, eventually, expectConsole, expectToast, settle, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const banner = (page) =>
  page.evaluate(() => ({
    shown: !document.getElementById('update-banner').hidden,
    meta: document.getElementById('update-banner-meta').textContent,
  }));

test('the banner shows only for an available update', async () => {
  const rows = [
    ['no update', { update: null }, { shown: false, meta: '' }],
    ['not available', { update: { value: { available: false, version: '0.4.1', currentVersion: '0.4.0' } } }, { shown: false, meta: '' }],
    ['check failed', { update: { error: 'endpoint unreachable' } }, { shown: false, meta: '' }],
    ['no updater', { without: ['updater'] }, { shown: false, meta: '' }],
    ['offered', { update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } } }, { shown: true, meta: 'v0.4.1 ready (you have v0.4.0)' }],
    ['versions missing', { update: { value: { available: true, version: '', currentVersion: null } } }, { shown: true, meta: 'v? ready (you have v?)' }],
  ];
  for (const [name, options, expected] of rows) {
    const page = await harness.open(options);
    await settle(page);
    await eventually(async () => assert.deepEqual(await banner(page), expected, name));
    if (name === 'check failed') await expectConsole(page, 'launcher update check failed');
    await page.close();
  }
});

test('a launcher installed by the package manager says so and offers no install', async () => {
  const page = await harness.open({ update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0', managed: true } } });
  await settle(page);
  await eventually(async () =>
    assert.deepEqual(await banner(page), { shown: true, meta: "v0.4.1 is out (you have v0.4.0). Your system's package manager installs it." }),
  );
  assert.equal(await page.locator('#update-install').isVisible(), false);
  await page.close();
});

test('Install & restart installs, then relaunches', async () => {
  const page = await harness.open({ update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' }, install: 'pending' } });
  await eventually(async () => assert.equal((await banner(page)).shown, true));
  await page.click('#update-install');
  assert.equal(await page.locator('#update-install').textContent(), 'Downloading…');
  assert.equal(await page.locator('#update-install').isDisabled(), true);
  assert.equal(await page.evaluate(() => window.__shell.relaunches), 0);
  await page.evaluate(() => window.__shell.resolve('downloadAndInstall'));
  await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.relaunches), 1));
});

test('a failed install or relaunch gives the button back and says so', async () => {
  const rows = [
    ['install fails', { install: { error: 'signature does not verify' } }],
    ['relaunch fails', { relaunchError: 'cannot restart' }],
  ];
  for (const [name, options] of rows) {
    const page = await harness.open({
      update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' }, install: options.install },
      relaunchError: options.relaunchError,
    });
    await eventually(async () => assert.equal((await banner(page)).shown, true));
    await page.click('#update-install');
    await expectConsole(page, 'launcher update failed');
    await eventually(async () => assert.equal(await page.locator('#update-install').textContent(), 'Install & restart', name));
    assert.equal(await page.locator('#update-install').isEnabled(), true, name);
    await expectConsole(page, 'launcher update failed');
    // The same update can be tried again.
    await page.click('#update-install');
    await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.installs), 2, name));
    await page.close();
  }
});

test('without a relaunch the button stays on Downloading…', async () => {
  const page = await harness.open({
    update: { value: { available: true, version: '0.5.0', currentVersion: '0.4.0' } },
    without: ['process.relaunch'],
  });
  await eventually(async () => assert.equal((await banner(page)).shown, true));
  await page.click('#update-install');
  await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.installs), 1));
  await settle(page);
  assert.equal(await page.locator('#update-install').textContent(), 'Downloading…');
  assert.equal(await page.locator('#update-install').isDisabled(), true);
  assert.deepEqual(consoleTexts(page).filter((line) => line.startsWith('launcher update failed')), []);
});

test('Later hides the banner', async () => {
  const page = await harness.open({ update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } } });
  await eventually(async () => assert.equal((await banner(page)).shown, true));
  await page.click('#update-dismiss');
  assert.equal((await banner(page)).shown, false);
  assert.equal(await page.evaluate(() => window.__shell.checks), 1, 'checked once');
});
