// The Server Status panel, Verify Install, the toast, the refresh timer and the footer links.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  NOW_UNIX,
  READY_STATE,
  calls,
  defaultAnswers,
  pauseClock,
  timeOfDay,
  consoleTexts,
  eventually,
  expectConsole,
  expectText,
  expectToast,
  setAnswer,
  settle,
  startHarness,
  toast,
} from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

async function statusPanel(page) {
  return page.evaluate(() => ({
    dot: document.querySelector('#status-pill .dot').dataset.state,
    label: document.querySelector('#status-pill .label').textContent,
    realm: document.getElementById('stat-name').textContent,
    host: document.getElementById('stat-host').textContent,
    players: document.getElementById('stat-players').textContent,
    uptime: document.getElementById('stat-uptime').textContent,
    checked: document.getElementById('stat-checked').textContent,
  }));
}

const status = (fields) => ({
  value: {
    online: true,
    players: 42,
    uptime_seconds: 93784,
    server_name: 'Skarnwold',
    host: 'login.skarnwold.test:5999',
    last_check_unix: NOW_UNIX,
    ...fields,
  },
});

test('the status panel shows each answer', async () => {
  const rows = [
    [
      'online',
      status({}),
      { dot: 'online', label: 'Online', realm: 'Skarnwold', host: 'login.skarnwold.test:5999', players: '42', uptime: '1d 2h', checked: '3:07 PM' },
    ],
    [
      'online, nobody playing, just started',
      status({ players: 0, uptime_seconds: 0 }),
      { dot: 'online', label: 'Online', realm: 'Skarnwold', host: 'login.skarnwold.test:5999', players: '—', uptime: '—', checked: '3:07 PM' },
    ],
    [
      'offline with numbers',
      status({ online: false, players: 7, uptime_seconds: 500 }),
      { dot: 'offline', label: 'Offline', realm: 'Skarnwold', host: 'login.skarnwold.test:5999', players: '—', uptime: '—', checked: '3:07 PM' },
    ],
    [
      'empty names, no check time',
      status({ server_name: '', host: '', last_check_unix: 0 }),
      { dot: 'online', label: 'Online', realm: '—', host: '—', players: '42', uptime: '1d 2h', checked: '—' },
    ],
  ];
  for (const [name, answer, expected] of rows) {
    const page = await harness.open({ answers: { get_server_status: answer } });
    await eventually(async () => assert.deepEqual(await statusPanel(page), expected, name));
    await page.close();
  }
});

test('a refused certificate is told apart from a host that is down, with Retry', async () => {
  const page = await harness.open({
    answers: { get_server_status: status({ online: false, problem: 'untrusted_certificate' }) },
  });
  await eventually(async () => assert.equal((await statusPanel(page)).label, 'Not trusted'));
  const box = page.locator('.area-error[data-error-area~="status"]');
  assert.match(await box.textContent(), /certificate is not trusted/);
  await setAnswer(page, 'get_server_status', status({}));
  await box.getByRole('button', { name: 'Retry' }).click();
  await eventually(async () => assert.equal((await statusPanel(page)).label, 'Online'));
  assert.equal(await box.isHidden(), true, 'the error goes once the host is trusted again');
});

test('a status document that could not be read says Status unavailable and why, with Retry, apart from Offline', async () => {
  const page = await harness.open();
  await expectText(page, '#stat-host', 'login.skarnwold.test:5999');
  await setAnswer(page, 'get_server_status', status({ online: false, host: 'login.fallback:5999', players: 0, uptime_seconds: 0, unavailable: 'the status server answered 503 Service Unavailable' }));
  await page.click('#refresh-status');
  await eventually(async () =>
    assert.deepEqual(await statusPanel(page), {
      dot: 'unknown',
      label: 'Status unavailable',
      realm: 'Skarnwold',
      host: 'login.skarnwold.test:5999',
      players: '—',
      uptime: '—',
      checked: '3:07 PM',
    }),
  );
  const box = page.locator('.area-error[data-error-area~="status"]');
  assert.equal(await box.locator('.area-error-text').textContent(), 'Status unavailable: the status server answered 503 Service Unavailable');
  // The game server itself answered: the pill says so, the numbers stay unknown and the box stays.
  await setAnswer(page, 'get_server_status', status({ players: 0, uptime_seconds: 0, unavailable: 'the status document is not JSON' }));
  await box.getByRole('button', { name: 'Retry' }).click();
  await eventually(async () => assert.deepEqual(
    [(await statusPanel(page)).label, (await statusPanel(page)).players, await box.locator('.area-error-text').textContent()],
    ['Online', '—', 'Status unavailable: the status document is not JSON'],
  ));
  // A request that failed reads as any host's failure of its kind, its technical part behind Details.
  await setAnswer(page, 'get_server_status', status({ players: 0, uptime_seconds: 0, unavailable:
    'The status server took too long to answer. Press Retry; if it keeps happening, try again later.\n\nDetails: Operation timed out after 3000 milliseconds' }));
  await box.getByRole('button', { name: 'Retry' }).click();
  await eventually(async () => assert.deepEqual(
    [await box.locator('.area-error-text').textContent(), await box.locator('.error-details-text').textContent()],
    ['Status unavailable: The status server took too long to answer. Press Retry; if it keeps happening, try again later.',
      'Operation timed out after 3000 milliseconds'],
  ));
  await setAnswer(page, 'get_server_status', status({}));
  await box.getByRole('button', { name: 'Retry' }).click();
  await eventually(async () => assert.equal(await box.isHidden(), true, 'the box goes once the document is read'));
  assert.equal((await statusPanel(page)).players, '42');
});

test('a failed status call shows Unreachable and keeps the realm and host', async () => {
  const page = await harness.open();
  await expectText(page, '#stat-name', 'Skarnwold');
  const now = await pauseClock(page);
  await setAnswer(page, 'get_server_status', { error: 'status fetch: timed out' });
  await page.click('#refresh-status');
  await eventually(async () =>
    assert.deepEqual(await statusPanel(page), {
      dot: 'offline',
      label: 'Unreachable',
      realm: 'Skarnwold',
      host: 'login.skarnwold.test:5999',
      players: '42',
      uptime: '1d 2h',
      checked: timeOfDay(now),
    }),
  );
  await expectConsole(page, 'status fetch failed');
  assert.equal(await page.locator('#toast.show').count(), 0, 'no toast for a status failure');
});

test('the pill says Checking while a refresh is in flight, and the timer refreshes every minute', async () => {
  const page = await harness.open();
  await pauseClock(page);
  const before = (await calls(page, 'get_server_status')).length;
  await setAnswer(page, 'get_server_status', { pending: true });
  await page.clock.runFor(60000);
  assert.equal((await calls(page, 'get_server_status')).length, before + 1, 'one refresh a minute');
  await page.clock.runFor(60000);
  assert.equal((await calls(page, 'get_server_status')).length, before + 2, 'one refresh a minute');
  assert.deepEqual(
    await page.evaluate(() => [document.querySelector('#status-pill .dot').dataset.state, document.querySelector('#status-pill .label').textContent]),
    ['checking', 'Checking…'],
  );
});

const verifyBox = (page) =>
  page.$eval('.area-error[data-error-area~="verify"]', (box) => ({
    shown: !box.hidden,
    text: box.querySelector('.area-error-text')?.textContent ?? '',
    actions: [...box.querySelectorAll('button')].map((button) => button.textContent),
  }));

test('Verify Install confirms an intact install in a toast and is usable again', async () => {
  const rows = [
    // The real command's answer for a ready install (page/tests/fixtures/verify_install.json).
    ['intact', null, `Install OK · ${defaultAnswers().verify_install.value.files_checked} files checked`],
    ['failure', { error: 'game folder: not found' }, 'Verify failed: game folder: not found'],
  ];
  const page = await harness.open();
  for (const [name, answer, expected] of rows) {
    await setAnswer(page, 'verify_install', answer ?? { pending: true });
    await page.click('#verify-install');
    if (!answer) {
      assert.equal(await page.locator('#verify-install').isDisabled(), true, 'disabled while verifying');
      await expectToast(page, 'Verifying client files…');
      await page.evaluate((value) => window.__shell.resolve('verify_install', value), defaultAnswers().verify_install.value);
    }
    // A failure shows in the status panel's box, not in a toast.
    if (name === 'failure') {
      await expectText(page, '.panel-status .area-error .area-error-text', expected);
    } else {
      await expectToast(page, expected);
    }
    await eventually(async () => assert.equal(await page.locator('#verify-install').isEnabled(), true, name));
  }
});

test('Verify names the damaged and missing files and offers Repair with the size it fetches', async () => {
  const damaged = (count) => ({
    value: {
      ok: false,
      files_checked: 40,
      entries: Array.from({ length: count }, (_, index) => ({
        name: index === 0 ? 'eqmain.dll' : `Resources/zone${index}.s3d`,
        ok: false,
        size: 1000,
        detail: index === 1 ? 'missing' : 'damaged',
      })),
      repair_bytes: 3 * 1024 * 1024,
      version: '2026.03.1',
    },
  });
  const page = await harness.open({ answers: { verify_install: damaged(2), check_for_updates: { pending: true } } });
  await page.click('#verify-install');
  await eventually(async () =>
    assert.deepEqual(await verifyBox(page), {
      shown: true,
      text: 'Verify: 2 files need repair — eqmain.dll (damaged), Resources/zone1.s3d (missing).',
      actions: ['Repair (3.0 MB)'],
    }),
  );
  await page.click('.area-error[data-error-area~="verify"] button');
  await eventually(async () => assert.deepEqual((await calls(page, 'check_for_updates')).map((call) => call.args), [{ full: true }]));

  // A long list names the first five and counts the rest.
  const many = await harness.open({ answers: { verify_install: damaged(8) } });
  await many.click('#verify-install');
  await eventually(async () =>
    assert.match((await verifyBox(many)).text, /^Verify: 8 files need repair — eqmain\.dll \(damaged\), .*zone4\.s3d \(damaged\), 3 more\.$/),
  );
});

test('a second toast replaces the first and stays its full 2400 ms', async () => {
  const page = await harness.open();
  await pauseClock(page);
  await page.evaluate(async () => (await import('/js/ui.js')).showToast('first'));
  await page.clock.runFor(2000);
  await page.evaluate(async () => (await import('/js/ui.js')).showToast('second <b>'));
  assert.deepEqual(await toast(page), { text: 'second <b>', shown: true });
  await page.clock.runFor(2399);
  assert.deepEqual(await toast(page), { text: 'second <b>', shown: true });
  await page.clock.runFor(1);
  assert.equal((await toast(page)).shown, false);
  assert.equal(await page.locator('#toast b').count(), 0);
});

test('before the client is installed the notes panel says where notes come from, not that they failed', async () => {
  const page = await harness.open({
    answers: {
      get_setup_state: { value: { ...READY_STATE, client_installed: false, ready: false } },
      get_patch_notes: { error: 'CHANGELOG.md not found in /home/you/.local/share/skarnwold/everquest_rof2' },
    },
  });
  await expectText(page, '#notes-scroll .placeholder', 'Patch notes come with the game client: they show here once it is installed.');
  assert.equal(await page.locator('#notes-scroll .placeholder-reason').count(), 0);
});

test('footer links open in the browser through the shell, with the configured addresses', async () => {
  const page = await harness.open();
  for (const name of ['Wiki', 'Discord', 'Forums', 'Changelog']) {
    await page.click(`.link-rail a:text-is("${name}")`);
  }
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__shell.opened), [
    'https://site.skarnwold.test/wiki',
    'https://chat.skarnwold.test/invite',
    'https://site.skarnwold.test/forums',
    'https://site.skarnwold.test/changelog',
  ]);
  assert.ok(page.url().endsWith('/index.html'), 'the launcher window stays on the page');
  assert.equal(await page.locator('.link-rail a[data-ext]').count(), 4);

  const failing = await harness.open({ openUrlError: 'no browser' });
  await failing.click('.link-rail a:text-is("Wiki")');
  await expectConsole(failing, 'open url failed');
  assert.ok(failing.url().endsWith('/index.html'));
});

test('without a URL opener a link opens a new browser window', async () => {
  const page = await harness.open({ without: ['openUrl'] });
  await page.context().route('https://site.skarnwold.test/**', (route) => route.fulfill({ body: 'forums' }));
  const popup = page.context().waitForEvent('page');
  await page.click('.link-rail a:text-is("Forums")');
  const opened = await popup;
  await opened.waitForLoadState();
  assert.equal(opened.url(), 'https://site.skarnwold.test/forums');
  assert.ok(page.url().endsWith('/index.html'));
  assert.deepEqual(
    consoleTexts(page).filter((line) => line.startsWith('open url failed')),
    [],
  );
});
