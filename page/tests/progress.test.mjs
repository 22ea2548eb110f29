// How the downloads' progress reads while it is paced by time as well as by bytes: the wait before
// a retry counted down in each of the three displays, speed and time left under events 100 to
// 500 ms apart, and the elapsed time of work that cannot count or runs past its estimate.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FRESH_STATE, emit, eventually, pauseClock, settle, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const MB = 1024 * 1024;
const wait = (extra) => ({ stage: 'waiting', retry_in_ms: 8000, attempt: 3, reason: 'Connection lost', ...extra });

test('a wait before a retry counts down in each display and gives way to the next download event', async () => {
  const rows = [
    {
      name: 'the client download',
      options: { answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } } } },
      start: (page) => page.click('#setup-steps .step-action[data-step="client"]'),
      event: 'setup-progress',
      payload: (extra) => ({ step: 'client', received: 40 * MB, total: 400 * MB, percent: 10, detail: '', ...extra }),
      line: (page) => page.locator('.step-progress[data-progress="client"] .step-progress-label').textContent(),
      after: 'Downloading · 10% · 40.0 MB of 400.0 MB',
    },
    {
      name: 'a pack download',
      options: {},
      start: (page) => page.click('#addon-list .mod-action[data-pack="velmoor_ui"]'),
      event: 'mod-pack-progress',
      payload: (extra) => ({ key: 'velmoor_ui', received: MB, total: 4 * MB, percent: 25, ...extra }),
      line: async (page) => {
        const row = page.locator('#addon-list .addon-row[data-pack="velmoor_ui"]');
        const rate = (await row.locator('.pack-rate').count()) ? await row.locator('.pack-rate').textContent() : '';
        return rate || (await row.locator('.mod-action').textContent());
      },
      after: '1.0 MB of 4.0 MB',
    },
    {
      name: 'the patch',
      options: {
        answers: {
          check_for_updates: { value: { manifest_version: '3', files_to_update: [{ path: 'eqgame.exe', size: 8 * MB }], total_bytes: 8 * MB } },
          apply_updates: { pending: true },
        },
      },
      start: async (page) => {
        await page.click('#enter-world');
        await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.listenerCount('patch-progress')), 1));
      },
      event: 'patch-progress',
      payload: (extra) => ({ current_file: 'eqgame.exe', files_done: 0, files_total: 1, bytes_done: 2 * MB, bytes_total: 8 * MB, ...extra }),
      line: (page) => page.locator('#launch-meta').textContent(),
      after: 'Patching 0/1 · 2.0 MB/8.0 MB (25%) — eqgame.exe',
    },
  ];
  for (const row of rows) {
    const page = await harness.open(row.options);
    await row.start(page);
    await pauseClock(page);
    await emit(page, row.event, row.payload({ stage: 'downloading' }));
    await emit(page, row.event, row.payload(wait()));
    assert.equal(await row.line(page), 'Connection lost · retrying in 8 s (attempt 3)', row.name);
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(await row.line(page), 'Connection lost · retrying in 7 s (attempt 3)', row.name);
    await page.clock.runFor(6500);
    await settle(page);
    assert.equal(await row.line(page), 'Connection lost · retrying in 1 s (attempt 3)', row.name);
    await page.clock.runFor(600);
    await settle(page);
    assert.equal(await row.line(page), 'Connection lost · retrying now (attempt 3)', row.name);
    await emit(page, row.event, row.payload({ stage: 'downloading' }));
    assert.equal(await row.line(page), row.after, row.name);
    // The countdown is over for good: time passing does not bring its text back.
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await row.line(page), row.after, row.name);
    await page.close();
  }
});

test('the main page shows the client download waiting too', async () => {
  const page = await harness.open({ answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } } } });
  await page.click('#setup-steps .step-action[data-step="client"]');
  await page.keyboard.press('Escape');
  await pauseClock(page);
  await emit(page, 'setup-progress', { step: 'client', received: 0, total: 400 * MB, percent: 0, detail: '', ...wait({ reason: 'The patch server is busy', retry_in_ms: 30000, attempt: 2 }) });
  assert.equal(await page.locator('#setup-resume .step-progress-label').textContent(), 'The patch server is busy · retrying in 30 s (attempt 2)');
  await page.clock.runFor(10000);
  await settle(page);
  assert.equal(await page.locator('#setup-resume .step-progress-label').textContent(), 'The patch server is busy · retrying in 20 s (attempt 2)');
  assert.equal(await page.locator('#setup-resume .step-cancel').isEnabled(), true, 'a wait can be cancelled');
});

test('speed and time left hold steady with events 100 to 500 ms apart', async () => {
  const page = await harness.open();
  await page.evaluate(async () => {
    window.__now = 0;
    (await import('/js/mods.js')).setPackClock(() => window.__now);
  });
  await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
  const rate = page.locator('#addon-list .addon-row[data-pack="velmoor_ui"] .pack-rate');
  // A steady 1 MB/s, paced as the back end paces it: every 100 ms on a fast link, every 500 ms on
  // a slow one, and irregular in between. After the first half second every event shows the speed.
  const pacings = [
    ['every 100 ms', Array.from({ length: 40 }, () => 100)],
    ['every 500 ms', Array.from({ length: 8 }, () => 500)],
    ['irregular', [120, 480, 230, 350, 100, 500, 260, 410, 140, 390]],
  ];
  let now = 0;
  let received = 0;
  const total = 64 * MB;
  for (const [name, gaps] of pacings) {
    const seen = [];
    for (const gap of gaps) {
      now += gap;
      received += (gap / 1000) * MB;
      await page.evaluate((value) => {
        window.__now = value;
      }, now);
      await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received, total, percent: Math.floor((received * 100) / total) });
      // The line starts with how much of the total has come; the speed and time left follow.
      const line = (await rate.count()) ? await rate.textContent() : '';
      assert.match(line, / of 64 MB/);
      seen.push(line.split(' · ').slice(1).join(' · '));
    }
    // Only the first half second of the first pacing goes without a speed.
    const shown = seen.filter(Boolean);
    assert.ok(shown.length >= seen.length - (name === 'every 100 ms' ? 5 : 0), `${name}: ${JSON.stringify(seen)}`);
    assert.ok(shown.every((line) => line.startsWith('1.0 MB/s · ')), `${name}: ${JSON.stringify(seen)}`);
    const left = shown.map((line) => Number(line.match(/· (\d+) (s|min) left/)[1]) * (line.includes('min left') ? 60 : 1));
    assert.ok(left.every((value, index) => index === 0 || value <= left[index - 1]), `${name}: time left never climbs: ${left}`);
  }
});

test('Wine\'s first boot shows a busy bar with its elapsed time; a step past its estimate says how long it has run', async () => {
  const page = await harness.open({ answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } } } });
  await pauseClock(page);
  await page.click('#setup-steps .step-action[data-step="wine_prefix"]');
  const step = page.locator('#setup-steps li[data-step="wine_prefix"]');
  const look = () =>
    step.evaluate((item) => {
      const bar = item.querySelector('.step-bar');
      return {
        busy: bar.classList.contains('busy'),
        value: bar.getAttribute('aria-valuenow'),
        label: item.querySelector('.step-progress-label').textContent,
        estimate: item.querySelector('.step-estimate').textContent,
      };
    });
  assert.deepEqual(await look(), { busy: true, value: null, label: 'Starting… · 0 s', estimate: 'Takes ~10 seconds.' });
  await page.clock.runFor(4000);
  await emit(page, 'setup-progress', { step: 'wine_prefix', stage: 'initializing', received: 0, total: 0, percent: 0, detail: 'wineboot --init' });
  assert.deepEqual(await look(), { busy: true, value: null, label: 'Initializing · wineboot --init · 4 s', estimate: 'Takes ~10 seconds.' });
  await page.clock.runFor(21000);
  await settle(page);
  assert.deepEqual(await look(), {
    busy: true,
    value: null,
    label: 'Initializing · wineboot --init · 25 s',
    estimate: 'Taking longer than usual · running for 25 s.',
  });
  // The main page tells the same while the dialog is closed.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#setup-resume .step-progress-label').textContent(), 'Initializing · wineboot --init · 25 s');
  assert.equal(await page.locator('#setup-resume .step-bar.busy').count(), 1);
  await page.clock.runFor(70000);
  await settle(page);
  assert.equal(await page.locator('#setup-resume .step-progress-label').textContent(), 'Initializing · wineboot --init · 1 min 35 s');
});
